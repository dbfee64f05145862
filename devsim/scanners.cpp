// Fingerprint scanners (vendor ids 0x28ED, 0x0453, 0x2010), modelled from
// the scanners' command tables: the generic FF AA models, the Quorin family
// with its 800 x 600 sensor, the smart-card style 0x1200 and the models that
// send their description encrypted after a triple-DES key exchange.
#include <mbedtls/des.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "bexvornprint_symkey.h"
#include "fprmodels.h"

namespace devsim {

namespace {

constexpr std::uint8_t kIn = 0x81;

enum class Family { Generic, Quorin, Ccid };

// The family picks the command parser and the kind of frame. Ids not named here fall into Generic,
// where generic() tells them apart by product id.
Family familyOf(std::uint16_t pid) {
  if (pid == 0x1024 || pid == 0x1124 || pid == 0x7000) return Family::Quorin;
  if (pid == 0x1200) return Family::Ccid;
  return Family::Generic;
}

bool keyModel(std::uint16_t pid) {
  return pid == 0x2021 || pid == 0x2022 || pid == 0x2023 || pid == 0x2024 || pid == 0x1061;
}

struct Geometry {
  std::uint16_t pid;
  int w, h;
};
// The sensor size of each model, also used by attachScanner() as the list of product ids it
// accepts.
constexpr Geometry kGeometry[] = {{0x2043, 256, 360}, {0x2021, 192, 192}, {0x2022, 192, 256},
                                  {0x2023, 256, 288}, {0x2024, 256, 360}, {0x1023, 256, 360},
                                  {0x1024, 800, 600}, {0x1061, 160, 160}, {0x1124, 800, 600},
                                  {0x9005, 256, 288}, {0x7000, 800, 600}, {0x1200, 256, 288}};

// The length is compared first, so std::equal cannot run past n bytes. Callers that pass 6 or 3
// match just a part of the command and must have checked the full length themselves.
bool same(const std::uint8_t* p, std::size_t n, std::initializer_list<std::uint8_t> want) {
  return n == want.size() && std::equal(want.begin(), want.end(), p);
}

// Three-key triple DES in ECB mode over whole blocks.
Bytes des3(const std::uint8_t key[24], const Bytes& in, bool encrypt) {
  mbedtls_des3_context c;
  mbedtls_des3_init(&c);
  if (encrypt)
    mbedtls_des3_set3key_enc(&c, key);
  else
    mbedtls_des3_set3key_dec(&c, key);
  // A tail shorter than 8 bytes is dropped. The callers here pass 24 or 1024 bytes, both whole
  // numbers of blocks, so their output is as long as their input.
  Bytes out(in.size() / 8 * 8);
  for (std::size_t i = 0; i < out.size(); i += 8) mbedtls_des3_crypt_ecb(&c, &in[i], &out[i]);
  mbedtls_des3_free(&c);
  return out;
}

// Simulates one scanner: control requests are answered in place, and bulk commands go to the
// parser of the family, which queues its reply on the IN endpoint. A parser returns false for a
// command it does not know. The public fields are set or read by the text commands registered at
// the end.
class Scanner : public FrameModel {
 public:
  Scanner(std::uint16_t pid, int w, int h)
      : FrameModel(defaultFrame(pid)), pid_(pid), family_(familyOf(pid)), w_(w), h_(h) {
    const std::uint8_t k[] = BEX_SYM_KEY_BYTES;
    // The build's key is copied only when the build says it has one. The attach options are parsed
    // after the constructor, so a key given there replaces it.
    if (BEX_SYM_KEY_SET) std::memcpy(key_, k, sizeof key_);
    // The cast keeps the low byte, so the result depends on the position and the low byte of the
    // product id. It is the same on every run, which keeps tests repeatable.
    for (int i = 0; i < 24; ++i) k2_[i] = static_cast<std::uint8_t>(0x5A ^ (i * 37) ^ pid);
    // Identity corners: the output maps 1:1 onto the sensor.
    const int pts[8] = {149, 199, 151, 199, 149, 201, 151, 201};
    std::copy(pts, pts + 8, rect_);
  }

  // Static because the constructor calls it to initialise the base class, before pid_ and family_
  // have been set.
  static FrameSpec defaultFrame(std::uint16_t pid) {
    FrameSpec s;
    if (familyOf(pid) == Family::Quorin)
      s.kind = FrameSpec::Coded;
    else
      s.finger.width = s.finger.height = 0;
    return s;
  }

  int onControl(Device&, std::uint8_t type, std::uint8_t req, std::uint16_t value,
                std::uint16_t index, std::uint8_t* data, std::uint16_t len) override {
    // Only a two-byte vendor read addressed to the device is served. Both accepted values return
    // the same two bytes, but 0xFFFF is also counted as a restart, which the scanner-restarts
    // command reports.
    if (type != 0xC0 || req != 0 || index != 0 || len != 2 || (value != 0 && value != 0xFFFF))
      return -9;  // stall
    if (value == 0xFFFF) ++restarts_;
    data[0] = 0x01;
    data[1] = 0x02;
    return 2;
  }

  bool onBulkOut(Device& d, std::uint8_t, const std::uint8_t* p, std::size_t n) override {
    switch (family_) {
      case Family::Quorin:
        return quorin(d, p, n);
      case Family::Ccid:
        return ccid(d, p, n);
      default:
        return generic(d, p, n);
    }
  }

  int status = 0;
  int restarts_ = 0;
  bool ccid_nodata = false;
  std::uint8_t key_[24] = {};
  std::uint8_t k2_[24] = {};
  int rect_[8];

 private:
  // FF AA 01 00 0C <cmd> <status> 00 00 00 00 <XOR of bytes 2-9>
  Bytes statusReply(std::uint8_t cmd) const {
    Bytes r{0xFF, 0xAA, 0x01, 0x00, 0x0C, cmd, static_cast<std::uint8_t>(status), 0, 0, 0, 0, 0};
    // The checksum starts at byte 2 and so leaves out the FF AA prefix. With command 0x90 and
    // status 0 it is 01 ^ 0C ^ 90 = 9D; status 1 changes it to 9C.
    for (int i = 2; i <= 9; ++i) r[11] ^= r[i];
    return r;
  }

  // Needs n of at least 107, because the fields have fixed places. Text fills the first 100 bytes,
  // padded with running letters, then come the product id low byte first and the digits 2 to 6.
  // What remains keeps the filler 0xEE.
  Bytes description(std::size_t n) const {
    Bytes b(n, 0xEE);
    const char text[] =
        "BXVP"
        "SN0000123456"
        "devsim fingerprint scanner....."
        "FW 1.0.0....";
    for (std::size_t i = 0; i < 100; ++i)
      b[i] = static_cast<std::uint8_t>(i < sizeof text - 1 ? text[i] : 'a' + i % 26);
    b[100] = static_cast<std::uint8_t>(pid_);
    b[101] = static_cast<std::uint8_t>(pid_ >> 8);
    for (std::size_t i = 102; i < 107; ++i) b[i] = static_cast<std::uint8_t>('0' + i - 100);
    return b;
  }

  Bytes frame(int w, int h) { return renderFrame(nextFrame(), w, h); }

  bool generic(Device& d, const std::uint8_t* p, std::size_t n) {
    // This model has its own packet format and leaves before the FF AA commands are tried. The
    // last two bytes of a packet hold the sum of the four before them: 01 + 00 + 03 + 0A gives 00
    // 0E.
    if (pid_ == 0x9005) {
      if (same(p, n, {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x01, 0x00, 0x05})) {
        // The host does not look at this reply.
        send(d, kIn, {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x03, 0x00, 0x00, 0x0A});
        return true;
      }
      if (same(p, n, {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x0A, 0x00, 0x0E})) {
        send(d, kIn, frame(w_, h_));
        return true;
      }
      return false;
    }
    // 0x2043 asks for its status with command 01, the other models with 90. Passing p[5] on makes
    // the reply name whichever code was asked.
    if (pid_ == 0x2043 ? same(p, n, {0xFF, 0xAA, 0x01, 0x00, 0x0C, 0x01, 0, 0, 0, 0, 0, 0x0C})
                       : same(p, n, {0xFF, 0xAA, 0x01, 0x00, 0x0C, 0x90, 0, 0, 0, 0, 0, 0x9D})) {
      send(d, kIn, statusReply(p[5]));
      return true;
    }
    if (same(p, n, {0xFF, 0xAA, 0x01, 0x68, 0x01, 0x0A, 0, 0, 0, 0, 0, 0x62})) {
      send(d, kIn, frame(w_, h_));
      return true;
    }
    if (pid_ == 0x2043 && same(p, n, {0xFF, 0xAA, 0x01, 0x02, 0x00, 0x16, 0, 0, 0, 0, 0, 0})) {
      send(d, kIn, description(512));
      return true;
    }
    // Worked out once because two kinds of model use the same command: 0x1023 answers in plain
    // form, while the key models answer further down with the text encrypted.
    bool desc = same(p, n, {0xFF, 0xAA, 0x01, 0x04, 0x00, 0xA6, 0, 0, 0, 0, 0, 0xA3});
    if (pid_ == 0x1023 && desc) {
      send(d, kIn, description(1024));
      return true;
    }
    if (!keyModel(pid_)) return false;
    // Byte 7 is 0x18, the 24 bytes of the exchange value that follows. No state is kept between
    // the two, so a 24-byte transfer is accepted even without this announcement.
    if (same(p, n, {0xFF, 0xAA, 0x01, 0x00, 0x0C, 0xF0, 0x00, 0x18, 0, 0, 0, 0xE5})) {
      send(d, kIn, statusReply(0xF0));
      return true;
    }
    if (n == 24) {
      // E = 3DES(K, S): the host's exchange value comes back as 3DES(S, K2).
      Bytes s = des3(key_, Bytes(p, p + n), false);
      send(d, kIn, des3(s.data(), Bytes(k2_, k2_ + 24), true));
      mbedtls_platform_zeroize(s.data(), s.size());
      return true;
    }
    if (desc) {
      send(d, kIn, des3(k2_, description(1024), true));
      return true;
    }
    return false;
  }

  bool quorin(Device& d, const std::uint8_t* p, std::size_t n) {
    // Bytes 6 to 9 may hold anything as long as the checksum fits. Here it covers bytes 0 to 9
    // with the prefix, unlike statusReply(): with those four bytes zero it must be C8, not 9D.
    if (n == 12 && same(p, 6, {0xFF, 0xAA, 0x01, 0x00, 0x0C, 0x90}) && p[10] == 0) {
      std::uint8_t x = 0;
      for (int i = 0; i <= 9; ++i) x ^= p[i];
      if (x != p[11]) return false;
      send(d, kIn, statusReply(0x90));
      return true;
    }
    if (same(p, n, {0xFF, 0xAA, 0x01, 0x53, 0x00, 0x0A, 0, 0, 0, 0, 0, 0x58})) {
      send(d, kIn, frame(800, 600));
      return true;
    }
    if (same(p, n, {0xFF, 0xAA, 0x01, 0x01, 0x00, 0xA4, 0, 0, 0, 0, 0, 0xF1})) {
      Bytes r(256, 0);
      // Each corner is an x, y pair of 16-bit values, high byte first, at these uneven offsets.
      // The default first corner (149, 199) becomes 00 95 00 C7 at byte 0; bytes outside the four
      // corners stay zero.
      const int at[4] = {0, 8, 24, 32};
      for (int k = 0; k < 4; ++k) {
        r[at[k]] = static_cast<std::uint8_t>(rect_[2 * k] >> 8);
        r[at[k] + 1] = static_cast<std::uint8_t>(rect_[2 * k]);
        r[at[k] + 2] = static_cast<std::uint8_t>(rect_[2 * k + 1] >> 8);
        r[at[k] + 3] = static_cast<std::uint8_t>(rect_[2 * k + 1]);
      }
      send(d, kIn, std::move(r));
      return true;
    }
    if (same(p, n, {0xFF, 0xAA, 0x01, 0x04, 0x00, 0xA6, 0, 0, 0, 0, 0, 0xA3})) {
      send(d, kIn, description(1024));
      return true;
    }
    return false;
  }

  // 80 <LE32 data+2> 00 <seq> 00 00 00 | data | 90 00
  Bytes ccidReply(std::uint8_t seq, const std::uint8_t* data, std::size_t n) const {
    // The length field counts the data and the two status bytes but not the 10-byte header. For
    // 192 data bytes it is 194 (C2 00 00 00) and the reply has 204 bytes; without data it is 2 and
    // the reply has 12.
    const std::uint32_t len = static_cast<std::uint32_t>(n + 2);
    // Sized once: header, data, status word.
    Bytes r(10 + n + 2, 0);
    r[0] = 0x80;
    r[1] = static_cast<std::uint8_t>(len);
    r[2] = static_cast<std::uint8_t>(len >> 8);
    r[3] = static_cast<std::uint8_t>(len >> 16);
    r[4] = static_cast<std::uint8_t>(len >> 24);
    r[6] = seq;
    if (n) std::copy_n(data, n, r.begin() + 10);
    r[10 + n] = 0x90;
    return r;
  }

  // The image is read in two levels: a capture command opens a block of up to 4608 bytes, then
  // each get command fetches up to 192 of them, so 24 gets empty a full block. Byte 6 is not
  // compared, as it is the sequence number that the reply repeats.
  bool ccid(Device& d, const std::uint8_t* p, std::size_t n) {
    constexpr std::size_t kBlock = 24 * 192;
    bool capture = n == 19 && same(p, 6, {0x6F, 0x09, 0, 0, 0, 0}) && same(p + 7, 3, {0, 0, 0}) &&
                   p[10] == 0x90 && p[11] == 0x0C && (p[12] == 0x80 || p[12] == 0x00) &&
                   same(p + 14, 5, {0x04, 0x00, 0x00, 0x1F, 0x46});
    bool get = n == 15 && same(p, 6, {0x6F, 0x05, 0, 0, 0, 0}) && same(p + 7, 3, {0, 0, 0}) &&
               same(p + 10, 5, {0x00, 0xC0, 0x00, 0x00, 0x00});
    if (capture) {
      // 0x80 starts a new image and 0x00 continues the current one. A continue with no image yet
      // also renders one, so there is something to read.
      if (p[12] == 0x80 || image_.empty()) {
        image_ = frame(w_, h_);
        pos_ = 0;
      }
      // The block may be shorter at the end of the image, and is empty once everything was read.
      // Later gets then receive the status word alone.
      block_ = std::min(kBlock, image_.size() - pos_);
      send(d, kIn, ccidReply(p[6], nullptr, 0));
      return true;
    }
    if (!get) return false;
    if (ccid_nodata || block_ == 0) {
      send(d, kIn, ccidReply(p[6], nullptr, 0));
      return true;
    }
    std::size_t k = std::min<std::size_t>(192, block_);
    send(d, kIn, ccidReply(p[6], image_.data() + pos_, k));
    // pos_ moves only by what was sent, so a block left half read is not skipped: the next
    // continue command carries on from the first unsent byte.
    pos_ += k;
    block_ -= k;
    return true;
  }

  std::uint16_t pid_;
  Family family_;
  int w_, h_;
  Bytes image_;
  std::size_t pos_ = 0, block_ = 0;
};

// Expects exactly 48 hex digits, two per byte. On a bad digit the bytes before it are already
// written, which does no harm here because attachScanner() then throws the whole scanner away.
bool parseKey(const std::string& hex, std::uint8_t out[24]) {
  if (hex.size() != 48) return false;
  for (int i = 0; i < 24; ++i) {
    long v;
    if (!parseNumber(hex.substr(2 * i, 2), 16, 0, 255, v)) return false;
    out[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

// Takes the vendor and product id in hex and then name=value options in any order. An unknown
// option or a bad value ends the command before the bus is touched, so no half-configured device
// is attached.
std::string attachScanner(const std::vector<std::string>& w) {
  long vid, pid, cls = 0;
  if (w.size() < 3 || !parseNumber(w[1], 16, 0, 0xFFFF, vid) ||
      !parseNumber(w[2], 16, 0, 0xFFFF, pid))
    return replyCode(DEVSIM_E_ARG);
  const Geometry* g = nullptr;
  for (const auto& e : kGeometry)
    if (e.pid == pid) g = &e;
  if (!g) return replyCode(DEVSIM_E_ARG);
  auto fw = std::make_unique<Scanner>(static_cast<std::uint16_t>(pid), g->w, g->h);
  for (std::size_t i = 3; i < w.size(); ++i) {
    auto eq = w[i].find('=');
    std::string k = w[i].substr(0, eq), v = eq == std::string::npos ? "" : w[i].substr(eq + 1);
    if (k == "class") {
      if (!parseNumber(v, 16, 0, 0xFF, cls)) return replyCode(DEVSIM_E_ARG);
    } else if (k == "key") {
      if (!parseKey(v, fw->key_)) return replyCode(DEVSIM_E_ARG);
    } else if (k == "k2") {
      if (!parseKey(v, fw->k2_)) return replyCode(DEVSIM_E_ARG);
    } else if (k == "rect") {
      std::stringstream ss(v);
      std::string part;
      int c = 0;
      while (std::getline(ss, part, ',')) {
        long x;
        // The count is tested before the store, since rect_ has room for just eight numbers. The
        // check after the loop catches a list that is too short.
        if (c == 8 || !parseNumber(part, 10, 0, 0xFFFF, x)) return replyCode(DEVSIM_E_ARG);
        fw->rect_[c++] = static_cast<int>(x);
      }
      if (c != 8) return replyCode(DEVSIM_E_ARG);
    } else {
      return replyCode(DEVSIM_E_ARG);
    }
  }
  devsim_device_desc desc{};
  desc.vid = static_cast<std::uint16_t>(vid);
  desc.pid = static_cast<std::uint16_t>(pid);
  desc.bcd_device = 0x0100;
  desc.device_class = static_cast<std::uint8_t>(cls);
  desc.num_ifaces = 1;
  desc.ifaces[0] = devsim_iface{};
  desc.ifaces[0].iface_class = 0x00;
  desc.ifaces[0].alt_settings = 1;
  desc.ifaces[0].ep_in = kIn;
  // The bulk OUT address differs on 0x1023. Type 2 on the next line is the USB code for bulk, used
  // in both directions.
  desc.ifaces[0].ep_out = pid == 0x1023 ? 0x01 : 0x02;
  desc.ifaces[0].ep_in_type = desc.ifaces[0].ep_out_type = 2;
  desc.ifaces[0].max_packet_size = 512;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  int id = attachLocked(desc, std::move(fw));
  // Set under the same lock as the attach, so nobody who takes the lock afterwards sees the device
  // without it.
  if (id > 0) b.findLocked(id)->instant_timeouts = true;
  return id > 0 ? std::to_string(id) : replyCode(id);
}

}  // namespace

void registerScannerModels() {
  registerCommand("attach-scanner", attachScanner);
  registerCommand("scanner-status", [](const std::vector<std::string>& w) {
    return withModel<Scanner>(w, [&](Scanner& s) {
      long v;
      if (w.size() != 3 || !parseNumber(w[2], 10, 0, 255, v)) return replyCode(DEVSIM_E_ARG);
      // The value goes into byte 6 of later status replies and is covered by their checksum; it
      // does not alter how other commands are answered.
      s.status = static_cast<int>(v);
      return replyCode(0);
    });
  });
  registerCommand("scanner-restarts", [](const std::vector<std::string>& w) {
    return withModel<Scanner>(w, [](Scanner& s) { return std::to_string(s.restarts_); });
  });
  registerCommand("ccid-nodata", [](const std::vector<std::string>& w) {
    return withModel<Scanner>(w, [&](Scanner& s) {
      // Turns the empty replies on when no value follows or when the value is anything but 0.
      // While on, get commands return the status word alone and the read position stays put, so
      // turning it off resumes the image where it stopped.
      s.ccid_nodata = w.size() < 3 || w[2] != "0";
      return replyCode(0);
    });
  });
}

}  // namespace devsim
