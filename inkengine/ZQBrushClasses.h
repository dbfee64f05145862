// The remaining brush classes of the pen-style table, with the state each
// adds to the base brush and the steps each replaces. Classes whose own
// steps are not written yet run the base pipeline with their own settings.
#pragma once

#include <algorithm>
#include <memory>

#include "ZQPaintBrush.h"

// Grain brushes (ZQBrushGrain.cpp): a random grain thins the ink.
class ZQPencil : public ZQPaintBrush {
 public:
  using ZQPaintBrush::ZQPaintBrush;
  float ApplyDab(float x, float y, float pressure) override;
  float m_grain = 0;

 protected:
  // A grain dab after its common start: pressure raised to the exponent,
  // radius, clipped box and (jittered) centre and colour.
  struct GrainDab {
    float x, y, r, p;
    ZQDabBox box;
    ZQPenPigment colour;
  };
  // False, with r = 0, when the box lies wholly left of or above the target.
  bool StartGrainDab(float x, float y, float pressure, GrainDab& dab);
};
class ZQOldCrayon : public ZQPencil {
 public:
  using ZQPencil::ZQPencil;
};
class ZQDryMedia : public ZQPencil {
 public:
  using ZQPencil::ZQPencil;
  float ApplyDab(float x, float y, float pressure) override;
};
// Modulates its dab with a tiled texture; no pen style selects it.
class ZQTextureBrush : public ZQPaintBrush {
 public:
  using ZQPaintBrush::ZQPaintBrush;
  float ApplyDab(float x, float y, float pressure) override;
  ZQSurface* m_texture = nullptr;  // not owned
};

// Direction-and-speed brushes (ZQBrushNib.cpp). The airbrushes and the
// fountain pen have no common base; they share these steps.
struct ZQSpeedStroke {
  // Scales the sample's pressure by the stroke's direction and speed and
  // draws the three-point curve; speed is the brush's history.
  static ZQRectangle* StrokePoint(ZQPaintBrush& b, float speed[3], float x, float y,
                                  float pressure);
  static ZQRectangle* EndStroke(ZQPaintBrush& b);
  // C for a movement at angle a (radians, y down): 1 at 75 degrees.
  static float DirectionFactor(float a);
  // Round spray dab with its weights computed per pixel (no tip): size from
  // sizePressure, strength from opacityPressure.
  static float SprayDab(ZQPaintBrush& b, float x, float y, float sizePressure,
                        float opacityPressure);
};
class ZQGraffitiAirbrush : public ZQPaintBrush {
 public:
  using ZQPaintBrush::ZQPaintBrush;
  ZQRectangle* StrokePoint(float x, float y, float pressure) override;
  ZQRectangle* EndStroke() override;
  float ApplyDab(float x, float y, float pressure) override;
  float m_speed[3] = {0, 0, 0};
};
class ZQFineSprayAirbrush : public ZQGraffitiAirbrush {
 public:
  using ZQGraffitiAirbrush::ZQGraffitiAirbrush;
};
class ZQFountainPen : public ZQPaintBrush {
 public:
  using ZQPaintBrush::ZQPaintBrush;
  ZQRectangle* StrokePoint(float x, float y, float pressure) override;
  ZQRectangle* EndStroke() override;
  float ApplyDab(float x, float y, float pressure) override;
  float m_speed[3] = {0, 0, 0};
};
// A slanted two-pixel nib.
class ZQReFountainPen : public ZQPaintBrush {
 public:
  using ZQPaintBrush::ZQPaintBrush;
  float ApplyDab(float x, float y, float pressure) override;
};

// Marker, correction pen and erasers (ZQBrushMarker.cpp).
class ZQNewMarkPen : public ZQPaintBrush {
 public:
  using ZQPaintBrush::ZQPaintBrush;
  float ApplyDab(float x, float y, float pressure) override;
};
class ZQCorrectPen : public ZQPaintBrush {
 public:
  using ZQPaintBrush::ZQPaintBrush;
  float ApplyDab(float x, float y, float pressure) override;
  void blend_out(ZQSurface* dst, ZQSurface* src) override;
};
class ZQHardErase : public ZQCorrectPen {
 public:
  using ZQCorrectPen::ZQCorrectPen;
};
class ZQSoftErase : public ZQCorrectPen {
 public:
  using ZQCorrectPen::ZQCorrectPen;
};

// Jitter and rotated-dab family.
class ZQPaintBaseJitter : public ZQPaintBrush {
 public:
  using ZQPaintBrush::ZQPaintBrush;
  float m_sizeJitter = 0;
  float m_hueJitter = 0;
  float m_saturationJitter = 0;
  float m_valueJitter = 0;
};
class ZQPaintBaseJitterAngle : public ZQPaintBaseJitter {
 public:
  using ZQPaintBaseJitter::ZQPaintBaseJitter;
  // image is not owned; diagonal = sqrt(width^2 + height^2) of the image.
  void SetDabImage(ZQSurface* image, float diagonal) {
    m_dabImage = image;
    m_dabDiagonal = diagonal;
  }
  ZQSurface* m_dabImage = nullptr;
  float m_angleJitter = 0;
  float m_dabDiagonal = 0;
};
class ZQBristleBrush : public ZQPaintBaseJitterAngle {
 public:
  using ZQPaintBaseJitterAngle::ZQPaintBaseJitterAngle;
};

// The smudge and convolution brushes keep a 128 x 128 work surface of
// their own in the dab-image slot.
constexpr int kZQWorkSurfaceSide = 128;

class ZQSmudgeBrush : public ZQPaintBaseJitterAngle {
 public:
  explicit ZQSmudgeBrush(std::unique_ptr<ZQTipFunction> tip)
      : ZQPaintBaseJitterAngle(std::move(tip)) {
    m_dabImage = m_work.get();
  }

 private:
  std::unique_ptr<ZQSurface> m_work =
      std::make_unique<ZQSurface>(kZQWorkSurfaceSide, kZQWorkSurfaceSide);
};
class ZQConvolutionBrush : public ZQPaintBaseJitterAngle {
 public:
  explicit ZQConvolutionBrush(std::unique_ptr<ZQTipFunction> tip)
      : ZQPaintBaseJitterAngle(std::move(tip)) {
    m_dabImage = m_work.get();
  }
  int32_t m_kernel[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  int32_t m_divisor = 9;

 private:
  std::unique_ptr<ZQSurface> m_work =
      std::make_unique<ZQSurface>(kZQWorkSurfaceSide, kZQWorkSurfaceSide);
};
class ZQBlurBrush : public ZQConvolutionBrush {
 public:
  explicit ZQBlurBrush(std::unique_ptr<ZQTipFunction> tip) : ZQConvolutionBrush(std::move(tip)) {
    const int32_t k[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
    std::copy(k, k + 9, m_kernel);
    m_divisor = 16;
  }
};
class ZQSharpenBrush : public ZQConvolutionBrush {
 public:
  explicit ZQSharpenBrush(std::unique_ptr<ZQTipFunction> tip) : ZQConvolutionBrush(std::move(tip)) {
    const int32_t k[9] = {-1, -1, -1, -1, 16, -1, -1, -1, -1};
    std::copy(k, k + 9, m_kernel);
    m_divisor = 8;
  }
};

// Pattern brush: stamps a pattern bitmap; none is ever given to it yet.
class ZQPatternBrush : public ZQPaintBrush {
 public:
  using ZQPaintBrush::ZQPaintBrush;
};
