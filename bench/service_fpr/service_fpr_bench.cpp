// Per-frame work of the capture thread on a 256 x 360 frame: from the kept
// frame to the finished window image, tinted or not, for both readers. Both
// paths get the same frame; each run counts the frames it built.
#include <benchmark/benchmark.h>

#include <QImage>
#include <cstring>
#include <vector>

#include "fprbmp.h"
#include "fprimage.h"

extern "C" int LIVESCAN_VENDOR_ChangeImageColorAndEllipse(unsigned char*, int, int, unsigned char*,
                                                          int*);

namespace {

constexpr int kW = 256, kH = 360;

// A frame with a finger-like blob of greys in the middle.
std::vector<unsigned char> grey() {
  std::vector<unsigned char> px(kW * kH, 255);
  for (int y = 60; y < 300; ++y)
    for (int x = 40; x < 216; ++x)
      px[y * kW + x] = static_cast<unsigned char>((x * 7 + y * 3) % 200);
  return px;
}

void build(benchmark::State& state, int type, bool tinted) {
  const std::vector<unsigned char> pixels = grey();
  std::vector<unsigned char> source(kW * kH + kFprBmpHeaderSize);
  if (type == inkserve::kFprCaptureLibrary)
    SaveFprBmp(source.data(), const_cast<unsigned char*>(pixels.data()), kW, kH);
  else
    std::memcpy(source.data(), pixels.data(), pixels.size());
  std::vector<unsigned char> kept(source.size());
  inkserve::TintFunction tint = tinted ? LIVESCAN_VENDOR_ChangeImageColorAndEllipse : nullptr;
  int64_t frames = 0;
  for (auto _ : state) {
    kept = source;  // the thread's copy of the chosen frame
    const std::vector<uint32_t> argb = inkserve::fingerprintArgb(type, kept.data(), kW, kH, tint);
    QImage image(kW, kH, QImage::Format_ARGB32);
    for (int y = 0; y < kH; ++y)
      std::memcpy(image.scanLine(y), argb.data() + y * kW, kW * sizeof(uint32_t));
    benchmark::DoNotOptimize(image.constBits());
    ++frames;
  }
  state.counters["frames"] = static_cast<double>(frames);
}

void BM_CaptureLibraryTinted(benchmark::State& s) { build(s, inkserve::kFprCaptureLibrary, true); }
void BM_CaptureLibraryFallback(benchmark::State& s) {
  build(s, inkserve::kFprCaptureLibrary, false);
}
void BM_ScannerTinted(benchmark::State& s) { build(s, inkserve::kFprScanner, true); }
void BM_ScannerFallback(benchmark::State& s) { build(s, inkserve::kFprScanner, false); }

BENCHMARK(BM_CaptureLibraryTinted)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureLibraryFallback)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScannerTinted)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScannerFallback)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
