// Bitmap scaling at three qualities: fast (nearest), normal (bilinear) and
// best (area filter when shrinking, interpolation when enlarging). All of it
// is integer: KRFIX64 for the geometry, 1/4096 weights for the best quality.
#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "KRBase.h"
#include "KRBmp.h"
#include "KRDivide.h"

// KR_KERNEL marks the inner loops that KR_CLONES functions compile again for
// a wider instruction set: they must be inlined into each clone.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KR_CLONES __attribute__((target_clones("avx2", "default")))
#define KR_KERNEL __attribute__((always_inline)) inline
#else
#define KR_CLONES
#define KR_KERNEL inline
#endif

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

// Box filter: each source pixel covers f/4096 of a destination pixel.
template <int C, bool Neg>
void scanShrink(const unsigned char* src, int srcw, unsigned int* line, int linew,
                const KRFIX64& sx) {
  if (srcw <= 0 || linew <= 0) return;
  const uint32_t f = static_cast<uint32_t>(std::min<int64_t>(absRaw(sx) >> 14, kUnit));
  auto element = [&](int i) { return line + C * (Neg ? linew - 1 - i : i); };
  const KRDivider byF(f);
  uint32_t e = 0;
  uint32_t d[C] = {};
  int i = 0;
  for (int k = 0; k < srcw && i < linew; ++k) {
    const unsigned char* p = src + C * k;
    const uint32_t n = e + f;
    if (n >= kUnit) {
      unsigned int* el = element(i++);
      for (int c = 0; c < C; ++c) {
        el[c] += static_cast<uint32_t>((uint64_t{d[c]} * f + (kUnit - e) * p[c]) >> 12);
        d[c] = byF(p[c] * (n - kUnit));
      }
      e = n - kUnit;
    } else {
      for (int c = 0; c < C; ++c) d[c] += p[c];
      e = n;
    }
  }
  const unsigned char* last = src + C * (srcw - 1);
  for (; i < linew; ++i) {
    unsigned int* el = element(i);
    for (int c = 0; c < C; ++c) el[c] += last[c];
  }
}

// Interpolation: each destination pixel covers t/4096 of a source pixel.
template <int C, bool Neg>
void scanEnlarge(const unsigned char* src, int srcw, unsigned int* line, int linew,
                 const KRFIX64& sx) {
  if (srcw <= 0 || linew <= 0 || sx.value == 0) return;
  const uint32_t t =
      static_cast<uint32_t>(std::min<uint64_t>(((uint64_t{1} << 52) / absRaw(sx)) >> 14, kUnit));
  auto element = [&](int i) { return line + C * (Neg ? linew - 1 - i : i); };
  uint32_t n = 0;
  int k = 0, i = 0;
  for (; i < linew && k < srcw - 1; ++i) {
    const unsigned char* p = src + C * k;
    unsigned int* el = element(i);
    for (int c = 0; c < C; ++c) el[c] += (p[c] * (kUnit - n) + p[C + c] * n) >> 12;
    n += t;
    while (n >= kUnit) ++k, n -= kUnit;
  }
  const unsigned char* last = src + C * (srcw - 1);
  for (; i < linew; ++i) {
    unsigned int* el = element(i);
    for (int c = 0; c < C; ++c) el[c] += last[c];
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

// Writes destination rows from accumulated values: bytes clamped to 255,
// bytes 0 and 2 exchanged for the R,G,B,A forms.
template <int C, bool Swap>
struct RowWriter {
  CKRBmp* dst;
  int x0, y0, rows, elems;
  bool upwards;
  int written = 0;

  unsigned char* next() {
    const int y = upwards ? y0 + rows - 1 - written : y0 + written;
    ++written;
    return dst->bits + int64_t{y} * dst->stride + int64_t{x0} * C;
  }
  static void put(unsigned char* out, int j, uint32_t v) {
    int k = j;
    if constexpr (Swap) {
      const int c = j % 4;
      if (c == 0 || c == 2) k = j - c + (2 - c);
    }
    out[k] = static_cast<unsigned char>(std::min<uint32_t>(v, 255));
  }
  void line(const unsigned int* v) {
    unsigned char* out = next();
    for (int j = 0; j < elems; ++j) put(out, j, v[j]);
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
int bestPass(const CKRBmp& src, const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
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
  auto sourceRow = [&](int r) {
    return src.bits + int64_t{row0 + r} * src.stride + int64_t{col0} * C;
  };
  RowWriter<C, Swap> out{dst, hs.dst0, vs.dst0, vs.count, elems, sy.value < 0};

  if (kind == Vert::Shrink) {
    const uint32_t e = static_cast<uint32_t>(std::min<int64_t>(absRaw(sy) >> 14, kUnit));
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
      unsigned char* row = out.next();
      for (int j = 0; j < elems; ++j) {
        const uint32_t x = nxt[j];
        const uint32_t g = byE(x * (kUnit - filled)) + cur[j];
        RowWriter<C, Swap>::put(row, j, static_cast<uint32_t>(uint64_t{e} * g >> 12));
        cur[j] = byE((n - kUnit) * x);
        nxt[j] = 0;
      }
      filled = n - kUnit;
    }
    if (out.written == 0 && out.written < vs.count) {
      unsigned char* row = out.next();
      for (int j = 0; j < elems; ++j)
        RowWriter<C, Swap>::put(row, j, static_cast<uint32_t>(uint64_t{e} * cur[j] >> 12));
    }
    out.repeatLast();
  } else {
    const uint32_t t =
        static_cast<uint32_t>(std::min<uint64_t>(((uint64_t{1} << 52) / absRaw(sy)) >> 14, kUnit));
    const KRDivider byT(t);
    scan(sourceRow(0), cols, cur, hs.count, sx);
    int r = 1;
    uint32_t g = 0;
    // Weighted rows: (next × wn + current × wc) / t.
    auto blend = [&](uint32_t wn, uint32_t wc) {
      scan(sourceRow(r++), cols, nxt, hs.count, sx);
      unsigned char* row = out.next();
      for (int j = 0; j < elems; ++j)
        RowWriter<C, Swap>::put(row, j, byT(nxt[j] * wn + cur[j] * wc));
      std::swap(cur, nxt);
      std::memset(nxt, 0, static_cast<size_t>(elems) * 4);
    };
    while (out.written < vs.count) {
      if (r >= rows) {  // the last source row is current: it fills the rest
        out.line(cur);
        continue;
      }
      if (kind == Vert::EnlargeEndTest) {
        const uint32_t n = g + t;
        if (n >= kUnit) {
          blend(n - kUnit, kUnit - g);
          g = n - kUnit;
        } else {
          out.line(cur);
          g = n;
        }
      } else if (g >= kUnit) {
        const uint32_t n = g - kUnit;
        blend(n, t - n);
        g = n + t;
      } else {
        out.line(cur);
        g += t;
      }
    }
  }
  KRFree(lines);
  return 1;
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
  scanShrink<1, false>(src, srcw, line, linew, sx);
}
void CKRBmp8::pro_scan_shrink_neg(unsigned char* src, int srcw, unsigned int* line, int linew,
                                  const KRFIX64& sx) {
  scanShrink<1, true>(src, srcw, line, linew, sx);
}
void CKRBmp8::pro_scan_enlarge_pos(unsigned char* src, int srcw, unsigned int* line, int linew,
                                   const KRFIX64& sx) {
  scanEnlarge<1, false>(src, srcw, line, linew, sx);
}
void CKRBmp8::pro_scan_enlarge_neg(unsigned char* src, int srcw, unsigned int* line, int linew,
                                   const KRFIX64& sx) {
  scanEnlarge<1, true>(src, srcw, line, linew, sx);
}

int CKRBmp8::pro_vert_shrink_pos(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                 CKRBmp8* dst) const {
  return bestPass<CKRBmp8, 1, false>(*this, sx, sy, at, dst, Vert::Shrink);
}
int CKRBmp8::pro_vert_shrink_neg(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                 CKRBmp8* dst) const {
  return bestPass<CKRBmp8, 1, false>(*this, sx, sy, at, dst, Vert::Shrink);
}
// The 8-bit enlarging pass alone tests a row's crossing at its end.
int CKRBmp8::pro_vert_enlarge_pos(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                  CKRBmp8* dst) const {
  return bestPass<CKRBmp8, 1, false>(*this, sx, sy, at, dst, Vert::EnlargeEndTest);
}
int CKRBmp8::pro_vert_enlarge_neg(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                  CKRBmp8* dst) const {
  return bestPass<CKRBmp8, 1, false>(*this, sx, sy, at, dst, Vert::EnlargeStartTest);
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
  scanShrink<4, false>(src, srcw, line, linew, sx);
}
void CKRBmp32::pro_scan_shrink_neg(unsigned char* src, int srcw, unsigned int* line, int linew,
                                   const KRFIX64& sx) {
  scanShrink<4, true>(src, srcw, line, linew, sx);
}
void CKRBmp32::pro_scan_enlarge_pos(unsigned char* src, int srcw, unsigned int* line, int linew,
                                    const KRFIX64& sx) {
  scanEnlarge<4, false>(src, srcw, line, linew, sx);
}
void CKRBmp32::pro_scan_enlarge_neg(unsigned char* src, int srcw, unsigned int* line, int linew,
                                    const KRFIX64& sx) {
  scanEnlarge<4, true>(src, srcw, line, linew, sx);
}

#define KR_VERT32(name, swap, kind)                                                           \
  int CKRBmp32::name(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at, CKRBmp32* dst) \
      const {                                                                                 \
    return bestPass<CKRBmp32, 4, swap>(*this, sx, sy, at, dst, kind);                         \
  }
KR_VERT32(pro_vert_shrink_pos, false, Vert::Shrink)
KR_VERT32(pro_vert_shrink_neg, false, Vert::Shrink)
KR_VERT32(pro_vert_enlarge_pos, false, Vert::EnlargeStartTest)
KR_VERT32(pro_vert_enlarge_neg, false, Vert::EnlargeStartTest)
KR_VERT32(pro_ivert_shrink_pos, true, Vert::Shrink)
KR_VERT32(pro_ivert_shrink_neg, true, Vert::Shrink)
KR_VERT32(pro_ivert_enlarge_pos, true, Vert::EnlargeStartTest)
KR_VERT32(pro_ivert_enlarge_neg, true, Vert::EnlargeStartTest)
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
  auto column = [&](int64_t k) -> V {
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

template <int C, bool Swap>
KR_KERNEL int normalScale(const CKRBmp& src, const KRFIX64& sx, const KRFIX64& sy,
                          const _KRPOINT& at, CKRBmp* dst) {
  if (!usableScaleDst(src, dst)) return 0;
  if (sx.value == 0 || sy.value == 0 || src.width <= 0 || src.height <= 0) return 1;
  Span hs, vs;
  if (!scaleSpan(sx, src.width, at.x, dst->width, Quality::Normal, hs) ||
      !scaleSpan(sy, src.height, at.y, dst->height, Quality::Normal, vs))
    return 1;
  int col0, cols, row0, rows;
  if (!sourceRun(sx, src.width, hs, col0, cols) || !sourceRun(sy, src.height, vs, row0, rows))
    return 1;
  const uint64_t hx = normalStep(sx), hy = normalStep(sy);
  const bool neg = sx.value < 0;
  auto sourceRow = [&](int64_t r) {
    return src.bits + (row0 + r) * src.stride + int64_t{col0} * C;
  };
  auto destRow = [&](int64_t n) {
    const int64_t y = sy.value > 0 ? vs.dst0 + n : vs.dst0 + vs.count - 1 - n;
    return dst->bits + y * dst->stride + int64_t{hs.dst0} * C;
  };
  auto last = [&](int64_t r, unsigned char* out) {
    if (neg)
      normalLine<C, true, false, Swap>(sourceRow(r), cols, src.stride, out, hs.count, hx, 0);
    else
      normalLine<C, false, false, Swap>(sourceRow(r), cols, src.stride, out, hs.count, hx, 0);
  };
  // One visible column, or one visible pixel a row: each row's first pixel, unblended.
  const bool plain = hs.count == 1 || cols == 1;
  if (rows == 1) {
    last(0, destRow(0));
    for (int64_t n = 1; n < vs.count; ++n)
      std::memcpy(destRow(n), destRow(0), static_cast<size_t>(hs.count) * C);
    return 1;
  }
  uint64_t pos = 0;
  bool onLast = false;
  for (int64_t n = 0; n < vs.count; ++n) {
    int64_t r = static_cast<int64_t>(pos >> 16);
    if (onLast || r >= rows - 1) {
      onLast = true;
      r = rows - 1;
    }
    unsigned char* out = destRow(n);
    if (onLast || plain || n == vs.count - 1)
      last(r, out);
    else if (neg)
      normalLine<C, true, true, Swap>(sourceRow(r), cols, src.stride, out, hs.count, hx,
                                      static_cast<uint32_t>(pos & 0xFFFF));
    else
      normalLine<C, false, true, Swap>(sourceRow(r), cols, src.stride, out, hs.count, hx,
                                       static_cast<uint32_t>(pos & 0xFFFF));
    if (!onLast) pos += hy;
  }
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

// The normal quality's kernels, built once more for AVX2 where the compiler
// supports it (32-bit lane products in one instruction) and picked when the
// library loads. Both builds run the same integer arithmetic.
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
