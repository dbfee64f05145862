// Capture library speed: ProImageE per sensor size on the same kind of
// frame, and LIVESCAN_GetFPBmpData_Red through the simulator answering at
// once in each transport form (p50/p99), split into the simulator's time and
// the library's own.
#include <benchmark/benchmark.h>
#include <devsim.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../common/capturesplit.h"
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
// A synthetic finger is written to a file before the timing, so that the
// simulator copies it instead of drawing it for every capture; per capture
// the whole time, the simulator's share and the library's own (p50/p99),
// beside the bytes moved.
void BM_Capture(benchmark::State& state) {
  static const char* forms[] = {"attach-module", "attach-module mps=64", "attach-module form=bulk"};
  devsim_reset();
  setFpSleep(noSleep);
  char* r = devsim_command(forms[state.range(0)]);
  const int dev = std::atoi(r);
  devsim_free(r);
  const capturesplit::FrameFile frame(devsim::synthFinger(devsim::FingerParams{}));
  if (!capturesplit::queueFrameFile(dev, frame)) {
    state.SkipWithError("frame file not taken");
    return;
  }
  if (LIVESCAN_Init() != 1) {
    state.SkipWithError("init failed");
    return;
  }
  std::vector<std::uint8_t> out(256 * 360 + 1078);
  devsim_transcript_clear();
  capturesplit::Split split;
  for (auto _ : state) {
    split.start();
    const int rc = LIVESCAN_GetFPBmpData_Red(0, out.data());
    split.stop();
    if (rc != 1) state.SkipWithError("capture failed");
    state.PauseTiming();
    split.countBytes();
    devsim_transcript_clear();
    state.ResumeTiming();
  }
  split.report(state);
  LIVESCAN_Close();
}
BENCHMARK(BM_Capture)->Arg(0)->Arg(1)->Arg(2)->ArgName("form")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
