// Convolution and pattern brushes: the blur and sharpen dabs on a layer of
// their own, the pattern stamp with its per-level cache, and strokes of
// styles 18, 19 and 23 through the flat interface.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "ZQBrushClasses.h"
#include "ZQPenEngine.h"
#include "ZQ_PEN_API.h"

namespace {

// Bytes 0..3 of a pixel, most significant first.
ZQPixel Px(uint32_t word) {
  return ZQPixel{static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                 static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
}

struct Ink {
  int x, y, a;
  bool operator==(const Ink&) const = default;
};

std::vector<Ink> Inked(const ZQSurface& layer) {
  std::vector<Ink> v;
  for (int y = 0; y < layer.Height(); ++y)
    for (int x = 0; x < layer.Width(); ++x)
      if (layer.At(x, y).a) v.push_back({x, y, layer.At(x, y).a});
  return v;
}

// Every inked pixel lies inside what the brush reported as written.
void ExpectWrittenCovered(ZQPaintBrush& b, const ZQSurface& layer) {
  b.m_changed = ZQRectangle{};
  b.CoverWritten();
  const ZQRectangle& c = b.m_changed;
  for (const Ink& i : Inked(layer))
    EXPECT_TRUE(i.x >= c.left && i.x < c.right && i.y >= c.top && i.y < c.bottom)
        << i.x << "," << i.y;
}

// The engine's rows for blur/sharpen and the pattern brushes.
const ZQBrushSettings kConvolution{32, 1, 0.2f, 0, 0.2f, 0, 0, 1};
const ZQBrushSettings kPattern{52, 1, 1, 1, 0.02f, 0, 0, 1};

template <class B>
struct Rig {
  ZQSurface layer;
  B brush;
  Rig(int w, int h, ZQTipKind tip, const ZQBrushSettings& s)
      : layer(w, h), brush(ZQMakeTipFunction(tip)) {
    brush.m_set = s;
    brush.m_target = &layer;
    brush.SetColor(0, 0, 0, 255);
  }
};

// r = 16, opacity 0.2 under the linear tip: alpha 48 at (10,10), 45 at
// (11,10), 44 at (11,11), 17 at (20,10), 8 at (0,0) and 10 at (1,0).
TEST(ConvolutionBrush, FiltersTheStrokesInk) {
  enum Kind { kBlur, kSharpen };
  struct Case {
    const char* name;
    Kind kind;
    std::vector<std::pair<std::pair<int, int>, ZQPixel>> before;  // empty: all 0A 14 1E C8
    std::vector<std::pair<std::pair<int, int>, ZQPixel>> after;
  } cases[] = {
      // The filtered alpha 4 x 255 / 16 = 63 wins the minimum; a fresh pixel
      // takes the filtered colour bytes and the tip alpha.
      {"blur of one pixel",
       kBlur,
       {{{10, 10}, Px(0x50A0F0FF)}},
       {{{10, 10}, Px(0x50A0F03F)},
        {{11, 10}, Px(0x0A141E2D)},
        {{11, 11}, Px(0x050A0F2C)},
        {{20, 10}, Px(0x00000011)},
        {{27, 10}, ZQPixel{}}}},
      // Neighbours beyond the layer's edge are the edge pixels: (0,0) sees
      // itself with weight 1 + 2 + 2 + 4, (1,0) with 1 + 2.
      {"blur at the corner",
       kBlur,
       {{{0, 0}, Px(0x50A0F0FF)}},
       {{{0, 0}, Px(0x50A0F08F)}, {{1, 0}, Px(0x0F1E2D0A)}}},
      // 16 x 255 / 8 clamps to 255; -255 / 8 = -31 clamps to 0.
      {"sharpen of one pixel",
       kSharpen,
       {{{10, 10}, Px(0x50A0F0FF)}},
       {{{10, 10}, Px(0x50A0F0FF)}, {{11, 10}, Px(0x0000002D)}, {{11, 11}, Px(0x0000002C)}}},
      {"blur of a uniform layer", kBlur, {}, {}},
      {"sharpen of a uniform layer", kSharpen, {}, {}},
  };
  for (const Case& c : cases) {
    ZQSurface layer(40, 40);
    ZQBlurBrush blur(ZQMakeTipFunction(ZQTipKind::Linear));
    ZQSharpenBrush sharpen(ZQMakeTipFunction(ZQTipKind::Linear));
    ZQConvolutionBrush& b = c.kind == kBlur ? static_cast<ZQConvolutionBrush&>(blur) : sharpen;
    b.m_set = kConvolution;
    b.m_target = &layer;
    if (c.before.empty()) layer.Fill(Px(0x0A141EC8));
    for (const auto& [at, p] : c.before) layer.At(at.first, at.second) = p;
    EXPECT_EQ(b.ApplyDab(10, 10, 1.0f, 0.7f), 16.0f) << c.name;
    for (const auto& [at, p] : c.after)
      EXPECT_EQ(layer.At(at.first, at.second), p)
          << c.name << " at " << at.first << "," << at.second;
    if (c.before.empty()) {
      for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
          ASSERT_EQ(layer.At(x, y), Px(0x0A141EC8)) << c.name << " " << x << "," << y;
    } else {
      ExpectWrittenCovered(b, layer);
    }
  }
}

TEST(ConvolutionBrush, OffTheLayerDrawsNothing) {
  Rig<ZQBlurBrush> rig(40, 40, ZQTipKind::Linear, kConvolution);
  EXPECT_EQ(rig.brush.ApplyDab(-30, 10, 1.0f, 0), 0.0f);  // box wholly left: radius 0
  EXPECT_EQ(rig.brush.ApplyDab(90, 10, 1.0f, 0), 16.0f);  // wholly right: radius, no ink
  EXPECT_TRUE(Inked(rig.layer).empty());
}

// A dab far bigger than the 128 x 128 work surface reads it clamped as the
// filter wrote it; on a uniform layer that is the layer's own value.
TEST(ConvolutionBrush, WideDabStaysInItsWorkSurface) {
  for (bool sharpen : {false, true}) {
    ZQSurface layer(300, 300);
    layer.Fill(Px(0x0A141EC8));
    std::unique_ptr<ZQConvolutionBrush> b;
    if (sharpen)
      b = std::make_unique<ZQSharpenBrush>(ZQMakeTipFunction(ZQTipKind::Linear));
    else
      b = std::make_unique<ZQBlurBrush>(ZQMakeTipFunction(ZQTipKind::Linear));
    b->m_set = kConvolution;
    b->m_set.size = 205;
    b->m_target = &layer;
    b->ApplyDab(150, 150, 1.0f, 0);
    b->ApplyDab(3, 290, 1.0f, 0);
    for (int y = 0; y < 300; ++y)
      for (int x = 0; x < 300; ++x) ASSERT_EQ(layer.At(x, y), Px(0x0A141EC8)) << x << "," << y;
  }
}

// Kernels the engine never sets still divide as integers truncating
// towards zero, and a zero divisor does not trap.
TEST(ConvolutionBrush, OtherDivisors) {
  struct Case {
    int32_t centre, divisor;
    uint8_t alpha;  // of the inked centre pixel, 255 before
  } cases[] = {
      {1, 9, 28},        // the plain box: 255 / 9
      {3, -2, 0},        // negative quotient clamps to 0
      {100000, 3, 255},  // sums past 16 bits
      {1, 0, 255},       // divides by 1
  };
  for (const Case& c : cases) {
    Rig<ZQConvolutionBrush> rig(40, 40, ZQTipKind::Linear, kConvolution);
    rig.layer.At(10, 10) = Px(0x50A0F0FF);
    rig.brush.m_kernel[4] = c.centre;
    rig.brush.m_divisor = c.divisor;
    rig.brush.ApplyDab(10, 10, 1.0f, 0);
    EXPECT_EQ(rig.layer.At(10, 10).a, c.alpha) << c.centre << "/" << c.divisor;
  }
}

// A 2 x 2 pattern {0, 255 / 255, 0} at size 4 scales by 2.0 into
// {0,127,255,255 / 0,127,255,255 / 255,127,0,0 / 255,127,0,0}, stamped with
// its corner at (8, 8) for a dab at (10, 10).
struct PatternRig : Rig<ZQPatternBrush> {
  PatternRig() : Rig(20, 20, ZQTipKind::DullAntiAliasing, kPattern) {
    auto* p = new CKRBmp8(2, 2, 4);
    p->bits[1] = p->bits[4] = 255;
    brush.SetPattern(p);
    brush.SetSize(4);
  }
};

std::vector<Ink> Stamp(int hi, int mid) {
  return {{9, 8, mid}, {10, 8, hi}, {11, 8, hi},  {9, 9, mid}, {10, 9, hi},
          {11, 9, hi}, {8, 10, hi}, {9, 10, mid}, {8, 11, hi}, {9, 11, mid}};
}

TEST(PatternBrush, StampsTheScaledPatternPerLevel) {
  struct Case {
    const char* name;
    float pressure;
    uint8_t alpha;
    std::vector<Ink> expect;
  } cases[] = {
      {"level 128", 1.0f, 255, Stamp(255, 127)},
      {"level 64", 0.5f, 255, Stamp(127, 63)},
      {"colour alpha 128 gives level 64", 1.0f, 128, Stamp(127, 63)},
      {"pressure 0", 0.0f, 255, {}},
      {"colour alpha 0", 1.0f, 0, {}},
  };
  for (const Case& c : cases) {
    PatternRig rig;
    rig.brush.SetColor(0, 0, 0, c.alpha);
    EXPECT_EQ(rig.brush.ApplyDab(10, 10, c.pressure), 4.0f) << c.name;
    EXPECT_EQ(Inked(rig.layer), c.expect) << c.name;
    ExpectWrittenCovered(rig.brush, rig.layer);
  }
}

TEST(PatternBrush, OverlappingStampsBuildUpSlowly) {
  PatternRig rig;
  rig.brush.SetColor(1, 2, 3, 255);
  rig.brush.ApplyDab(10, 10, 1.0f);
  EXPECT_EQ(rig.layer.At(9, 8), (ZQPixel{1, 2, 3, 127}));  // fresh pixels take the mask
  EXPECT_EQ(rig.layer.At(10, 8), (ZQPixel{1, 2, 3, 255}));
  // q = 127 >> 2 = 31: 31 + 127 - ((32 x 127) >> 8) = 143.
  rig.brush.ApplyDab(10, 10, 1.0f);
  EXPECT_EQ(rig.layer.At(9, 8), (ZQPixel{1, 2, 3, 143}));
  // Colour alpha 200: level 100, masks 99 and 199. q = 24: 24 + 143 - 13 =
  // 154; q = 49 on 255 gives 255, capped at 200. Colour bytes stay.
  rig.brush.SetColor(9, 9, 9, 200);
  rig.brush.ApplyDab(10, 10, 1.0f);
  EXPECT_EQ(rig.layer.At(9, 8), (ZQPixel{1, 2, 3, 154}));
  EXPECT_EQ(rig.layer.At(10, 8), (ZQPixel{1, 2, 3, 200}));
}

TEST(PatternBrush, StampIsClippedToTheLayer) {
  PatternRig rig;
  rig.brush.ApplyDab(0.5f, 19.5f, 1.0f);  // corner at (-1, 17): (int)(0.5 - 2) truncates
  EXPECT_EQ(Inked(rig.layer), (std::vector<Ink>{{0, 17, 127},
                                                {1, 17, 255},
                                                {2, 17, 255},
                                                {0, 18, 127},
                                                {1, 18, 255},
                                                {2, 18, 255},
                                                {0, 19, 127}}));
  ExpectWrittenCovered(rig.brush, rig.layer);
}

TEST(PatternBrush, CacheFillsPerLevelAndSetSizeEmptiesIt) {
  PatternRig rig;
  ZQPatternBrush& b = rig.brush;
  b.ApplyDab(10, 10, 0.5f);
  ASSERT_NE(b.m_levelCache[127], nullptr);  // the scaled pattern
  ASSERT_NE(b.m_levelCache[63], nullptr);
  const CKRBmp8* scaled = b.m_levelCache[127];
  EXPECT_EQ(scaled->width, 4);
  EXPECT_EQ(scaled->stride, 4);
  int filled = 0;
  for (const CKRBmp8* e : b.m_levelCache) filled += e != nullptr;
  EXPECT_EQ(filled, 2);

  b.SetSize(0);  // ignored
  EXPECT_EQ(b.m_levelCache[127], scaled);
  b.SetSize(8);
  for (const CKRBmp8* e : b.m_levelCache) EXPECT_EQ(e, nullptr);
  rig.layer.Fill(ZQPixel{});
  EXPECT_EQ(b.ApplyDab(10, 10, 1.0f), 8.0f);
  ASSERT_NE(b.m_levelCache[127], nullptr);
  EXPECT_EQ(b.m_levelCache[127]->width, 8);
  EXPECT_EQ(b.m_levelCache[127]->height, 8);
  // The 8 x 8 mask lies at (6, 6) .. (13, 13); its top-left and bottom-right
  // corners are the pattern's 0s, the other two its 255s.
  const std::vector<Ink> ink = Inked(rig.layer);
  ASSERT_FALSE(ink.empty());
  for (const Ink& i : ink)
    EXPECT_TRUE(i.x >= 6 && i.x < 14 && i.y >= 6 && i.y < 14) << i.x << "," << i.y;
  EXPECT_EQ(rig.layer.At(6, 6).a, 0);
  EXPECT_EQ(rig.layer.At(13, 6).a, 255);
  EXPECT_EQ(rig.layer.At(6, 13).a, 255);
  EXPECT_EQ(rig.layer.At(13, 13).a, 0);

  // A new pattern replaces the old one and empties the cache too.
  b.SetPattern(new CKRBmp8(3, 3, 4));
  for (const CKRBmp8* e : b.m_levelCache) EXPECT_EQ(e, nullptr);
}

TEST(PatternBrush, UnusablePatternsDrawNothing) {
  struct Case {
    const char* name;
    CKRBmp8* pattern;
    float size;
  } cases[] = {
      {"no pattern", nullptr, 4},
      {"zero width", new CKRBmp8(0, 2, 4), 4},
      {"no pixels", new CKRBmp8(4, 2, 2), 4},  // stride shorter than a row: bits stay null
      {"side past int", new CKRBmp8(2, 2, 4), 3e9f},
  };
  for (const Case& c : cases) {
    Rig<ZQPatternBrush> rig(20, 20, ZQTipKind::DullAntiAliasing, kPattern);
    rig.brush.SetPattern(c.pattern);
    if (c.pattern && c.pattern->bits) c.pattern->bits[0] = 255;
    rig.brush.SetSize(c.size);
    EXPECT_EQ(rig.brush.ApplyDab(10, 10, 1.0f), c.size) << c.name;
    EXPECT_TRUE(Inked(rig.layer).empty()) << c.name;
    EXPECT_EQ(rig.brush.m_levelCache[127], nullptr) << c.name;
  }
}

// Dabs advance by 2 x size x spacing: 2.08 px at the default size 52.
TEST(PatternBrush, SpacingFollowsTheSize) {
  Rig<ZQPatternBrush> rig(200, 40, ZQTipKind::DullAntiAliasing, kPattern);
  const uint64_t dabs = rig.brush.m_dabs;
  EXPECT_NEAR(rig.brush.DrawLine({10, 20, 1}, {110, 20, 1}, 0), 49 * 2.08f - 100, 1e-3);
  EXPECT_EQ(rig.brush.m_dabs - dabs, 49u);
  EXPECT_TRUE(Inked(rig.layer).empty());
}

// The flat interface: wide blur and sharpen strokes and pattern strokes
// draw, and leave the stroke layer clean afterwards (every write reported).
class FilterEngine : public ::testing::Test {
 protected:
  static constexpr int kW = 320, kH = 240;
  std::vector<ZQPixel> buf = std::vector<ZQPixel>(kW * kH);
  ZQBrushEngine* e = nullptr;
  void SetUp() override {
    e = API_Initialize(kW, kH, buf.data());
    ASSERT_NE(e, nullptr);
    API_SetColor(e, 0, 0, 0, 255);
  }
  void TearDown() override { API_DestroyEngine(e); }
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
  static CKRBmp8* Checkers() {
    auto* p = new CKRBmp8(8, 8, 8);
    for (int i = 0; i < 64; ++i) p->bits[i] = ((i / 8 + i % 8) & 1) ? 255 : 40;
    return p;
  }
};

TEST_F(FilterEngine, WideStrokes) {
  static_cast<ZQPatternBrush*>(e->Brush(ZQBrushEngine::kPatternBrush23))->SetPattern(Checkers());
  for (int style : {18, 19, 23}) {
    API_FillSurface(e, 0x00FFFFFF);
    API_SetPenStyle(e, style);
    API_SetPenSize(e, 200);
    Stroke(20, 300, 120);
    EXPECT_GT(Inked(), 10000) << style;
    EXPECT_EQ(e->StrokeLayer()->IsAllZero(), 1) << style;
  }
}

TEST_F(FilterEngine, PatternStylesKeepTheirOwnPatterns) {
  auto* b23 = static_cast<ZQPatternBrush*>(e->Brush(ZQBrushEngine::kPatternBrush23));
  auto* b24 = static_cast<ZQPatternBrush*>(e->Brush(ZQBrushEngine::kPatternBrush24));
  ASSERT_NE(b23, b24);

  // Without a pattern: rectangles along the stroke, no ink.
  API_SetPenStyle(e, 24);
  EXPECT_FALSE(Stroke(40, 200, 100).IsEmpty());
  EXPECT_EQ(Inked(), 0);

  b23->SetPattern(Checkers());
  API_SetPenStyle(e, 23);
  Stroke(40, 200, 100);
  EXPECT_GT(Inked(), 1000);
  EXPECT_NE(b23->m_levelCache[127], nullptr);
  EXPECT_EQ(b24->m_levelCache[127], nullptr);
  EXPECT_EQ(b24->m_pattern, nullptr);
}

}  // namespace
