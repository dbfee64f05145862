// ZQSurface::Resample and the four resamplers behind it, with their kernels.
// A kernel's weights do not depend on the pixels, so every resampler works
// out the source taps and weights of each destination column and row once
// per call. The two-pass resamplers then scale each byte vertically into one
// line of sums per destination row and that line horizontally into the
// destination; the sums are the same as with a whole intermediate image, in
// a buffer of one source row.
#include "ZQResample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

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

// Integer weights carry two factors of 128 after both passes.
uint8_t StoreByte(int32_t sum) { return static_cast<uint8_t>(std::clamp(sum >> 14, 0, 255)); }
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

// Builds both tables with build(table, n, count) and scales; nothing is
// drawn when any allocation fails.
template <typename W, typename Build>
void Scale(const ZQSurface* src, ZQSurface* dst, Build&& build) {
  WithSource(src, dst, [&](const ZQSurface& s, ZQSurface& d) {
    TapTable<W> rows, cols;
    if (!build(rows, s.Height(), d.Height()) || !build(cols, s.Width(), d.Width())) return;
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
    for (int i = 0; i < d.Height(); ++i) {
      const int y = std::min(static_cast<int>(static_cast<float>(i) * ry + 0.5f), s.Height() - 1);
      const ZQPixel* from = s.Row(y);
      ZQPixel* to = d.Row(i);
      for (int j = 0; j < d.Width(); ++j) to[j] = from[column[j]];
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
