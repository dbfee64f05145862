// Cost per pen sample of the ink engine on a fixed synthetic signature
// (8 strokes, about 1640 samples, 464 x 241 buffer), every iteration on a
// cleared surface (cleared outside the timing):
// - the pen (style 3) at the service's pen size on the pressure trail, and
//   libmypaint on the same trail with a round brush of the same radius and
//   dab step;
// - every pen style at pressure 1.0 and radius 1, 4, 16 and 64, and
//   libmypaint's round brush at the pen's radius and dab step.
// Only the pen places the same kind of dab as libmypaint's round brush, so
// the closing lines give a libmypaint / engine ratio for the pen rows alone
// (where the dab counts agree), and for every other style its own cost per
// dab beside the pen's at the same radius.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ZQBrushClasses.h"
#include "ZQPenEngine.h"
#include "ZQ_PEN_API.h"
#include "../common/pairedruns.h"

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
constexpr int kPenStyle = 3;
constexpr int kRadii[] = {1, 4, 16, 64};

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
  state.counters["dabs_per_point"] = points > 0 ? dabs / points : 0;
  state.counters["time_per_dab"] =
      benchmark::Counter(dabs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  pairedruns::stamp(state);
}

void BM_InkEnginePenTrail(benchmark::State& state) {
  std::vector<ZQPixel> buf(static_cast<size_t>(kWidth) * kHeight);
  ZQBrushEngine* e = API_Initialize(kWidth, kHeight, buf.data());
  API_SetColor(e, 0, 0, 0, 255);
  API_SetPenStyle(e, kPenStyle);
  API_SetPenSize(e, kPenSize);
  RunEngine(state, e, buf, -1);
  API_DestroyEngine(e);
}
BENCHMARK(BM_InkEnginePenTrail)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A 16 x 16 bristle mark for style 12: full in the middle, fading out. The
// engine keeps the pointer, so it lives as long as the program.
std::vector<ZQPixel>& BristleImage() {
  static std::vector<ZQPixel> image = [] {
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

// An engine drawing on buf in black with `style`, sized so that its dab at
// full pressure has `radius`: most dabs have half the size as their radius,
// a pattern dab the size, the fountain pen about a quarter of it, so the
// size is set from the radius of a probe dab. Gives the radius the last
// probe reported; the benchmark clears the surface before each trail and
// counts its dabs from after the probes.
ZQBrushEngine* StyleEngine(std::vector<ZQPixel>& buf, int style, int radius, float& reported) {
  ZQBrushEngine* e = API_Initialize(kWidth, kHeight, buf.data());
  API_SetColor(e, 0, 0, 0, 255);
  SetBristlDabImage(e, 16, 16, BristleImage().data());  // only style 12 reads it
  API_SetPenStyle(e, style);
  ZQPaintBrush* b = e->Current();
  if (IsPatternStyle(style)) static_cast<ZQPatternBrush*>(b)->SetPattern(PatternMark());
  const float size = 2.0f * radius;
  b->SetSize(size);
  reported = b->ApplyDab(kWidth / 2.0f, kHeight / 2.0f, 1.0f);
  if (reported > 0 && reported != static_cast<float>(radius)) {
    b->SetSize(size * static_cast<float>(radius) / reported);
    reported = b->ApplyDab(kWidth / 2.0f, kHeight / 2.0f, 1.0f);
  }
  return e;
}

// Arguments: style, radius; pressure 1.0.
void BM_InkEngineTrail(benchmark::State& state) {
  std::vector<ZQPixel> buf(static_cast<size_t>(kWidth) * kHeight);
  float radius = 0;
  ZQBrushEngine* e =
      StyleEngine(buf, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), radius);
  RunEngine(state, e, buf, 1.0f);
  state.counters["radius"] = radius;
  API_DestroyEngine(e);
}
BENCHMARK(BM_InkEngineTrail)
    ->ArgNames({"style", "radius"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int s : kStyles)
        for (int r : kRadii) b->Args({s, r});
    })
    ->UseRealTime()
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
// A round, hard brush with no input mappings: radius and dab step come from
// the base values alone. The step is set per basic radius, so it stays the
// same length when pressure shrinks the dab, as the engine's 1 px floor
// keeps it for the pen; per actual radius libmypaint would place about
// twice the engine's dabs on the pressure trail. The opacity is the pen's.
MyPaintBrush* PenBrush(float radius, float dabsPerBasicRadius) {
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
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_OPAQUE, 0.6f);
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
  state.counters["dabs_per_point"] = points > 0 ? dabs / points : 0;
  state.counters["time_per_dab"] =
      benchmark::Counter(dabs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (surface) mypaint_surface_unref(surface);
  pairedruns::stamp(state);
}

void BM_LibMyPaintPenTrail(benchmark::State& state) {
  MyPaintBrush* brush = PenBrush(4, 4);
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
BENCHMARK(BM_LibMyPaintPenTrail)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The pen's dab at the radius its probe reported, pressure 1.0: its step
// read from the pen's settings, max(2 r spacing, smallest step).
void BM_LibMyPaintPen(benchmark::State& state) {
  std::vector<ZQPixel> buf(static_cast<size_t>(kWidth) * kHeight);
  float radius = 0;
  ZQBrushEngine* e = StyleEngine(buf, kPenStyle, static_cast<int>(state.range(0)), radius);
  const ZQBrushSettings set = e->Current()->m_set;
  API_DestroyEngine(e);
  const float step = std::max(set.size * set.spacing, set.minSpacing);
  MyPaintBrush* brush = PenBrush(radius, radius / step);
  state.counters["radius"] = radius;
  state.counters["step"] = step;
  RunMyPaint(state, brush, 1.0f);
  mypaint_brush_unref(brush);
}
BENCHMARK(BM_LibMyPaintPen)
    ->ArgName("radius")
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int r : kRadii) b->Arg(r);
    })
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
#endif

std::string TrailName(int style, int radius) {
  char name[64];
  std::snprintf(name, sizeof name, "BM_InkEngineTrail/style:%d/radius:%d", style, radius);
  return name;
}

// Dab counts agree when they differ by at most 2 %.
bool SameDabs(double a, double b) { return a > 0 && b > 0 && std::fabs(a - b) <= 0.02 * b; }

// The median, or 0 where the benchmark did not run.
double MedianOf(const std::optional<pairedruns::Spread>& s) { return s ? s->median : 0; }

// Real time per dab of a trail benchmark over its repetitions, in ns.
std::optional<pairedruns::Spread> NsPerDab(const pairedruns::Reporter& rep,
                                           const std::string& name) {
  std::vector<double> ns;
  for (const auto& [index, run] : rep.runsOf(name)) {
    const auto perPoint = run.counters.find("dabs_per_point");
    const auto points = run.counters.find("points");
    if (perPoint != run.counters.end() && points != run.counters.end() && perPoint->second > 0)
      ns.push_back(run.seconds * 1e9 / (perPoint->second * points->second));
  }
  return pairedruns::spreadOf(std::move(ns));
}

// libmypaint / engine, paired runs, where both drew at the same radius and
// placed the same dabs.
void PrintPenRatio(const pairedruns::Reporter& rep, const char* what, const std::string& ink,
                   const std::string& mypaint, const char* goal) {
  const auto ratio = rep.timeRatio(mypaint, ink);
  if (!ratio) {
    std::printf("%s: libmypaint comparison not run\n", what);
    return;
  }
  const auto rInk = rep.figure(ink, "radius"), rMyPaint = rep.figure(mypaint, "radius");
  if ((rInk || rMyPaint) &&
      (!rInk || !rMyPaint || rInk->low != rMyPaint->low || rInk->high != rMyPaint->high)) {
    std::printf("%s: no ratio, the radii differ; radius: inkengine %.2f, libmypaint %.2f\n", what,
                MedianOf(rInk), MedianOf(rMyPaint));
    return;
  }
  const double dInk = MedianOf(rep.figure(ink, "dabs_per_point"));
  const double dMyPaint = MedianOf(rep.figure(mypaint, "dabs_per_point"));
  if (!SameDabs(dInk, dMyPaint)) {
    std::printf(
        "%s: no ratio, the dab counts differ; dabs per sample: inkengine %.3f, "
        "libmypaint %.3f; ns per dab: inkengine %.0f, libmypaint %.0f\n",
        what, dInk, dMyPaint, MedianOf(NsPerDab(rep, ink)), MedianOf(NsPerDab(rep, mypaint)));
    return;
  }
  std::printf(
      "%s: libmypaint / inkengine time per sample %.2f (range %.2f-%.2f over %zu pairs of runs)%s; "
      "dabs per sample: inkengine %.3f, libmypaint %.3f\n",
      what, ratio->median, ratio->low, ratio->high, ratio->count, goal, dInk, dMyPaint);
}

// Over a style's radii, median of the repetitions ("-" where it did not
// run): nanoseconds per dab (the trail's real time over the dabs it placed)
// and dabs per sample; `runs` gets the most repetitions seen.
struct StyleFigures {
  std::string nsPerDab, dabsPerSample;
  size_t runs = 0;
};

StyleFigures Figures(const pairedruns::Reporter& rep, int style) {
  StyleFigures f;
  for (int r : kRadii) {
    const std::string name = TrailName(style, r);
    const auto ns = NsPerDab(rep, name);
    const auto dabs = rep.figure(name, "dabs_per_point");
    char a[32] = "-", b[32] = "-";
    if (ns) std::snprintf(a, sizeof a, "%.0f", ns->median);
    if (dabs) std::snprintf(b, sizeof b, "%.3f", dabs->median);
    const char* sep = r == kRadii[0] ? "" : " / ";
    f.nsPerDab += sep;
    f.nsPerDab += a;
    f.dabsPerSample += sep;
    f.dabsPerSample += b;
    if (dabs) f.runs = std::max(f.runs, dabs->count);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("OMP_NUM_THREADS", "1", 1);  // before libmypaint starts any OpenMP team
  pairedruns::DefaultRepetitions repetitions(argc, argv, 5);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  pairedruns::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (pairedruns::noteOnlyAggregates(reporter)) return 0;
  PrintPenRatio(reporter, "pen, pressure trail", "BM_InkEnginePenTrail", "BM_LibMyPaintPenTrail",
                " (goal: at least 1.00)");
  for (int r : kRadii) {
    char what[64], mypaint[64];
    std::snprintf(what, sizeof what, "pen, radius %d, pressure 1.0", r);
    std::snprintf(mypaint, sizeof mypaint, "BM_LibMyPaintPen/radius:%d", r);
    PrintPenRatio(reporter, what, TrailName(kPenStyle, r), mypaint, "");
  }
  // The other styles place other kinds of dab than libmypaint's round one:
  // their own cost, no ratio.
  const StyleFigures pen = Figures(reporter, kPenStyle);
  for (int s : kStyles) {
    const StyleFigures f = Figures(reporter, s);
    if (s == kPenStyle || f.runs == 0) continue;
    std::printf(
        "style %2d, pressure 1.0, ns per dab at radius 1 / 4 / 16 / 64: %s (pen: %s); "
        "dabs per sample: %s; median of %zu repetitions\n",
        s, f.nsPerDab.c_str(), pen.nsPerDab.c_str(), f.dabsPerSample.c_str(), f.runs);
  }
  return 0;
}
