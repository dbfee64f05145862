/*
 * Exercises the packet ring, the BMP writer, the PNG encoder and the point-text formatter by
 * direct calls, without a device or a signing. The ring tests push numbered packets and check what
 * take() returns, what ends a wait, and how a writer thread and a reader share one ring. The image
 * tests build small B,G,R,A pictures and check the result byte by byte for BMP, or by decoding it
 * again for PNG. The text test compares whole strings. No state is shared between tests.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "imageexport.h"
#include "packetring.h"
#include "ringcases.h"
#include "threadwait.h"

using namespace zqkvo;

namespace {

// Only status varies in these tests: it carries the push number, so a lost, repeated or reordered
// packet shows as a wrong value.
struct Pkt {
  int status;
  float x, y, p;
};

// ---- ring --------------------------------------------------------------------

TEST(PadctlPacketRing, KeepsNewest127WhenOverfilled) {
  for (const padctl::RingCase& c : padctl::kRingCases) {
    SCOPED_TRACE(c.pushed);
    PacketRing<Pkt> ring;
    for (int i = 0; i < c.pushed; ++i) ring.push({i, 0, 0, 0});
    EXPECT_EQ(ring.size(), std::size_t(c.kept));
    // There is more room here than any case may return, so the count from take() is limited by the
    // ring and not by the buffer.
    std::vector<Pkt> out(400);
    ASSERT_EQ(ring.take(out.data(), out.size()), std::size_t(c.kept));
    for (int i = 0; i < c.kept; ++i) ASSERT_EQ(out[i].status, c.firstKept + i) << i;
    EXPECT_EQ(ring.take(out.data(), out.size()), 0u);
  }
}

TEST(PadctlPacketRing, PartialTakesKeepOrderAcrossWrap) {
  PacketRing<Pkt> ring;
  std::vector<Pkt> out(200);
  // Move the indices near the end so the next queue wraps.
  for (int i = 0; i < 120; ++i) ring.push({-1, 0, 0, 0});
  // One -1 stays queued on purpose. The next 20 pushes bring the total to 140 with only 21 queued,
  // and the takes of 1, 16 and 4 must then hand them out in push order.
  ASSERT_EQ(ring.take(out.data(), 119), 119u);
  for (int i = 0; i < 20; ++i) ring.push({i, 0, 0, 0});
  ASSERT_EQ(ring.take(out.data(), 1), 1u);  // the last -1
  ASSERT_EQ(ring.take(out.data(), 16), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i].status, i);
  ASSERT_EQ(ring.take(out.data(), 16), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i].status, 16 + i);
}

TEST(PadctlPacketRing, WaitTimesOutAndWakesOnPush) {
  PacketRing<Pkt> ring;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ring.waitForData(50));
  auto waited = std::chrono::steady_clock::now() - t0;
  // The lower bound leaves 5 ms of slack under the requested 50; the upper one is loose so that a
  // busy machine still passes.
  EXPECT_GE(waited, std::chrono::milliseconds(45));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));

  // The push comes while the wait is blocked; a lost wake-up would show as
  // the whole minute waited out.
  std::atomic<pid_t> waiter{0};
  // The waiter's id stays 0 until the main thread stores it just before waiting. If the helper
  // reports failure, the lambda returns without pushing and the main wait can only time out.
  std::thread writer([&] {
    ASSERT_TRUE(testwait::waitUntilBlocked(waiter));
    ring.push({7, 0, 0, 0});
  });
  t0 = std::chrono::steady_clock::now();
  waiter = testwait::threadId();
  EXPECT_TRUE(ring.waitForData(60000));
  // Half the timeout: a wait that ran its full 60 seconds cannot pass.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30000));
  writer.join();
}

// Closing the ring (signing closed, pad gone) releases a waiter long before
// its timeout, keeps later waits from blocking, and reopening restores them.
TEST(PadctlPacketRing, CloseReleasesWaitersUntilReopened) {
  PacketRing<Pkt> ring;
  auto waiter = std::async(std::launch::async, [&] { return ring.waitForData(600000); });
  // close() may run before or after the other thread has begun to wait; both orders must end in
  // false.
  ring.close();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "close() did not end a running wait";
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(ring.waitForData(600000));  // returns at once while closed
  ring.push({5, 0, 0, 0});
  // Queued data takes precedence over the closed state, so the result is true here although the
  // same call gave false one step earlier.
  EXPECT_TRUE(ring.waitForData(600000));  // queued packets are still handed out
  Pkt out[4];
  // The ring has to be empty before it is reopened, or the timed wait below would return at once
  // with true.
  ASSERT_EQ(ring.take(out, 4), 1u);
  ring.reopen();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ring.waitForData(30));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
}

TEST(PadctlPacketRing, ConcurrentWriterAndReaderLoseNothingBelowCapacity) {
  PacketRing<Pkt> ring;
  constexpr int kCount = 5000;
  std::atomic<bool> done{false};
  // The sole writer pushes only after seeing fewer than 100 queued, so the ring never holds more
  // than 100 and has no reason to drop a packet.
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) {
      while (ring.size() >= 100) std::this_thread::yield();
      ring.push({i, 0, 0, 0});
    }
    done = true;
  });
  std::vector<Pkt> out(16);
  int next = 0;
  while (next < kCount) {
    // Ends the loop if packets went missing, leaving next short of kCount. done is set after the
    // last push and read before size(), so an empty ring seen here stays empty.
    if (!ring.waitForData(100) && done && ring.size() == 0) break;
    std::size_t n = ring.take(out.data(), out.size());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i].status, next++);
  }
  writer.join();
  EXPECT_EQ(next, kCount);
}

// ---- BMP -----------------------------------------------------------------------

std::uint32_t le32(const std::uint8_t* p) {
  // The top byte is widened first because a value of 0x80 or more, shifted by 24, would reach the
  // sign bit of int.
  return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

TEST(PadctlBmp, FourByTwoHeaderAndBottomUpRows) {
  // Row 0 all 00 00 FF 80 (red, half coverage), row 1 a ramp.
  std::vector<std::uint8_t> px(4 * 2 * 4);
  for (int x = 0; x < 4; ++x) {
    std::memcpy(&px[x * 4], "\x00\x00\xFF\x80", 4);
    for (int c = 0; c < 4; ++c) px[16 + x * 4 + c] = static_cast<std::uint8_t>(x * 4 + c);
  }
  // 14 bytes of file header, 40 of info header and 4 * 2 * 4 = 32 of pixels.
  ASSERT_EQ(bmpFileSize(4, 2), 86u);
  std::vector<std::uint8_t> bmp(86);
  writeBmp(px.data(), 4, 2, bmp.data());
  // Offset, width in bytes and expected little-endian value of each header field. The bytes 'B'
  // 'M' (42 4D) read as 0x4D42, pixels start at 54, and the positive height at offset 22 means
  // bottom-up rows.
  struct Field {
    int off, size;
    std::uint32_t value;
  } fields[] = {{0, 2, 0x4D42}, {2, 4, 86},    {6, 2, 0},  {8, 2, 0},   {10, 4, 54}, {14, 4, 40},
                {18, 4, 4},     {22, 4, 2},    {26, 2, 1}, {28, 2, 32}, {30, 4, 0},  {34, 4, 32},
                {38, 4, 3780},  {42, 4, 3780}, {46, 4, 0}, {50, 4, 0}};
  for (const auto& f : fields)
    EXPECT_EQ(f.size == 2 ? le16(&bmp[f.off]) : le32(&bmp[f.off]), f.value) << "offset " << f.off;
  // Last buffer row first.
  EXPECT_EQ(0, std::memcmp(&bmp[54], &px[16], 16));
  // Row 0 of the buffer comes second in the file, at 54 + 16 = 70.
  for (int x = 0; x < 4; ++x) EXPECT_EQ(0, std::memcmp(&bmp[70 + x * 4], "\x00\x00\xFF\x80", 4));
}

TEST(PadctlBmp, HeaderFillersRejectNullAndSizesGuardOverflow) {
  EXPECT_EQ(BMP_FillFileHeader(nullptr, 0), -1);
  EXPECT_EQ(BMP_FillInfoHeader(nullptr, 1, 1), -1);
  // 0 is the refusal value; a real file has at least its 54 header bytes.
  EXPECT_EQ(bmpFileSize(0, 5), 0u);
  EXPECT_EQ(bmpFileSize(-4, 5), 0u);
  EXPECT_EQ(bmpFileSize(40000, 40000), 0u);  // 6.4 GB does not fit the header
}

// ---- PNG -----------------------------------------------------------------------

// Decodes with libpng's simplified reader into R,G,B,A.
std::vector<std::uint8_t> decodeRgba(const tData& d, int* w, int* h) {
  // On failure the result is empty and w and h keep their values, so callers start them at 0 and
  // check a size before indexing the pixels.
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, d.data, d.length)) return {};
  img.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return {};
  *w = static_cast<int>(img.width);
  *h = static_cast<int>(img.height);
  return out;
}

TEST(PadctlPng, DecodesToRgbaInRowOrder) {
  const int w = 4, h = 3;
  std::vector<std::uint8_t> px(w * h * 4);
  // Each colour has its own range (B 0-11, G 100-111, R 200-211), so swapped channels cannot
  // match. Alpha peaks at 11 * 20 = 220 and still fits a byte.
  for (int i = 0; i < w * h; ++i) {
    px[i * 4 + 0] = static_cast<std::uint8_t>(i);        // B
    px[i * 4 + 1] = static_cast<std::uint8_t>(100 + i);  // G
    px[i * 4 + 2] = static_cast<std::uint8_t>(200 + i);  // R
    px[i * 4 + 3] = static_cast<std::uint8_t>(i * 20);   // A
  }
  std::memcpy(&px[0], "\x00\x00\xFF\x80", 4);
  const auto before = px;
  tData d;
  ASSERT_EQ(encodePng(px.data(), w, h, &d), PngResult::Ok);
  EXPECT_EQ(px, before);  // the caller's buffer is not touched
  ASSERT_GT(d.length, 8u);
  EXPECT_EQ(0, std::memcmp(d.data, "\x89PNG\r\n\x1a\n", 8));
  int dw = 0, dh = 0;
  auto rgba = decodeRgba(d, &dw, &dh);
  // The encoder's block belongs to the caller and is released with free(). The decoded pixels are
  // a separate copy, so this can come before the checks.
  std::free(d.data);
  ASSERT_EQ(dw, w);
  ASSERT_EQ(dh, h);
  EXPECT_EQ(0, std::memcmp(&rgba[0], "\xFF\x00\x00\x80", 4));
  for (int i = 1; i < w * h; ++i) {
    EXPECT_EQ(rgba[i * 4 + 0], 200 + i);
    EXPECT_EQ(rgba[i * 4 + 1], 100 + i);
    EXPECT_EQ(rgba[i * 4 + 2], i);
    EXPECT_EQ(rgba[i * 4 + 3], i * 20);
  }
}

TEST(PadctlPng, GrowsPastTheFirstBlock) {
  // Noise compresses badly: far more than the initial room.
  const int w = 256, h = 256;
  std::vector<std::uint8_t> px(w * h * 4);
  // The fixed seed gives the same noise on every run; the first step yields 0x41C67EA6, whose top
  // byte 0x41 becomes px[0].
  std::uint32_t s = 1;
  for (auto& b : px) b = static_cast<std::uint8_t>((s = s * 1103515245u + 12345u) >> 24);
  tData d;
  ASSERT_EQ(encodePng(px.data(), w, h, &d, 16), PngResult::Ok);
  EXPECT_GT(d.length, 40000u);
  EXPECT_GE(d.capacity, d.length);
  int dw = 0, dh = 0;
  auto rgba = decodeRgba(d, &dw, &dh);
  std::free(d.data);
  ASSERT_EQ(rgba.size(), px.size());
  for (int i = 0; i < w * h; ++i) {
    ASSERT_EQ(rgba[i * 4 + 0], px[i * 4 + 2]);
    ASSERT_EQ(rgba[i * 4 + 2], px[i * 4 + 0]);
  }
}

TEST(PadctlPng, LibpngErrorLeavesNothingBehind) {
  // A width beyond libpng's limit makes png_set_IHDR fail through longjmp;
  // the sanitizer build checks that nothing leaks.
  std::vector<std::uint8_t> px(16);
  tData d;
  // Four pixels are enough for this huge width, since the call has to fail at the header, before
  // any row is needed.
  EXPECT_EQ(encodePng(px.data(), 0x7FFFFFF0, 1, &d), PngResult::Header);
  EXPECT_EQ(d.data, nullptr);
  EXPECT_EQ(d.length, 0u);
  EXPECT_NE(encodePng(nullptr, 4, 4, &d), PngResult::Ok);
}

// ---- point text --------------------------------------------------------------

TEST(PadctlPointText, Table) {
  // An entry with pressure 0 is a pen-up: it closes the bracket and writes no point. Coordinates
  // lose their fraction (10.7 gives 10) and pressure is scaled by 1024, so 0.6 gives 614. A last
  // stroke without a pen-up is closed all the same, while an empty record ends in a lone "(".
  const PointEntry example[] = {{10.7f, 20.2f, 0.5f}, {11, 21, 0.6f}, {11, 21, 0}, {50, 60, 0.25f}};
  const PointEntry closed[] = {{1, 2, 0.5f}, {1, 2, 0}};
  // Pressures are limited to 0..1, so 1.7 gives 1024 and -0.2 gives 0. The negative one is still
  // written as a point, unlike an exact 0, which ends the stroke.
  const PointEntry extremes[] = {{0, 0, 1.0f}, {3, 4, 1.7f}, {5, 6, -0.2f}, {7, 8, 0.001f}};
  struct Case {
    const PointEntry* pts;
    std::size_t n;
    int w, h;
    const char* text;
  } cases[] = {
      {example, 4, 400, 200, "400,200,P1024,(10,20,512;11,21,614;)(50,60,256;)"},
      {example, 3, 400, 200, "400,200,P1024,(10,20,512;11,21,614;)"},
      {closed, 2, 8, 4, "8,4,P1024,(1,2,512;)"},
      // Every level stays within the declared 1024.
      {extremes, 4, 8, 8, "8,8,P1024,(0,0,1024;3,4,1024;5,6,0;7,8,1;)"},
      {example, 0, 4, 2, "4,2,P1024,("},
  };
  for (const auto& c : cases) EXPECT_EQ(formatPointText(c.pts, c.n, c.w, c.h), c.text);
}

}  // namespace
