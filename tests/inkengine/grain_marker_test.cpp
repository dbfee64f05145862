// Grain brushes, the marker, the correction pen and the erasers: their dabs
// on a layer of their own, and the erasers through the flat interface.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ZQBrushClasses.h"
#include "ZQPenEngine.h"
#include "ZQ_PEN_API.h"

namespace {

struct Ink {
  int x, y, a;
  bool operator==(const Ink&) const = default;
};

// A brush of class B on its own layer, set up as the engine's table does.
template <class B>
struct Rig {
  ZQSurface layer;
  B brush;
  Rig(int w, int h, ZQTipKind tip, ZQBrushSettings s, float grain = 0)
      : layer(w, h), brush(ZQMakeTipFunction(tip)) {
    brush.m_set = s;
    brush.m_target = &layer;
    brush.SetColor(0, 0, 0, 255);
    if constexpr (std::is_base_of_v<ZQPencil, B>) brush.m_grain = grain;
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

const ZQBrushSettings kPencil{4, 0.1f, 1.58f, 0.3f, 0.2f, 0, 0, 2.5f};
const ZQBrushSettings kOldCrayon{15, 0.5f, 0.58f, 0.3f, 0.2f, 0, 0, 1};
const ZQBrushSettings kDryMedia{7, 1, 0.8f, 0, 0.2f, 0, 0, 2.5f};
const ZQBrushSettings kNewMark{24, 1, 0.5f, 0, 0.12f, 0, 0, 1};
const ZQBrushSettings kCorrect{15, 0, 1, 0, 0.12f, 0, 0, 1};

// The generator's state after n draws from s, worked out independently.
uint32_t After(uint32_t s, int n) {
  while (n-- > 0) s = s * 214013u + 2531011u;
  return s;
}

// Keeps the process-wide generator as the other tests expect to find it.
class InkEngineGrain : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = ZQPaintBrush::rand_state; }
  void TearDown() override { ZQPaintBrush::rand_state = saved_; }

 private:
  uint32_t saved_ = 0;
};

TEST_F(InkEngineGrain, DabsInkAndDrawOncePerBoxPixel) {
  enum Kind { Pencil, OldCrayon, DryMedia };
  struct Case {
    const char* name;
    Kind kind;
    float x, y, p;
    uint32_t start;
    int draws;
    float radius;
    std::vector<Ink> inked;
    uint32_t after;  // 0: not given
  } cases[] = {
      {"pencil r=2", Pencil, 10, 10, 1.0f, 0, 36, 2.0f, {{10, 9, 242}, {10, 10, 255}}, 0x52F513E4},
      {"pencil light", Pencil, 10, 10, 0.5f, 0, 16, 0.518f, {}, 0x3E314290},
      {"pencil at the corner",
       Pencil,
       0.5f,
       0.5f,
       1.0f,
       0,
       16,
       2.0f,
       {{1, 0, 233}, {0, 1, 243}},
       0x3E314290},
      {"pencil second dab", Pencil, 10, 10, 1.0f, 0x52F513E4, 36, 2.0f, {}, 0xB39DE908},
      {"old crayon r=7.5",
       OldCrayon,
       10,
       10,
       1.0f,
       0,
       324,
       7.5f,
       {{9, 7, 84},
        {10, 8, 102},
        {11, 8, 82},
        {8, 9, 95},
        {10, 9, 87},
        {8, 10, 99},
        {9, 10, 97},
        {11, 10, 102},
        {8, 11, 82},
        {10, 11, 84}},
       0x5E81B004},
      {"dry media r=3.5", DryMedia, 10, 10, 1.0f, 13, 100, 3.5f, {{10, 9, 255}, {10, 10, 255}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZQPaintBrush::rand_state = c.start;
    std::vector<Ink> got;
    float r = 0;
    if (c.kind == Pencil) {
      Rig<ZQPencil> rig(20, 20, ZQTipKind::DullAntiAliasing, kPencil, 1.0f);
      r = rig.brush.ApplyDab(c.x, c.y, c.p);
      got = rig.Inked();
    } else if (c.kind == OldCrayon) {
      Rig<ZQOldCrayon> rig(20, 20, ZQTipKind::Linear, kOldCrayon, 0.6f);
      r = rig.brush.ApplyDab(c.x, c.y, c.p);
      got = rig.Inked();
    } else {
      Rig<ZQDryMedia> rig(20, 20, ZQTipKind::Linear2, kDryMedia, 2.0f);
      r = rig.brush.ApplyDab(c.x, c.y, c.p);
      got = rig.Inked();
    }
    EXPECT_NEAR(r, c.radius, 1e-3);
    EXPECT_EQ(ZQPaintBrush::rand_state, After(c.start, c.draws));
    if (c.after) {
      EXPECT_EQ(ZQPaintBrush::rand_state, c.after);
    }
    ASSERT_EQ(got.size(), c.inked.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], c.inked[i]) << got[i].x << "," << got[i].y << "=" << got[i].a;
  }
}

TEST_F(InkEngineGrain, PencilDepositBuildsUpToTheColourAlpha) {
  // Over a pixel already inked the grain's alpha accumulates and the
  // colour's alpha caps it; colour bytes of the old pixel stay.
  Rig<ZQPencil> rig(20, 20, ZQTipKind::DullAntiAliasing, kPencil, 1.0f);
  rig.layer.At(10, 9) = ZQPixel{7, 8, 9, 100};
  rig.brush.SetColor(0, 0, 0, 200);
  ZQPaintBrush::rand_state = 0;
  rig.brush.ApplyDab(10, 10, 1.0f);
  // a = 242 over 100: 242 + 100 - ((243 * 100) >> 8) = 248, capped at 200.
  EXPECT_EQ(rig.layer.At(10, 9), (ZQPixel{7, 8, 9, 200}));
  EXPECT_EQ(rig.layer.At(10, 10), (ZQPixel{0, 0, 0, 255}));  // fresh: the dab's own alpha
}

TEST_F(InkEngineGrain, DabOffTheTargetDrawsNothingAndKeepsTheGenerator) {
  Rig<ZQPencil> rig(20, 20, ZQTipKind::DullAntiAliasing, kPencil, 1.0f);
  ZQPaintBrush::rand_state = 77;
  EXPECT_EQ(rig.brush.ApplyDab(-10, 5, 1.0f), 0.0f);
  EXPECT_EQ(rig.brush.ApplyDab(5, -10, 1.0f), 0.0f);
  EXPECT_EQ(ZQPaintBrush::rand_state, 77u);
  // Box wholly right of the surface: clipped to nothing, no draws either.
  EXPECT_EQ(rig.brush.ApplyDab(40, 5, 1.0f), 2.0f);
  EXPECT_EQ(ZQPaintBrush::rand_state, 77u);
  EXPECT_TRUE(rig.Inked().empty());
}

TEST_F(InkEngineGrain, TwoEnginesShareOneGenerator) {
  // Dabs of two engines in turn: the second engine's pencil dab depends on
  // what the first drew before it.
  auto dabAlone = [](uint32_t start) {
    std::vector<ZQPixel> buf(40 * 40);
    ZQBrushEngine* e = API_Initialize(40, 40, buf.data());
    API_SetPenStyle(e, 1);
    API_FillSurface(e, 0);
    ZQPaintBrush::rand_state = start;
    ZQRectangle rc;
    API_BeginStroke(e);
    API_StrokePoint(e, 20, 20, 1, &rc);
    API_EndStroke(e, &rc);
    API_DestroyEngine(e);
    return buf;
  };
  const std::vector<ZQPixel> alone = dabAlone(0);

  std::vector<ZQPixel> b1(40 * 40), b2(40 * 40);
  ZQBrushEngine* e1 = API_Initialize(40, 40, b1.data());
  ZQBrushEngine* e2 = API_Initialize(40, 40, b2.data());
  for (ZQBrushEngine* e : {e1, e2}) {
    API_SetPenStyle(e, 1);
    API_FillSurface(e, 0);
  }
  ZQPaintBrush::rand_state = 0;
  ZQRectangle rc;
  for (ZQBrushEngine* e : {e1, e2}) {
    API_BeginStroke(e);
    API_StrokePoint(e, 20, 20, 1, &rc);
    API_EndStroke(e, &rc);
  }
  EXPECT_EQ(b1, alone);  // the first engine started from the same state
  EXPECT_NE(b2, alone);
  // And the pair is reproducible from the same start.
  const std::vector<ZQPixel> first1 = b1, first2 = b2;
  API_FillSurface(e1, 0);
  API_FillSurface(e2, 0);
  ZQPaintBrush::rand_state = 0;
  for (ZQBrushEngine* e : {e1, e2}) {
    API_BeginStroke(e);
    API_StrokePoint(e, 20, 20, 1, &rc);
    API_EndStroke(e, &rc);
  }
  EXPECT_EQ(b1, first1);
  EXPECT_EQ(b2, first2);
  API_DestroyEngine(e1);
  API_DestroyEngine(e2);
}

TEST(InkEngineTexture, TextureSetsPixelsWhereItIsDark) {
  // 2 x 1 texture: column 0 dark (byte 2 = 0), column 1 light (255). Size
  // 8 at pressure 1: r = 4, every pixel inside the flat tip has w = 1, so
  // dark columns are set (255 > 127.5) and light ones never.
  std::vector<ZQPixel> tex = {{0, 0, 0, 0}, {0, 0, 255, 0}};
  ZQSurface texture(2, 1, 2, tex.data(), true);
  Rig<ZQTextureBrush> rig(20, 20, ZQTipKind::Flat, ZQBrushSettings{8, 1, 1, 0, 0.2f, 0, 0, 1});
  rig.brush.m_texture = &texture;
  EXPECT_EQ(rig.brush.ApplyDab(10, 10, 1), 4.0f);
  EXPECT_EQ(rig.layer.At(10, 10), (ZQPixel{0, 0, 0, 255}));
  EXPECT_EQ(rig.layer.At(11, 10).a, 0);
  EXPECT_EQ(rig.layer.At(8, 12).a, 255);
  EXPECT_EQ(rig.layer.At(9, 12).a, 0);
  EXPECT_EQ(rig.layer.At(0, 10).a, 0);  // outside the tip
  // Already inked: alpha becomes the colour's alpha.
  rig.brush.SetColor(1, 2, 3, 90);
  rig.brush.ApplyDab(10, 10, 1);
  EXPECT_EQ(rig.layer.At(10, 10), (ZQPixel{0, 0, 0, 90}));
}

TEST(InkEngineTexture, WithoutUsableTextureDrawsNothing) {
  std::vector<ZQPixel> px(4);
  ZQSurface noPixels(2, 2, 2, nullptr, true), noWidth(0, 2, 2, px.data(), true),
      noHeight(2, -1, 2, px.data(), true);
  for (ZQSurface* t : {static_cast<ZQSurface*>(nullptr), &noPixels, &noWidth, &noHeight}) {
    Rig<ZQTextureBrush> rig(20, 20, ZQTipKind::Flat, ZQBrushSettings{8, 1, 1, 0, 0.2f, 0, 0, 1});
    rig.brush.m_texture = t;
    EXPECT_EQ(rig.brush.ApplyDab(10, 10, 1), 4.0f);
    EXPECT_TRUE(rig.Inked().empty());
  }
}

TEST(InkEngineMarker, NewMarkPenIgnoresPressureAndKeepsTheMaximum) {
  for (float p : {0.1f, 1.0f}) {
    SCOPED_TRACE(p);
    Rig<ZQNewMarkPen> rig(32, 32, ZQTipKind::Flat, kNewMark);
    EXPECT_EQ(rig.brush.ApplyDab(15, 15, p), 12.0f);
    EXPECT_EQ(rig.Inked().size(), 540u);
    EXPECT_EQ(rig.AlphaSum(), 119744);
    EXPECT_EQ(rig.layer.At(26, 15).a, 255);
    EXPECT_EQ(rig.layer.At(27, 15).a, 62);
    EXPECT_EQ(rig.layer.At(2, 15).a, 62);
    EXPECT_EQ(rig.layer.At(27, 18).a, 2);
    EXPECT_EQ(rig.layer.At(27, 19).a, 0);
  }

  // Over alpha 200: the inner pixels rise to 255 and keep their colour
  // bytes, the rim's 62 leaves 200 alone.
  Rig<ZQNewMarkPen> over(32, 32, ZQTipKind::Flat, kNewMark);
  over.layer.Fill(ZQPixel{1, 2, 3, 200});
  over.brush.ApplyDab(15, 15, 1);
  EXPECT_EQ(over.layer.At(15, 15), (ZQPixel{1, 2, 3, 255}));
  EXPECT_EQ(over.layer.At(27, 15), (ZQPixel{1, 2, 3, 200}));

  // The colour's alpha does not cap it.
  Rig<ZQNewMarkPen> faint(32, 32, ZQTipKind::Flat, kNewMark);
  faint.brush.SetColor(4, 5, 6, 100);
  faint.brush.ApplyDab(15, 15, 1);
  EXPECT_EQ(faint.layer.At(15, 15), (ZQPixel{4, 5, 6, 255}));
}

TEST(InkEngineMarker, ThinNewMarkDabIsOnOff) {
  ZQBrushSettings s = kNewMark;
  s.size = 3;  // r = 1.5: four-sample rule
  Rig<ZQNewMarkPen> rig(20, 20, ZQTipKind::Flat, s);
  EXPECT_EQ(rig.brush.ApplyDab(10, 10, 0.3f), 1.5f);
  std::vector<Ink> expect;
  for (int y = 8; y <= 11; ++y)
    for (int x = 8; x <= 11; ++x)
      if (!((x == 8 || x == 11) && (y == 8 || y == 11))) expect.push_back({x, y, 255});
  EXPECT_EQ(rig.Inked(), expect);
}

TEST(InkEngineMarker, CorrectPenMarksWholeSquares) {
  struct Case {
    float x, y;
    int lo, hi;
  } cases[] = {{10.5f, 10.5f, 9, 11}, {10.2f, 10.2f, 8, 11}};
  for (const Case& c : cases) {
    Rig<ZQCorrectPen> rig(20, 20, ZQTipKind::Flat, kCorrect);
    rig.brush.ResetWritten();
    EXPECT_EQ(rig.brush.ApplyDab(c.x, c.y, 0), 0.5f);
    const int side = c.hi - c.lo + 1;
    ASSERT_EQ(rig.Inked().size(), static_cast<size_t>(side * side)) << c.x;
    for (int y = c.lo; y <= c.hi; ++y)
      for (int x = c.lo; x <= c.hi; ++x)
        EXPECT_EQ(rig.layer.At(x, y), (ZQPixel{255, 255, 255, 255}));
    rig.brush.CoverWritten();
    EXPECT_EQ(rig.brush.m_changed, (ZQRectangle{c.lo, c.lo, c.hi + 1, c.hi + 1}));
  }
}

TEST(InkEngineMarker, CorrectingCopyClearsAlphaOnlyWhereInked) {
  // Rows of 9 pixels exercise both the four-pixel steps and the tail.
  ZQSurface layer(9, 3), canvas(9, 3);
  canvas.Fill(ZQPixel{1, 2, 3, 200});
  ZQCorrectPen pen(ZQMakeTipFunction(ZQTipKind::Flat));
  pen.m_target = &layer;
  for (int x : {0, 3, 4, 8}) layer.At(x, 1) = ZQPixel{0, 0, 0, 1};
  layer.At(5, 2) = ZQPixel{9, 9, 9, 255};  // outside the rectangle
  pen.m_changed = ZQRectangle{-4, 0, 40, 2};
  pen.blend_out(&canvas, &layer);
  for (int x = 0; x < 9; ++x) {
    const bool cleared = x == 0 || x == 3 || x == 4 || x == 8;
    EXPECT_EQ(canvas.At(x, 1), (ZQPixel{1, 2, 3, static_cast<uint8_t>(cleared ? 0 : 200)})) << x;
    EXPECT_EQ(canvas.At(x, 0), (ZQPixel{1, 2, 3, 200})) << x;
  }
  EXPECT_EQ(canvas.At(5, 2), (ZQPixel{1, 2, 3, 200}));
}

struct Canvas {
  std::vector<ZQPixel> buf = std::vector<ZQPixel>(100 * 100);
  ZQBrushEngine* e = API_Initialize(100, 100, buf.data());
  ~Canvas() { API_DestroyEngine(e); }
  ZQPixel& At(int x, int y) { return buf[static_cast<size_t>(y) * 100 + x]; }
};

TEST(InkEngineErasers, OnePointClearsASquareOfTheCallersBuffer) {
  // The rectangle is the curve's (margin ceil(size / 2) + 1 around the
  // point), widened to the square written; the correct pen's square is
  // smaller than its margin.
  struct Case {
    int style, lo, hi;
    ZQRectangle rect;
  } cases[] = {{10, 41, 59, {41, 41, 60, 60}},
               {11, 41, 59, {41, 41, 60, 60}},
               {21, 42, 59, {41, 41, 60, 60}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    Canvas cv;
    API_FillSurface(cv.e, 0x1F00FF00);
    API_SetPenStyle(cv.e, c.style);
    API_BeginStroke(cv.e);
    ZQRectangle rc;
    API_StrokePoint(cv.e, 50.5f, 50.5f, 1.0f, &rc);
    EXPECT_EQ(rc, c.rect);
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 100; ++x) {
        const bool in = x >= c.lo && x <= c.hi && y >= c.lo && y <= c.hi;
        ASSERT_EQ(cv.At(x, y), (ZQPixel{0x00, 0xFF, 0x00, static_cast<uint8_t>(in ? 0 : 0x1F)}))
            << x << "," << y;
      }
    API_EndStroke(cv.e, &rc);
    EXPECT_EQ(cv.e->StrokeLayer()->IsAllZero(), 1);
    EXPECT_EQ(cv.At(50, 50).a, 0);
  }
}

TEST(InkEngineErasers, ErasedInkKeepsItsColourBytes) {
  Canvas cv;
  API_SetColor(cv.e, 0x11, 0x22, 0x33, 255);
  API_FillSurface(cv.e, 0xFFFFFFFF);
  API_SetPenStyle(cv.e, 3);
  ZQRectangle rc;
  API_BeginStroke(cv.e);
  API_StrokePoint(cv.e, 20, 50, 1, &rc);
  API_StrokePoint(cv.e, 80, 50, 1, &rc);
  API_EndStroke(cv.e, &rc);
  ASSERT_EQ(cv.At(50, 50), (ZQPixel{0x11, 0x22, 0x33, 255}));
  API_SetPenStyle(cv.e, 10);
  API_BeginStroke(cv.e);
  API_StrokePoint(cv.e, 50, 30, 1, &rc);
  API_StrokePoint(cv.e, 50, 70, 1, &rc);
  API_EndStroke(cv.e, &rc);
  EXPECT_EQ(cv.At(50, 50), (ZQPixel{0x11, 0x22, 0x33, 0}));
  EXPECT_EQ(cv.At(20, 50), (ZQPixel{0x11, 0x22, 0x33, 255}));  // outside the erased band
  EXPECT_EQ(cv.At(50, 20), (ZQPixel{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(cv.e->StrokeLayer()->IsAllZero(), 1);
}

}  // namespace
