// Airbrushes and fountain pens of the ZQPaintBrush unit. The graffiti and
// fine-spray airbrushes and the fountain pen scale each sample's pressure by
// the direction and speed of the stroke and draw the three-point curve with
// a round dab whose weights they compute themselves; the re-fountain pen
// keeps the base pipeline and stamps a slanted line like a broad nib.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ZQBrushClasses.h"
#include "ZQDabKernels.h"

float ZQSpeedStroke::DirectionFactor(float a) {
  // The range and the peak at 75 degrees are single-precision constants;
  // outside the range C jumps to a second, lower slope.
  constexpr float kLow = -0.2617993652820587f, kHigh = 2.879793167114258f;
  constexpr float kPeak = 1.3089967966079712f, kPi = 3.141592502593994f;
  if (a > kLow && a < kHigh) return 1 - std::fabs(kPeak - a) * 0.8f / kPi;
  if (a < 0) return 0.7f - std::fabs(a + kPeak) * 0.4f / kPi;
  return 0.7f - (a - kPeak) * 0.4f / kPi;
}

ZQRectangle* ZQSpeedStroke::StrokePoint(ZQPaintBrush& b, float speed[3], float x, float y,
                                        float pressure) {
  if (b.RejectsPoint(x, y, pressure)) {
    b.m_changed = ZQRectangle{};
    return &b.m_changed;
  }
  PenPoint* ring = b.m_ring;
  if (b.m_count == 0) {
    ring[0] = ring[1] = ring[2] = PenPoint{x, y, pressure, 0, 0};
    std::copy(ring, ring + 4, b.m_knots);
    b.m_count = 3;
    speed[0] = speed[1] = speed[2] = 100.0f;
  }
  const int n = b.m_count;
  float v = 100.0f;
  if (n > 3) {
    const PenPoint& last = ring[(n - 1) & 3];
    const float dx = x - last.x, dy = y - last.y;
    v = std::max(6.0f, 0.25f * (speed[0] + speed[1] + speed[2] + std::sqrt(dx * dx + dy * dy)));
  }
  speed[0] = speed[1];
  speed[1] = speed[2];
  speed[2] = v;
  // The direction of the movement before this sample: none for the first two.
  const PenPoint& from = ring[(n - 3) & 3];
  const PenPoint& to = ring[(n - 1) & 3];
  const float c = DirectionFactor(std::atan2(to.y - from.y, to.x - from.x));
  const float k = c + 6 * (1 - c) / v;
  const float scaled = pressure * k * k;
  if (n == 3) ring[0].pressure = ring[1].pressure = ring[2].pressure = scaled;
  ring[n & 3] = PenPoint{x, y, scaled, 0, 0};
  b.InterpolateStroke(ring[(n - 2) & 3], ring[(n - 1) & 3], ring[n & 3]);
  b.AdvanceCount();
  return &b.m_changed;
}

ZQRectangle* ZQSpeedStroke::EndStroke(ZQPaintBrush& b) {
  if (!b.m_target || b.m_count <= 0) {
    b.m_changed = ZQRectangle{};
    return &b.m_changed;
  }
  if (b.m_finish) {
    PenPoint* ring = b.m_ring;
    const int n = b.m_count;
    ring[n & 3] = ring[(n - 1) & 3];
    b.InterpolateStroke(ring[(n - 2) & 3], ring[(n - 1) & 3], ring[(n - 1) & 3]);
  }
  b.m_count = -1;
  return &b.m_changed;
}

namespace {
constexpr int kSprayLanes = 8;
}  // namespace

float ZQSpeedStroke::SprayDab(ZQPaintBrush& b, float x, float y, float sizePressure,
                              float opacityPressure) {
  const ZQBrushSettings& set = b.m_set;
  const float s = ((1 - sizePressure) * set.sizeFloor + sizePressure) * set.size;
  float r = s > 1 ? s / 2 : 0.5f;
  ZQDabBox box;
  if (!b.m_target || !ZQPaintBrush::DabBoxFor(x, y, r, box)) return 0;
  ZQPenPigment colour = b.m_colour;
  if (b.m_jitter) b.ApplyJitter(x, y, r, colour);
  b.ClipBox(box);
  if (box.x0 >= box.x1 || box.y0 >= box.y1) return r;
  const float k = (opacityPressure + (1 - opacityPressure) * set.opacityFloor) * set.opacity;
  const float r2 = r * r;
  const float ri = r - 0.2f, inner2 = ri * ri;
  const float ro = r + 0.8f, outer2 = ro * ro;
  const double rimBase = static_cast<double>(r) + 0.8, rimScale = static_cast<double>(k) * 51;
  const double support = zq::dab::SupportRadius(ZQTipKind::DullAntiAliasing, r);
  ZQSurface& t = *b.m_target;
  zq::dab::Span written;
  for (int j = box.y0; j < box.y1; ++j) {
    const float dy = static_cast<float>(j) + 0.5f - y;
    const float dy2 = dy * dy;
    int i0 = box.x0, i1 = box.x1;
    zq::dab::RowSpan(support, x, dy, 0.5, 0.5, i0, i1);
    ZQPixel* row = t.Row(j);
    int first = INT_MAX, last = INT_MIN;
    for (int i = i0; i < i1; i += kSprayLanes) {
      // The core weights of a fixed group of pixels without branches, so
      // their square roots and divisions run as vector operations (the
      // same IEEE operations as one pixel at a time); the few rim pixels
      // follow one by one.
      float dist2[kSprayLanes];
      int alpha[kSprayLanes];
      for (int l = 0; l < kSprayLanes; ++l) {
        const float dx = static_cast<float>(i + l) + 0.5f - x;
        const float d2 = dx * dx + dy2;
        // Inside (r - 0.2)^2 the root's argument is positive; elsewhere
        // the value is not used.
        const int core = zq::dab::AlphaOf(std::sqrt(std::max(0.0f, 1 - d2 / r2)) * k * 255);
        dist2[l] = d2;
        alpha[l] = d2 < inner2 ? core : 0;
      }
      const int n = std::min(kSprayLanes, i1 - i);
      for (int l = 0; l < n; ++l) {
        int a = alpha[l];
        const float d2 = dist2[l];
        if (!(d2 < inner2) && d2 < outer2)
          a = zq::dab::AlphaOf((rimBase - std::sqrt(static_cast<double>(d2))) * rimScale);
        if (a <= 0) continue;
        zq::dab::Deposit(row[i + l], a, colour);
        if (first == INT_MAX) first = i + l;
        last = i + l;
      }
    }
    written.AddRow(first, last, j);
  }
  b.NoteWritten(written);
  return r;
}

ZQRectangle* ZQGraffitiAirbrush::StrokePoint(float x, float y, float pressure) {
  return ZQSpeedStroke::StrokePoint(*this, m_speed, x, y, pressure);
}
ZQRectangle* ZQGraffitiAirbrush::EndStroke() { return ZQSpeedStroke::EndStroke(*this); }
float ZQGraffitiAirbrush::ApplyDab(float x, float y, float pressure) {
  const float half = pressure / 2;
  return ZQSpeedStroke::SprayDab(*this, x, y, 4 * (half * half), pressure);
}

ZQRectangle* ZQFountainPen::StrokePoint(float x, float y, float pressure) {
  return ZQSpeedStroke::StrokePoint(*this, m_speed, x, y, pressure);
}
ZQRectangle* ZQFountainPen::EndStroke() { return ZQSpeedStroke::EndStroke(*this); }
float ZQFountainPen::ApplyDab(float x, float y, float pressure) {
  // Half the pressure for both size and strength: at full pressure the pen
  // draws at (size floor + 1) / 2 of its size.
  const float h = pressure * 0.5f;
  return ZQSpeedStroke::SprayDab(*this, x, y, h, h);
}

float ZQReFountainPen::ApplyDab(float x, float y, float) {
  const float r = 0.5f * m_set.size;
  if (!m_target) return 0;
  const int64_t width = m_target->Width(), height = m_target->Height();
  // Bounds truncated towards zero, widened by one pixel each side.
  const int64_t left = std::max<int64_t>(0, zq::SaturatingInt(x - r) - int64_t{1});
  const int64_t right = std::min<int64_t>(width, zq::SaturatingInt(x + r) + int64_t{1});
  const int64_t top = std::max<int64_t>(0, zq::SaturatingInt(y - r) - int64_t{1});
  const int64_t bottom = std::min<int64_t>(height, zq::SaturatingInt(y + r) + int64_t{1});
  ZQPenPigment colour = m_colour;
  float rr = r;
  if (m_jitter) ApplyJitter(x, y, rr, colour);
  const float alpha = colour.c[3];
  zq::dab::Span written = zq::dab::WithTipWeight(m_tip, rr, [&](auto weight, double) {
    zq::dab::Span sp;
    auto set = [&](int64_t c, int64_t j) {
      if (c <= left || c >= width) return;
      const float fx = static_cast<float>(c) - x, fy = static_cast<float>(j) - y;
      const int a = zq::dab::AlphaOf(weight(rr, fy * fy + fx * fx) * alpha);
      if (a <= 0) return;
      zq::dab::KeepMax(m_target->At(static_cast<int>(c), static_cast<int>(j)), a, colour);
      sp.Add(static_cast<int>(c), static_cast<int>(j));
    };
    // The anti-diagonal from the upper right: two neighbouring pixels per
    // row, each row one column further left.
    int64_t c = right;
    for (int64_t j = top; j < bottom && c > left; ++j) {
      set(c, j);
      --c;
      set(c, j);
    }
    return sp;
  });
  NoteWritten(written);
  return rr;
}
