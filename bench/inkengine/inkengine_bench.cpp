// Cost per pen sample of the ink engine on a fixed synthetic signature
// (8 strokes, about 1640 samples, 464 x 241 buffer), and of libmypaint on
// the same trail with a round brush of the same radius and dab step, with
// the ratios printed at the end beside the dabs each placed per sample (the
// comparison only means something where the two counts agree). Both start
// every iteration on a cleared surface, outside the timing:
// - the pen (style 3) at the service's pen size on the pressure trail;
// - every pen style at its own default size, at constant pressure 1.0 so
//   that both draw at the style's full-pressure radius.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ZQBrushClasses.h"
#include "ZQPenEngine.h"
#include "ZQ_PEN_API.h"

#ifdef INKENGINE_BENCH_MYPAINT
extern "C" {
#include <libmypaint/mypaint-brush.h>
#include <libmypaint/mypaint-fixed-tiled-surface.h>
}
#endif

namespace {

constexpr int kWidth = 464;
constexpr int kHeight = 241;
constexpr float kPenSize = 3;  // the engine draws with size 3 + 5 = 8: radius 4 at full pressure

struct Sample {
  float x, y, pressure;
};
using Trail = std::vector<std::vector<Sample>>;

// Eight letter-like strokes left to right: loops on a slanted baseline,
// pressure rising and falling along each stroke, a sample every 1-3 px.
const Trail& SignatureTrail() {
  static const Trail trail = [] {
    Trail t;
    for (int s = 0; s < 8; ++s) {
      std::vector<Sample> st;
      const int n = 180 + 7 * s;
      const float x0 = 20.0f + 52.0f * s, cy = 120.0f + 12.0f * std::sin(0.9f * s);
      for (int i = 0; i < n; ++i) {
        const float u = static_cast<float>(i) / (n - 1);
        const float a = 2 * 3.14159265f * (2.0f + 0.5f * (s % 3)) * u;
        st.push_back({x0 + 60.0f * u + 14.0f * std::cos(a + s),
                      cy - 45.0f * std::sin(a) * (0.6f + 0.4f * u) + 10.0f * u,
                      0.25f + 0.7f * std::sin(3.14159265f * u) * (0.8f + 0.2f * std::cos(5 * a))});
      }
      t.push_back(st);
    }
    return t;
  }();
  return trail;
}

size_t TrailPoints() {
  size_t n = 0;
  for (const auto& s : SignatureTrail()) n += s.size();
  return n;
}

// Pen styles with a brush of their own (8, 9, 13, 14 and the out-of-range
// ids select one of these).
constexpr int kStyles[] = {0, 1, 3, 4, 5, 6, 7, 10, 11, 12, 15, 16, 17, 18, 19, 20, 21, 22, 23};

// Draws the trail with the engine's current brush; pressure < 0 keeps the
// trail's own pressures.
void RunEngine(benchmark::State& state, ZQBrushEngine* e, std::vector<ZQPixel>& buf,
               float pressure) {
  const uint64_t dabs0 = e->Current()->m_dabs;
  ZQRectangle rc;
  for (auto _ : state) {
    state.PauseTiming();
    API_FillSurface(e, 0x00FFFFFF);
    state.ResumeTiming();
    for (const auto& stroke : SignatureTrail()) {
      API_BeginStroke(e);
      for (const Sample& p : stroke)
        API_StrokePoint(e, p.x, p.y, pressure < 0 ? p.pressure : pressure, &rc);
      API_EndStroke(e, &rc);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  const double points = static_cast<double>(TrailPoints()) * state.iterations();
  state.counters["points"] = static_cast<double>(TrailPoints());
  state.counters["time_per_point"] =
      benchmark::Counter(points, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  const double dabs = static_cast<double>(e->Current()->m_dabs - dabs0);
  state.counters["dabs_per_s"] = benchmark::Counter(dabs, benchmark::Counter::kIsRate);
  state.counters["dabs_per_point"] = points > 0 ? dabs / points : 0;
}

void BM_InkEnginePenTrail(benchmark::State& state) {
  std::vector<ZQPixel> buf(static_cast<size_t>(kWidth) * kHeight);
  ZQBrushEngine* e = API_Initialize(kWidth, kHeight, buf.data());
  API_SetColor(e, 0, 0, 0, 255);
  API_SetPenStyle(e, 3);
  API_SetPenSize(e, kPenSize);
  RunEngine(state, e, buf, -1);
  API_DestroyEngine(e);
}
BENCHMARK(BM_InkEnginePenTrail)->Unit(benchmark::kMicrosecond);

// A 16 x 16 bristle mark for style 12: full in the middle, fading out.
const std::vector<ZQPixel>& BristleImage() {
  static const std::vector<ZQPixel> image = [] {
    std::vector<ZQPixel> v(16 * 16);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const float d = std::hypot(x - 7.5f, y - 7.5f) / 8;
        v[y * 16 + x].c0 = static_cast<uint8_t>(d < 1 ? 255 * (1 - d * d) : 0);
      }
    return v;
  }();
  return image;
}

// A 64 x 64 pattern for styles 23 and 24 (nothing in the system gives one):
// a round mark with a fine grain, 0 outside the circle.
CKRBmp8* PatternMark() {
  auto* p = new CKRBmp8(64, 64, 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const float d = std::hypot(x - 31.5f, y - 31.5f) / 32;
      const int grain = ((x * 7 + y * 13) % 5) * 12;
      p->bits[y * 64 + x] =
          static_cast<uint8_t>(d < 1 ? std::max(0.0f, 255 * (1 - d * d) - grain) : 0);
    }
  return p;
}

bool IsPatternStyle(int style) { return style == 23 || style == 24; }

// Style given as the argument, default size, pressure 1.0.
void BM_InkEngineTrail(benchmark::State& state) {
  std::vector<ZQPixel> buf(static_cast<size_t>(kWidth) * kHeight);
  ZQBrushEngine* e = API_Initialize(kWidth, kHeight, buf.data());
  API_SetColor(e, 0, 0, 0, 255);
  std::vector<ZQPixel> bristle = BristleImage();
  SetBristlDabImage(e, 16, 16, bristle.data());  // only style 12 reads it
  API_SetPenStyle(e, static_cast<int>(state.range(0)));
  if (IsPatternStyle(static_cast<int>(state.range(0))))
    static_cast<ZQPatternBrush*>(e->Current())->SetPattern(PatternMark());
  RunEngine(state, e, buf, 1.0f);
  API_DestroyEngine(e);
}
BENCHMARK(BM_InkEngineTrail)
    ->ArgName("style")
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int s : kStyles) b->Arg(s);
    })
    ->Unit(benchmark::kMicrosecond);

// The copy step alone over the rectangle of a radius-38 dab (80 x 80), a
// disc of it inked in the stroke layer: the base copy (arg 0, the pen) and
// the correcting brushes' alpha clear (arg 10, the hard erase).
void BM_InkEngineBlendOut(benchmark::State& state) {
  std::vector<ZQPixel> buf(static_cast<size_t>(kWidth) * kHeight);
  ZQBrushEngine* e = API_Initialize(kWidth, kHeight, buf.data());
  API_SetPenStyle(e, static_cast<int>(state.range(0)));
  ZQPaintBrush* b = e->Current();
  ZQSurface* layer = e->StrokeLayer();
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 80; ++x)
      if ((x - 40) * (x - 40) + (y - 40) * (y - 40) < 38 * 38)
        layer->At(100 + x, 100 + y) = ZQPixel{0, 0, 0, 200};
  b->m_changed = ZQRectangle{100, 100, 180, 180};
  for (auto _ : state) {
    b->blend_out(e->Canvas(), layer);
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["pixels"] = 80 * 80;
  state.counters["time_per_pixel"] = benchmark::Counter(
      80.0 * 80 * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  API_DestroyEngine(e);
}
BENCHMARK(BM_InkEngineBlendOut)->ArgName("style")->Arg(3)->Arg(10);

// One dab of the given style at full pressure in the middle of the stroke
// layer (the fine-spray airbrush: radius 38 and about 4500 pixels).
void BM_InkEngineDab(benchmark::State& state) {
  std::vector<ZQPixel> buf(static_cast<size_t>(kWidth) * kHeight);
  ZQBrushEngine* e = API_Initialize(kWidth, kHeight, buf.data());
  API_SetPenStyle(e, static_cast<int>(state.range(0)));
  ZQPaintBrush* b = e->Current();
  float r = 0;
  for (auto _ : state) {
    r = b->ApplyDab(200.3f, 120.6f, 1.0f);
    benchmark::DoNotOptimize(e->StrokeLayer()->Data());
  }
  state.counters["radius"] = r;
  state.counters["dabs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  API_DestroyEngine(e);
}
BENCHMARK(BM_InkEngineDab)->ArgName("style")->Arg(6)->Arg(7)->Unit(benchmark::kMicrosecond);

#ifdef INKENGINE_BENCH_MYPAINT
// A round, hard, opaque brush with no input mappings: radius and dab step
// come from the base values alone. The step is set per basic radius, so it
// stays the same length when pressure shrinks the dab, as the engine's
// 1 px floor keeps it for the pen; per actual radius libmypaint would place
// about twice the engine's dabs on the pressure trail.
MyPaintBrush* PlainBrush(float radius, float dabsPerBasicRadius) {
  MyPaintBrush* brush = mypaint_brush_new();
  mypaint_brush_from_defaults(brush);
  for (int s = 0; s < MYPAINT_BRUSH_SETTINGS_COUNT; ++s)
    for (int i = 0; i < MYPAINT_BRUSH_INPUTS_COUNT; ++i)
      mypaint_brush_set_mapping_n(brush, static_cast<MyPaintBrushSetting>(s),
                                  static_cast<MyPaintBrushInput>(i), 0);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_COLOR_H, 0);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_COLOR_S, 0);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_COLOR_V, 0);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_HARDNESS, 1);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_OPAQUE, 1);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_OPAQUE_MULTIPLY, 1);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_RADIUS_LOGARITHMIC, std::log(radius));
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_DABS_PER_ACTUAL_RADIUS, 0);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_DABS_PER_BASIC_RADIUS,
                               dabsPerBasicRadius);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_DABS_PER_SECOND, 0);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_SLOW_TRACKING, 0);
  return brush;
}

// Counts the dabs libmypaint places and passes them on to the surface.
MyPaintSurfaceDrawDabFunction g_drawDab = nullptr;
uint64_t g_myPaintDabs = 0;
int CountingDrawDab(MyPaintSurface* self, float x, float y, float radius, float r, float g, float b,
                    float opaque, float hardness, float eraser, float aspect, float angle,
                    float lockAlpha, float colorize) {
  ++g_myPaintDabs;
  return g_drawDab(self, x, y, radius, r, g, b, opaque, hardness, eraser, aspect, angle, lockAlpha,
                   colorize);
}

MyPaintSurface* NewCountingSurface() {
  MyPaintSurface* surface =
      reinterpret_cast<MyPaintSurface*>(mypaint_fixed_tiled_surface_new(kWidth, kHeight));
  g_drawDab = surface->draw_dab;
  surface->draw_dab = CountingDrawDab;
  return surface;
}

// Each sample is one atomic begin/end, as the engine reports each call.
void RunMyPaint(benchmark::State& state, MyPaintBrush* brush, float pressure) {
  MyPaintSurface* surface = nullptr;
  const uint64_t dabs0 = g_myPaintDabs;
  for (auto _ : state) {
    // A fresh (blank) surface each time, as the engine's is filled white.
    state.PauseTiming();
    if (surface) mypaint_surface_unref(surface);
    surface = NewCountingSurface();
    state.ResumeTiming();
    for (const auto& stroke : SignatureTrail()) {
      mypaint_brush_reset(brush);
      mypaint_brush_new_stroke(brush);
      for (const Sample& p : stroke) {
        MyPaintRectangle roi;
        mypaint_surface_begin_atomic(surface);
        mypaint_brush_stroke_to(brush, surface, p.x, p.y, pressure < 0 ? p.pressure : pressure, 0,
                                0, 0.005);
        mypaint_surface_end_atomic(surface, &roi);
      }
      MyPaintRectangle roi;
      mypaint_surface_begin_atomic(surface);
      mypaint_brush_stroke_to(brush, surface, stroke.back().x, stroke.back().y, 0, 0, 0, 0.005);
      mypaint_surface_end_atomic(surface, &roi);
    }
  }
  const double points = static_cast<double>(TrailPoints()) * state.iterations();
  state.counters["points"] = static_cast<double>(TrailPoints());
  state.counters["time_per_point"] =
      benchmark::Counter(points, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  const double dabs = static_cast<double>(g_myPaintDabs - dabs0);
  state.counters["dabs_per_s"] = benchmark::Counter(dabs, benchmark::Counter::kIsRate);
  state.counters["dabs_per_point"] = points > 0 ? dabs / points : 0;
  if (surface) mypaint_surface_unref(surface);
}

void BM_LibMyPaintPenTrail(benchmark::State& state) {
  MyPaintBrush* brush = PlainBrush(4, 4);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_OPAQUE, 0.6f);
  // Radius 4 at full pressure, shrinking with pressure like the engine's
  // pen (piecewise linear in log radius); one dab per pixel of travel at
  // every pressure, as the engine's max(2 r 0.12, 1 px) for r <= 4.
  const float pts[][2] = {
      {0, std::log(0.125f)}, {0.25f, std::log(0.25f)}, {0.5f, std::log(0.5f)}, {1, 0}};
  mypaint_brush_set_mapping_n(brush, MYPAINT_BRUSH_SETTING_RADIUS_LOGARITHMIC,
                              MYPAINT_BRUSH_INPUT_PRESSURE, 4);
  for (int i = 0; i < 4; ++i)
    mypaint_brush_set_mapping_point(brush, MYPAINT_BRUSH_SETTING_RADIUS_LOGARITHMIC,
                                    MYPAINT_BRUSH_INPUT_PRESSURE, i, pts[i][0], pts[i][1]);
  RunMyPaint(state, brush, -1);
  mypaint_brush_unref(brush);
}
BENCHMARK(BM_LibMyPaintPenTrail)->Unit(benchmark::kMicrosecond);

// The style's full-pressure radius and dab step, read from a fresh engine's brush.
void BM_LibMyPaintTrail(benchmark::State& state) {
  std::vector<ZQPixel> buf(16);
  ZQBrushEngine* e = API_Initialize(4, 4, buf.data());
  API_SetPenStyle(e, static_cast<int>(state.range(0)));
  const ZQBrushSettings set = e->Current()->m_set;
  API_DestroyEngine(e);
  const float r = set.size / 2;
  // A pattern dab reports the size as its radius, so its dabs lie twice as far apart.
  const float reach = IsPatternStyle(static_cast<int>(state.range(0))) ? set.size : r;
  const float step = std::max(2 * reach * set.spacing, set.minSpacing);
  MyPaintBrush* brush = PlainBrush(r, r / step);
  state.counters["radius"] = r;
  state.counters["step"] = step;
  RunMyPaint(state, brush, 1.0f);
  mypaint_brush_unref(brush);
}
BENCHMARK(BM_LibMyPaintTrail)
    ->ArgName("style")
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int s : kStyles) b->Arg(s);
    })
    ->Unit(benchmark::kMicrosecond);
#endif

// Remembers the time per trail of each benchmark for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median, which comes after them, wins.
    for (const Run& r : runs)
      if (!r.error_occurred &&
          (r.run_type == Run::RT_Iteration ||
           (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median"))) {
        perTrail[r.run_name.str()] = r.GetAdjustedRealTime();
        const auto d = r.counters.find("dabs_per_point");
        if (d != r.counters.end()) dabsPerPoint[r.run_name.str()] = d->second.value;
      }
    ConsoleReporter::ReportRuns(runs);
  }
  // libmypaint time / engine time, or a negative value when either is missing.
  double Ratio(const std::string& ink, const std::string& mypaint) const {
    const auto a = perTrail.find(ink), b = perTrail.find(mypaint);
    if (a == perTrail.end() || b == perTrail.end() || a->second <= 0) return -1;
    return b->second / a->second;
  }
  double Dabs(const std::string& name) const {
    const auto d = dabsPerPoint.find(name);
    return d == dabsPerPoint.end() ? -1 : d->second;
  }
  std::map<std::string, double> perTrail;
  std::map<std::string, double> dabsPerPoint;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("OMP_NUM_THREADS", "1", 1);  // before libmypaint starts any OpenMP team
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double pen = reporter.Ratio("BM_InkEnginePenTrail", "BM_LibMyPaintPenTrail");
  if (pen >= 0)
    std::printf(
        "pen, pressure trail: libmypaint / inkengine time per sample %.2f (goal: at least 1.00); "
        "dabs per sample: inkengine %.2f, libmypaint %.2f\n",
        pen, reporter.Dabs("BM_InkEnginePenTrail"), reporter.Dabs("BM_LibMyPaintPenTrail"));
  else
    std::printf("pen, pressure trail: libmypaint comparison not run\n");
  for (int s : kStyles) {
    const std::string arg = "/style:" + std::to_string(s);
    const double ratio = reporter.Ratio("BM_InkEngineTrail" + arg, "BM_LibMyPaintTrail" + arg);
    if (ratio >= 0)
      std::printf(
          "style %2d, pressure 1.0: libmypaint / inkengine time per sample %.2f; "
          "dabs per sample: inkengine %.2f, libmypaint %.2f\n",
          s, ratio, reporter.Dabs("BM_InkEngineTrail" + arg),
          reporter.Dabs("BM_LibMyPaintTrail" + arg));
  }
  return 0;
}
