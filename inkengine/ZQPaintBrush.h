// Brush base class, tip functions and the stroke pipeline of the ink engine:
// pen samples -> smoothed curve -> evenly spaced dabs in the stroke layer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "ZQRectangle.h"
#include "ZQSurface.h"

namespace zq::dab {
struct Span;
}

// Engine-internal stroke point; the last two values are never read.
struct PenPoint {
  float x = 0;
  float y = 0;
  float pressure = 0;
  float unused0 = 0;
  float unused1 = 0;
};

// Bytes 0-2 go into inked pixels, byte 3 caps their alpha.
struct ZQPenPigment {
  uint8_t c[4] = {0, 0, 0, 0};
  bool operator==(const ZQPenPigment&) const = default;
};

// ---------------------------------------------------------------------------
// Tip functions: the weight of a pixel at a squared distance from the dab
// centre. The weights themselves live in ZQPaintBrush.cpp, where the dab
// loops inline them and the floating-point settings of the engine apply.
enum class ZQTipKind { Dull, Flat, DullAntiAliasing, Linear, Linear2, Custom };

class ZQTipFunction {
 public:
  virtual ~ZQTipFunction() = default;
  virtual float GetWeight(float& radius, double squaredDistance) = 0;
  // Lets the dab loops call the weight inline instead of once per pixel
  // through the vtable; Custom falls back to GetWeight.
  virtual ZQTipKind Kind() const { return ZQTipKind::Custom; }
};

#define ZQ_TIP_CLASS(Name, Fn)                                \
  class Name : public ZQTipFunction {                         \
   public:                                                    \
    float GetWeight(float& r, double d2) override;            \
    ZQTipKind Kind() const override { return ZQTipKind::Fn; } \
  };
ZQ_TIP_CLASS(ZQDullTipFunction, Dull)
ZQ_TIP_CLASS(ZQFlatTipFunction, Flat)
ZQ_TIP_CLASS(ZQDullAntiAliasingTipFunction, DullAntiAliasing)
ZQ_TIP_CLASS(ZQLinearTipFunction, Linear)
ZQ_TIP_CLASS(ZQLinearTipFunction2, Linear2)
#undef ZQ_TIP_CLASS

std::unique_ptr<ZQTipFunction> ZQMakeTipFunction(ZQTipKind kind);

// ---------------------------------------------------------------------------
// The settings that drawing reads; one row of the engine's brush table.
struct ZQBrushSettings {
  float size = 0;              // dab diameter at full pressure
  float sizeFloor = 0;         // fraction of the size left at pressure 0
  float opacity = 0;           // opacity at full pressure
  float opacityFloor = 0;      // fraction of the opacity left at pressure 0
  float spacing = 0;           // dab distance as a fraction of the diameter
  float minSpacing = 0;        // smallest dab distance in pixels
  float scatter = 0;           // position jitter; also widens the rectangle
  float pressureExponent = 1;  // read by the grain brushes
};

// Clipped dab box, right and bottom exclusive.
struct ZQDabBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct ZQSpeedStroke;

class ZQPaintBrush {
  friend struct ZQSpeedStroke;  // the direction-and-speed pipeline of two unrelated brushes

 public:
  explicit ZQPaintBrush(std::unique_ptr<ZQTipFunction> tip);
  virtual ~ZQPaintBrush();
  ZQPaintBrush(const ZQPaintBrush&) = delete;
  ZQPaintBrush& operator=(const ZQPaintBrush&) = delete;

  virtual void BeginStroke();
  virtual ZQRectangle* StrokePoint(float x, float y, float pressure);
  virtual ZQRectangle* EndStroke();
  virtual float DrawLine(PenPoint from, PenPoint to, float carry);
  virtual float ApplyDab(float x, float y, float pressure);
  virtual void ApplyJitter(float& x, float& y, float& radius, ZQPenPigment& colour);
  virtual void SetColor(unsigned char c0, unsigned char c1, unsigned char c2, unsigned char c3);
  virtual void SetColor(int c);
  virtual void SetSize(float s);
  virtual void SetFadeStep(float v);
  virtual void blend_out(ZQSurface* dst, ZQSurface* src);

  void InterpolateStroke(const PenPoint& p0, const PenPoint& p1, const PenPoint& p2,
                         const PenPoint& p3);
  void InterpolateStroke(const PenPoint& p0, const PenPoint& p1, const PenPoint& p2);

  // The engine brackets every stroke call with these two so that the
  // reported rectangle covers every stroke-layer pixel the call wrote.
  void ResetWritten() { m_written = ZQRectangle{}; }
  void CoverWritten();
  // Dab code reports the tight box (exclusive) of the pixels it wrote.
  // Every stroke-layer write must be reported: the engine also clears the
  // stroke layer only where reported rectangles lay.
  void NoteWritten(int x0, int y0, int x1, int y1);
  void NoteWritten(const zq::dab::Span& written);  // nothing when empty

  // A pen sample the pipeline can place: finite, not negative, and
  // coordinates below 2^24, past which float no longer tells neighbouring
  // pixels apart and a single segment would take millions of dabs.
  static bool AcceptsSample(float x, float y, float pressure);
  static constexpr float kMaxCoordinate = 16777216.0f;

  // Shared generator: state = state * 214013 + 2531011; returns state >> 16.
  static uint32_t NextRandom();
  static uint32_t rand_state;
  static const float rand_mul_1;

  ZQBrushSettings m_set;
  float m_fadeStep = 0;
  ZQPenPigment m_colour;
  ZQRectangle m_changed;
  ZQSurface* m_target = nullptr;   // the stroke layer; not owned
  ZQTipFunction* m_tip = nullptr;  // current tip
  float m_carry = 0;
  PenPoint m_ring[4];
  bool m_finish = true;
  int32_t m_count = 0;
  bool m_jitter = false;
  PenPoint m_knots[4];
  PenPoint m_segment[3];  // start, end, middle
  PenPoint m_control[4];
  uint64_t m_dabs = 0;  // dabs placed since creation (benchmarks read it)

  // Dabs one stroke call may place. A path inside any real surface needs a
  // small fraction of this; a point millions of pixels off the surface
  // with a fine spacing would otherwise take billions of dabs.
  static constexpr uint32_t kMaxDabsPerCall = 1u << 22;

 protected:
  // Dabs along the straight segment from -> to, one step apart along the
  // whole stroke: dab(x, y, pressure) places one and returns its radius.
  // Returns the distance still to go at the start of the next segment.
  template <class Dab>
  float PlaceDabs(const PenPoint& from, const PenPoint& to, float carry, Dab&& dab);
  bool RejectsPoint(float x, float y, float pressure) const;
  void AdvanceCount();
  // Unclipped box of a dab; false when it lies wholly left of or above the target.
  static bool DabBoxFor(float x, float y, float r, ZQDabBox& box);
  void ClipBox(ZQDabBox& box) const;
  // The start every round dab shares: its radius from the pressure, its
  // colour after jitter and its box clipped to the target. False when
  // nothing can be drawn (no target, or the dab wholly left of or above it).
  bool BeginDab(float x, float y, float pressure, float& r, ZQDabBox& box, ZQPenPigment& colour);
  // The default dab's two pixel loops over an already clipped box.
  void PaintWeighted(const ZQDabBox& box, float x, float y, float r, float k,
                     const ZQPenPigment& colour);
  void PaintThin(const ZQDabBox& box, float x, float y, float r, const ZQPenPigment& colour);
  // The changed rectangle clipped to the target: the area the copy steps
  // visit. False when it is empty.
  bool BlendArea(ZQRectangle& area) const;

  std::unique_ptr<ZQTipFunction> m_ownTip;
  ZQRectangle m_written;
  uint32_t m_dabBudget = kMaxDabsPerCall;  // refilled by each curve piece
};

template <class Dab>
float ZQPaintBrush::PlaceDabs(const PenPoint& from, const PenPoint& to, float carry, Dab&& dab) {
  const float dx = to.x - from.x, dy = to.y - from.y;
  const float d = std::sqrt(dx * dx + dy * dy);
  if (d == 0) {
    if (carry > 0) return carry;
    if (m_dabBudget == 0) return 0;
    --m_dabBudget;
    const float r = dab(from.x, from.y, from.pressure);
    ++m_dabs;
    return std::max(2 * r * m_set.spacing, m_set.minSpacing);
  }
  const float dp = to.pressure - from.pressure;
  while (d >= carry) {
    // Out of dabs for this call: the rest of its path stays undrawn and
    // the next call starts its spacing afresh.
    if (m_dabBudget == 0) return 0;
    --m_dabBudget;
    const float x = from.x + dx * carry / d;
    const float y = from.y + dy * carry / d;
    const float p = from.pressure + (carry / d) * dp;
    const float r = dab(x, y, p);
    ++m_dabs;
    const float step = 2 * r * m_set.spacing;
    const float next = carry + (step > m_set.minSpacing ? step : m_set.minSpacing);
    // A step that no longer moves the distance (zero, or lost in float
    // rounding far from the origin) would never end the segment.
    if (!(next > carry)) {
      carry = next;
      break;
    }
    carry = next;
  }
  return carry - d;
}

// ---------------------------------------------------------------------------
// Brushes of this unit.
class ZQFeltPen : public ZQPaintBrush {
 public:
  static constexpr float ANTI_ALIASING_THRESHOLD = 20.0f;
  explicit ZQFeltPen(std::unique_ptr<ZQTipFunction> tip);
  void SetSize(float s) override;

 private:
  std::unique_ptr<ZQTipFunction> m_dullTip;
};

class ZQPen : public ZQPaintBrush {
 public:
  using ZQPaintBrush::ZQPaintBrush;
};

class ZQDigitalAirbrush : public ZQPaintBrush {
 public:
  using ZQPaintBrush::ZQPaintBrush;
};
