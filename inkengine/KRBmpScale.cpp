// Bitmap scaling at three qualities: fast (nearest), normal (bilinear) and
// best (area filter when shrinking, interpolation when enlarging). All of it
// is integer: KRFIX64 for the geometry, 1/4096 weights for the best quality.
#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "KRBase.h"
#include "KRBmp.h"
#include "KRDivide.h"
#include "KRKernel.h"

namespace {

constexpr int64_t kOne = KRFIX64::kOne;

int64_t absRaw(const KRFIX64& s) {
  if (s.value == INT64_MIN) return INT64_MAX;
  return s.value < 0 ? -s.value : s.value;
}

enum class Quality { Fast, Normal, Best };

// What one axis of a scaled image shows in the destination.
struct Span {
  int dst0 = 0;      // first visible destination column (row)
  int count = 0;     // visible destination columns (rows)
  int cutStart = 0;  // source columns cut where the image starts (left of it in the destination)
  int cutEnd = 0;    // source columns cut where it ends (normal and best only)
};

// Image extent ceil(|s| × size), clipped to the destination; the cut source
// columns are whole: the walk restarts at fraction 0 on the first visible column.
bool scaleSpan(const KRFIX64& s, int size, int at, int dstSize, Quality q, Span& sp) {
  const KRFIX64 as = KRFIX64::raw(absRaw(s));
  int64_t w = (as * KRFIX64::from_int(size)).ceil();
  if (q == Quality::Best) w = std::max<int64_t>(w, 1);
  const int64_t start = std::max<int64_t>(at, 0);
  const int64_t end = std::min<int64_t>(int64_t{at} + w, dstSize);
  if (end - start <= 0) return false;
  sp.dst0 = static_cast<int>(start);
  sp.count = static_cast<int>(end - start);
  int64_t cutStart = 0, cutEnd = 0;
  if (at < 0) {
    if (q == Quality::Fast)
      cutStart = -(KRFIX64::from_int(at) / as).round();
    else
      cutStart = (KRFIX64::from_int(-int64_t{at}) / as).floor();
  }
  if (q != Quality::Fast && int64_t{at} + w > dstSize)
    cutEnd = (KRFIX64::from_int(int64_t{at} + w - dstSize) / as).floor();
  sp.cutStart = static_cast<int>(std::clamp<int64_t>(cutStart, 0, size));
  sp.cutEnd = static_cast<int>(std::clamp<int64_t>(cutEnd, 0, size));
  return true;
}

// First visible source column (row) and how many there are, for the walk
// from the low memory end; a negative factor starts the image at the high end.
bool sourceRun(const KRFIX64& s, int size, const Span& sp, int& first, int& count) {
  const int lowCut = s.value < 0 ? sp.cutEnd : sp.cutStart;
  count = size - sp.cutStart - sp.cutEnd;
  first = lowCut;
  return count > 0;
}

// ---------------------------------------------------------------------------
// Best quality: line functions

constexpr uint32_t kUnit = 4096;  // one pixel in best-quality weights

// The four channels of a 32-bit pixel as 32-bit lanes; eight accumulator
// elements at a time for the vertical passes (one AVX2 register, two SSE2
// ones). All of the best quality's products fit 32 bits, so lanes of 32 bits
// give the same values as the scalar arithmetic.
using Px4 = uint32_t __attribute__((vector_size(16)));
using El8 = uint32_t __attribute__((vector_size(32)));

// The channel values of one pixel: a byte, or the four bytes of a 32-bit pixel.
template <int C>
struct Pixel;
template <>
struct Pixel<1> {
  using V = uint32_t;
  KR_KERNEL static V load(const unsigned char* p) { return *p; }
};
template <>
struct Pixel<4> {
  using V = Px4;
  KR_KERNEL static V load(const unsigned char* p) {
#if defined(__SSE2__)
    int w;
    std::memcpy(&w, p, 4);
    const __m128i z = _mm_setzero_si128();
    return (V)_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(w), z), z);
#else
    return V{p[0], p[1], p[2], p[3]};
#endif
  }
};

template <class V>
KR_KERNEL V loadLanes(const unsigned int* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
KR_KERNEL void storeLanes(unsigned int* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

KR_KERNEL uint32_t divide(const KRDivider& d, uint32_t x) { return d(x); }
template <class V>
KR_KERNEL V divide(const KRDivider& d, V x) {
  return d.lanes(x);
}

// f of a shrinking factor and t of an enlarging one, in 1/4096 pixel.
uint32_t shrinkWeight(const KRFIX64& s) {
  return static_cast<uint32_t>(std::min<int64_t>(absRaw(s) >> 14, kUnit));
}
uint32_t enlargeWeight(const KRFIX64& s) {
  return static_cast<uint32_t>(std::min<uint64_t>(((uint64_t{1} << 52) / absRaw(s)) >> 14, kUnit));
}

// The 8-bit box filter eight elements at a time, while whole groups of eight
// fill within the row. Counted from the group's first pixel k, element j
// fills at pixel m_j = (4096 (j + 1) − e − 1) / f, where e is the part of the
// first element filled before k; so the eight places need no walk, and the
// pixels between them are summed from prefix sums of the group's span (at
// most 8 × 4096 / f + 1 pixels, 128 for f ≥ 256). Returns the running sum the
// pixel walk goes on with (lane 0) and leaves i, k and e where it stops.
template <bool Neg>
KR_KERNEL El8 scanShrinkEight(const unsigned char* __restrict src, int srcw,
                              unsigned int* __restrict line, int linew, uint32_t f, int& i, int& k,
                              uint32_t& e) {
  const KRDivider byF(f);
  const int64_t full = std::min<int64_t>(linew, int64_t{srcw} * f / kUnit);
  const El8 step = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t sums[8 * kUnit / 256 + 2];
  uint32_t filler = 0;  // the pixel that filled the element before the group
  for (; i + 8 <= full; i += 8) {
    const El8 m = byF.lanes(step * kUnit - e - 1);
    const int span = static_cast<int>(m[7]) + 1;
    const unsigned char* p = src + k;
    uint32_t total = 0;
    sums[0] = 0;
    for (int t = 0; t < span; ++t) sums[t + 1] = total += p[t];
    El8 at, after;  // sums up to the filling pixel, and up to the one after it
    for (int j = 0; j < 8; ++j) {
      at[j] = sums[m[j]];
      after[j] = sums[m[j] + 1];
    }
    const El8 last = after - at;                        // the filling pixels
    const El8 filled = e + m * f - (step - 1) * kUnit;  // each element's part before it
    const El8 rest = filled + f - kUnit;                // its part that carries on
    const El8 runStart = __builtin_shufflevector(after, El8{}, 8, 0, 1, 2, 3, 4, 5, 6);
    const El8 carrier = __builtin_shufflevector(last, El8{} + filler, 8, 0, 1, 2, 3, 4, 5, 6);
    const El8 carried = __builtin_shufflevector(rest, El8{} + e, 8, 0, 1, 2, 3, 4, 5, 6);
    const El8 d = byF.lanes(carrier * carried) + at - runStart;
    El8 v = (d * f + last * (kUnit - filled)) >> 12;
    unsigned int* el = line + (Neg ? linew - 8 - i : i);
    if constexpr (Neg) v = __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
    storeLanes(el, loadLanes<El8>(el) + v);
    k += span;
    e = rest[7];
    filler = last[7];
  }
  return El8{} + byF(filler * e);
}

// Box filter: each source pixel covers f/4096 of a destination pixel. The
// 32-bit class keeps all four channel sums in one vector.
template <int C, bool Neg>
KR_KERNEL void scanShrink(const unsigned char* __restrict src, int srcw,
                          unsigned int* __restrict line, int linew, uint32_t f) {
  using V = typename Pixel<C>::V;
  if (srcw <= 0 || linew <= 0) return;
  auto element = [&](int i) __attribute__((always_inline)) {
    return line + C * (Neg ? linew - 1 - i : i);
  };
  const KRFraction part(f);
  uint32_t e = 0;  // filled part of the current element
  V d{};           // running sum
  int i = 0, k = 0;
  if constexpr (C == 1) {
    if (f >= 256) {
      const El8 first = scanShrinkEight<Neg>(src, srcw, line, linew, f, i, k, e);
      d = first[0];
    }
  }
  for (; k < srcw; ++k) {
    const V p = Pixel<C>::load(src + C * k);
    const uint32_t n = e + f;
    if (n >= kUnit) {
      unsigned int* el = element(i++);
      storeLanes(el, loadLanes<V>(el) + ((d * f + p * (kUnit - e)) >> 12));
      if (i == linew) return;
      d = (p * part.of(n - kUnit)) >> 20;  // p × (n − 4096) / f
      e = n - kUnit;
    } else {
      d += p;
      e = n;
    }
  }
  const V last = Pixel<C>::load(src + C * (srcw - 1));
  for (; i < linew; ++i) {
    unsigned int* el = element(i);
    storeLanes(el, loadLanes<V>(el) + last);
  }
}

// Interpolation: each destination pixel covers t/4096 of a source pixel.
// Element i lies i × t / 4096 pixels into the row, so every element finds
// its pixel and fraction on its own.
template <int C, bool Neg>
KR_KERNEL void scanEnlarge(const unsigned char* __restrict src, int srcw,
                           unsigned int* __restrict line, int linew, uint32_t t) {
  using V = typename Pixel<C>::V;
  if (srcw <= 0 || linew <= 0) return;
  auto element = [&](int i) __attribute__((always_inline)) {
    return line + C * (Neg ? linew - 1 - i : i);
  };
  // Elements placed before the last pixel, which have a right neighbour.
  int64_t before = 0;
  if (srcw > 1)
    before = t ? std::min<int64_t>(linew, ((int64_t{srcw} - 1) * kUnit + t - 1) / t) : linew;
  uint64_t pos = 0;
  int i = 0;
#if defined(__SSE2__)
  if constexpr (C == 4) {
    // Two elements at a time in 16-bit lanes: (p × (4096 − n) + q × n) >> 12
    // is p + floor((q − p) × n / 4096), and the high half of the signed
    // product 2(q − p) × 8n is exactly that floor.
    const __m128i z = _mm_setzero_si128();
    for (; i + 1 < before; i += 2, pos += 2 * uint64_t{t}) {
      const uint64_t pos1 = pos + t;
      const __m128i a = _mm_loadl_epi64(
          reinterpret_cast<const __m128i*>(src + 4 * static_cast<int64_t>(pos >> 12)));
      const __m128i b = _mm_loadl_epi64(
          reinterpret_cast<const __m128i*>(src + 4 * static_cast<int64_t>(pos1 >> 12)));
      const __m128i ab = _mm_unpacklo_epi32(a, b);  // p of both, then q of both
      const __m128i p = _mm_unpacklo_epi8(ab, z), q = _mm_unpackhi_epi8(ab, z);
      const uint32_t n0 = (static_cast<uint32_t>(pos) & (kUnit - 1)) << 3;
      const uint32_t n1 = (static_cast<uint32_t>(pos1) & (kUnit - 1)) << 3;
      __m128i n = _mm_cvtsi32_si128(static_cast<int>(n1 << 16 | n0));
      n = _mm_unpacklo_epi16(n, n);
      n = _mm_unpacklo_epi32(n, n);  // n0 in lanes 0-3, n1 in lanes 4-7
      const __m128i v =
          _mm_add_epi16(p, _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(q, p), 1), n));
      const V v0 = (V)_mm_unpacklo_epi16(v, z), v1 = (V)_mm_unpackhi_epi16(v, z);
      unsigned int* el = element(i);
      if constexpr (Neg) {
        storeLanes(el - 4, loadLanes<V>(el - 4) + v1);
        storeLanes(el, loadLanes<V>(el) + v0);
      } else {
        storeLanes(el, loadLanes<V>(el) + v0);
        storeLanes(el + 4, loadLanes<V>(el + 4) + v1);
      }
    }
  }
#endif
  for (; i < before; ++i, pos += t) {
    const unsigned char* p = src + C * static_cast<int64_t>(pos >> 12);
    const uint32_t n = static_cast<uint32_t>(pos) & (kUnit - 1);
    unsigned int* el = element(i);
    if constexpr (C == 4) {
#if defined(__SSE2__)
      // Channel c of both pixels as the 16-bit pair (p[k], p[k+1]), weighed
      // by (4096 - n, n) in one multiply-add.
      __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
      a = _mm_unpacklo_epi8(_mm_unpacklo_epi8(a, _mm_srli_si128(a, 4)), _mm_setzero_si128());
      const __m128i w = _mm_set1_epi32(static_cast<int>(n << 16 | (kUnit - n)));
      storeLanes(el, loadLanes<V>(el) + (V)_mm_srli_epi32(_mm_madd_epi16(a, w), 12));
#else
      storeLanes(el, loadLanes<V>(el) +
                         ((Pixel<C>::load(p) * (kUnit - n) + Pixel<C>::load(p + C) * n) >> 12));
#endif
    } else {
      *el += (p[0] * (kUnit - n) + p[1] * n) >> 12;
    }
  }
  const V last = Pixel<C>::load(src + C * (srcw - 1));
  for (; i < linew; ++i) {
    unsigned int* el = element(i);
    storeLanes(el, loadLanes<V>(el) + last);
  }
}

enum class Line {
  Shrink1Pos,
  Shrink1Neg,
  Enlarge1Pos,
  Enlarge1Neg,
  Shrink4Pos,
  Shrink4Neg,
  Enlarge4Pos,
  Enlarge4Neg
};

// The line functions, built once more for AVX2 and picked when the library
// loads, as the normal quality's kernels are.
KR_CLONES void bestLine(Line kind, const unsigned char* src, int srcw, unsigned int* line,
                        int linew, const KRFIX64& sx) {
  switch (kind) {
    case Line::Shrink1Pos:
      return scanShrink<1, false>(src, srcw, line, linew, shrinkWeight(sx));
    case Line::Shrink1Neg:
      return scanShrink<1, true>(src, srcw, line, linew, shrinkWeight(sx));
    case Line::Shrink4Pos:
      return scanShrink<4, false>(src, srcw, line, linew, shrinkWeight(sx));
    case Line::Shrink4Neg:
      return scanShrink<4, true>(src, srcw, line, linew, shrinkWeight(sx));
    default:
      break;
  }
  if (sx.value == 0) return;
  switch (kind) {
    case Line::Enlarge1Pos:
      return scanEnlarge<1, false>(src, srcw, line, linew, enlargeWeight(sx));
    case Line::Enlarge1Neg:
      return scanEnlarge<1, true>(src, srcw, line, linew, enlargeWeight(sx));
    case Line::Enlarge4Pos:
      return scanEnlarge<4, false>(src, srcw, line, linew, enlargeWeight(sx));
    default:
      return scanEnlarge<4, true>(src, srcw, line, linew, enlargeWeight(sx));
  }
}

using LineFn = void (*)(unsigned char*, int, unsigned int*, int, const KRFIX64&);

template <class Bmp>
LineFn lineFor(const KRFIX64& sx) {
  if (sx.value > kOne) return &Bmp::pro_scan_enlarge_pos;
  if (sx.value > 0) return &Bmp::pro_scan_shrink_pos;
  if (sx.value < -kOne) return &Bmp::pro_scan_enlarge_neg;
  return &Bmp::pro_scan_shrink_neg;
}

// ---------------------------------------------------------------------------
// Best quality: vertical passes

enum class Vert { Shrink, EnlargeEndTest, EnlargeStartTest };

KR_KERNEL uint32_t atMost255(uint32_t v) { return v < 255 ? v : 255; }

// Eight results as bytes. The packs saturate at 255, which clamps exactly
// as atMost255 does: every result of the vertical passes is below 2^22.
KR_KERNEL void storeBytes(unsigned char* out, El8 v) {
#if defined(__SSE2__)
  const __m128i lo = (__m128i)__builtin_shufflevector(v, v, 0, 1, 2, 3);
  const __m128i hi = (__m128i)__builtin_shufflevector(v, v, 4, 5, 6, 7);
  const __m128i w = _mm_packs_epi32(lo, hi);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(w, w));
#else
  for (int j = 0; j < 8; ++j) out[j] = static_cast<unsigned char>(atMost255(v[j]));
#endif
}

// One destination row from the accumulator elements: value(lanes, j) gives
// the results for elements j onwards, eight at a time and then one at a time
// (lanes is El8{} or uint32_t{}). Results are clamped to 255; Swap exchanges
// bytes 0 and 2 of each pixel for the R,G,B,A forms.
template <bool Swap, class Value>
KR_KERNEL void writeRow(unsigned char* __restrict out, int elems, Value&& value) {
  int j = 0;
  for (; j + 8 <= elems; j += 8) {
    El8 v = value(El8{}, j);
    if constexpr (Swap) v = __builtin_shufflevector(v, v, 2, 1, 0, 3, 6, 5, 4, 7);
    storeBytes(out + j, v);
  }
  for (; j < elems; ++j) {
    int k = j;
    if constexpr (Swap) {
      const int c = j % 4;
      if (c == 0 || c == 2) k = j - c + (2 - c);
    }
    out[k] = static_cast<unsigned char>(atMost255(value(uint32_t{}, j)));
  }
}

// Destination rows in the order the pass writes them: from the top of the
// visible part, or from its bottom for a negative factor.
template <int C>
struct RowOrder {
  CKRBmp* dst;
  int x0, y0, rows, elems;
  bool upwards;
  int written = 0;

  unsigned char* next() {
    const int y = upwards ? y0 + rows - 1 - written : y0 + written;
    ++written;
    return dst->bits + int64_t{y} * dst->stride + int64_t{x0} * C;
  }
  // Every remaining row becomes a copy of the last one written.
  void repeatLast() {
    if (written == 0) return;
    const int yl = upwards ? y0 + rows - written : y0 + written - 1;
    const unsigned char* from = dst->bits + int64_t{yl} * dst->stride + int64_t{x0} * C;
    while (written < rows) std::memcpy(next(), from, static_cast<size_t>(elems));
  }
};

template <class Bmp, int C, bool Swap>
KR_KERNEL int bestPass(const CKRBmp& src, const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                       CKRBmp* dst, Vert kind) {
  if (!dst || dst->bpp != src.bpp || !dst->bits || !src.bits) return 0;
  if (sx.value == 0 || sy.value == 0 || src.width <= 0 || src.height <= 0) return 1;
  Span hs, vs;
  if (!scaleSpan(sx, src.width, at.x, dst->width, Quality::Best, hs) ||
      !scaleSpan(sy, src.height, at.y, dst->height, Quality::Best, vs))
    return 1;
  int col0, cols, row0, rows;
  if (!sourceRun(sx, src.width, hs, col0, cols) || !sourceRun(sy, src.height, vs, row0, rows))
    return 1;

  const int elems = C * hs.count;
  const int64_t bytes = int64_t{2} * 4 * elems;
  if (bytes > INT_MAX) return 0;
  auto* lines = static_cast<unsigned int*>(KRAlloc(static_cast<int>(bytes)));
  if (!lines) return 0;
  std::memset(lines, 0, static_cast<size_t>(bytes));
  unsigned int* cur = lines;
  unsigned int* nxt = lines + elems;

  const LineFn scan = lineFor<Bmp>(sx);
  auto sourceRow = [&](int r) __attribute__((always_inline)) {
    return src.bits + int64_t{row0 + r} * src.stride + int64_t{col0} * C;
  };
  RowOrder<C> out{dst, hs.dst0, vs.dst0, vs.count, elems, sy.value < 0};
  auto current = [&](auto lanes, int j) __attribute__((always_inline)) {
    return loadLanes<decltype(lanes)>(cur + j);
  };

  if (kind == Vert::Shrink) {
    const uint32_t e = shrinkWeight(sy);
    const KRDivider byE(e);
    uint32_t filled = 0;
    for (int r = 0; r < rows && out.written < vs.count; ++r) {
      const uint32_t n = e + filled;
      if (n < kUnit) {
        scan(sourceRow(r), cols, cur, hs.count, sx);
        filled = n;
        continue;
      }
      scan(sourceRow(r), cols, nxt, hs.count, sx);
      // The row's share up to the fill goes out with the current line, the
      // rest starts the next one.
      const uint32_t toRow = kUnit - filled, toNext = n - kUnit;
      writeRow<Swap>(
          out.next(), elems, [&](auto lanes, int j) __attribute__((always_inline)) {
            using V = decltype(lanes);
            const V x = loadLanes<V>(nxt + j);
            const V g = divide(byE, x * toRow) + loadLanes<V>(cur + j);
            storeLanes(cur + j, divide(byE, x * toNext));
            storeLanes(nxt + j, V{});
            return (g * e) >> 12;
          });
      filled = n - kUnit;
    }
    if (out.written == 0 && out.written < vs.count)
      writeRow<Swap>(
          out.next(), elems, [&](auto lanes, int j) __attribute__((always_inline)) {
            return (current(lanes, j) * e) >> 12;
          });
    out.repeatLast();
  } else {
    const uint32_t t = enlargeWeight(sy);
    const KRDivider byT(t);
    scan(sourceRow(0), cols, cur, hs.count, sx);
    int r = 1;
    uint32_t g = 0;
    // Weighted rows: (next × wn + current × wc) / t.
    auto blend = [&](uint32_t wn, uint32_t wc) __attribute__((always_inline)) {
      scan(sourceRow(r++), cols, nxt, hs.count, sx);
      writeRow<Swap>(
          out.next(), elems, [&](auto lanes, int j) __attribute__((always_inline)) {
            using V = decltype(lanes);
            const V c = loadLanes<V>(cur + j);
            storeLanes(cur + j, V{});  // cleared here: it is the next line from now on
            return divide(byT, loadLanes<V>(nxt + j) * wn + c * wc);
          });
      std::swap(cur, nxt);
    };
    while (out.written < vs.count) {
      if (r >= rows) {  // the last source row is current: it fills the rest
        writeRow<Swap>(out.next(), elems, current);
        continue;
      }
      if (kind == Vert::EnlargeEndTest) {
        const uint32_t n = g + t;
        if (n >= kUnit) {
          blend(n - kUnit, kUnit - g);
          g = n - kUnit;
        } else {
          writeRow<Swap>(out.next(), elems, current);
          g = n;
        }
      } else if (g >= kUnit) {
        const uint32_t n = g - kUnit;
        blend(n, t - n);
        g = n + t;
      } else {
        writeRow<Swap>(out.next(), elems, current);
        g += t;
      }
    }
  }
  KRFree(lines);
  return 1;
}

enum class BestKind { Gray, Colour, SwappedColour };

// The vertical passes, built once more for AVX2 and picked when the library
// loads (eight 32-bit products in one instruction).
KR_CLONES int bestKernel(const CKRBmp& src, const KRFIX64& sx, const KRFIX64& sy,
                         const _KRPOINT& at, CKRBmp* dst, BestKind bk, Vert kind) {
  switch (bk) {
    case BestKind::Gray:
      return bestPass<CKRBmp8, 1, false>(src, sx, sy, at, dst, kind);
    case BestKind::Colour:
      return bestPass<CKRBmp32, 4, false>(src, sx, sy, at, dst, kind);
    default:
      return bestPass<CKRBmp32, 4, true>(src, sx, sy, at, dst, kind);
  }
}

// Picks the vertical pass by sy; a zero factor draws nothing.
template <class Bmp, class Pass>
int bestScale(const Bmp& self, const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
              CKRBmp* dst, Pass shrinkPos, Pass shrinkNeg, Pass enlargePos, Pass enlargeNeg) {
  if (!dst || dst->bpp != self.bpp || !dst->bits || !self.bits) return 0;
  if (sx.value == 0 || sy.value == 0) return 1;
  Bmp* d = static_cast<Bmp*>(dst);
  if (sy.value > kOne) return (self.*enlargePos)(sx, sy, at, d);
  if (sy.value > 0) return (self.*shrinkPos)(sx, sy, at, d);
  if (sy.value < -kOne) return (self.*enlargeNeg)(sx, sy, at, d);
  return (self.*shrinkNeg)(sx, sy, at, d);
}

}  // namespace

// ---------------------------------------------------------------------------
// CKRBmp8

void CKRBmp8::pro_scan_shrink_pos(unsigned char* src, int srcw, unsigned int* line, int linew,
                                  const KRFIX64& sx) {
  bestLine(Line::Shrink1Pos, src, srcw, line, linew, sx);
}
void CKRBmp8::pro_scan_shrink_neg(unsigned char* src, int srcw, unsigned int* line, int linew,
                                  const KRFIX64& sx) {
  bestLine(Line::Shrink1Neg, src, srcw, line, linew, sx);
}
void CKRBmp8::pro_scan_enlarge_pos(unsigned char* src, int srcw, unsigned int* line, int linew,
                                   const KRFIX64& sx) {
  bestLine(Line::Enlarge1Pos, src, srcw, line, linew, sx);
}
void CKRBmp8::pro_scan_enlarge_neg(unsigned char* src, int srcw, unsigned int* line, int linew,
                                   const KRFIX64& sx) {
  bestLine(Line::Enlarge1Neg, src, srcw, line, linew, sx);
}

int CKRBmp8::pro_vert_shrink_pos(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                 CKRBmp8* dst) const {
  return bestKernel(*this, sx, sy, at, dst, BestKind::Gray, Vert::Shrink);
}
int CKRBmp8::pro_vert_shrink_neg(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                 CKRBmp8* dst) const {
  return bestKernel(*this, sx, sy, at, dst, BestKind::Gray, Vert::Shrink);
}
// The 8-bit enlarging pass alone tests a row's crossing at its end.
int CKRBmp8::pro_vert_enlarge_pos(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                  CKRBmp8* dst) const {
  return bestKernel(*this, sx, sy, at, dst, BestKind::Gray, Vert::EnlargeEndTest);
}
int CKRBmp8::pro_vert_enlarge_neg(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                  CKRBmp8* dst) const {
  return bestKernel(*this, sx, sy, at, dst, BestKind::Gray, Vert::EnlargeStartTest);
}

int CKRBmp8::bmp_scale_best_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                               CKRBmp* dst) const {
  return bestScale<CKRBmp8>(*this, sx, sy, at, dst, &CKRBmp8::pro_vert_shrink_pos,
                            &CKRBmp8::pro_vert_shrink_neg, &CKRBmp8::pro_vert_enlarge_pos,
                            &CKRBmp8::pro_vert_enlarge_neg);
}

// ---------------------------------------------------------------------------
// CKRBmp32

void CKRBmp32::pro_scan_shrink_pos(unsigned char* src, int srcw, unsigned int* line, int linew,
                                   const KRFIX64& sx) {
  bestLine(Line::Shrink4Pos, src, srcw, line, linew, sx);
}
void CKRBmp32::pro_scan_shrink_neg(unsigned char* src, int srcw, unsigned int* line, int linew,
                                   const KRFIX64& sx) {
  bestLine(Line::Shrink4Neg, src, srcw, line, linew, sx);
}
void CKRBmp32::pro_scan_enlarge_pos(unsigned char* src, int srcw, unsigned int* line, int linew,
                                    const KRFIX64& sx) {
  bestLine(Line::Enlarge4Pos, src, srcw, line, linew, sx);
}
void CKRBmp32::pro_scan_enlarge_neg(unsigned char* src, int srcw, unsigned int* line, int linew,
                                    const KRFIX64& sx) {
  bestLine(Line::Enlarge4Neg, src, srcw, line, linew, sx);
}

#define KR_VERT32(name, kind, order)                                                          \
  int CKRBmp32::name(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at, CKRBmp32* dst) \
      const {                                                                                 \
    return bestKernel(*this, sx, sy, at, dst, kind, order);                                   \
  }
KR_VERT32(pro_vert_shrink_pos, BestKind::Colour, Vert::Shrink)
KR_VERT32(pro_vert_shrink_neg, BestKind::Colour, Vert::Shrink)
KR_VERT32(pro_vert_enlarge_pos, BestKind::Colour, Vert::EnlargeStartTest)
KR_VERT32(pro_vert_enlarge_neg, BestKind::Colour, Vert::EnlargeStartTest)
KR_VERT32(pro_ivert_shrink_pos, BestKind::SwappedColour, Vert::Shrink)
KR_VERT32(pro_ivert_shrink_neg, BestKind::SwappedColour, Vert::Shrink)
KR_VERT32(pro_ivert_enlarge_pos, BestKind::SwappedColour, Vert::EnlargeStartTest)
KR_VERT32(pro_ivert_enlarge_neg, BestKind::SwappedColour, Vert::EnlargeStartTest)
#undef KR_VERT32

int CKRBmp32::bmp_scale_best_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                CKRBmp* dst) const {
  return bestScale<CKRBmp32>(*this, sx, sy, at, dst, &CKRBmp32::pro_vert_shrink_pos,
                             &CKRBmp32::pro_vert_shrink_neg, &CKRBmp32::pro_vert_enlarge_pos,
                             &CKRBmp32::pro_vert_enlarge_neg);
}

int CKRBmp32::bmp_iscale_best_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                 CKRBmp* dst) const {
  return bestScale<CKRBmp32>(*this, sx, sy, at, dst, &CKRBmp32::pro_ivert_shrink_pos,
                             &CKRBmp32::pro_ivert_shrink_neg, &CKRBmp32::pro_ivert_enlarge_pos,
                             &CKRBmp32::pro_ivert_enlarge_neg);
}
// ---------------------------------------------------------------------------
// Fast quality: nearest neighbour

namespace {

// Destination pixels whose source index start + floor(n × h / 65536) stays
// below size: the in-range run, counted once.
int64_t inRange(int64_t start, int64_t size, uint64_t h, int64_t visible) {
  if (start >= size) return 0;
  if (h == 0) return visible;
  const uint64_t room = static_cast<uint64_t>(size - start) << 16;
  return std::min<int64_t>(visible, static_cast<int64_t>((room + h - 1) / h));
}

// 16.16 step of the fast quality: round(65536 / |s|).
uint64_t fastStep(const KRFIX64& s) {
  const int64_t q = (KRFIX64::from_int(65536) / s).round();
  return static_cast<uint64_t>(q < 0 ? -q : q);
}

template <int C, bool Swap>
void copyPixel(unsigned char* out, const unsigned char* in) {
  if constexpr (C == 1) {
    out[0] = in[0];
  } else if constexpr (Swap) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    out[3] = in[3];
  } else {
    std::memcpy(out, in, 4);
  }
}

bool usableScaleDst(const CKRBmp& src, const CKRBmp* dst) {
  return dst && dst->bpp == src.bpp && dst->bits && src.bits;
}

template <int C, bool Swap>
int fastScale(const CKRBmp& src, const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
              CKRBmp* dst) {
  if (!usableScaleDst(src, dst)) return 0;
  if (sx.value == 0 || sy.value == 0 || src.width <= 0 || src.height <= 0) return 1;
  Span hs, vs;
  if (!scaleSpan(sx, src.width, at.x, dst->width, Quality::Fast, hs) ||
      !scaleSpan(sy, src.height, at.y, dst->height, Quality::Fast, vs))
    return 1;
  const uint64_t hx = fastStep(sx), hy = fastStep(sy);
  // Rows and columns stop where the source would be left.
  const int64_t cols = inRange(hs.cutStart, src.width, hx, hs.count);
  const int64_t rows = inRange(vs.cutStart, src.height, hy, vs.count);
  for (int64_t m = 0; m < rows; ++m) {
    const int64_t r = vs.cutStart + static_cast<int64_t>(m * hy >> 16);
    const unsigned char* in = src.bits + (sy.value > 0 ? r : src.height - 1 - r) * src.stride;
    unsigned char* out = dst->bits + (vs.dst0 + m) * dst->stride + int64_t{hs.dst0} * C;
    uint64_t pos = 0;
    if (sx.value > 0) {
      const unsigned char* first = in + int64_t{hs.cutStart} * C;
      for (int64_t n = 0; n < cols; ++n, pos += hx)
        copyPixel<C, Swap>(out + n * C, first + static_cast<int64_t>(pos >> 16) * C);
    } else {
      const unsigned char* first = in + (int64_t{src.width} - 1 - hs.cutStart) * C;
      for (int64_t n = 0; n < cols; ++n, pos += hx)
        copyPixel<C, Swap>(out + n * C, first - static_cast<int64_t>(pos >> 16) * C);
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Normal quality: bilinear

// One row: src is the first visible pixel (lowest address) of source row P,
// the row below lies stride bytes on. Mid rows interpolate between the two
// rows with fraction v, last rows use P alone. A _neg walk starts at the last
// pixel and goes left. Once the walk reaches the last column, the remaining
// pixels take that column.
// Channel values of one pixel as 32-bit lanes: a GCC vector for the four
// channels of a 32-bit pixel, so one instruction serves all of them.
using U32x4 = uint32_t __attribute__((vector_size(16)));

template <int C>
struct Lanes;
template <>
struct Lanes<1> {
  using V = uint32_t;
  static V load(const unsigned char* p) { return *p; }
  template <bool Swap>
  static void store(unsigned char* p, V v) {
    *p = static_cast<unsigned char>(v);
  }
};
template <>
struct Lanes<4> {
  using V = U32x4;
  // The same widening load as the best quality's pixels.
  KR_KERNEL static V load(const unsigned char* p) { return Pixel<4>::load(p); }
  // Lanes hold values 0..255.
  template <bool Swap>
  KR_KERNEL static void store(unsigned char* p, V v) {
    if constexpr (Swap) v = V{v[2], v[1], v[0], v[3]};
#if defined(__SSE2__)
    const __m128i w = _mm_packs_epi32((__m128i)v, (__m128i)v);
    const int b = _mm_cvtsi128_si32(_mm_packus_epi16(w, w));
    std::memcpy(p, &b, 4);
#else
    for (int c = 0; c < 4; ++c) p[c] = static_cast<unsigned char>(v[c]);
#endif
  }
};

template <int C, bool Neg, bool Mid, bool Swap>
KR_KERNEL void normalLine(const unsigned char* src, int64_t cols, int64_t stride,
                          unsigned char* dst, int64_t dstw, uint64_t hx, uint32_t v) {
  if (cols <= 0 || dstw <= 0) return;
  using L = Lanes<C>;
  using V = typename L::V;
  auto col = [&](int64_t k) { return src + C * (Neg ? cols - 1 - k : k); };
  const uint32_t wv = Mid ? 65536 - v : 65536, vv = Mid ? v : 0;
  // Column k of the row, blended with the row below in mid rows (× 256).
  auto column = [&](int64_t k) __attribute__((always_inline))->V {
    const unsigned char* p = col(k);
    if constexpr (Mid)
      return (L::load(p) * wv + L::load(p + stride) * vv) >> 8;
    else
      return L::load(p) << 8;
  };
  const int64_t run = cols > 1 ? inRange(0, cols - 1, hx, dstw) : 0;
  uint64_t pos = 0;
  int64_t i = 0, k0 = -2;
  V t0{}, t1{};
  for (; i < run; ++i, pos += hx) {
    const int64_t k = static_cast<int64_t>(pos >> 16);
    // Neighbouring destination pixels share columns: blend each once.
    if (k != k0) {
      t0 = k == k0 + 1 ? t1 : column(k);
      t1 = column(k + 1);
      k0 = k;
    }
    const uint32_t a = static_cast<uint32_t>(pos & 0xFFFF), wa = 65536 - a;
    L::template store<Swap>(dst + i * C, (t0 * wa + t1 * a) >> 24);
  }
  if (i == dstw) return;
  const unsigned char* last = col(cols - 1);
  V value = L::load(last);
  if constexpr (Mid) value = (value * wv + L::load(last + stride) * vv) >> 16;
  unsigned char px[C];
  L::template store<Swap>(px, value);
  for (; i < dstw; ++i) std::memcpy(dst + i * C, px, C);
}

// 16.16 step of the normal quality: (2^52 / v) >> 10.
uint64_t normalStep(const KRFIX64& s) {
  return ((uint64_t{1} << 52) / static_cast<uint64_t>(absRaw(s))) >> 10;
}

// Where one normal-quality call reads and writes, worked out once.
struct NormalPlan {
  const CKRBmp* src = nullptr;
  CKRBmp* dst = nullptr;
  int channels = 0;
  Span hs, vs;
  int col0 = 0, cols = 0, row0 = 0, rows = 0;
  uint64_t hx = 0, hy = 0;
  bool neg = false;  // sx < 0: each row walks its source leftwards
  bool up = false;   // sy < 0: destination rows are numbered from the bottom

  // First visible pixel (lowest address) of visible source row r.
  const unsigned char* sourceRow(int64_t r) const {
    return src->bits + (row0 + r) * src->stride + int64_t{col0} * channels;
  }
  unsigned char* destRow(int64_t n) const {
    const int64_t y = up ? vs.dst0 + vs.count - 1 - n : vs.dst0 + n;
    return dst->bits + y * dst->stride + int64_t{hs.dst0} * channels;
  }
};

// Returns false when there is nothing to draw.
bool planNormal(const CKRBmp& src, const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                CKRBmp* dst, int channels, NormalPlan& p) {
  if (sx.value == 0 || sy.value == 0 || src.width <= 0 || src.height <= 0) return false;
  if (!scaleSpan(sx, src.width, at.x, dst->width, Quality::Normal, p.hs) ||
      !scaleSpan(sy, src.height, at.y, dst->height, Quality::Normal, p.vs))
    return false;
  if (!sourceRun(sx, src.width, p.hs, p.col0, p.cols) ||
      !sourceRun(sy, src.height, p.vs, p.row0, p.rows))
    return false;
  p.src = &src;
  p.dst = dst;
  p.channels = channels;
  p.hx = normalStep(sx);
  p.hy = normalStep(sy);
  p.neg = sx.value < 0;
  p.up = sy.value < 0;
  return true;
}

// Picks each destination row's source row r and vertical fraction v, and has
// draw(out, P, v) fill it: with v = 0 from row P alone (the row below is not
// read), else blended with it. Rows on P alone: row 0 (where v is 0), the
// last destination row, every row once r reaches the last source row, and
// all rows when each shows one source pixel or column. A single source row
// is drawn once and copied.
template <class Draw>
KR_KERNEL void normalRows(const NormalPlan& p, Draw& draw) {
  const int64_t count = p.vs.count;
  if (p.rows == 1) {
    draw(p.destRow(0), p.sourceRow(0), 0u);
    for (int64_t n = 1; n < count; ++n)
      std::memcpy(p.destRow(n), p.destRow(0), static_cast<size_t>(p.hs.count) * p.channels);
    return;
  }
  const bool plain = p.hs.count == 1 || p.cols == 1;
  uint64_t pos = 0;
  bool onLast = false;
  for (int64_t n = 0; n < count; ++n) {
    int64_t r = static_cast<int64_t>(pos >> 16);
    if (onLast || r >= p.rows - 1) {
      onLast = true;
      r = p.rows - 1;
    }
    const bool alone = onLast || plain || n == count - 1;
    draw(p.destRow(n), p.sourceRow(r), alone ? 0u : static_cast<uint32_t>(pos & 0xFFFF));
    if (!onLast) pos += p.hy;
  }
}

// Rows through the plain line kernel.
template <int C, bool Swap>
struct PlainNormalRows {
  const NormalPlan& p;
  KR_KERNEL void operator()(unsigned char* out, const unsigned char* in, uint32_t v) const {
    const int64_t stride = p.src->stride;
    if (v == 0 && p.neg)
      normalLine<C, true, false, Swap>(in, p.cols, stride, out, p.hs.count, p.hx, 0);
    else if (v == 0)
      normalLine<C, false, false, Swap>(in, p.cols, stride, out, p.hs.count, p.hx, 0);
    else if (p.neg)
      normalLine<C, true, true, Swap>(in, p.cols, stride, out, p.hs.count, p.hx, v);
    else
      normalLine<C, false, true, Swap>(in, p.cols, stride, out, p.hs.count, p.hx, v);
  }
};

#if defined(__x86_64__) && defined(__GNUC__)
#define KR_HAVE_AVX2 1
#define KR_AVX2 __attribute__((target("avx2")))
#define KR_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// 32-bit rows on AVX2, the same arithmetic as normalLine in another order.
// Each row first blends the source columns it needs with the row below, once
// per column: T = (P × (65536 − v) + Q × v) >> 8 = ((P << 16) + (Q − P) × v) >> 8
// into a line of 32-bit lanes (exact: the sum stays below 2^24). Destination
// pixel i then takes (T[k] × (65536 − a) + T[k'] × a) >> 24, computed as
// ((T[k] << 16) + (T[k'] − T[k]) × a) >> 24 modulo 2^32: the true sum is at
// most 255 × 2^24, so the wrap-around gives it exactly. Column offsets into
// the line are worked out once per call, as is the in-range run; pixels past
// it take the last column, computed once per row. A step without a fraction
// (a = 0 everywhere: 1.0, 0.5, 1/3 ...) reads each pixel's column directly.
template <bool Swap>
class NormalRows32 {
 public:
  explicit NormalRows32(const NormalPlan& p)
      : p_(p), dstw_(p.hs.count), cols_(p.cols), stride_(p.src->stride) {
    whole_ = (p.hx & 0xFFFF) == 0;
    run_ = cols_ > 1 ? inRange(0, cols_ - 1, p.hx, dstw_) : 0;
    // Offsets are 32-bit; wider images take the plain kernel.
    if (cols_ > (1 << 26) || dstw_ > (1 << 28)) return;
    auto at = [&](int64_t k) { return p.neg ? cols_ - 1 - k : k; };  // memory column
    if (whole_) {
      offs_ = static_cast<uint32_t*>(KRAlloc(static_cast<int>(4 * dstw_)));
      if (!offs_) return;
      const uint64_t step = p.hx >> 16;
      for (int64_t i = 0; i < dstw_; ++i) {
        const uint64_t k = std::min<uint64_t>(static_cast<uint64_t>(i) * step, cols_ - 1);
        offs_[i] = static_cast<uint32_t>(4 * at(static_cast<int64_t>(k)));
      }
      ok_ = true;
      return;
    }
    if (run_ > 0) {
      offs_ = static_cast<uint32_t*>(KRAlloc(static_cast<int>(4 * run_)));
      line_ = static_cast<uint32_t*>(KRAlloc(static_cast<int>(16 * cols_)));
      if (!offs_ || !line_) return;
      uint64_t pos = 0;
      for (int64_t i = 0; i < run_; ++i, pos += p.hx)
        offs_[i] = static_cast<uint32_t>(16 * at(static_cast<int64_t>(pos >> 16)));
      // Columns the run reads: 0 to the last pixel's k + 1, in walking order.
      const int64_t kEnd = static_cast<int64_t>(((run_ - 1) * p.hx) >> 16) + 1;
      lo_ = p.neg ? cols_ - 1 - kEnd : 0;
      hi_ = p.neg ? cols_ - 1 : kEnd;
    }
    ok_ = true;
  }
  ~NormalRows32() {
    KRFree(offs_);
    KRFree(line_);
  }
  NormalRows32(const NormalRows32&) = delete;
  NormalRows32& operator=(const NormalRows32&) = delete;

  bool ok() const { return ok_; }

  KR_AVX2 void operator()(unsigned char* out, const unsigned char* in, uint32_t v) const {
    if (whole_)
      wholeSteps(out, in, v);
    else
      blended(out, in, v);
  }

 private:
  static KR_AVX2_INLINE __m128i widen(const unsigned char* px) {
    int w;
    std::memcpy(&w, px, 4);
    return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(w));
  }
  // Four channels to four bytes, bytes 0 and 2 exchanged for the R,G,B,A form.
  static KR_AVX2_INLINE uint32_t narrow(__m128i x) {
    x = _mm_packus_epi32(x, x);
    x = _mm_packus_epi16(x, x);
    uint32_t w = static_cast<uint32_t>(_mm_cvtsi128_si32(x));
    if constexpr (Swap) w = (w & 0xFF00FF00u) | ((w >> 16) & 0xFFu) | ((w & 0xFFu) << 16);
    return w;
  }
  // Column m of P blended with Q: (P × (65536 − v) + Q × v) >> shift.
  static KR_AVX2_INLINE __m128i column(const unsigned char* px, int64_t stride, uint32_t v,
                                       int shift) {
    const __m128i a = widen(px);
    if (v == 0) return _mm_slli_epi32(a, 16 - shift);
    const __m128i b = widen(px + stride);
    const __m128i s = _mm_add_epi32(_mm_slli_epi32(a, 16),
                                    _mm_mullo_epi32(_mm_sub_epi32(b, a), _mm_set1_epi32(v)));
    return _mm_srl_epi32(s, _mm_cvtsi32_si128(shift));
  }
  static KR_AVX2_INLINE void put(unsigned char* out, uint32_t w) { std::memcpy(out, &w, 4); }

  KR_AVX2_INLINE void wholeSteps(unsigned char* out, const unsigned char* in, uint32_t v) const {
    if (v == 0) {
      for (int64_t i = 0; i < dstw_; ++i) {
        uint32_t w;
        std::memcpy(&w, in + offs_[i], 4);
        if constexpr (Swap) w = (w & 0xFF00FF00u) | ((w >> 16) & 0xFFu) | ((w & 0xFFu) << 16);
        put(out + 4 * i, w);
      }
      return;
    }
    for (int64_t i = 0; i < dstw_; ++i)
      put(out + 4 * i, narrow(column(in + offs_[i], stride_, v, 16)));
  }

  // Two destination pixels from line offsets o0 and o1: lanes 0..3 and 4..7.
  static KR_AVX2_INLINE __m256i blendPair(const unsigned char* line, uint32_t o0, uint32_t o1,
                                          int64_t next, __m256i a) {
    const __m256i t0 = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + o0))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + o1)), 1);
    const __m256i t1 = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + o0 + next))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + o1 + next)), 1);
    const __m256i s = _mm256_add_epi32(_mm256_slli_epi32(t0, 16),
                                       _mm256_mullo_epi32(_mm256_sub_epi32(t1, t0), a));
    return _mm256_srli_epi32(s, 24);
  }

  KR_AVX2_INLINE void blended(unsigned char* out, const unsigned char* in, uint32_t v) const {
    if (run_ > 0) {
      // The vertical pass, two columns a vector.
      uint32_t* t = line_;
      int64_t m = lo_;
      if (v == 0) {
        for (; m + 1 <= hi_; m += 2) {
          const __m256i a =
              _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 4 * m)));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + 4 * m), _mm256_slli_epi32(a, 8));
        }
      } else {
        const __m256i vv = _mm256_set1_epi32(static_cast<int>(v));
        for (; m + 1 <= hi_; m += 2) {
          const __m256i a =
              _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 4 * m)));
          const __m256i b = _mm256_cvtepu8_epi32(
              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + stride_ + 4 * m)));
          const __m256i s = _mm256_add_epi32(_mm256_slli_epi32(a, 16),
                                             _mm256_mullo_epi32(_mm256_sub_epi32(b, a), vv));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + 4 * m), _mm256_srli_epi32(s, 8));
        }
      }
      if (m <= hi_)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 4 * m), column(in + 4 * m, stride_, v, 8));

      // The horizontal pass, eight pixels a round.
      const unsigned char* base = reinterpret_cast<const unsigned char*>(line_);
      const int64_t next = p_.neg ? -16 : 16;
      const uint32_t hx = static_cast<uint32_t>(p_.hx);  // fractions wrap at 2^32 alike
      const __m256i low = _mm256_set1_epi32(0xFFFF);
      const __m256i step = _mm256_set1_epi32(static_cast<int>(2 * hx));
      const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
      const __m256i swap = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2,
                                            1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
      __m256i pos = _mm256_setr_epi32(0, 0, 0, 0, static_cast<int>(hx), static_cast<int>(hx),
                                      static_cast<int>(hx), static_cast<int>(hx));
      int64_t i = 0;
      for (; i + 8 <= run_; i += 8) {
        const uint32_t* o = offs_ + i;
        const __m256i r0 = blendPair(base, o[0], o[1], next, _mm256_and_si256(pos, low));
        pos = _mm256_add_epi32(pos, step);
        const __m256i r1 = blendPair(base, o[2], o[3], next, _mm256_and_si256(pos, low));
        pos = _mm256_add_epi32(pos, step);
        const __m256i r2 = blendPair(base, o[4], o[5], next, _mm256_and_si256(pos, low));
        pos = _mm256_add_epi32(pos, step);
        const __m256i r3 = blendPair(base, o[6], o[7], next, _mm256_and_si256(pos, low));
        pos = _mm256_add_epi32(pos, step);
        // Lanes pack within their halves: pixels 0 2 4 6 | 1 3 5 7, then in order.
        __m256i b = _mm256_packus_epi16(_mm256_packus_epi32(r0, r1), _mm256_packus_epi32(r2, r3));
        b = _mm256_permutevar8x32_epi32(b, order);
        if constexpr (Swap) b = _mm256_shuffle_epi8(b, swap);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), b);
      }
      for (; i < run_; ++i) {
        const uint32_t a = static_cast<uint32_t>((static_cast<uint64_t>(i) * p_.hx) & 0xFFFF);
        const __m128i t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + offs_[i]));
        const __m128i t1 =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + offs_[i] + next));
        const __m128i s = _mm_add_epi32(
            _mm_slli_epi32(t0, 16),
            _mm_mullo_epi32(_mm_sub_epi32(t1, t0), _mm_set1_epi32(static_cast<int>(a))));
        put(out + 4 * i, narrow(_mm_srli_epi32(s, 24)));
      }
    }
    if (run_ == dstw_) return;
    // Past the run: the last column in walking direction.
    const int64_t last = p_.neg ? 0 : cols_ - 1;
    const uint32_t w = narrow(column(in + 4 * last, stride_, v, 16));
    for (int64_t i = run_; i < dstw_; ++i) put(out + 4 * i, w);
  }

  const NormalPlan& p_;
  int64_t dstw_, cols_, stride_;
  bool whole_ = false, ok_ = false;
  int64_t run_ = 0, lo_ = 0, hi_ = -1;
  uint32_t* offs_ = nullptr;
  uint32_t* line_ = nullptr;
};
#endif

template <int C, bool Swap>
KR_KERNEL int normalScale(const CKRBmp& src, const KRFIX64& sx, const KRFIX64& sy,
                          const _KRPOINT& at, CKRBmp* dst) {
  if (!usableScaleDst(src, dst)) return 0;
  NormalPlan p;
  if (!planNormal(src, sx, sy, at, dst, C, p)) return 1;
#ifdef KR_HAVE_AVX2
  if constexpr (C == 4) {
    if (__builtin_cpu_supports("avx2")) {
      NormalRows32<Swap> fast(p);
      if (fast.ok()) {
        normalRows(p, fast);
        return 1;
      }
    }
  }
#endif
  PlainNormalRows<C, Swap> plain{p};
  normalRows(p, plain);
  return 1;
}

}  // namespace

int CKRBmp8::bmp_scale_fast_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                               CKRBmp* dst) const {
  return fastScale<1, false>(*this, sx, sy, at, dst);
}
int CKRBmp32::bmp_scale_fast_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                CKRBmp* dst) const {
  return fastScale<4, false>(*this, sx, sy, at, dst);
}
int CKRBmp32::bmp_iscale_fast_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                 CKRBmp* dst) const {
  return fastScale<4, true>(*this, sx, sy, at, dst);
}
namespace {

enum class NormalKind { Gray, Colour, SwappedColour };

// The normal quality's plain kernels, built once more for AVX2 where the
// compiler supports it (32-bit lane products in one instruction) and picked
// when the library loads; 32-bit rows take NormalRows32 where the processor
// has AVX2. All of them run the same integer arithmetic.
KR_CLONES int normalKernel(const CKRBmp& src, const KRFIX64& sx, const KRFIX64& sy,
                           const _KRPOINT& at, CKRBmp* dst, NormalKind kind) {
  switch (kind) {
    case NormalKind::Gray:
      return normalScale<1, false>(src, sx, sy, at, dst);
    case NormalKind::Colour:
      return normalScale<4, false>(src, sx, sy, at, dst);
    default:
      return normalScale<4, true>(src, sx, sy, at, dst);
  }
}

}  // namespace

int CKRBmp8::bmp_scale_normal_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                 CKRBmp* dst) const {
  return normalKernel(*this, sx, sy, at, dst, NormalKind::Gray);
}
int CKRBmp32::bmp_scale_normal_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                  CKRBmp* dst) const {
  return normalKernel(*this, sx, sy, at, dst, NormalKind::Colour);
}
int CKRBmp32::bmp_iscale_normal_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                   CKRBmp* dst) const {
  return normalKernel(*this, sx, sy, at, dst, NormalKind::SwappedColour);
}

#define KR_NORMAL_LINE(cls, name, C, neg, mid, swap)                                           \
  void cls::name(const unsigned char* src, unsigned srcw, unsigned stride, unsigned char* dst, \
                 unsigned dstw, unsigned hx, unsigned v) {                                     \
    normalLine<C, neg, mid, swap>(src, srcw, stride, dst, dstw, hx, v);                        \
  }
KR_NORMAL_LINE(CKRBmp8, pro_scan_normal_line_last_pos, 1, false, false, false)
KR_NORMAL_LINE(CKRBmp8, pro_scan_normal_line_last_neg, 1, true, false, false)
KR_NORMAL_LINE(CKRBmp32, pro_scan_normal_line_last_pos, 4, false, false, false)
KR_NORMAL_LINE(CKRBmp32, pro_scan_normal_line_last_neg, 4, true, false, false)
KR_NORMAL_LINE(CKRBmp32, pro_scan_normal_line_mid_pos, 4, false, true, false)
KR_NORMAL_LINE(CKRBmp32, pro_scan_normal_line_mid_neg, 4, true, true, false)
KR_NORMAL_LINE(CKRBmp32, pro_iscan_normal_line_first_pos, 4, false, true, true)
KR_NORMAL_LINE(CKRBmp32, pro_iscan_normal_line_first_neg, 4, true, true, true)
KR_NORMAL_LINE(CKRBmp32, pro_iscan_normal_line_last_pos, 4, false, false, true)
KR_NORMAL_LINE(CKRBmp32, pro_iscan_normal_line_last_neg, 4, true, false, true)
#undef KR_NORMAL_LINE
