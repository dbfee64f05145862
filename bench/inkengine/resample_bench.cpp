// Throughput of ZQSurface::Resample in every interpolation mode, 512 x 512
// -> 256 x 256 and 256 x 256 -> 1024 x 1024 (destination Mpixel/s), and of
// pixman on the same buffers with its nearest, bilinear and separable
// Lanczos3 filters (six taps per axis, as mode 7), with the time ratios
// printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "ZQSurface.h"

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

// Remembers the time per call of each run for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        perCall[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perCall;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool any = false;
  for (int mode : {0, 1, 7})
    for (int size = 0; size < 2; ++size) {
      std::string args = "/";
      args += std::to_string(mode);
      args += '/';
      args += std::to_string(size);
      const auto ours = reporter.perCall.find("BM_Resample" + args);
      const auto theirs = reporter.perCall.find("BM_Pixman" + args);
      if (ours == reporter.perCall.end() || theirs == reporter.perCall.end() || ours->second <= 0)
        continue;
      const Size& z = kSizes[size];
      std::printf("mode %d, %dx%d -> %dx%d: pixman / engine time %.2f (goal: at least 0.50)\n",
                  mode, z.sw, z.sh, z.dw, z.dh, theirs->second / ours->second);
      any = true;
    }
  if (!any) std::printf("pixman comparison not run\n");
  return 0;
}
