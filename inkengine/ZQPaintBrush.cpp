/*
 * Turns pen samples into paint on the stroke layer m_target. StrokePoint keeps the last four
 * samples in a ring, InterpolateStroke smooths them into a curve cut into short lines, and
 * DrawLine sets dabs along these through ApplyDab. The state shared between calls is the ring, the
 * knots and m_carry, the distance left to the next dab, which keeps spacing even across lines and
 * samples. BeginStroke has to come first; after EndStroke, samples are refused until it is called
 * again. m_changed tells blend_out which area to copy.
 */
#include "ZQPaintBrush.h"

#include <algorithm>
#include <cmath>

#include "ZQDabKernels.h"

float ZQDullTipFunction::GetWeight(float& r, double d2) { return zq::tip::Dull(r, d2); }
float ZQFlatTipFunction::GetWeight(float& r, double d2) { return zq::tip::Flat(r, d2); }
float ZQDullAntiAliasingTipFunction::GetWeight(float& r, double d2) {
  return zq::tip::DullAntiAliasing(r, d2);
}
float ZQLinearTipFunction::GetWeight(float& r, double d2) { return zq::tip::Linear(r, d2); }
float ZQLinearTipFunction2::GetWeight(float& r, double d2) { return zq::tip::Linear2(r, d2); }

uint32_t ZQPaintBrush::rand_state = 0;
const float ZQPaintBrush::rand_mul_1 = 1.0f / 1023.0f;

uint32_t ZQPaintBrush::NextRandom() {
  // Unsigned arithmetic wraps modulo 2^32, and the shift leaves 0 to 65535. From state 0 the first
  // result is 2531011 >> 16 = 38. All brushes share the state, so one brush's draws shift the
  // sequence the next one sees.
  rand_state = rand_state * 214013u + 2531011u;
  return rand_state >> 16;
}

std::unique_ptr<ZQTipFunction> ZQMakeTipFunction(ZQTipKind kind) {
  switch (kind) {
    case ZQTipKind::Dull:
      return std::make_unique<ZQDullTipFunction>();
    case ZQTipKind::Flat:
      return std::make_unique<ZQFlatTipFunction>();
    case ZQTipKind::DullAntiAliasing:
      return std::make_unique<ZQDullAntiAliasingTipFunction>();
    case ZQTipKind::Linear:
      return std::make_unique<ZQLinearTipFunction>();
    case ZQTipKind::Linear2:
      return std::make_unique<ZQLinearTipFunction2>();
    case ZQTipKind::Custom:
      break;
  }
  return nullptr;
}

namespace {
// Curves far longer than any surface are cut into at most this many pieces,
// so that absurd but finite coordinates cannot make the piece count overflow.
constexpr float kMaxPieces = 1 << 20;

int PieceCount(float n) {
  // The cast truncates, so callers add 0.5 to round to the nearest count.
  return n >= kMaxPieces ? static_cast<int>(kMaxPieces) : static_cast<int>(n);
}

// Weights must sum to 6, or the division by 6 would move the point towards or away from the
// origin.
PenPoint Combine4(const PenPoint& a, float wa, const PenPoint& b, float wb, const PenPoint& c,
                  float wc, const PenPoint& d, float wd) {
  PenPoint r;
  r.x = (a.x * wa + b.x * wb + c.x * wc + d.x * wd) / 6;
  r.y = (a.y * wa + b.y * wb + c.y * wc + d.y * wd) / 6;
  r.pressure = (a.pressure * wa + b.pressure * wb + c.pressure * wc + d.pressure * wd) / 6;
  return r;
}

// Samples are never negative, so a NaN here comes from sums that overflowed
// on a huge pressure (infinity times a zero weight): full pressure.
float Clamp01(float p) { return p < 0 ? 0.0f : (p <= 1 ? p : 1.0f); }

}  // namespace

ZQPaintBrush::ZQPaintBrush(std::unique_ptr<ZQTipFunction> tip)
    : m_tip(tip.get()), m_ownTip(std::move(tip)) {}

ZQPaintBrush::~ZQPaintBrush() = default;

void ZQPaintBrush::BeginStroke() {
  // With no distance to go, the first dab lands right at the start of the stroke. The ring and
  // knots need no reset, because a count of 0 makes StrokePoint refill them.
  m_carry = 0;
  m_count = 0;
  m_changed = ZQRectangle{};
}

bool ZQPaintBrush::AcceptsSample(float x, float y, float pressure) {
  // Written so that NaN fails every test.
  return x >= 0 && x < kMaxCoordinate && y >= 0 && y < kMaxCoordinate && pressure >= 0 &&
         std::isfinite(pressure);
}

bool ZQPaintBrush::RejectsPoint(float x, float y, float pressure) const {
  return !m_target || !AcceptsSample(x, y, pressure) || m_count < 0;
}

void ZQPaintBrush::AdvanceCount() {
  // Only the count modulo 4 and its sign matter; keep it far from overflow.
  ++m_count;
  // 2^29 is a multiple of 4, so the ring slot is unchanged: 2^30 + 1 becomes 2^29 + 1, and both
  // select slot 1.
  if (m_count > (1 << 30)) m_count -= 1 << 29;
}

ZQRectangle* ZQPaintBrush::StrokePoint(float x, float y, float pressure) {
  // A refused sample leaves ring and count alone, so the stroke carries on from the last good one.
  if (RejectsPoint(x, y, pressure)) {
    m_changed = ZQRectangle{};
    return &m_changed;
  }
  const PenPoint p{x, y, pressure, 0, 0};
  if (m_count == 0) {
    // The first sample stands in for the three before it, so a single tap already draws. Slot 3 is
    // filled just below, and knots 2 and 3 are recomputed before use.
    m_ring[0] = m_ring[1] = m_ring[2] = p;
    std::copy(std::begin(m_ring), std::end(m_ring), std::begin(m_knots));
    m_count = 3;
  }
  m_ring[m_count & 3] = p;
  // Passes the samples oldest first. At count 5 the slots are 2, 3, 0, 1.
  InterpolateStroke(m_ring[(m_count - 3) & 3], m_ring[(m_count - 2) & 3], m_ring[(m_count - 1) & 3],
                    m_ring[m_count & 3]);
  AdvanceCount();
  return &m_changed;
}

ZQRectangle* ZQPaintBrush::EndStroke() {
  if (!m_target || m_count <= 0) {
    m_changed = ZQRectangle{};
    return &m_changed;
  }
  // The curve trails the pen by about one sample, so the last one is repeated to draw the
  // remaining stretch. Without m_finish nothing is drawn and m_changed keeps the previous call's
  // rectangle.
  if (m_finish) {
    m_ring[m_count & 3] = m_ring[(m_count - 1) & 3];
    InterpolateStroke(m_ring[(m_count - 3) & 3], m_ring[(m_count - 2) & 3],
                      m_ring[(m_count - 1) & 3], m_ring[m_count & 3]);
  }
  m_count = -1;
  return &m_changed;
}

void ZQPaintBrush::InterpolateStroke(const PenPoint& p0, const PenPoint& p1, const PenPoint& p2,
                                     const PenPoint& p3) {
  // Copies: the arguments alias the ring, which stays untouched here, but
  // the knot history below is rewritten.
  const PenPoint P[4] = {p0, p1, p2, p3};
  // One budget covers all the lines of this piece, not each line.
  m_dabBudget = kMaxDabsPerCall;
  auto knot = [](const PenPoint& a, const PenPoint& b, const PenPoint& c) {
    PenPoint k;
    k.x = (a.x + 4 * b.x + c.x + 0.05f) / 6;
    k.y = (a.y + 4 * b.y + c.y + 0.05f) / 6;
    k.pressure = (a.pressure + 4 * b.pressure + c.pressure + 0.05f) / 6;
    return k;
  };
  // Knot i is centred on sample i - 1. For steady x samples 0, 6, 12, 18 and leaving out the 0.05,
  // the knots are -6, 0, 6, 12, the control points -1, 5, 11, 17, and the piece runs from 5 to 11.
  m_knots[2] = knot(P[0], P[1], P[2]);
  m_knots[3] = knot(P[1], P[2], P[3]);

  PenPoint* Q = m_control;
  for (int i = 0; i < 4; ++i) {
    Q[i].x = (5 * P[i].x + m_knots[i].x) / 6;
    Q[i].y = (5 * P[i].y + m_knots[i].y) / 6;
    Q[i].pressure = (5 * P[i].pressure + m_knots[i].pressure) / 6;
    Q[i].unused0 = Q[i].unused1 = 0;
  }

  PenPoint& T0 = m_segment[0];
  PenPoint& T1 = m_segment[1];
  PenPoint& T2 = m_segment[2];
  T0 = Combine4(Q[0], 1, Q[1], 4, Q[2], 1, Q[3], 0);
  T1 = Combine4(Q[0], 0, Q[1], 1, Q[2], 4, Q[3], 1);
  // The curve at t = 0.5, used only for the changed rectangle.
  T2 = Combine4(Q[0], 0.125f, Q[1], 2.875f, Q[2], 2.875f, Q[3], 0.125f);
  // Accepted pressures may exceed 1, and the 0.05 in the knots lifts even steady full pressure
  // slightly above it.
  T0.pressure = Clamp01(T0.pressure);
  T1.pressure = Clamp01(T1.pressure);
  T2.pressure = Clamp01(T2.pressure);

  const int width = m_target->Width(), height = m_target->Height();
  // Half the widest dab plus scatter, rounded up, plus one pixel: size 10 with scatter 0.5 gives 8
  // + 1 = 9.
  const float m = std::ceil(0.5f * m_set.size * (1 + m_set.scatter)) + 1;
  const float minX = std::min({T0.x, T1.x, T2.x}), maxX = std::max({T0.x, T1.x, T2.x});
  const float minY = std::min({T0.y, T1.y, T2.y}), maxY = std::max({T0.y, T1.y, T2.y});
  // A piece off the target can leave left beyond right here; BlendArea checks for an empty area
  // before anything is copied.
  m_changed.left = std::max(0, zq::SaturatingInt(std::floor(minX - m)));
  m_changed.top = std::max(0, zq::SaturatingInt(std::floor(minY - m)));
  m_changed.right = std::min(width, zq::SaturatingInt(std::floor(maxX + m)));
  m_changed.bottom = std::min(height, zq::SaturatingInt(std::floor(maxY + m)));

  const float dx = T1.x - T0.x, dy = T1.y - T0.y;
  // About one line per four pixels between the ends: 10 pixels give 3 lines, and anything under 6
  // pixels stays a single line.
  const int n = PieceCount(0.25f * std::sqrt(dx * dx + dy * dy) + 0.5f);
  if (n <= 1) {
    m_carry = DrawLine(T0, T1, m_carry);
  } else {
    PenPoint prev = T0;
    for (int i = 1; i <= n; ++i) {
      PenPoint c;
      if (i == n) {
        // Ends on T1 itself, since the next piece starts from the same weighted sum of the same
        // control points.
        c = T1;
      } else {
        const float t = static_cast<float>(i) / static_cast<float>(n);
        const float t2 = t * t, t3 = t2 * t, u = 1 - t;
        // Uniform cubic B-spline weights, which sum to 6 for every t; t = 1 gives 0, 1, 4, 1, the
        // weights of T1.
        c = Combine4(Q[0], u * u * u, Q[1], 3 * t3 - 6 * t2 + 4, Q[2], -3 * t3 + 3 * t2 + 3 * t + 1,
                     Q[3], t3);
        c.pressure = Clamp01(c.pressure);
      }
      m_carry = DrawLine(prev, c, m_carry);
      prev = c;
    }
  }
  // Shifts the history by one sample so the next call rebuilds the same control points and the
  // pieces join. Knot 3 is not kept, as the next call computes it again as its knot 2.
  m_knots[0] = m_knots[1];
  m_knots[1] = m_knots[2];
}

// Draws a quadratic Bézier from the midpoint of p0 and p1 to that of p1 and p2, with p1 as control
// point. Calls that advance by one sample join at the shared midpoint. Ring and knots are not
// used; m_target must be set.
void ZQPaintBrush::InterpolateStroke(const PenPoint& p0, const PenPoint& p1, const PenPoint& p2) {
  const PenPoint P0 = p0, P1 = p1, P2 = p2;
  m_dabBudget = kMaxDabsPerCall;
  PenPoint M0, M1;
  M0.x = (P0.x + P1.x) / 2;
  M0.y = (P0.y + P1.y) / 2;
  M0.pressure = (P0.pressure + P1.pressure) / 2;
  M1.x = (P1.x + P2.x) / 2;
  M1.y = (P1.y + P2.y) / 2;
  M1.pressure = (P1.pressure + P2.pressure) / 2;

  const int width = m_target->Width(), height = m_target->Height();
  const float m = std::ceil(0.5f * m_set.size * (1 + m_set.scatter)) + 1;
  const float minX = std::min({P1.x, M0.x, M1.x}), maxX = std::max({P1.x, M0.x, M1.x});
  const float minY = std::min({P1.y, M0.y, M1.y}), maxY = std::max({P1.y, M0.y, M1.y});
  m_changed.left = zq::SaturatingInt(std::max(0.0f, minX - m));
  m_changed.top = zq::SaturatingInt(std::max(0.0f, minY - m));
  m_changed.right = zq::SaturatingInt(std::min(static_cast<float>(width), maxX + m));
  m_changed.bottom = zq::SaturatingInt(std::min(static_cast<float>(height), maxY + m));

  auto dist = [](const PenPoint& a, const PenPoint& b) {
    const float dx = b.x - a.x, dy = b.y - a.y;
    return std::sqrt(dx * dx + dy * dy);
  };
  // About one line per five pixels of the two control legs, which are together at least as long as
  // the curve.
  const int n = PieceCount(0.5f + 0.2f * (dist(P1, M0) + dist(M1, P1)));
  if (n <= 1) {
    m_carry = DrawLine(M0, M1, m_carry);
    return;
  }
  PenPoint prev = M0;
  for (int i = 1; i <= n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n);
    const float u = 1 - t, a = u * u, b = 2 * t * u, c = t * t;
    PenPoint q;
    q.x = M0.x * a + P1.x * b + M1.x * c;
    q.y = M0.y * a + P1.y * b + M1.y * c;
    q.pressure = M0.pressure * a + P1.pressure * b + M1.pressure * c;
    m_carry = DrawLine(prev, q, m_carry);
    prev = q;
  }
}

float ZQPaintBrush::DrawLine(PenPoint from, PenPoint to, float carry) {
  // The lambda calls the virtual ApplyDab, so a brush can replace the dab and keep the spacing.
  // With carry 1, length 10 and a step of 2, dabs fall at 1, 3, 5, 7 and 9, and 1 is returned.
  return PlaceDabs(from, to, carry,
                   [this](float x, float y, float p) { return ApplyDab(x, y, p); });
}

bool ZQPaintBrush::DabBoxFor(float x, float y, float r, ZQDabBox& box) {
  // One spare pixel on each side: x = 10.3 and r = 2.5 give 6 to 14.
  box.x0 = zq::SaturatingInt(std::floor(x - r) - 1);
  box.y0 = zq::SaturatingInt(std::floor(y - r) - 1);
  box.x1 = zq::SaturatingInt(std::ceil(x + r) + 1);
  box.y1 = zq::SaturatingInt(std::ceil(y + r) + 1);
  if (box.x1 < 0 || box.y1 < 0) return false;
  box.x0 = std::max(box.x0, 0);
  box.y0 = std::max(box.y0, 0);
  return true;
}

void ZQPaintBrush::ClipBox(ZQDabBox& box) const {
  box.x1 = std::min(box.x1, m_target->Width());
  box.y1 = std::min(box.y1, m_target->Height());
}

bool ZQPaintBrush::BeginDab(float x, float y, float pressure, float& r, ZQDabBox& box,
                            ZQPenPigment& colour) {
  const float s = (m_set.sizeFloor * (1 - pressure) + pressure) * m_set.size;
  // The radius never drops below half a pixel here. Size 20 with floor 0.2 at pressure 0.5 gives s
  // = 12 and r = 6.
  r = s > 1 ? s / 2 : 0.5f;
  if (!m_target || !DabBoxFor(x, y, r, box)) return false;
  // Works on a copy, so jitter on one dab does not alter the brush colour.
  colour = m_colour;
  if (m_jitter) ApplyJitter(x, y, r, colour);
  ClipBox(box);
  return true;
}

float ZQPaintBrush::ApplyDab(float x, float y, float pressure) {
  float r;
  ZQDabBox box;
  ZQPenPigment colour;
  // A radius of 0 makes PlaceDabs advance by minSpacing, so the path goes on past the edge.
  if (!BeginDab(x, y, pressure, r, box, colour)) return 0;
  if (r >= 2) {
    // Opacity scaled to 255: opacity 0.5 with floor 0.2 at pressure 0.5 gives 0.6 * 0.5 * 255 =
    // 76.5. Thin dabs do not receive this value.
    const float k = (m_set.opacityFloor * (1 - pressure) + pressure) * m_set.opacity * 255;
    PaintWeighted(box, x, y, r, k, colour);
  } else {
    PaintThin(box, x, y, r, colour);
  }
  return r;
}

void ZQPaintBrush::PaintWeighted(const ZQDabBox& box, float x, float y, float r, float k,
                                 const ZQPenPigment& colour) {
  // Boxes wholly right of or below the target pass BeginDab and end here, because clipping leaves
  // them empty.
  if (box.x0 >= box.x1 || box.y0 >= box.y1) return;
  const zq::dab::Span s = zq::dab::WithTipWeight(m_tip, r, [&](auto weight, double support) {
    return zq::dab::WeightedLoop<zq::dab::DepositRule>(*m_target, box, x, y, r, k, colour, support,
                                                       weight);
  });
  NoteWritten(s);
}

void ZQPaintBrush::PaintThin(const ZQDabBox& box, float x, float y, float r,
                             const ZQPenPigment& colour) {
  if (box.x0 >= box.x1 || box.y0 >= box.y1) return;
  const zq::dab::Span s = zq::dab::WithTipWeight(m_tip, r, [&](auto weight, double support) {
    return zq::dab::ThinLoop(*m_target, box, x, y, r, colour, support, weight);
  });
  NoteWritten(s);
}

void ZQPaintBrush::NoteWritten(int x0, int y0, int x1, int y1) {
  m_written.Cover(ZQRectangle{x0, y0, x1, y1});
}

void ZQPaintBrush::NoteWritten(const zq::dab::Span& s) {
  // Span maxima are inclusive, so columns 3 to 5 are noted as 3 to 6.
  if (!s.Empty()) NoteWritten(s.minX, s.minY, s.maxX + 1, s.maxY + 1);
}

// Has to run after the stroke call, which sets m_changed anew.
void ZQPaintBrush::CoverWritten() { m_changed.Cover(m_written); }

// Does nothing by default; brushes that set m_jitter override it.
void ZQPaintBrush::ApplyJitter(float&, float&, float&, ZQPenPigment&) {}

void ZQPaintBrush::SetColor(unsigned char c0, unsigned char c1, unsigned char c2,
                            unsigned char c3) {
  m_colour = ZQPenPigment{{c0, c1, c2, c3}};
}

void ZQPaintBrush::SetColor(int c) {
  // Only the low byte survives, in byte 2: 0x1234 gives 0, 0, 0x34, 0.
  m_colour = ZQPenPigment{{0, 0, static_cast<uint8_t>(c & 0xFF), 0}};
}

void ZQPaintBrush::SetSize(float s) {
  // Zero, negative, infinite or NaN sizes leave the old size in place.
  if (s > 0 && std::isfinite(s)) m_set.size = s;
}

void ZQPaintBrush::SetFadeStep(float v) {
  if (v > 1.0f) m_fadeStep = v;
}

bool ZQPaintBrush::BlendArea(ZQRectangle& area) const {
  area.left = std::max(0, m_changed.left);
  area.top = std::max(0, m_changed.top);
  area.right = std::min(m_target->Width(), m_changed.right);
  area.bottom = std::min(m_target->Height(), m_changed.bottom);
  return !area.IsEmpty();
}

void ZQPaintBrush::blend_out(ZQSurface* dst, ZQSurface* src) {
  ZQRectangle area;
  if (!dst || !src || !m_target || !BlendArea(area)) return;
  // dst and src are the canvas and the stroke layer, both of the target's size.
  const int n = area.right - area.left;
  for (int y = area.top; y < area.bottom; ++y) {
    const ZQPixel* tgt = m_target->Row(y) + area.left;
    const ZQPixel* s = src->Row(y) + area.left;
    ZQPixel* d = dst->Row(y) + area.left;
    if (src == m_target) {
      zq::dab::CopyInked(d, s, n);
    } else {
      for (int x = 0; x < n; ++x)
        if (tgt[x].a) d[x] = s[x].a ? s[x] : tgt[x];
    }
  }
}

ZQFeltPen::ZQFeltPen(std::unique_ptr<ZQTipFunction> tip)
    : ZQPaintBrush(std::move(tip)), m_dullTip(std::make_unique<ZQDullTipFunction>()) {}

void ZQFeltPen::SetSize(float s) {
  // Repeats the base check so that a refused size does not switch the tip either.
  if (!(s > 0) || !std::isfinite(s)) return;
  m_set.size = s;
  // The brush's own tip is the anti-aliased one.
  m_tip = s > ANTI_ALIASING_THRESHOLD ? m_dullTip.get() : m_ownTip.get();
}
