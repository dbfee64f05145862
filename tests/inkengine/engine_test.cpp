// The engine through its flat interface.
#include <gtest/gtest.h>

#include <array>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ZQBrushClasses.h"
#include "ZQPenEngine.h"
#include "ZQ_PEN_API.h"
#include "trail.h"

// Lets the allocation-failure case get NULL from the sanitizer's allocator
// instead of a report.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

struct Engine {
  int w, h;
  std::vector<ZQPixel> buf;
  ZQBrushEngine* e;
  Engine(int width, int height) : w(width), h(height), buf(static_cast<size_t>(width) * height) {
    e = API_Initialize(w, h, buf.data());
  }
  ~Engine() { API_DestroyEngine(e); }
  // The SDK's set-up sequence.
  void SetUp(int style, float size, uint32_t fill = 0x00FFFFFF) {
    API_SetColor(e, 0, 0, 0, 255);
    API_FillSurface(e, fill);
    API_SetPenStyle(e, style);
    API_SetPenSize(e, size);
  }
  ZQPixel& At(int x, int y) { return buf[static_cast<size_t>(y) * w + x]; }
  int Inked(int* sum = nullptr, int* full = nullptr) const {
    int n = 0, s = 0, f = 0;
    for (const ZQPixel& p : buf) {
      n += p.a != 0;
      s += p.a;
      f += p.a == 255;
    }
    if (sum) *sum = s;
    if (full) *full = f;
    return n;
  }
};

TEST(InkEngineApi, PenDabTable) {
  struct Case {
    float pressure;
    ZQRectangle rect;
    int inked, sum, full, centre;
  } cases[] = {
      {1.0f, {5, 5, 15, 15}, 80, 8832, 0, 153},
      {0.4f, {5, 5, 15, 15}, 12, 12 * 255, 12, 255},
  };
  for (const Case& c : cases) {
    Engine en(20, 20);
    en.SetUp(3, 3);
    API_BeginStroke(en.e);
    ZQRectangle rc{-1, -1, -1, -1};
    API_StrokePoint(en.e, 10, 10, c.pressure, &rc);
    EXPECT_EQ(rc, c.rect) << c.pressure;
    int sum = 0, full = 0;
    EXPECT_EQ(en.Inked(&sum, &full), c.inked) << c.pressure;
    EXPECT_EQ(sum, c.sum) << c.pressure;
    EXPECT_EQ(full, c.full) << c.pressure;
    EXPECT_EQ(en.At(10, 10).a, c.centre) << c.pressure;
    EXPECT_EQ(en.At(4, 10), (ZQPixel{0xFF, 0xFF, 0xFF, 0x00})) << c.pressure;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x)
        if (en.At(x, y).a) {
          EXPECT_EQ(en.At(x, y).c0, 0);  // ink colour, not the white background
          EXPECT_TRUE(x >= rc.left && x < rc.right && y >= rc.top && y < rc.bottom)
              << x << "," << y;
        }
  }
}

TEST(InkEngineApi, RectangleWidensToEveryWrittenPixel) {
  // At (10.6, 10.6) the formula's rectangle ends at 15, but column and row
  // 15 get ink from the flat tip's rim.
  Engine en(20, 20);
  en.SetUp(3, 3);
  API_BeginStroke(en.e);
  ZQRectangle rc;
  API_StrokePoint(en.e, 10.6f, 10.6f, 1, &rc);
  EXPECT_EQ(rc, (ZQRectangle{5, 5, 16, 16}));
  EXPECT_GT(en.At(15, 10).a, 0);
  API_EndStroke(en.e, &rc);
  EXPECT_GT(en.At(15, 10).a, 0);
}

TEST(InkEngineApi, EveryStrokeCallReportsWhatItWrote) {
  // Whatever a stroke call changes in the stroke layer lies in the
  // rectangle it reports, and after the stroke the caller's buffer holds
  // all of it (for the correcting styles: is transparent under it) while
  // the stroke layer is empty again. The background is half transparent so
  // that erasing shows.
  for (int style = -1; style <= 25; ++style) {
    const bool correcting = style == 10 || style == 11 || style == 21;
    for (float size : {1.0f, 3.0f, 9.5f, 20.0f}) {
      Engine en(90, 60);
      en.SetUp(style, size, 0x80FFFFFF);
      ZQSurface* layer = en.e->StrokeLayer();
      std::vector<ZQPixel> before(en.buf.size());
      // Pixels changed outside rc, and inked stroke pixels the caller's buffer lacks.
      auto outside = [&](const ZQRectangle& rc) {
        int bad = 0;
        for (int y = 0; y < 60; ++y)
          for (int x = 0; x < 90; ++x) {
            const bool changed = !(layer->At(x, y) == before[static_cast<size_t>(y) * 90 + x]);
            bad += changed && !(x >= rc.left && x < rc.right && y >= rc.top && y < rc.bottom);
          }
        return bad;
      };
      auto missing = [&] {
        int bad = 0;
        for (int y = 0; y < 60; ++y)
          for (int x = 0; x < 90; ++x) {
            if (!layer->At(x, y).a) continue;
            bad += correcting ? en.At(x, y).a != 0 : !(en.At(x, y) == layer->At(x, y));
          }
        return bad;
      };
      for (const auto& stroke : inktest::Trail(90, 60)) {
        API_BeginStroke(en.e);
        for (const auto& p : stroke) {
          std::memcpy(before.data(), layer->Data(), before.size() * 4);
          ZQRectangle rc;
          API_StrokePoint(en.e, p.x, p.y, p.pressure, &rc);
          ASSERT_EQ(outside(rc), 0) << "style " << style << " size " << size;
          ASSERT_EQ(missing(), 0) << "style " << style << " size " << size;
        }
        std::memcpy(before.data(), layer->Data(), before.size() * 4);
        ZQRectangle rc;
        API_EndStroke(en.e, &rc);
        EXPECT_EQ(layer->IsAllZero(), 1) << "style " << style << " size " << size;
      }
    }
  }
}

TEST(InkEngineApi, CreationRejectsBadArgumentsWithoutTouchingTheBuffer) {
  struct Case {
    int w, h;
    bool buffer;
  } cases[] = {
      {0, 10, true},  {10, 0, true},   {10, -3, true},
      {-1, -1, true}, {10, 10, false}, {INT_MAX, INT_MAX, true},  // far too large to allocate
  };
  for (const Case& c : cases) {
    std::vector<ZQPixel> buf(100, ZQPixel{1, 2, 3, 4});
    EXPECT_EQ(API_Initialize(c.w, c.h, c.buffer ? buf.data() : nullptr), nullptr)
        << c.w << "x" << c.h;
    for (const ZQPixel& p : buf) ASSERT_EQ(p, (ZQPixel{1, 2, 3, 4}));
  }
}

TEST(InkEngineApi, CreationFillsTheBufferAndSelectsTheGraffitiAirbrush) {
  std::vector<ZQPixel> buf(12 * 5, ZQPixel{1, 2, 3, 4});
  ZQBrushEngine* e = API_Initialize(12, 5, buf.data());
  ASSERT_NE(e, nullptr);
  for (const ZQPixel& p : buf) ASSERT_EQ(p, (ZQPixel{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(e->Background()->Data()[59], (ZQPixel{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(e->StrokeLayer()->IsAllZero(), 1);
  EXPECT_NE(dynamic_cast<ZQGraffitiAirbrush*>(e->Current()), nullptr);
  EXPECT_EQ(e->Brush(ZQBrushEngine::kSlotId9), nullptr);
  EXPECT_EQ(e->Brush(ZQBrushEngine::kSlotId14), nullptr);
  for (int s = 0; s < ZQBrushEngine::kSlotCount; ++s) {
    ZQPaintBrush* b = e->Brush(s);
    if (!b) continue;
    EXPECT_EQ(b->m_target, e->StrokeLayer());
    EXPECT_TRUE(b->m_finish);
    const bool eraser = s == ZQBrushEngine::kHardErase || s == ZQBrushEngine::kSoftErase;
    EXPECT_EQ(b->m_colour,
              eraser ? (ZQPenPigment{{0xFF, 0xFF, 0xFF, 0xFF}}) : (ZQPenPigment{{0, 0, 0, 0xFF}}))
        << s;
  }
  EXPECT_EQ(API_DestroyEngine(e), 1);
}

TEST(InkEngineApi, FillSurfaceWritesTheWordLowByteFirst) {
  Engine en(8, 4);
  en.SetUp(3, 3);
  API_BeginStroke(en.e);
  ZQRectangle rc;
  API_StrokePoint(en.e, 4, 2, 1, &rc);  // leaves ink in the stroke layer
  API_FillSurface(en.e, 0x1F00FF00u);
  const ZQPixel want{0x00, 0xFF, 0x00, 0x1F};
  for (const ZQPixel& p : en.buf) ASSERT_EQ(p, want);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(en.e->Background()->Data()[i], want);
  EXPECT_EQ(en.e->StrokeLayer()->IsAllZero(), 1);
}

TEST(InkEngineApi, PenStyleTableSelectsBrushes) {
  Engine en(16, 16);
  struct Case {
    int id;
    int slot;
  } cases[] = {
      {0, ZQBrushEngine::kFeltPen},          {1, ZQBrushEngine::kPencil},
      {2, ZQBrushEngine::kFeltPen},          {3, ZQBrushEngine::kPen},
      {4, ZQBrushEngine::kOldCrayon},        {5, ZQBrushEngine::kDigitalAirbrush},
      {6, ZQBrushEngine::kGraffitiAirbrush}, {7, ZQBrushEngine::kFineSprayAirbrush},
      {9, ZQBrushEngine::kFeltPen},          {10, ZQBrushEngine::kHardErase},
      {11, ZQBrushEngine::kSoftErase},       {12, ZQBrushEngine::kBristleBrush},
      {13, ZQBrushEngine::kFeltPen},         {14, ZQBrushEngine::kFeltPen},
      {15, ZQBrushEngine::kNewMarkPen},      {16, ZQBrushEngine::kDryMedia},
      {17, ZQBrushEngine::kSmudgeBrush},     {18, ZQBrushEngine::kBlurBrush},
      {19, ZQBrushEngine::kSharpenBrush},    {20, ZQBrushEngine::kFountainPen},
      {21, ZQBrushEngine::kCorrectPen},      {22, ZQBrushEngine::kReFountainPen},
      {23, ZQBrushEngine::kPatternBrush23},  {24, ZQBrushEngine::kPatternBrush24},
      {25, ZQBrushEngine::kFeltPen},         {-1, ZQBrushEngine::kFeltPen},
      {INT_MIN, ZQBrushEngine::kFeltPen},
  };
  for (const Case& c : cases) {
    API_SetPenStyle(en.e, c.id);
    EXPECT_EQ(en.e->Current(), en.e->Brush(c.slot)) << c.id;
    EXPECT_EQ(en.e->m_penStyle, c.id);
  }
  API_SetPenStyle(en.e, 3);
  API_SetPenStyle(en.e, 8);  // keeps the current brush
  EXPECT_EQ(en.e->Current(), en.e->Brush(ZQBrushEngine::kPen));
  EXPECT_EQ(en.e->m_penStyle, 8);

  // Classes of the slots, and the settings no first dab below can show.
  auto* e = en.e;
  EXPECT_NE(dynamic_cast<ZQFeltPen*>(e->Brush(ZQBrushEngine::kFeltPen)), nullptr);
  EXPECT_NE(dynamic_cast<ZQOldCrayon*>(e->Brush(ZQBrushEngine::kOldCrayon)), nullptr);
  EXPECT_NE(dynamic_cast<ZQHardErase*>(e->Brush(ZQBrushEngine::kHardErase)), nullptr);
  EXPECT_NE(dynamic_cast<ZQSharpenBrush*>(e->Brush(ZQBrushEngine::kSharpenBrush)), nullptr);
  EXPECT_NE(e->Brush(ZQBrushEngine::kPatternBrush23), e->Brush(ZQBrushEngine::kPatternBrush24));
  EXPECT_EQ(e->Brush(ZQBrushEngine::kFineSprayAirbrush)->m_tip->Kind(), ZQTipKind::Dull);
  EXPECT_TRUE(e->Brush(ZQBrushEngine::kBristleBrush)->m_jitter);
  float smudgeSpacing = e->Brush(ZQBrushEngine::kSmudgeBrush)->m_set.spacing;
  uint32_t bits;
  std::memcpy(&bits, &smudgeSpacing, 4);
  EXPECT_EQ(bits, 0xFF7FFFEEu);
  auto* blur = static_cast<ZQConvolutionBrush*>(e->Brush(ZQBrushEngine::kBlurBrush));
  EXPECT_EQ(blur->m_divisor, 16);
  ASSERT_NE(blur->m_dabImage, nullptr);
  EXPECT_EQ(blur->m_dabImage->Width(), 128);
}

TEST(InkEngineApi, DefaultSettingsShowInTheFirstDab) {
  // One point at (32.5, 32.5) with each brush as the engine built it: its
  // size, size floor, opacity, opacity floor, pressure exponent, tip and
  // grain decide the rectangle, the pixels and how many grain draws the dab
  // box took. Full and zero pressure are where the floors and the exponent
  // show. Expected values come from an independent model of the dab
  // formulas, not from this engine; the grain brushes start the shared
  // generator at 0x9E3779B9 and draw once per box pixel.
  struct Case {
    int style;
    float penSize;  // 0: the brush's own size
    float pressure;
    ZQRectangle rect;
    int inked, sum, full, centre;
    uint32_t stateAfter;
  } cases[] = {
      // Felt pen: size 24, anti-aliased tip until a size is set, opacity 0.7.
      {0, 0, 1.0f, {19, 19, 45, 45}, 509, 54654, 0, 178, 0x9E3779B9u},
      {0, 0, 0.5f, {19, 19, 45, 45}, 145, 6873, 0, 89, 0x9E3779B9u},
      {0, 0, 0.0f, {19, 19, 45, 45}, 0, 0, 0, 0, 0x9E3779B9u},
      // Size 20 keeps the anti-aliased tip, 20.5 takes the dull one.
      {0, 15.0f, 1.0f, {21, 21, 43, 43}, 365, 38048, 0, 178, 0x9E3779B9u},
      {0, 15.5f, 1.0f, {20, 20, 44, 44}, 321, 29259, 0, 178, 0x9E3779B9u},
      // Pencil: size 4, floor 0.1, exponent 2.5; 6x6 box at full pressure.
      {1, 0, 1.0f, {29, 29, 35, 35}, 3, 747, 2, 0, 0xB75A8348u},
      {1, 0, 0.5f, {29, 29, 35, 35}, 1, 95, 0, 95, 0xA9E025F0u},
      {1, 0, 0.0f, {29, 29, 35, 35}, 1, 70, 0, 70, 0x41A0C989u},
      // Pen: size 3, thin dabs set whole pixels whatever the opacity.
      {3, 0, 1.0f, {29, 29, 35, 35}, 9, 9 * 255, 9, 255, 0x9E3779B9u},
      {3, 0, 0.0f, {29, 29, 35, 35}, 1, 255, 1, 255, 0x9E3779B9u},
      // Old crayon: size 15, floors 0.5 and 0.3, grain 0.6, linear tip.
      {4, 0, 1.0f, {23, 23, 41, 41}, 9, 844, 0, 88, 0xB84DBC8Du},
      {4, 0, 0.0f, {23, 23, 41, 41}, 3, 85, 0, 35, 0x4C2EA950u},
      // Digital airbrush: size 46, floor 1, opacity 0.09 without a floor.
      {5, 0, 1.0f, {8, 8, 56, 56}, 1513, 11722, 0, 22, 0x9E3779B9u},
      {5, 0, 0.5f, {8, 8, 56, 56}, 1369, 5459, 0, 11, 0x9E3779B9u},
      {5, 0, 0.0f, {8, 8, 56, 56}, 0, 0, 0, 0, 0x9E3779B9u},
      // Dry media: size 7, floor 1 (same box at any pressure), grain 2.0.
      {16, 0, 1.0f, {27, 27, 37, 37}, 1, 255, 1, 0, 0x9566552Du},
      {16, 0, 0.0f, {27, 27, 37, 37}, 1, 255, 1, 0, 0x9566552Du},
  };
  const uint32_t saved = ZQPaintBrush::rand_state;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "style " << c.style << " size " << c.penSize << " pressure " << c.pressure);
    Engine en(64, 64);
    API_SetColor(en.e, 0, 0, 0, 255);
    API_FillSurface(en.e, 0x00FFFFFF);
    API_SetPenStyle(en.e, c.style);
    if (c.penSize > 0) API_SetPenSize(en.e, c.penSize);
    ZQPaintBrush::rand_state = 0x9E3779B9u;
    API_BeginStroke(en.e);
    ZQRectangle rc{-1, -1, -1, -1};
    API_StrokePoint(en.e, 32.5f, 32.5f, c.pressure, &rc);
    EXPECT_EQ(ZQPaintBrush::rand_state, c.stateAfter);
    EXPECT_EQ(rc, c.rect);
    int sum = 0, full = 0;
    EXPECT_EQ(en.Inked(&sum, &full), c.inked);
    EXPECT_EQ(sum, c.sum);
    EXPECT_EQ(full, c.full);
    EXPECT_EQ(en.At(32, 32).a, c.centre);
  }
  ZQPaintBrush::rand_state = saved;
}

TEST(InkEngineApi, ColourTravelsWithTheStyleButSizeStays) {
  Engine en(16, 16);
  API_SetPenStyle(en.e, 3);
  API_SetColor(en.e, 0x11, 0x22, 0x33, 0x80);
  API_SetPenSize(en.e, 3);
  EXPECT_EQ(API_GetSize(en.e), 8.0f);
  API_SetPenStyle(en.e, 0);
  EXPECT_EQ(en.e->Current()->m_colour, (ZQPenPigment{{0x11, 0x22, 0x33, 0x80}}));
  EXPECT_EQ(API_GetSize(en.e), 24.0f);
  API_SetPenStyle(en.e, 3);
  EXPECT_EQ(API_GetSize(en.e), 8.0f);  // a brush keeps its size across style changes

  struct Case {
    float in;
    float expect;
  } sizes[] = {{-5.0f, 8}, {-7.0f, 8}, {NAN, 8}, {0.0f, 5}, {1.5f, 6.5f}};
  for (const Case& c : sizes) {
    API_SetPenSize(en.e, c.in);
    EXPECT_EQ(API_GetSize(en.e), c.expect) << c.in;
  }
  API_SetSize(en.e, 7);
  EXPECT_EQ(API_GetSize(en.e), 7.0f);
  API_SetSize(en.e, 0);
  EXPECT_EQ(API_GetSize(en.e), 7.0f);

  SetFadeStep(en.e, 3.0f);
  EXPECT_EQ(en.e->Current()->m_fadeStep, 3.0f);
}

TEST(InkEngineApi, RejectedPointsDrawNothing) {
  struct Case {
    float x, y, p;
  } cases[] = {
      {-1, 10, 1},        {10, -1, 1},    {10, 10, -0.5f},   {NAN, 10, 1},
      {10, NAN, 1},       {10, 10, NAN},  {INFINITY, 10, 1}, {10, -INFINITY, 1},
      {10, 10, INFINITY}, {1e20f, 10, 1}, {10, 3e7f, 1},
  };
  for (const Case& c : cases) {
    Engine en(20, 20);
    en.SetUp(3, 3);
    const std::vector<ZQPixel> before = en.buf;
    API_BeginStroke(en.e);
    ZQRectangle rc{1, 2, 3, 4};
    API_StrokePoint(en.e, c.x, c.y, c.p, &rc);
    EXPECT_EQ(rc, ZQRectangle{}) << c.x << "," << c.y << "," << c.p;
    EXPECT_EQ(std::memcmp(before.data(), en.buf.data(), before.size() * 4), 0);
    API_StrokePoint(en.e, 10, 10, 1, &rc);  // the stroke itself goes on
    EXPECT_EQ(rc, (ZQRectangle{5, 5, 15, 15}));
  }

  Engine en(20, 20);
  en.SetUp(3, 3);
  ZQRectangle rc;
  API_BeginStroke(en.e);
  API_StrokePoint(en.e, 5, 5, 1, &rc);
  API_EndStroke(en.e, &rc);
  const std::vector<ZQPixel> before = en.buf;
  API_StrokePoint(en.e, 12, 12, 1, &rc);  // no BeginStroke after the end
  EXPECT_EQ(rc, ZQRectangle{});
  API_EndStroke(en.e, &rc);
  EXPECT_EQ(rc, ZQRectangle{});
  EXPECT_EQ(std::memcmp(before.data(), en.buf.data(), before.size() * 4), 0);
  API_StrokePoint(en.e, 12, 12, 1, nullptr);  // a missing rectangle pointer is fine
}

TEST(InkEngineApi, EndStrokeClearsTheStrokeLayerAndKeepsTheInk) {
  Engine en(40, 30);
  en.SetUp(0, 3);
  ZQRectangle rc;
  API_BeginStroke(en.e);
  for (int i = 0; i < 10; ++i) API_StrokePoint(en.e, 5.0f + 3 * i, 15, 0.8f, &rc);
  API_EndStroke(en.e, &rc);
  EXPECT_FALSE(rc.IsEmpty());
  EXPECT_EQ(en.e->StrokeLayer()->IsAllZero(), 1);
  EXPECT_GT(en.Inked(), 50);
  // The next stroke starts from an empty layer, and its pixels replace
  // the canvas pixels: a single dab over built-up ink lowers the alpha.
  const ZQPixel built = en.At(20, 15);
  API_BeginStroke(en.e);
  API_StrokePoint(en.e, 20, 15, 0.8f, &rc);
  API_EndStroke(en.e, &rc);
  Engine fresh(40, 30);
  fresh.SetUp(0, 3);
  API_BeginStroke(fresh.e);
  API_StrokePoint(fresh.e, 20, 15, 0.8f, &rc);
  EXPECT_EQ(en.At(20, 15).a, fresh.At(20, 15).a);
  EXPECT_LT(en.At(20, 15).a, built.a);

  // A style change inside a stroke leaves no ink of either brush behind.
  API_BeginStroke(en.e);
  API_StrokePoint(en.e, 5, 5, 1, &rc);
  API_StrokePoint(en.e, 15, 8, 1, &rc);
  API_SetPenStyle(en.e, 3);
  API_BeginStroke(en.e);
  API_StrokePoint(en.e, 30, 25, 1, &rc);
  API_EndStroke(en.e, &rc);
  EXPECT_EQ(en.e->StrokeLayer()->IsAllZero(), 1);
}

TEST(InkEngineApi, NullEngineIsIgnored) {
  ZQRectangle rc{1, 1, 1, 1};
  API_SetColor(nullptr, 1, 2, 3, 4);
  API_SetPenSize(nullptr, 3);
  API_SetSize(nullptr, 3);
  API_FillSurface(nullptr, 0);
  API_SetPenStyle(nullptr, 3);
  API_BeginStroke(nullptr);
  API_StrokePoint(nullptr, 1, 1, 1, &rc);
  API_EndStroke(nullptr, &rc);
  SetFadeStep(nullptr, 2);
  ResetScan(nullptr, nullptr);
  FusionDataToDisplay(nullptr, nullptr, 4);
  SetBristlDabImage(nullptr, 1, 1, nullptr);
  EXPECT_EQ(rc, (ZQRectangle{1, 1, 1, 1}));
  EXPECT_EQ(API_GetSize(nullptr), 0.0f);
  EXPECT_EQ(API_DestroyEngine(nullptr), 0);
}

TEST(InkEngineApi, ResetScanCopiesIntoTheCallerBuffer) {
  Engine en(4, 2);
  std::array<int, 8> words;
  for (int i = 0; i < 8; ++i) words[i] = 0x01010101 * (i + 1);
  ResetScan(en.e, words.data());
  EXPECT_EQ(std::memcmp(en.buf.data(), words.data(), 32), 0);
  ResetScan(en.e, nullptr);
}

// Packs records for FusionDataToDisplay: header form when id >= 0.
std::vector<int> Records(int id, const std::vector<std::array<uint8_t, 8>>& recs) {
  std::vector<int> data;
  if (id >= 0) data = {-1, id};
  for (const auto& r : recs) {
    int two[2];
    std::memcpy(two, r.data(), 8);
    data.push_back(two[0]);
    data.push_back(two[1]);
  }
  return data;
}

std::array<uint8_t, 8> XY(uint16_t x, uint16_t y, ZQPixel c) {
  std::array<uint8_t, 8> r;
  std::memcpy(r.data(), &x, 2);
  std::memcpy(r.data() + 2, &y, 2);
  std::memcpy(r.data() + 4, &c, 4);
  return r;
}

std::array<uint8_t, 8> Index(int32_t i, ZQPixel c) {
  std::array<uint8_t, 8> r;
  std::memcpy(r.data(), &i, 4);
  std::memcpy(r.data() + 4, &c, 4);
  return r;
}

TEST(InkEngineApi, FusionDataMergesRecords) {
  const ZQPixel ink{1, 2, 3, 200}, clear{0xFF, 0xFF, 0xFF, 0x00}, white{0xFF, 0xFF, 0xFF, 0xFF};
  Engine en(6, 4);
  en.SetUp(3, 3);  // every pixel transparent white
  en.At(2, 0) = ZQPixel{9, 9, 9, 50};

  auto data = Records(3, {XY(1, 1, ink), XY(2, 0, ink), XY(6, 0, ink), XY(0, 4, ink),
                          XY(3, 3, ZQPixel{5, 5, 5, 0})});
  FusionDataToDisplay(en.e, data.data(), static_cast<int>(data.size() - 2));
  EXPECT_EQ(en.At(1, 1), ink);
  EXPECT_EQ(en.e->Background()->At(1, 1), ink);
  EXPECT_EQ(en.At(2, 0), (ZQPixel{9, 9, 9, 50}));  // already inked: kept, copied to the background
  EXPECT_EQ(en.e->Background()->At(2, 0), (ZQPixel{9, 9, 9, 50}));
  EXPECT_EQ(en.At(3, 3), clear);  // record without alpha
  EXPECT_EQ(en.At(5, 0), clear);

  auto erase = Records(11, {XY(1, 1, ink), XY(6, 0, ink)});
  FusionDataToDisplay(en.e, erase.data(), 4);
  EXPECT_EQ(en.At(1, 1), white);
  EXPECT_EQ(en.e->Background()->At(1, 1), white);
  EXPECT_EQ(en.At(5, 0), clear);  // (width, 0) skipped, not wrapped

  auto indexed = Records(-1, {Index(24, ink), Index(-1, ink), Index(23, ink)});
  FusionDataToDisplay(en.e, indexed.data(), static_cast<int>(indexed.size()));
  EXPECT_EQ(en.At(5, 3), ink);
  EXPECT_EQ(en.At(0, 0), clear);

  FusionDataToDisplay(en.e, indexed.data(), 0);
  FusionDataToDisplay(en.e, indexed.data(), -8);
}

TEST(InkEngineApi, BristleDabImageIsWrappedNotCopied) {
  Engine en(16, 16);
  std::vector<ZQPixel> img(30 * 40, ZQPixel{1, 1, 1, 1});
  SetBristlDabImage(en.e, 30, 40, img.data());
  auto* bristle = static_cast<ZQBristleBrush*>(en.e->Brush(ZQBrushEngine::kBristleBrush));
  ASSERT_NE(bristle->m_dabImage, nullptr);
  EXPECT_EQ(bristle->m_dabImage->Data(), img.data());
  EXPECT_TRUE(bristle->m_dabImage->IsBorrowed());
  EXPECT_FLOAT_EQ(bristle->m_dabDiagonal, 50.0f);
  std::vector<ZQPixel> img2(10 * 10);
  SetBristlDabImage(en.e, 10, 10, img2.data());  // the first wrapper is released
  EXPECT_EQ(bristle->m_dabImage->Data(), img2.data());
  EXPECT_NEAR(bristle->m_dabDiagonal, 14.142136f, 1e-5);
  SetBristlDabImage(en.e, 0, 10, img.data());
  SetBristlDabImage(en.e, 10, 10, nullptr);
  EXPECT_EQ(bristle->m_dabImage->Data(), img2.data());
}

TEST(InkEngineApi, EveryStyleDrawsInsideTheBuffer) {
  // Smoke over the whole pen-style table, edges included.
  for (int style = -1; style <= 25; ++style) {
    Engine en(64, 48);
    en.SetUp(style, 12);
    ZQRectangle rc;
    API_BeginStroke(en.e);
    const float pts[][3] = {
        {0, 0, 1}, {63.9f, 0, 1}, {63.9f, 47.9f, 0.5f}, {0, 47.9f, 0}, {32, 24, 1}};
    for (const auto& p : pts) {
      API_StrokePoint(en.e, p[0], p[1], p[2], &rc);
      EXPECT_GE(rc.left, 0);
      EXPECT_GE(rc.top, 0);
      EXPECT_LE(rc.right, 64);
      EXPECT_LE(rc.bottom, 48);
    }
    API_EndStroke(en.e, &rc);
  }
}

std::string RunTrailProgram() {
  std::string out;
  FILE* f = popen(INKENGINE_TRAIL_EXE, "r");
  if (!f) return out;
  char line[128];
  while (std::fgets(line, sizeof line, f)) out += line;
  EXPECT_EQ(pclose(f), 0);
  return out;
}

TEST(InkEngineApi, SameTrailGivesSameBytesInFreshProcesses) {
  const std::string first = RunTrailProgram();
  const std::string second = RunTrailProgram();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  // The pen draws no random grain, so this process gets the same bytes.
  char pen[64];
  std::snprintf(pen, sizeof pen, "3 %016" PRIx64 "\n", inktest::StyleHash(3));
  EXPECT_NE(first.find(pen), std::string::npos) << first;
  // And the styles really differ from each other.
  std::map<std::string, int> distinct;
  size_t pos = 0;
  while (pos < first.size()) {
    size_t nl = first.find('\n', pos);
    distinct[first.substr(first.find(' ', pos) + 1, nl - first.find(' ', pos) - 1)]++;
    pos = nl + 1;
  }
  EXPECT_GT(distinct.size(), 5u);
}

}  // namespace
