// Marker, correction pen and erasers of the ZQPaintBrush unit. The marker's
// dab ignores pressure and keeps the strongest value where dabs overlap;
// the correcting brushes mark whole squares in the stroke layer and their
// copy step makes the marked canvas pixels transparent.
#include "ZQBrushClasses.h"
#include "ZQDabKernels.h"

float ZQNewMarkPen::ApplyDab(float x, float y, float) {
  float r = m_set.size > 1 ? m_set.size / 2 : 0.5f;
  ZQDabBox box;
  if (!m_target || !DabBoxFor(x, y, r, box)) return 0;
  ZQPenPigment colour = m_colour;
  if (m_jitter) ApplyJitter(x, y, r, colour);
  ClipBox(box);
  if (r < 2) {
    PaintThin(box, x, y, r, colour);
    return r;
  }
  if (box.x0 >= box.x1 || box.y0 >= box.y1) return r;
  const zq::dab::Span s = zq::dab::WithTipWeight(m_tip, r, [&](auto weight, double support) {
    return zq::dab::WeightedLoop<zq::dab::MaxRule>(*m_target, box, x, y, r, 255.0f, colour, support,
                                                   weight);
  });
  NoteWritten(s);
  return r;
}

float ZQCorrectPen::ApplyDab(float x, float y, float pressure) {
  float r;
  ZQDabBox box;
  ZQPenPigment colour;
  if (!BeginDab(x, y, pressure, r, box, colour)) return 0;
  if (box.x0 >= box.x1 || box.y0 >= box.y1) return r;
  // The whole square, not a disc.
  m_target->FillRect(ZQRectangle{box.x0, box.y0, box.x1, box.y1}, ZQPixel{0xFF, 0xFF, 0xFF, 0xFF});
  NoteWritten(box.x0, box.y0, box.x1, box.y1);
  return r;
}

void ZQCorrectPen::blend_out(ZQSurface* dst, ZQSurface* src) {
  ZQRectangle area;
  if (!dst || !src || !m_target || !BlendArea(area)) return;
  // Erasing never restores an earlier background: the marked pixels only
  // lose their alpha, so the caller's window shows through.
  const int n = area.right - area.left;
  for (int y = area.top; y < area.bottom; ++y)
    zq::dab::ClearAlphaWhereInked(dst->Row(y) + area.left, m_target->Row(y) + area.left, n);
}
