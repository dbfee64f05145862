// Throughput of ZQSurface::Resample in every interpolation mode, 512 x 512
// -> 256 x 256 and 256 x 256 -> 1024 x 1024 (destination Mpixel/s); of a
// plain two-pass Lanczos3 written here with the engine's weights and edge
// rule (mode 7's work); and of pixman on the same buffers with its nearest,
// bilinear and separable Lanczos3 filters. The closing lines give the time
// ratios where the other side does the same work (pixman for modes 0 and
// 1, the two-pass for mode 7), as medians of the ratios of runs made close
// together, with their range. pixman's separable convolution still weighs
// x-taps times y-taps per destination pixel, so it runs without a ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZQSurface.h"
#include "../common/pairedruns.h"

#ifdef INKENGINE_BENCH_PIXMAN
#include <pixman.h>
#endif

namespace {

struct Size {
  int sw, sh, dw, dh;
};
constexpr Size kSizes[] = {{512, 512, 256, 256}, {256, 256, 1024, 1024}};

// Soft gradients with some detail, the same bytes for every run.
void Paint(ZQSurface& s) {
  for (int y = 0; y < s.Height(); ++y)
    for (int x = 0; x < s.Width(); ++x)
      s.At(x, y) = ZQPixel{static_cast<uint8_t>(x + y), static_cast<uint8_t>(3 * x - y),
                           static_cast<uint8_t>((x * y) >> 4), static_cast<uint8_t>(255 - (x ^ y))};
}

void Count(benchmark::State& state, const Size& z) {
  const double pixels = static_cast<double>(z.dw) * z.dh;
  state.counters["dst_pixels"] = pixels;
  state.counters["Mpixel/s"] = benchmark::Counter(
      pixels * static_cast<double>(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
  pairedruns::stamp(state);
}

// Arguments: mode, size index.
void BM_Resample(benchmark::State& state) {
  const auto mode = static_cast<ZQInterpolationMode>(state.range(0));
  const Size& z = kSizes[state.range(1)];
  ZQSurface src(z.sw, z.sh), dst(z.dw, z.dh);
  Paint(src);
  for (auto _ : state) {
    ZQSurface::Resample(&src, &dst, mode);
    benchmark::DoNotOptimize(dst.Data());
    benchmark::ClobberMemory();
  }
  Count(state, z);
}
BENCHMARK(BM_Resample)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 10, 1), {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The plain two-pass Lanczos3: the engine's weights, 128 * sinc(t) *
// sinc(t / 3) truncated towards zero with pi = 3.1415926, and its taps, six
// from (int)(f - 3) beside p = (int)(j * ratio), a tap outside the source
// taking pixel p. Zero weights are left out; the sums are the engine's, so
// the bytes are too.
int Lanczos3Weight(float d) {
  const double t = std::fabs(static_cast<double>(d));
  if (!(t < 3)) return 0;
  const auto sinc = [](double z) {
    if (z == 0) return 1.0;
    const double a = 3.1415926 * z;
    return std::sin(a) / a;
  };
  return static_cast<int>(128 * sinc(t) * sinc(t / 3));
}

// The non-zero taps of each destination coordinate j: entries first[j] up
// to first[j + 1] of index and weight.
struct AxisTaps {
  std::vector<int> first, index, weight;
};

AxisTaps Lanczos3Taps(int n, int count) {
  AxisTaps t;
  t.first.push_back(0);
  const float ratio = static_cast<float>(n) / static_cast<float>(count);
  for (int j = 0; j < count; ++j) {
    const float position = static_cast<float>(j) * ratio;
    const int whole = static_cast<int>(position);
    const float f = position - static_cast<float>(whole);
    const int p = std::min(whole, n - 1);
    const int o = static_cast<int>(f - 3.0f);
    for (int k = 0; k < 6; ++k) {
      const int w = Lanczos3Weight(static_cast<float>(o + k) - f);
      if (w == 0) continue;
      const int i = p + o + k;
      t.index.push_back(i < 0 || i >= n ? p : i);
      t.weight.push_back(w);
    }
    t.first.push_back(static_cast<int>(t.index.size()));
  }
  return t;
}

// Horizontal pass into `wide` (source height x destination width x 4 sums),
// then the vertical pass into dst, (sum >> 14) clamped to 0..255.
void TwoPassLanczos3(const ZQSurface& src, ZQSurface& dst, std::vector<int32_t>& wide) {
  const int sh = src.Height(), dw = dst.Width(), dh = dst.Height();
  const AxisTaps cols = Lanczos3Taps(src.Width(), dw);
  const AxisTaps rows = Lanczos3Taps(sh, dh);
  for (int y = 0; y < sh; ++y) {
    const uint8_t* in = reinterpret_cast<const uint8_t*>(src.Row(y));
    int32_t* out = &wide[static_cast<size_t>(y) * dw * 4];
    for (int j = 0; j < dw; ++j) {
      int32_t sum[4] = {0, 0, 0, 0};
      for (int k = cols.first[j]; k < cols.first[j + 1]; ++k) {
        const uint8_t* px = in + static_cast<size_t>(cols.index[k]) * 4;
        for (int c = 0; c < 4; ++c) sum[c] += cols.weight[k] * px[c];
      }
      std::memcpy(out + static_cast<size_t>(j) * 4, sum, sizeof sum);
    }
  }
  std::vector<int32_t> line(static_cast<size_t>(dw) * 4);
  for (int i = 0; i < dh; ++i) {
    std::fill(line.begin(), line.end(), 0);
    for (int k = rows.first[i]; k < rows.first[i + 1]; ++k) {
      const int32_t* in = &wide[static_cast<size_t>(rows.index[k]) * dw * 4];
      const int32_t w = rows.weight[k];
      for (size_t b = 0; b < line.size(); ++b) line[b] += w * in[b];
    }
    uint8_t* out = reinterpret_cast<uint8_t*>(dst.Row(i));
    for (size_t b = 0; b < line.size(); ++b)
      out[b] = static_cast<uint8_t>(std::clamp(line[b] >> 14, 0, 255));
  }
}

// Argument: size index. Counts the non-zero taps per destination column
// and row, and whether the bytes are the engine's mode 7.
void BM_TwoPassLanczos3(benchmark::State& state) {
  const Size& z = kSizes[state.range(0)];
  ZQSurface src(z.sw, z.sh), dst(z.dw, z.dh), engine(z.dw, z.dh);
  Paint(src);
  // Allocated once: page faults on a fresh temporary are not resampling.
  std::vector<int32_t> wide(static_cast<size_t>(z.sh) * z.dw * 4);
  for (auto _ : state) {
    TwoPassLanczos3(src, dst, wide);
    benchmark::DoNotOptimize(dst.Data());
    benchmark::ClobberMemory();
  }
  ZQSurface::Resample(&src, &engine, static_cast<ZQInterpolationMode>(7));
  bool same = true;
  for (int y = 0; y < z.dh && same; ++y)
    same = std::memcmp(dst.Row(y), engine.Row(y), static_cast<size_t>(z.dw) * 4) == 0;
  const AxisTaps cols = Lanczos3Taps(z.sw, z.dw), rows = Lanczos3Taps(z.sh, z.dh);
  state.counters["x_taps"] = static_cast<double>(cols.index.size()) / z.dw;
  state.counters["y_taps"] = static_cast<double>(rows.index.size()) / z.dh;
  state.counters["same_bytes"] = same ? 1 : 0;
  Count(state, z);
}
BENCHMARK(BM_TwoPassLanczos3)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

#ifdef INKENGINE_BENCH_PIXMAN
// Arguments: the engine mode whose pixman counterpart runs (0, 1 or 7),
// size index.
void BM_Pixman(benchmark::State& state) {
  const Size& z = kSizes[state.range(1)];
  ZQSurface src(z.sw, z.sh), dst(z.dw, z.dh);
  Paint(src);
  // a8r8g8b8 is the same 32-bit word with alpha in the fourth byte.
  pixman_image_t* s = pixman_image_create_bits(PIXMAN_a8r8g8b8, z.sw, z.sh,
                                               reinterpret_cast<uint32_t*>(src.Data()), z.sw * 4);
  pixman_image_t* d = pixman_image_create_bits(PIXMAN_a8r8g8b8, z.dw, z.dh,
                                               reinterpret_cast<uint32_t*>(dst.Data()), z.dw * 4);
  pixman_transform_t t;
  pixman_transform_init_scale(&t, pixman_double_to_fixed(static_cast<double>(z.sw) / z.dw),
                              pixman_double_to_fixed(static_cast<double>(z.sh) / z.dh));
  pixman_image_set_transform(s, &t);
  pixman_image_set_repeat(s, PIXMAN_REPEAT_PAD);  // edge pixels repeat, as the engine's taps
  int taps = 1;
  switch (state.range(0)) {
    case 0:
      pixman_image_set_filter(s, PIXMAN_FILTER_NEAREST, nullptr, 0);
      break;
    case 1:
      pixman_image_set_filter(s, PIXMAN_FILTER_BILINEAR, nullptr, 0);
      taps = 2;
      break;
    default: {
      // Lanczos3 over three source pixels each side, not widened when
      // shrinking: the engine's six taps per axis.
      int n = 0;
      pixman_fixed_t* params = pixman_filter_create_separable_convolution(
          &n, pixman_double_to_fixed(1.0), pixman_double_to_fixed(1.0), PIXMAN_KERNEL_IMPULSE,
          PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_LANCZOS3, PIXMAN_KERNEL_LANCZOS3, 4, 4);
      taps = pixman_fixed_to_int(params[0]);
      pixman_image_set_filter(s, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n);
      std::free(params);
      break;
    }
  }
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, z.dw, z.dh);
    benchmark::DoNotOptimize(dst.Data());
    benchmark::ClobberMemory();
  }
  state.counters["taps_per_axis"] = taps;
  Count(state, z);
  pixman_image_unref(s);
  pixman_image_unref(d);
}
BENCHMARK(BM_Pixman)->ArgsProduct({{0, 1, 7}, {0, 1}})->Unit(benchmark::kMicrosecond);
#endif

std::string SizeText(const Size& z) {
  char text[64];
  std::snprintf(text, sizeof text, "%dx%d -> %dx%d", z.sw, z.sh, z.dw, z.dh);
  return text;
}

// "<base>/<a>[/<b>]", the run name of a benchmark with its arguments.
std::string RunName(const char* base, int a, int b = -1) {
  char name[64];
  if (b < 0)
    std::snprintf(name, sizeof name, "%s/%d", base, a);
  else
    std::snprintf(name, sizeof name, "%s/%d/%d", base, a, b);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  pairedruns::DefaultRepetitions repetitions(argc, argv, 5);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  pairedruns::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (pairedruns::noteOnlyAggregates(reporter)) return 0;
  // A counter over the repetitions; all 0 where the benchmark did not run.
  const auto counter_of = [&](const std::string& name, const char* counter) {
    return reporter.figure(name, counter).value_or(pairedruns::Spread{});
  };
  for (int size = 0; size < 2; ++size) {
    const std::string size_text = SizeText(kSizes[size]);
    for (int mode : {0, 1}) {
      const auto r =
          reporter.timeRatio(RunName("BM_Pixman", mode, size), RunName("BM_Resample", mode, size));
      if (r)
        std::printf(
            "mode %d, %s: pixman / engine time %.2f (range %.2f-%.2f over %zu pairs of runs; "
            "goal: at least 0.50)\n",
            mode, size_text.c_str(), r->median, r->low, r->high, r->count);
    }
    const std::string anchor = RunName("BM_TwoPassLanczos3", size);
    const auto r = reporter.timeRatio(anchor, RunName("BM_Resample", 7, size));
    if (r)
      std::printf(
          "mode 7, %s: two-pass Lanczos3 / engine time %.2f (range %.2f-%.2f over %zu "
          "pairs of runs; goal: at least 0.50); non-zero taps per column %.2f, per row %.2f "
          "(the engine's horizontal pass runs all six); same bytes: %s\n",
          size_text.c_str(), r->median, r->low, r->high, r->count,
          counter_of(anchor, "x_taps").median, counter_of(anchor, "y_taps").median,
          counter_of(anchor, "same_bytes").low == 1 ? "yes" : "no");
  }
  return 0;
}
