// ZQSurface::Resample and the four resamplers behind it, with their kernels.
// A kernel's weights do not depend on the pixels, so every resampler works
// out the source taps and weights of each destination column and row once
// per call. The two-pass resamplers then scale each byte vertically into one
// line of sums per destination row and that line horizontally into the
// destination; the sums are the same as with a whole intermediate image, in
// a buffer of one source row.
#include "ZQResample.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Kernels are even functions: t = |x|. The value is truncated towards zero.
double Abs(float x) { return std::fabs(static_cast<double>(x)); }

// sinc(z) = sin(pi z) / (pi z) with the pi that the weights were tuned with.
double Sinc(double z) {
  if (z == 0) return 1;
  const double a = 3.1415926 * z;
  return std::sin(a) / a;
}

int Lanczos(float x, int n) {
  const double t = Abs(x);
  if (!(t < n)) return 0;
  return static_cast<int>(128 * Sinc(t) * Sinc(t / n));
}

}  // namespace

int BilinearX128(float x) {
  const double t = Abs(x);
  return t < 1 ? static_cast<int>(128 - 128 * t) : 0;
}

int HermiteX128(float x) {
  const double t = Abs(x);
  return t < 1 ? static_cast<int>(256 * t * t * t - 384 * t * t + 128) : 0;
}

int BiCubicInterpolatorX128(float x) {
  const double t = Abs(x);
  if (t <= 1) return static_cast<int>(192 * t * t * t - 320 * t * t + 128);
  if (t < 2) return static_cast<int>(-64 * t * t * t + 320 * t * t - 512 * t + 256);
  return 0;
}

int BiCubicCatmullRomInterpolatorX128(float x) {
  const double t = Abs(x);
  if (t < 1) return static_cast<int>(192 * t * t * t - 320 * t * t + 128);
  if (t < 2) return static_cast<int>(-64 * t * t * t + 320 * t * t - 512 * t + 256);
  return 0;
}

int BiCubicBSplineInterpolatorX128(float x) {
  const double t = Abs(x);
  if (t < 1) return static_cast<int>(64 * t * t * t - 128 * t * t + 85.33);
  if (t < 2) return static_cast<int>((2 - t) * (2 - t) * (2 - t) * 21.33);
  return 0;
}

int BiCubicMitchellInterpolatorX128(float x) {
  const double t = Abs(x);
  if (t < 1) return static_cast<int>(149.33 * t * t * t - 256 * t * t + 113.71);
  if (t < 2) return static_cast<int>(-49.78 * t * t * t + 256 * t * t - 426.67 * t + 227.56);
  return 0;
}

int BiCubicBellInterpolatorX128(float x) {
  const double t = Abs(x);
  if (t < 0.5) return static_cast<int>(96 - 128 * t * t);
  if (t < 1.5) return static_cast<int>(64 * (t - 1.5) * (t - 1.5));
  return 0;
}

int Lanczos3FilterX128(float x) { return Lanczos(x, 3); }
int Lanczos4FilterX128(float x) { return Lanczos(x, 4); }
int Lanczos5FilterX128(float x) { return Lanczos(x, 5); }

namespace {

bool Usable(const ZQSurface* s) { return s && s->Data() && s->Width() > 0 && s->Height() > 0; }

// Byte range [first, last) that the pixels of s occupy.
void Extent(const ZQSurface& s, uintptr_t& first, uintptr_t& last) {
  const auto a = reinterpret_cast<uintptr_t>(s.Row(0));
  const auto b = reinterpret_cast<uintptr_t>(s.Row(s.Height() - 1));
  first = std::min(a, b);
  last = std::max(a, b) + static_cast<uintptr_t>(s.Width()) * sizeof(ZQPixel);
}

// Runs op(source, dst); a source that shares pixels with dst is read from a
// packed copy, since the destination rows are written while source rows are
// still to be read.
template <typename Op>
void WithSource(const ZQSurface* src, ZQSurface* dst, Op&& op) {
  if (!Usable(src) || !Usable(dst)) return;
  uintptr_t s0, s1, d0, d1;
  Extent(*src, s0, s1);
  Extent(*dst, d0, d1);
  if (s0 < d1 && d0 < s1) {
    const ZQSurface copy(*src);
    if (copy.Data()) op(copy, *dst);
    return;
  }
  op(*src, *dst);
}

template <typename T>
std::unique_ptr<T[]> AllocArray(size_t a, size_t b) {
  size_t n = 0;
  if (__builtin_mul_overflow(a, b, &n)) return nullptr;
  return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

// Taps of every destination coordinate along one axis: `taps` source indices
// and weights each.
template <typename W>
struct TapTable {
  int taps = 0;
  std::unique_ptr<int[]> index;
  std::unique_ptr<W[]> weight;

  bool Allocate(int count, int tapCount) {
    taps = tapCount;
    index = AllocArray<int>(static_cast<size_t>(count), static_cast<size_t>(tapCount));
    weight = AllocArray<W>(static_cast<size_t>(count), static_cast<size_t>(tapCount));
    return index && weight;
  }
};

// Destination coordinate j on an axis of n source pixels scaled by ratio:
// integer part p and fraction f of the source position, in single precision.
struct SourcePosition {
  int p;
  float f;
};

SourcePosition Map(int j, float ratio, int n) {
  const float position = static_cast<float>(j) * ratio;
  int p = static_cast<int>(position);
  const float f = position - static_cast<float>(p);
  // j * ratio < n exactly; float rounding may reach n on huge axes.
  p = std::min(p, n - 1);
  return {p, f};
}

float Ratio(int n, int count) { return static_cast<float>(n) / static_cast<float>(count); }

template <typename W, typename K>
bool TwoTaps(TapTable<W>& t, int n, int count, K kernel) {
  if (!t.Allocate(count, 2)) return false;
  const float ratio = Ratio(n, count);
  for (int j = 0; j < count; ++j) {
    const auto [p, f] = Map(j, ratio, n);
    int* idx = &t.index[static_cast<size_t>(j) * 2];
    W* w = &t.weight[static_cast<size_t>(j) * 2];
    w[0] = kernel(f);
    w[1] = kernel(1.0f - f);
    idx[0] = p;
    // From p = n - 2 on, both weights fall on P(p): the last source interval
    // is not interpolated.
    idx[1] = p < n - 2 ? p + 1 : p;
  }
  return true;
}

template <typename W, typename K>
bool FourTaps(TapTable<W>& t, int n, int count, K kernel) {
  if (!t.Allocate(count, 4)) return false;
  const float ratio = Ratio(n, count);
  for (int j = 0; j < count; ++j) {
    const auto [p, f] = Map(j, ratio, n);
    int* idx = &t.index[static_cast<size_t>(j) * 4];
    W* w = &t.weight[static_cast<size_t>(j) * 4];
    w[0] = kernel(1.0f + f);
    w[1] = kernel(f);
    w[2] = kernel(1.0f - f);
    w[3] = kernel(2.0f - f);
    // Taps past either edge take the edge pixel: at p = 0 the first tap
    // joins P(0), at p = n - 2 the last joins P(n - 1), beyond that the two
    // last join P(p); on axes of one or two pixels no tap leaves the source.
    for (int k = 0; k < 4; ++k) idx[k] = std::clamp(p - 1 + k, 0, n - 1);
  }
  return true;
}

template <typename W, typename K>
bool SupportTaps(TapTable<W>& t, int n, int count, K kernel, float support) {
  // 2 * support taps; anything past a few thousand is no filter but a typo.
  if (!(support >= 0.5f && support <= 4096.0f)) return false;
  const int m = static_cast<int>(2 * support);
  if (!t.Allocate(count, m)) return false;
  const float ratio = Ratio(n, count);
  for (int j = 0; j < count; ++j) {
    const auto [p, f] = Map(j, ratio, n);
    // The first tap sits o pixels from p. Counting from p (not from the
    // position, which would truncate the wrong way below zero) keeps every
    // weight on its own pixel at the start of the axis.
    const int o = static_cast<int>(f - support);
    int* idx = &t.index[static_cast<size_t>(j) * m];
    W* w = &t.weight[static_cast<size_t>(j) * m];
    for (int k = 0; k < m; ++k) {
      const int i = p + o + k;
      idx[k] = i < 0 || i >= n ? p : i;
      w[k] = kernel(std::fabs(static_cast<float>(o + k) - f));
    }
  }
  return true;
}

uint8_t StoreByte(float sum) {
  if (!(sum > 0)) return 0;  // NaN too
  return sum >= 255 ? 255 : static_cast<uint8_t>(static_cast<int>(sum));
}

const uint8_t* Bytes(const ZQPixel* p) { return reinterpret_cast<const uint8_t*>(p); }
uint8_t* Bytes(ZQPixel* p) { return reinterpret_cast<uint8_t*>(p); }

// Vertical pass of one destination row: line[b] = sum of w_k * byte b of
// source row index_k, over every byte of the row.
template <typename W>
void VerticalPass(const ZQSurface& src, const int* index, const W* weight, int taps, W* line) {
  const size_t n = static_cast<size_t>(src.Width()) * 4;
  {
    const uint8_t* s = Bytes(src.Row(index[0]));
    const W w = weight[0];
    for (size_t b = 0; b < n; ++b) line[b] = w * static_cast<W>(s[b]);
  }
  for (int k = 1; k < taps; ++k) {
    const W w = weight[k];
    if (w == 0) continue;
    const uint8_t* s = Bytes(src.Row(index[k]));
    for (size_t b = 0; b < n; ++b) line[b] += w * static_cast<W>(s[b]);
  }
}

// Sixteen bytes at a time. A weight of at most 128 times a byte fits in 16
// bits, so the products are formed in 16-bit lanes and widened for the sum.
using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Bytes8 = uint8_t __attribute__((vector_size(8)));
using Shorts8 = int16_t __attribute__((vector_size(16)));
using Shorts16 = int16_t __attribute__((vector_size(32)));
using Ints16 = int32_t __attribute__((vector_size(64)));

template <>
void VerticalPass(const ZQSurface& src, const int* index, const int32_t* weight, int taps,
                  int32_t* line) {
  const size_t n = static_cast<size_t>(src.Width()) * 4;
  const size_t blocks = n / 16 * 16;
  bool first = true;
  for (int k = 0; k < taps; ++k) {
    const int32_t w = weight[k];
    if (w == 0 && !(first && k == taps - 1)) continue;
    const uint8_t* s = Bytes(src.Row(index[k]));
    if (w < -128 || w > 128) {
      for (size_t b = 0; b < n; ++b) line[b] = (first ? 0 : line[b]) + w * s[b];
      first = false;
      continue;
    }
    const auto w16 = static_cast<int16_t>(w);
    for (size_t b = 0; b < blocks; b += 16) {
      Bytes16 in;
      std::memcpy(&in, s + b, sizeof in);
      const Ints16 product =
          __builtin_convertvector(__builtin_convertvector(in, Shorts16) * w16, Ints16);
      Ints16 sum = product;
      if (!first) {
        std::memcpy(&sum, line + b, sizeof sum);
        sum += product;
      }
      std::memcpy(line + b, &sum, sizeof sum);
    }
    for (size_t b = blocks; b < n; ++b) line[b] = (first ? 0 : line[b]) + w * s[b];
    first = false;
  }
}

// Horizontal pass of one destination row; Taps > 0 fixes the tap count at
// compile time. Column indices are premultiplied by 4.
template <int Taps, typename W>
void HorizontalPass(const TapTable<W>& cols, int taps, const W* line, ZQPixel* row, int width) {
  const int m = Taps > 0 ? Taps : taps;
  uint8_t* d = Bytes(row);
  const int* idx = cols.index.get();
  const W* wt = cols.weight.get();
  for (int j = 0; j < width; ++j, idx += m, wt += m, d += 4) {
    W acc[4] = {0, 0, 0, 0};
    for (int k = 0; k < m; ++k) {
      const W* l = line + idx[k];
      const W w = wt[k];
      for (int c = 0; c < 4; ++c) acc[c] += w * l[c];
    }
    for (int c = 0; c < 4; ++c) d[c] = StoreByte(acc[c]);
  }
}

// The integer form keeps a pixel's four sums in one vector.
using Sums = int32_t __attribute__((vector_size(16)));

template <int Taps>
void HorizontalPass(const TapTable<int32_t>& cols, int taps, const int32_t* line, ZQPixel* row,
                    int width) {
  const int m = Taps > 0 ? Taps : taps;
  uint8_t* d = Bytes(row);
  const int* idx = cols.index.get();
  const int32_t* wt = cols.weight.get();
  for (int j = 0; j < width; ++j, idx += m, wt += m, d += 4) {
    Sums acc = {0, 0, 0, 0};
    for (int k = 0; k < m; ++k) {
      Sums l;
      std::memcpy(&l, line + idx[k], sizeof l);
      acc += wt[k] * l;
    }
    acc >>= 14;
#ifdef __SSE2__
    // Two saturating packs clamp to 0..255.
    __m128i v = reinterpret_cast<__m128i>(acc);
    v = _mm_packs_epi32(v, v);
    v = _mm_packus_epi16(v, v);
    const int32_t bytes = _mm_cvtsi128_si32(v);
    std::memcpy(d, &bytes, 4);
#else
    for (int c = 0; c < 4; ++c) d[c] = static_cast<uint8_t>(std::clamp(acc[c], 0, 255));
#endif
  }
}

template <typename W>
void TwoPass(const ZQSurface& src, ZQSurface& dst, const TapTable<W>& rows, TapTable<W>& cols) {
  auto line = AllocArray<W>(static_cast<size_t>(src.Width()), 4);
  if (!line) return;
  const size_t colEntries = static_cast<size_t>(dst.Width()) * cols.taps;
  for (size_t k = 0; k < colEntries; ++k) cols.index[k] *= 4;
  for (int i = 0; i < dst.Height(); ++i) {
    const size_t r = static_cast<size_t>(i) * rows.taps;
    VerticalPass(src, &rows.index[r], &rows.weight[r], rows.taps, line.get());
    switch (cols.taps) {
      case 2:
        HorizontalPass<2>(cols, 2, line.get(), dst.Row(i), dst.Width());
        break;
      case 4:
        HorizontalPass<4>(cols, 4, line.get(), dst.Row(i), dst.Width());
        break;
      case 6:
        HorizontalPass<6>(cols, 6, line.get(), dst.Row(i), dst.Width());
        break;
      default:
        HorizontalPass<0>(cols, cols.taps, line.get(), dst.Row(i), dst.Width());
        break;
    }
  }
}

// Narrow form of the integer passes, for kernels whose vertical weights
// have absolute values summing to at most 128 (bilinear, Hermite, B-spline,
// Bell): every vertical sum then fits in 16 bits, so the line holds int16
// and the horizontal pass multiplies tap pairs in 16-bit lanes into 32-bit
// sums. The results are the same as the wide form's.
struct TapPair {
  int a, b;         // offsets into the line
  int32_t weights;  // w_a in the low half, w_b in the high half
};

// Largest sum of absolute weights over the coordinates of a table.
int64_t MaxAbsSum(const TapTable<int32_t>& t, int count) {
  int64_t most = 0;
  for (int j = 0; j < count; ++j) {
    int64_t sum = 0;
    for (int k = 0; k < t.taps; ++k)
      sum += std::abs(static_cast<int64_t>(t.weight[static_cast<size_t>(j) * t.taps + k]));
    most = std::max(most, sum);
  }
  return most;
}

void NarrowVerticalPass(const ZQSurface& src, const int* index, const int32_t* weight, int taps,
                        int16_t* line) {
  const size_t n = static_cast<size_t>(src.Width()) * 4;
  const size_t blocks = n / 16 * 16;
  const uint8_t* rows[16];
  int16_t w[16];
  int used = 0;
  for (int k = 0; k < taps && used < 16; ++k)
    if (weight[k] != 0) {
      rows[used] = Bytes(src.Row(index[k]));
      w[used++] = static_cast<int16_t>(weight[k]);
    }
  if (used == 0 || taps > 16) {
    // All weights zero (or more taps than kept above): plain sums.
    for (size_t b = 0; b < n; ++b) {
      int sum = 0;
      for (int k = 0; k < taps; ++k) sum += weight[k] * Bytes(src.Row(index[k]))[b];
      line[b] = static_cast<int16_t>(sum);
    }
    return;
  }
  for (size_t b = 0; b < blocks; b += 16) {
    Shorts8 lo = {}, hi = {};
    for (int k = 0; k < used; ++k) {
      Bytes8 in[2];
      std::memcpy(in, rows[k] + b, sizeof in);
      lo += __builtin_convertvector(in[0], Shorts8) * w[k];
      hi += __builtin_convertvector(in[1], Shorts8) * w[k];
    }
    std::memcpy(line + b, &lo, sizeof lo);
    std::memcpy(line + b + 8, &hi, sizeof hi);
  }
  for (size_t b = blocks; b < n; ++b) {
    int sum = 0;
    for (int k = 0; k < used; ++k) sum += w[k] * rows[k][b];
    line[b] = static_cast<int16_t>(sum);
  }
}

#ifdef __SSE2__
// Four 16-bit sums of tap pair p interleaved (a0 b0 a1 b1 ...) and weighted.
inline __m128i PairLoad(const int16_t* line, const TapPair& p) {
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + p.a)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + p.b)));
}
#endif

template <int Pairs>
void NarrowHorizontalPass(const TapPair* pairs, int runtimePairs, const int16_t* line, ZQPixel* row,
                          int width) {
  const int pairCount = Pairs > 0 ? Pairs : runtimePairs;
  uint8_t* d = Bytes(row);
  int j = 0;
#ifdef __SSE2__
  // Two pixels at a time: their eight sums go through one pair of packs.
  for (; j + 1 < width; j += 2, pairs += 2 * pairCount, d += 8) {
    __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
    for (int k = 0; k < pairCount; ++k) {
      const TapPair& p0 = pairs[k];
      const TapPair& p1 = pairs[pairCount + k];
      const __m128i v0 = PairLoad(line, p0), v1 = PairLoad(line, p1);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi16(v0, _mm_srli_si128(v0, 8)),
                                                _mm_set1_epi32(p0.weights)));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpacklo_epi16(v1, _mm_srli_si128(v1, 8)),
                                                _mm_set1_epi32(p1.weights)));
    }
    __m128i v = _mm_packs_epi32(_mm_srai_epi32(acc0, 14), _mm_srai_epi32(acc1, 14));
    v = _mm_packus_epi16(v, v);  // the two saturating packs clamp to 0..255
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
  }
#endif
  for (; j < width; ++j, pairs += pairCount, d += 4) {
    int32_t acc[4] = {0, 0, 0, 0};
    for (int k = 0; k < pairCount; ++k) {
      const int32_t wa = static_cast<int16_t>(pairs[k].weights & 0xFFFF);
      const int32_t wb = pairs[k].weights >> 16;
      for (int c = 0; c < 4; ++c) acc[c] += wa * line[pairs[k].a + c] + wb * line[pairs[k].b + c];
    }
    for (int c = 0; c < 4; ++c) d[c] = static_cast<uint8_t>(std::clamp(acc[c] >> 14, 0, 255));
  }
}

// False when the kernel's weights need the wide form (or memory ran out).
bool NarrowTwoPass(const ZQSurface& src, ZQSurface& dst, const TapTable<int32_t>& rows,
                   const TapTable<int32_t>& cols, int64_t rowSum, int64_t colSum) {
  // 128 * 255 fits in int16; 32767 * 32640 stays within int32.
  if (rowSum > 128 || colSum > 32767) return false;
  const int pairCount = (cols.taps + 1) / 2;
  auto pairs = AllocArray<TapPair>(static_cast<size_t>(dst.Width()), pairCount);
  auto line = AllocArray<int16_t>(static_cast<size_t>(src.Width()), 4);
  if (!pairs || !line) return false;
  for (int j = 0; j < dst.Width(); ++j)
    for (int k = 0; k < pairCount; ++k) {
      const size_t t = static_cast<size_t>(j) * cols.taps + 2 * k;
      const bool second = 2 * k + 1 < cols.taps;
      const int32_t wa = cols.weight[t], wb = second ? cols.weight[t + 1] : 0;
      pairs[static_cast<size_t>(j) * pairCount + k] = {
          cols.index[t] * 4, (second ? cols.index[t + 1] : cols.index[t]) * 4,
          static_cast<int32_t>((static_cast<uint32_t>(wa) & 0xFFFF) |
                               (static_cast<uint32_t>(wb) << 16))};
    }
  for (int i = 0; i < dst.Height(); ++i) {
    const size_t r = static_cast<size_t>(i) * rows.taps;
    NarrowVerticalPass(src, &rows.index[r], &rows.weight[r], rows.taps, line.get());
    if (pairCount == 1)
      NarrowHorizontalPass<1>(pairs.get(), 1, line.get(), dst.Row(i), dst.Width());
    else if (pairCount == 2)
      NarrowHorizontalPass<2>(pairs.get(), 2, line.get(), dst.Row(i), dst.Width());
    else
      NarrowHorizontalPass<0>(pairs.get(), pairCount, line.get(), dst.Row(i), dst.Width());
  }
  return true;
}

// Builds both tables with build(table, n, count) and scales; nothing is
// drawn when any allocation fails.
template <typename W, typename Build>
void Scale(const ZQSurface* src, ZQSurface* dst, Build&& build) {
  WithSource(src, dst, [&](const ZQSurface& s, ZQSurface& d) {
    TapTable<W> rows, cols;
    if (!build(rows, s.Height(), d.Height()) || !build(cols, s.Width(), d.Width())) return;
    if constexpr (std::is_same_v<W, int32_t>) {
      // A kernel whose weights could overflow the 32-bit sums draws nothing.
      const int64_t rowSum = MaxAbsSum(rows, d.Height()), colSum = MaxAbsSum(cols, d.Width());
      const int64_t limit = INT32_MAX;
      if (rowSum > limit / 255 || (colSum > 0 && rowSum * 255 > limit / colSum)) return;
      if (NarrowTwoPass(s, d, rows, cols, rowSum, colSum)) return;
    }
    TwoPass(s, d, rows, cols);
  });
}

}  // namespace

void ZQNearestResampler::Resample(const ZQSurface* src, ZQSurface* dst) {
  WithSource(src, dst, [](const ZQSurface& s, ZQSurface& d) {
    auto column = AllocArray<int>(static_cast<size_t>(d.Width()), 1);
    if (!column) return;
    const float rx = Ratio(s.Width(), d.Width()), ry = Ratio(s.Height(), d.Height());
    for (int j = 0; j < d.Width(); ++j)
      column[j] = std::min(static_cast<int>(static_cast<float>(j) * rx + 0.5f), s.Width() - 1);
    int previous = -1;
    for (int i = 0; i < d.Height(); ++i) {
      const int y = std::min(static_cast<int>(static_cast<float>(i) * ry + 0.5f), s.Height() - 1);
      ZQPixel* to = d.Row(i);
      if (y == previous) {
        // Enlarging: the row above picked the same source row.
        std::memcpy(static_cast<void*>(to), d.Row(i - 1),
                    static_cast<size_t>(d.Width()) * sizeof(ZQPixel));
        continue;
      }
      const ZQPixel* from = s.Row(y);
      for (int j = 0; j < d.Width(); ++j) to[j] = from[column[j]];
      previous = y;
    }
  });
}

void ZQBilinearResampler::Resample(const ZQSurface* src, ZQSurface* dst, ZQKernelX128 kernel) {
  if (!kernel) return;
  Scale<int32_t>(src, dst, [&](auto& t, int n, int c) { return TwoTaps(t, n, c, kernel); });
}

void ZQBilinearResampler::Resample(const ZQSurface* src, ZQSurface* dst, ZQKernelF kernel) {
  if (!kernel) return;
  Scale<float>(src, dst, [&](auto& t, int n, int c) { return TwoTaps(t, n, c, kernel); });
}

void ZQCubicResampler::Resample(const ZQSurface* src, ZQSurface* dst, ZQKernelX128 kernel) {
  if (!kernel) return;
  Scale<int32_t>(src, dst, [&](auto& t, int n, int c) { return FourTaps(t, n, c, kernel); });
}

void ZQCubicResampler::Resample(const ZQSurface* src, ZQSurface* dst, ZQKernelF kernel) {
  if (!kernel) return;
  Scale<float>(src, dst, [&](auto& t, int n, int c) { return FourTaps(t, n, c, kernel); });
}

void ZQDoResampler::Resample(const ZQSurface* src, ZQSurface* dst, ZQKernelX128 kernel,
                             float support) {
  if (!kernel) return;
  Scale<int32_t>(src, dst,
                 [&](auto& t, int n, int c) { return SupportTaps(t, n, c, kernel, support); });
}

void ZQDoResampler::Resample(const ZQSurface* src, ZQSurface* dst, ZQKernelF kernel,
                             float support) {
  if (!kernel) return;
  Scale<float>(src, dst,
               [&](auto& t, int n, int c) { return SupportTaps(t, n, c, kernel, support); });
}

namespace {

enum class Resampler { Nearest, TwoTaps, FourTaps, Support };

struct ModeEntry {
  Resampler resampler;
  ZQKernelX128 kernel;
  float support;  // Support resampler only
};

// Indexed by ZQInterpolationMode.
constexpr ModeEntry kModes[] = {
    {Resampler::Nearest, nullptr, 0},
    {Resampler::TwoTaps, BilinearX128, 0},
    {Resampler::FourTaps, BiCubicInterpolatorX128, 0},
    {Resampler::FourTaps, BiCubicBSplineInterpolatorX128, 0},
    {Resampler::FourTaps, BiCubicMitchellInterpolatorX128, 0},
    {Resampler::TwoTaps, HermiteX128, 0},
    {Resampler::Support, BiCubicBellInterpolatorX128, 1.5f},
    {Resampler::Support, Lanczos3FilterX128, 3},
    {Resampler::Support, Lanczos4FilterX128, 4},
    {Resampler::Support, Lanczos5FilterX128, 5},
    {Resampler::FourTaps, BiCubicCatmullRomInterpolatorX128, 0},
};

}  // namespace

void ZQSurface::Resample(ZQSurface* src, ZQSurface* dst, ZQInterpolationMode mode) {
  const int m = static_cast<int>(mode);
  const ModeEntry& e = m >= 0 && m < static_cast<int>(std::size(kModes))
                           ? kModes[m]
                           : kModes[ZQInterpolationBilinear];
  switch (e.resampler) {
    case Resampler::Nearest:
      ZQNearestResampler::Resample(src, dst);
      break;
    case Resampler::TwoTaps:
      ZQBilinearResampler::Resample(src, dst, e.kernel);
      break;
    case Resampler::FourTaps:
      ZQCubicResampler::Resample(src, dst, e.kernel);
      break;
    case Resampler::Support:
      ZQDoResampler::Resample(src, dst, e.kernel, e.support);
      break;
  }
}
