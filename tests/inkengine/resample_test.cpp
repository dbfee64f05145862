// Surface resampling: kernels, the eleven interpolation modes on one-row
// surfaces with values worked out from the kernel tables, and the
// properties every mode keeps on whole surfaces.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ZQResample.h"
#include "ZQSurface.h"

namespace {

ZQPixel Grey(int v) {
  const auto b = static_cast<uint8_t>(v);
  return ZQPixel{b, b, b, b};
}

// One-row surface whose pixels have all four bytes equal to the values.
ZQSurface Row(const std::vector<int>& values) {
  ZQSurface s(static_cast<int>(values.size()), 1);
  for (size_t x = 0; x < values.size(); ++x) s.At(static_cast<int>(x), 0) = Grey(values[x]);
  return s;
}

// Byte 0 of every pixel, row after row.
std::vector<int> Byte0(const ZQSurface& s) {
  std::vector<int> v;
  for (int y = 0; y < s.Height(); ++y)
    for (int x = 0; x < s.Width(); ++x) v.push_back(s.At(x, y).c0);
  return v;
}

std::vector<ZQPixel> Pixels(const ZQSurface& s) {
  std::vector<ZQPixel> v;
  for (int y = 0; y < s.Height(); ++y)
    for (int x = 0; x < s.Width(); ++x) v.push_back(s.At(x, y));
  return v;
}

// A surface with different bytes in every channel and pixel.
ZQSurface Pattern(int w, int h) {
  ZQSurface s(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      s.At(x, y) =
          ZQPixel{static_cast<uint8_t>(37 * x + 91 * y), static_cast<uint8_t>(200 - 13 * x),
                  static_cast<uint8_t>((x * y * 29) ^ 0x5A), static_cast<uint8_t>(255 - 7 * y)};
  return s;
}

ZQSurface Transposed(const ZQSurface& s) {
  ZQSurface t(s.Height(), s.Width());
  for (int y = 0; y < s.Height(); ++y)
    for (int x = 0; x < s.Width(); ++x) t.At(y, x) = s.At(x, y);
  return t;
}

ZQInterpolationMode Mode(int m) { return static_cast<ZQInterpolationMode>(m); }

TEST(InkEngineResample, KernelValues) {
  const float xs[] = {0, 0.25f, 0.5f, 1, 1.5f, 2, 2.5f};
  struct Case {
    const char* name;
    ZQKernelX128 kernel;
    int k[7];
  };
  const Case cases[] = {
      {"bilinear", BilinearX128, {128, 96, 64, 0, 0, 0, 0}},
      {"hermite", HermiteX128, {128, 108, 64, 0, 0, 0, 0}},
      {"bicubic", BiCubicInterpolatorX128, {128, 111, 72, 0, -8, 0, 0}},
      {"catmull-rom", BiCubicCatmullRomInterpolatorX128, {128, 111, 72, 0, -8, 0, 0}},
      {"b-spline", BiCubicBSplineInterpolatorX128, {85, 78, 61, 21, 2, 0, 0}},
      {"mitchell", BiCubicMitchellInterpolatorX128, {113, 100, 68, 7, -4, 0, 0}},
      {"bell", BiCubicBellInterpolatorX128, {96, 88, 64, 16, 0, 0, 0}},
      {"lanczos3", Lanczos3FilterX128, {128, 113, 77, 0, -17, 0, 3}},
      {"lanczos4", Lanczos4FilterX128, {128, 114, 79, 0, -21, 0, 7}},
      {"lanczos5", Lanczos5FilterX128, {128, 114, 80, 0, -23, 0, 10}},
  };
  for (const Case& c : cases)
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(c.kernel(xs[i]), c.k[i]) << c.name << " at " << xs[i];
      EXPECT_EQ(c.kernel(-xs[i]), c.k[i]) << c.name << " at " << -xs[i];
    }
  // Lanczos: 0 at every non-zero whole distance of the support and beyond.
  const ZQKernelX128 lanczos[] = {Lanczos3FilterX128, Lanczos4FilterX128, Lanczos5FilterX128};
  for (int n = 3; n <= 5; ++n)
    for (int k = 1; k <= n + 1; ++k) EXPECT_EQ(lanczos[n - 3](static_cast<float>(k)), 0) << n << k;
  for (const Case& c : cases) {
    EXPECT_EQ(c.kernel(std::numeric_limits<float>::quiet_NaN()), 0) << c.name;
    EXPECT_EQ(c.kernel(std::numeric_limits<float>::infinity()), 0) << c.name;
  }
}

TEST(InkEngineResample, OneRowTable) {
  struct Case {
    int mode;
    std::vector<int> up;    // {0, 128, 255} -> 6
    std::vector<int> down;  // {0, 255, 255, 0, 0, 255} -> 3
  };
  const Case cases[] = {
      {0, {0, 128, 128, 255, 255, 255}, {0, 255, 0}},
      {1, {0, 64, 128, 128, 255, 255}, {0, 255, 0}},
      {5, {0, 64, 128, 128, 255, 255}, {0, 255, 0}},
      {2, {0, 56, 128, 199, 255, 255}, {0, 255, 0}},
      {10, {0, 56, 128, 199, 255, 255}, {0, 255, 0}},
      {3, {20, 64, 125, 185, 230, 247}, {41, 209, 41}},
      {4, {6, 59, 125, 193, 244, 255}, {13, 237, 13}},
      {6, {16, 64, 127, 191, 239, 255}, {31, 223, 31}},
      {7, {0, 43, 128, 219, 255, 255}, {0, 255, 0}},
      {9, {0, 34, 128, 228, 255, 253}, {0, 255, 0}},
  };
  for (const Case& c : cases) {
    ZQSurface src = Row({0, 128, 255});
    ZQSurface up(6, 1);
    ZQSurface::Resample(&src, &up, Mode(c.mode));
    EXPECT_EQ(Byte0(up), c.up) << "mode " << c.mode;

    ZQSurface src2 = Row({0, 255, 255, 0, 0, 255});
    ZQSurface down(3, 1);
    ZQSurface::Resample(&src2, &down, Mode(c.mode));
    EXPECT_EQ(Byte0(down), c.down) << "mode " << c.mode;

    // All four bytes go through the same arithmetic.
    for (const ZQPixel& p : Pixels(up)) EXPECT_TRUE(p.c1 == p.c0 && p.c2 == p.c0 && p.a == p.c0);
  }
}

TEST(InkEngineResample, FourTapsOnShortAxes) {
  ZQSurface src = Row({0, 255});
  ZQSurface dst(5, 1);
  ZQSurface::Resample(&src, &dst, ZQInterpolationBicubic);
  EXPECT_EQ(Byte0(dst), (std::vector<int>{0, 95, 215, 255, 255}));

  // A single pixel: every tap is that pixel, so the result is the pixel
  // times the square of the weight sum at fraction 0 (127 for the B-spline
  // and Mitchell kernels).
  struct Case {
    int mode;
    int centre;
  };
  for (const Case c : {Case{2, 200}, Case{10, 200}, Case{3, 196}, Case{4, 196}}) {
    ZQSurface one(1, 1);
    one.At(0, 0) = Grey(200);
    ZQSurface big(3, 3);
    ZQSurface::Resample(&one, &big, Mode(c.mode));
    EXPECT_EQ(big.At(0, 0).c0, c.centre) << "mode " << c.mode;
  }
}

TEST(InkEngineResample, NearestPicksRoundedPositions) {
  ZQSurface four(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) four.At(x, y) = ZQPixel{uint8_t(x), uint8_t(y), 7, 9};
  ZQSurface two(2, 2);
  ZQSurface::Resample(&four, &two, ZQInterpolationNearest);
  EXPECT_EQ(Pixels(two),
            (std::vector<ZQPixel>{{0, 0, 7, 9}, {2, 0, 7, 9}, {0, 2, 7, 9}, {2, 2, 7, 9}}));

  ZQSurface small(2, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) small.At(x, y) = ZQPixel{uint8_t(x), uint8_t(y), 1, 2};
  ZQSurface large(4, 4);
  ZQSurface::Resample(&small, &large, ZQInterpolationNearest);
  const int pick[] = {0, 1, 1, 1};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(large.At(x, y), (ZQPixel{uint8_t(pick[x]), uint8_t(pick[y]), 1, 2})) << x << y;
}

TEST(InkEngineResample, EqualSizesCopyAndUnlistedModesAreBilinear) {
  const ZQSurface src = Pattern(7, 5);
  for (int mode : {0, 1, 5}) {
    ZQSurface copy(7, 5);
    ZQSurface s = src;
    ZQSurface::Resample(&s, &copy, Mode(mode));
    EXPECT_EQ(Pixels(copy), Pixels(src)) << "mode " << mode;
  }
  ZQSurface s = Pattern(9, 6);
  ZQSurface bilinear(13, 4);
  ZQSurface::Resample(&s, &bilinear, ZQInterpolationBilinear);
  for (int mode : {11, -1, 1000}) {
    ZQSurface other(13, 4);
    ZQSurface::Resample(&s, &other, Mode(mode));
    EXPECT_EQ(Pixels(other), Pixels(bilinear)) << "mode " << mode;
  }
}

// The tap rules are the same on both axes, so resampling the transposed
// surface gives the transposed result: this pins the vertical pass to the
// horizontal one, whose values the one-row table fixes.
TEST(InkEngineResample, AxesAreSymmetric) {
  const struct {
    int sw, sh, dw, dh;
  } sizes[] = {{7, 3, 15, 8}, {16, 9, 5, 4}, {1, 6, 3, 2}, {2, 2, 9, 1}};
  for (int mode = 0; mode <= 10; ++mode)
    for (const auto& z : sizes) {
      ZQSurface src = Pattern(z.sw, z.sh);
      ZQSurface srcT = Transposed(src);
      ZQSurface dst(z.dw, z.dh), dstT(z.dh, z.dw);
      ZQSurface::Resample(&src, &dst, Mode(mode));
      ZQSurface::Resample(&srcT, &dstT, Mode(mode));
      EXPECT_EQ(Pixels(Transposed(dst)), Pixels(dstT))
          << "mode " << mode << " " << z.sw << "x" << z.sh << " -> " << z.dw << "x" << z.dh;
    }
}

// Each byte is scaled on its own: channel c of the result equals the result
// of a surface holding channel c in every byte.
TEST(InkEngineResample, ChannelsAreIndependent) {
  ZQSurface src = Pattern(6, 5);
  for (int mode : {1, 2, 7}) {
    ZQSurface dst(11, 3);
    ZQSurface::Resample(&src, &dst, Mode(mode));
    for (int c = 0; c < 4; ++c) {
      ZQSurface one(6, 5);
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
          uint8_t b[4];
          std::memcpy(b, &src.At(x, y), 4);
          one.At(x, y) = Grey(b[c]);
        }
      ZQSurface oneDst(11, 3);
      ZQSurface::Resample(&one, &oneDst, Mode(mode));
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 11; ++x) {
          uint8_t b[4];
          std::memcpy(b, &dst.At(x, y), 4);
          EXPECT_EQ(b[c], oneDst.At(x, y).c0) << "mode " << mode << " channel " << c;
        }
    }
  }
}

TEST(InkEngineResample, StridesAndSharedPixels) {
  // A borrowed source inside a wider buffer, into a borrowed destination
  // whose row padding must stay untouched.
  const ZQPixel pad{1, 2, 3, 4};
  ZQSurface packed = Pattern(5, 4);
  std::vector<ZQPixel> srcBuf(9 * 4, pad);
  ZQSurface srcView(5, 4, 9, srcBuf.data(), true);
  srcView.CopyFrom(&packed);
  for (int mode = 0; mode <= 10; ++mode) {
    ZQSurface expect(7, 6);
    ZQSurface::Resample(&packed, &expect, Mode(mode));
    std::vector<ZQPixel> dstBuf(10 * 6, pad);
    ZQSurface dstView(7, 6, 10, dstBuf.data(), true);
    ZQSurface::Resample(&srcView, &dstView, Mode(mode));
    EXPECT_EQ(Pixels(dstView), Pixels(expect)) << "mode " << mode;
    for (int y = 0; y < 6; ++y)
      for (int x = 7; x < 10; ++x) EXPECT_EQ(dstBuf[y * 10 + x], pad) << "mode " << mode;
  }

  // Source and destination over the same pixels read the source as it was.
  for (int mode = 0; mode <= 10; ++mode) {
    ZQSurface whole = Pattern(8, 6);
    ZQSurface before = whole;
    ZQSurface* left = whole.SubSurface(ZQRectangle{0, 0, 4, 6});
    ASSERT_NE(left, nullptr);
    ZQSurface leftCopy(*left);
    ZQSurface expect(8, 6);
    ZQSurface::Resample(&leftCopy, &expect, Mode(mode));
    ZQSurface::Resample(left, &whole, Mode(mode));
    EXPECT_EQ(Pixels(whole), Pixels(expect)) << "mode " << mode;
    delete left;

    ZQSurface self = before;
    ZQSurface::Resample(&self, &self, Mode(mode));
    if (mode <= 1 || mode == 5) {
      EXPECT_EQ(Pixels(self), Pixels(before)) << "mode " << mode;
    }
  }
}

TEST(InkEngineResample, MissingOrEmptySurfacesChangeNothing) {
  ZQSurface src = Pattern(4, 4);
  ZQSurface dst(3, 3);
  dst.Fill(ZQPixel{9, 9, 9, 9});
  ZQSurface empty(0, 0);
  ZQPixel word{};
  ZQSurface zeroWide(0, 1, 1, &word, true), negative(-2, 3, 1, &word, true);
  ZQSurface noPixels(3, 3, 3, nullptr, true);
  for (int mode = -1; mode <= 11; ++mode) {
    ZQSurface::Resample(nullptr, &dst, Mode(mode));
    ZQSurface::Resample(&src, nullptr, Mode(mode));
    for (ZQSurface* bad : {&empty, &zeroWide, &negative, &noPixels}) {
      ZQSurface::Resample(bad, &dst, Mode(mode));
      ZQSurface::Resample(&src, bad, Mode(mode));
    }
    for (const ZQPixel& p : Pixels(dst)) EXPECT_EQ(p, (ZQPixel{9, 9, 9, 9})) << "mode " << mode;
  }
  EXPECT_EQ(word, ZQPixel{});
}

// The float-kernel forms sum in single precision and store (int)(sum)
// clamped to 0..255, without the integer kernels' truncated weights.
TEST(InkEngineResample, FloatKernelForms) {
  ZQSurface src = Row({0, 100, 255});
  ZQSurface dst(9, 1), dstInt(9, 1);
  const ZQKernelF linear = [](float x) { return std::fabs(x) < 1 ? 1 - std::fabs(x) : 0.0f; };
  ZQBilinearResampler::Resample(&src, &dst, linear);
  ZQBilinearResampler::Resample(&src, &dstInt, BilinearX128);
  EXPECT_EQ(Byte0(dst)[1], 33);  // 100 / 3
  EXPECT_EQ(Byte0(dst)[2], 66);
  EXPECT_EQ(Byte0(dstInt)[1], 32);  // 42 * 100 * 128 >> 14
  EXPECT_EQ(Byte0(dstInt)[2], 66);

  const ZQKernelF twice = [](float x) { return std::fabs(x) < 1 ? 2.0f : 0.0f; };
  const ZQKernelF huge = [](float) { return 1e30f; };  // sums overflow to infinity
  const ZQKernelF nan = [](float) { return std::numeric_limits<float>::quiet_NaN(); };
  struct Case {
    const char* name;
    ZQKernelF kernel;
    int expect;  // at pixel 2 (source 255, every tap on it or beside it)
  };
  for (const Case& c : {Case{"twice", twice, 255}, Case{"huge", huge, 255}, Case{"nan", nan, 0}}) {
    ZQSurface a(6, 1), b(6, 1), d(6, 1);
    ZQBilinearResampler::Resample(&src, &a, c.kernel);
    ZQCubicResampler::Resample(&src, &b, c.kernel);
    ZQDoResampler::Resample(&src, &d, c.kernel, 3);
    EXPECT_EQ(Byte0(a)[5], c.expect) << c.name;
    EXPECT_EQ(Byte0(b)[5], c.expect) << c.name;
    EXPECT_EQ(Byte0(d)[5], c.expect) << c.name;
  }

  // Given support in the float form: Lanczos3 weights at 0.5 without
  // truncation, 0.6079 * 100 - 0.1351 * 255 = 26.3.
  const ZQKernelF lanczos3 = [](float x) {
    const double t = std::fabs(x);
    if (t == 0) return 1.0f;
    if (t >= 3) return 0.0f;
    const double a = 3.1415926 * t, b = a / 3;
    return static_cast<float>(std::sin(a) / a * std::sin(b) / b);
  };
  ZQSurface l(6, 1);
  ZQDoResampler::Resample(&src, &l, lanczos3, 3);
  EXPECT_EQ(Byte0(l)[0], 0);
  EXPECT_EQ(Byte0(l)[1], 26);
}

// Integer weights beyond 128 leave the 16-bit range of a weighted byte; the
// sums still clamp to 0..255.
TEST(InkEngineResample, LargeIntegerWeightsClamp) {
  ZQSurface src = Row({0, 128, 255, 0, 9, 10, 11, 12});
  ZQSurface dst(16, 1);
  ZQBilinearResampler::Resample(
      &src, &dst, +[](float x) { return std::fabs(x) < 1 ? 256 : 0; });
  EXPECT_EQ(Byte0(dst),
            (std::vector<int>{0, 255, 255, 255, 255, 255, 0, 36, 36, 76, 40, 84, 44, 88, 48, 96}));
}

TEST(InkEngineResample, UnusableArgumentsDrawNothing) {
  ZQSurface src = Pattern(4, 4);
  ZQSurface dst(3, 3);
  dst.Fill(ZQPixel{9, 9, 9, 9});
  ZQBilinearResampler::Resample(&src, &dst, static_cast<ZQKernelX128>(nullptr));
  ZQCubicResampler::Resample(&src, &dst, static_cast<ZQKernelF>(nullptr));
  for (float support : {0.0f, -1.0f, 0.2f, 1e9f, std::numeric_limits<float>::quiet_NaN()})
    ZQDoResampler::Resample(&src, &dst, Lanczos3FilterX128, support);
  // Weights whose sums would overflow 32 bits.
  ZQBilinearResampler::Resample(
      &src, &dst, +[](float) { return INT_MAX; });
  ZQCubicResampler::Resample(
      &src, &dst, +[](float) { return INT_MIN; });
  ZQDoResampler::Resample(
      &src, &dst, +[](float) { return 100000; }, 2);
  for (const ZQPixel& p : Pixels(dst)) EXPECT_EQ(p, (ZQPixel{9, 9, 9, 9}));
}

}  // namespace
