// Airbrushes and fountain pens: the direction-and-speed pressure, the spray
// dab and the slanted nib.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ZQBrushClasses.h"
#include "ZQPenEngine.h"
#include "ZQ_PEN_API.h"

namespace {

struct Ink {
  int x, y, a;
  bool operator==(const Ink&) const = default;
};

template <class B>
struct Rig {
  ZQSurface layer;
  B brush;
  Rig(int w, int h, ZQTipKind tip, ZQBrushSettings s) : layer(w, h), brush(ZQMakeTipFunction(tip)) {
    brush.m_set = s;
    brush.m_target = &layer;
    brush.SetColor(0, 0, 0, 255);
  }
  std::vector<Ink> Inked() const {
    std::vector<Ink> v;
    for (int y = 0; y < layer.Height(); ++y)
      for (int x = 0; x < layer.Width(); ++x)
        if (layer.At(x, y).a) v.push_back({x, y, layer.At(x, y).a});
    return v;
  }
  int AlphaSum() const {
    int s = 0;
    for (const Ink& i : Inked()) s += i.a;
    return s;
  }
};

const ZQBrushSettings kGraffiti{32, 0, 1, 0.4f, 0.12f, 0, 0, 1};
const ZQBrushSettings kFineSpray{76, 1, 0.3f, 0, 0.12f, 0, 0, 1};
const ZQBrushSettings kFountain{3, 0.1f, 0.6f, 1, 0.12f, 1, 0, 1};
const ZQBrushSettings kReFountain{15, 0, 1, 0, 0.012f, 0, 0, 1};

TEST(InkEngineNib, DirectionFactor) {
  const float edge = -0.2617993652820587f;
  struct Case {
    float a;
    float c;
  } cases[] = {
      {0.0f, 0.6666667f},
      {1.3089967966079712f, 1.0f},
      {static_cast<float>(M_PI), 0.4666666f},
      {edge, 0.5666667f},                           // the edge itself: second formula
      {std::nextafter(edge, 0.0f), 0.6000000f},     // just inside: first formula
      {static_cast<float>(-M_PI / 2), 0.6666666f},  // up: second formula
  };
  for (const Case& c : cases) EXPECT_NEAR(ZQSpeedStroke::DirectionFactor(c.a), c.c, 1e-6) << c.a;
}

TEST(InkEngineNib, SpeedAndDirectionScaleThePressure) {
  Rig<ZQGraffitiAirbrush> rig(64, 64, ZQTipKind::Flat, kGraffiti);
  ZQGraffitiAirbrush& b = rig.brush;
  b.BeginStroke();
  // Horizontal: the first two samples see no movement, the third sees the
  // movement before it, all three at C = 2/3.
  struct Step {
    float x, speed, pressure;
  } steps[] = {{10, 100.0f, 0.4715111f}, {20, 77.5f, 0.4795190f}, {30, 71.875f, 0.4823202f}};
  for (const Step& s : steps) {
    b.StrokePoint(s.x, 10, 1.0f);
    const PenPoint& p = b.m_ring[(b.m_count - 1) & 3];
    EXPECT_FLOAT_EQ(b.m_speed[2], s.speed) << s.x;
    EXPECT_NEAR(p.pressure, s.pressure, 1e-6) << s.x;
    EXPECT_EQ(p.x, s.x);
  }
  // The first point's scaled pressure fills the ring entries before it.
  Rig<ZQFountainPen> pen(64, 64, ZQTipKind::DullAntiAliasing, kFountain);
  pen.brush.BeginStroke();
  pen.brush.StrokePoint(5, 5, 1.0f);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(pen.brush.m_ring[i].pressure, 0.4715111f, 1e-6) << i;
  EXPECT_FLOAT_EQ(pen.brush.m_speed[0], 100.0f);

  // At 75 degrees C = 1 and the pressure stays, from the third point on.
  b.EndStroke();
  b.BeginStroke();
  const float ca = std::cos(1.3089969f), sa = std::sin(1.3089969f);
  const float pressures[] = {0.9f, 0.5f, 0.7f, 0.3f, 1.0f};
  for (int i = 0; i < 5; ++i) {
    b.StrokePoint(10 + 8 * i * ca, 5 + 8 * i * sa, pressures[i]);
    if (i >= 2) {
      EXPECT_NEAR(b.m_ring[(b.m_count - 1) & 3].pressure, pressures[i], 1e-6) << i;
    }
  }
}

TEST(InkEngineNib, RejectedPointsAndEmptyEndDrawNothing) {
  Rig<ZQGraffitiAirbrush> rig(32, 32, ZQTipKind::Flat, kGraffiti);
  rig.brush.BeginStroke();
  EXPECT_EQ(*rig.brush.EndStroke(), ZQRectangle{});  // no points
  rig.brush.BeginStroke();
  for (float bad : {-1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(*rig.brush.StrokePoint(bad, 5, 1), ZQRectangle{});
    EXPECT_EQ(*rig.brush.StrokePoint(5, 5, bad), ZQRectangle{});
  }
  EXPECT_EQ(rig.brush.m_count, 0);
  rig.brush.StrokePoint(5, 5, 1);
  rig.brush.EndStroke();
  EXPECT_EQ(*rig.brush.StrokePoint(6, 6, 1), ZQRectangle{});  // after the end
  EXPECT_EQ(rig.brush.m_count, -1);
}

// Records the dabs of the airbrush's pipeline.
class RecordingAirbrush : public ZQGraffitiAirbrush {
 public:
  using ZQGraffitiAirbrush::ZQGraffitiAirbrush;
  float ApplyDab(float x, float y, float p) override {
    dabs.push_back({x, y, p});
    return 2;
  }
  struct Dab {
    float x, y, p;
  };
  std::vector<Dab> dabs;
};

TEST(InkEngineNib, EndStrokeDrawsTheLastHalfSegment) {
  ZQSurface layer(64, 64);
  RecordingAirbrush b(ZQMakeTipFunction(ZQTipKind::Flat));
  b.m_set = ZQBrushSettings{4, 0, 1, 0, 0.5f, 0, 0, 1};  // dab step 2
  b.m_target = &layer;
  b.BeginStroke();
  b.StrokePoint(10, 10, 1);
  b.StrokePoint(30, 10, 1);
  // Up to here the curve reaches the midpoint (20, 10) only.
  ASSERT_FALSE(b.dabs.empty());
  EXPECT_LE(b.dabs.back().x, 20.0f);
  b.dabs.clear();
  b.EndStroke();
  ASSERT_FALSE(b.dabs.empty());
  for (const auto& d : b.dabs) {
    EXPECT_GT(d.x, 20.0f - 2);
    EXPECT_LE(d.x, 30.0f);
    EXPECT_FLOAT_EQ(d.y, 10.0f);
  }
  EXPECT_GT(b.dabs.back().x, 30.0f - 2);
  EXPECT_EQ(b.m_count, -1);
}

struct Canvas {
  int w;
  std::vector<ZQPixel> buf;
  ZQBrushEngine* e;
  explicit Canvas(int side) : w(side), buf(static_cast<size_t>(side) * side) {
    e = API_Initialize(side, side, buf.data());
  }
  ~Canvas() { API_DestroyEngine(e); }
  int At(int x, int y) const { return buf[static_cast<size_t>(y) * w + x].a; }
  int Inked(int* sum) const {
    int n = 0;
    *sum = 0;
    for (const ZQPixel& p : buf) {
      n += p.a != 0;
      *sum += p.a;
    }
    return n;
  }
};

TEST(InkEngineNib, GraffitiPointThroughTheInterface) {
  Canvas cv(40);
  API_FillSurface(cv.e, 0x00FFFFFF);
  API_SetPenStyle(cv.e, 6);
  API_BeginStroke(cv.e);
  ZQRectangle rc;
  API_StrokePoint(cv.e, 20, 20, 1.0f, &rc);
  EXPECT_EQ(rc, (ZQRectangle{3, 3, 37, 37}));
  int sum = 0;
  EXPECT_EQ(cv.Inked(&sum), 60);
  EXPECT_EQ(sum, 4732);
  for (int y : {19, 20})
    for (int x : {19, 20}) EXPECT_EQ(cv.At(x, y), 170) << x << "," << y;
  EXPECT_EQ(cv.At(18, 20), 155);
  EXPECT_EQ(cv.At(17, 20), 121);
  EXPECT_EQ(cv.At(16, 20), 28);
  EXPECT_EQ(cv.At(15, 20), 0);
  API_EndStroke(cv.e, &rc);
  EXPECT_EQ(cv.e->StrokeLayer()->IsAllZero(), 1);
}

TEST(InkEngineNib, FountainPenDabs) {
  {
    Canvas cv(40);
    API_FillSurface(cv.e, 0x00FFFFFF);
    API_SetPenStyle(cv.e, 20);
    API_BeginStroke(cv.e);
    ZQRectangle rc;
    API_StrokePoint(cv.e, 20, 20, 1.0f, &rc);
    int sum = 0;
    EXPECT_EQ(cv.Inked(&sum), 4);
    for (int y : {19, 20})
      for (int x : {19, 20}) EXPECT_EQ(cv.At(x, y), 18) << x << "," << y;
  }
  // Radius 0.825 at full pressure, still weighted per pixel.
  Rig<ZQFountainPen> rig(20, 20, ZQTipKind::DullAntiAliasing, kFountain);
  EXPECT_FLOAT_EQ(rig.brush.ApplyDab(10, 10, 1.0f), 0.825f);
  EXPECT_EQ(rig.Inked().size(), 12u);
  EXPECT_EQ(rig.AlphaSum(), 120);
  for (int y : {9, 10})
    for (int x : {9, 10}) EXPECT_EQ(rig.layer.At(x, y).a, 28);
}

TEST(InkEngineNib, FineSprayDab) {
  Rig<ZQFineSprayAirbrush> rig(64, 64, ZQTipKind::Dull, kFineSpray);
  EXPECT_EQ(rig.brush.ApplyDab(40, 40, 0.5f), 38.0f);
  EXPECT_EQ(rig.Inked().size(), 3477u);
  EXPECT_EQ(rig.AlphaSum(), 93795);
  EXPECT_EQ(rig.layer.At(39, 39).a, 38);
  EXPECT_EQ(rig.layer.At(40, 40).a, 38);
}

TEST(InkEngineNib, PressureAboveOneSaturates) {
  // k = 1.3 at pressure 1.5 gives 331 at the centre: a fresh pixel gets
  // 255, not the wrapped byte; absurd pressures stay in range too.
  for (float p : {1.5f, 1e30f, std::numeric_limits<float>::max()}) {
    Rig<ZQGraffitiAirbrush> rig(40, 40, ZQTipKind::Flat, kGraffiti);
    rig.brush.ApplyDab(20, 20, p);
    EXPECT_EQ(rig.layer.At(20, 20).a, 255) << p;
  }
  Canvas cv(40);
  API_FillSurface(cv.e, 0x00FFFFFF);
  API_SetPenStyle(cv.e, 7);
  ZQRectangle rc;
  API_BeginStroke(cv.e);
  API_StrokePoint(cv.e, 10, 10, 3.0f, &rc);
  API_StrokePoint(cv.e, 30, 30, 1e30f, &rc);
  API_EndStroke(cv.e, &rc);
  // First dab: 3 x 0.4715111 gives k = 0.4244 and 108 at the centre; the
  // dabs towards the huge sample saturate.
  EXPECT_EQ(cv.At(10, 10), 108);
  int saturated = 0;
  for (const ZQPixel& px : cv.buf) saturated += px.a == 255;
  EXPECT_GT(saturated, 0);
  EXPECT_EQ(cv.e->StrokeLayer()->IsAllZero(), 1);
}

TEST(InkEngineNib, ReFountainNibIsASlantedLine) {
  for (float p : {0.0f, 0.4f, 1.0f}) {
    SCOPED_TRACE(p);
    Rig<ZQReFountainPen> rig(40, 40, ZQTipKind::Flat, kReFountain);
    rig.brush.ResetWritten();
    EXPECT_EQ(rig.brush.ApplyDab(20, 20, p), 7.5f);
    std::vector<Ink> expect = {{24, 14, 255}, {25, 14, 87}};
    for (int y = 15; y <= 24; ++y) {
      expect.push_back({38 - y, y, 255});
      expect.push_back({39 - y, y, 255});
    }
    expect.push_back({14, 25, 87});
    const std::vector<Ink> got = rig.Inked();
    EXPECT_EQ(got, expect);
    rig.brush.CoverWritten();
    EXPECT_EQ(rig.brush.m_changed, (ZQRectangle{14, 14, 26, 26}));
    rig.brush.ApplyDab(20, 20, p);  // a second dab changes nothing
    EXPECT_EQ(rig.Inked(), got);
  }
  // Maximum, not accumulation: with colour alpha 128 a fresh full-weight
  // pixel gets 128 and an existing 255 stays.
  Rig<ZQReFountainPen> rig(40, 40, ZQTipKind::Flat, kReFountain);
  rig.brush.SetColor(1, 2, 3, 128);
  rig.layer.At(20, 19) = ZQPixel{9, 9, 9, 255};
  rig.brush.ApplyDab(20, 20, 1);
  EXPECT_EQ(rig.layer.At(19, 19), (ZQPixel{1, 2, 3, 128}));
  EXPECT_EQ(rig.layer.At(20, 19), (ZQPixel{9, 9, 9, 255}));
  EXPECT_EQ(rig.layer.At(25, 14).a, 44);  // (int)(0.3447 * 128)
}

TEST(InkEngineNib, ReFountainNibClipsToTheSurface) {
  // Centre at the right edge: the walk starts past the last column and
  // touches only columns inside; far off the surface nothing is drawn.
  Rig<ZQReFountainPen> rig(20, 20, ZQTipKind::Flat, kReFountain);
  rig.brush.ApplyDab(19.5f, 2, 1);
  for (const Ink& i : rig.Inked()) {
    EXPECT_LT(i.x, 20);
    EXPECT_TRUE(i.x + i.y == 19 || i.x + i.y == 20) << i.x << "," << i.y;
  }
  EXPECT_FALSE(rig.Inked().empty());
  Rig<ZQReFountainPen> off(20, 20, ZQTipKind::Flat, kReFountain);
  off.brush.ApplyDab(1e9f, -1e9f, 1);
  off.brush.ApplyDab(-1e9f, 1e9f, 1);
  EXPECT_TRUE(off.Inked().empty());
}

}  // namespace
