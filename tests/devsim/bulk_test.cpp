// Bulk devices on the simulated bus: stream reads, instant time-outs,
// interface options, the bulk faults, transcript additions and the frame
// generator.
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "devsim.h"
#include "synthfinger.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs one simulator command and returns its reply. The reply is copied before devsim_free
// releases the simulator's buffer.
std::string cmd(const std::string& line) {
  char* r = devsim_command(line.c_str());
  std::string s = r;
  devsim_free(r);
  return s;
}

// Splits the transcript at line feeds. A line is added only when its line feed is met, so a
// transcript that ends in one yields no empty last entry.
std::vector<std::string> transcriptLines() {
  char* t = devsim_transcript_text();
  std::vector<std::string> v;
  std::string s = t, line;
  devsim_free(t);
  for (char c : s) {
    if (c == '\n') {
      v.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return v;
}

// The two requests the scanner tests send: kUpload is answered with the whole frame, kCapture with
// a 12-byte message.
const Bytes kUpload = {0xFF, 0xAA, 0x01, 0x68, 0x01, 0x0A, 0, 0, 0, 0, 0, 0x62};
const Bytes kCapture = {0xFF, 0xAA, 0x01, 0x00, 0x0C, 0x01, 0, 0, 0, 0, 0, 0x0C};

// Gives each test a reset bus and its own libusb context. attach() must run before out() or in(),
// since both use the handle it opens.
class DevsimBulk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first so that a test can compare the transcript as a whole, without lines
    // from the test before.
    devsim_reset();
    ASSERT_EQ(libusb_init(&ctx_), 0);
  }
  void TearDown() override {
    // The handle has to be closed before its context is ended; it is null when a test opened no
    // device.
    if (h_) libusb_close(h_);
    libusb_exit(ctx_);
  }
  // Attaches with the given command and opens the device.
  int attach(const std::string& line, uint16_t vid, uint16_t pid) {
    // A successful attach replies with the device number, which later commands take as their first
    // argument. A reply that is not a number makes stoi throw and fails the test.
    int dev = std::stoi(cmd(line));
    h_ = libusb_open_device_with_vid_pid(ctx_, vid, pid);
    // ASSERT_NE cannot be used here because it returns without a value, and this method returns an
    // int.
    EXPECT_NE(h_, nullptr);
    return dev;
  }
  int out(const Bytes& b, uint8_t ep = 0x02, int* moved = nullptr) {
    int n = 0;
    // libusb takes a non-const buffer for both directions; an OUT endpoint such as 0x02 only reads
    // from it. The 1000 ms time-out reappears as t=1000 in transcript lines.
    int rc = libusb_bulk_transfer(h_, ep, const_cast<uint8_t*>(b.data()),
                                  static_cast<int>(b.size()), &n, 1000);
    if (moved) *moved = n;
    return rc;
  }
  int in(Bytes& buf, int len, int* got, unsigned timeout = 1000) {
    buf.assign(static_cast<size_t>(len), 0);
    return libusb_bulk_transfer(h_, 0x81, buf.data(), len, got, timeout);
  }
  libusb_context* ctx_ = nullptr;
  libusb_device_handle* h_ = nullptr;
};

TEST_F(DevsimBulk, StreamReadsTakePacketMultiplesAndOverflowOtherwise) {
  int dev = attach("attach-scanner 28ED 2043", 0x28ED, 0x2043);
  cmd("fpr-frame " + std::to_string(dev) + " coded");
  ASSERT_EQ(out(kUpload), 0);
  Bytes buf, all;
  int got = 0;
  // The frame is 256 * 360 = 92160 bytes: 22 full reads of 4096 make 90112, and the 23rd returns
  // the remaining 2048.
  for (int i = 0; i < 23; ++i) {
    ASSERT_EQ(in(buf, 4096, &got), 0) << i;
    ASSERT_EQ(got, i < 22 ? 4096 : 2048) << i;
    all.insert(all.end(), buf.begin(), buf.begin() + got);
  }
  EXPECT_EQ(all, devsim::codedFrame(256, 360));
  // A message shorter than the read ends it short.
  ASSERT_EQ(out(kCapture), 0);
  ASSERT_EQ(in(buf, 64, &got), 0);
  EXPECT_EQ(got, 12);
  // Shorter than the message and no multiple of 512: overflow.
  ASSERT_EQ(out(kCapture), 0);
  EXPECT_EQ(in(buf, 8, &got), LIBUSB_ERROR_OVERFLOW);
  auto lines = transcriptLines();
  ASSERT_FALSE(lines.empty());
  // r=-8 is LIBUSB_ERROR_OVERFLOW, and req=8 is the length asked for, not the 12 bytes waiting.
  EXPECT_NE(lines.back().find("r=-8 req=8"), std::string::npos) << lines.back();
}

TEST_F(DevsimBulk, InstantTimeoutsAreRecordedAndDelayedAnswersStillArrive) {
  int dev = attach("attach-scanner 28ED 2043", 0x28ED, 0x2043);
  Bytes buf;
  int got = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(in(buf, 12, &got, 18000), LIBUSB_ERROR_TIMEOUT);
  // The read asked for 18 seconds but must return well before that, so the simulator reports the
  // time-out without waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  auto lines = transcriptLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::to_string(dev) + " BULK_IN id=-1 - t=18000 r=-7 req=12");
  // With an answer on its way, the read has to wait for it instead of timing out at once.
  cmd("fault " + std::to_string(dev) + " delay 20");
  ASSERT_EQ(out(kCapture), 0);
  ASSERT_EQ(in(buf, 12, &got, 5000), 0);
  EXPECT_EQ(got, 12);
}

TEST_F(DevsimBulk, AHeldReadEndsOnlyWhenReleased) {
  int dev = attach("attach-scanner 28ED 2043", 0x28ED, 0x2043);
  ASSERT_EQ(cmd("fault " + std::to_string(dev) + " hold"), "ok");
  // Neither its time-out nor the answer queued meanwhile ends the read.
  auto read = std::async(std::launch::async, [&] {
    Bytes buf;
    int got = 0;
    // The 20 ms time-out is far shorter than the 300 ms watched below, so a read that still
    // honoured it would be noticed.
    const int rc = in(buf, 12, &got, 20);
    return std::make_pair(rc, got);
  });
  ASSERT_EQ(out(kCapture), 0);
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_EQ(cmd("fault " + std::to_string(dev) + " hold 0"), "ok");
  EXPECT_EQ(read.get(), std::make_pair(0, 12));
  // Released, a read with nothing to take times out as before.
  Bytes buf;
  int got = 0;
  EXPECT_EQ(in(buf, 12, &got, 20), LIBUSB_ERROR_TIMEOUT);
}

TEST_F(DevsimBulk, InterfaceOptionsAndTheirTranscript) {
  int dev =
      attach("attach-desc vid=ABCD pid=1234 iface=ff,in=81:bulk,out=02:bulk,mps=1024,kdriver=1",
             0xABCD, 0x1234);
  libusb_config_descriptor* cfg = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(h_), &cfg), 0);
  EXPECT_EQ(cfg->interface[0].altsetting[0].endpoint[0].wMaxPacketSize, 1024);
  libusb_free_config_descriptor(cfg);
  // Drops whatever attaching and opening may have recorded, so the list below starts with the
  // first claim.
  devsim_transcript_clear();
  EXPECT_EQ(libusb_claim_interface(h_, 0), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_kernel_driver_active(h_, 0), 1);
  EXPECT_EQ(libusb_detach_kernel_driver(h_, 0), 0);
  EXPECT_EQ(libusb_claim_interface(h_, 0), 0);
  EXPECT_EQ(libusb_release_interface(h_, 0), 0);
  EXPECT_EQ(libusb_reset_device(h_), 0);
  EXPECT_EQ(libusb_clear_halt(h_, 0x81), 0);
  const std::string d = std::to_string(dev);
  // Six lines for seven calls: asking whether the kernel driver is active leaves none. r=-6 is
  // LIBUSB_ERROR_BUSY, and clearing the halt shows up as the standard CLEAR_FEATURE control
  // request for endpoint 0x81.
  const std::vector<std::string> want = {
      d + " CLAIM id=-1 00 t=0 r=-6", d + " DETACH id=-1 00 t=0 r=0",
      d + " CLAIM id=-1 00 t=0 r=0",  d + " RELEASE id=-1 00 t=0 r=0",
      d + " RESET id=-1 - t=0 r=0",   d + " CONTROL id=-1 02 01 00 00 81 00 00 00 t=0 r=0"};
  EXPECT_EQ(transcriptLines(), want);
  // A replugged device has its driver bound again.
  libusb_close(h_);
  // Keeps TearDown from closing the handle a second time if an assertion ends the test before the
  // device is reopened.
  h_ = nullptr;
  ASSERT_EQ(devsim_unplug(dev), 0);
  ASSERT_EQ(devsim_replug(dev), 0);
  h_ = libusb_open_device_with_vid_pid(ctx_, 0xABCD, 0x1234);
  ASSERT_NE(h_, nullptr);
  EXPECT_EQ(libusb_kernel_driver_active(h_, 0), 1);
}

TEST_F(DevsimBulk, StallsShortWritesAndTruncation) {
  int dev = attach("attach-scanner 28ED 2043", 0x28ED, 0x2043);
  const std::string d = std::to_string(dev);
  // Arms two stalls on endpoint 02. The second write below fails on the halt left by the first
  // stall and does not use up the second one, which is why a stall still follows the first clear.
  ASSERT_EQ(cmd("stall " + d + " 02 2"), "ok");
  EXPECT_EQ(out(kCapture), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(out(kCapture), LIBUSB_ERROR_PIPE);  // halted until cleared
  ASSERT_EQ(libusb_clear_halt(h_, 0x02), 0);
  EXPECT_EQ(out(kCapture), LIBUSB_ERROR_PIPE);  // the second stall
  ASSERT_EQ(libusb_clear_halt(h_, 0x02), 0);
  EXPECT_EQ(out(kCapture), 0);

  Bytes buf;
  int got = 0, moved = 0;
  // Without taking this answer, the read after the short write would find it and not time out.
  ASSERT_EQ(in(buf, 64, &got), 0);  // the answer to the one that went through
  ASSERT_EQ(cmd("short-write " + d + " 5"), "ok");
  EXPECT_EQ(out(kCapture, 0x02, &moved), 0);
  EXPECT_EQ(moved, 5);
  auto lines = transcriptLines();
  // Only the first 5 of the 12 bytes reached the device, so it recorded them as an unrecognised
  // message although the transfer itself returned 0.
  EXPECT_EQ(lines.back(), d + " UNRECOGNISED id=-1 FF AA 01 00 0C t=1000 r=0");
  EXPECT_EQ(in(buf, 64, &got), LIBUSB_ERROR_TIMEOUT);  // nothing answered

  ASSERT_EQ(cmd("truncate " + d + " 7"), "ok");
  ASSERT_EQ(out(kCapture), 0);
  ASSERT_EQ(in(buf, 64, &got), 0);
  EXPECT_EQ(got, 7);
  EXPECT_NE(cmd("stall " + d + " 05"), "ok");  // no such endpoint
  EXPECT_NE(cmd("truncate " + d + " -1"), "ok");
}

TEST(DevsimFrames, GeneratorIsDeterministicAndSpecsParse) {
  devsim::FingerParams p;
  p.width = 64;
  p.height = 80;
  p.seed = 5;
  auto a = devsim::synthFinger(p), b = devsim::synthFinger(p);
  EXPECT_EQ(a, b);
  p.seed = 6;
  EXPECT_NE(devsim::synthFinger(p), a);
  EXPECT_EQ(a[0], 255);             // background outside the ellipse
  // Row 40, column 32 is the middle of the 64 by 80 image.
  EXPECT_NE(a[40 * 64 + 32], 255);  // inside: ridges
  // Without noise and ridges the inside is flat, so the stripe added to every eighth column can be
  // checked exactly.
  p.noise = 0;
  p.amplitude = 0;
  p.stripe_every = 8;
  p.stripe_add = 20;
  auto s = devsim::synthFinger(p);
  EXPECT_EQ(s[40 * 64 + 32], 148);  // column 32: mean 128 + 20
  EXPECT_EQ(s[40 * 64 + 33], 128);
  auto coded = devsim::codedFrame(800, 600);
  // The coded value depends on both column and row, so misplaced data shows up. Here 5593 + 7787 =
  // 13380, which leaves 68.
  EXPECT_EQ(coded[599 * 800 + 799], (7 * 799 + 13 * 599) % 256);

  devsim::FrameSpec shape;
  struct {
    std::vector<std::string> words;
    bool ok;
  } rows[] = {{{"white"}, true},
              {{"level=17"}, true},
              {{"level=300"}, false},
              {{"finger", "seed=3", "pattern=loop"}, true},
              {{"finger", "pattern=arch"}, false},
              {{"finger", "period=0"}, false},
              {{"none"}, true},
              {{"coded", "extra"}, false},
              {{"file=/nonexistent"}, true}};
  // Only the return value counts here; shape is reused from row to row and parsed afresh before
  // each rendering below.
  for (const auto& r : rows)
    EXPECT_EQ(devsim::parseFrameSpec(r.words, 0, shape), r.ok) << r.words[0];
  ASSERT_TRUE(devsim::parseFrameSpec({"level=17"}, 0, shape));
  EXPECT_EQ(devsim::renderFrame(shape, 3, 2), Bytes(6, 17));
  ASSERT_TRUE(devsim::parseFrameSpec({"file=/nonexistent"}, 0, shape));
  // A missing file passes parsing and shows only when rendered, as a frame filled with 255.
  EXPECT_EQ(devsim::renderFrame(shape, 3, 2), Bytes(6, 255));
}

}  // namespace
