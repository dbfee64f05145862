// Bitmap scaling. Expected pixels are worked out by hand from the fixed-point
// formulas (1/4096 weights, truncating), not recomputed with the code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KRBase.h"
#include "KRBmp.h"
#include "KRDivide.h"

namespace {

using Rows = std::vector<std::vector<int>>;

// Runs the three scaling qualities on small bitmaps and compares the results with written-out
// tables or, for the normal quality, with a per-pixel reference; KRDivider and KRFraction are
// checked against real division. make and filled turn rows of numbers into bitmaps and read turns
// a bitmap back into rows, so one table can serve both pixel sizes. Table destinations start at
// 99, which makes an untouched pixel visible. Some tests replace the provider and block list in
// the global g_heaps; these have to be put back before a fatal assertion can leave the test.
constexpr int64_t kOne = 0x4000000;
// Truncates toward zero: 0.5 becomes 0x2000000, and 1.0 / kOne becomes raw value 1, the smallest
// positive factor.
KRFIX64 fx(double v) { return KRFIX64::raw(static_cast<int64_t>(v * kOne)); }

// One byte per pixel for CKRBmp8; for CKRBmp32 the four bytes of a pixel
// are v, v + 1, v + 2, v + 3, so a channel mix-up shows.
std::unique_ptr<CKRBmp> make(bool wide, const Rows& rows) {
  // The rows must not be empty and must all be as long as the first. In the wide form values have
  // to stay at 252 or below, or v + 3 wraps and read reports the pixel as mixed up.
  const int w = static_cast<int>(rows[0].size()), h = static_cast<int>(rows.size());
  std::unique_ptr<CKRBmp> b;
  if (wide)
    b = std::make_unique<CKRBmp32>(w, h);
  else
    b = std::make_unique<CKRBmp8>(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (wide)
        for (int k = 0; k < 4; ++k)
          b->bits[y * b->stride + 4 * x + k] = static_cast<unsigned char>(rows[y][x] + k);
      else
        b->bits[y * b->stride + x] = static_cast<unsigned char>(rows[y][x]);
  return b;
}

// In the wide form a fill of 99 stores 99, 100, 101, 102, which read returns as 99.
std::unique_ptr<CKRBmp> filled(bool wide, int w, int h, int v) {
  return make(wide, Rows(h, std::vector<int>(w, v)));
}

// Channel 0 of every pixel; for CKRBmp32 also checks that channel k is
// channel 0 + k (the test sources keep their channels in step) or that all
// four are equal (fills, cleared pixels).
Rows read(const CKRBmp& b) {
  Rows r(b.height, std::vector<int>(b.width));
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x) {
      const unsigned char* p = b.bits + y * b.stride + x * (b.bpp / 8);
      r[y][x] = p[0];
      if (b.bpp == 32) {
        const bool stepped = p[1] == p[0] + 1 && p[2] == p[0] + 2 && p[3] == p[0] + 3;
        // Needed for results such as the "tiny y" case, where no row gathers any weight and all
        // four channels come out as 0 instead of in steps.
        const bool equal = p[1] == p[0] && p[2] == p[0] && p[3] == p[0];
        if (!stepped && !equal) r[y][x] = -1000;  // shows up in the diff
      }
    }
  return r;
}

std::string show(const Rows& r) {
  std::string s;
  for (const auto& row : r) {
    s += "{";
    for (int v : row) s += std::to_string(v) + ",";
    s += "} ";
  }
  return s;
}

struct BestCase {
  const char* what;
  Rows src;
  double sx, sy;
  _KRPOINT at;
  int dw, dh;
  Rows want;  // destination prefilled with 99
};

void runBest(bool wide, const BestCase& c) {
  auto src = make(wide, c.src);
  auto dst = filled(wide, c.dw, c.dh, 99);
  // 1 means the call was valid, not that pixels were drawn: the case that is clipped away expects
  // it too.
  EXPECT_EQ(src->bmp_scale_best_to(fx(c.sx), fx(c.sy), c.at, dst.get()), 1) << c.what;
  EXPECT_EQ(read(*dst), c.want) << c.what << (wide ? " (32-bit) " : " (8-bit) ")
                                << show(read(*dst));
}

// Cases whose values every channel of both classes share.
const BestCase kBothClasses[] = {
    {"copy at 1.0", {{1, 2, 3}, {4, 5, 6}}, 1.0, 1.0, {0, 0}, 3, 2, {{1, 2, 3}, {4, 5, 6}}},
    {"enlarge x2", {{0, 200}}, 2.0, 1.0, {0, 0}, 4, 1, {{0, 100, 200, 200}}},
    {"shrink x0.5", {{0, 200, 200, 0}}, 0.5, 1.0, {0, 0}, 2, 1, {{100, 100}}},
    {"clip left at x4",
     {{10, 20, 30}},
     4.0,
     1.0,
     {-3, 0},
     12,
     1,
     {{10, 12, 15, 17, 20, 22, 25, 27, 30, 99, 99, 99}}},
    {"mirror x", {{1, 2, 3}}, -1.0, 1.0, {0, 0}, 3, 1, {{3, 2, 1}}},
    {"mirror x enlarged", {{0, 200}}, -2.0, 1.0, {0, 0}, 4, 1, {{200, 200, 100, 0}}},
    {"mirror y", {{1}, {2}, {3}}, 1.0, -1.0, {0, 0}, 1, 3, {{3}, {2}, {1}}},
    {"shrink rows: the last row repeats",
     {{100}, {200}, {60}},
     1.0,
     0.5,
     {0, 0},
     1,
     2,
     {{150}, {150}}},
    {"tiny x: one column of the last pixel",
     {{10, 20, 30}},
     1.0 / kOne,
     1.0,
     {0, 0},
     2,
     1,
     {{30, 99}}},
    {"tiny y: nothing accumulates past a row",
     {{10}, {20}},
     1.0,
     1.0 / kOne,
     {0, 0},
     1,
     2,
     {{0}, {99}}},
    {"above 4096: t = 0 keeps the first pixel",
     {{10, 20}},
     5000.0,
     1.0,
     {0, 0},
     5,
     1,
     {{10, 10, 10, 10, 10}}},
    {"clipped away", {{10, 20}}, 2.0, 2.0, {-4, 0}, 3, 2, {{99, 99, 99}, {99, 99, 99}}},
};

// In "clip left at x4" the image spans columns -3 to 8, so nine columns show. The three hidden
// columns are less than one source pixel, so none is cut and the walk starts at 10 with a step of
// 1024 / 4096: 10, 12.5, 15, 17.5 truncate to 10, 12, 15, 17. Columns 9 to 11 keep their 99.
TEST(BestScale, ValuesInBothClasses) {
  for (const BestCase& c : kBothClasses) {
    runBest(false, c);
    runBest(true, c);
  }
}

// The 8-bit enlarging pass for sy > 0 places a row's crossing at its end;
// the 32-bit passes and the mirrored one at its start, one row later.
TEST(BestScale, VerticalEnlargeCrossingTests) {
  // The step is 2048 of 4096. The second output row completes the first source row with a share of
  // 0 for the next one, so it is still 0, and the third is already 200.
  const BestCase endTest[] = {
      {"2 rows x2", {{0}, {200}}, 1.0, 2.0, {0, 0}, 1, 4, {{0}, {0}, {200}, {200}}},
      {"3 rows x2", {{0}, {200}, {0}}, 1.0, 2.0, {0, 0}, 1, 6, {{0}, {0}, {200}, {200}, {0}, {0}}},
  };
  for (const BestCase& c : endTest) runBest(false, c);
  // Here the blend waits until the position stands at 4096, which is at the third output row. The
  // new row's share there is 0, so 200 first appears in the fourth.
  const BestCase startTest[] = {
      {"2 rows x2", {{0}, {200}}, 1.0, 2.0, {0, 0}, 1, 4, {{0}, {0}, {0}, {200}}},
      {"3 rows x2", {{0}, {200}, {0}}, 1.0, 2.0, {0, 0}, 1, 6, {{0}, {0}, {0}, {200}, {200}, {0}}},
  };
  for (const BestCase& c : startTest) runBest(true, c);
  // Mirrored: the walk of the start test, written from the bottom up.
  const BestCase mirrored = {"2 rows x-2",          {{0}, {200}}, 1.0, -2.0, {0, 0}, 1, 4,
                             {{200}, {0}, {0}, {0}}};
  // With a negative sy both classes share one expectation, unlike above.
  runBest(false, mirrored);
  runBest(true, mirrored);
}

TEST(BestScale, SixteenRowsToFiftyTwoEndOnTheLastRow) {
  Rows src;
  for (int i = 0; i < 16; ++i) src.push_back({10 * i});
  auto b = make(false, src);
  CKRBmp8 dst(1, 52);
  // The step is 4096 / 3.25, truncated to 1260. Source row 15 begins at 15 * 4096 = 61440, which
  // the 49th step passes (49 * 1260 = 61740), so the last three output rows are plain 150.
  ASSERT_EQ(b->bmp_scale_best_to(fx(1.0), fx(3.25), {0, 0}, &dst), 1);
  EXPECT_EQ(dst.bits[0], 0);
  EXPECT_EQ(dst.bits[51 * dst.stride], 150);
  // A rising source must not fall anywhere in the result; a wrong weight at a row crossing would
  // show as a dip.
  for (int y = 1; y < 52; ++y) EXPECT_GE(dst.bits[y * dst.stride], dst.bits[(y - 1) * dst.stride]);
}

TEST(BestScale, ISwapsRedAndBlue) {
  CKRBmp32 src(1, 1), dst(1, 1);
  const unsigned char px[4] = {1, 2, 3, 4};
  std::memcpy(src.bits, px, 4);
  ASSERT_EQ(src.bmp_iscale_best_to(fx(1), fx(1), {0, 0}, &dst), 1);
  EXPECT_EQ(std::vector<int>(dst.bits, dst.bits + 4), (std::vector<int>{3, 2, 1, 4}));
  // Enlarging and mirrored passes swap too.
  CKRBmp32 big(2, 2);
  // A source of one pixel leaves nothing to interpolate, so the four results are the same pixel.
  // Reading at 4 * i takes the two rows to be adjacent, 8 bytes apart.
  ASSERT_EQ(src.bmp_iscale_best_to(fx(-2), fx(-2), {0, 0}, &big), 1);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(std::vector<int>(big.bits + 4 * i, big.bits + 4 * i + 4),
              (std::vector<int>{3, 2, 1, 4}));
}

TEST(BestScale, RefusesOtherFormatsAndDrawsNothingForAZeroFactor) {
  auto s8 = filled(false, 2, 2, 5);
  auto s32 = filled(true, 2, 2, 5);
  auto d8 = filled(false, 4, 4, 99);
  auto d32 = filled(true, 4, 4, 99);
  // Source and destination must have the same pixel size; a mismatch in either direction is
  // refused with 0.
  EXPECT_EQ(s8->bmp_scale_best_to(fx(1), fx(1), {0, 0}, d32.get()), 0);
  EXPECT_EQ(s32->bmp_scale_best_to(fx(1), fx(1), {0, 0}, d8.get()), 0);
  EXPECT_EQ(static_cast<CKRBmp32*>(s32.get())->bmp_iscale_best_to(fx(1), fx(1), {0, 0}, d8.get()),
            0);
  EXPECT_EQ(s8->bmp_scale_best_to(fx(1), fx(1), {0, 0}, nullptr), 0);
  // 65536 * 32768 is 2^31, one more than a signed 32-bit int holds. The two calls below expect a
  // refusal with this bitmap as destination and as source.
  CKRBmp8 noBits(65536, 32768);
  EXPECT_EQ(s8->bmp_scale_best_to(fx(1), fx(1), {0, 0}, &noBits), 0);
  EXPECT_EQ(noBits.bmp_scale_best_to(fx(1), fx(1), {0, 0}, d8.get()), 0);
  // A zero factor is an empty drawing and not a refusal, hence 1. The reads that follow cover the
  // refused calls as well: none of them may have touched a pixel.
  EXPECT_EQ(s8->bmp_scale_best_to(fx(0), fx(1), {0, 0}, d8.get()), 1);
  EXPECT_EQ(s32->bmp_scale_best_to(fx(1), fx(0), {0, 0}, d32.get()), 1);
  EXPECT_EQ(read(*d8), Rows(4, std::vector<int>(4, 99)));
  EXPECT_EQ(read(*d32), Rows(4, std::vector<int>(4, 99)));
}

// Each edge crossed by each factor: everything outside the visible part of
// the image stays as it was, everything inside is drawn.
TEST(BestScale, NothingOutsideTheVisiblePartChanges) {
  // The destination is 10 x 10. At factor 2 the image is 8 pixels wide and each place runs over
  // one edge; at 0.5 it is 2 wide, so -3 puts it wholly outside and 8 lets it just fit.
  const _KRPOINT places[] = {{-3, 2}, {8, 2}, {2, -3}, {2, 8}};
  const double factors[] = {0.5, 2.0, -0.5, -2.0};
  for (bool wide : {false, true})
    for (const _KRPOINT& at : places)
      for (double f : factors) {
        auto src =
            make(wide, {{7, 9, 11, 13}, {15, 17, 19, 21}, {23, 25, 27, 29}, {31, 33, 35, 37}});
        auto dst = filled(wide, 10, 10, 99);
        ASSERT_EQ(src->bmp_scale_best_to(fx(f), fx(f), at, dst.get()), 1);
        const int ext = f == 0.5 || f == -0.5 ? 2 : 8;
        const Rows got = read(*dst);
        for (int y = 0; y < 10; ++y)
          for (int x = 0; x < 10; ++x) {
            const bool inside = x >= at.x && x < at.x + ext && y >= at.y && y < at.y + ext;
            // Weighted means stay within the source's range of 7 to 37, and 99 lies outside it, so
            // an untouched pixel cannot pass for a drawn one.
            if (inside)
              EXPECT_TRUE(got[y][x] >= 7 && got[y][x] <= 37)
                  << wide << " at " << at.x << "," << at.y << " f " << f << " (" << x << "," << y
                  << ") = " << got[y][x];
            else
              EXPECT_EQ(got[y][x], 99) << wide << " at " << at.x << "," << at.y << " f " << f
                                       << " (" << x << "," << y << ")";
          }
      }
}

// Records every request and hands out exactly what it needs: n + 48 bytes.
struct ExactProvider {
  // Static, because the heap is handed a plain function address with no object behind it. The sum
  // is not reset, so a second test using this struct would start from the earlier total.
  static inline int requested = 0;
  // Owns the memory handed out. It has to outlive the heap's use of it, so it is cleared only
  // after the block list has been taken apart.
  static inline std::vector<std::unique_ptr<unsigned char[]>> blocks;
  static void give(int n, void** block, int* length) {
    requested += n;
    blocks.emplace_back(new unsigned char[n + 48]);
    *block = blocks.back().get();
    *length = n + 48;
  }
};

TEST(BestScale, TwoAccumulatorLinesWhateverTheHeight) {
  CKRBmp8 src(100, 10000), dst(100, 5000);
  // Averages of a constant source are 3 again, so the pixel checked at the end shows that the last
  // row was reached.
  std::memset(src.bits, 3, size_t(src.stride) * src.height);
  KRHeapProvider savedCallback = g_heaps.callback;
  _KRHEAPBLOCK *savedHead = g_heaps.head, *savedTail = g_heaps.tail;
  g_heaps.callback = &ExactProvider::give;
  // With an empty list no block left from an earlier test can serve the request, so the provider
  // sees it.
  g_heaps.head = g_heaps.tail = nullptr;
  const int result = src.bmp_scale_best_to(fx(1.0), fx(0.5), {0, 0}, &dst);
  // Two lines of 100 sums at 4 bytes each make 800 bytes. A buffer that grew with the 10000 source
  // rows or the 5000 result rows would ask for more.
  EXPECT_EQ(ExactProvider::requested, 800);
  int blocks = 0;
  // The list was built during this test alone, so its records are deleted here, before the saved
  // list returns. free equal to size shows that the lines were given back.
  for (_KRHEAPBLOCK* b = g_heaps.head; b;) {
    ++blocks;
    EXPECT_EQ(b->free, b->size);
    _KRHEAPBLOCK* next = b->next;
    delete b;
    b = next;
  }
  // g_heaps is shared by the whole program, so the earlier provider and list must be back before
  // other code allocates.
  g_heaps.callback = savedCallback;
  g_heaps.head = savedHead;
  g_heaps.tail = savedTail;
  ExactProvider::blocks.clear();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(blocks, 1);
  EXPECT_EQ(dst.bits[4999 * dst.stride + 99], 3);
}

// The reciprocal's error grows with the dividend, so for every divisor the
// top two residue cycles of the range decide; a few divisors run the whole
// range. The vector form splits the product and must agree lane by lane.
TEST(KRDividerTest, MatchesDivisionOverTheReachableRange) {
  using Lanes = uint32_t __attribute__((vector_size(16)));
  constexpr uint32_t top = KRDivider::kMaxDividend;
  auto check = [](const KRDivider& div, uint32_t x, uint32_t d) {
    // The lanes hold different values so that a mix-up between them shows: x = 7 and d = 2 give
    // lanes 7, 4, 2, 0 and quotients 3, 2, 1, 0.
    const Lanes q = div.lanes(Lanes{x, x - x / 2, x / 3, 0});
    return div(x) == x / d && q[0] == x / d && q[1] == (x - x / 2) / d && q[2] == x / 3 / d &&
           q[3] == 0;
  };
  for (uint32_t d = 1; d <= KRDivider::kMaxDivisor; ++d) {
    const KRDivider div(d);
    // kMaxDividend has to be at least 2 * kMaxDivisor, or the start would wrap around below zero,
    // and below the largest uint32_t, or x <= top would hold forever.
    for (uint32_t x = top - 2 * d; x <= top; ++x) ASSERT_TRUE(check(div, x, d)) << x << " / " << d;
  }
  for (uint32_t d : {1u, 3u, 7u, 255u, 2047u, 2049u, 4095u, 4096u}) {
    const KRDivider div(d);
    for (uint32_t x = 0; x <= top; ++x) ASSERT_TRUE(check(div, x, d)) << x << " / " << d;
  }
  // A weight of 0 (a factor below 2^-12) divides to 0 instead of trapping.
  EXPECT_EQ(KRDivider(0)(top), 0u);
  EXPECT_EQ(KRDivider(0).lanes(Lanes{top, 1, 2, 3})[0], 0u);
}

// p × R >> 20 is p × r / f for every byte p as long as R overshoots
// r × 2^20 / f by less than 2^20 / (255 f): checked for every weight f and
// every r below it; a few weights also against the division for every p.
TEST(KRFractionTest, MatchesDivisionForEveryByte) {
  for (uint64_t f = 1; f <= 4096; ++f) {
    const KRFraction part(static_cast<uint32_t>(f));
    for (uint64_t r = 0; r < f; ++r) {
      // Why this bound is enough: p * r / f has a fractional part of at most 1 - 1 / f, so an
      // excess below 1 / f cannot reach the next integer. For r = 1 and f = 3 the smallest R that
      // passes is 349526: 3 * R exceeds 2^20 by 2, and 2 * 255 is far below 2^20.
      const uint64_t over = part.of(static_cast<uint32_t>(r)) * f;
      ASSERT_GE(over, r << 20) << r << " / " << f;
      ASSERT_LT((over - (r << 20)) * 255, uint64_t{1} << 20) << r << " / " << f;
    }
  }
  for (uint32_t f : {1u, 3u, 1664u, 2048u, 3153u, 4095u, 4096u}) {
    const KRFraction part(f);
    // For r below f the product p * R stays under 2^28, so 32-bit arithmetic holds it without
    // overflow.
    for (uint32_t r = 0; r < f; ++r)
      for (uint32_t p = 0; p <= 255; ++p)
        ASSERT_EQ(p * part.of(r) >> 20, p * r / f) << p << " * " << r << " / " << f;
  }
}

// Without its accumulator lines the best quality draws nothing and says so.
TEST(BestScale, FailedAccumulatorAllocationReturnsZero) {
  // The third argument sets the destination stride to 100, so its four rows fill exactly 400 bytes
  // and can be set and checked as one block.
  CKRBmp8 src(100, 4), dst(100, 4, 100);
  std::memset(src.bits, 3, size_t(src.stride) * 4);
  std::memset(dst.bits, 99, 400);
  KRHeapProvider savedCallback = g_heaps.callback;
  _KRHEAPBLOCK *savedHead = g_heaps.head, *savedTail = g_heaps.tail;
  g_heaps.callback = [](int, void**, int*) {};  // hands out nothing
  g_heaps.head = g_heaps.tail = nullptr;
  // At factor 1.0 the result would be a plain copy, yet the best quality is expected to need its
  // lines even then, and so to fail.
  const int result = src.bmp_scale_best_to(fx(1.0), fx(1.0), {0, 0}, &dst);
  // Restored before the checks, because a failing ASSERT leaves the function at once and would
  // keep the starved heap in place for later tests.
  g_heaps.callback = savedCallback;
  g_heaps.head = savedHead;
  g_heaps.tail = savedTail;
  EXPECT_EQ(result, 0);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(dst.bits[i], 99) << i;
}

// ---------------------------------------------------------------------------
// Fast and normal qualities

enum class Q { Fast, Normal, Best };

// Lets one loop run through the qualities with factors given as doubles. dst is passed on
// unchanged, null included, which the refusal test makes use of.
int scale(Q q, const CKRBmp& src, double sx, double sy, _KRPOINT at, CKRBmp* dst) {
  switch (q) {
    case Q::Fast:
      return src.bmp_scale_fast_to(fx(sx), fx(sy), at, dst);
    case Q::Normal:
      return src.bmp_scale_normal_to(fx(sx), fx(sy), at, dst);
    default:
      return src.bmp_scale_best_to(fx(sx), fx(sy), at, dst);
  }
}

// The two qualities need separate expectations: they differ in enlargements and in how they treat
// a partly hidden source pixel.
struct FastNormalCase {
  const char* what;
  Rows src;
  double sx, sy;
  _KRPOINT at;
  int dw, dh;
  Rows fast, normal;  // destination prefilled with 99
};

// At x2 fast repeats pixels while normal moves half a pixel at a time: 10, 15, 20, 25, 30, then 30
// again for want of a neighbour. In "clip left at x4" normal keeps the partly hidden 10 and fills
// nine columns; fast drops it, draws two pixels of four columns and leaves the ninth visible
// column at 99. Mirrored x2 starts at the right end of the source and writes left to right, hence
// 200, 100, 0, 0 where the best quality has 200, 200, 100, 0. Shrinking picks pixels and does not
// average.
const FastNormalCase kFastNormal[] = {
    {"copy at 1.0",
     {{1, 2, 3}, {4, 5, 6}},
     1,
     1,
     {0, 0},
     3,
     2,
     {{1, 2, 3}, {4, 5, 6}},
     {{1, 2, 3}, {4, 5, 6}}},
    {"x2",
     {{10, 20, 30}},
     2,
     1,
     {0, 0},
     6,
     1,
     {{10, 10, 20, 20, 30, 30}},
     {{10, 15, 20, 25, 30, 30}}},
    {"x0.5", {{0, 200, 200, 0}}, 0.5, 1, {0, 0}, 2, 1, {{0, 200}}, {{0, 200}}},
    {"clip left at x4",
     {{10, 20, 30}},
     4,
     1,
     {-3, 0},
     12,
     1,
     {{20, 20, 20, 20, 30, 30, 30, 30, 99, 99, 99, 99}},
     {{10, 12, 15, 17, 20, 22, 25, 27, 30, 99, 99, 99}}},
    {"mirror x", {{1, 2, 3}}, -1, 1, {0, 0}, 3, 1, {{3, 2, 1}}, {{3, 2, 1}}},
    {"mirror x2", {{0, 200}}, -2, 1, {0, 0}, 4, 1, {{200, 200, 0, 0}}, {{200, 100, 0, 0}}},
    {"mirror y", {{1}, {2}, {3}}, 1, -1, {0, 0}, 1, 3, {{3}, {2}, {1}}, {{3}, {2}, {1}}},
    {"2-D x2",
     {{0, 200}, {200, 0}},
     2,
     2,
     {0, 0},
     4,
     4,
     {{0, 0, 200, 200}, {0, 0, 200, 200}, {200, 200, 0, 0}, {200, 200, 0, 0}},
     {{0, 100, 200, 200}, {100, 100, 100, 100}, {200, 100, 0, 0}, {200, 100, 0, 0}}},
    {"one source column: no vertical blend",
     {{0}, {200}},
     1,
     2,
     {0, 0},
     1,
     4,
     {{0}, {0}, {200}, {200}},
     {{0}, {0}, {200}, {200}}},
    {"one source column repeats",
     {{5}, {9}},
     3,
     1,
     {0, 0},
     3,
     2,
     {{5, 5, 5}, {9, 9, 9}},
     {{5, 5, 5}, {9, 9, 9}}},
    {"one source row fills every row",
     {{10, 20}},
     1,
     3,
     {0, 0},
     2,
     3,
     {{10, 20}, {10, 20}, {10, 20}},
     {{10, 20}, {10, 20}, {10, 20}}},
    {"one visible column takes each row's first pixel",
     {{10, 99, 99, 99}, {30, 99, 99, 99}},
     0.5,
     2,
     {0, 0},
     1,
     4,
     {{10}, {10}, {30}, {30}},
     {{10}, {10}, {30}, {30}}},
    {"rows stop where the source ends",
     {{1}, {2}, {3}},
     1,
     4,
     {0, -3},
     1,
     10,
     {{2}, {2}, {2}, {2}, {3}, {3}, {3}, {3}, {99}, {99}},
     {{1}, {1}, {1}, {1}, {2}, {2}, {2}, {2}, {3}, {99}}},
    {"tiny factor: one pixel", {{10, 20, 30}}, 1.0 / kOne, 1, {0, 0}, 2, 1, {{10, 99}}, {{10, 99}}},
    {"above 65536: the first pixel throughout",
     {{10, 20}},
     70000,
     1,
     {0, 0},
     3,
     1,
     {{10, 10, 10}},
     {{10, 10, 10}}},
    {"zero factor draws nothing", {{10, 20}}, 0, 1, {0, 0}, 2, 1, {{99, 99}}, {{99, 99}}},
};

TEST(FastNormalScale, ValuesInBothClasses) {
  for (const FastNormalCase& c : kFastNormal)
    for (bool wide : {false, true})
      for (Q q : {Q::Fast, Q::Normal}) {
        auto src = make(wide, c.src);
        auto dst = filled(wide, c.dw, c.dh, 99);
        // The zero-factor case expects 1 too, with the destination left at 99.
        EXPECT_EQ(scale(q, *src, c.sx, c.sy, c.at, dst.get()), 1) << c.what;
        const Rows& want = q == Q::Fast ? c.fast : c.normal;
        EXPECT_EQ(read(*dst), want) << c.what << (q == Q::Fast ? " fast" : " normal")
                                    << (wide ? " 32-bit " : " 8-bit ") << show(read(*dst));
      }
}

TEST(FastNormalScale, ISwapsRedAndBlue) {
  CKRBmp32 src(2, 2), dst(4, 4);
  // All source pixels are equal, so blending cannot change the bytes and only their order is
  // tested.
  for (int i = 0; i < 4; ++i) {
    const unsigned char px[4] = {1, 2, 3, 4};
    std::memcpy(src.bits + 4 * i, px, 4);
  }
  EXPECT_EQ(src.bmp_iscale_fast_to(fx(1), fx(1), {0, 0}, &dst), 1);
  EXPECT_EQ(std::vector<int>(dst.bits, dst.bits + 4), (std::vector<int>{3, 2, 1, 4}));
  // Every row kind of the normal quality swaps: first, middle, last.
  EXPECT_EQ(src.bmp_iscale_normal_to(fx(2), fx(2), {0, 0}, &dst), 1);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(std::vector<int>(dst.bits + 4 * i, dst.bits + 4 * i + 4),
              (std::vector<int>{3, 2, 1, 4}))
        << i;
  EXPECT_EQ(src.bmp_iscale_normal_to(fx(-2), fx(-2), {0, 0}, &dst), 1);
  // At 16 bytes a row, byte 20 is column 1 of row 1, which is neither the first row nor the last.
  EXPECT_EQ(std::vector<int>(dst.bits + 20, dst.bits + 24), (std::vector<int>{3, 2, 1, 4}));
}

TEST(FastNormalScale, RefuseOtherFormats) {
  auto s32 = filled(true, 2, 2, 5);
  auto d8 = filled(false, 4, 4, 99);
  for (Q q : {Q::Fast, Q::Normal, Q::Best}) {
    EXPECT_EQ(scale(q, *s32, 2, 2, {0, 0}, d8.get()), 0);
    EXPECT_EQ(scale(q, *s32, 2, 2, {0, 0}, nullptr), 0);
  }
  EXPECT_EQ(static_cast<CKRBmp32*>(s32.get())->bmp_iscale_fast_to(fx(1), fx(1), {0, 0}, d8.get()),
            0);
  EXPECT_EQ(static_cast<CKRBmp32*>(s32.get())->bmp_iscale_normal_to(fx(1), fx(1), {0, 0}, d8.get()),
            0);
  // None of the refused calls may have drawn anything before returning 0.
  EXPECT_EQ(read(*d8), Rows(4, std::vector<int>(4, 99)));
}

// Each edge crossed by each factor at each quality: nothing outside the
// image's extent changes; normal draws all of it, fast may stop early.
TEST(FastNormalScale, NothingOutsideTheVisiblePartChanges) {
  // The last placement cuts both axes at once, which the best-quality test does not try.
  const _KRPOINT places[] = {{-3, 2}, {8, 2}, {2, -3}, {2, 8}, {-3, -3}};
  const double factors[] = {0.5, 2.0, -0.5, -2.0};
  for (Q q : {Q::Fast, Q::Normal})
    for (bool wide : {false, true})
      for (const _KRPOINT& at : places)
        for (double f : factors) {
          auto src =
              make(wide, {{7, 9, 11, 13}, {15, 17, 19, 21}, {23, 25, 27, 29}, {31, 33, 35, 37}});
          auto dst = filled(wide, 10, 10, 99);
          ASSERT_EQ(scale(q, *src, f, f, at, dst.get()), 1);
          const int ext = f == 0.5 || f == -0.5 ? 2 : 8;
          const Rows got = read(*dst);
          for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x) {
              const bool inside = x >= at.x && x < at.x + ext && y >= at.y && y < at.y + ext;
              const int v = got[y][x];
              // Inside the extent fast may leave 99 where dropping a partly hidden pixel costs it
              // a strip, as in the clipped case of the table. Any other value outside 7 to 37 is
              // an error for both qualities.
              const bool drawn = v >= 7 && v <= 37;
              if (!inside)
                EXPECT_EQ(v, 99) << int(q) << wide << " at " << at.x << "," << at.y << " f " << f
                                 << " (" << x << "," << y << ")";
              else
                EXPECT_TRUE(drawn || (q == Q::Fast && v == 99))
                    << int(q) << wide << " at " << at.x << "," << at.y << " f " << f << " (" << x
                    << "," << y << ") = " << v;
            }
        }
}

// The normal quality per pixel and channel, straight from its formulas: none
// of the library's shortcuts (blends shared between pixels, the in-range run
// counted once, vector lanes, steps without a fraction).
struct NormalAxis {
  int64_t dst0 = 0, count = 0;  // visible destination columns (rows)
  int64_t first = 0, cols = 0;  // visible source columns (rows), from the low address
  uint64_t step = 0;            // 16.16
};

bool normalAxis(const KRFIX64& s, int size, int at, int dstSize, NormalAxis& ax) {
  const KRFIX64 as = KRFIX64::raw(s.value < 0 ? -s.value : s.value);
  // Rounds up, so a nonzero factor covers at least one pixel: raw value 1 with size 3 gives (3 +
  // 2^26 - 1) / 2^26 = 1.
  const int64_t w = (as.value * size + kOne - 1) / kOne;
  ax.dst0 = std::max<int64_t>(at, 0);
  ax.count = std::min<int64_t>(int64_t{at} + w, dstSize) - ax.dst0;
  if (ax.count <= 0) return false;
  int64_t cutStart = 0, cutEnd = 0;
  if (at < 0) cutStart = (KRFIX64::from_int(-at) / as).floor();
  if (at + w > dstSize) cutEnd = (KRFIX64::from_int(at + w - dstSize) / as).floor();
  cutStart = std::clamp<int64_t>(cutStart, 0, size);
  cutEnd = std::clamp<int64_t>(cutEnd, 0, size);
  ax.cols = size - cutStart - cutEnd;
  // first counts from the low address, so a mirrored axis skips there what was cut at the end
  // edge.
  ax.first = s.value < 0 ? cutEnd : cutStart;
  // Source pixels per destination pixel in 1/65536: factor 2 gives 2^52 / 2^27 = 2^25, and >> 10
  // leaves 32768. Factors above 65536 give 0 and stay on the first pixel.
  ax.step = ((uint64_t{1} << 52) / static_cast<uint64_t>(as.value)) >> 10;
  return ax.cols > 0;
}

std::vector<unsigned char> normalReference(const CKRBmp& src, bool swap, const KRFIX64& sx,
                                           const KRFIX64& sy, _KRPOINT at, const CKRBmp& dst) {
  // Starts from the bytes dst holds now, so the reference has to run before the library draws.
  // Pixels it does not write, and row padding, carry over unchanged.
  std::vector<unsigned char> out(dst.bits, dst.bits + size_t(dst.stride) * dst.height);
  const int C = src.bpp / 8;
  NormalAxis h, v;
  // Zero factors are caught first because normalAxis divides by the factor; the || chain stops
  // before calling it.
  if (sx.value == 0 || sy.value == 0 || !normalAxis(sx, src.width, at.x, dst.width, h) ||
      !normalAxis(sy, src.height, at.y, dst.height, v))
    return out;
  // Channel c of visible row r, column k counted in walking direction.
  auto px = [&](int64_t r, int64_t k, int c) -> uint64_t {
    // Columns are mirrored on the reading side, so their fraction is measured from the left edge
    // of the visible result. Rows are mirrored on the writing side, through y.
    const int64_t x = h.first + (sx.value < 0 ? h.cols - 1 - k : k);
    return src.bits[(v.first + r) * src.stride + x * C + c];
  };
  // One visible column, in the source or in the result, rules out blending between rows: {0},
  // {200} at twice the height gives 0, 0, 200, 200 with no 100 between them.
  const bool plain = h.count == 1 || h.cols == 1;
  for (int64_t n = 0; n < v.count; ++n) {
    const uint64_t ypos = n * v.step;
    int64_t r = static_cast<int64_t>(ypos >> 16);
    const uint64_t fv = ypos & 0xFFFF;
    // The last output row takes source row r alone, even when ypos has a fraction.
    bool mid = !plain && n != v.count - 1;
    if (v.cols == 1) {
      r = 0;
      mid = false;
    } else if (r >= v.cols - 1) {
      // Row r + 1 would lie past the visible rows, so the position is held on the last one and mid
      // keeps vert from reading further.
      r = v.cols - 1;
      mid = false;
    }
    const int64_t y = sy.value < 0 ? v.dst0 + v.count - 1 - n : v.dst0 + n;
    for (int64_t i = 0; i < h.count; ++i) {
      const uint64_t xpos = i * h.step;
      const int64_t k = static_cast<int64_t>(xpos >> 16);
      const uint64_t a = xpos & 0xFFFF;
      for (int c = 0; c < C; ++c) {
        auto vert = [&](int64_t kk) { return px(r, kk, c) * (65536 - fv) + px(r + 1, kk, c) * fv; };
        uint64_t value;
        // There is no right neighbour at or beyond the last visible column, so its value is
        // repeated, still blended between rows where mid allows it.
        if (k >= h.cols - 1)
          value = mid ? vert(h.cols - 1) >> 16 : px(r, h.cols - 1, c);
        else if (mid)
          value = ((vert(k) >> 8) * (65536 - a) + (vert(k + 1) >> 8) * a) >> 24;
        else
          value = (px(r, k, c) * (65536 - a) + px(r, k + 1, c) * a) >> 16;
        // 2 - c exchanges channels 0 and 2; channels 1 and 3 stay where they are.
        const int oc = swap && c != 1 && c != 3 ? 2 - c : c;
        out[y * dst.stride + (h.dst0 + i) * C + oc] = static_cast<unsigned char>(value);
      }
    }
  }
  return out;
}

// Random sizes, strides, factors (with and without a fraction, both signs)
// and placements in both classes and the R,G,B,A form. The second round
// refuses every large allocation: the result must not change.
TEST(FastNormalScale, NormalMatchesAPlainReference) {
  std::mt19937 rng(20261217);
  // Both ends are included: pick(0, 3) gives 0, 1, 2 or 3.
  auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % unsigned(hi - lo + 1)); };
  // 0.5, 1 / 3 and 0.25 give steps of exactly 2, 3 and 4 source pixels, while 1.5, 2.0 and 3.0
  // leave a fraction to blend with.
  const double whole[] = {0.5, 1.0, 1.5, 2.0, 1.0 / 3, 0.25, 3.0};
  auto factor = [&] {
    const double f = rng() % 2 ? whole[rng() % 7] : pick(50, 5000) / 1000.0;
    return fx(rng() % 4 == 0 ? -f : f);
  };
  for (bool starved : {false, true})
    for (int t = 0; t < 900; ++t) {
      const int kind = t % 3;  // 8-bit, 32-bit, 32-bit swapped
      const int sw = starved ? pick(20, 40) : pick(1, 40), sh = pick(1, 10);
      const int dw = starved ? pick(70, 90) : pick(1, 90), dh = pick(1, 24);
      // The padding is added to the row's own bytes, so an 8-bit stride can be any number, such as
      // 37, and not just a multiple of 4.
      const int pad = pick(0, 3) * 4;
      std::unique_ptr<CKRBmp> src, dst;
      if (kind == 0) {
        src = std::make_unique<CKRBmp8>(sw, sh, sw + pad);
        dst = std::make_unique<CKRBmp8>(dw, dh, dw + pad);
      } else {
        src = std::make_unique<CKRBmp32>(sw, sh, 4 * sw + pad);
        dst = std::make_unique<CKRBmp32>(dw, dh, 4 * dw + pad);
      }
      for (int i = 0; i < src->stride * sh; ++i) src->bits[i] = static_cast<unsigned char>(rng());
      for (int i = 0; i < dst->stride * dh; ++i) dst->bits[i] = static_cast<unsigned char>(rng());
      const KRFIX64 sx = factor(), sy = factor();
      const _KRPOINT at{pick(-15, 15), pick(-15, 15)};
      const std::vector<unsigned char> want = normalReference(*src, kind == 2, sx, sy, at, *dst);

      KRHeapProvider savedCallback = g_heaps.callback;
      _KRHEAPBLOCK *savedHead = g_heaps.head, *savedTail = g_heaps.tail;
      if (starved) {
        g_heaps.callback = [](int, void**, int*) {};  // hands out nothing
        g_heaps.head = g_heaps.tail = nullptr;
      }
      const int result =
          kind == 2 ? static_cast<CKRBmp32&>(*src).bmp_iscale_normal_to(sx, sy, at, dst.get())
                    : src->bmp_scale_normal_to(sx, sy, at, dst.get());
      g_heaps.callback = savedCallback;
      g_heaps.head = savedHead;
      g_heaps.tail = savedTail;

      // Holds for the starved round as well: the best quality returns 0 without its lines, but the
      // normal quality has to finish the drawing.
      ASSERT_EQ(result, 1);
      // The copy spans stride * dh bytes, so a write into the padding between rows fails the
      // comparison too.
      const std::vector<unsigned char> got(dst->bits, dst->bits + size_t(dst->stride) * dh);
      ASSERT_EQ(got, want) << "case " << t << (starved ? " starved" : "") << " kind " << kind
                           << ": " << sw << "x" << sh << " -> " << dw << "x" << dh << " sx "
                           << sx.value << " sy " << sy.value << " at " << at.x << "," << at.y;
    }
}

}  // namespace
