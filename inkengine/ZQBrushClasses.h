// The remaining brush classes of the pen-style table, with the state each
// adds to the base brush and the steps each replaces. Classes whose own
// steps are not written yet run the base pipeline with their own settings.
#pragma once

#include <algorithm>
#include <memory>

#include "KRBmp.h"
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

// Jitter and rotated-dab family (ZQBrushJitter.cpp).
class ZQPaintBaseJitter : public ZQPaintBrush {
 public:
  using ZQPaintBrush::ZQPaintBrush;
  void ApplyJitter(float& x, float& y, float& radius, ZQPenPigment& colour) override;
  float m_sizeJitter = 0;
  float m_hueJitter = 0;
  float m_saturationJitter = 0;
  float m_valueJitter = 0;
};

// Vertex of the dab rasteriser: layer position and image coordinates 0..1.
struct PixVertex {
  float x, y, u, v;
};

// Passes the stroke direction to every dab and stamps the dab image scaled
// and rotated, as two textured triangles in 16.16 fixed point.
class ZQPaintBaseJitterAngle : public ZQPaintBaseJitter {
 public:
  using ZQPaintBaseJitter::ZQPaintBaseJitter;
  // image is not owned; diagonal = sqrt(width^2 + height^2) of the image.
  void SetDabImage(ZQSurface* image, float diagonal) {
    m_dabImage = image;
    m_dabDiagonal = diagonal;
  }
  float DrawLine(PenPoint from, PenPoint to, float carry) override;
  using ZQPaintBrush::ApplyDab;
  virtual float ApplyDab(float x, float y, float pressure, float angle);
  // Inks count pixels of row y from column x, sampling the dab image at the
  // 16.16 image position (u, v), which moves by (du, dv) per pixel.
  virtual void DrawScanlineDA(int x, int y, int count, int u, int v, int du, int dv, int alpha);

  void CalcDstQuad(float x, float y, float scale, float angle, PixVertex quad[4]) const;
  static void RotateMove(PixVertex& vertex, float x, float y, float sinNeg, float cosA);
  void DrawTriangle(PixVertex a, PixVertex b, PixVertex c, int alpha);
  void DrawHalfTriangle(const PixVertex& s0, const PixVertex& s1, const PixVertex& l0,
                        const PixVertex& l1, int alpha);
  // xa < xb; every value 16.16.
  void DrawHalfTriangleScanline(int row, int64_t xa, int64_t xb, int64_t ua, int64_t ub, int64_t va,
                                int64_t vb, int alpha);

  ZQSurface* m_dabImage = nullptr;
  float m_angleJitter = 0;
  float m_dabDiagonal = 0;

 protected:
  ZQPenPigment m_dabColour;  // the current dab's (jittered) colour
};
class ZQBristleBrush : public ZQPaintBaseJitterAngle {
 public:
  using ZQPaintBaseJitterAngle::ZQPaintBaseJitterAngle;
};
// Stamps the dab image's own colours; no pen style selects it.
class ZQImageBrush : public ZQPaintBaseJitterAngle {
 public:
  using ZQPaintBaseJitterAngle::ZQPaintBaseJitterAngle;
  void DrawScanlineDA(int x, int y, int count, int u, int v, int du, int dv, int alpha) override;
};

// The smudge and convolution brushes keep a 128 x 128 work surface of
// their own in the dab-image slot.
constexpr int kZQWorkSurfaceSide = 128;

// Picks up the stroke's own ink just behind each dab and lays it down again.
class ZQSmudgeBrush : public ZQPaintBaseJitterAngle {
 public:
  explicit ZQSmudgeBrush(std::unique_ptr<ZQTipFunction> tip)
      : ZQPaintBaseJitterAngle(std::move(tip)) {
    m_dabImage = m_work.get();
  }
  using ZQPaintBaseJitterAngle::ApplyDab;
  float ApplyDab(float x, float y, float pressure, float angle) override;

 private:
  std::unique_ptr<ZQSurface> m_work =
      std::make_unique<ZQSurface>(kZQWorkSurfaceSide, kZQWorkSurfaceSide);
};
// Filters the stroke's own ink under each dab with a 3 x 3 kernel
// (ZQBrushFilter.cpp).
class ZQConvolutionBrush : public ZQPaintBaseJitterAngle {
 public:
  explicit ZQConvolutionBrush(std::unique_ptr<ZQTipFunction> tip)
      : ZQPaintBaseJitterAngle(std::move(tip)) {
    m_dabImage = m_work.get();
  }
  using ZQPaintBaseJitterAngle::ApplyDab;
  // The angle is not used.
  float ApplyDab(float x, float y, float pressure, float angle) override;
  int32_t m_kernel[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};  // row order, top row first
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

// Stamps an 8-bit pattern, scaled to the brush size, as a coverage mask
// (ZQBrushFilter.cpp). Nothing in the system gives it a pattern, so without
// SetPattern it only advances along the stroke.
class ZQPatternBrush : public ZQPaintBrush {
 public:
  static constexpr int kLevels = 128;

  using ZQPaintBrush::ZQPaintBrush;
  ~ZQPatternBrush() override;
  // Returns the size, not the radius: dabs are 2 x size x spacing apart.
  float ApplyDab(float x, float y, float pressure) override;
  void SetSize(float s) override;
  // Takes ownership (null removes the pattern) and empties the cache.
  void SetPattern(CKRBmp8* pattern);

  CKRBmp8* m_pattern = nullptr;         // owned
  CKRBmp8* m_levelCache[kLevels] = {};  // owned; entry n for level n + 1

 private:
  void EmptyCache();
  // The mask of a level 1..128, made on first use; null when it cannot be made.
  const CKRBmp8* LevelMask(int level);
};
