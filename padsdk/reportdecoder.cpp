// Decoding of the pads' input reports into pen packets (see reportdecoder.h).
#include "reportdecoder.h"

#include "padprotocol.h"

namespace zqkvo {

namespace {

// Turns one raw report into at most two packets plus flags for the reader to act on. The report
// length alone picks the 64-byte or the 8-byte path, and each path separates pen data, keys and
// acknowledgements in its own order. DecoderState links successive reports: it keeps the last pen
// status and position so that a leave report can lift the pen where it was last seen. Reports must
// therefore be decoded in arrival order with the same state.
constexpr float kMinWidePressure = 0.1f;
constexpr int kTouchThreshold = 10;

// Converts to float before multiplying, so fractions survive: size 480, raw 3072 and divisor 6144
// give 240.0.
float scale(int size, int raw, int divisor) {
  return static_cast<float>(size) * static_cast<float>(raw) / static_cast<float>(divisor);
}

// Has no bounds check of its own; packets holds two, and the longest path, a leave on a 64-byte
// pad, emits two.
void emit(DecodedReport& out, int status, float x, float y, float pressure) {
  out.packets[out.count++] = tagZQPACKET{status, x, y, pressure};
}

// A pen packet also becomes the decoder's last-packet memory.
void emitPen(DecodedReport& out, DecoderState& st, int status, float x, float y, float pressure) {
  emit(out, status, x, y, pressure);
  st.cashedKey = status;
  st.cashx = x;
  st.cashy = y;
}

// Goes through emit rather than emitPen, so a key does not overwrite the remembered pen position.
void emitKey(DecodedReport& out, int status) { emit(out, status, 0.0f, 0.0f, 0.0f); }

void decodeWide(int imgW, int imgH, DecoderState& st, const std::uint8_t* d, DecodedReport& out) {
  if (isModeAck(PadFamily::Wide, d, 64)) {
    // Each mode acknowledgement re-arms the OK latch, so the next OK press yields a packet again.
    st.bOKBtn = false;
    out.modeAck = true;
    return;
  }
  const std::uint8_t type = d[1];
  switch (type) {
    case 0x01:
    case 0x00: {
      // Each coordinate is split into a high part and seven low bits: bytes 79 and 94 give 79 *
      // 128 + 94 = 10206.
      const int rawX = (d[2] << 7) | (d[3] & 0x7F);
      const int rawY = (d[4] << 7) | (d[5] & 0x7F);
      const float x = scale(imgW, rawX, kWideXExtent);
      const float y = scale(imgH, rawY, kWideSignHeight);
      if (type == 0x00) {
        // All-zero coordinates mean the pen left. The first such report lifts the pen at its last
        // position and then adds an up packet at 0,0; a repeated one gives only the latter, as
        // bPenEnter is already false.
        if (d[2] == 0 && d[3] == 0 && d[4] == 0 && d[5] == 0) {
          if (st.bPenEnter && (st.cashx != 0.0f || st.cashy != 0.0f))
            emit(out, kStatusUp, st.cashx, st.cashy, 0.0f);
          st.cashx = st.cashy = 0.0f;
          st.cashedKey = 0;
          st.bPenEnter = false;
        }
        emitPen(out, st, kStatusUp, x, y, 0.0f);
        return;
      }
      int p = (d[6] << 7) | d[7];  // byte 7 is not masked by the pad
      // Outside the signing area the packet becomes an up, yet it still carries the minimum
      // pressure set below.
      if (rawX == kWideXExtent || rawY >= kWideSignHeight) p = 0;
      float pressure = static_cast<float>(p) / 1024.0f;
      if (pressure < kMinWidePressure) pressure = kMinWidePressure;
      // Status comes from the raw value, not the raised one: p = 50 is a down packet with pressure
      // 0.1.
      emitPen(out, st, p > kTouchThreshold ? kStatusDown : kStatusUp, x, y, pressure);
      st.bPenEnter = true;
      return;
    }
    default:
      break;
  }
  switch (keyReport(PadFamily::Wide, d, 64)) {
    case PadKey::Clear:
      out.resetSurface = true;
      emitKey(out, kStatusClearKey);
      return;
    case PadKey::Ok:
      st.bSignOK = true;
      out.logText = "btnOk";
      // Repeated OK presses give one OK packet per entry into sign mode.
      if (!st.bOKBtn) {
        st.bOKBtn = true;
        out.discardNextReport = true;
        emitKey(out, kStatusOkKey);
      }
      return;
    default:
      return;
  }
}

void decodeNarrowPen(const PenWindow& w, int imgW, int imgH, DecoderState& st,
                     const std::uint8_t* d, DecodedReport& out) {
  const int rawX = d[2] | (d[3] << 8);
  const int rawY = d[4] | (d[5] << 8);
  int p = d[6] | (d[7] << 8);
  int x = rawX;
  int y = rawY;
  // On 0x8421 a raw x of 1000 becomes y = 6240 - 1000 = 5240, and 4616 after the window's low edge
  // of 624 is taken off.
  if (w.swapAxes) {
    x = rawY;
    y = w.swapBase - rawX;
  }
  // Points on or beyond an edge are clamped to it and lose their pressure, so they come out as up
  // packets. In each table row height equals high - low, which makes the far edge map to the full
  // image height.
  if (y > w.low && y < w.high) {
    y -= w.low;
  } else if (y <= w.low) {
    y = 0;
    p = 0;
  } else {
    y = w.height;
    p = 0;
  }
  if (d[1] == 0xA0 || d[1] == 0xB0) p = 0;  // pen not touching
  emitPen(out, st, p > kTouchThreshold ? kStatusDown : kStatusUp, scale(imgW, x, w.xDivisor),
          scale(imgH, y, w.height), static_cast<float>(p) / 1024.0f);
}

void decodeNarrow(std::uint16_t pid, int imgW, int imgH, DecoderState& st, const std::uint8_t* d,
                  DecodedReport& out) {
  const std::uint8_t status = d[1];
  // Must precede the mask test below, which 0xE0 would also pass.
  if (status == 0xE0) {
    // Only a pen last reported down is lifted, and clearing the status keeps a second leave report
    // silent.
    if (st.cashedKey == 1) {
      emit(out, kStatusUp, st.cashx, st.cashy, 0.0f);
      st.cashedKey = 0;
    }
    return;
  }
  if ((status & 0xA0) == 0xA0) {
    if (const PenWindow* w = findPenWindow(pid)) decodeNarrowPen(*w, imgW, imgH, st, d, out);
    return;
  }
  const PadModel* model = findPadModel(pid);
  if (model == nullptr || model->family == PadFamily::Wide) return;
  // The checksum pads also forget the last pen state on a key.
  const bool forgetPen = model->family == PadFamily::Checksum;
  switch (keyReport(model->family, d, 8)) {
    case PadKey::Clear:
      emitKey(out, kStatusClearKey);
      // With the status cleared, a leave report after the key adds no up packet.
      if (forgetPen) st.cashedKey = 0;
      out.resetSurface = true;
      return;
    case PadKey::Ok:
      st.bSignOK = true;
      emitKey(out, kStatusOkKey);
      if (forgetPen) st.cashedKey = 0;
      return;
    default:
      break;
  }
  // Tested after the keys because key and sign-mode reports of the checksum pads share byte 1.
  if (isModeAck(model->family, d, 8))
    out.modeAck = true;
  else if (isLedAck(model->family, d, 8))
    out.logText = "close led";
}

}  // namespace

const PenWindow* findPenWindow(std::uint16_t productId) {
  for (const PenWindow& w : kPenWindows)
    if (w.productId == productId) return &w;
  return nullptr;
}

// `data` must hold `length` bytes; a null pointer yields an empty result and leaves the state
// untouched.
DecodedReport decodeReport(std::uint16_t productId, int imgW, int imgH, DecoderState& state,
                           const std::uint8_t* data, std::size_t length) {
  DecodedReport out;
  if (data == nullptr) return out;
  if (length == 64)
    decodeWide(imgW, imgH, state, data, out);
  else if (length == 8)
    decodeNarrow(productId, imgW, imgH, state, data, out);
  return out;
}

}  // namespace zqkvo
