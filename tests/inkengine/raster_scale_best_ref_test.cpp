// Best-quality scaling against a plain reference: the same integer
// arithmetic written one channel and one element at a time, with real
// divisions. The library's vector kernels must give the same bytes for every
// size, factor (mirrored included) and placement, in both classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "KRBase.h"
#include "KRBmp.h"

namespace {

// Recomputes a best-quality scale the slow way and requires the library to have written the same
// bytes. axisOf clips one axis and picks the visible source run; refBest then has refLine spread
// source rows horizontally into a line of sums, combines the lines vertically and stores the
// results through put. The lines cur and nxt carry state from row to row, and refLine adds into
// them, so a line has to be zero or hold a wanted carry before a row is scanned into it. The test
// gives both sides the same noise as destination, so untouched bytes are compared as well.
constexpr uint32_t kUnit = 4096;

struct Axis {
  int dst0 = 0, count = 0;  // visible destination part
  int first = 0, run = 0;   // visible source part, from the low memory end
};

// ceil(|s| × size), at least 1, clipped; whole source pixels cut at either edge.
bool axisOf(const KRFIX64& s, int size, int at, int dstSize, Axis& a) {
  const KRFIX64 as = KRFIX64::raw(s.value < 0 ? -s.value : s.value);
  const int64_t w = std::max<int64_t>((as * KRFIX64::from_int(size)).ceil(), 1);
  const int64_t start = std::max<int64_t>(at, 0), end = std::min<int64_t>(int64_t{at} + w, dstSize);
  if (end <= start) return false;
  int64_t cutStart = 0, cutEnd = 0;
  // Only source pixels lying wholly outside are cut. At factor 2 with at = -5, floor(5 / 2) = 2
  // pixels go and the half-hidden third one is kept, so the walk starts at its beginning and not
  // part way in.
  if (at < 0) cutStart = (KRFIX64::from_int(-int64_t{at}) / as).floor();
  if (at + w > dstSize) cutEnd = (KRFIX64::from_int(at + w - dstSize) / as).floor();
  cutStart = std::clamp<int64_t>(cutStart, 0, size);
  cutEnd = std::clamp<int64_t>(cutEnd, 0, size);
  a.dst0 = static_cast<int>(start);
  a.count = static_cast<int>(end - start);
  // With a negative factor the low-address end of the source lands on the far side of the
  // destination, so the pixels to skip there are the ones cut at the end edge.
  a.first = static_cast<int>(s.value < 0 ? cutEnd : cutStart);
  a.run = static_cast<int>(size - cutStart - cutEnd);
  return a.run > 0;
}

uint32_t shrinkWeight(const KRFIX64& s) {
  const uint64_t v = s.value < 0 ? -s.value : s.value;
  return static_cast<uint32_t>(std::min<uint64_t>(v >> 14, kUnit));
}
// Source step per destination pixel, the reciprocal of the factor in 1/4096: factor 2 gives 2^52 /
// 2^27 = 2^25, and >> 14 leaves 2048. A factor of 5000 gives 0, so the walk never leaves the first
// pixel. The raw factor must not be 0.
uint32_t enlargeWeight(const KRFIX64& s) {
  const uint64_t v = s.value < 0 ? -s.value : s.value;
  return static_cast<uint32_t>(std::min<uint64_t>(((uint64_t{1} << 52) / v) >> 14, kUnit));
}

// One source row of one channel added into the line; _neg fills from the end.
void refLine(const unsigned char* row, int srcw, int C, int c, std::vector<uint32_t>& line,
             int linew, const KRFIX64& sx) {
  auto at = [&](int i) -> uint32_t& {
    return line[size_t(C) * (sx.value < 0 ? linew - 1 - i : i) + c];
  };
  auto px = [&](int k) -> uint32_t { return row[C * k + c]; };
  const bool enlarge = sx.value > KRFIX64::kOne || sx.value < -KRFIX64::kOne;
  int i = 0;
  if (enlarge) {
    const uint32_t t = enlargeWeight(sx);
    uint32_t n = 0;
    // Pixel k + 1 is read, so blending stops before the last pixel. {0, 200} at factor 2 gives 0,
    // then (0 * 2048 + 200 * 2048) >> 12 = 100, and the tail loop adds the remaining 200s.
    for (int k = 0; i < linew && k < srcw - 1; ++i) {
      at(i) += (px(k) * (kUnit - n) + px(k + 1) * n) >> 12;
      for (n += t; n >= kUnit; n -= kUnit) ++k;
    }
  } else {
    const uint32_t f = shrinkWeight(sx);
    uint64_t e = 0, d = 0;
    for (int k = 0; k < srcw && i < linew; ++k) {
      // e is the weight gathered so far, d the unweighted sum behind it. With f = 2048 and {0,
      // 200, 200, 0} the second pixel completes the unit and yields (0 * 2048 + 2048 * 200) >> 12
      // = 100.
      const uint64_t n = e + f;
      if (n >= kUnit) {
        at(i++) += static_cast<uint32_t>((d * f + (kUnit - e) * px(k)) >> 12);
        // The rest of this pixel belongs to the next output. Dividing by f undoes the
        // multiplication by f that d receives there, and the truncation is part of the result to
        // be matched.
        d = px(k) * (n - kUnit) / f;
        e = n - kUnit;
      } else {
        d += px(k);
        e = n;
      }
    }
  }
  // After a shrink weight of 0 nothing has been output yet, so the whole line takes the last
  // pixel.
  for (; i < linew; ++i) at(i) += px(srcw - 1);
}

// The whole best-quality call for a valid destination of the same class.
void refBest(const CKRBmp& src, const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
             CKRBmp& dst, bool swap) {
  const int C = src.bpp == 32 ? 4 : 1;
  Axis h, v;
  if (!axisOf(sx, src.width, at.x, dst.width, h) || !axisOf(sy, src.height, at.y, dst.height, v))
    return;
  const size_t elems = size_t(C) * h.count;
  std::vector<uint32_t> cur(elems), nxt(elems);
  auto scan = [&](int r, std::vector<uint32_t>& line) {
    const unsigned char* row = src.bits + int64_t{v.first + r} * src.stride + int64_t{h.first} * C;
    for (int c = 0; c < C; ++c) refLine(row, h.run, C, c, line, h.count, sx);
  };
  int written = 0;
  auto put = [&](auto value) {
    // Rows are read from the low address up in either case; a negative sy mirrors by writing them
    // from the bottom up.
    const int y = sy.value < 0 ? v.dst0 + v.count - 1 - written : v.dst0 + written;
    ++written;
    unsigned char* out = dst.bits + int64_t{y} * dst.stride + int64_t{h.dst0} * C;
    for (size_t j = 0; j < elems; ++j) {
      size_t k = j;
      // Bytes 0 and 2 of a pixel trade places only at the store, so the sums keep the source
      // order.
      if (swap && j % 4 != 1 && j % 4 != 3) k = j % 4 == 0 ? j + 2 : j - 2;
      out[k] = static_cast<unsigned char>(std::min<uint64_t>(value(j), 255));
    }
  };
  // Chooses between two row rhythms: this one blends when the step about to be taken reaches 4096,
  // the other when the position already stands there, one output row later.
  const bool endTest = C == 1 && sy.value > 0;
  if (sy.value <= KRFIX64::kOne && sy.value >= -KRFIX64::kOne) {
    const uint64_t E = shrinkWeight(sy);
    uint64_t F = 0;
    for (int r = 0; r < v.run && written < v.count; ++r) {
      const uint64_t n = E + F;
      if (n < kUnit) {
        scan(r, cur);
        F = n;
        continue;
      }
      scan(r, nxt);
      // The order of the truncating division matters, so this must not be simplified. Rows 100 and
      // 200 at E = 2048 give 2048 * (200 * 2048 / 2048 + 100) >> 12 = 150. E is above 0 here,
      // because F stays below 4096.
      put([&](size_t j) { return E * (nxt[j] * (kUnit - F) / E + cur[j]) >> 12; });
      for (size_t j = 0; j < elems; ++j) {
        cur[j] = static_cast<uint32_t>((n - kUnit) * nxt[j] / E);
        nxt[j] = 0;
      }
      F = n - kUnit;
    }
    // A run too short to gather a full unit still yields one row, and the repeat loop below relies
    // on one having been written.
    if (written == 0) put([&](size_t j) { return E * cur[j] >> 12; });
  } else {
    const uint64_t t = enlargeWeight(sy);
    scan(0, cur);
    int r = 1;
    uint64_t G = 0;
    // wn and wc add up to t in both callers, so the division gives a weighted mean. With t = 0 the
    // position G never moves and no blend is reached.
    auto blend = [&](uint64_t wn, uint64_t wc) {
      scan(r++, nxt);
      put([&](size_t j) { return (nxt[j] * wn + cur[j] * wc) / t; });
      std::swap(cur, nxt);
      std::fill(nxt.begin(), nxt.end(), 0);
    };
    while (written < v.count) {
      if (r >= v.run) {
        put([&](size_t j) { return cur[j]; });
      } else if (endTest) {
        const uint64_t n = G + t;
        if (n >= kUnit) {
          blend(n - kUnit, kUnit - G);
          G = n - kUnit;
        } else {
          put([&](size_t j) { return cur[j]; });
          G = n;
        }
      } else if (G >= kUnit) {
        blend(G - kUnit, t - (G - kUnit));
        G = G - kUnit + t;
      } else {
        put([&](size_t j) { return cur[j]; });
        G += t;
      }
    }
    return;
  }
  // Shrinking: rows the source did not reach repeat the last row written.
  const int last = sy.value < 0 ? v.dst0 + v.count - written : v.dst0 + written - 1;
  // last was fixed before written goes on counting, so each copy reads the same finished row.
  while (written < v.count) {
    const int y = sy.value < 0 ? v.dst0 + v.count - 1 - written : v.dst0 + written;
    ++written;
    std::memmove(dst.bits + int64_t{y} * dst.stride + int64_t{h.dst0} * C,
                 dst.bits + int64_t{last} * dst.stride + int64_t{h.dst0} * C, elems);
  }
}

std::unique_ptr<CKRBmp> bitmap(bool wide, int w, int h) {
  if (wide) return std::make_unique<CKRBmp32>(w, h);
  return std::make_unique<CKRBmp8>(w, h);
}

size_t bytesOf(const CKRBmp& b) { return size_t(b.stride) * b.height; }

// Factors that hit every branch: exact 1.0, just either side of it, halves
// with and without a remainder, small shrinks with long runs, large and
// tiny raw values.
int64_t pickFactor(std::mt19937& rng) {
  static const int64_t kRaw[] = {
      KRFIX64::kOne,
      KRFIX64::kOne - 1,
      KRFIX64::kOne + 1,
      KRFIX64::kOne / 2,
      KRFIX64::kOne * 3 / 2,
      KRFIX64::kOne * 2,
      KRFIX64::kOne * 77 / 100,
      KRFIX64::kOne * 13 / 32,
      KRFIX64::kOne * 13 / 4,
      KRFIX64::kOne / 7,
      KRFIX64::kOne / 100,
      KRFIX64::kOne * 9,
      1,
      1 << 14,
      KRFIX64::kOne * 5000,
  };
  // The + 1 keeps 0 out of the random range; axisOf and enlargeWeight divide by the factor.
  const int64_t raw =
      rng() % 3 == 0 ? int64_t(rng() % (4 * KRFIX64::kOne)) + 1 : kRaw[rng() % std::size(kRaw)];
  return rng() % 3 == 0 ? -raw : raw;
}

TEST(BestScaleReference, SameBytesAsThePlainArithmetic) {
  std::mt19937 rng(20261217);
  int drawn = 0;
  for (int round = 0; round < 1500; ++round) {
    const bool wide = round % 3 != 0, swap = wide && round % 3 == 2;
    const int sw = 1 + int(rng() % (round % 10 == 0 ? 3 : 47));
    const int sh = 1 + int(rng() % (round % 10 == 1 ? 3 : 41));
    const KRFIX64 sx = KRFIX64::raw(pickFactor(rng)), sy = KRFIX64::raw(pickFactor(rng));
    const int dw = 1 + int(rng() % 90), dh = 1 + int(rng() % 90);
    const _KRPOINT at = {int(rng() % 40) - 20, int(rng() % 40) - 20};
    auto src = bitmap(wide, sw, sh);
    // Noise, the extremes (which reach the clamp), or flat 255.
    const int kind = int(rng() % 3);
    for (size_t i = 0; i < bytesOf(*src); ++i)
      src->bits[i] = static_cast<unsigned char>(kind == 0   ? rng()
                                                : kind == 1 ? (rng() & 1) * 255
                                                            : 255);
    auto got = bitmap(wide, dw, dh), want = bitmap(wide, dw, dh);
    for (size_t i = 0; i < bytesOf(*got); ++i) got->bits[i] = static_cast<unsigned char>(rng());
    std::memcpy(want->bits, got->bits, bytesOf(*got));
    const std::vector<unsigned char> before(got->bits, got->bits + bytesOf(*got));
    const int result = swap ? static_cast<CKRBmp32&>(*src).bmp_iscale_best_to(sx, sy, at, got.get())
                            : src->bmp_scale_best_to(sx, sy, at, got.get());
    // A placement that misses the destination still returns 1; refBest then leaves want as it was.
    ASSERT_EQ(result, 1);
    refBest(*src, sx, sy, at, *want, swap);
    drawn += std::memcmp(want->bits, before.data(), before.size()) != 0;
    ASSERT_EQ(std::memcmp(got->bits, want->bits, bytesOf(*got)), 0)
        << "round " << round << (wide ? (swap ? " iscale" : " 32-bit") : " 8-bit") << " src " << sw
        << "x" << sh << " sx " << sx.value << " sy " << sy.value << " at " << at.x << "," << at.y
        << " dst " << dw << "x" << dh;
  }
  // Most placements overlap the destination: the comparison is not vacuous.
  EXPECT_GT(drawn, 700);
}

}  // namespace
