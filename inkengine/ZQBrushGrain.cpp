// Grain brushes of the ZQPaintBrush unit: the pencil and old crayon, the dry
// media brush and the texture brush. They keep the base stroke pipeline
// and replace only the dab. The pencil and dry-media dabs take one draw of
// the shared generator per pixel of their clipped box, row by row, inked or
// not, so the grain of every later dab depends on the exact box sizes.
#include <cmath>

#include "ZQBrushClasses.h"
#include "ZQDabKernels.h"

namespace {
// The shared generator's step, on a state kept in a register for a whole
// dab (pixel stores may alias the static).
inline uint32_t Advance(uint32_t& state) {
  state = state * 214013u + 2531011u;
  return state >> 16;
}

// Draws one generator value per pixel of the box in row-major order. Each
// row starts with bounds(j, i0, i1), which may narrow the columns to those
// the tip reaches; pixel(i, v) runs for those, the others only advance the
// generator; end(j) closes the row. Writes the state back at the end.
template <class Bounds, class Pixel, class End>
void GrainRows(const ZQDabBox& b, Bounds bounds, Pixel pixel, End end) {
  uint32_t state = ZQPaintBrush::rand_state;
  for (int j = b.y0; j < b.y1; ++j) {
    int i0 = b.x0, i1 = b.x1;
    bounds(j, i0, i1);
    i0 = std::clamp(i0, b.x0, b.x1);
    i1 = std::clamp(i1, i0, b.x1);
    int i = b.x0;
    for (; i < i0; ++i) Advance(state);
    for (; i < i1; ++i) pixel(i, Advance(state));
    for (; i < b.x1; ++i) Advance(state);
    end(j);
  }
  ZQPaintBrush::rand_state = state;
}
}  // namespace

bool ZQPencil::StartGrainDab(float x, float y, float pressure, GrainDab& d) {
  d.p = std::pow(pressure, m_set.pressureExponent);
  const float s = (m_set.sizeFloor * (1 - d.p) + d.p) * m_set.size;
  d.r = s > 1 ? s / 2 : 0.5f;
  if (!m_target || !DabBoxFor(x, y, d.r, d.box)) {
    d.r = 0;
    return false;
  }
  d.colour = m_colour;
  if (m_jitter) ApplyJitter(x, y, d.r, d.colour);
  ClipBox(d.box);
  d.x = x;
  d.y = y;
  return true;
}

float ZQPencil::ApplyDab(float x, float y, float pressure) {
  GrainDab d;
  if (!StartGrainDab(x, y, pressure, d)) return d.r;
  const float k = (d.p + (1 - d.p) * m_set.opacityFloor) * m_set.opacity;
  const float threshold = 5 * k / 9;
  const float grain = m_grain;
  const double cx = d.x, cy = d.y;
  ZQSurface& t = *m_target;
  const zq::dab::Span s = zq::dab::WithTipWeight(m_tip, d.r, [&](auto weight, double support) {
    zq::dab::Span written;
    int first = INT_MAX, last = INT_MIN;
    double dy2 = 0;
    ZQPixel* row = nullptr;
    GrainRows(
        d.box,
        [&](int j, int& i0, int& i1) {
          const double dy = j + 0.5 - cy;
          dy2 = dy * dy;
          row = t.Row(j);
          zq::dab::RowSpan(support, cx, dy, 0.5, 0.5, i0, i1);
        },
        [&](int i, uint32_t v) {
          const double dx = i + 0.5 - cx;
          const float w = weight(d.r, dx * dx + dy2);
          const float g = static_cast<float>(v % 152 + 52) * 0.00390625f;
          const float f = (g - 1) * grain + 1;
          const float q = w * k * f;
          if (!(q > threshold)) return;
          const int a = q > 1 ? 255 : static_cast<int>(q * 255);
          if (a <= 0) return;
          zq::dab::Deposit(row[i], a, d.colour);
          if (first == INT_MAX) first = i;
          last = i;
        },
        [&](int j) {
          written.AddRow(first, last, j);
          first = INT_MAX;
          last = INT_MIN;
        });
    return written;
  });
  NoteWritten(s);
  return d.r;
}

float ZQDryMedia::ApplyDab(float x, float y, float pressure) {
  GrainDab d;
  if (!StartGrainDab(x, y, pressure, d)) return d.r;
  const float grain = m_grain;
  const double cx = d.x, cy = d.y;
  const bool thin = d.r < 2;
  ZQSurface& t = *m_target;
  const zq::dab::Span s = zq::dab::WithTipWeight(m_tip, d.r, [&](auto weight, double support) {
    zq::dab::Span written;
    int first = INT_MAX, last = INT_MIN;
    double ya2 = 0, yb2 = 0, dy2 = 0;
    ZQPixel* row = nullptr;
    GrainRows(
        d.box,
        [&](int j, int& i0, int& i1) {
          row = t.Row(j);
          if (thin) {
            const double ya = j + 0.25 - cy, yb = j + 0.75 - cy;
            ya2 = ya * ya;
            yb2 = yb * yb;
            zq::dab::RowSpan(support, cx, zq::dab::ThinRowDistance(ya, yb), 0.25, 0.75, i0, i1);
          } else {
            const double dy = j + 0.5 - cy;
            dy2 = dy * dy;
            zq::dab::RowSpan(support, cx, dy, 0.5, 0.5, i0, i1);
          }
        },
        [&](int i, uint32_t v) {
          float w;
          if (thin) {
            const double xa = i + 0.25 - cx, xb = i + 0.75 - cx;
            w = 0.25f * zq::dab::FourSampleSum(weight, d.r, xa * xa, xb * xb, ya2, yb2);
          } else {
            const double dx = i + 0.5 - cx;
            w = weight(d.r, dx * dx + dy2);
          }
          const float g = static_cast<float>(v & 0xFF) * 0.00390625f;
          if (!((w + (g - 1) * (grain * w)) * 255 > 127.5)) return;
          zq::dab::SetSolid(row[i], d.colour);
          if (first == INT_MAX) first = i;
          last = i;
        },
        [&](int j) {
          written.AddRow(first, last, j);
          first = INT_MAX;
          last = INT_MIN;
        });
    return written;
  });
  NoteWritten(s);
  return d.r;
}

float ZQTextureBrush::ApplyDab(float x, float y, float pressure) {
  float r;
  ZQDabBox box;
  ZQPenPigment colour;
  if (!BeginDab(x, y, pressure, r, box, colour)) return 0;
  // Without a usable texture there is nothing to modulate: no ink.
  const ZQSurface* tex = m_texture;
  if (!tex || !tex->Data() || tex->Width() <= 0 || tex->Height() <= 0) return r;
  const float k = (pressure + (1 - pressure) * m_set.opacityFloor) * m_set.opacity;
  const int tw = tex->Width(), lastRow = tex->Height() - 1;
  const double cx = x, cy = y;
  const bool thin = r < 2;
  ZQSurface& t = *m_target;
  const zq::dab::Span written = zq::dab::WithTipWeight(m_tip, r, [&](auto weight, double) {
    zq::dab::Span sp;
    for (int j = box.y0; j < box.y1; ++j) {
      // The texture row wraps with the texture's width, as its columns do,
      // and stops at its last row.
      const int tj = j % tw;
      if (tj < 0) continue;
      const ZQPixel* texRow = tex->Row(std::min(tj, lastRow));
      ZQPixel* row = t.Row(j);
      const double dy = j + 0.5 - cy, ya = j + 0.25 - cy, yb = j + 0.75 - cy;
      int first = INT_MAX, last = INT_MIN;
      for (int i = box.x0; i < box.x1; ++i) {
        const int ti = i % tw;
        if (ti < 0) continue;
        float w;
        if (thin) {
          const double xa = i + 0.25 - cx, xb = i + 0.75 - cx;
          w = 0.25f * zq::dab::FourSampleSum(weight, r, xa * xa, xb * xb, ya * ya, yb * yb);
        } else {
          const double dx = i + 0.5 - cx;
          w = weight(r, dx * dx + dy * dy);
        }
        if (!(w * k * static_cast<float>(255 - texRow[ti].c2) > 127.5)) continue;
        zq::dab::SetSolid(row[i], colour);
        if (first == INT_MAX) first = i;
        last = i;
      }
      sp.AddRow(first, last, j);
    }
    return sp;
  });
  NoteWritten(written);
  return r;
}
