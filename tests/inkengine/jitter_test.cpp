// Jitter, rotated-dab and smudge brushes: the jitter draws, the triangle
// rasteriser of the bristle brush, the image brush, the smudge dab and its
// spacing, on layers of their own and through the flat interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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

ZQPixel Px(uint32_t word) {
  return ZQPixel{static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                 static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
}

// A brush of class B on its own layer, set up as the engine's table does.
template <class B>
struct Rig {
  ZQSurface layer;
  B brush;
  Rig(int w, int h, ZQTipKind tip, ZQBrushSettings s, bool jitter = false)
      : layer(w, h), brush(ZQMakeTipFunction(tip)) {
    brush.m_set = s;
    brush.m_target = &layer;
    brush.m_jitter = jitter;
    brush.SetColor(0, 0, 0, 255);
  }
  std::vector<Ink> Inked() const {
    std::vector<Ink> v;
    for (int y = 0; y < layer.Height(); ++y)
      for (int x = 0; x < layer.Width(); ++x)
        if (layer.At(x, y).a) v.push_back({x, y, layer.At(x, y).a});
    return v;
  }
  // Every inked pixel lies inside what the brush reported as written.
  void ExpectWrittenCovered() {
    brush.m_changed = ZQRectangle{};
    brush.CoverWritten();
    const ZQRectangle& c = brush.m_changed;
    for (const Ink& i : Inked())
      EXPECT_TRUE(i.x >= c.left && i.x < c.right && i.y >= c.top && i.y < c.bottom)
          << i.x << "," << i.y;
  }
};

const ZQBrushSettings kBristle{52, 0.05f, 1, 1, 0.2f, 0, 0, 1};
const ZQBrushSettings kSmudge{32, 1, 1, 1, -3.40282e38f, 2.8f, 0, 1};

// Keeps the process-wide generator as the other tests expect to find it.
class JitterTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = ZQPaintBrush::rand_state; }
  void TearDown() override { ZQPaintBrush::rand_state = saved_; }

 private:
  uint32_t saved_ = 0;
};

TEST_F(JitterTest, ApplyJitterDrawsInOrder) {
  struct Case {
    const char* name;
    float scatter, size, hue, saturation, value;
    float x, y, r;
    ZQPenPigment colour;
    uint32_t after;
  } cases[] = {
      {"scatter and size", 0.5f, 0.5f, 0, 0, 0, 8.148583f, 10.154448f, 2.518084f,
       ZQPenPigment{{0, 0, 0xFF, 0x80}}, 0xD2F65B55},
      {"value", 0, 0, 0, 0, 1, 10, 10, 4, ZQPenPigment{{0x00, 0x00, 0x88, 0x80}}, 0x00269EC3},
      {"hue", 0, 0, 1, 0, 0, 10, 10, 4, ZQPenPigment{{0xFF, 0xC6, 0x00, 0x80}}, 0x00269EC3},
      // s = 1 - 0.4628543: red 255, green and blue (int)(0.4628543 * 255) = 118.
      {"saturation", 0, 0, 0, 1, 0, 10, 10, 4, ZQPenPigment{{0x76, 0x76, 0xFF, 0x80}}, 0x00269EC3},
      {"nothing", 0, 0, 0, 0, 0, 10, 10, 4, ZQPenPigment{{0, 0, 0xFF, 0x80}}, 0},
  };
  for (const Case& c : cases) {
    ZQPaintBaseJitter b(ZQMakeTipFunction(ZQTipKind::Flat));
    b.m_set.scatter = c.scatter;
    b.m_sizeJitter = c.size;
    b.m_hueJitter = c.hue;
    b.m_saturationJitter = c.saturation;
    b.m_valueJitter = c.value;
    ZQPaintBrush::rand_state = 0;
    float x = 10, y = 10, r = 4;
    ZQPenPigment colour{{0x00, 0x00, 0xFF, 0x80}};  // pure red
    b.ApplyJitter(x, y, r, colour);
    EXPECT_NEAR(x, c.x, 1e-5) << c.name;
    EXPECT_NEAR(y, c.y, 1e-5) << c.name;
    EXPECT_NEAR(r, c.r, 1e-5) << c.name;
    EXPECT_EQ(colour, c.colour) << c.name;
    EXPECT_EQ(ZQPaintBrush::rand_state, c.after) << c.name;
  }
}

TEST_F(JitterTest, HugeJitterAmountsStayInRange) {
  ZQPaintBaseJitter b(ZQMakeTipFunction(ZQTipKind::Flat));
  b.m_sizeJitter = 1e30f;
  b.m_hueJitter = std::numeric_limits<float>::infinity();
  b.m_saturationJitter = 1e30f;
  b.m_valueJitter = std::numeric_limits<float>::infinity();
  float x = 10, y = 10, r = 4;
  ZQPenPigment colour{{10, 200, 30, 255}};
  b.ApplyJitter(x, y, r, colour);
  EXPECT_EQ(r, 0.5f);
  EXPECT_EQ(colour.c[3], 255);
}

// A 10 x 10 image (diagonal sqrt(200)) at size 21.2132034 is drawn at scale
// 1.5: corners at 20 -/+ 7.
struct BristleRig : Rig<ZQBristleBrush> {
  ZQSurface image{10, 10};
  BristleRig() : Rig(40, 40, ZQTipKind::DullAntiAliasing, kBristle, true) {
    brush.m_set.size = 21.2132034f;
    brush.SetDabImage(&image, std::sqrt(200.0f));
  }
};

TEST_F(JitterTest, BristleDabFillsTheQuadOnce) {
  BristleRig rig;
  rig.image.Fill(ZQPixel{255, 0, 0, 0});
  EXPECT_FLOAT_EQ(rig.brush.ApplyDab(20, 20, 1.0f, 1.2345f), 21.2132034f / 2);
  const std::vector<Ink> inked = rig.Inked();
  EXPECT_EQ(inked.size(), 195u);
  for (const Ink& i : inked) {
    EXPECT_EQ(i.a, 255);
    EXPECT_TRUE(i.x >= 13 && i.x <= 26 && i.y >= 13 && i.y <= 26) << i.x << "," << i.y;
  }
  // The second triangle's last row stops one short of the corner.
  EXPECT_EQ(rig.layer.At(26, 26).a, 0);
  rig.ExpectWrittenCovered();
}

TEST_F(JitterTest, BristleDabSamplesTheImageBilinearly) {
  BristleRig rig;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) rig.image.At(x, y) = ZQPixel{uint8_t(28 * x), 0, 0, 0};
  rig.brush.ApplyDab(20, 20, 1.0f, 0.5f);
  const int expect[] = {0, 17, 35, 53, 71, 89, 107, 125, 143, 161, 179, 197, 215, 233};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(rig.layer.At(13 + i, 13).a, expect[i]) << 13 + i;
}

// Without the jitter flag the angle is used as given: at a quarter turn the
// image's columns run up the layer, so alpha falls from top to bottom.
TEST_F(JitterTest, BristleDabTurnsWithTheAngle) {
  BristleRig rig;
  rig.brush.m_jitter = false;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) rig.image.At(x, y) = ZQPixel{uint8_t(28 * x), 0, 0, 0};
  rig.brush.ApplyDab(20, 20, 1.0f, 3.14159265f / 2);
  for (int y = 14; y < 25; ++y) EXPECT_GT(rig.layer.At(20, y).a, rig.layer.At(20, y + 1).a) << y;
}

TEST_F(JitterTest, TrianglesOffTheLayerDrawNothing) {
  BristleRig rig;
  rig.image.Fill(ZQPixel{255, 0, 0, 0});
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    PixVertex a, b, c;
  } cases[] = {
      {"above", {5, -10, 0, 0}, {30, -3, 1, 0}, {12, 0, 1, 1}},
      {"right", {40, 5, 0, 0}, {60, 10, 1, 0}, {45, 30, 1, 1}},
      {"left", {-20, 5, 0, 0}, {-1, 10, 1, 0}, {-5, 30, 1, 1}},
      {"below", {5, 40, 0, 0}, {30, 45, 1, 0}, {12, 60, 1, 1}},
      {"flat", {5, 10, 0, 0}, {30, 10, 1, 0}, {12, 10, 1, 1}},
  };
  for (const Case& c : cases) {
    rig.brush.DrawTriangle(c.a, c.b, c.c, 255);
    EXPECT_TRUE(rig.Inked().empty()) << c.name;
  }
  // Far outside but crossing the layer: clipped, and every pixel inked.
  rig.brush.DrawTriangle({-1e9f, -1e9f, 0, 0}, {1e9f, -1e9f, 1, 0}, {0, 1e9f, 1, 1}, 255);
  rig.brush.DrawTriangle({-inf, -inf, 0, 0}, {inf, 5, 1, 0}, {3, inf, 1, 1}, 255);
  rig.brush.DrawTriangle({nan, 10, 0, 0}, {30, nan, 1, 0}, {12, 20, nan, 1}, 255);
  rig.brush.ApplyDab(20, 20, 1.0f, inf);
  rig.brush.m_set.size = 1e30f;
  rig.brush.ApplyDab(20, 20, 1.0f, 0);
  EXPECT_EQ(rig.Inked().size(), 1600u);
}

TEST_F(JitterTest, ImageBrushStampsTheImageColours) {
  Rig<ZQImageBrush> rig(40, 40, ZQTipKind::DullAntiAliasing, kBristle);
  ZQSurface image(10, 10);
  image.Fill(ZQPixel{10, 20, 30, 255});
  rig.brush.m_set.size = 21.2132034f;
  rig.brush.SetDabImage(&image, std::sqrt(200.0f));
  rig.layer.At(20, 20) = ZQPixel{1, 2, 3, 100};
  rig.layer.At(21, 20) = ZQPixel{1, 2, 3, 255};
  rig.brush.ApplyDab(20, 20, 1.0f, 0);
  // A fresh pixel takes the image's colour and 255 * 255 / 256 = 254; an
  // inked one keeps its colour and takes the smaller of 254 and the
  // accumulated value.
  EXPECT_EQ(rig.layer.At(15, 15), (ZQPixel{10, 20, 30, 254}));
  EXPECT_EQ(rig.layer.At(20, 20), (ZQPixel{1, 2, 3, 254}));
  EXPECT_EQ(rig.layer.At(21, 20), (ZQPixel{1, 2, 3, 254}));
  EXPECT_EQ(rig.Inked().size(), 195u);
  rig.ExpectWrittenCovered();
}

// Records every dab of a smudge stroke.
struct RecordingSmudge : ZQSmudgeBrush {
  using ZQSmudgeBrush::ApplyDab;
  using ZQSmudgeBrush::ZQSmudgeBrush;
  struct Dab {
    float x, y, angle;
  };
  std::vector<Dab> dabs;
  float ApplyDab(float x, float y, float pressure, float angle) override {
    dabs.push_back({x, y, angle});
    return ZQSmudgeBrush::ApplyDab(x, y, pressure, angle);
  }
};

TEST_F(JitterTest, SmudgeDabMovesTheStrokesInk) {
  struct Case {
    const char* name;
    int fillColumns;                              // columns 0 .. fillColumns - 1 hold 0A 14 1E C8
    std::vector<std::pair<int, ZQPixel>> expect;  // pixels of row 20
    int count, alphaSum;                          // -1: not checked
  } cases[] = {
      {"empty layer",
       0,
       {{20, Px(0x000000F3)}, {21, Px(0x000000E5)}, {35, Px(0x00000007)}, {36, ZQPixel{}}},
       804,
       67976},
      {"ink on the left",
       20,
       {{19, Px(0x0A141EC8)}, {20, Px(0x0A141EF3)}, {21, Px(0x0A141EE5)}, {22, Px(0x000000D6)}},
       -1,
       -1},
      {"ink everywhere", 40, {{0, Px(0x0A141EC8)}}, 1600, 1600 * 0xC8},
  };
  for (const Case& c : cases) {
    Rig<ZQSmudgeBrush> rig(40, 40, ZQTipKind::Linear, kSmudge);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < c.fillColumns; ++x) rig.layer.At(x, y) = Px(0x0A141EC8);
    EXPECT_EQ(rig.brush.ApplyDab(20, 20, 1.0f, 0), 16.0f) << c.name;
    for (const auto& [x, p] : c.expect) EXPECT_EQ(rig.layer.At(x, 20), p) << c.name << " x=" << x;
    const std::vector<Ink> inked = rig.Inked();
    int sum = 0;
    for (const Ink& i : inked) sum += i.a;
    if (c.count >= 0) {
      EXPECT_EQ(static_cast<int>(inked.size()), c.count) << c.name;
    }
    if (c.alphaSum >= 0) {
      EXPECT_EQ(sum, c.alphaSum) << c.name;
    }
    if (c.fillColumns == 0) {
      for (const Ink& i : inked)
        EXPECT_EQ(rig.layer.At(i.x, i.y).c0 | rig.layer.At(i.x, i.y).c1, 0);
      rig.ExpectWrittenCovered();
    }
    if (c.fillColumns == 40) {
      for (const Ink& i : inked) EXPECT_EQ(rig.layer.At(i.x, i.y), Px(0x0A141EC8));
    }
  }
}

TEST_F(JitterTest, SmudgeDabsAreEvenlySpacedAtAnySize) {
  for (float size : {4.0f, 32.0f, 100.0f}) {
    ZQSurface layer(300, 120);
    RecordingSmudge b(ZQMakeTipFunction(ZQTipKind::Linear));
    b.m_set = kSmudge;
    b.m_set.size = size;
    b.m_target = &layer;
    b.BeginStroke();
    for (float x = 20; x <= 260; x += 7) b.StrokePoint(x, 60, 1.0f);
    b.EndStroke();
    ASSERT_GT(b.dabs.size(), 60u) << size;
    for (size_t i = 1; i < b.dabs.size(); ++i) {
      const float d = std::hypot(b.dabs[i].x - b.dabs[i - 1].x, b.dabs[i].y - b.dabs[i - 1].y);
      EXPECT_NEAR(d, 2.8f, 1e-3) << "size " << size << " dab " << i;
      EXPECT_NEAR(b.dabs[i].angle, 0.0f, 1e-2) << "size " << size << " dab " << i;
    }
  }
}

TEST_F(JitterTest, AngleBaseDrawLine) {
  ZQSurface layer(60, 60);
  RecordingSmudge b(ZQMakeTipFunction(ZQTipKind::Linear));
  b.m_set = kSmudge;
  b.m_target = &layer;
  // A piece without length dabs once, with an angle no direction gives.
  EXPECT_FLOAT_EQ(b.DrawLine({30, 30, 1}, {30, 30, 1}, 0), 2.8f);
  ASSERT_EQ(b.dabs.size(), 1u);
  EXPECT_EQ(b.dabs[0].angle, 4294967296.0f);
  // ... and not at all while distance is still to be travelled.
  EXPECT_FLOAT_EQ(b.DrawLine({30, 30, 1}, {30, 30, 1}, 1.5f), 1.5f);
  EXPECT_EQ(b.dabs.size(), 1u);
  // Straight down: a quarter turn; dabs at 0, 2.8 and 5.6 of 6 pixels.
  b.dabs.clear();
  EXPECT_NEAR(b.DrawLine({30, 10, 1}, {30, 16, 1}, 0), 2.4f, 1e-5);
  ASSERT_EQ(b.dabs.size(), 3u);
  EXPECT_FLOAT_EQ(b.dabs[2].y, 15.6f);
  EXPECT_FLOAT_EQ(b.dabs[0].angle, std::atan2(6.0f, 0.0f));

  // Without a dab image nothing is drawn and no distance is carried.
  b.m_dabImage = nullptr;
  b.dabs.clear();
  EXPECT_EQ(b.DrawLine({30, 10, 1}, {40, 16, 1}, 0), 0.0f);
  EXPECT_TRUE(b.dabs.empty());
}

// A dab far bigger than the 128 x 128 work surface reads it clamped.
TEST_F(JitterTest, WideSmudgeDabStaysInItsWorkSurface) {
  Rig<ZQSmudgeBrush> rig(300, 300, ZQTipKind::Linear, kSmudge);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 300; ++x) rig.layer.At(x, y) = Px(0x0A141EC8);
  rig.brush.m_set.size = 205;
  rig.brush.ApplyDab(150, 150, 1.0f, 0.3f);
  rig.brush.ApplyDab(3, 290, 1.0f, 2.5f);
  for (const Ink& i : rig.Inked()) EXPECT_EQ(rig.layer.At(i.x, i.y), Px(0x0A141EC8));
}

// The flat interface: strokes of styles 12 and 17, the stroke layer left
// clean afterwards (every write was reported).
class JitterEngine : public JitterTest {
 protected:
  static constexpr int kW = 320, kH = 240;
  std::vector<ZQPixel> buf = std::vector<ZQPixel>(kW * kH);
  ZQBrushEngine* e = nullptr;
  void SetUp() override {
    JitterTest::SetUp();
    e = API_Initialize(kW, kH, buf.data());
    ASSERT_NE(e, nullptr);
  }
  void TearDown() override {
    API_DestroyEngine(e);
    JitterTest::TearDown();
  }
  // Returns the union of the reported rectangles.
  ZQRectangle Stroke(float x0, float x1, float y) {
    ZQRectangle all{}, rc{};
    API_BeginStroke(e);
    for (float x = x0; x <= x1; x += 6) {
      API_StrokePoint(e, x, y + 0.1f * (x - x0), 1.0f, &rc);
      all.Cover(rc);
    }
    API_EndStroke(e, &rc);
    all.Cover(rc);
    return all;
  }
  int Inked() const {
    int n = 0;
    for (const ZQPixel& p : buf) n += p.a != 0xFF || p.c0 != 0xFF;
    return n;
  }
};

TEST_F(JitterEngine, BristleStyleNeedsAnImage) {
  API_SetColor(e, 0, 0, 0, 255);
  API_SetPenStyle(e, 12);
  const ZQRectangle none = Stroke(30, 200, 100);
  EXPECT_FALSE(none.IsEmpty());
  EXPECT_EQ(Inked(), 0);

  std::vector<ZQPixel> image(16 * 16, ZQPixel{200, 0, 0, 0});
  SetBristlDabImage(e, 16, 16, image.data());
  Stroke(30, 200, 100);
  EXPECT_GT(Inked(), 1000);
  EXPECT_EQ(e->StrokeLayer()->IsAllZero(), 1);
}

TEST_F(JitterEngine, WideSmudgeStroke) {
  API_SetPenStyle(e, 17);
  API_SetPenSize(e, 200);
  Stroke(20, 300, 120);
  EXPECT_GT(Inked(), 10000);
  EXPECT_EQ(e->StrokeLayer()->IsAllZero(), 1);
}

}  // namespace
