// The capture pre-processing chain on synthetic frames, and its steps'
// exact values.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "fp_img_pre.h"
#include "synthfinger.h"

namespace {

std::atomic<long> g_news{0};

}  // namespace

// Counts every C++ allocation of the process (the chain makes none).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++g_news;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes finger(int w, int h, double cx = -1, double ax = -1, std::uint32_t seed = 1) {
  devsim::FingerParams p;
  p.width = w;
  p.height = h;
  p.cx = cx;
  p.ax = ax;
  p.seed = seed;
  return devsim::synthFinger(p);
}

TEST(WhorlkitTables, CurvesAndOutline) {
  const int t1_start[8] = {1, 2, 4, 5, 6, 7, 9, 10};
  const int t13_start[8] = {1, 2, 2, 3, 4, 5, 5, 6};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(TanHT1[i], t1_start[i]) << i;
    EXPECT_EQ(TanHT13[i], t13_start[i]) << i;
  }
  auto firstAt = [](const std::uint8_t* t, int v) {
    for (int i = 0; i < 256; ++i)
      if (t[i] >= v) return i;
    return -1;
  };
  EXPECT_EQ(firstAt(TanHT1, 64), 55);
  EXPECT_EQ(firstAt(TanHT1, 100), 106);
  EXPECT_EQ(firstAt(TanHT1, 127), 248);
  EXPECT_EQ(firstAt(TanHT13, 64), 88);
  EXPECT_EQ(firstAt(TanHT13, 100), 157);
  EXPECT_EQ(firstAt(TanHT13, 128), 247);
  for (int i = 0; i < 256; ++i) {
    EXPECT_LE(std::abs(TanHT1[i] - std::lround(128 * std::tanh((i + 1) / 102.4))), 1) << i;
    EXPECT_LE(std::abs(TanHT13[i] - std::min(128L, std::lround(150 * std::tanh((i + 1) / 197.0)))),
              1)
        << i;
    if (i) {
      EXPECT_GE(TanHT1[i], TanHT1[i - 1]);
      EXPECT_GE(TanHT13[i], TanHT13[i - 1]);
    }
  }
  for (int k = 0; k < 328; ++k) EXPECT_EQ(EllipseParm1[k].l + EllipseParm1[k].r, 256) << k;
  EXPECT_EQ(EllipseParm1[164].r - 128, 126);
  EXPECT_EQ(EllipseParm1[0].r - 128, 0);
  EXPECT_EQ(EllipseParm1[327].r - 128, 68);
}

TEST(WhorlkitSteps, ExactValues) {
  Bytes a(16 * 16, 200), b(16 * 16, 100);
  Mean96(a.data(), 16, 16, 0, 16, 0, 16);
  Mean96(b.data(), 16, 16, 0, 16, 0, 16);
  EXPECT_EQ(a, Bytes(16 * 16, 200));
  EXPECT_EQ(b, Bytes(16 * 16, 110));

  std::uint8_t map[352] = {};
  for (int i = 0; i < 352; ++i) map[i] = static_cast<std::uint8_t>(i % 41);
  EXPECT_EQ(ContourTracker(map, 16, 22), -1);

  // A 192-wide frame with enough covered blocks: 2 without the outline score.
  // A dark, flat frame (covered) with a small ridged patch (too few strong
  // blocks for an early yes).
  Bytes f(192 * 192, 100);
  for (int y = 90; y < 110; ++y)
    for (int x = 90; x < 110; ++x) f[y * 192 + x] = (x / 3) % 2 ? 20 : 230;
  EXPECT_EQ(DetectFinger6(f.data(), 192, 192, 200), 2);
  Bytes white(256 * 360, 255);
  EXPECT_EQ(DetectFinger6(white.data(), 360, 256, 200), 0);

  // A two-level area that puts the lower quantile on the centre: no
  // division by zero (the sanitizer build checks), a monotonic map.
  Bytes two(64 * 64);
  for (std::size_t i = 0; i < two.size(); ++i) two[i] = i % 2 ? 40 : 200;
  TanHENI5(two.data(), 64, 64, 40, 100, 0, 64, 0, 64);
  TanHENI3(two.data(), 64, 64, 40, 100, 0, 64, 0, 64);
  for (int c : {0, 255}) {
    Bytes flat(32 * 32, static_cast<std::uint8_t>(c));
    TanHENI5(flat.data(), 32, 32, c, 100, 0, 32, 0, 32);
  }
  // Hardly anything brighter than the centre: the upper quantile falls below
  // it and the bright levels map to the curve's start, just above the middle.
  // 64 x 64 of level 40; at the first 119 positions that TanHENI3 samples
  // (odd rows and columns up to 61), 100 of level 80, 5 at the centre 100,
  // 10 of 180 and 4 of 250.
  // TanHENI5, every pixel: dark = 4077, q = 81, lo = 41, hi = 79.
  // TanHENI3, 961 samples: dark = 942, q = 4 x 942 / 50 = 75, lo = 41, hi = 79.
  // Index 20 x 255 / 59 = 86 (and 20 x 256 / 59 = 86) for level 80; the
  // bright side's index d x 500 / (79 - 100) is negative, so 0.
  Bytes skewed(64 * 64, 40);
  const int placed[][2] = {{80, 100}, {100, 5}, {180, 10}, {250, 4}};
  int at = 0;
  for (const auto& p : placed)
    for (int k = 0; k < p[1]; ++k, ++at)
      skewed[(2 * (at / 31) + 1) * 64 + 2 * (at % 31) + 1] = static_cast<std::uint8_t>(p[0]);
  struct Level {
    int in, heni5, heni3;
  } levels[] = {{40, std::max(0, 127 - TanHT13[255]), 127 - TanHT1[255]},
                {80, 127 - TanHT13[86], 127 - TanHT1[86]},
                {100, 127 - TanHT13[0], 127 - TanHT1[0]},
                {180, TanHT13[0] + 128, TanHT1[0] + 128},
                {250, TanHT13[0] + 128, TanHT1[0] + 128}};
  for (bool wide : {true, false}) {
    Bytes out = skewed;
    if (wide)
      TanHENI5(out.data(), 64, 64, 100, 100, 0, 64, 0, 64);
    else
      TanHENI3(out.data(), 64, 64, 100, 100, 0, 64, 0, 64);
    for (std::size_t i = 0; i < out.size(); ++i)
      for (const auto& l : levels)
        if (skewed[i] == l.in) {
          ASSERT_EQ(out[i], wide ? l.heni5 : l.heni3) << wide << " " << l.in;
        }
  }
  EXPECT_EQ(pro_abs(-7), 7);
  pro_memset(nullptr, 1, 5);  // does nothing
}

TEST(WhorlkitChain, FramesThroughProImageE) {
  // All white: no finger, stays white.
  Bytes white(256 * 360, 255);
  EXPECT_EQ(ProImageE(white.data(), 256, 360, 100), 0);
  EXPECT_EQ(white, Bytes(256 * 360, 255));
  // A finger narrower than 20 pixels.
  Bytes thin = finger(256, 360, -1, 1.2);
  EXPECT_EQ(ProImageE(thin.data(), 256, 360, 100), 0);
  EXPECT_EQ(thin, Bytes(256 * 360, 255));
  const int sizes[][2] = {{256, 360}, {208, 288}, {192, 192}};
  for (const auto& s : sizes) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      Bytes img = finger(s[0], s[1], -1, -1, seed);
      int p = ProImageE(img.data(), s[0], s[1], 100);
      EXPECT_GE(p, 20) << s[0] << " seed " << seed;
      EXPECT_LE(p, 100) << s[0];
    }
  }
}

TEST(WhorlkitChain, OutlineOnThe256WideSensor) {
  const Bytes frame = finger(256, 360, 80, 60, 4);
  // The extents the chain finds, by its own first steps on a copy.
  Bytes copy = frame;
  int sy = 0, ey = 360, sx = 0, ex = 256;
  Linediff5(copy.data(), 360, 256, &sy, &ey, 200);
  Coldiff2(copy.data(), 256, sy, ey, &sx, &ex, 200);
  const int cy = (sy + ey) / 2;
  Bytes img = frame;
  ASSERT_GT(ProImageE(img.data(), 256, 360, 100), 0);
  int dark = 0;
  for (int y = 0; y < 360; ++y) {
    const int d = cy - y;
    for (int x = 0; x < 256; ++x) {
      const std::uint8_t v = img[y * 256 + x];
      dark += v != 255;
      if (d < -163 || d > 164) {
        ASSERT_EQ(v, 255) << x << "," << y;
        continue;
      }
      // The smoothing runs after the outline and may touch the column next to it.
      const EllipseEntry& e = EllipseParm1[164 - d];
      if (x < e.l - 1 || x >= e.r + 1) {
        ASSERT_EQ(v, 255) << x << "," << y;
      }
    }
  }
  EXPECT_GT(dark, 1000);
}

TEST(WhorlkitChain, StripeRemovalHalvesTheColumnSpread) {
  auto columnSpread = [](bool stripes, bool removal) {
    devsim::FingerParams p;
    p.width = 256;
    p.height = 360;
    p.seed = 9;
    if (stripes) {
      p.stripe_every = 8;
      p.stripe_add = 20;
    }
    Bytes img = devsim::synthFinger(p);
    setColumnStripeRemoval(removal);
    ProImageE(img.data(), 256, 360, 100);
    setColumnStripeRemoval(true);
    return img;
  };
  // Column means inside the finger, against the same frame without stripes.
  auto spread = [](const Bytes& a, const Bytes& ref) {
    double sum = 0, sum2 = 0;
    int n = 0;
    for (int x = 80; x < 176; ++x) {
      double m = 0;
      for (int y = 120; y < 240; ++y) m += a[y * 256 + x] - ref[y * 256 + x];
      m /= 120;
      sum += m;
      sum2 += m * m;
      ++n;
    }
    double mean = sum / n;
    return std::sqrt(sum2 / n - mean * mean);
  };
  const Bytes ref = columnSpread(false, true);
  const Bytes ref_off = columnSpread(false, false);
  const double with = spread(columnSpread(true, true), ref);
  const double without = spread(columnSpread(true, false), ref_off);
  EXPECT_LE(with, without / 2) << with << " vs " << without;
}

TEST(WhorlkitChain, AllocatesNothing) {
  Bytes img = finger(256, 360);
  const long before = g_news.load();
  EXPECT_GT(ProImageE(img.data(), 256, 360, 100), 0);
  EXPECT_EQ(g_news.load(), before);
}

}  // namespace
