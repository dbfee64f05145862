// KRFIX64 arithmetic and the bitmap classes' construction and whole-bitmap
// operations. Expected values are worked out by hand from the formulas.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <typeinfo>
#include <vector>

#include "KRBmp.h"

namespace {

// The tests take a KRFIX64 as a 64-bit integer with 26 fraction bits, so 1.0 is 2^26 and one raw
// step is 2^-26.
constexpr int64_t kOne = 0x4000000;
// Saturation is symmetric: the cases below expect kMax upwards and -kMax, not INT64_MIN,
// downwards.
constexpr int64_t kMax = INT64_MAX;

// The cast truncates towards zero, so only multiples of 2^-26 convert exactly. Values such as 0.5,
// 1.5 and 2.5 do, which lets the tests compare raw integers without a tolerance.
KRFIX64 fx(double v) { return KRFIX64::raw(static_cast<int64_t>(v * kOne)); }
KRFIX64 raw(int64_t v) { return KRFIX64::raw(v); }

// Small and large operands are mixed in both orders because a raw product carries 52 fraction
// bits: 8.0 x 8.0 is 2^29 x 2^29 = 2^58 before the shift back to 2^32, and larger factors pass 64
// bits. Division by zero gives kMax whatever the dividend's sign. For 2048.0 / raw 100 the
// dividend 2^37 shifted up by 26 is 2^63, already past INT64_MAX, yet the quotient 2^63 / 100 fits
// and must come out exact rather than saturated.
TEST(KRFix64, ProductsAndQuotients) {
  struct Case {
    const char* what;
    KRFIX64 got;
    int64_t want;
  } cases[] = {
      {"2.0 x 3.0, neither large", fx(2) * fx(3), 0x18000000},
      {"8.0 x 0.5, one large", fx(8) * fx(0.5), 0x10000000},
      {"0.5 x 8.0, the other large", fx(0.5) * fx(8), 0x10000000},
      {"8.0 x 8.0, both large", fx(8) * fx(8), 0x100000000},
      {"-1.5 x raw 1 floors", fx(-1.5) * raw(1), -2},
      {"max x 2.0 saturates", raw(kMax) * fx(2), kMax},
      {"max x -2.0 saturates", raw(kMax) * fx(-2), -kMax},
      {"max x max saturates", raw(kMax) * raw(kMax), kMax},
      {"1.0 / 3.0", fx(1) / fx(3), 22369621},
      {"2048.0 / 2.0, large dividend", fx(2048) / fx(2), 1024 * kOne},
      {"1.0 / 0", fx(1) / raw(0), kMax},
      {"-5.0 / 0", fx(-5) / raw(0), kMax},
      {"2048.0 / raw 100", fx(2048) / raw(100), 92233720368547758},
      {"2048.0 / raw -100", fx(2048) / raw(-100), -92233720368547758},
      {"raw 2^40 / raw 1 saturates", raw(int64_t{1} << 40) / raw(1), kMax},
      {"-7.0 / 2.0 truncates", fx(-7) / fx(2), -0xE000000},
      {"max + 1.0 saturates", raw(kMax) + fx(1), kMax},
      {"-max - 2.0 saturates", raw(-kMax) - fx(2), -kMax},
      {"-(INT64_MIN) saturates", -raw(INT64_MIN), kMax},
      {"2^40 as an integer saturates", KRFIX64::from_int(int64_t{1} << 40), kMax},
      {"-2^40 as an integer saturates", KRFIX64::from_int(-(int64_t{1} << 40)), -kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.value, c.want) << c.what;
}

// Halves round towards plus infinity, so 2.5 gives 3 and -2.5 gives -2.
TEST(KRFix64, Rounding) {
  EXPECT_EQ(fx(2.5).round(), 3);
  EXPECT_EQ(fx(-2.5).round(), -2);
  EXPECT_EQ((fx(2) + raw(1)).ceil(), 3);
  EXPECT_EQ(fx(2).ceil(), 2);
  EXPECT_EQ(fx(-0.5).floor(), -1);
  EXPECT_EQ(fx(-0.5).ceil(), 0);
  // kMax is one raw step below 2^37, so floor gives 2^37 - 1 while round and ceil give 2^37.
  // Adding the half or the fraction mask to the raw value first would overflow int64_t, which
  // these three lines guard against.
  EXPECT_EQ(raw(kMax).floor(), 137438953471);
  EXPECT_EQ(raw(kMax).round(), 137438953472);
  EXPECT_EQ(raw(kMax).ceil(), 137438953472);
}

// An 8-bit bitmap filled with the given rows (each as wide as the first).
std::unique_ptr<CKRBmp8> bmp8(const std::vector<std::vector<int>>& rows) {
  // The first row sets the width, so rows must not be empty and no row may be longer than the
  // first, or its bytes run into the padding or the next row. This constructor does not clear, so
  // padding bytes stay unset and tests must not compare them.
  auto b =
      std::make_unique<CKRBmp8>(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()));
  for (size_t y = 0; y < rows.size(); ++y)
    for (size_t x = 0; x < rows[y].size(); ++x)
      b->bits[y * b->stride + x] = static_cast<unsigned char>(rows[y][x]);
  return b;
}

// Reads one byte a pixel, so it suits 8-bit bitmaps only. It stops at the width and leaves the
// padding out of the comparison.
std::vector<int> row8(const CKRBmp& b, int y) {
  std::vector<int> r;
  for (int x = 0; x < b.width; ++x) r.push_back(b.bits[int64_t{y} * b.stride + x]);
  return r;
}

// Without a given stride, rows are padded to a multiple of 4 bytes: 5 one-byte pixels take 8,
// while 5 four-byte pixels take exactly 20. A given stride is kept as it is, and the whole buffer
// is zeroed, padding included: 12 x 2 = 24 bytes.
TEST(KRBmp, ConstructorsSetStrideAndClearOnlyTheThreeArgumentForm) {
  CKRBmp8 a(5, 2);
  EXPECT_EQ(a.stride, 8);
  EXPECT_EQ(a.bpp, 8u);
  CKRBmp8 b(5, 2, 12);
  ASSERT_NE(b.bits, nullptr);
  for (int i = 0; i < 24; ++i) ASSERT_EQ(b.bits[i], 0);
  CKRBmp32 c(5, 2);
  EXPECT_EQ(c.stride, 20);
  EXPECT_EQ(c.bpp, 32u);
  CKRBmp32 d(3, 2, 16);
  ASSERT_NE(d.bits, nullptr);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(d.bits[i], 0);
  // A stride shorter than a row would index past the allocation.
  EXPECT_EQ(CKRBmp8(5, 2, 4).bits, nullptr);
  EXPECT_EQ(CKRBmp32(3, 2, 11).bits, nullptr);
}

TEST(KRBmp, FailedAllocationLeavesAnEmptyBitmapThatEveryOperationRefuses) {
  CKRBmp8 huge(65536, 32768);  // 2^31 bytes: over INT_MAX
  EXPECT_EQ(huge.bits, nullptr);
  // 2^18 bytes a row times 2^13 rows is again 2^31, this time through the form that takes a
  // stride.
  CKRBmp32 huge32(65536, 8192, 65536 * 4);
  EXPECT_EQ(huge32.bits, nullptr);
  CKRBmp8 dst(4, 4);
  EXPECT_EQ(huge.clone(), nullptr);
  EXPECT_EQ(huge.clone_gray(), nullptr);
  EXPECT_EQ(huge.clone_rotate(), nullptr);
  EXPECT_EQ(huge32.clone_gray(), nullptr);
  EXPECT_EQ(huge.compose_alpha(10), 0);
  EXPECT_EQ(huge32.compose_alpha(10), 0);
  EXPECT_EQ(huge.bmp_clip_to(0, 0, &dst), 0);
  // The roles are swapped here: a usable source must also refuse a destination that has no pixels.
  EXPECT_EQ(dst.bmp_clip_to(0, 0, &huge), 0);
  EXPECT_EQ(huge.bmp_scale_best_to(fx(1), fx(1), {}, &dst), 0);
  EXPECT_EQ(huge.bmp_scale_fast_to(fx(1), fx(1), {}, &dst), 0);
  EXPECT_EQ(huge.bmp_scale_normal_to(fx(1), fx(1), {}, &dst), 0);
  EXPECT_EQ(huge.mask_alpha(&dst, 0, 0), 0);
  EXPECT_EQ(huge.mask_rect({fx(1), fx(1), fx(2), fx(2)}, {}), 0);
  EXPECT_EQ(huge32.mask_rect({fx(1), fx(1), fx(2), fx(2)}, {}), 0);
  CKRBmp8 cover(4, 4);
  EXPECT_EQ(huge.bmp_transform_to2({fx(1), {}, {}, fx(1), {}, {}}, {}, &dst, &cover), 0);
  EXPECT_EQ(huge32.tile(&huge32, {}, {}, fx(1), fx(1)), 0);
  // Returns no result to check; the call only has to come back without touching the null pixels.
  huge32.fill_shadow(&dst, {});
  EXPECT_EQ(huge.bmp_transform_to({fx(1), {}, {}, fx(1), {}, {}}, {}, &dst), 0);
  CKRBmp32 small(2, 2);
  small.copy_rect(&huge32, {0, 0, 2, 2});  // different size: nothing
  small.copy_rect(nullptr, {0, 0, 2, 2});
}

// Bytes are in blue, green, red, alpha order. The weighted sum is truncated once, at the end: the
// pure colours give 29 + 149 + 76 = 254, yet white must give 255, so rounding each channel down
// separately would fail.
TEST(KRBmp, CloneGrayWeighsGreenRedBlue) {
  struct Case {
    unsigned char b, g, r;
    int grey;
  } cases[] = {{0, 0, 255, 76}, {255, 0, 0, 29},  {0, 255, 0, 149},  {255, 255, 255, 255},
               {0, 0, 0, 0},    {10, 20, 30, 21}, {200, 100, 50, 96}};
  // 37 pixels a row, two rows: wide runs and the leftover columns both count.
  const int n = static_cast<int>(std::size(cases)), w = 37;
  CKRBmp32 src(w, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < w; ++x) {
      // Adding y shifts the pattern by one column per row, so a row read from the wrong offset
      // shows up as wrong greys.
      const Case& c = cases[(x + y) % n];
      unsigned char* p = src.bits + y * src.stride + 4 * x;
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      // A constant non-zero alpha that must not leak into the grey.
      p[3] = 7;
    }
  std::unique_ptr<CKRBmp8> g(src.clone_gray());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->stride, 40);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < w; ++x)
      EXPECT_EQ(g->bits[y * 40 + x], cases[(x + y) % n].grey) << x << "," << y;
}

// A Ref works on the caller's memory, while its clone must be of the plain owning type, because
// the caller deletes it and it may outlive that memory. The source stride of 6 is carried over; a
// fresh 3-pixel row would get 4.
TEST(KRBmp, CloneOfARefOwnsItsCopy) {
  unsigned char mem[2 * 6] = {1, 2, 3, 0, 0, 0, 4, 5, 6, 0, 0, 0};
  CKRBmp8Ref ref(mem, 3, 2, 6);
  std::unique_ptr<CKRBmp8> g(ref.clone_gray());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(typeid(*g), typeid(CKRBmp8));
  EXPECT_NE(g->bits, mem);
  EXPECT_EQ(g->stride, 6);
  // Changing the source after cloning shows that the pixels were copied, not shared.
  mem[0] = 99;
  EXPECT_EQ(row8(*g, 0), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(row8(*g, 1), (std::vector<int>{4, 5, 6}));

  unsigned char mem32[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CKRBmp32Ref ref32(mem32, 2, 1, 8);
  std::unique_ptr<CKRBmp32> c(ref32.clone());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(typeid(*c), typeid(CKRBmp32));
  EXPECT_EQ(std::vector<unsigned char>(c->bits, c->bits + 8),
            std::vector<unsigned char>(mem32, mem32 + 8));
}

// Zero height and zero width are both covered, with strides that are not too short for the row.
TEST(KRBmp, CloneOfAnEmptyBitmapIsNull) {
  CKRBmp8 flat(4, 0, 4);
  EXPECT_EQ(flat.clone(), nullptr);
  CKRBmp32 narrow(0, 3, 0);
  EXPECT_EQ(narrow.clone(), nullptr);
  EXPECT_EQ(narrow.clone_gray(), nullptr);
  EXPECT_EQ(narrow.clone_rotate(), nullptr);
}

// Pixel (x, y) moves to (y, x), a mirror along the diagonal rather than a quarter turn. The result
// gets its own stride: 2 pixels pad to 4 bytes.
TEST(KRBmp, CloneRotateTransposes) {
  auto src = bmp8({{1, 2, 3}, {4, 5, 6}});
  std::unique_ptr<CKRBmp8> r(src->clone_rotate());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->width, 2);
  EXPECT_EQ(r->height, 3);
  EXPECT_EQ(r->stride, 4);
  EXPECT_EQ(row8(*r, 0), (std::vector<int>{1, 4}));
  EXPECT_EQ(row8(*r, 1), (std::vector<int>{2, 5}));
  EXPECT_EQ(row8(*r, 2), (std::vector<int>{3, 6}));

  CKRBmp32 s32(3, 1);
  for (int i = 0; i < 12; ++i) s32.bits[i] = static_cast<unsigned char>(i);
  std::unique_ptr<CKRBmp32> r32(s32.clone_rotate());
  ASSERT_NE(r32, nullptr);
  EXPECT_EQ(r32->width, 1);
  EXPECT_EQ(r32->height, 3);
  EXPECT_EQ(r32->stride, 4);
  // Each 32-bit pixel moves as a unit, its four bytes in unchanged order.
  for (int y = 0; y < 3; ++y)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(r32->bits[y * 4 + k], 4 * y + k);
}

// x and y name the source pixel that lands on the destination's top left corner, so negative
// values push the picture right and down. With (-4, -1) only source pixel (0, 0) still fits, at
// column 4 of row 1. Destination pixels outside the overlap keep their 9, and no overlap returns
// 0. INT32_MIN is listed because negating it overflows an int.
TEST(KRBmp, ClipToPlacesThePart) {
  struct Case {
    int x, y;
    int result;
    std::vector<int> row0, row1;
  } cases[] = {
      {0, 0, 1, {1, 2, 3, 9, 9}, {4, 5, 6, 9, 9}},
      {-2, 0, 1, {9, 9, 1, 2, 3}, {9, 9, 4, 5, 6}},
      {1, 1, 1, {5, 6, 9, 9, 9}, {9, 9, 9, 9, 9}},
      {-4, -1, 1, {9, 9, 9, 9, 9}, {9, 9, 9, 9, 1}},
      {3, 0, 0, {9, 9, 9, 9, 9}, {9, 9, 9, 9, 9}},
      {-5, 0, 0, {9, 9, 9, 9, 9}, {9, 9, 9, 9, 9}},
      {0, -2, 0, {9, 9, 9, 9, 9}, {9, 9, 9, 9, 9}},
      {INT32_MIN, 0, 0, {9, 9, 9, 9, 9}, {9, 9, 9, 9, 9}},
  };
  auto src = bmp8({{1, 2, 3}, {4, 5, 6}});
  for (const Case& c : cases) {
    auto dst = bmp8({{9, 9, 9, 9, 9}, {9, 9, 9, 9, 9}});
    EXPECT_EQ(src->bmp_clip_to(c.x, c.y, dst.get()), c.result) << c.x << "," << c.y;
    EXPECT_EQ(row8(*dst, 0), c.row0) << c.x << "," << c.y;
    EXPECT_EQ(row8(*dst, 1), c.row1) << c.x << "," << c.y;
  }
  CKRBmp32 dst32(5, 2);
  // Differing pixel depths are refused, not converted.
  EXPECT_EQ(src->bmp_clip_to(0, 0, &dst32), 0);
  EXPECT_EQ(src->bmp_clip_to(0, 0, nullptr), 0);
}

// The a + 1 in the 32-bit formula makes 255 an exact identity, since 100 x 256 >> 8 is 100. For
// 128 both formulas agree: 12800 / 255 and 12900 >> 8 each truncate to 50.
TEST(KRBmp, ComposeAlphaScalesValuesOrAlphaOnly) {
  struct Case {
    unsigned char a;
    int want8;   // 8-bit: v × a / 255 for v = 100
    int want32;  // 32-bit alpha: 100 × (a + 1) >> 8
  } cases[] = {{255, 100, 100}, {0, 0, 0}, {128, 50, 50}, {1, 0, 0}};
  for (const Case& c : cases) {
    CKRBmp8 b(3, 2, 4);  // the padding bytes are treated too
    std::fill(b.bits, b.bits + 8, 100);
    // A full value must become exactly the alpha, as 255 x a / 255 = a.
    b.bits[1] = 255;
    EXPECT_EQ(b.compose_alpha(c.a), 1);
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(b.bits[i], i == 1 ? c.a : c.want8) << int(c.a) << " byte " << i;

    CKRBmp32 p(2, 1);
    // Colour bytes get distinct values from 200 to 206, so any change or swap is noticed; only
    // every fourth byte, the alpha, may scale.
    for (int i = 0; i < 8; ++i) p.bits[i] = static_cast<unsigned char>(i % 4 == 3 ? 100 : 200 + i);
    EXPECT_EQ(p.compose_alpha(c.a), 1);
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(p.bits[i], i % 4 == 3 ? c.want32 : 200 + i) << int(c.a) << " byte " << i;
  }
}

// The rectangle is left, top, right, bottom, with right and bottom exclusive. Both bitmaps must
// agree in stride as well as size, and a mismatch leaves the destination untouched.
TEST(KRBmp, CopyRectCopiesTheClippedPartBetweenEqualBitmaps) {
  auto fill = [](CKRBmp32& b, unsigned char v) {
    std::fill(b.bits, b.bits + int64_t{b.height} * b.stride, v);
  };
  CKRBmp32 src(4, 3), dst(4, 3), wide(4, 3, 20);
  fill(src, 1);
  fill(dst, 0);
  fill(wide, 0);
  wide.copy_rect(&src, {0, 0, 4, 3});  // different strides: nothing
  for (int i = 0; i < 60; ++i) ASSERT_EQ(wide.bits[i], 0);

  dst.copy_rect(&src, {2, -5, 99, 2});  // clipped to columns 2..3, rows 0..1
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(dst.bits[y * 16 + x * 4 + k], (x >= 2 && y <= 1) ? 1 : 0) << x << "," << y;

  // Left 3 lies beyond right 2 and top 3 equals the height, so neither axis has anything to copy.
  // The byte checked next belongs to the last pixel, (3, 2), which the previous copy did not
  // reach.
  dst.copy_rect(&src, {3, 3, 2, 9});  // empty after clipping
  EXPECT_EQ(dst.bits[2 * 16 + 3 * 4], 0);
  dst.copy_rect(&src, {-1, -1, 10, 10});  // the whole bitmap
  for (int i = 0; i < 48; ++i) ASSERT_EQ(dst.bits[i], 1);
}

}  // namespace
