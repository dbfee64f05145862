// Capture library speed: ProImageE per sensor size on the same kind of
// frame, and LIVESCAN_GetFPBmpData_Red through the simulator answering at
// once in each transport form (p50/p99).
#include <benchmark/benchmark.h>
#include <devsim.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fp_img_pre.h"
#include "fp_usb_util.h"
#include "synthfinger.h"
#include "whorlkit.h"

namespace {

void BM_ProImageE(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  devsim::FingerParams p;
  p.width = w;
  p.height = h;
  const auto frame = devsim::synthFinger(p);
  std::vector<std::uint8_t> img(frame.size());
  int persent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    img = frame;
    state.ResumeTiming();
    persent = ProImageE(img.data(), w, h, 100);
    benchmark::DoNotOptimize(img.data());
  }
  state.counters["persent"] = persent;
  state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_ProImageE)
    ->Args({256, 360})
    ->Args({208, 288})
    ->Args({192, 192})
    ->Unit(benchmark::kMillisecond);

void noSleep(int) {}

// 0: report form, 512-byte reports; 1: report form, 64-byte; 2: bulk form.
void BM_Capture(benchmark::State& state) {
  static const char* forms[] = {"attach-module", "attach-module mps=64", "attach-module form=bulk"};
  devsim_reset();
  setFpSleep(noSleep);
  devsim_free(devsim_command(forms[state.range(0)]));
  if (LIVESCAN_Init() != 1) {
    state.SkipWithError("init failed");
    return;
  }
  std::vector<std::uint8_t> out(256 * 360 + 1078);
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    LIVESCAN_GetFPBmpData_Red(0, out.data());
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    devsim_transcript_clear();
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  LIVESCAN_Close();
}
BENCHMARK(BM_Capture)->Arg(0)->Arg(1)->Arg(2)->ArgName("form")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
