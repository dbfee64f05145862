// Pure units of the scanner library: command packets, triple DES, the
// rectification and the quality score.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bexvornprint.h"
#include "models.h"
#include "quality.h"
#include "rectify.h"
#include "synthfinger.h"
#include "transport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the scanner library's internals against fixed vectors and slower reference computations,
// without opening a device. Packets are built, decoded and then damaged; the cipher runs both
// ways; four sensor corners become a matrix that maps a raw 800 by 600 frame onto a 300 by 400
// image; window sums are compared with direct ones before whole frames are scored. The tests share
// no state, so they can run in any order.
TEST(ScannerPackets, EncodeDecodeAndStatus) {
  struct {
    int type;
    std::uint16_t len;
    std::uint8_t cmd;
    Bytes params;
    // The last byte is the XOR of everything after the two start bytes: 01 ^ 00 ^ 0C ^ 90 = 9D. A
    // type 2 packet without parameters still has one zero byte before it, and type 3 yields no
    // packet at all.
    Bytes want;
  } rows[] = {
      {1, 12, 0x90, {0, 0, 0, 0}, {0xFF, 0xAA, 0x01, 0x00, 0x0C, 0x90, 0, 0, 0, 0, 0, 0x9D}},
      {1,
       12,
       0xF0,
       {0x00, 0x18, 0x00, 0x00},
       {0xFF, 0xAA, 0x01, 0x00, 0x0C, 0xF0, 0x00, 0x18, 0, 0, 0, 0xE5}},
      {2, 0x6801, 0x0A, {}, {0xFF, 0xAA, 0x02, 0x68, 0x01, 0x0A, 0x00, 0x61}},
      {3, 12, 0x90, {0, 0, 0, 0}, {}},
  };
  for (const auto& r : rows) {
    std::uint8_t buf[16] = {};
    int n = EncodePackage(buf, r.type, r.len, r.cmd, r.params.empty() ? nullptr : r.params.data(),
                          static_cast<int>(r.params.size()));
    ASSERT_EQ(n, static_cast<int>(r.want.size()));
    EXPECT_EQ(Bytes(buf, buf + n), r.want);
    if (n) {
      EXPECT_TRUE(DecodePackage(buf, n));
      // One flipped bit after the command leaves the framing intact, so only the checksum can
      // catch it.
      buf[6] ^= 1;
      EXPECT_FALSE(DecodePackage(buf, n));
    }
  }
  EXPECT_EQ(EncodePackage(nullptr, 1, 12, 0x90, nullptr, 4), 0);
  // The checksum 9D is right for these bytes, so the refusal comes from the second start byte, AB
  // instead of AA.
  const std::uint8_t bad_start[12] = {0xFF, 0xAB, 1, 0, 0x0C, 0x90, 0, 0, 0, 0, 0, 0x9D};
  EXPECT_FALSE(DecodePackage(bad_start, 12));

  const int status[][2] = {{0, 0},    {1, -400}, {2, -401}, {3, -402},
                           {4, -403}, {5, -404}, {9, -110}, {255, -110}};
  for (const auto& s : status) {
    std::uint8_t reply[12] = {};
    // Start bytes and checksum stay zero, so these results show that the status is read without
    // validating the packet; that is left to DecodePackage.
    reply[6] = static_cast<std::uint8_t>(s[0]);
    EXPECT_EQ(fps_CheckResponse(reply), s[1]) << s[0];
  }
}

TEST(ScannerDes3, VectorPaddingAndRefusal) {
  const std::uint8_t key[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01,
                                0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
  const char* plain = "The qufck brown fox jump";
  const Bytes cipher = {0xA8, 0x26, 0xFD, 0x8C, 0xE5, 0x3B, 0x85, 0x5F, 0xCC, 0xE2, 0x1C, 0x81,
                        0x12, 0x25, 0x6F, 0xE6, 0x68, 0xD5, 0xC0, 0x5D, 0xD9, 0xB6, 0xB9, 0x00};
  Bytes out(24);
  ASSERT_EQ(des3_ecb_encrypt(key, reinterpret_cast<const std::uint8_t*>(plain), 24, out.data()),
            24);
  EXPECT_EQ(out, cipher);
  Bytes back(24);
  ASSERT_EQ(des3_ecb_decrypt(key, cipher.data(), 24, back.data()), 24);
  EXPECT_EQ(std::memcmp(back.data(), plain, 24), 0);

  // 20 bytes: the last block is zero-padded.
  Bytes padded(24), twenty(24);
  // The return value is the padded length, so the output needs room for the input rounded up to a
  // multiple of 8: 20 becomes 24.
  EXPECT_EQ(des3_ecb_encrypt(key, reinterpret_cast<const std::uint8_t*>(plain), 20, padded.data()),
            24);
  ASSERT_EQ(des3_ecb_decrypt(key, padded.data(), 24, twenty.data()), 24);
  EXPECT_EQ(std::memcmp(twenty.data(), plain, 20), 0);
  EXPECT_EQ(Bytes(twenty.begin() + 20, twenty.end()), Bytes(4, 0));

  Bytes untouched(24, 0xAB);
  // Decryption takes whole blocks only: 20 is no multiple of 8, so it returns -1 and writes
  // nothing.
  EXPECT_EQ(des3_ecb_decrypt(key, cipher.data(), 20, untouched.data()), -1);
  EXPECT_EQ(untouched, Bytes(24, 0xAB));
}

// Parameters holding the four corners as big-endian coordinates.
Bytes params(const int c[8]) {
  Bytes p(256, 0);
  // Each corner takes four bytes, x then y, high byte first, at these offsets; 400 is stored as 01
  // 90. The spacing is uneven: no corner starts at 16.
  const int at[4] = {0, 8, 24, 32};
  for (int k = 0; k < 4; ++k) {
    p[at[k]] = static_cast<std::uint8_t>(c[2 * k] >> 8);
    p[at[k] + 1] = static_cast<std::uint8_t>(c[2 * k]);
    p[at[k] + 2] = static_cast<std::uint8_t>(c[2 * k + 1] >> 8);
    p[at[k] + 3] = static_cast<std::uint8_t>(c[2 * k + 1]);
  }
  return p;
}

TEST(ScannerRectify, TargetCornersAndSquareMap) {
  float pts[8];
  // The height comes first. The points lie one pixel either side of the centre (150, 200), ordered
  // upper left, upper right, lower left, lower right.
  EXPECT_EQ(getSmallFourPoints(400, 300, 500, 500, pts), 0);
  const float want[8] = {149, 199, 151, 199, 149, 201, 151, 201};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(pts[i], want[i]) << i;
  double p[8], m[9];
  for (int i = 0; i < 8; ++i) p[i] = pts[i];
  squareToQuadrilateral(p, m);
  // A point (u, v, 1) multiplies the matrix as a row and is divided by the third result. (1, 1)
  // gives (-149, -201, -1), that is (149, 201), the third point. The square's corners are thus
  // taken going round it while the points go row by row, which is why the third column is not 0,
  // 0, 1.
  const double sq[9] = {2, 0, 0, -300, -400, -2, 149, 199, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(m[i], sq[i]) << i;
  // Coordinates read as unsigned: 0x80 in a low byte does not subtract 256.
  const int hi[8] = {0x0180, 0x00FF, 0, 0, 0, 0, 0, 0};
  float big[8];
  getBigFourPoints(params(hi).data(), 0, big);
  EXPECT_EQ(big[0], 384.0f);
  EXPECT_EQ(big[1], 255.0f);
}

TEST(ScannerRectify, CodedRawImage) {
  const Bytes raw = devsim::codedFrame(800, 600);
  struct Row {
    // Corners centred on (150, 200) give a plain copy. The doubled ones sample every second pixel,
    // so output row 300 would need source row 600, past the frame. Those centred on (250, 150)
    // shift the source by 100 columns and -50 rows.
    int corners[8];
    int (*expect)(int c, int r, const Bytes& raw);
  } rows[] = {
      {{149, 199, 151, 199, 149, 201, 151, 201},
       [](int c, int r, const Bytes& raw) { return int{raw[r * 800 + c]}; }},
      {{298, 398, 302, 398, 298, 402, 302, 402},
       [](int c, int r, const Bytes& raw) { return r < 300 ? int{raw[2 * r * 800 + 2 * c]} : 0; }},
      {{249, 149, 251, 149, 249, 151, 251, 151},
       [](int c, int r, const Bytes& raw) {
         return r < 50 ? 0 : int{raw[(r - 50) * 800 + c + 100]};
       }},
  };
  for (const auto& row : rows) {
    Bytes p = params(row.corners), out(300 * 400, 0);
    ASSERT_EQ(
        FPDEV_ReadFM_ImgRectifyWithInWH_MCU(raw.data(), 800, 600, out.data(), p.data(), 300, 400),
        0);
    for (int r = 0; r < 400; ++r)
      for (int c = 0; c < 300; ++c)
        ASSERT_EQ(out[r * 300 + c], row.expect(c, r, raw))
            << row.corners[0] << ": " << c << "," << r;
  }
  // The identity in fixed point.
  float big[8], small[8];
  getBigFourPoints(params(rows[0].corners).data(), 0, big);
  getSmallFourPoints(400, 300, 500, 500, small);
  double m[9];
  std::int32_t k[9];
  getPerspectiveTransform(big, small, 1.0f, m);
  // Entries are scaled by a million and stored as 32-bit integers, so 1.0 becomes 1000000.
  ASSERT_TRUE(fixedPointMatrix(m, k));
  const std::int32_t id[9] = {1000000, 0, 0, 0, 1000000, 0, 0, 0, 1000000};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(k[i], id[i]) << i;
}

TEST(ScannerRectify, DegenerateCorners) {
  const Bytes raw = devsim::codedFrame(800, 600);
  struct {
    int corners[8];
    int result;
  } rows[] = {
      {{100, 100, 200, 200, 300, 300, 400, 400}, -1},  // collinear: NaN
      {{0, 0, 65535, 0, 0, 65535, 65535, 65535}, -1},  // beyond 32 bits
      {{400, 300, 400, 300, 400, 300, 400, 300}, 0},   // one point: finite
  };
  for (const auto& r : rows) {
    Bytes p = params(r.corners), out(300 * 400, 0xAB);
    EXPECT_EQ(
        FPDEV_ReadFM_ImgRectifyWithInWH_MCU(raw.data(), 800, 600, out.data(), p.data(), 300, 400),
        r.result);
    if (r.result != 0) {
      EXPECT_EQ(out, Bytes(300 * 400, 0xAB));
    }
  }
  // Four identical corners send every output pixel to that sensor point, up
  // to the rounding of the fixed-point matrix.
  Bytes p = params(rows[2].corners), out(300 * 400, 0);
  ASSERT_EQ(
      FPDEV_ReadFM_ImgRectifyWithInWH_MCU(raw.data(), 800, 600, out.data(), p.data(), 300, 400), 0);
  int exact = 0;
  for (std::uint8_t v : out) {
    bool near = false;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) near |= v == raw[(300 + dy) * 800 + 400 + dx];
    // Zero is accepted as well as the nine neighbours, so the count below is needed to prove that
    // some pixels really hit the point (400, 300).
    ASSERT_TRUE(near || v == 0) << int{v};
    exact += v == raw[300 * 800 + 400];
  }
  EXPECT_GT(exact, 0);
}

TEST(ScannerQuality, ScoreFormula) {
  const int rows[][3] = {{60, 100, 44}, {90, 60, 99}, {99, 0, 100}, {0, 255, 0}, {50, 128, 31}};
  for (const auto& r : rows) EXPECT_EQ(qualityScore(r[0], r[1]), r[2]) << r[0] << "," << r[1];
}

// Direct window sums, clipped at the borders.
std::vector<std::int32_t> directSum(const std::vector<std::int32_t>& v, int w, int h, int r) {
  std::vector<std::int32_t> out(v.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::int32_t s = 0;
      for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
        for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) s += v[yy * w + xx];
      out[y * w + x] = s;
    }
  return out;
}

TEST(ScannerQuality, RunningSumsEqualDirectWindowSums) {
  std::uint32_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 214013u + 2531011u;
    return static_cast<std::int32_t>((seed >> 16) & 0x1FF);
  };
  // Width, height and radius. The radius of 128 on 6 by 4 makes every window cover the whole
  // image, and the 1 by 9 case has no horizontal neighbours.
  const int sizes[][3] = {{7, 5, 1},   {13, 9, 4}, {10, 12, 12},
                          {6, 4, 128}, {1, 9, 2},  {31, 17, 16}};
  for (const auto& s : sizes) {
    int w = s[0], h = s[1], r = s[2];
    std::vector<std::int32_t> v(static_cast<std::size_t>(w) * h), got(v.size());
    for (auto& x : v) x = rnd();
    boxSum(v.data(), w, h, r, got.data());
    EXPECT_EQ(got, directSum(v, w, h, r)) << w << "x" << h << " r" << r;
  }
  // The byte filters are the truncated window means.
  ByteImage* img = CreateByteImage(9, 7);
  for (int i = 0; i < 63; ++i) img->data[i] = static_cast<std::uint8_t>(rnd() & 0xFF);
  // Copied before SmoothImage, which overwrites the pixels in place.
  std::vector<std::int32_t> v(img->data, img->data + 63);
  auto sums = directSum(v, 9, 7, 4);
  SmoothImage(img, 4);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) {
      // The divisor is the clipped window's own pixel count: 5 * 5 = 25 in a corner, 7 * 9 = 63 at
      // the centre.
      int n = (std::min(6, y + 4) - std::max(0, y - 4) + 1) *
              (std::min(8, x + 4) - std::max(0, x - 4) + 1);
      ASSERT_EQ(img->rows[y][x], sums[y * 9 + x] / n) << x << "," << y;
    }
  FreeImage(img);
}

int quality(const Bytes& img, int w, int h) {
  Bytes copy = img;
  int score = -1;
  EXPECT_EQ(BEXFPSCAN_ImgQuality(w, h, copy.data(), &score), 0);
  EXPECT_EQ(copy, img);  // the caller's buffer is never written
  return score;
}

TEST(ScannerQuality, SyntheticFrames) {
  const int w = 256, h = 360;
  EXPECT_EQ(quality(Bytes(w * h, 128), w, h), 0);
  devsim::FingerParams finger;
  finger.width = w;
  finger.height = h;
  finger.ax = 0.38 * w;
  finger.ay = 0.42 * h;
  int good = quality(devsim::synthFinger(finger), w, h);
  EXPECT_GT(good, 60);
  devsim::FingerParams noise = finger;
  noise.ax = noise.ay = 10000;
  noise.amplitude = 0;
  noise.noise = 60;
  EXPECT_LT(quality(devsim::synthFinger(noise), w, h), 30);
  int last = -1;
  // Twelve sizes from 0.08 to 0.30 of the width; the bound has a little slack so that accumulated
  // rounding of f cannot drop the last one. The score may stay level as the axes grow but must not
  // fall.
  for (double f = 0.08; f <= 0.3001; f += 0.02) {
    devsim::FingerParams p = finger;
    p.ax = f * w;
    p.ay = 1.1 * f * h;
    int q = quality(devsim::synthFinger(p), w, h);
    EXPECT_GE(q, last) << f;
    last = q;
  }
  // A frame 2 pixels wide is no error: the call returns 0 and overwrites this 7 with a score of 0.
  int score = 7;
  EXPECT_EQ(BEXFPSCAN_ImgQuality(2, 100, Bytes(200, 0).data(), &score), 0);
  EXPECT_EQ(score, 0);
  EXPECT_EQ(BEXFPSCAN_ImgQuality(w, h, nullptr, &score), 10);
  EXPECT_EQ(BEXFPSCAN_ImgQuality(w, h, Bytes(w * h).data(), nullptr), 10);
}

}  // namespace

namespace {

TEST(ScannerInterface, ErrorTexts) {
  struct {
    int code;
    const char* text;
  } rows[] = {{0, "OK"},
              {10, "Parameter memory allocation is empty."},
              {-108, "Get device infomation failed."},
              {-114, "Get device hardware infomation failed."},
              {-211, "Iamge quality is too low."},
              {-905, "SDK not initialized."},
              {-110, "Illegal Error."},
              {-304, "Illegal Error."},
              {2, "Illegal Error."},
              {12345, "Illegal Error."}};
  for (const auto& r : rows) {
    char text[256];
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(BEXFPSCAN_GetErrorInfo(r.code, text), 0);
    EXPECT_STREQ(text, r.text) << r.code;
    // All 256 bytes are written, with zeros after the text, so a caller must supply a buffer of at
    // least that size.
    for (std::size_t i = std::strlen(r.text); i < sizeof text; ++i) ASSERT_EQ(text[i], 0) << i;
  }
  EXPECT_EQ(BEXFPSCAN_GetErrorInfo(0, nullptr), 10);
}

}  // namespace
