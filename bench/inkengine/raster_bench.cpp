// Raster library throughput. Each comparison gives the library and the
// reference (Qt's QImage, pixman when built with it) the same bytes and the
// same output size; counters report Mpixel/s or bytes/s.
#include <benchmark/benchmark.h>

#include <QImage>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "KRBase.h"
#include "KRBmp.h"

namespace {

constexpr int kW = 1920, kH = 1080;

void fillNoise(unsigned char* p, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(rng());
}

// A 32-bit picture with smooth gradients and noise, so that filters see
// realistic data.
std::unique_ptr<CKRBmp32> picture32(int w, int h) {
  auto b = std::make_unique<CKRBmp32>(w, h);
  fillNoise(b->bits, size_t(b->stride) * h, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = b->bits + size_t(y) * b->stride + 4 * x;
      p[0] = static_cast<unsigned char>((p[0] & 15) + x * 200 / w);
      p[1] = static_cast<unsigned char>((p[1] & 15) + y * 200 / h);
      p[2] = static_cast<unsigned char>((p[2] & 15) + (x + y) * 100 / (w + h));
      p[3] = 255;
    }
  return b;
}

void mpixels(benchmark::State& st, int64_t perIteration) {
  st.counters["Mpixel/s"] =
      benchmark::Counter(double(perIteration) * st.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_CloneGray(benchmark::State& st) {
  auto src = picture32(kW, kH);
  for (auto _ : st) {
    std::unique_ptr<CKRBmp8> g(src->clone_gray());
    benchmark::DoNotOptimize(g->bits);
  }
  mpixels(st, int64_t{kW} * kH);
}
BENCHMARK(BM_CloneGray)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QtGray(benchmark::State& st) {
  auto src = picture32(kW, kH);
  QImage img(src->bits, kW, kH, src->stride, QImage::Format_ARGB32);
  for (auto _ : st) {
    QImage g = img.convertToFormat(QImage::Format_Grayscale8);
    benchmark::DoNotOptimize(g.constBits());
  }
  mpixels(st, int64_t{kW} * kH);
}
// Qt converts large images on several threads: compared by wall time.
BENCHMARK(BM_QtGray)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ComposeAlpha32(benchmark::State& st) {
  auto src = picture32(kW, kH);
  for (auto _ : st) {
    src->compose_alpha(200);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * int64_t{src->stride} * kH);
}
BENCHMARK(BM_ComposeAlpha32)->Unit(benchmark::kMillisecond);

void BM_ComposeAlpha8(benchmark::State& st) {
  CKRBmp8 b(kW, kH);
  fillNoise(b.bits, size_t(b.stride) * kH, 2);
  for (auto _ : st) {
    b.compose_alpha(200);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * int64_t{b.stride} * kH);
}
BENCHMARK(BM_ComposeAlpha8)->Unit(benchmark::kMillisecond);

void BM_Clone32(benchmark::State& st) {
  auto src = picture32(kW, kH);
  for (auto _ : st) {
    std::unique_ptr<CKRBmp32> c(src->clone());
    benchmark::DoNotOptimize(c->bits);
  }
  st.SetBytesProcessed(st.iterations() * int64_t{src->stride} * kH);
}
BENCHMARK(BM_Clone32)->Unit(benchmark::kMillisecond);

// 1000 mixed sizes (16 B .. 64 KiB), allocated then freed in a shuffled order.
struct AllocPlan {
  std::vector<int> sizes;
  std::vector<int> freeOrder;
  AllocPlan() {
    std::mt19937 rng(3);
    for (int i = 0; i < 1000; ++i) sizes.push_back(16 << (rng() % 13));
    for (int i = 0; i < 1000; ++i) freeOrder.push_back(i);
    std::shuffle(freeOrder.begin(), freeOrder.end(), rng);
  }
};

template <class Alloc, class Free>
void runPlan(benchmark::State& st, Alloc alloc, Free release) {
  static const AllocPlan plan;
  std::vector<void*> ptrs(plan.sizes.size());
  for (auto _ : st) {
    for (size_t i = 0; i < ptrs.size(); ++i) ptrs[i] = alloc(plan.sizes[i]);
    benchmark::DoNotOptimize(ptrs.data());
    for (int i : plan.freeOrder) release(ptrs[i]);
  }
  st.counters["allocations"] = double(plan.sizes.size());
}

void BM_KRAllocFree(benchmark::State& st) { runPlan(st, KRAlloc, KRFree); }
BENCHMARK(BM_KRAllocFree);

void BM_MallocFree(benchmark::State& st) {
  runPlan(
      st, [](int n) { return std::malloc(size_t(n)); }, std::free);
}
BENCHMARK(BM_MallocFree);

}  // namespace

BENCHMARK_MAIN();
