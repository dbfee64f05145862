// Brush base: tips, the shared generator, the stroke pipeline and the dab.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

#include "ZQPaintBrush.h"

namespace {

ZQBrushSettings PenSettings(float size) {
  return ZQBrushSettings{size, 0, 0.6f, 1, 0.12f, 1, 0, 1};
}

// A brush on its own surface, set up as the engine sets up its brushes.
template <class B = ZQPen>
struct Rig {
  ZQSurface layer;
  B brush;
  Rig(int w, int h, ZQBrushSettings s,
      std::unique_ptr<ZQTipFunction> tip = std::make_unique<ZQFlatTipFunction>())
      : layer(w, h), brush(std::move(tip)) {
    brush.m_set = s;
    brush.m_target = &layer;
    brush.SetColor(0, 0, 0, 255);
  }
  int Inked() const {
    int n = 0;
    for (int y = 0; y < layer.Height(); ++y)
      for (int x = 0; x < layer.Width(); ++x) n += layer.At(x, y).a != 0;
    return n;
  }
};

// Records where dabs land; every dab has radius 2.
class RecordingBrush : public ZQPaintBrush {
 public:
  using ZQPaintBrush::ZQPaintBrush;
  float ApplyDab(float x, float y, float p) override {
    dabs.push_back({x, y, p});
    return radius;
  }
  struct Dab {
    float x, y, p;
  };
  std::vector<Dab> dabs;
  float radius = 2;
};

class ConstantTip : public ZQTipFunction {
 public:
  float GetWeight(float&, double) override { return 1.0f; }
};

// Expected weights are worked out once by hand from each tip's formula
// (d = sqrt(d2), r the radius), at and around the places where the formula
// changes.
TEST(InkEngineTip, WeightsAtTheirBoundaries) {
  struct Case {
    ZQTipKind kind;
    float r;
    double d2;
    float expect;
  } cases[] = {
      {ZQTipKind::Flat, 4, 16.0, 1.0f},
      {ZQTipKind::Flat, 4, 16.25, 0.48443556f},  // rim: (r + 1 - d) / 2
      {ZQTipKind::Flat, 4, 25.0, 0.0f},
      {ZQTipKind::DullAntiAliasing, 4, 0.0, 1.0f},
      {ZQTipKind::DullAntiAliasing, 4, 9.0, 0.66143783f},  // sqrt(1 - 9 / 16)
      {ZQTipKind::DullAntiAliasing, 4, 3.8 * 3.8, 0.2f},   // rim: (r + 0.8 - d) * 0.2
      {ZQTipKind::DullAntiAliasing, 4, 4.8 * 4.8, 0.0f},
      {ZQTipKind::Dull, 10, 0.0, 1.0f},
      {ZQTipKind::Dull, 10, 50.0, 0.5f},
      {ZQTipKind::Dull, 10, 97.0, 0.0f},
      {ZQTipKind::Linear, 4, 4.0, 0.5f},
      {ZQTipKind::Linear, 4, 16.0, 0.0f},
      {ZQTipKind::Linear2, 4, 1.0, 0.75f},
      {ZQTipKind::Linear2, 4, 4.0, 0.093333334f},  // (r + 0.8 - d) / 30
      {ZQTipKind::Linear2, 4, 16.0, 0.0f},
  };
  for (const Case& c : cases) {
    auto tip = ZQMakeTipFunction(c.kind);
    float r = c.r;
    EXPECT_FLOAT_EQ(tip->GetWeight(r, c.d2), c.expect)
        << static_cast<int>(c.kind) << " r=" << c.r << " d2=" << c.d2;
    EXPECT_EQ(tip->Kind(), c.kind);
  }
}

TEST(InkEngineRandom, SharedLinearCongruentialSequence) {
  const uint32_t saved = ZQPaintBrush::rand_state;
  ZQPaintBrush::rand_state = 0;
  const uint32_t expect[] = {38, 7719, 54006, 2437, 41623, 11797};  // 16-bit values, no 15-bit mask
  for (uint32_t v : expect) EXPECT_EQ(ZQPaintBrush::NextRandom(), v);
  ZQPaintBrush::rand_state = 0xFFFFFFFFu;  // wraps modulo 2^32: state 2316998
  EXPECT_EQ(ZQPaintBrush::NextRandom(), 35u);
  ZQPaintBrush::rand_state = saved;
  EXPECT_FLOAT_EQ(ZQPaintBrush::rand_mul_1, 0.0009775171f);
}

TEST(InkEngineBrush, SettersAcceptOnlyMeaningfulValues) {
  Rig<> rig(8, 8, PenSettings(3));
  for (float bad : {0.0f, -1.0f, NAN, INFINITY}) rig.brush.SetSize(bad);
  EXPECT_EQ(rig.brush.m_set.size, 3);
  rig.brush.SetSize(0.25f);
  EXPECT_EQ(rig.brush.m_set.size, 0.25f);

  rig.brush.SetFadeStep(1.0f);
  EXPECT_EQ(rig.brush.m_fadeStep, 0);
  rig.brush.SetFadeStep(1.5f);
  EXPECT_EQ(rig.brush.m_fadeStep, 1.5f);

  rig.brush.SetColor(0x1234);
  EXPECT_EQ(rig.brush.m_colour, (ZQPenPigment{{0, 0, 0x34, 0}}));
}

TEST(InkEngineBrush, FeltPenSwitchesTipAboveTwenty) {
  ZQFeltPen felt(std::make_unique<ZQDullAntiAliasingTipFunction>());
  EXPECT_EQ(felt.m_tip->Kind(), ZQTipKind::DullAntiAliasing);
  felt.SetSize(20);
  EXPECT_EQ(felt.m_tip->Kind(), ZQTipKind::DullAntiAliasing);
  felt.SetSize(20.5f);
  EXPECT_EQ(felt.m_tip->Kind(), ZQTipKind::Dull);
  felt.SetSize(-3);
  EXPECT_EQ(felt.m_tip->Kind(), ZQTipKind::Dull);
  felt.SetSize(4);
  EXPECT_EQ(felt.m_tip->Kind(), ZQTipKind::DullAntiAliasing);
  EXPECT_EQ(felt.m_set.size, 4);
}

TEST(InkEngineBrush, FirstPointDrawsOneDabAndARepeatDrawsNone) {
  Rig<> rig(40, 40, PenSettings(8));
  rig.brush.BeginStroke();
  ZQRectangle* rc = rig.brush.StrokePoint(20, 20, 1);
  EXPECT_EQ(rig.brush.m_dabs, 1u);
  EXPECT_EQ(*rc, (ZQRectangle{15, 15, 25, 25}));
  const int inked = rig.Inked();
  EXPECT_GT(inked, 0);
  rig.brush.StrokePoint(20, 20, 1);
  EXPECT_EQ(rig.brush.m_dabs, 1u);
  rig.brush.EndStroke();  // carry still positive: nothing new
  EXPECT_EQ(rig.brush.m_dabs, 1u);
  EXPECT_EQ(rig.Inked(), inked);
}

TEST(InkEngineBrush, EndStrokeWithoutPointsAndPointsAfterEnd) {
  Rig<> rig(40, 40, PenSettings(8));
  rig.brush.BeginStroke();
  EXPECT_EQ(*rig.brush.EndStroke(), ZQRectangle{});
  rig.brush.BeginStroke();
  rig.brush.StrokePoint(10, 10, 1);
  rig.brush.EndStroke();
  EXPECT_EQ(rig.brush.m_count, -1);
  EXPECT_EQ(*rig.brush.StrokePoint(12, 12, 1), ZQRectangle{});
  EXPECT_EQ(*rig.brush.EndStroke(), ZQRectangle{});
}

TEST(InkEngineBrush, DabRadiusSelectsWeightedOrFourSampleRule) {
  // Size 3 at full pressure: radius 1.5, on/off pixels at alpha 255 whatever the opacity.
  Rig<> thin(20, 20, PenSettings(3));
  thin.brush.ApplyDab(10, 10, 1);
  int n255 = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) {
      const int a = thin.layer.At(x, y).a;
      EXPECT_TRUE(a == 0 || a == 255);
      n255 += a == 255;
    }
  EXPECT_GT(n255, 0);

  // Size 4: radius 2, weights and opacity apply (0.6 * 255 = 153 in the middle).
  Rig<> wide(20, 20, PenSettings(4));
  EXPECT_EQ(wide.brush.ApplyDab(10, 10, 1), 2.0f);
  EXPECT_EQ(wide.layer.At(10, 10).a, 153);

  // A dab far wider than the surface covers every pixel of it.
  Rig<> huge(8, 6, PenSettings(1e30f));
  EXPECT_EQ(huge.brush.ApplyDab(4, 3, 1), 5e29f);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(huge.layer.At(x, y).a, 153) << x << "," << y;

  // Felt pen at pressure 0: radius 0.5, the anti-aliased tip never reaches the threshold.
  Rig<ZQFeltPen> felt(20, 20, ZQBrushSettings{24, 0, 0.7f, 0, 0.12f, 0, 0, 1},
                      std::make_unique<ZQDullAntiAliasingTipFunction>());
  EXPECT_EQ(felt.brush.ApplyDab(10, 10, 0), 0.5f);
  EXPECT_EQ(felt.Inked(), 0);
}

TEST(InkEngineBrush, OverlappingDabsBuildUpAlphaCappedByColour) {
  // Constant weight 1 and k just above 100: every pixel of the box gets a = 100.
  Rig<> rig(10, 10, ZQBrushSettings{8, 0, 100.5f / 255, 1, 0.12f, 1, 0, 1},
            std::make_unique<ConstantTip>());
  rig.brush.ApplyDab(5, 5, 1);
  EXPECT_EQ(rig.layer.At(5, 5).a, 100);
  rig.brush.ApplyDab(5, 5, 1);
  EXPECT_EQ(rig.layer.At(5, 5).a, 161);  // 100 + 100 - ((101 * 100) >> 8)
  rig.brush.SetColor(1, 2, 3, 170);
  rig.brush.ApplyDab(5, 5, 1);
  EXPECT_EQ(rig.layer.At(5, 5).a, 170);  // capped by colour byte 3
  EXPECT_EQ(rig.layer.At(5, 5).c0, 0);   // an inked pixel keeps its colour bytes
}

TEST(InkEngineBrush, DabAtTheCornerIsClipped) {
  Rig<> rig(20, 20, PenSettings(8));
  rig.brush.BeginStroke();
  ZQRectangle rc = *rig.brush.StrokePoint(0, 0, 1);
  EXPECT_EQ(rc.left, 0);
  EXPECT_EQ(rc.top, 0);
  EXPECT_EQ(rig.layer.At(0, 0).a, 153);
  // Wholly above/left of the target: nothing drawn, radius 0.
  EXPECT_EQ(rig.brush.ApplyDab(-30, 5, 1), 0.0f);
}

TEST(InkEngineBrush, PressureIsClampedOnTheCurveAndNegativeRejected) {
  Rig<> a(30, 30, PenSettings(8));
  a.brush.BeginStroke();
  a.brush.StrokePoint(15, 15, 1);
  // Pressures so large that the smoothing sums overflow still mean full pressure.
  for (float big : {7.0f, 1e37f, 3e38f}) {
    Rig<> b(30, 30, PenSettings(8));
    b.brush.BeginStroke();
    b.brush.StrokePoint(15, 15, big);
    EXPECT_EQ(std::memcmp(a.layer.Data(), b.layer.Data(), 30 * 30 * 4), 0) << big;
  }
  // The full table of rejected points runs through the flat interface
  // (engine tests); here the brush's own state shows the rejection.
  for (auto [x, y, p] :
       std::vector<std::tuple<float, float, float>>{{-1, 5, 1}, {5, 5, -0.1f}, {NAN, 5, 1}}) {
    Rig<> r(30, 30, PenSettings(8));
    r.brush.BeginStroke();
    EXPECT_EQ(*r.brush.StrokePoint(x, y, p), ZQRectangle{});
    EXPECT_EQ(r.Inked(), 0);
    EXPECT_EQ(r.brush.m_count, 0);
  }
}

TEST(InkEngineBrush, DabsAreEvenlySpacedAlongTheStroke) {
  ZQSurface layer(200, 50);
  RecordingBrush rb(std::make_unique<ZQFlatTipFunction>());
  rb.m_set = ZQBrushSettings{8, 0, 1, 1, 0.75f, 1, 0, 1};  // step = 2 * 2 * 0.75 = 3 px
  rb.m_target = &layer;
  rb.BeginStroke();
  for (int x = 10; x <= 150; x += 7) rb.StrokePoint(static_cast<float>(x), 20, 1);
  rb.EndStroke();
  ASSERT_GT(rb.dabs.size(), 40u);
  for (size_t i = 1; i < rb.dabs.size(); ++i) {
    EXPECT_NEAR(rb.dabs[i].x - rb.dabs[i - 1].x, 3.0f, 0.01f) << i;
    EXPECT_NEAR(rb.dabs[i].y, 20.0f, 0.01f);
  }
  EXPECT_NEAR(rb.dabs.front().x, 10.0f, 0.01f);
  // The final piece runs on to the smoothed end of the stroke.
  EXPECT_GT(rb.dabs.back().x, rb.m_segment[1].x - 3.0f);
  EXPECT_GT(rb.m_segment[1].x, 147.0f);
}

TEST(InkEngineBrush, ThreePointFormRunsFromMidpointToMidpoint) {
  ZQSurface layer(100, 100);
  RecordingBrush rb(std::make_unique<ZQFlatTipFunction>());
  rb.m_set = ZQBrushSettings{4, 0, 1, 1, 0.25f, 0, 0, 1};  // step 1 px
  rb.m_target = &layer;
  rb.BeginStroke();
  rb.InterpolateStroke(PenPoint{10, 10, 0.2f}, PenPoint{30, 10, 0.6f}, PenPoint{30, 30, 1.0f});
  ASSERT_FALSE(rb.dabs.empty());
  EXPECT_NEAR(rb.dabs.front().x, 20, 1e-4);
  EXPECT_NEAR(rb.dabs.front().y, 10, 1e-4);
  EXPECT_NEAR(rb.dabs.front().p, 0.4f, 1e-6);
  EXPECT_NEAR(rb.dabs.back().x, 30, 1.0);
  EXPECT_NEAR(rb.dabs.back().y, 20, 1.0);
  // m = ceil(0.5 * 4) + 1 = 3 around P1 (30,10), M0 (20,10), M1 (30,20).
  EXPECT_EQ(rb.m_changed, (ZQRectangle{17, 7, 33, 23}));
}

TEST(InkEngineBrush, SegmentsThatCannotAdvanceEnd) {
  ZQSurface layer(50, 50);
  RecordingBrush rb(std::make_unique<ZQFlatTipFunction>());
  rb.radius = 0;  // a dab of radius 0 and no minimum spacing: a zero step
  rb.m_set = ZQBrushSettings{8, 0, 1, 1, 0.12f, 0, 0, 1};
  rb.m_target = &layer;
  const float left = rb.DrawLine(PenPoint{1, 1, 1}, PenPoint{40, 1, 1}, 0);
  EXPECT_EQ(rb.dabs.size(), 1u);
  EXPECT_LT(left, 0.0f);

  // Coordinates past 2^24 are refused; below it a long segment ends.
  Rig<> rig(50, 50, PenSettings(8));
  rig.brush.BeginStroke();
  EXPECT_EQ(*rig.brush.StrokePoint(1e20f, 10, 1), ZQRectangle{});
  EXPECT_EQ(*rig.brush.StrokePoint(10, 16777216.0f, 1), ZQRectangle{});
  EXPECT_EQ(rig.brush.m_count, 0);
  rig.brush.StrokePoint(5, 5, 1);
  rig.brush.StrokePoint(2e5f, 5, 1);
  rig.brush.StrokePoint(5, 6, 1);
  rig.brush.EndStroke();
  EXPECT_GT(rig.brush.m_dabs, 100000u);
  EXPECT_GT(rig.layer.At(5, 5).a, 0);

  // A point far off the surface with a fine spacing (a step of 0.012 px)
  // ends after a bounded number of dabs, and the next stroke draws.
  Rig<> fine(20, 20, ZQBrushSettings{0.1f, 0, 0.6f, 1, 0.012f, 0, 0, 1});
  fine.brush.BeginStroke();
  fine.brush.StrokePoint(1, 1, 1);
  const uint64_t before = fine.brush.m_dabs;
  fine.brush.StrokePoint(16000000.0f, 1, 1);
  EXPECT_LE(fine.brush.m_dabs - before, ZQPaintBrush::kMaxDabsPerCall);
  fine.brush.EndStroke();
  fine.brush.BeginStroke();
  fine.brush.StrokePoint(10.5f, 15.5f, 1);
  EXPECT_EQ(fine.layer.At(10, 15).a, 255);
}

// Marks its whole dab box, as the correcting brushes do.
class SquareBrush : public ZQPaintBrush {
 public:
  using ZQPaintBrush::ZQPaintBrush;
  float ApplyDab(float x, float y, float p) override {
    const float s = (m_set.sizeFloor * (1 - p) + p) * m_set.size;
    const float r = s > 1 ? s / 2 : 0.5f;
    ZQDabBox b;
    if (!DabBoxFor(x, y, r, b)) return 0;
    ClipBox(b);
    m_target->FillRect(ZQRectangle{b.x0, b.y0, b.x1, b.y1}, ZQPixel{0xFF, 0xFF, 0xFF, 0xFF});
    NoteWritten(b.x0, b.y0, b.x1, b.y1);
    return r;
  }
};

TEST(InkEngineBrush, ReportedRectangleCoversTheWholeWrittenBox) {
  // Size 16 at (50.5, 50.5): the curve's rectangle is (41,41,59,59), the
  // box written is columns and rows 41..59.
  ZQSurface layer(100, 100);
  SquareBrush b(std::make_unique<ZQFlatTipFunction>());
  b.m_set = ZQBrushSettings{16, 1, 1, 1, 0.2f, 0, 0, 1};
  b.m_target = &layer;
  b.BeginStroke();
  b.ResetWritten();
  b.StrokePoint(50.5f, 50.5f, 1);
  EXPECT_EQ(b.m_changed, (ZQRectangle{41, 41, 59, 59}));
  b.CoverWritten();
  EXPECT_EQ(b.m_changed, (ZQRectangle{41, 41, 60, 60}));
  EXPECT_EQ(layer.At(59, 59).a, 255);
  EXPECT_EQ(layer.At(60, 59).a, 0);
  EXPECT_EQ(layer.At(41, 41).a, 255);
  EXPECT_EQ(layer.At(40, 41).a, 0);
}

TEST(InkEngineBrush, BlendOutCopiesInkedStrokePixelsInsideTheRectangle) {
  ZQSurface layer(6, 6), canvas(6, 6);
  canvas.Fill(ZQPixel{9, 9, 9, 200});
  ZQPen pen(std::make_unique<ZQFlatTipFunction>());
  pen.m_target = &layer;
  layer.At(1, 1) = ZQPixel{1, 2, 3, 40};   // inside, lower alpha than the canvas: still replaces
  layer.At(5, 5) = ZQPixel{1, 2, 3, 255};  // outside the rectangle
  pen.m_changed = ZQRectangle{0, 0, 4, 4};
  pen.blend_out(&canvas, &layer);
  EXPECT_EQ(canvas.At(1, 1), (ZQPixel{1, 2, 3, 40}));
  EXPECT_EQ(canvas.At(2, 2), (ZQPixel{9, 9, 9, 200}));
  EXPECT_EQ(canvas.At(5, 5), (ZQPixel{9, 9, 9, 200}));
  pen.m_changed = ZQRectangle{-5, -5, 99, 99};  // clipped to the target
  pen.blend_out(&canvas, &layer);
  EXPECT_EQ(canvas.At(5, 5), (ZQPixel{1, 2, 3, 255}));
}

}  // namespace
