// Convolution and pattern brushes of the ZQPaintBrush unit. The blur and
// sharpen brushes filter the ink the current stroke has already put into
// the stroke layer with a 3 x 3 kernel and lay the result back under a soft
// tip; the pattern brush stamps an 8-bit pattern, scaled to the brush size
// once and kept per pressure level, as a coverage mask.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ZQBrushClasses.h"
#include "ZQDabKernels.h"

namespace {

bool UsableSurface(const ZQSurface* s) {
  return s && s->Data() && s->Width() > 0 && s->Height() > 0;
}

// Widest run of pixels the filter writes into one work-surface row.
constexpr int kMaxRun = kZQWorkSurfaceSide;

// Copies of the three layer rows around one output run: pixel 0 is the
// left neighbour of the run's first column, pixel n + 1 the right
// neighbour of its last, both clamped to the layer's edge columns.
struct Neighbourhood {
  ZQPixel rows[3][kMaxRun + 2];

  void Load(const ZQSurface& layer, int j, int c0, int n) {
    const int lastRow = layer.Height() - 1, lastCol = layer.Width() - 1;
    const int src[3] = {std::max(j - 1, 0), j, std::min(j + 1, lastRow)};
    for (int k = 0; k < 3; ++k) {
      const ZQPixel* row = layer.Row(src[k]);
      rows[k][0] = row[std::max(c0 - 1, 0)];
      std::memcpy(static_cast<void*>(&rows[k][1]), row + c0,
                  static_cast<size_t>(n) * sizeof(ZQPixel));
      rows[k][n + 1] = row[std::min(c0 + n, lastCol)];
    }
  }
};

// Filtered bytes of a run of n pixels: out byte b takes the kernel over the
// bytes b, b + 4 and b + 8 of the three neighbourhood rows (the byte's own
// channel in the left, centre and right pixel). T is the accumulator type
// and div(v) gives the clamped result of v / divisor; written without
// branches so that the loop vectorises.
template <class T, class Div>
void FilterRun(const Neighbourhood& nb, const T k[9], int n, uint8_t* out, Div div) {
  const auto* a = reinterpret_cast<const uint8_t*>(nb.rows[0]);
  const auto* b = reinterpret_cast<const uint8_t*>(nb.rows[1]);
  const auto* c = reinterpret_cast<const uint8_t*>(nb.rows[2]);
  for (int i = 0; i < n * 4; ++i) {
    const T v = static_cast<T>(k[0] * a[i] + k[1] * a[i + 4] + k[2] * a[i + 8] + k[3] * b[i] +
                               k[4] * b[i + 4] + k[5] * b[i + 8] + k[6] * c[i] + k[7] * c[i + 4] +
                               k[8] * c[i + 8]);
    out[i] = div(v);
  }
}

// Division by a positive power of two: a non-positive sum gives 0 however
// it is rounded, so only positive sums are shifted.
template <class T>
struct ShiftDiv {
  int shift;
  uint8_t operator()(T v) const {
    const T q = static_cast<T>(v >> shift);
    return static_cast<uint8_t>(v > 0 ? (q < 255 ? q : 255) : 0);
  }
};

// Any other divisor, truncating towards zero. A zero divisor (which no
// brush of the engine sets) would trap; it divides by 1 instead.
struct GenericDiv {
  int64_t divisor;
  uint8_t operator()(int64_t v) const {
    const int64_t q = v / divisor;
    return static_cast<uint8_t>(std::clamp<int64_t>(q, 0, 255));
  }
};

}  // namespace

// ---------------------------------------------------------------------------
float ZQConvolutionBrush::ApplyDab(float x, float y, float pressure, float /*angle*/) {
  const float s = (pressure + (1 - pressure) * m_set.sizeFloor) * m_set.size;
  const float r = s > 1 ? s / 2 : 0.5f;
  if (!m_target || !UsableSurface(m_dabImage)) return 0;
  zq::dab::WideBox wide;
  if (!zq::dab::PickUpBox(x, y, r, wide)) return 0;
  const int64_t x0 = wide.x0, y0 = wide.y0, x1 = wide.x1, y1 = wide.y1;
  ZQSurface& layer = *m_target;
  ZQSurface& work = *m_dabImage;
  ZQDabBox box;
  box.x0 = static_cast<int>(std::max<int64_t>(0, x0));
  box.y0 = static_cast<int>(std::max<int64_t>(0, y0));
  box.x1 = static_cast<int>(std::min<int64_t>(x1, layer.Width()));
  box.y1 = static_cast<int>(std::min<int64_t>(y1, layer.Height()));
  if (box.x0 >= box.x1 || box.y0 >= box.y1) return r;

  // The work surface keeps the filtered pixel at (i - x0, j - y0); rows past
  // its last all land on the last, columns past its width are not kept, and
  // the deposit reads it clamped the same way.
  const int lastWorkRow = std::min(work.Height(), kMaxRun) - 1;
  const int lastWorkCol = std::min(work.Width(), kMaxRun) - 1;
  // A box that fits the work surface needs filtered pixels only where the
  // tip will deposit; a wider one is read clamped, so it filters whole rows.
  const bool fits = box.x1 - box.x0 <= lastWorkCol + 1 && box.y1 - box.y0 <= lastWorkRow + 1;

  int64_t weightSum = 0;
  for (int32_t w : m_kernel) weightSum += std::llabs(w);
  const int32_t divisor = m_divisor;
  const bool powerOfTwo = divisor > 0 && (divisor & (divisor - 1)) == 0;
  const int shift = powerOfTwo ? __builtin_ctz(static_cast<unsigned>(divisor)) : 0;

  Neighbourhood nb;
  // Filters columns [c0, c1) of row j into work row wr.
  const auto filter = [&](int j, int c0, int c1, int wr) {
    const int n = c1 - c0;
    if (n <= 0) return;
    nb.Load(layer, j, c0, n);
    auto* out = reinterpret_cast<uint8_t*>(work.Row(wr) + (c0 - box.x0));
    if (powerOfTwo && weightSum * 255 <= INT16_MAX) {
      int16_t k[9];
      for (int i = 0; i < 9; ++i) k[i] = static_cast<int16_t>(m_kernel[i]);
      FilterRun<int16_t>(nb, k, n, out, ShiftDiv<int16_t>{shift});
    } else if (powerOfTwo && weightSum * 255 <= INT32_MAX) {
      FilterRun<int32_t>(nb, m_kernel, n, out, ShiftDiv<int32_t>{shift});
    } else {
      int64_t k[9];
      for (int i = 0; i < 9; ++i) k[i] = m_kernel[i];
      FilterRun<int64_t>(nb, k, n, out, GenericDiv{divisor != 0 ? divisor : 1});
    }
  };

  const float opacity = m_set.opacity;
  const zq::dab::Span written = zq::dab::WithTipWeight(m_tip, r, [&](auto weight, double support) {
    const double cx = x, cy = y;
    const auto depositSpan = [&](int j, int& i0, int& i1) {
      i0 = box.x0;
      i1 = box.x1;
      zq::dab::RowSpan(support, cx, j + 0.5 - cy, 0.5, 0.5, i0, i1);
      i0 = std::max(i0, box.x0);
      i1 = std::min(i1, box.x1);
    };

    // Filter pass: reads only the layer, which the deposit then changes.
    for (int j = box.y0; j < box.y1; ++j) {
      const int wr = j - box.y0;
      if (wr >= lastWorkRow && j != box.y1 - 1) continue;  // overwritten by the last row
      if (fits) {
        int i0, i1;
        depositSpan(j, i0, i1);
        filter(j, i0, i1, wr);
      } else {
        filter(j, box.x0, std::min(box.x1, box.x0 + lastWorkCol + 1), std::min(wr, lastWorkRow));
      }
    }

    // Deposit pass.
    zq::dab::Span span;
    for (int j = box.y0; j < box.y1; ++j) {
      const double dy = j + 0.5 - cy;
      const double dy2 = dy * dy;
      int i0, i1;
      depositSpan(j, i0, i1);
      ZQPixel* row = layer.Row(j);
      const ZQPixel* from = work.Row(std::min(j - box.y0, lastWorkRow));
      int first, last;
      zq::dab::DepositWorkRow(row, from, i0, i1, box.x0, lastWorkCol, cx, dy2, r, opacity, weight,
                              first, last);
      span.AddRow(first, last, j);
    }
    return span;
  });
  NoteWritten(written);
  return r;
}

// ---------------------------------------------------------------------------
namespace {

bool UsablePattern(const CKRBmp8* p) { return p && p->bits && p->width > 0 && p->height > 0; }

}  // namespace

ZQPatternBrush::~ZQPatternBrush() {
  EmptyCache();
  delete m_pattern;
}

void ZQPatternBrush::EmptyCache() {
  for (CKRBmp8*& entry : m_levelCache) {
    delete entry;
    entry = nullptr;
  }
}

void ZQPatternBrush::SetPattern(CKRBmp8* pattern) {
  if (pattern != m_pattern) delete m_pattern;
  m_pattern = pattern;
  EmptyCache();
}

void ZQPatternBrush::SetSize(float s) {
  if (!(s > 0)) return;
  ZQPaintBrush::SetSize(s);
  EmptyCache();  // the next dab rescales the pattern
}

const CKRBmp8* ZQPatternBrush::LevelMask(int level) {
  CKRBmp8*& full = m_levelCache[kLevels - 1];
  if (!full) {
    const double side = std::ceil(m_set.size);
    // The stride rounds the side up to a multiple of 4, which must fit too.
    if (!(side >= 1 && side <= INT_MAX - 3)) return nullptr;
    const int n = static_cast<int>(side);
    const KRFIX64 factor = KRFIX64::raw((int64_t{n} << 26) / m_pattern->width);
    auto scaled = std::make_unique<CKRBmp8>(n, n, (n + 3) & ~3);
    if (!scaled->bits) return nullptr;
    if (!m_pattern->bmp_scale_best_to(factor, factor, _KRPOINT{0, 0}, scaled.get())) return nullptr;
    full = scaled.release();
  }
  if (level >= kLevels) return full;
  CKRBmp8*& entry = m_levelCache[level - 1];
  if (!entry) {
    auto mask = std::make_unique<CKRBmp8>(full->width, full->height, full->stride);
    if (!mask->bits) return nullptr;
    const size_t bytes = static_cast<size_t>(full->height) * static_cast<size_t>(full->stride);
    const unsigned lv = static_cast<unsigned>(level);
    for (size_t i = 0; i < bytes; ++i)
      mask->bits[i] = static_cast<unsigned char>((full->bits[i] * lv) >> 7);
    entry = mask.release();
  }
  return entry;
}

float ZQPatternBrush::ApplyDab(float x, float y, float pressure) {
  const float size = m_set.size;
  if (!UsableSurface(m_target) || !UsablePattern(m_pattern)) return size;
  const int level = zq::SaturatingInt(static_cast<float>(m_colour.c[3]) * pressure / 255 * 128);
  if (level <= 0) return size;
  const CKRBmp8* mask = LevelMask(std::min(level, kLevels));
  if (!mask) return size;

  const int w = mask->width, h = mask->height;
  const int64_t left = zq::SaturatingInt(x - static_cast<float>(w >> 1));
  const int64_t top = zq::SaturatingInt(y - static_cast<float>(h >> 1));
  ZQSurface& layer = *m_target;
  const int64_t c0 = std::max<int64_t>(0, left), c1 = std::min<int64_t>(layer.Width(), left + w);
  const int64_t r0 = std::max<int64_t>(0, top), r1 = std::min<int64_t>(layer.Height(), top + h);
  if (c0 >= c1 || r0 >= r1) return size;

  const ZQPenPigment c = m_colour;
  zq::dab::Span span;
  for (int64_t j = r0; j < r1; ++j) {
    const unsigned char* m = mask->bits + (j - top) * mask->stride;
    ZQPixel* row = layer.Row(static_cast<int>(j));
    int first = INT_MAX, last = INT_MIN;
    for (int64_t i = c0; i < c1; ++i) {
      const int v = m[i - left];
      if (v == 0) continue;
      ZQPixel& p = row[i];
      if (p.a == 0) {
        p = ZQPixel{c.c[0], c.c[1], c.c[2], static_cast<uint8_t>(v)};
      } else {
        // Overlapping stamps build up a quarter as fast as fresh coverage.
        const int q = v >> 2, old = p.a;
        const int accumulated = q + old - (((q + 1) * old) >> 8);
        p.a = static_cast<uint8_t>(std::min<int>(accumulated, c.c[3]));
      }
      if (first == INT_MAX) first = static_cast<int>(i);
      last = static_cast<int>(i);
    }
    span.AddRow(first, last, static_cast<int>(j));
  }
  NoteWritten(span);
  return size;
}
