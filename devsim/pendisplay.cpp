// Pen-display and touch-screen firmware: the identity exchange byte for byte
// and the input reports in each model's layout. Anything else is left to the
// bus, which records it as unrecognised.
#include "pendisplay.h"

#include <algorithm>
#include <cstring>

#include "../padsdk/idcodec.h"

namespace devsim {

namespace {

constexpr std::uint8_t kPenId = 0x02;
constexpr std::uint8_t kTouchId = 0x0E;
constexpr std::uint8_t kIdentityFeature = 0xA1;
constexpr std::size_t kFeatureLength = 64;
constexpr std::size_t kTouchLength = 52;
constexpr std::uint8_t kIdentityRequest[8] = {0x08, 0x04, 0x01, 0, 0, 0, 0, 0};

// One row per supported product id. The table is both the list that known() accepts and the source
// of the report length and pressure layout, so a new model needs a row here before it can be
// attached.
struct Model {
  std::uint16_t pid;
  int length;
  int category;
};
constexpr Model kModels[] = {{0x3101, 20, 6}, {0x3102, 10, 6}, {0x3103, 10, 6}, {0x3105, 10, 6},
                             {0x3106, 20, 6}, {0x9010, 10, 6}, {0x8811, 10, 8}, {0x8824, 10, 8},
                             {0x880C, 10, 8}, {0x8826, 10, 5}, {0x8534, 10, 5}};

const Model* modelOf(std::uint16_t pid) {
  for (const Model& m : kModels)
    if (m.pid == pid) return &m;
  return nullptr;
}

std::uint8_t u8(int v) { return static_cast<std::uint8_t>(v & 0xFF); }

PenDisplay* displayOf(Device& d) { return dynamic_cast<PenDisplay*>(d.fw.get()); }

// Runs f(device, display) under the bus lock; kNotPenDisplay for any other
// device, so that the sign-pad path of the caller takes over.
template <class F>
int withDisplay(int dev, F f) {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  auto d = b.findLocked(dev);
  if (!d) return DEVSIM_E_NODEV;
  PenDisplay* p = displayOf(*d);
  if (!p) return kNotPenDisplay;
  return f(*d, *p);
}

}  // namespace

PenDisplay::PenDisplay(std::uint16_t pid) : pid_(pid) {}

bool PenDisplay::known(std::uint16_t pid) { return modelOf(pid) != nullptr; }

int PenDisplay::reportLength(std::uint16_t pid) {
  const Model* m = modelOf(pid);
  return m ? m->length : 0;
}

int PenDisplay::category(std::uint16_t pid) {
  const Model* m = modelOf(pid);
  return m ? m->category : 0;
}

devsim_device_desc PenDisplay::descriptor(std::uint16_t pid, std::uint16_t bcd) {
  devsim_device_desc d{};
  d.vid = 0x0B57;
  d.pid = pid;
  d.bcd_device = bcd;
  d.num_ifaces = 1;
  d.ifaces[0].iface_class = 3;
  d.ifaces[0].alt_settings = 1;
  d.ifaces[0].ep_in = 0x81;
  d.ifaces[0].ep_in_type = 3;
  d.is_hid = 1;
  d.model = "pendisplay";
  return d;
}

void PenDisplay::powerUp() {
  // After a replug the host has to send the identity request again before onFeatureGet() gives the
  // identity out.
  asked_ = false;
  // The identity is the device's own and survives a replug.
  if (identity_.empty()) identity_ = {0x02, 0x88, 0x07, 0x34, 0x12, 0x05, 0x78, 0x56};
}

int PenDisplay::setIdentity(const std::uint8_t* id, std::size_t n, bool raw_block) {
  // Two forms are accepted: 8 plain bytes, stored unchecked, or a whole block. The raw flag makes
  // sense only for a block, and a block that is not raw must be valid because onFeatureGet() mixes
  // it.
  if (!id || (n != 8 && n != idcodec::kBlockSize)) return DEVSIM_E_ARG;
  if (n == 8 && raw_block) return DEVSIM_E_ARG;
  if (n == idcodec::kBlockSize && !raw_block && !idcodec::isValidIdentity(id)) return DEVSIM_E_ARG;
  identity_.assign(id, id + n);
  raw_block_ = raw_block;
  return 0;
}

bool PenDisplay::onFeatureSet(Device& d, const std::uint8_t* p, std::size_t n) {
  if (n != sizeof kIdentityRequest || std::memcmp(p, kIdentityRequest, n) != 0) return false;
  asked_ = true;
  // The echo carries report id 8, which no pen or touch reader decodes.
  Bytes echo(static_cast<std::size_t>(reportLength(pid_)), 0);
  echo[0] = 0x08;
  echo[3] = 0x08;
  echo[4] = 0x04;
  d.answer(echo);
  return true;
}

int PenDisplay::onFeatureGet(Device&, std::uint8_t id, std::uint8_t* buf, std::size_t room) {
  if (id != kIdentityFeature) return -1;
  std::uint8_t r[kFeatureLength] = {};
  // Before the request was taken the read still succeeds, but the report is all zeros. Afterwards
  // it starts 09 01 00 and the identity follows from byte 3, 8 bytes or a whole block depending on
  // what was set.
  if (asked_) {
    r[0] = 0x09;
    r[1] = 0x01;
    if (identity_.size() == 8)
      std::memcpy(r + 3, identity_.data(), 8);
    else if (raw_block_)
      std::memcpy(r + 3, identity_.data(), idcodec::kBlockSize);
    else
      idcodec::mix(identity_.data(), r + 3);
  }
  // The copy is cut to the caller's buffer, and the return value is the number of bytes written,
  // not the full report length.
  const std::size_t n = std::min(room, kFeatureLength);
  std::memcpy(buf, r, n);
  return static_cast<int>(n);
}

int PenDisplay::pen(Bytes& out, int x, int y, int p) const {
  if (x < 0 || y < 0 || x > 0xFFFF || y > 0xFFFF || p < 0 || p > 2047) return DEVSIM_E_ARG;
  out.assign(static_cast<std::size_t>(reportLength(pid_)), 0);
  out[0] = kPenId;
  if (out.size() == 20) {
    out[1] = 0xA0;
    out[2] = 0x01;
    // The 11-bit pressure is spread over three bytes: bit 10 here, bits 2 to 9 in byte 9 and the
    // lowest two at the top of byte 10. For p = 1501 they are 0x10, 0x77 and 0x40, since 1024 +
    // 0x77 * 4 + 1 = 1501.
    out[4] = u8((p >> 10) << 4);
    out[5] = u8(x);
    out[6] = u8(x >> 8);
    out[7] = u8(y);
    out[8] = u8(y >> 8);
    out[9] = u8(p >> 2);
    out[10] = u8((p & 3) << 6);
    return 0;
  }
  // The 10-byte reports carry the coordinates high byte first, the reverse of the 20-byte layout
  // above.
  out[2] = u8(x >> 8);
  out[3] = u8(x);
  out[4] = u8(y >> 8);
  out[5] = u8(y);
  if (category(pid_) == 6) {
    out[1] = u8(0xA0 | ((p >> 10) << 4));
    out[6] = u8(p >> 2);
    out[7] = u8((p & 3) << 6);
  } else {
    // Categories 5 and 8 keep the lowest pressure bit in byte 1, bits 3 to 10 in byte 6 and bits 1
    // and 2 at the top of byte 7. For p = 1501 that gives A1, BB and 80: 0xBB * 8 + 2 * 2 + 1 =
    // 1501.
    out[1] = u8(0xA0 | (p & 1));
    out[6] = u8(p >> 3);
    out[7] = u8(((p >> 1) & 3) << 6);
  }
  return 0;
}

void PenDisplay::leave(Bytes& out) const {
  out.assign(static_cast<std::size_t>(reportLength(pid_)), 0);
  out[0] = kPenId;
  out[1] = 0x80;
}

int PenDisplay::touch(Bytes& out, const devsim_contact* c) {
  if (!c) return DEVSIM_E_ARG;
  out.assign(kTouchLength, 0);
  out[0] = kTouchId;
  out[1] = 0x01;
  for (int k = 0; k < 5; ++k) {
    // An unused contact leaves its slot zero and its coordinates are not checked. Slots are not
    // closed up: contact 2 is written at byte 12 even when contacts 0 and 1 are absent.
    if (!c[k].touching) continue;
    if (c[k].x < 0 || c[k].x > 16383 || c[k].y < 0 || c[k].y > 9599) return DEVSIM_E_ARG;
    std::uint8_t* s = &out[2 + 5 * k];
    // The touching flag shares a byte with the top of x, which is why x must stay within 14 bits.
    // The largest point, (16383, 9599), becomes BF FF 25 7F; the fifth byte of the slot stays
    // zero.
    s[0] = u8(0x80 | (c[k].x >> 8));
    s[1] = u8(c[k].x);
    s[2] = u8(c[k].y >> 8);
    s[3] = u8(c[k].y);
  }
  return 0;
}

void registerPenDisplayModel() {
  registerFirmware("pendisplay", [](const devsim_device_desc& d) -> std::unique_ptr<Firmware> {
    if (!PenDisplay::known(d.pid)) return nullptr;
    return std::make_unique<PenDisplay>(d.pid);
  });
}

int penDisplayAttach(std::uint16_t pid, std::uint16_t bcd) {
  if (!PenDisplay::known(pid)) return DEVSIM_E_ARG;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  int id = attachLocked(PenDisplay::descriptor(pid, bcd), std::make_unique<PenDisplay>(pid));
  // The packet size follows the model's report length and is set before the lock is released, so
  // whoever takes the lock next finds the final value.
  if (id > 0)
    for (auto& f : b.findLocked(id)->ifaces)
      f.packet_size = static_cast<std::uint16_t>(PenDisplay::reportLength(pid));
  return id;
}

int penDisplayPen(int dev, int x, int y, int p, bool contact) {
  return withDisplay(dev, [&](Device& d, PenDisplay& pd) {
    if (!d.plugged) return static_cast<int>(DEVSIM_E_STATE);
    Bytes r;
    // Without contact the pressure is forced to 0, whatever p was passed.
    int rc = pd.pen(r, x, y, contact ? p : 0);
    if (rc < 0) return rc;
    d.input(r);
    return 0;
  });
}

int penDisplayLeave(int dev) {
  return withDisplay(dev, [&](Device& d, PenDisplay& pd) {
    if (!d.plugged) return static_cast<int>(DEVSIM_E_STATE);
    Bytes r;
    pd.leave(r);
    d.input(r);
    return 0;
  });
}

int penDisplayStroke(int dev, const devsim_point* pts, std::size_t n, int rate_hz) {
  return withDisplay(dev, [&](Device& d, PenDisplay& pd) {
    if (!d.plugged) return static_cast<int>(DEVSIM_E_STATE);
    // All reports are built before any is scheduled, so a point out of range in the middle of the
    // stroke returns its error with nothing queued. An empty stroke still sends the closing leave
    // report.
    std::vector<Bytes> reports;
    for (std::size_t i = 0; i < n; ++i) {
      Bytes r;
      int rc = pd.pen(r, pts[i].x, pts[i].y, pts[i].p);
      if (rc < 0) return rc;
      reports.push_back(std::move(r));
    }
    Bytes lv;
    pd.leave(lv);
    reports.push_back(std::move(lv));
    Bus& b = bus();
    const Iface* hi = d.hidIface();
    auto period = std::chrono::microseconds(1000000 / rate_hz);
    // The stroke starts now or one period after the last report already scheduled for this device,
    // whichever is later. Strokes queued back to back therefore keep their order and spacing; at
    // 200 Hz the period is 5000 microseconds.
    auto t = std::max(Clock::now(), b.lastScheduledLocked(d.id) + period);
    for (auto& r : reports) {
      b.scheduleLocked(d.id, hi->ep_in, std::move(r), t);
      t += period;
    }
    return 0;
  });
}

// The new identity shows in the next Feature read without a replug, because asked_ is left alone.
int penDisplayIdentity(int dev, const std::uint8_t* id, std::size_t n, bool raw_block) {
  return withDisplay(dev,
                     [&](Device&, PenDisplay& pd) { return pd.setIdentity(id, n, raw_block); });
}

}  // namespace devsim

extern "C" int devsim_touch(int dev, const devsim_contact* contacts, int split) {
  using namespace devsim;
  const int rc = withDisplay(dev, [&](Device& d, PenDisplay&) -> int {
    if (!d.plugged) return DEVSIM_E_STATE;
    Bytes r;
    int rc = PenDisplay::touch(r, contacts);
    if (rc < 0) return rc;
    // With no split given, the first part is one pen-report length: 10 then 42 bytes, or 20 then
    // 32. A split of 52 sends the report whole, and a larger one is refused.
    std::size_t first = split > 0 ? static_cast<std::size_t>(split)
                                  : static_cast<std::size_t>(PenDisplay::reportLength(d.pid));
    if (first > r.size()) return DEVSIM_E_ARG;
    // A touch report longer than the endpoint's packets arrives in two
    // transfers; the reader completes it with a second read.
    d.input(Bytes(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(first)));
    if (first < r.size()) d.input(Bytes(r.begin() + static_cast<std::ptrdiff_t>(first), r.end()));
    return 0;
  });
  // The internal marker must not leak to callers of the C interface; touch has no sign-pad path to
  // go on with, so it becomes an error code.
  return rc == kNotPenDisplay ? static_cast<int>(DEVSIM_E_UNSUPPORTED) : rc;
}
