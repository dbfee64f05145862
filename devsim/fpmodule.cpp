// The ID-card fingerprint module (0xABCD/0x1234), modelled from its packet
// and report tables: 8-byte packets CA <cmd> <4 parameters> <xor> CA, in
// 4-byte-headed reports (report form) or in one bulk exchange (bulk form).
#include <algorithm>

#include "fprmodels.h"

namespace devsim {

namespace {

// Answers command packets written to a simulated bulk device. Writes are gathered until one
// mps-byte buffer is complete, its packet is checked, and the reply goes out through
// FrameModel::send, where the transport faults apply. A capture takes its image from the frame
// queue and keeps it in frame_, so that a later bulk command can fetch the second half of the same
// image. attachModule builds the device with its descriptor; the other commands reach the Module
// through withModel, under the bus lock.
constexpr std::uint8_t kIn = 0x81;

class Module : public FrameModel {
 public:
  Module(bool bulk, std::uint16_t id, std::uint8_t idbyte2, int mps)
      : FrameModel(FrameSpec{}), bulk_(bulk), id_(id), idbyte2_(idbyte2), mps_(mps) {
    // Other ids keep the 256x360 default, 92160 bytes, the one size large enough for capture to
    // split in bulk form.
    if (id == 0x408B) {
      w_ = 208;
      h_ = 288;
    } else if (id == 0x408C) {
      w_ = h_ = 192;
    }
  }

  bool onBulkOut(Device& d, std::uint8_t, const std::uint8_t* p, std::size_t n) override {
    // A command is one mps-byte buffer; a short write delivers it in pieces.
    pending_.insert(pending_.end(), p, p + n);
    // An incomplete buffer is accepted but not answered yet: with mps 64, a write of 40 bytes
    // waits for 24 more.
    if (pending_.size() < static_cast<std::size_t>(mps_)) return true;
    Bytes out(pending_.begin(), pending_.begin() + mps_);
    // Removed before any check, so that a refused command does not stay in front of the next one.
    pending_.erase(pending_.begin(), pending_.begin() + mps_);
    const std::uint8_t* pkt = out.data();
    if (!bulk_) {
      // 12 is the 4-byte header plus the 8-byte packet. The size test matters because
      // attach-module accepts an mps as low as 1.
      if (out.size() < 12 || out[0] != 0xF0 || out[1] != 0x00 || out[2] != 0x08 || out[3] != 0x01)
        return false;
      pkt += 4;
    } else if (out.size() < 8) {
      return false;
    }
    // The checksum covers bytes 1 to 5, so CA A1 00 00 00 00 A1 CA passes.
    if (pkt[0] != 0xCA || pkt[7] != 0xCA || check(pkt) != pkt[6]) return false;
    switch (pkt[1]) {
      case 0xA1:
        // The id goes high byte first, 0x408B as 40 8B. In bulk form zeros fill the message up to
        // mps, 504 of them for 512.
        reply(d, 0xA1,
              {static_cast<std::uint8_t>(id_ >> 8), static_cast<std::uint8_t>(id_), idbyte2_, 0},
              bulk_ ? Bytes(static_cast<std::size_t>(std::max(mps_ - 8, 0)), 0) : Bytes{});
        return true;
      case 0xCB:
        return capture(d, pkt);
      case 0xC9:
        if (bulk_) return false;
        ++closes;
        reply(d, 0xC9, {0, 0, 0, 0}, {});
        return true;
      default:
        return false;
    }
  }

  // The inherited version would flip the last byte of every message, image data included; packet()
  // spoils the checksum instead.
  void garble(Bytes&) override {}  // applied to the reply packet only, below

  int closes = 0;
  // Stays in force for later captures until `lenfield` sets it again; wrong_cmd, in contrast, is
  // used up by one capture.
  int lenfield_short = 0;
  bool wrong_cmd = false;

 private:
  static std::uint8_t check(const std::uint8_t* pkt) {
    return pkt[1] ^ pkt[2] ^ pkt[3] ^ pkt[4] ^ pkt[5];
  }

  Bytes packet(Device& d, std::uint8_t cmd, const std::uint8_t params[4]) const {
    Bytes p{0xCA, cmd, params[0], params[1], params[2], params[3], 0, 0xCA};
    p[6] = check(p.data());
    if (d.faults.garble) p[6] ^= 0x5A;
    return p;
  }

  // Report form: the reply report, then `data` as reports in one message.
  // Bulk form: reply, filler to mps, data, all in one message.
  void reply(Device& d, std::uint8_t cmd, std::initializer_list<std::uint8_t> params,
             const Bytes& data) {
    // Callers must pass exactly four parameters, since packet() reads all of pr.
    std::uint8_t pr[4];
    std::copy(params.begin(), params.end(), pr);
    Bytes pkt = packet(d, cmd, pr);
    if (bulk_) {
      pkt.insert(pkt.end(), data.begin(), data.end());
      send(d, kIn, std::move(pkt));
      return;
    }
    // Holds the packet alone; capture sends the image as a separate message. mps_ is at least 12
    // here, because onBulkOut refuses shorter reports.
    Bytes r(static_cast<std::size_t>(mps_), 0);
    r[0] = 0xF0;
    r[2] = 0x08;
    r[3] = 0x01;
    std::copy(pkt.begin(), pkt.end(), r.begin() + 4);
    send(d, kIn, std::move(r));
  }

  // Splits the data into reports of mps_ bytes, 4 of them header. With mps 512, 92160 bytes make
  // 182 reports: 181 carry 508 bytes (length 01 FC) and the last 212 (00 D4), zero-padded to full
  // size.
  Bytes reports(const Bytes& data) const {
    if (mps_ <= 4) return {};  // no room for data in such reports
    const std::size_t p = static_cast<std::size_t>(mps_ - 4);
    const std::size_t count = (data.size() + p - 1) / p;
    Bytes out(count * static_cast<std::size_t>(mps_), 0);
    std::vector<std::size_t> lens(count);
    for (std::size_t i = 0; i < count; ++i) lens[i] = std::min(p, data.size() - i * p);
    // Length fields that add up short of the data (lenfield fault).
    std::size_t cut = static_cast<std::size_t>(lenfield_short);
    // Works back from the last report. Cutting 300 from lengths ending in 508, 212 leaves 420, 0;
    // the data bytes are still sent in full.
    for (std::size_t i = count; i-- > 0 && cut > 0;) {
      std::size_t c = std::min(cut, lens[i]);
      lens[i] -= c;
      cut -= c;
    }
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* r = out.data() + i * static_cast<std::size_t>(mps_);
      std::size_t n = std::min(p, data.size() - i * p);
      r[0] = 0xF0;
      r[1] = static_cast<std::uint8_t>(lens[i] >> 8);
      r[2] = static_cast<std::uint8_t>(lens[i]);
      // 1 marks the last report, 2 one that has more after it.
      r[3] = i + 1 == count ? 1 : 2;
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(i * p), n, r + 4);
    }
    return out;
  }

  bool capture(Device& d, const std::uint8_t* pkt) {
    const std::size_t size = static_cast<std::size_t>(w_) * h_;
    const bool halves = size >= 65531;
    const int part = bulk_ && halves ? pkt[3] : 0;
    // Only part 0 takes a new frame. Part 1 relies on the frame_ an earlier part 0 left, so that
    // both halves belong to one image.
    if (part == 0) {
      FrameSpec s = nextFrame();
      none_ = s.kind == FrameSpec::None;
      frame_ = none_ ? Bytes(size, 255) : renderFrame(s, w_, h_);
    }
    // Tested after the frame was taken, so the wrongly answered capture still uses up its turn in
    // the queue.
    if (wrong_cmd) {
      // Answered as if it were the identity command, and without data.
      wrong_cmd = false;
      reply(d, 0xA1, {0, 0, 0, 0},
            bulk_ ? Bytes(static_cast<std::size_t>(std::max(mps_ - 8, 0)), 0) : Bytes{});
      return true;
    }
    const std::uint8_t p0 = none_ ? 1 : 0;
    if (!bulk_) {
      reply(d, 0xCB, {p0, 0, 0, 0}, {});
      // A second message, so the truncate fault counts the reply and the image as two answers.
      send(d, kIn, reports(frame_));
      return true;
    }
    const std::size_t half = halves ? size / 2 : size;
    // The second half goes out bare, without packet or filler.
    if (part == 1) {
      send(d, kIn, Bytes(frame_.begin() + static_cast<std::ptrdiff_t>(half), frame_.end()));
      return true;
    }
    // For a split image at mps 512 the message is 8 + 504 + 46080 = 46592 bytes.
    Bytes data(static_cast<std::size_t>(std::max(mps_ - 8, 0)), 0xFF);
    data.insert(data.end(), frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(half));
    reply(d, 0xCB, {p0, static_cast<std::uint8_t>(part), 0, 0}, data);
    return true;
  }

  bool bulk_;
  std::uint16_t id_;
  std::uint8_t idbyte2_;
  int mps_;
  int w_ = 256, h_ = 360;
  Bytes pending_, frame_;
  bool none_ = false;
};

std::string attachModule(const std::vector<std::string>& w) {
  bool bulk = false, kdriver = false, companion = true;
  long id = 0, idbyte2 = 1, mps = 512;
  for (std::size_t i = 1; i < w.size(); ++i) {
    auto eq = w[i].find('=');
    if (eq == std::string::npos) return replyCode(DEVSIM_E_ARG);
    std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
    bool ok = true;
    // The comma keeps ok true for "report", where the assignment itself yields false.
    if (k == "form")
      ok = (v == "report" || v == "bulk") && ((bulk = v == "bulk"), true);
    else if (k == "id")
      ok = parseNumber(v, 16, 0, 0xFFFF, id);
    else if (k == "idbyte2")
      ok = parseNumber(v, 10, 0, 255, idbyte2);
    else if (k == "mps")
      ok = parseNumber(v, 10, 1, 0xFFFF, mps);
    else if (k == "kdriver")
      kdriver = v != "0";
    else if (k == "companion")
      companion = v != "0";
    else
      ok = false;
    if (!ok) return replyCode(DEVSIM_E_ARG);
  }
  // Reached only when all options have parsed, so a bad one attaches nothing.
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  if (companion) {
    // What the pad SDK reports as the module: descriptors only.
    devsim_device_desc c{};
    c.vid = 0x2309;
    c.pid = 0x0606;
    c.bcd_device = 0x0100;
    c.num_ifaces = 1;
    c.ifaces[0].iface_class = 0x08;
    c.ifaces[0].alt_settings = 1;
    attachLocked(c, nullptr);
  }
  devsim_device_desc desc{};
  desc.vid = 0xABCD;
  desc.pid = 0x1234;
  desc.bcd_device = 0x0100;
  desc.num_ifaces = 1;
  desc.ifaces[0].iface_class = bulk ? 0xFF : 0x08;
  desc.ifaces[0].alt_settings = 1;
  desc.ifaces[0].ep_in = kIn;
  desc.ifaces[0].ep_out = 0x02;
  desc.ifaces[0].ep_in_type = desc.ifaces[0].ep_out_type = 2;
  desc.ifaces[0].max_packet_size = static_cast<std::uint16_t>(mps);
  desc.ifaces[0].kernel_driver = kdriver ? 1 : 0;
  int dev = attachLocked(
      desc, std::make_unique<Module>(bulk, static_cast<std::uint16_t>(id),
                                     static_cast<std::uint8_t>(idbyte2), static_cast<int>(mps)));
  // Set under the same lock as the attach, before another thread can use the device.
  if (dev > 0) b.findLocked(dev)->instant_timeouts = true;
  return dev > 0 ? std::to_string(dev) : replyCode(dev);
}

}  // namespace

void registerModuleModels() {
  registerCommand("attach-module", attachModule);
  registerCommand("module-closes", [](const std::vector<std::string>& w) {
    return withModel<Module>(w, [](Module& m) { return std::to_string(m.closes); });
  });
  registerCommand("lenfield", [](const std::vector<std::string>& w) {
    return withModel<Module>(w, [&](Module& m) {
      long n;
      if (w.size() != 3 || !parseNumber(w[2], 10, 0, 1L << 20, n)) return replyCode(DEVSIM_E_ARG);
      m.lenfield_short = static_cast<int>(n);
      return replyCode(0);
    });
  });
  registerCommand("wrong-cmd", [](const std::vector<std::string>& w) {
    return withModel<Module>(w, [](Module& m) {
      m.wrong_cmd = true;
      return replyCode(0);
    });
  });
}

}  // namespace devsim
