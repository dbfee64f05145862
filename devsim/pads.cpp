// Sign-pad firmware: takes the command reports byte for byte on the model's
// own transport and answers them the way the pads do. Anything else is left
// to the bus, which records it as unrecognised.
#include "pads.h"

#include <cstring>

#include "../padsdk/idcodec.h"

namespace devsim {

namespace {

constexpr std::uint8_t kInputId8 = 0x02;    // report id of the 8-byte pads' input
constexpr std::uint8_t kReportId64 = 0x01;  // report id of the 64-byte pads

// Bytes 14..61 of the 64-byte sign-mode command: six rectangles of four
// little-endian u16 (x, y, width, height).
const std::uint16_t kSignRects[6][4] = {{0, 6494, 10206, 927},  {0x7FFF, 0x7FFF, 0, 0},
                                        {0x7FFF, 0x7FFF, 0, 0}, {8419, 6571, 1530, 773},
                                        {0x7FFF, 0x7FFF, 0, 0}, {6735, 6571, 1530, 773}};

// Only the low byte of the sum is kept, as that is all the checksum byte holds. Commands and
// replies share the rule: 05 03 21 00 00 00 00 adds up to 0x29, which must then stand in byte 7.
std::uint8_t sum7(const std::uint8_t* p) {
  unsigned s = 0;
  for (int i = 0; i < 7; ++i) s += p[i];
  return static_cast<std::uint8_t>(s);
}

// An 8-byte command: 05 a b 00 00 00 00 checksum.
bool is8(const std::uint8_t* p, std::uint8_t a, std::uint8_t b) {
  if (p[0] != 0x05 || p[1] != a || p[2] != b) return false;
  for (int i = 3; i < 7; ++i)
    if (p[i]) return false;
  return p[7] == sum7(p);
}

Bytes reply8(std::uint8_t b1, std::uint8_t b2) {
  Bytes r{kInputId8, b1, b2, 0, 0, 0, 0, 0};
  r[7] = sum7(r.data());
  return r;
}

Bytes reply64(std::uint8_t type) {
  Bytes r(64, 0);
  r[0] = kReportId64;
  r[1] = type;
  return r;
}

bool allZero(const std::uint8_t* p, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

SignPad::SignPad(std::uint16_t pid, bool no_intr_out) : pid_(pid), no_out_(no_intr_out) {}

bool SignPad::known(std::uint16_t pid) {
  return pid == 0x8420 || pid == 0x8421 || pid == 0x8816 || pid == 0x880F || pid == 0x8807;
}

// The OUT endpoint is left at zero for the 8-byte pads and for a 64-byte pad built without it.
// registerPadModels() reads that zero back to set no_out_, so the two must stay in step.
devsim_device_desc SignPad::descriptor(std::uint16_t pid, bool no_intr_out) {
  devsim_device_desc d{};
  d.vid = 0x0B57;
  d.pid = pid;
  d.bcd_device = 0x0100;
  d.device_class = 0;
  d.num_ifaces = 1;
  d.ifaces[0].iface_class = 3;
  d.ifaces[0].alt_settings = 1;
  d.ifaces[0].ep_in = 0x81;
  d.ifaces[0].ep_in_type = 3;
  if (isBig(pid) && !no_intr_out) {
    d.ifaces[0].ep_out = 0x01;
    d.ifaces[0].ep_out_type = 3;
  }
  d.is_hid = 1;
  d.serial = nullptr;
  d.model = "signpad";
  return d;
}

void SignPad::powerUp() {
  mode_ = DEVSIM_MODE_LOGO;
  led_ = 1;
  clears_ = 0;
  // Identity survives a replug (it is the pad's own).
  if (identity_.empty()) {
    if (big()) {
      identity_ = {0x10, 0x32, 0x54, 0x76, 0xB5, 0x01, 0x23, 0x45,
                   0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56};
    } else if (pid_ != 0x8816) {
      identity_ = {0x02, 0x88, 0x01, 0x34, 0x12, 0x07, 0x78, 0x56};
    }
  }
}

int SignPad::setIdentity(const std::uint8_t* id, std::size_t n, bool raw_block) {
  // The length must match the pad: a whole block for the 64-byte pads, 8 bytes for the others.
  // Only a block that is not raw has to pass isValidIdentity(), since command64() will run it
  // through mix(); the 8-byte form is stored as given.
  if (!id || n != (big() ? idcodec::kBlockSize : 8)) return DEVSIM_E_ARG;
  if (big() && !raw_block && !idcodec::isValidIdentity(id)) return DEVSIM_E_ARG;
  identity_.assign(id, id + n);
  raw_block_ = big() && raw_block;
  return 0;
}

// A 64-byte pad listens on one transport, chosen by no_out_: this one when it has no OUT endpoint,
// onInterruptOut() otherwise. A command on the wrong one returns false and changes nothing. The
// 8-byte pads take their commands here in either case.
bool SignPad::onFeatureSet(Device& d, const std::uint8_t* p, std::size_t n) {
  if (big()) {
    // Without the OUT endpoint the 64-byte pad takes its command as Feature 1.
    if (!no_out_ || n != 64 || p[0] != kReportId64) return false;
    return command64(d, p);
  }
  return command(d, p, n);
}

bool SignPad::onInterruptOut(Device& d, std::uint8_t, const std::uint8_t* p, std::size_t n) {
  if (!big() || no_out_ || n != 64 || p[0] != kReportId64) return false;
  return command64(d, p);
}

// The product id decides which lengths are accepted, and the length is tested before the parser
// runs because the parsers index the buffer without a bound. 0x8816 takes both the 22-byte
// identity request and the 8-byte commands.
bool SignPad::command(Device& d, const std::uint8_t* p, std::size_t n) {
  if (pid_ == 0x8420) return n == 3 && command3(d, p);
  if (pid_ == 0x8816 && n == 22) return identityRequest8816(d, p);
  return n == 8 && command8(d, p);
}

void SignPad::enterSign(Device&) {
  mode_ = DEVSIM_MODE_SIGN;
  led_ = 1;
}

bool SignPad::command3(Device& d, const std::uint8_t* p) {
  if (p[0] != 0x05 || p[2] != 0x70) return false;
  // The acknowledgement repeats the command code in byte 3 and ends in FF bytes, so unlike
  // reply8() it has no checksum: 05 11 70 is answered with 02 55 05 11 70 FF FF FF.
  auto ack = [&](std::uint8_t c) { d.answer({0x02, 0x55, 0x05, c, 0x70, 0xFF, 0xFF, 0xFF}); };
  switch (p[1]) {
    case 0x11:
      enterSign(d);
      ack(0x11);
      return true;
    case 0x22:
      mode_ = DEVSIM_MODE_LOGO;
      ack(0x22);
      return true;
    case 0xFF:
      mode_ = DEVSIM_MODE_FPR;
      ack(0xFF);
      return true;
    case 0x33:
      // A clear is counted but gets no answer, and the mode stays as it was. It still returns
      // true, because the command was understood.
      ++clears_;
      return true;
    case 0x88:
      d.answer(identity_);
      return true;
    default:
      return false;
  }
}

// 0x8816 takes a 22-byte identity request with report id 3. It has no
// identity of its own: it answers only once a test has given it one.
bool SignPad::identityRequest8816(Device& d, const std::uint8_t* p) {
  static const std::uint8_t kRequest[8] = {0x03, 0xEE, 0x00, 0x00, 0x02, 0xF3, 0x03, 0xF2};
  if (std::memcmp(p, kRequest, sizeof kRequest) != 0 || !allZero(p, 8, 22)) return false;
  // Without an identity the request is taken in silence: true tells the caller that it was
  // recognised, even though no report goes out.
  if (!identity_.empty()) d.answer(identity_);
  return true;
}

// The sign, logo and clear commands are shared by the pads that come here, while the last two
// depend on the product id. Each pattern is compared with its checksum, so a command with a wrong
// last byte falls through to false.
bool SignPad::command8(Device& d, const std::uint8_t* p) {
  if (is8(p, 0x03, 0x00)) {
    enterSign(d);
    d.answer(reply8(0x03, 0x00));
    return true;
  }
  if (is8(p, 0x04, 0x00)) {
    mode_ = DEVSIM_MODE_LOGO;
    d.answer(reply8(0x04, 0x00));
    return true;
  }
  if (is8(p, 0x03, 0x21)) {
    ++clears_;
    return true;
  }
  if (pid_ == 0x8421 && is8(p, 0x05, 0x0A)) {
    d.answer(identity_);
    return true;
  }
  if (pid_ == 0x8816 && is8(p, 0x05, 0x06)) {
    led_ = 0;
    d.answer(reply8(0x05, 0x06));
    return true;
  }
  return false;
}

bool SignPad::command64(Device& d, const std::uint8_t* p) {
  switch (p[1]) {
    case 0x0C: {
      if (!allZero(p, 2, 14) || !allZero(p, 62, 64)) return false;
      for (int s = 0; s < 6; ++s)
        for (int k = 0; k < 4; ++k) {
          // Rectangle s starts at byte 14 + 8 * s and field k lies 2 * k further on. For s = 3, k
          // = 0 that is byte 38, where 8419 (0x20E3) has to appear as E3 20. One differing field
          // rejects the whole command.
          const std::uint8_t* v = p + 14 + 8 * s + 2 * k;
          if ((v[0] | v[1] << 8) != kSignRects[s][k]) return false;
        }
      // The sign-mode command sent in sign mode is how these pads clear.
      if (mode_ == DEVSIM_MODE_SIGN) ++clears_;
      enterSign(d);
      d.answer(reply64(0x0C));
      return true;
    }
    case 0x09:
      if (!allZero(p, 2, 64)) return false;
      mode_ = DEVSIM_MODE_LOGO;
      d.answer(reply64(0x09));
      return true;
    case 0x0D:
      if (pid_ != 0x8807 || !allZero(p, 2, 64)) return false;
      mode_ = DEVSIM_MODE_FPR;
      d.answer(reply64(0x0D));
      return true;
    // The identity fills the reply from byte 16. A raw block is copied unchanged, so a test can
    // send one that isValidIdentity() would refuse; any other block goes out in its mixed form.
    case 0xF1: {
      if (!allZero(p, 2, 64)) return false;
      Bytes r = reply64(0xF1);
      if (raw_block_) {
        std::memcpy(&r[16], identity_.data(), idcodec::kBlockSize);
      } else {
        idcodec::mix(identity_.data(), &r[16]);
      }
      d.answer(r);
      return true;
    }
    default:
      return false;
  }
}

int SignPad::pen(Bytes& out, int x, int y, int p, bool contact) const {
  if (big()) {
    if (x < 0 || y < 0 || p < 0 || x > 0x7FFF || y > 0x7FFF || p > 0x7FFF) return DEVSIM_E_ARG;
    out = reply64(contact ? 0x01 : 0x00);
    // Each value is split into a high part and a low part of 7 bits, which is why the limit is
    // 0x7FFF. For x = 1000 the bytes are 7 and 104, and 7 * 128 + 104 gives 1000 again.
    out[2] = static_cast<std::uint8_t>(x >> 7);
    out[3] = static_cast<std::uint8_t>(x & 0x7F);
    out[4] = static_cast<std::uint8_t>(y >> 7);
    out[5] = static_cast<std::uint8_t>(y & 0x7F);
    out[6] = static_cast<std::uint8_t>(p >> 7);
    out[7] = static_cast<std::uint8_t>(p & 0x7F);
    return 0;
  }
  if (x < 0 || y < 0 || p < 0 || x > 0xFFFF || y > 0xFFFF || p > 0xFFFF) return DEVSIM_E_ARG;
  // The 8-byte layout uses plain little-endian 16-bit fields and no checksum: x = 0x1234 goes out
  // as 34 12. Contact changes only the low bit of byte 1.
  out = {kInputId8,
         static_cast<std::uint8_t>(contact ? 0xA1 : 0xA0),
         static_cast<std::uint8_t>(x),
         static_cast<std::uint8_t>(x >> 8),
         static_cast<std::uint8_t>(y),
         static_cast<std::uint8_t>(y >> 8),
         static_cast<std::uint8_t>(p),
         static_cast<std::uint8_t>(p >> 8)};
  return 0;
}

void SignPad::leave(Bytes& out) const {
  if (big())
    out = reply64(0x00);
  else
    out = {kInputId8, 0xE0, 0, 0, 0, 0, 0, 0};
}

int SignPad::key(Bytes& out, int k) const {
  if (k != DEVSIM_KEY_CLEAR && k != DEVSIM_KEY_OK) return DEVSIM_E_ARG;
  bool ok = k == DEVSIM_KEY_OK;
  if (big()) return keyCode(out, ok ? 3 : 5);
  if (pid_ == 0x8420) {
    // On 0x8420 the two keys differ in the last byte alone, FF for OK and 00 for clear. The other
    // 8-byte pads use reply8() with its checksum, so OK ends in 0x17.
    out = {kInputId8, 0x55, 0xFF, 0xFF,
           0xFF,      0xFF, 0x00, static_cast<std::uint8_t>(ok ? 0xFF : 0x00)};
  } else {
    out = reply8(0x03, ok ? 0x12 : 0x11);
  }
  return 0;
}

int SignPad::keyCode(Bytes& out, int code) const {
  if (!big()) return DEVSIM_E_UNSUPPORTED;
  if (code < 0 || code > 0xFF) return DEVSIM_E_ARG;
  out = reply64(0x02);
  out[2] = static_cast<std::uint8_t>(code);
  return 0;
}

void SignPad::surfaceToRaw(int sx, int sy, int& rx, int& ry) const {
  if (pid_ == 0x8421) {
    // This model's axes are turned by a quarter: surface y runs backwards along raw x, and surface
    // x becomes raw y. The surface point (100, 240) gives raw (6000, 100).
    rx = 6240 - sy;
    ry = sx;
  } else {
    rx = sx;
    ry = sy;
  }
}

void registerPadModels() {
  registerFirmware("signpad", [](const devsim_device_desc& d) -> std::unique_ptr<Firmware> {
    if (!SignPad::known(d.pid)) return nullptr;
    // The firmware learns from the descriptor whether it has an OUT endpoint, so a descriptor
    // altered before attaching also changes the transport. For the 8-byte pads the flag has no
    // effect, as big() is tested first.
    bool out = d.num_ifaces > 0 && d.ifaces[0].ep_out != 0;
    return std::make_unique<SignPad>(d.pid, !out);
  });
}

}  // namespace devsim
