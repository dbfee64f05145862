// Cost per pen sample of the ink engine on a fixed synthetic signature
// (8 strokes, about 1500 samples, 464 x 241 buffer, pen style 3 at the
// service's pen size), and of libmypaint on the same trail with a round
// brush of the same radius and spacing, with the ratio printed at the end.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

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

void BM_InkEngineTrail(benchmark::State& state) {
  std::vector<ZQPixel> buf(static_cast<size_t>(kWidth) * kHeight);
  ZQBrushEngine* e = API_Initialize(kWidth, kHeight, buf.data());
  API_SetColor(e, 0, 0, 0, 255);
  API_SetPenStyle(e, 3);
  API_SetPenSize(e, kPenSize);
  const uint64_t dabs0 = e->Current()->m_dabs;
  ZQRectangle rc;
  for (auto _ : state) {
    state.PauseTiming();
    API_FillSurface(e, 0x00FFFFFF);
    state.ResumeTiming();
    for (const auto& stroke : SignatureTrail()) {
      API_BeginStroke(e);
      for (const Sample& p : stroke) API_StrokePoint(e, p.x, p.y, p.pressure, &rc);
      API_EndStroke(e, &rc);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  const double points = static_cast<double>(TrailPoints()) * state.iterations();
  state.counters["points"] = static_cast<double>(TrailPoints());
  state.counters["time_per_point"] =
      benchmark::Counter(points, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["dabs_per_s"] = benchmark::Counter(
      static_cast<double>(e->Current()->m_dabs - dabs0), benchmark::Counter::kIsRate);
  API_DestroyEngine(e);
}
BENCHMARK(BM_InkEngineTrail)->Unit(benchmark::kMicrosecond);

#ifdef INKENGINE_BENCH_MYPAINT
void BM_LibMyPaintTrail(benchmark::State& state) {
  MyPaintFixedTiledSurface* fixed = mypaint_fixed_tiled_surface_new(kWidth, kHeight);
  MyPaintSurface* surface = reinterpret_cast<MyPaintSurface*>(fixed);
  MyPaintBrush* brush = mypaint_brush_new();
  mypaint_brush_from_defaults(brush);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_COLOR_H, 0);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_COLOR_S, 0);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_COLOR_V, 0);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_HARDNESS, 1);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_OPAQUE, 0.6f);
  // Radius 4 at full pressure, shrinking with pressure like the engine's
  // pen (piecewise linear in log radius); one dab per pixel at radius 4,
  // as the engine's max(2 r 0.12, 1 px).
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_RADIUS_LOGARITHMIC, std::log(4.0f));
  const float pts[][2] = {
      {0, std::log(0.125f)}, {0.25f, std::log(0.25f)}, {0.5f, std::log(0.5f)}, {1, 0}};
  mypaint_brush_set_mapping_n(brush, MYPAINT_BRUSH_SETTING_RADIUS_LOGARITHMIC,
                              MYPAINT_BRUSH_INPUT_PRESSURE, 4);
  for (int i = 0; i < 4; ++i)
    mypaint_brush_set_mapping_point(brush, MYPAINT_BRUSH_SETTING_RADIUS_LOGARITHMIC,
                                    MYPAINT_BRUSH_INPUT_PRESSURE, i, pts[i][0], pts[i][1]);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_DABS_PER_ACTUAL_RADIUS, 4);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_DABS_PER_BASIC_RADIUS, 0);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_DABS_PER_SECOND, 0);
  mypaint_brush_set_base_value(brush, MYPAINT_BRUSH_SETTING_SLOW_TRACKING, 0);

  for (auto _ : state) {
    for (const auto& stroke : SignatureTrail()) {
      mypaint_brush_reset(brush);
      mypaint_brush_new_stroke(brush);
      for (const Sample& p : stroke) {
        MyPaintRectangle roi;
        mypaint_surface_begin_atomic(surface);
        mypaint_brush_stroke_to(brush, surface, p.x, p.y, p.pressure, 0, 0, 0.005);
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
  mypaint_brush_unref(brush);
  mypaint_surface_unref(surface);
}
BENCHMARK(BM_LibMyPaintTrail)->Unit(benchmark::kMicrosecond);
#endif

// Remembers the time per trail of each benchmark for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        perTrail[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perTrail;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("OMP_NUM_THREADS", "1", 1);  // before libmypaint starts any OpenMP team
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto ink = reporter.perTrail.find("BM_InkEngineTrail");
  const auto mp = reporter.perTrail.find("BM_LibMyPaintTrail");
  if (ink != reporter.perTrail.end() && mp != reporter.perTrail.end() && ink->second > 0)
    std::printf("libmypaint / inkengine time per sample: %.2f (goal: at least 1.00)\n",
                mp->second / ink->second);
  else
    std::printf("libmypaint comparison not run\n");
  return 0;
}
