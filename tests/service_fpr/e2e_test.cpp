// Fingerprint capture end to end: a copy of the staged service in a test
// install tree whose lib/ holds the real pad SDK, the real reader libraries
// and the chosen stand-ins (a file left out is a missing library), on the
// simulated pad, module and scanner, driven over the service's local port.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QByteArray>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devsim_client.h"
#include "fixedenv.h"
#include "localhttp.h"
#include "spawnprog.h"
#include "synthfinger.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 29999;
const char* kLogPath = "/tmp/inkserve.log";
const char* kLockPath = "/tmp/zqtabletlockfile";

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
  return n;
}

// Waits until the service log holds `text` at least `count` times.
bool waitLog(const std::string& text, int count, int timeoutMs = 30000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (countOf(readFile(kLogPath), text) < count) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One HTTP request on its own connection whose reply may come much later.
class Pending {
 public:
  explicit Pending(const std::string& target) : fd_(connectLocal(kPort)) {
    timeval tv{40, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~Pending() {
    if (fd_ >= 0) close(fd_);
  }
  std::string body() { return readReply(fd_); }

 private:
  int fd_;
};

std::string httpGet(const std::string& target) { return Pending(target).body(); }

// The image of a ZQGetSign reply with code 0; a null image otherwise.
QImage replyImage(const std::string& body, std::string* prefixOut = nullptr) {
  const std::string head = "{\"VADudEzur\":\"ZQGetSign\",\"msgID\":\"0\",\"message\":\"";
  if (body.rfind(head, 0) != 0) return QImage();
  const size_t comma = body.find(',', head.size());
  const size_t end = body.rfind('"');
  if (comma == std::string::npos || end <= comma) return QImage();
  if (prefixOut) *prefixOut = body.substr(head.size(), comma + 1 - head.size());
  const QByteArray data =
      QByteArray::fromBase64(QByteArray::fromStdString(body.substr(comma + 1, end - comma - 1)));
  return QImage::fromData(data, "PNG").convertToFormat(QImage::Format_ARGB32);
}

// Rows and columns holding opaque pixels, and how the pixels look.
struct Opaque {
  int count = 0, top = -1, bottom = -1, left = -1, right = -1;
  bool alphaBinary = true;      // every alpha 0 or 255
  bool allRed = true;           // red 255 on every opaque pixel
  bool fallbackColours = true;  // opaque (255,0,0), transparent (255,255,255)
};

Opaque opaqueOf(const QImage& img) {
  Opaque o;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QRgb p = img.pixel(x, y);
      const int a = qAlpha(p);
      if (a != 0 && a != 255) o.alphaBinary = false;
      if (a == 0) {
        if ((p & 0xFFFFFFu) != 0xFFFFFFu) o.fallbackColours = false;
        continue;
      }
      ++o.count;
      if (qRed(p) != 255) o.allRed = false;
      if ((p & 0xFFFFFFu) != 0xFF0000u) o.fallbackColours = false;
      if (o.top < 0) o.top = y;
      o.bottom = y;
      o.left = o.left < 0 ? x : std::min(o.left, x);
      o.right = std::max(o.right, x);
    }
  return o;
}

// A library for the install tree: where the file comes from.
struct Lib {
  std::string from;
  std::string name;
};
const Lib kWhorlkit{STAGE_LIB_DIR "/whorlkit.so", "whorlkit.so"};
const Lib kScanner{STAGE_LIB_DIR "/libBexVornprint.so", "libBexVornprint.so"};
const Lib kQuality{FPRLIBS_DIR "/ridgequal/ridgequal.so", "ridgequal.so"};
const Lib kTint{FPRLIBS_DIR "/tintprint/tintprint.so", "tintprint.so"};

// The service from an install tree of its own.
class Service {
 public:
  Service(const fs::path& dir, const std::vector<Lib>& libs, const std::string& scenario,
          const std::vector<std::string>& extraEnv = {})
      : dir_(dir) {
    fs::remove_all(dir / "tree");
    fs::create_directories(dir / "tree/bin");
    fs::create_directories(dir / "tree/lib");
    fs::copy_file(INKSERVE_BIN, dir / "tree/bin/inkserve");
    fs::copy_file(STAGE_LIB_DIR "/libzqkvo.so", dir / "tree/lib/libzqkvo.so");
    for (const Lib& l : libs) fs::copy_file(l.from, dir / "tree/lib" / l.name);
    const fs::path scen = dir / "scenario.txt";
    std::ofstream(scen) << scenario;
    control_ = (dir / "devsim.sock").string();
    fs::remove(control_);

    std::vector<std::string> env = spawnprog::inheritedEnv(
        {"LD_LIBRARY_PATH=", "DEVSIM_", "QT_QPA_PLATFORM=", "RIDGEQUAL_"}, false);
    env.push_back(std::string("LD_LIBRARY_PATH=") + DEVSIM_LIB_DIR);
    env.push_back("DEVSIM_SCENARIO=" + scen.string());
    env.push_back("DEVSIM_CONTROL=" + control_);
    env.push_back("QT_XCB_GL_INTEGRATION=none");
    // The run's X server when there is one.
    const char* display = std::getenv("DISPLAY");
    env.push_back(display && *display ? "QT_QPA_PLATFORM=xcb" : "QT_QPA_PLATFORM=offscreen");
    for (const auto& e : extraEnv) env.push_back(e);
    stderr_ = (dir / "stderr.txt").string();
    pid_ = spawnprog::start((dir / "tree/bin/inkserve").string(), std::move(env), {}, stderr_);
  }
  ~Service() { stop(); }

  // Listening and dispatching, and the simulator's socket connected.
  bool ready() {
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      const int fd = connectLocal(kPort);
      if (fd >= 0) {
        close(fd);
        // The simulator starts (and opens its socket) when the service first
        // looks at the bus.
        return !httpGet("/VADudEzur/ZQGetDeviceStatus").empty() && sim.connect(control_, 10000);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string cmd(const std::string& line) { return sim.command(line); }

  // Ends the service; true when it went down cleanly and the sanitizers
  // stayed quiet.
  ::testing::AssertionResult stop() {
    sim.close();
    if (pid_ <= 0) return ::testing::AssertionSuccess();
    const int st = spawnprog::stop(pid_);
    pid_ = -1;
    const std::string err = readFile(stderr_);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || err.find("Sanitizer") != std::string::npos ||
        err.find("runtime error") != std::string::npos)
      return ::testing::AssertionFailure() << "status " << st << "\n" << err;
    return ::testing::AssertionSuccess();
  }

  devsim::Client sim;

 private:
  fs::path dir_;
  std::string control_, stderr_;
  pid_t pid_ = -1;
};

// Transfers of device `dev` in a transcript that carry `bytes`.
int transfers(const std::string& transcript, const std::string& dev, const std::string& kind,
              const std::string& bytes) {
  int n = 0;
  std::istringstream in(transcript);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(dev + " " + kind + " ", 0) == 0 && l.find(bytes) != std::string::npos) ++n;
  return n;
}

class Fingerprint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FIXED_PORT();
    ASSERT_FIXED_FILE(kLockPath);
    ASSERT_FIXED_FILE(kLogPath);
    char tmpl[] = "/tmp/svcfprXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
};

// The module's frames: a finger band around row cy of the 256 x 360 sensor.
std::string bandFrame(const std::string& dev, int cy) {
  return "fpr-frame " + dev + " finger cx=128 cy=" + std::to_string(cy) + " ax=90 ay=28";
}

// The capture-library frames of the module tests: the finger at a distinct
// height in each, the second one in the top half.
constexpr int kBandRows[] = {250, 90, 200, 300};

// ZQCapFinger on a 0x8420 with the module: the reply, the pad's mode, the
// image the waiting ZQGetSign gets, and what the module was asked for.
struct ModuleRun {
  std::string module, capReply, padMode, signReply, transcript;
  int closes = -1;
};

ModuleRun captureOnModule(Service& s) {
  ModuleRun r;
  r.module = s.cmd("attach-module");
  for (int cy : kBandRows) s.cmd(bandFrame(r.module, cy));
  s.cmd("transcript-clear");
  const int taken = countOf(readFile(kLogPath), "\t @@@@@ZQGetSign\n");
  r.capReply = httpGet("/VADudEzur/ZQCapFinger");
  r.padMode = s.cmd("mode 1");
  Pending sign("/VADudEzur/ZQGetSign");
  waitLog("\t @@@@@ZQGetSign\n", taken + 1);
  r.signReply = sign.body();
  // The capture thread releases the module after its pause.
  waitLog("Fprthread quit", 1);
  r.transcript = s.cmd("transcript");
  r.closes = std::stoi(s.cmd("module-closes " + r.module));
  return r;
}

TEST_F(Fingerprint, ModuleFingerprintAlone) {
  struct Case {
    const char* what;
    std::vector<Lib> libs;
    int bandRow;   // the frame that becomes the image
    int captures;  // capture commands the module took
    bool tinted;
  };
  const Case cases[] = {
      {"rated, tinted: best of the first three", {kWhorlkit, kQuality, kTint}, 90, 4, true},
      {"no quality library: the third frame", {kWhorlkit, kTint}, 200, 3, true},
      {"no tint library: fallback colours", {kWhorlkit, kQuality}, 90, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(kLogPath);
    Service s(dir, c.libs, "attach 8420\n", {"RIDGEQUAL_SCORES=70,80,65,90"});
    ASSERT_TRUE(s.ready());
    const ModuleRun r = captureOnModule(s);
    EXPECT_EQ(r.capReply, reply("ZQCapFinger", 0, "\"message\":\"ZQCapFinger success\""));
    EXPECT_EQ(r.padMode, "fpr");
    std::string prefix;
    const QImage img = replyImage(r.signReply, &prefix);
    ASSERT_FALSE(img.isNull()) << r.signReply.substr(0, 200);
    EXPECT_EQ(prefix, "data:image/png;base64,");
    EXPECT_EQ(img.size(), QSize(256, 360));
    const Opaque o = opaqueOf(img);
    EXPECT_GT(o.count, 2000);
    EXPECT_TRUE(o.alphaBinary);
    EXPECT_TRUE(o.allRed);
    EXPECT_EQ(o.fallbackColours, !c.tinted);
    // Upright, and from the chosen frame's band only (semi-axis 28 rows).
    EXPECT_GE(o.top, c.bandRow - 30);
    EXPECT_LE(o.bottom, c.bandRow + 30);
    if (c.bandRow < 180) {
      EXPECT_LT(o.bottom, 180);
    }
    EXPECT_EQ(transfers(r.transcript, r.module, "BULK_OUT", "CA CB"), c.captures) << r.transcript;
    EXPECT_EQ(r.closes, 1);
    EXPECT_TRUE(s.stop());
  }
}

// ---- after the signature (nFingerCap 1) ---------------------------------------

// A pen trail on the 0x8420 (raw x 0..6143 across, raw y 955..7237 down the
// ink area): a zigzag of n samples across the raw box.
std::string zigzag(int n, int x0, int y0, int x1, int y1) {
  std::string s = "stroke 1 rate=400";
  for (int i = 0; i < n; ++i) {
    const int x = x0 + (x1 - x0) * i / (n - 1);
    s += ' ';
    s += std::to_string(x);
    s += ',';
    s += std::to_string(i % 2 ? y1 : y0);
    s += ",600";
  }
  return s;
}

struct Box {
  int left = -1, top = -1, right = -1, bottom = -1, count = 0;
  void add(int x, int y) {
    if (count++ == 0) {
      left = right = x;
      top = bottom = y;
      return;
    }
    left = std::min(left, x);
    right = std::max(right, x);
    top = std::min(top, y);
    bottom = std::max(bottom, y);
  }
};

// The pen's ink (dark) and the fingerprint's ridges (red) in a reply image.
void inkAndFinger(const QImage& img, Box* ink, Box* finger) {
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QRgb p = img.pixel(x, y);
      if (qAlpha(p) != 255) continue;
      if (qRed(p) < 100 && qGreen(p) < 100 && qBlue(p) < 100) ink->add(x, y);
      if (qRed(p) == 255 && qGreen(p) < 160 && qGreen(p) == qBlue(p)) finger->add(x, y);
    }
}

TEST_F(Fingerprint, AfterTheSignature) {
  Service s(dir, {kWhorlkit, kQuality, kTint}, "attach 8420\n", {"RIDGEQUAL_SCORES=70,80,65,90"});
  ASSERT_TRUE(s.ready());
  const std::string module = s.cmd("attach-module");
  ASSERT_EQ(s.cmd("fpr-frame " + module + " finger"), "ok");

  // Two signings in one process, the ink left and then right: each
  // fingerprint is placed from its own ink.
  const struct { int x0, x1; } trails[] = {{300, 2600}, {3400, 5800}};
  int quits = 0;
  for (const auto& t : trails) {
    SCOPED_TRACE(t.x0);
    const int taken = countOf(readFile(kLogPath), "\t @@@@@ZQGetSign\n");
    EXPECT_EQ(httpGet("/VADudEzur/ZQInitialize?nFingerCap=1"),
              reply("ZQInitialize", 0, "\"message\":\"ZQInitialize success\""));
    Pending sign("/VADudEzur/ZQGetSign");
    ASSERT_TRUE(waitLog("\t @@@@@ZQGetSign\n", taken + 1));
    ASSERT_EQ(s.cmd(zigzag(30, t.x0, 2500, t.x1, 5500)), "ok");
    ASSERT_EQ(s.cmd("wait-idle 1 20000"), "ok");
    ASSERT_EQ(s.cmd("key 1 ok"), "ok");
    // The waiting connection is the most recent command's: a ZQCapFinger
    // reply would reach it first.
    const std::string body = sign.body();
    const QImage img = replyImage(body);
    ASSERT_FALSE(img.isNull()) << body.substr(0, 200);
    Box ink, finger;
    inkAndFinger(img, &ink, &finger);
    ASSERT_GT(ink.count, 100);
    ASSERT_GT(finger.count, 300);
    // Inside a 256:360 rectangle no higher than the ink box (grown by 5 on
    // each side) and the image, centred across on the ink.
    const int boxH = std::min(ink.bottom - ink.top + 11, img.height());
    const double halfW = boxH * 256.0 / 360.0 / 2.0 + 1.0;
    const double cx = (ink.left + ink.right) / 2.0;
    EXPECT_GE(finger.left, cx - halfW);
    EXPECT_LE(finger.right, cx + halfW);
    EXPECT_LE(finger.bottom - finger.top + 1, boxH);
    EXPECT_LT(std::abs((finger.left + finger.right) / 2.0 - cx), halfW / 2);
    // The reply's box took the fingerprint in whole.
    EXPECT_GT(finger.left, 0);
    EXPECT_GT(finger.top, 0);
    EXPECT_LT(finger.right, img.width() - 1);
    EXPECT_LT(finger.bottom, img.height() - 1);
    ASSERT_TRUE(waitLog("Fprthread quit", ++quits));
  }
  EXPECT_TRUE(s.stop());
}

TEST_F(Fingerprint, ConfirmKeyWithNineteenPointsOnlyClears) {
  Service s(dir, {kWhorlkit, kQuality, kTint}, "attach 8420\n");
  ASSERT_TRUE(s.ready());
  const std::string module = s.cmd("attach-module");
  ASSERT_EQ(s.cmd("fpr-frame " + module + " finger"), "ok");
  EXPECT_EQ(httpGet("/VADudEzur/ZQInitialize?nFingerCap=1"),
            reply("ZQInitialize", 0, "\"message\":\"ZQInitialize success\""));
  Pending sign("/VADudEzur/ZQGetSign");
  ASSERT_TRUE(waitLog("\t @@@@@ZQGetSign\n", 1));
  // 18 samples: pen-down, 17 moves and the lift are 19 recorded points.
  ASSERT_EQ(s.cmd(zigzag(18, 500, 2500, 5000, 5500)), "ok");
  ASSERT_EQ(s.cmd("wait-idle 1 20000"), "ok");
  const int clears = std::stoi(s.cmd("clears 1"));
  s.cmd("transcript-clear");
  ASSERT_EQ(s.cmd("key 1 ok"), "ok");
  // The key clears the pad's ink and nothing else.
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (std::stoi(s.cmd("clears 1")) == clears && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(std::stoi(s.cmd("clears 1")), clears + 1);
  EXPECT_EQ(s.cmd("mode 1"), "sign");
  EXPECT_EQ(transfers(s.cmd("transcript"), module, "BULK_OUT", "CA"), 0);
  const std::string log = readFile(kLogPath);
  EXPECT_EQ(countOf(log, "endSign"), 0);
  EXPECT_EQ(countOf(log, " CapFinger\n"), 0);
  // The waiting ZQGetSign is answered only when the signing ends.
  EXPECT_EQ(httpGet("/VADudEzur/ZQFinalize"),
            reply("ZQFinalize", 0, "\"message\":\"ZQFinalize success\""));
  EXPECT_EQ(sign.body(), reply("ZQGetSign", 2, "\"message\":\"no Sign\""));
  EXPECT_TRUE(s.stop());
}

// ---- a capture ended while it runs --------------------------------------------

TEST_F(Fingerprint, SigningEndedDuringTheCapture) {
  Service s(dir, {kWhorlkit, kQuality, kTint}, "attach 8420\n");
  ASSERT_TRUE(s.ready());
  const std::string module = s.cmd("attach-module");
  // No finger yet, and every answer of the module takes 1.5 s, so that the
  // capture passes stay few.
  ASSERT_EQ(s.cmd("fpr-frame " + module + " none"), "ok");
  ASSERT_EQ(s.cmd("fault " + module + " delay 1500"), "ok");
  EXPECT_EQ(httpGet("/VADudEzur/ZQCapFinger"),
            reply("ZQCapFinger", 0, "\"message\":\"ZQCapFinger success\""));
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (transfers(s.cmd("transcript"), module, "BULK_OUT", "CA CB") < 2 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The module's reads are held from here: the capture thread is inside a
  // library call when the signing ends, and stays there, past the window's
  // waits, until it is released below.
  ASSERT_EQ(s.cmd("fault " + module + " hold"), "ok");
  ASSERT_EQ(s.cmd("transcript-clear"), "ok");
  // No ZQGetSign waits: the page's ZQFinalize reads the signing's end, which
  // has no fingerprint.
  EXPECT_EQ(httpGet("/VADudEzur/ZQFinalize"), reply("ZQGetSign", 2, "\"message\":\"no Sign\""));
  EXPECT_EQ(countOf(readFile(kLogPath), "Fprthread quit"), 0);

  // A new capture at once: it waits for the old thread, then, once that has
  // been released and has ended, opens the module afresh and delivers.
  ASSERT_EQ(s.cmd("fault " + module + " delay 0"), "ok");
  ASSERT_EQ(s.cmd("fpr-frame " + module + " finger"), "ok");
  const int taken = countOf(readFile(kLogPath), "\t @@@@@ZQGetSign\n");
  EXPECT_EQ(httpGet("/VADudEzur/ZQCapFinger"),
            reply("ZQCapFinger", 0, "\"message\":\"ZQCapFinger success\""));
  ASSERT_TRUE(waitLog("CapFinger waits for the last capture", 1));
  EXPECT_EQ(countOf(readFile(kLogPath), "Fprthread quit"), 0);
  ASSERT_EQ(s.cmd("fault " + module + " hold 0"), "ok");
  Pending sign("/VADudEzur/ZQGetSign");
  ASSERT_TRUE(waitLog("\t @@@@@ZQGetSign\n", taken + 1));
  const QImage img = replyImage(sign.body());
  ASSERT_FALSE(img.isNull());
  EXPECT_GT(opaqueOf(img).count, 2000);

  // The old capture's release came before the new set-up's first transfer.
  const std::string t = s.cmd("transcript");
  const size_t oldClose = t.find("CA C9");
  const size_t newInit = t.find("CA A1");
  ASSERT_NE(oldClose, std::string::npos) << t;
  ASSERT_NE(newInit, std::string::npos) << t;
  EXPECT_LT(oldClose, newInit);
  // The old thread outlived the window's waits, and the new set-up waited
  // for it.
  const std::string log = readFile(kLogPath);
  EXPECT_LT(log.find("closeDialog"), log.find("Fprthread quit"));
  EXPECT_LT(log.find("CapFinger waits for the last capture"), log.find("Fprthread quit"));
  EXPECT_LT(log.find("Fprthread quit"), log.rfind(" CapFinger\n"));
  EXPECT_TRUE(s.stop());
}

// ---- the scanner (type 1) ----------------------------------------------------

// BEXFPSCAN_ImgQuality of the staged scanner library on a frame.
int scannerScore(std::vector<std::uint8_t> frame, int w, int h) {
  void* lib = dlopen(STAGE_LIB_DIR "/libBexVornprint.so", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return -1;
  using Quality = int (*)(int, int, unsigned char*, int*);
  auto q = reinterpret_cast<Quality>(dlsym(lib, "BEXFPSCAN_ImgQuality"));
  int score = -1;
  if (!q || q(w, h, frame.data(), &score) != 0) score = -1;
  dlclose(lib);
  return score;
}

TEST_F(Fingerprint, ScannerFingerprintAlone) {
  // Fingers of different sizes rate differently; the image is the best of
  // the first three above 60, tinted.
  const char* frames[] = {"finger ax=80 ay=110 seed=2", "finger seed=3",
                          "finger ax=90 ay=120 seed=4", "finger seed=5"};
  std::vector<std::vector<std::uint8_t>> pixels;
  std::vector<int> scores;
  for (const char* f : frames) {
    std::vector<std::string> words;
    std::istringstream in(f);
    for (std::string w; in >> w;) words.push_back(w);
    devsim::FrameSpec shape;
    ASSERT_TRUE(devsim::parseFrameSpec(words, 0, shape)) << f;
    pixels.push_back(devsim::renderFrame(shape, 256, 360));
    scores.push_back(scannerScore(pixels.back(), 256, 360));
  }
  // The case holds only when the first three all count.
  for (int i = 0; i < 3; ++i) ASSERT_GT(scores[i], 60) << i;
  const int best = int(std::max_element(scores.begin(), scores.begin() + 3) - scores.begin());
  ASSERT_EQ(std::count(scores.begin(), scores.begin() + 3, scores[best]), 1);

  Service s(dir, {kScanner, kTint}, "attach 8420\nattach-scanner 28ED 2043\n");
  ASSERT_TRUE(s.ready());
  for (const char* f : frames) ASSERT_EQ(s.cmd(std::string("fpr-frame 2 ") + f), "ok");
  EXPECT_EQ(httpGet("/VADudEzur/ZQCapFinger"),
            reply("ZQCapFinger", 0, "\"message\":\"ZQCapFinger success\""));
  EXPECT_EQ(s.cmd("mode 1"), "fpr");
  Pending sign("/VADudEzur/ZQGetSign");
  ASSERT_TRUE(waitLog("\t @@@@@ZQGetSign\n", 1));
  const QImage img = replyImage(sign.body());
  ASSERT_FALSE(img.isNull());
  ASSERT_EQ(img.size(), QSize(256, 360));
  const Opaque o = opaqueOf(img);
  EXPECT_TRUE(o.alphaBinary);
  EXPECT_TRUE(o.allRed);
  EXPECT_GT(o.count, 2000);
  // Tinted as (p, p, 255) from the chosen frame, rows as captured.
  int matches[4] = {};
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 256; ++x) {
      const QRgb p = img.pixel(x, y);
      if (qAlpha(p) != 255) continue;
      for (int f = 0; f < 4; ++f) matches[f] += qGreen(p) == pixels[f][size_t(y) * 256 + x];
    }
  EXPECT_EQ(matches[best], o.count);
  for (int f = 0; f < 4; ++f)
    if (f != best) {
      EXPECT_LT(matches[f], o.count / 2) << f;
    }
  EXPECT_TRUE(s.stop());
}

}  // namespace
