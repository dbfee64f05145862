// Scanner library speed: the quality score per frame size, the window
// filters at small and large radius, the rectification, and the capture
// latency through the simulator answering at once, split into the
// simulator's time and the library's own.
#include <benchmark/benchmark.h>
#include <devsim.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/capturesplit.h"
#include "bexvornprint.h"
#include "quality.h"
#include "rectify.h"
#include "synthfinger.h"

namespace {

std::vector<std::uint8_t> finger(int w, int h) {
  devsim::FingerParams p;
  p.width = w;
  p.height = h;
  return devsim::synthFinger(p);
}

// Both sizes score the same kind of frame; pixels/s shows the scaling.
void BM_ImgQuality(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto img = finger(w, h);
  int score = 0;
  for (auto _ : state) {
    BEXFPSCAN_ImgQuality(w, h, img.data(), &score);
    benchmark::DoNotOptimize(score);
  }
  state.counters["score"] = score;
  state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_ImgQuality)->Args({256, 360})->Args({300, 400})->Unit(benchmark::kMillisecond);

// Same frame, radius 4 and radius 128: the cost must not follow the radius.
void BM_NormalizeImage(benchmark::State& state) {
  const int w = 256, h = 360, r = static_cast<int>(state.range(0));
  auto src = finger(w, h);
  ByteImage* i = CreateByteImage(w, h);
  ByteImage* n = CreateByteImage(w, h);
  StretchImageFromLinear(src.data(), w, h, i);
  for (auto _ : state) {
    CopyByteImage(n, i);
    NormalizeImage(n, i, r);
    benchmark::DoNotOptimize(n->data[0]);
  }
  state.SetItemsProcessed(state.iterations() * w * h);
  FreeImage(i);
  FreeImage(n);
}
BENCHMARK(BM_NormalizeImage)->Arg(4)->Arg(128)->Unit(benchmark::kMicrosecond);

void BM_Rectify300x400(benchmark::State& state) {
  auto raw = devsim::codedFrame(800, 600);
  std::vector<std::uint8_t> params(256, 0), out(300 * 400);
  const int c[8] = {149, 199, 151, 199, 149, 201, 151, 201};
  const int at[4] = {0, 8, 24, 32};
  for (int k = 0; k < 4; ++k) {
    params[at[k] + 1] = static_cast<std::uint8_t>(c[2 * k]);
    params[at[k] + 3] = static_cast<std::uint8_t>(c[2 * k + 1]);
  }
  for (auto _ : state) {
    std::fill(out.begin(), out.end(), 0);
    FPDEV_ReadFM_ImgRectifyWithInWH_MCU(raw.data(), 800, 600, out.data(), params.data(), 300, 400);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Rectify300x400)->Unit(benchmark::kMicrosecond);

// One capture per iteration of a synthetic finger, written to a file before
// the timing so that the simulator copies it instead of drawing it; per
// capture the whole time, the simulator's share and the library's own
// (p50/p99), beside the bytes moved.
void BM_Capture(benchmark::State& state) {
  const bool quorin = state.range(0) != 0;
  devsim_reset();
  char* r = devsim_command(quorin ? "attach-scanner 28ED 1024" : "attach-scanner 28ED 2043");
  const int dev = std::atoi(r);
  devsim_free(r);
  // The sensor's raw frame: the library rectifies the 800 x 600 one itself.
  const capturesplit::FrameFile frame(quorin ? finger(800, 600) : finger(256, 360));
  if (!capturesplit::queueFrameFile(dev, frame)) {
    state.SkipWithError("frame file not taken");
    return;
  }
  BEXFPSCAN_GlobalInit();
  BEXDEV_HANDLE h = nullptr;
  if (BEXFPSCAN_OpenDevice(&h, 0) != 0) {
    state.SkipWithError("open failed");
    BEXFPSCAN_GlobalFree();
    return;
  }
  int w, hh, dpi;
  BEXFPSCAN_GetImageInfo(h, &w, &hh, &dpi);
  std::vector<std::uint8_t> img(static_cast<std::size_t>(w) * hh);
  devsim_transcript_clear();
  capturesplit::Split split;
  for (auto _ : state) {
    split.start();
    int rc = BEXFPSCAN_CaptureRawData(h, 8, img.data());
    split.stop();
    if (rc != 0) state.SkipWithError("capture failed");
    state.PauseTiming();
    split.countBytes();
    devsim_transcript_clear();
    state.ResumeTiming();
  }
  split.report(state);
  BEXFPSCAN_CloseDevice(&h);
  BEXFPSCAN_GlobalFree();
}
BENCHMARK(BM_Capture)->Arg(0)->Arg(1)->ArgName("quorin")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
