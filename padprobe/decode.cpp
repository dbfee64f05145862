/*
 * Turns raw input reports into touch records. A pen-display report goes through
 * decodePenDisplayReport, which keeps the last record in the caller's state so that a leave report
 * can lift the pen where it last was. A sign-pad report goes through decodeSignPadReport, which
 * zeroes the output, checks the length and picks the 64-byte or the 8-byte layout by product id;
 * event bits tell of acknowledgements and the OK key. Analize_TabletPacket does the same with one
 * shared static state that has no lock of its own, so calls must not overlap.
 */
#include "decode.h"

#include <cstdio>

namespace padprobe {

namespace {

constexpr float kMinTouchPressure = 0.1f;
constexpr int kPenDisplayTouchThreshold = 42;  // raw pressure above it touches
constexpr int kSignPadTouchThreshold = 43;
constexpr float kPenDisplayLevels = 2048.0f;
constexpr float kSignPadLevels = 1024.0f;

// The 64-byte pads' key bar and the OK key's x: no ink there.
constexpr int kKeyBarX = 10206;
constexpr int kSignAreaBottom = 6493;

// The range is half open: allZero(r, 2, 6) tests bytes 2 to 5.
bool allZero(const std::uint8_t* p, int from, int to) {
  for (int i = from; i < to; ++i)
    if (p[i]) return false;
  return true;
}

int u16le(const std::uint8_t* p) { return p[0] | (p[1] << 8); }

// The floor also holds for raw 0, so a record without contact can carry 0.1; status, not pressure,
// tells whether the pen touches. With g_fPenSize at 1, raw 512 gives 0.5.
float signPressure(int p) {
  float f = static_cast<float>(p) / kSignPadLevels * g_fPenSize;
  return f < kMinTouchPressure ? kMinTouchPressure : f;
}

bool isWidePad(std::uint16_t pid) { return pid == 0x880F || pid == 0x8807; }

// The y window of the 8-byte pads.
struct Window {
  int low, high, height;
};
// The height is high minus low, for 0x8420 7237 - 955 = 6282. An unlisted id gets an empty window,
// which forces y and pressure to 0.
Window windowOf(std::uint16_t pid) {
  switch (pid) {
    case 0x8420:
      return {955, 7237, 6282};
    case 0x8421:
      return {624, 5616, 4992};
    case 0x8816:
      return {1136, 5311, 4175};
    default:
      return {0, 0, 0};
  }
}

void decodeWide(SignPadState& s, const std::uint8_t* r, TOUCH_INFO* out, unsigned* ev) {
  switch (r[1]) {
    case 0x0C:
    case 0x09:
      // Forgets a first OK report, so that it cannot pair with one that comes after the mode
      // change.
      s.bOkBtn = false;
      *ev |= kSignModeAck;
      return;
    case 0x01: {
      // Coordinates come as two 7-bit halves: 0x4F and 0x5E give 79 * 128 + 94 = 10206.
      const int x = (r[2] << 7) | (r[3] & 0x7F);
      const int y = (r[4] << 7) | (r[5] & 0x7F);
      int p = (r[6] << 7) | r[7];
      // The point keeps its position but loses its pressure, so it cannot count as a touch. A y of
      // exactly 6493 can still ink.
      if (x == kKeyBarX || y > kSignAreaBottom) p = 0;
      *out = {x, y, signPressure(p), p > kSignPadTouchThreshold ? 1 : 0, 0};
      s.bPenEnter = true;
      break;
    }
    case 0x00: {
      if (allZero(r, 2, 6)) s.bPenEnter = false;
      const int x = (r[2] << 7) | (r[3] & 0x7F);
      const int y = (r[4] << 7) | (r[5] & 0x7F);
      *out = {x, y, 0.0f, 0, 0};
      break;
    }
    case 0x02:
      if (r[2] == 5) {
        out->key = 16;
      } else if (r[2] == 3) {
        // The OK key takes two reports: the first only arms bOkBtn, the second clears it and
        // yields key 32 with the event.
        if (!s.bOkBtn) {
          s.bOkBtn = true;
        } else {
          s.bOkBtn = false;
          out->key = 32;
          *ev |= kSignOkReleased;
        }
      }
      return;
    default:
      return;
  }
  // Reached by the two pen cases only; key and acknowledgement reports return earlier and leave
  // the cached point alone.
  s.cashedKey = out->status;
  s.cashx = static_cast<float>(out->x);
  s.cashy = static_cast<float>(out->y);
}

void decodeNarrow(SignPadState& s, const std::uint8_t* r, std::uint16_t pid, TOUCH_INFO* out,
                  unsigned* ev) {
  // Must come before the 0xA0 mask test, which 0xE0 would also pass. Clearing cashedKey makes a
  // repeated leave report yield no second lift.
  if (r[1] == 0xE0) {
    if (s.cashedKey == 1) {
      *out = {static_cast<int>(s.cashx), static_cast<int>(s.cashy), 0.0f, 0, 0};
      s.cashedKey = 0;
    }
    return;
  }
  if ((r[1] & 0xA0) == 0xA0) {
    int x = u16le(r + 2), y = u16le(r + 4), p = u16le(r + 6);
    if (pid == 0x8421) {
      // This pad's axes are turned: raw (1000, 2000) becomes x 2000, y 5240, and the window then
      // makes y 4616.
      const int rawX = x;
      x = y;
      y = 6240 - rawX;
    }
    const Window w = windowOf(pid);
    // Points on or beyond an edge are pinned to it with no pressure, so a stroke cannot ink
    // outside the window.
    if (y > w.low && y < w.high) {
      y -= w.low;
    } else if (y <= w.low) {
      y = 0;
      p = 0;
    } else {
      y = w.height;
      p = 0;
    }
    int status = p > kSignPadTouchThreshold ? 1 : 0;
    // So 0xA1 with p above 43 is a touch, while 0xA0 and 0xB1 are not.
    if (r[1] == 0xA0) {
      p = 0;
      status = 0;
    } else if ((r[1] & 0xB0) == 0xB0) {
      status = 0;  // pen not touching; the pressure still comes from p
    }
    *out = {x, y, signPressure(p), status, 0};
    s.cashedKey = status;
    s.cashx = static_cast<float>(x);
    s.cashy = static_cast<float>(y);
    return;
  }
  if (pid == 0x8420) {
    if (r[0] != 0x02 || r[1] != 0x55) return;
    if (r[2] == 0x05 && r[4] == 0x70 && r[5] == 0xFF && r[6] == 0xFF && r[7] == 0xFF &&
        (r[3] == 0x11 || r[3] == 0x22)) {
      *ev |= kSignModeAck;
      return;
    }
    if (r[2] == 0xFF && r[3] == 0xFF && r[4] == 0xFF && r[5] == 0xFF && r[6] == 0x00) {
      if (r[7] == 0x00) {
        out->key = 16;
        // With the cached status cleared, a leave report after the key gives no lift record.
        s.cashedKey = 0;
      } else if (r[7] == 0xFF) {
        out->key = 32;
        s.cashedKey = 0;
      }
    }
    return;
  }
  if (pid == 0x8421 || pid == 0x8816) {
    // The key tests come first, so byte 2 decides before byte 7 is looked at.
    if (r[1] == 0x03 && r[2] == 0x11) {
      out->key = 16;
      s.cashedKey = 0;
    } else if (r[1] == 0x03 && r[2] == 0x12) {
      out->key = 32;
      s.cashedKey = 0;
    } else if ((r[1] == 0x03 && r[7] == 0x05) || (r[1] == 0x04 && r[7] == 0x06)) {
      *ev |= kSignModeAck;
    } else if (r[1] == 0x05 && (r[2] == 0x05 || r[2] == 0x06)) {
      *ev |= kSignLedAck;
    }
  }
}

}  // namespace

int penDisplayPressure(const std::uint8_t* r, int reportLength, int category) {
  // Both forms reach 2047, but the eleventh bit differs: here and in category 6 a flag bit adds
  // 1024 on top, in the last form it is the lowest bit.
  if (reportLength >= 20) return (r[9] << 2) | (r[10] >> 6) | ((r[4] & 0x10) << 6);
  if (category == 6) return (r[6] << 2) | (r[7] >> 6) | ((r[1] & 0x10) << 6);
  return (((r[6] << 2) | (r[7] >> 6)) << 1) | (r[1] & 1);
}

int decodePenDisplayReport(PenDisplayState& state, const std::uint8_t* r, int reportLength,
                           int category, float penScale, TOUCH_INFO* out, bool* left) {
  if (left) *left = false;
  if (r[1] == 0xC2) return 0;
  const bool wide = reportLength >= 20;
  if (r[1] == 0x80 || (wide && r[4] == 0xE0)) {
    if (left) *left = true;
    // One lift is sent per contact or hover with pressure; a second leave report finds 0 and
    // yields nothing.
    if (state.cachedpressure <= 0) return 0;
    *out = state.cachedPoint;
    out->pressure = 0.0f;
    out->status = 0;
    state.cachedpressure = 0;
    return 1;
  }
  if (allZero(r, 2, 6)) return 0;
  // Wide reports are low byte first, short ones high byte first: 0x12 0x34 reads as 0x3412 or
  // 0x1234.
  const int x = wide ? u16le(r + 5) : (r[2] << 8) | r[3];
  const int y = wide ? u16le(r + 7) : (r[4] << 8) | r[5];
  const int p = penDisplayPressure(r, reportLength, category);
  const int status = p > kPenDisplayTouchThreshold ? 1 : 0;
  float pressure = static_cast<float>(p) / kPenDisplayLevels * penScale;
  // Raw 43 at scale 0.6 is about 0.013 and is lifted to 0.1; hovering keeps its small value.
  if (status == 1 && pressure < kMinTouchPressure) pressure = kMinTouchPressure;
  *out = {x, y, pressure, status, 0};
  state.cachedPoint = *out;
  state.cachedpressure = p;
  return 1;
}

bool decodeMultiTouchReport(const std::uint8_t* r, MULTITOUCH_INFO* out) {
  *out = MULTITOUCH_INFO{};
  if (r[1] != 1 && r[2] != 2) return false;
  for (int k = 0; k < 5; ++k) {
    const std::uint8_t* c = r + 2 + 5 * k;
    // Slots without the top bit are skipped and the rest packed, so an index in contacts is not
    // the slot number. Raw x 8192 becomes 28149.
    if (!(c[0] & 0x80)) continue;
    const int x = ((c[0] & 0x7F) << 8) | c[1];
    const int y = (c[2] << 8) | c[3];
    // Single precision, as the touch screens' own scaling: multiply, then
    // divide, then truncate.
    const float fx = static_cast<float>(x) * 56296.0f;
    const float fy = static_cast<float>(y) * 31667.0f;
    out->contacts[out->count++] = {static_cast<int>(fx / 16383.0f), static_cast<int>(fy / 9599.0f),
                                   128};
  }
  return true;
}

unsigned decodeSignPadReport(SignPadState& state, const std::uint8_t* report, int length,
                             std::uint16_t productId, TOUCH_INFO* out) {
  *out = TOUCH_INFO{};
  unsigned ev = kSignNone;
  const int need = isWidePad(productId) ? 64 : 8;
  // A null or short report returns with the output zeroed and the state unchanged.
  if (report == nullptr || length < need) return ev;
  if (need == 64)
    decodeWide(state, report, out, &ev);
  else
    decodeNarrow(state, report, productId, out, &ev);
  return ev;
}

SignPadState& signPadState() {
  static SignPadState s;
  return s;
}

void Analize_TabletPacket(const std::uint8_t* report, int length, std::uint16_t productId,
                          TOUCH_INFO* out) {
  // The OK event arises only from a complete 64-byte report, so the three bytes printed exist.
  if (decodeSignPadReport(signPadState(), report, length, productId, out) & kSignOkReleased) {
    std::printf("read btn %02x %02x %02x\n", report[0], report[1], report[2]);
    std::fflush(stdout);
  }
}

}  // namespace padprobe
