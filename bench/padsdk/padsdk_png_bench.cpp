// ZQGetPng against Qt's PNG writer on the same ink buffer, in one run.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <cmath>
#include <vector>

#include "devsim.h"
#include "zqkvo.h"

namespace {

// A signature-like ink buffer: a few pen strokes drawn through the SDK.
struct Ink {
  int w, h;
  // Four bytes per pixel, rows without padding: 464 x 241 takes 447,296 bytes. The pen engine is
  // handed a raw pointer into this storage, so it must not be resized while the engine is in use.
  std::vector<unsigned char> buf;
  Ink(int width, int height)
      : w(width), h(height), buf(static_cast<std::size_t>(width) * height * 4) {
    devsim_reset();
    devsim_attach_pad(0x8421);
    ZQClose();
    void* e = ZQPenSet(w, h, buf.data(), 0x000000, 3, 3.0f);
    ZQRectangle r{};
    for (int s = 0; s < 8; ++s) {
      ZQBeginStroke(e);
      for (int i = 0; i < 180; ++i) {
        const float t = static_cast<float>(i) / 180.0f;
        // Stroke s starts at 0.08 + 0.11 s of the width and spans a tenth of it, so the last one
        // (s = 7) ends just short of 0.95 w; y stays within 0.2 h to 0.8 h. All points land inside
        // the buffer.
        const float x = w * (0.08f + 0.11f * s + 0.1f * t);
        const float y = h * (0.5f + 0.3f * std::sin(6.28f * t + s));
        ZQStrokePoint(e, x, y, 0.4f + 0.5f * t, &r);
      }
      ZQEndStroke(e, &r);
    }
  }
};

void BM_ZQGetPng(benchmark::State& state) {
  Ink ink(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  int size = 0;
  // A call without an output buffer yields the size, from which the real buffer is allocated with
  // room to spare.
  ZQGetPng(nullptr, &size);
  std::vector<unsigned char> out(static_cast<std::size_t>(size) * 2 + 1024);
  for (auto _ : state) {
    // Capacity goes in through the same pointer, so it is set afresh for each call.
    int n = static_cast<int>(out.size());
    if (ZQGetPng(out.data(), &n) <= 0) {
      state.SkipWithError("ZQGetPng failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["png_bytes"] = size;
  ZQClose();
}

void BM_QtPngWriter(benchmark::State& state) {
  Ink ink(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // The pixels belong to `ink` and outlast the close; the QImage below wraps them without copying.
  ZQClose();
  // B,G,R,A bytes are Qt's ARGB32 word on a little-endian machine.
  const QImage img(ink.buf.data(), ink.w, ink.h, ink.w * 4, QImage::Format_ARGB32);
  qint64 size = 0;
  for (auto _ : state) {
    // A new array per pass, so its growth is part of the measured time.
    QByteArray bytes;
    QBuffer dev(&bytes);
    dev.open(QIODevice::WriteOnly);
    if (!img.save(&dev, "PNG")) {
      state.SkipWithError("QImage::save failed");
      break;
    }
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["png_bytes"] = static_cast<double>(size);
}

// Both writers get the same two sizes, about 18.5 times apart in pixels.
BENCHMARK(BM_ZQGetPng)->Args({464, 241})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QtPngWriter)->Args({464, 241})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
