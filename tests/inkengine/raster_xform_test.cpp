// Matrix operations, affine transforms of bitmaps, masks, tiling and
// shadows. Expected values are worked out by hand from the formulas.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "KRBmp.h"

namespace {

// 1.0 in fixed point: 2^26, so a raw value has 26 fraction bits.
constexpr int64_t kOne = 0x4000000;
constexpr int64_t kMax = INT64_MAX;
// The cast drops whatever lies below one raw unit; quarters and halves, as used in most tests
// here, convert exactly.
KRFIX64 fx(double v) { return KRFIX64::raw(static_cast<int64_t>(v * kOne)); }

_KRMATRIX matrix(double m11, double m12, double m21, double m22, double dx, double dy) {
  return {fx(m11), fx(m12), fx(m21), fx(m22), fx(dx), fx(dy)};
}
std::vector<int64_t> fields(const _KRMATRIX& m) {
  return {m.m11.value, m.m12.value, m.m21.value, m.m22.value, m.dx.value, m.dy.value};
}

TEST(KRMatrix, Invert) {
  // Inverses are compared as exact raw values. Scaling by 2 with dx 10 inverts to a factor of 0.5
  // and dx -10 / 2 = -5, which is -0x14000000. A singular matrix has no inverse and gets INT64_MAX
  // in all six fields.
  struct Case {
    const char* what;
    _KRMATRIX m;
    std::vector<int64_t> want;
  } cases[] = {
      {"identity", matrix(1, 0, 0, 1, 0, 0), {kOne, 0, 0, kOne, 0, 0}},
      {"scale 2 with dx 10", matrix(2, 0, 0, 1, 10, 0), {0x2000000, 0, 0, kOne, -0x14000000, 0}},
      {"quarter turn", matrix(0, 1, -1, 0, 3, 5), {0, -kOne, kOne, 0, -5 * kOne, 3 * kOne}},
      {"singular", matrix(1, 1, 1, 1, 2, 3), {kMax, kMax, kMax, kMax, kMax, kMax}},
  };
  for (Case& c : cases) {
    c.m.do_invert();
    EXPECT_EQ(fields(c.m), c.want) << c.what;
  }
}

TEST(KRMatrix, PointMapsBackThroughTheInverse) {
  // The determinant is 3.125, and its reciprocal 0.32 has no exact binary form, so the way back
  // cannot be exact. The tolerance of 256 raw units is 2^-18 of a pixel.
  const _KRMATRIX m = matrix(1.5, 0.25, -0.5, 2.0, 7, -3);
  _KRMATRIX inv = m;
  inv.do_invert();
  for (const auto& p : {std::pair{10.0, 20.0}, std::pair{-3.5, 0.75}, std::pair{0.0, 0.0}}) {
    KRFIX64 x = fx(p.first), y = fx(p.second);
    // Both calls change x and y in place, so the second one starts from the transformed point.
    m.transform_point(x, y);
    inv.transform_point(x, y);
    EXPECT_NEAR(double(x.value), double(fx(p.first).value), 256) << p.first;
    EXPECT_NEAR(double(y.value), double(fx(p.second).value), 256) << p.second;
  }
}

TEST(KRMatrix, Bound) {
  // The bound is rounded outward to whole pixels. In the last case x runs from 0.25 to 5.25 and
  // becomes 0 to 6, and y runs from -0.5 to 9.5 and becomes -1 to 10.
  struct Case {
    _KRMATRIX m;
    _KRRECT in, want;
  } cases[] = {
      {matrix(0, 1, -1, 0, 0, 0), {0, 0, 10, 10}, {-10, 0, 0, 10}},
      {matrix(-1, 0, 0, 1, 0, 0), {0, 0, 10, 10}, {-10, 0, 0, 10}},
      {matrix(0.5, 0, 0, 1, 0.25, -0.5), {0, 0, 10, 10}, {0, -1, 6, 10}},
  };
  for (Case& c : cases) {
    c.m.get_bound(c.in);
    EXPECT_EQ(std::vector<int>({c.in.left, c.in.top, c.in.right, c.in.bottom}),
              std::vector<int>({c.want.left, c.want.top, c.want.right, c.want.bottom}));
  }
}

// 8-bit bitmap whose rows are all {40, 80, 120, 160}.
void columns8(CKRBmp8& b) {
  // Rows are addressed through the stride because an 8-bit row may be padded beyond its width.
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < 4; ++x) b.bits[y * b.stride + x] = static_cast<unsigned char>(40 * (x + 1));
}

// Collects one byte per pixel: channel 0 is the only one at 8 bits, and channel 3 is the alpha at
// 32 bits.
std::vector<int> row(const CKRBmp& b, int y, int channel = 0) {
  std::vector<int> r;
  const int px = b.bpp / 8;
  for (int x = 0; x < b.width; ++x) r.push_back(b.bits[y * b.stride + x * px + channel]);
  return r;
}

TEST(Transform, IdentityCopiesAndShiftsByWholePixels) {
  CKRBmp8 s8(5, 3);
  CKRBmp32 s32(5, 3);
  // The bytes differ from pixel to pixel and stay below 256 (at most 10 + 13 × 14 + 3 = 195), so a
  // misplaced pixel cannot pass unnoticed.
  for (int i = 0; i < 15; ++i) {
    s8.bits[(i / 5) * s8.stride + i % 5] = static_cast<unsigned char>(10 + 13 * i);
    for (int c = 0; c < 4; ++c) s32.bits[4 * i + c] = static_cast<unsigned char>(10 + 13 * i + c);
  }
  const _KRMATRIX id = matrix(1, 0, 0, 1, 0, 0);
  CKRBmp8 d8(5, 3);
  CKRBmp32 d32(5, 3);
  // The point is the position of the destination's top left corner in the transformed image.
  ASSERT_EQ(s8.bmp_transform_to(id, {0, 0}, &d8), 1);
  ASSERT_EQ(s32.bmp_transform_to(id, {0, 0}, &d32), 1);
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(row(d8, y), row(s8, y));
    EXPECT_EQ(std::memcmp(d32.bits + y * 20, s32.bits + y * 20, 20), 0) << y;
  }
  // At (-1, 0) the image moves one pixel right; column 0 is weighted by fx = 0.
  ASSERT_EQ(s8.bmp_transform_to(id, {-1, 0}, &d8), 1);
  ASSERT_EQ(s32.bmp_transform_to(id, {-1, 0}, &d32), 1);
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(d8.bits[y * d8.stride], 0);
    const unsigned char* p = d32.bits + y * 20;
    EXPECT_EQ(p[3], 0);
    // On the edge the 32-bit path weights only the alpha; the colour bytes are those of the
    // nearest source column. The 8-bit path has no separate alpha, so its value itself falls to 0.
    EXPECT_EQ(std::memcmp(p, s32.bits + y * 20, 3), 0) << y;
    for (int x = 1; x < 5; ++x) {
      EXPECT_EQ(d8.bits[y * d8.stride + x], s8.bits[y * s8.stride + x - 1]);
      EXPECT_EQ(std::memcmp(p + 4 * x, s32.bits + y * 20 + 4 * (x - 1), 4), 0) << x << "," << y;
    }
  }
}

TEST(Transform, SingularMatrixClearsEverything) {
  CKRBmp8 s8(4, 4, 4);
  CKRBmp32 s32(4, 4, 16);
  std::memset(s8.bits, 77, 16);
  std::memset(s32.bits, 77, 64);
  // Both rows are equal, so the determinant is 0. The call still returns 1, and the result is an
  // entirely cleared destination in place of the filler 99.
  const _KRMATRIX flat = matrix(1, 1, 1, 1, 0, 0);
  for (_KRPOINT at : {_KRPOINT{0, 0}, _KRPOINT{-3, -2}}) {
    CKRBmp8 d8(4, 4, 4);
    CKRBmp32 d32(4, 4, 16);
    std::memset(d8.bits, 99, 16);
    std::memset(d32.bits, 99, 64);
    EXPECT_EQ(s8.bmp_transform_to(flat, at, &d8), 1);
    EXPECT_EQ(s32.bmp_transform_to(flat, at, &d32), 1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(d8.bits[i], 0);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(d32.bits[i], 0);
  }
}

// Source point x + 0.25: interior columns interpolate, the last column is
// on the edge ring with 0.75 of the pixel covered.
TEST(Transform, EdgeRingValuesAndCoverage) {
  // Column 0 blends 40 × 0.75 + 80 × 0.25 = 50. Column 3 has no right neighbour and keeps 160 ×
  // 0.75 = 120.
  CKRBmp8 src(4, 4);
  columns8(src);
  const _KRMATRIX shift = matrix(1, 0, 0, 1, -0.25, 0);
  CKRBmp8 plain(4, 4), value(4, 4), cover(4, 4);
  ASSERT_EQ(src.bmp_transform_to(shift, {0, 0}, &plain), 1);
  // This variant keeps value and weight apart: column 3 holds the full 160, and its coverage is
  // 0.75 × 255, rounded to 191. Multiplying the two gives the 120 of the plain variant.
  ASSERT_EQ(src.bmp_transform_to2(shift, {0, 0}, &value, &cover), 1);
  for (int y : {0, 1, 2}) {
    EXPECT_EQ(row(plain, y), (std::vector<int>{50, 90, 130, 120})) << y;
    EXPECT_EQ(row(value, y), (std::vector<int>{50, 90, 130, 160})) << y;
    EXPECT_EQ(row(cover, y), (std::vector<int>{255, 255, 255, 191})) << y;
  }
  // The last row is on the ring too: the same values, weighted along x.
  EXPECT_EQ(row(plain, 3), (std::vector<int>{50, 90, 130, 120}));
  EXPECT_EQ(row(value, 3), (std::vector<int>{50, 90, 130, 160}));
  EXPECT_EQ(row(cover, 3), (std::vector<int>{255, 255, 255, 191}));
  // Half a pixel up and left: the corner ring pixel alone.
  const _KRMATRIX half = matrix(1, 0, 0, 1, 0.5, 0.5);
  // Destination pixel 0 maps to source point (-0.5, -0.5), so half of it is covered along each
  // axis and a quarter in all. Pixel 1 is inside along x and loses only the half along y.
  ASSERT_EQ(src.bmp_transform_to2(half, {0, 0}, &value, &cover), 1);
  EXPECT_EQ(value.bits[0], 40);
  EXPECT_EQ(cover.bits[0], 64);   // round(0.25 × 255)
  EXPECT_EQ(cover.bits[1], 128);  // round(0.5 × 255), the top row
}

TEST(Transform, CoverageMustBeAnEightBitBitmapAsLargeAsTheDestination) {
  CKRBmp8 src(4, 4), dst(4, 4, 4), small(3, 4, 4);
  columns8(src);
  CKRBmp32 wide(4, 4, 16);
  std::memset(dst.bits, 99, 16);
  const _KRMATRIX id = matrix(1, 0, 0, 1, 0, 0);
  EXPECT_EQ(src.bmp_transform_to2(id, {0, 0}, &dst, nullptr), 0);
  EXPECT_EQ(src.bmp_transform_to2(id, {0, 0}, &dst, &wide), 0);
  EXPECT_EQ(src.bmp_transform_to2(id, {0, 0}, &dst, &small), 0);
  // The arguments are checked before anything is written, so a refused call leaves the destination
  // as it was.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(dst.bits[i], 99);
  EXPECT_EQ(src.bmp_transform_to(id, {0, 0}, &wide), 0);
  EXPECT_EQ(src.bmp_transform_to(id, {0, 0}, nullptr), 0);
}

// A point just short of the last column and row rounds up onto them with
// weight 0 for the neighbours past the edge: they are never read (ASan).
TEST(Transform, ZeroWeightSamplesAreNotRead) {
  CKRBmp32 src(7, 5), dst(7, 5);
  for (int i = 0; i < 7 * 5 * 4; ++i) src.bits[i] = static_cast<unsigned char>(i * 3 + 1);
  // 0x10000 raw units are 1/1024 of a pixel. The last column maps to 6 - 1/1024, which rounds to
  // column 6 with no weight left for a column 7.
  const _KRMATRIX nudge = {fx(1), {}, {}, fx(1), KRFIX64::raw(0x10000), KRFIX64::raw(0x10000)};
  ASSERT_EQ(src.bmp_transform_to(nudge, {0, 0}, &dst), 1);
  // Rows take 28 bytes, so this is pixel (6, 4), the last one; the next line checks the interior
  // pixel (1, 1).
  EXPECT_EQ(std::memcmp(dst.bits + 4 * 28 + 24, src.bits + 4 * 28 + 24, 4), 0);
  EXPECT_EQ(std::memcmp(dst.bits + 28 + 4, src.bits + 28 + 4, 4), 0);
}

TEST(MaskRect, EdgesLimitTheValues) {
  // An edge limits its pixels to the covered part of 255: a left edge at 2.25 leaves 0.75 of
  // column 2, or 191. Where two edges meet the parts multiply, as in 0.5 × 0.75 × 255, cut to 95.
  // A rectangle that reaches the first and last row and column changes nothing, even if it covers
  // the border pixels only in part.
  struct Case {
    const char* what;
    double l, t, r, b;  // relative to the bitmap's position
    int w, h;
    std::vector<std::vector<int>> want;
  } cases[] = {
      {"left edge only", 2.25, -9, 99, 99, 5, 2, {{0, 0, 191, 255, 255}, {0, 0, 191, 255, 255}}},
      {"one-column strip", 2.25, -9, 2.75, 99, 5, 2, {{0, 0, 127, 0, 0}, {0, 0, 127, 0, 0}}},
      {"all four edges",
       1.5,
       1.25,
       3.5,
       3.75,
       6,
       5,
       {{0, 0, 0, 0, 0, 0},
        {0, 95, 191, 95, 0, 0},
        {0, 127, 255, 128, 0, 0},
        {0, 95, 191, 95, 0, 0},
        {0, 0, 0, 0, 0, 0}}},
      {"one-row strip", -9, 1.25, 99, 1.75, 3, 3, {{0, 0, 0}, {127, 127, 127}, {0, 0, 0}}},
      {"single pixel", 1.25, 1.25, 1.75, 1.75, 3, 3, {{0, 0, 0}, {0, 63, 0}, {0, 0, 0}}},
      {"reaches every border row and column: unchanged",
       0.5,
       0.5,
       2.5,
       1.5,
       3,
       2,
       {{255, 255, 255}, {255, 255, 255}}},
      {"empty rectangle clears", 2, 1, 2, 3, 3, 2, {{0, 0, 0}, {0, 0, 0}}},
      {"wholly outside clears", 5, 0, 9, 3, 3, 2, {{0, 0, 0}, {0, 0, 0}}},
  };
  const _KRPOINT at{10, 20};
  for (const Case& c : cases) {
    // The rectangle and the bitmap position share one coordinate system, so adding at here cancels
    // out inside mask_rect.
    const _KRRECTF r{fx(at.x + c.l), fx(at.y + c.t), fx(at.x + c.r), fx(at.y + c.b)};
    CKRBmp8 b8(c.w, c.h);
    CKRBmp32 b32(c.w, c.h);
    for (int y = 0; y < c.h; ++y) std::memset(b8.bits + y * b8.stride, 255, c.w);
    std::memset(b32.bits, 255, size_t(c.w) * c.h * 4);
    EXPECT_EQ(b8.mask_rect(r, at), 1);
    EXPECT_EQ(b32.mask_rect(r, at), 1);
    for (int y = 0; y < c.h; ++y) {
      EXPECT_EQ(row(b8, y), c.want[y]) << c.what << " row " << y;
      // Alpha at 32 bits must follow the same numbers as the single byte at 8 bits.
      EXPECT_EQ(row(b32, y, 3), c.want[y]) << c.what << " row " << y;
      // Colour bytes survive a limit and fall only with a cleared pixel.
      for (int x = 0; x < c.w; ++x)
        EXPECT_EQ(b32.bits[y * b32.stride + 4 * x], c.want[y][x] ? 255 : 0) << c.what;
    }
  }
}

TEST(MaskAlpha, LimitsByTheMaskAndClearsOutside) {
  CKRBmp8 mask(2, 2);
  // The smaller of pixel and mask wins: against 200, a mask of 100 gives 100 and 250 leaves 200.
  const unsigned char m[4] = {100, 250, 0, 255};
  for (int i = 0; i < 4; ++i) mask.bits[(i / 2) * mask.stride + i % 2] = m[i];
  CKRBmp8 b8(4, 3);
  CKRBmp32 b32(4, 3);
  for (int y = 0; y < 3; ++y) std::memset(b8.bits + y * b8.stride, 200, 4);
  std::memset(b32.bits, 200, 48);
  EXPECT_EQ(b8.mask_alpha(&mask, 1, 1), 1);
  EXPECT_EQ(b32.mask_alpha(&mask, 1, 1), 1);
  const std::vector<std::vector<int>> want = {{0, 0, 0, 0}, {0, 100, 200, 0}, {0, 0, 200, 0}};
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(row(b8, y), want[y]);
    EXPECT_EQ(row(b32, y, 3), want[y]);
    // Under a mask value of 0 only the alpha falls and the colour stays 200, as in column 1 of the
    // last row. Pixels outside the mask lose all four bytes.
    EXPECT_EQ(row(b32, y, 0), (std::vector<int>{0, y == 0 ? 0 : 200, y == 0 ? 0 : 200, 0}));
  }
  // Wholly right of the bitmap: cleared, 0. A null mask changes nothing.
  std::memset(b32.bits, 200, 48);
  EXPECT_EQ(b32.mask_alpha(nullptr, 0, 0), 0);
  EXPECT_EQ(b32.bits[47], 200);
  // A return of 0 does not imply an unchanged bitmap: the null mask above leaves it alone, while a
  // mask that misses it clears it.
  EXPECT_EQ(b32.mask_alpha(&mask, 4, 0), 0);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(b32.bits[i], 0);
}

TEST(Tile, RepeatsWithGapsOverlapsAndWrappedOffsets) {
  CKRBmp32 tile(2, 2);
  for (int i = 0; i < 4; ++i) std::memset(tile.bits + 4 * i, 1 + i, 4);  // pixel values 1..4
  auto run = [&](double x, double y, double p) {
    CKRBmp32 d(8, 8);
    // The filler 9 shows which pixels the tiling skips.
    std::memset(d.bits, 9, 256);
    EXPECT_EQ(d.tile(&tile, fx(x), fx(y), fx(p), fx(p)), 1);
    std::vector<std::vector<int>> r;
    for (int yy = 0; yy < 8; ++yy) r.push_back(row(d, yy));
    return r;
  };
  const auto base = run(0, 0, 3);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      // A two-pixel tile with period 3 leaves each third column and row as a gap.
      const int want = (x % 3 == 2 || y % 3 == 2) ? 9 : 1 + (y % 3) * 2 + x % 3;
      EXPECT_EQ(base[y][x], want) << x << "," << y;
    }
  // 3 × 2^30 is a whole number of periods, so the pattern must not move. It exceeds a 32-bit int,
  // so the offset has to be wrapped before it is narrowed.
  EXPECT_EQ(run(3.0 * (1 << 30), -3.0 * (1 << 30), 3), base);
  // Offset -1: column 0 shows the tile's column 1.
  EXPECT_EQ(run(-1, 0, 3)[0], (std::vector<int>{2, 9, 1, 2, 9, 1, 2, 9}));
  // Period 1: each copy overwrites the previous one's second column.
  for (const auto& r : run(0, 0, 1)) EXPECT_EQ(r, std::vector<int>(8, 1));
  // Periods below half a pixel draw nothing; unusable tiles return 0.
  EXPECT_EQ(run(0, 0, 0.25), std::vector<std::vector<int>>(8, std::vector<int>(8, 9)));
  CKRBmp32 d(2, 2);
  CKRBmp8 grey(2, 2);
  EXPECT_EQ(d.tile(&grey, {}, {}, fx(1), fx(1)), 0);
  EXPECT_EQ(d.tile(nullptr, {}, {}, fx(1), fx(1)), 0);
}

TEST(FillShadow, DarkensAndMakesOpaqueUnderTheMask) {
  CKRBmp8 mask(3, 1);
  mask.bits[0] = 128;
  mask.bits[1] = 1;
  mask.bits[2] = 255;
  CKRBmp32 b(3, 2);
  for (int i = 0; i < 6; ++i) {
    b.bits[4 * i] = 200;
    b.bits[4 * i + 1] = 101;
    b.bits[4 * i + 2] = 7;
    b.bits[4 * i + 3] = 50;
  }
  // Mask column 1 lands on pixel 0 and column 2 on pixel 1, while pixel 2 lies beyond the mask.
  // The value 1 is too weak to change anything, even the alpha; 255 gives opaque black.
  b.fill_shadow(&mask, {-1, 1});  // mask column 0 falls off the left edge
  EXPECT_EQ(std::vector<int>(b.bits, b.bits + 12),
            (std::vector<int>{200, 101, 7, 50, 200, 101, 7, 50, 200, 101, 7, 50}));
  EXPECT_EQ(std::vector<int>(b.bits + 12, b.bits + 24),
            (std::vector<int>{200, 101, 7, 50, 0, 0, 0, 255, 200, 101, 7, 50}));
  // Mask 128 halves the colours and cuts the fraction, so 200, 101 and 7 become 100, 50 and 3, and
  // the alpha jumps to 255.
  b.fill_shadow(&mask, {0, 0});
  EXPECT_EQ(std::vector<int>(b.bits, b.bits + 12),
            (std::vector<int>{100, 50, 3, 255, 200, 101, 7, 50, 0, 0, 0, 255}));
  // A null mask must simply be accepted; reaching the end of the test is the check.
  b.fill_shadow(nullptr, {0, 0});
}

// The inverse of this scale is 5.0 plus 4095 raw units. The KRFIX64 product
// drops the low 12 bits of a factor beyond 4.0, so destination column j maps
// to source column 5j exactly; a walk that added the full factor per column
// would drift by 4095 raw units a column and blend in the next pixel.
TEST(Transform, LargeFactorsMapLikeTheirProducts) {
  // The last destination column, 189, reads source column 945, so 1000 columns keep the whole walk
  // off the edge ring.
  CKRBmp8 src(1000, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 1000; ++x)
      src.bits[y * src.stride + x] = static_cast<unsigned char>(x * 37);
  _KRMATRIX m = {KRFIX64::raw(13421609), {}, {}, fx(1), {}, {}};
  _KRMATRIX inv = m;
  inv.do_invert();
  // Pins the premise of the test: without these low 4095 units the exact walk and the drifting one
  // would agree.
  ASSERT_EQ(inv.m11.value, 5 * kOne + 4095);
  CKRBmp8 dst(190, 1);
  ASSERT_EQ(src.bmp_transform_to(m, {0, 0}, &dst), 1);
  // With drift, column 189 would be off by 189 × 4095 raw units, about 0.0115 of a pixel and
  // enough to change a blended byte.
  for (int j = 0; j < 190; ++j) ASSERT_EQ(dst.bits[j], static_cast<unsigned char>(5 * j * 37)) << j;
}

}  // namespace
