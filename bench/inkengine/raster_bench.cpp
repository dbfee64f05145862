// Raster library throughput. Each comparison gives the library and the
// reference (Qt's QImage, pixman when built with it) the same bytes and the
// same output size; counters report Mpixel/s or bytes/s.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <QSemaphore>
#include <QThreadPool>
#include <QTransform>

#include <cmath>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iconv.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KRBase.h"
#include "KRBmp.h"

#ifdef RASTER_BENCH_PIXMAN
#include <pixman.h>
#endif

namespace {

// Builds deterministic pictures, allocation sizes and UTF-8 text, then times the engine's raster,
// allocator and text-conversion calls beside their counterparts. A typical benchmark prepares its
// buffers first, repeats one call in the timed loop, and turns the iteration count into a rate
// afterwards. Rows meant to be compared share the helpers that fix seeds, output sizes and
// matrices, so changing a helper changes both sides at once. Wrappers handed to Qt and pixman
// borrow the engine bitmap's bytes, which must outlive them. Qt's smooth-scaling rows also pass
// their loop to a pool thread and wait for it.
constexpr int kW = 1920, kH = 1080;

// Keeps the low byte of each mt19937 output. The standard fixes that generator's sequence, so
// equal seeds and lengths give equal bytes in separate benchmarks; this is what lets the 8-bit
// rows rebuild the same input independently.
void fillNoise(unsigned char* p, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(rng());
}

// A 32-bit picture with smooth gradients and noise, so that filters see
// realistic data.
std::unique_ptr<CKRBmp32> picture32(int w, int h) {
  // The caller owns the bitmap. Callers that wrap its bits must keep this pointer alive until the
  // wrapper is gone.
  auto b = std::make_unique<CKRBmp32>(w, h);
  // Covers whole strides, so any padding at the end of a row is initialised too. The widening to
  // size_t comes before the multiplication, so the byte count is not computed in int.
  fillNoise(b->bits, size_t(b->stride) * h, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = b->bits + size_t(y) * b->stride + 4 * x;
      // The noise is cut to 0..15 and the ramp stays below 200, so the sum never wraps: at x =
      // 1919 of 1920 the ramp is 199 and the channel at most 214.
      p[0] = static_cast<unsigned char>((p[0] & 15) + x * 200 / w);
      p[1] = static_cast<unsigned char>((p[1] & 15) + y * 200 / h);
      // The diagonal ramp stops at 99, so this channel reaches 114 at most.
      p[2] = static_cast<unsigned char>((p[2] & 15) + (x + y) * 100 / (w + h));
      p[3] = 255;
    }
  return b;
}

// Call it after the timed loop, when iterations() holds the final count. kIsRate divides the total
// by the measured time, which is wall time for rows registered with UseRealTime and CPU time
// otherwise. A 1920 × 1080 output adds 2.0736 Mpixel per iteration.
void mpixels(benchmark::State& st, int64_t perIteration) {
  st.counters["Mpixel/s"] =
      benchmark::Counter(double(perIteration) * st.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_CloneGray(benchmark::State& st) {
  auto src = picture32(kW, kH);
  for (auto _ : st) {
    // The clone is owned inside the loop body, so its allocation and its release are both part of
    // the measured time, as they are for the QImage in BM_QtGray.
    std::unique_ptr<CKRBmp8> g(src->clone_gray());
    benchmark::DoNotOptimize(g->bits);
  }
  mpixels(st, int64_t{kW} * kH);
}
// Wall time, to match BM_QtGray: a CPU-time figure here could not be set against a conversion
// spread over threads.
BENCHMARK(BM_CloneGray)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QtGray(benchmark::State& st) {
  auto src = picture32(kW, kH);
  // This constructor wraps the buffer without copying it. src is declared first and therefore
  // destroyed last, which keeps the pixels valid for as long as img exists.
  QImage img(src->bits, kW, kH, src->stride, QImage::Format_ARGB32);
  for (auto _ : st) {
    QImage g = img.convertToFormat(QImage::Format_Grayscale8);
    // constBits() reads the pointer without detaching; bits() could add a deep copy to the
    // measurement if the data were shared.
    benchmark::DoNotOptimize(g.constBits());
  }
  mpixels(st, int64_t{kW} * kH);
}
// Qt converts large images on several threads: compared by wall time.
BENCHMARK(BM_QtGray)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ComposeAlpha32(benchmark::State& st) {
  auto src = picture32(kW, kH);
  for (auto _ : st) {
    // The picture is not refilled between iterations, so each call starts from whatever the
    // previous one left in the buffer. Refilling here would put the generator's cost into the
    // timing.
    src->compose_alpha(200);
    benchmark::ClobberMemory();
  }
  // Counts whole strides, so row padding, if there is any, is part of the bytes/s figure.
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
    // Ownership is taken at once, so every iteration frees its copy; the figure covers allocation,
    // copying and release together.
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
    // The shift is 0..12, giving powers of two from 16 << 0 = 16 to 16 << 12 = 65536 bytes.
    for (int i = 0; i < 1000; ++i) sizes.push_back(16 << (rng() % 13));
    for (int i = 0; i < 1000; ++i) freeOrder.push_back(i);
    // Shuffling the indices 0..999 keeps each exactly once, so runPlan releases every block once
    // and none twice. The generator continues from the size draws, so adding a draw above also
    // changes this order.
    std::shuffle(freeOrder.begin(), freeOrder.end(), rng);
  }
};

// One iteration allocates all the blocks and then frees them all, so the reported time covers 1000
// pairs. Both callables are template parameters: alloc takes an int size and release takes the
// pointer it returned.
template <class Alloc, class Free>
void runPlan(benchmark::State& st, Alloc alloc, Free release) {
  // Built on the first call, before timing starts, and kept for later calls. Each instantiation
  // has its own copy, but the fixed seed makes their contents equal.
  static const AllocPlan plan;
  std::vector<void*> ptrs(plan.sizes.size());
  for (auto _ : st) {
    for (size_t i = 0; i < ptrs.size(); ++i) ptrs[i] = alloc(plan.sizes[i]);
    // Lets the pointer array escape, so the compiler cannot prove the blocks unused and remove the
    // malloc and free pairs.
    benchmark::DoNotOptimize(ptrs.data());
    for (int i : plan.freeOrder) release(ptrs[i]);
  }
  // A plain value, not a rate: divide the time per iteration by it to get the cost of one
  // allocation with its release.
  st.counters["allocations"] = double(plan.sizes.size());
}

void BM_KRAllocFree(benchmark::State& st) { runPlan(st, KRAlloc, KRFree); }
BENCHMARK(BM_KRAllocFree);

void BM_MallocFree(benchmark::State& st) {
  runPlan(
      st, [](int n) { return std::malloc(size_t(n)); }, std::free);
}
BENCHMARK(BM_MallocFree);

// ---------------------------------------------------------------------------
// Best-quality scaling against Qt's smooth scaling and pixman's separable box
// convolution, each on one thread, compared by wall time. The engine and
// pixman scale on the calling thread. Qt cuts a large image into pieces for
// the threads of its global thread pool, except when it is called on one of
// those threads: there it scales the whole image on the calling thread. Its
// rows therefore run their timed loop on a thread of that pool. On the
// engine's and Qt's rows `thread_cpu_per_wall` (the timed thread's CPU time
// over the loop's wall time) and `process_cpu_per_wall` (the whole process's)
// show it: both about 1 when one thread did all the work and had a CPU to
// itself.

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU time of the calling thread and of the process against the wall time,
// from construction until report(), both on the calling thread.
class CpuPerWall {
 public:
  // Members are initialised in declaration order, so the wall clock is read last, the same order
  // as in report(). The intervals therefore line up closely.
  CpuPerWall()
      : m_thread(cpuSeconds(CLOCK_THREAD_CPUTIME_ID)),
        m_process(cpuSeconds(CLOCK_PROCESS_CPUTIME_ID)),
        m_wall(std::chrono::steady_clock::now()) {}
  void report(benchmark::State& st) const {
    // CLOCK_THREAD_CPUTIME_ID belongs to whichever thread asks, so a report() from another thread
    // would subtract two unrelated clocks.
    const double thread = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - m_thread;
    const double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - m_process;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_wall).count();
    // Leaves the counters out rather than dividing by zero.
    if (wall <= 0) return;
    // With 0.98 s of thread time and 3.9 s of process time over 1 s of wall time, the counters
    // read 0.98 and 3.9, showing that other threads did much of the work.
    st.counters["thread_cpu_per_wall"] = thread / wall;
    st.counters["process_cpu_per_wall"] = process / wall;
  }

 private:
  double m_thread, m_process;
  std::chrono::steady_clock::time_point m_wall;
};

// Runs `body` on a thread of Qt's global thread pool and waits for it.
template <class Body>
void onQtPoolThread(Body body) {
  QSemaphore done;
  // Capturing by reference is sound only because acquire() below holds this frame until the body
  // has finished. Do not call this from a pool thread: with no other thread free, the task would
  // stay queued while its caller waits.
  QThreadPool::globalInstance()->start([&] {
    body();
    done.release();
  });
  done.acquire();
}

// The cast drops the remaining fraction towards zero, so a factor such as 0.77 is stored slightly
// low, and a negative value has the same magnitude as its positive twin.
KRFIX64 fixOf(double v) { return KRFIX64::raw(static_cast<int64_t>(v * KRFIX64::kOne)); }

int scaledSize(double f, int n) {
  // Adding kOne - 1 before the shift rounds a partial pixel up, taking kOne as 1 << 26 as the
  // shift implies: 0.77 of 1920 is 1478.4 and gives 1479, 0.77 of 1080 is 831.6 and gives 832,
  // while 0.5 of 1920 stays 960.
  return static_cast<int>((fixOf(f).value * n + KRFIX64::kOne - 1) >> 26);
}

void BM_BestScale32(benchmark::State& st) {
  const double f = st.range(0) / 100.0;
  auto src = picture32(kW, kH);
  CKRBmp32 dst(scaledSize(f, kW), scaledSize(f, kH));
  // Created after the picture and the destination, so filling them does not count towards the load
  // figures.
  const CpuPerWall load;
  for (auto _ : st) {
    src->bmp_scale_best_to(fixOf(f), fixOf(f), {0, 0}, &dst);
    benchmark::ClobberMemory();
  }
  load.report(st);
  // Throughput is in destination pixels: at 50 percent that is 960 × 540, not the source's 1920 ×
  // 1080.
  mpixels(st, int64_t{dst.width} * dst.height);
}
// Arguments are percentages. 77 gives sizes that are not whole before rounding, 50 and 200 are
// exact factors of two.
BENCHMARK(BM_BestScale32)
    ->Arg(50)
    ->Arg(77)
    ->Arg(150)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_QtSmooth32(benchmark::State& st) {
  const double f = st.range(0) / 100.0;
  auto src = picture32(kW, kH);
  QImage img(src->bits, kW, kH, src->stride, QImage::Format_ARGB32);
  // The same rounding as the engine's destination, so both sides produce equally many pixels.
  const int w = scaledSize(f, kW), h = scaledSize(f, kH);
  onQtPoolThread([&] {
    // Must be created inside the body: the thread clock has to be that of the pool thread running
    // the loop.
    const CpuPerWall load;
    for (auto _ : st) {
      QImage out = img.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      benchmark::DoNotOptimize(out.constBits());
    }
    load.report(st);
  });
  mpixels(st, int64_t{w} * h);
}
BENCHMARK(BM_QtSmooth32)
    ->Arg(50)
    ->Arg(77)
    ->Arg(150)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BestScale8(benchmark::State& st) {
  CKRBmp8 src(1024, 1024), dst(512, 512);
  fillNoise(src.bits, size_t(src.stride) * 1024, 4);
  const CpuPerWall load;
  for (auto _ : st) {
    src.bmp_scale_best_to(fixOf(0.5), fixOf(0.5), {0, 0}, &dst);
    benchmark::ClobberMemory();
  }
  load.report(st);
  mpixels(st, 512 * 512);
}
BENCHMARK(BM_BestScale8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QtSmooth8(benchmark::State& st) {
  // Size and seed repeat those of BM_BestScale8; change them together, along with BM_PixmanBox8.
  CKRBmp8 src(1024, 1024);
  fillNoise(src.bits, size_t(src.stride) * 1024, 4);
  QImage img(src.bits, 1024, 1024, src.stride, QImage::Format_Grayscale8);
  onQtPoolThread([&] {
    const CpuPerWall load;
    for (auto _ : st) {
      QImage out = img.scaled(512, 512, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      benchmark::DoNotOptimize(out.constBits());
    }
    load.report(st);
  });
  mpixels(st, 512 * 512);
}
BENCHMARK(BM_QtSmooth8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pattern brush's calls: a small pattern scaled to a 52 × 52 dab,
// accumulator allocation included.
void BM_BestPattern(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  CKRBmp8 src(n, n), dst(52, 52, 52);
  fillNoise(src.bits, size_t(src.stride) * n, 5);
  // 52 / 16 = 3.25 enlarges and 52 / 128 = 0.40625 shrinks, so the two arguments cover both
  // directions.
  const KRFIX64 f = KRFIX64::from_int(52) / KRFIX64::from_int(n);
  for (auto _ : st) {
    src.bmp_scale_best_to(f, f, {0, 0}, &dst);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BestPattern)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

#ifdef RASTER_BENCH_PIXMAN
// Borrows bits for the source, so the caller's bitmap must stay alive until this returns. The
// stride is in bytes, and pixman requires a multiple of four even for 8-bit formats.
void pixmanBox(benchmark::State& st, pixman_format_code_t fmt, unsigned char* bits, int w, int h,
               int stride, int dw, int dh, double f) {
  pixman_image_t* src =
      pixman_image_create_bits(fmt, w, h, reinterpret_cast<uint32_t*>(bits), stride);
  // With null bits pixman allocates the pixels itself and frees them at the last unref.
  pixman_image_t* dst = pixman_image_create_bits(fmt, dw, dh, nullptr, 0);
  pixman_transform_t t;
  // pixman's transform leads from destination to source, hence the reciprocal: f = 0.5 gives a
  // step of 2 source pixels, and 0.77 gives about 1.2987 in 16.16 fixed point.
  pixman_transform_init_scale(&t, pixman_double_to_fixed(1 / f), pixman_double_to_fixed(1 / f));
  pixman_image_set_transform(src, &t);
  int n = 0;
  pixman_fixed_t* params = pixman_filter_create_separable_convolution(
      &n, pixman_double_to_fixed(1 / f), pixman_double_to_fixed(1 / f), PIXMAN_KERNEL_BOX,
      PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, 1, 1);
  pixman_image_set_filter(src, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n);
  // pixman_image_set_filter keeps its own copy of the parameters, so the array can go before the
  // loop runs.
  free(params);
  for (auto _ : st) {
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, dw, dh);
    benchmark::ClobberMemory();
  }
  mpixels(st, int64_t{dw} * dh);
  pixman_image_unref(src);
  pixman_image_unref(dst);
}

void BM_PixmanBox32(benchmark::State& st) {
  const double f = st.range(0) / 100.0;
  auto src = picture32(kW, kH);
  pixmanBox(st, PIXMAN_a8r8g8b8, src->bits, kW, kH, src->stride, scaledSize(f, kW),
            scaledSize(f, kH), f);
}
BENCHMARK(BM_PixmanBox32)->Arg(50)->Arg(77)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PixmanBox8(benchmark::State& st) {
  CKRBmp8 src(1024, 1024);
  fillNoise(src.bits, size_t(src.stride) * 1024, 4);
  pixmanBox(st, PIXMAN_a8, src.bits, 1024, 1024, src.stride, 512, 512, 0.5);
}
BENCHMARK(BM_PixmanBox8)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// ---------------------------------------------------------------------------
// Affine transform: 1024 × 1024 rotated by 30 degrees and scaled by 0.8 into
// a 1024 × 1024 destination, against pixman's bilinear filter and QPainter.

constexpr double kAngle = 3.14159265358979 / 6, kZoom = 0.8;

// The elements are in QTransform's order, so x' = c·x - s·y + 300 and y' = s·x + c·y - 100, with c
// about 0.693 and s = 0.4. The offsets keep the picture roughly centred: source (512, 512) lands
// near (450, 460).
_KRMATRIX benchMatrix() {
  const double c = std::cos(kAngle) * kZoom, s = std::sin(kAngle) * kZoom;
  return {fixOf(c), fixOf(s), fixOf(-s), fixOf(c), fixOf(300), fixOf(-100)};
}

void BM_Transform32(benchmark::State& st) {
  auto src = picture32(1024, 1024);
  CKRBmp32 dst(1024, 1024);
  const _KRMATRIX m = benchMatrix();
  for (auto _ : st) {
    src->bmp_transform_to(m, {0, 0}, &dst);
    benchmark::ClobberMemory();
  }
  // Counts the whole destination, including parts the rotated picture does not reach: destination
  // (0, 0) corresponds to about (-262, 296) in the source.
  mpixels(st, 1024 * 1024);
}
BENCHMARK(BM_Transform32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Transform8(benchmark::State& st) {
  CKRBmp8 src(1024, 1024), dst(1024, 1024);
  fillNoise(src.bits, size_t(src.stride) * 1024, 6);
  const _KRMATRIX m = benchMatrix();
  for (auto _ : st) {
    src.bmp_transform_to(m, {0, 0}, &dst);
    benchmark::ClobberMemory();
  }
  mpixels(st, 1024 * 1024);
}
BENCHMARK(BM_Transform8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QPainterTransform32(benchmark::State& st) {
  auto src = picture32(1024, 1024);
  QImage img(src->bits, 1024, 1024, src->stride, QImage::Format_ARGB32);
  QImage out(1024, 1024, QImage::Format_ARGB32);
  const double c = std::cos(kAngle) * kZoom, s = std::sin(kAngle) * kZoom;
  // Must stay equal to benchMatrix() and to the matrix that pixmanAffine inverts, or the rows stop
  // drawing the same picture.
  const QTransform t(c, s, -s, c, 300, -100);
  for (auto _ : st) {
    QPainter p(&out);
    // Source mode replaces destination pixels; the default SourceOver would blend with what the
    // previous iteration drew.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setTransform(t);
    p.drawImage(0, 0, img);
    // Ends painting before the image is read, and keeps any work done at that point inside the
    // timing.
    p.end();
    benchmark::DoNotOptimize(out.constBits());
  }
  mpixels(st, 1024 * 1024);
}
BENCHMARK(BM_QPainterTransform32)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef RASTER_BENCH_PIXMAN
void pixmanAffine(benchmark::State& st, pixman_format_code_t fmt, unsigned char* bits, int stride) {
  pixman_image_t* src =
      pixman_image_create_bits(fmt, 1024, 1024, reinterpret_cast<uint32_t*>(bits), stride);
  pixman_image_t* dst = pixman_image_create_bits(fmt, 1024, 1024, nullptr, 0);
  // pixman maps destination to source: the inverse of the forward matrix.
  const double c = std::cos(kAngle) * kZoom, s = std::sin(kAngle) * kZoom, det = c * c + s * s;
  // det is the squared zoom, 0.64, so ic is about 1.083 and is = 0.625. The third column undoes
  // the translation, about -262.26 and 295.75: destination (300, -100) then leads back to source
  // (0, 0).
  const double ic = c / det, is = s / det;
  pixman_f_transform_t ft = {
      {{ic, is, -(ic * 300 + is * -100)}, {-is, ic, -(-is * 300 + ic * -100)}, {0, 0, 1}}};
  pixman_transform_t t;
  pixman_transform_from_pixman_f_transform(&t, &ft);
  pixman_image_set_transform(src, &t);
  pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  for (auto _ : st) {
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, 1024, 1024);
    benchmark::ClobberMemory();
  }
  mpixels(st, 1024 * 1024);
  pixman_image_unref(src);
  pixman_image_unref(dst);
}

void BM_PixmanTransform32(benchmark::State& st) {
  auto src = picture32(1024, 1024);
  pixmanAffine(st, PIXMAN_a8r8g8b8, src->bits, src->stride);
}
BENCHMARK(BM_PixmanTransform32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PixmanTransform8(benchmark::State& st) {
  CKRBmp8 src(1024, 1024);
  fillNoise(src.bits, size_t(src.stride) * 1024, 6);
  pixmanAffine(st, PIXMAN_a8, src.bits, src.stride);
}
BENCHMARK(BM_PixmanTransform8)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// ---------------------------------------------------------------------------
// UTF-8 <-> UCS-4 over 1 MiB of mixed text (ASCII, 2-, 3- and 4-byte
// sequences), against glibc's iconv on the same text.

const std::string& mixedUtf8() {
  static const std::string text = [] {
    std::string t;
    std::mt19937 rng(7);
    const char* pieces[] = {"signature ", "\xC3\xA9t\xC3\xA9 ", "\xE2\x82\xAC\xE4\xB8\xAD ",
                            "\xF0\x9F\x98\x80 "};
    while (t.size() < (1u << 20)) t += pieces[rng() % 4];
    return t;
  }();
  return text;
}

void BM_CvtLtou(benchmark::State& st) {
  const std::string& t = mixedUtf8();
  // A code point takes at least one UTF-8 byte, so the byte count bounds the number of elements;
  // one more is spare.
  std::vector<unsigned> out(t.size() + 1);
  for (auto _ : st) benchmark::DoNotOptimize(cvt_ltou(t.c_str(), out.data(), int(t.size())));
  st.SetBytesProcessed(st.iterations() * int64_t(t.size()));
}
BENCHMARK(BM_CvtLtou)->Unit(benchmark::kMillisecond);

void BM_IconvToUcs4(benchmark::State& st) {
  const std::string& t = mixedUtf8();
  std::vector<wchar_t> out(t.size() + 1);
  iconv_t cd = iconv_open("WCHAR_T", "UTF-8");
  for (auto _ : st) {
    // iconv moves both pointers and lowers both counts, so all four are set again per iteration;
    // otherwise the second pass would find no input. The cast only meets iconv's signature, as the
    // input is not written.
    char* in = const_cast<char*>(t.data());
    size_t inLeft = t.size(), outLeft = out.size() * sizeof(wchar_t);
    char* o = reinterpret_cast<char*>(out.data());
    iconv(cd, &in, &inLeft, &o, &outLeft);
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(cd);
  st.SetBytesProcessed(st.iterations() * int64_t(t.size()));
}
BENCHMARK(BM_IconvToUcs4)->Unit(benchmark::kMillisecond);

void BM_CvtUtol(benchmark::State& st) {
  const std::string& t = mixedUtf8();
  std::vector<unsigned> ucs(t.size() + 1);
  // Prepares the input outside the timing. The rate below still counts UTF-8 bytes, so both
  // directions use the same unit.
  cvt_ltou(t.c_str(), ucs.data(), int(t.size()));
  std::vector<char> out(t.size() + 8);
  for (auto _ : st) benchmark::DoNotOptimize(cvt_utol(ucs.data(), out.data(), int(t.size())));
  st.SetBytesProcessed(st.iterations() * int64_t(t.size()));
}
BENCHMARK(BM_CvtUtol)->Unit(benchmark::kMillisecond);

void BM_IconvFromUcs4(benchmark::State& st) {
  const std::string& t = mixedUtf8();
  std::vector<unsigned> ucs(t.size() + 1);
  const int n = cvt_ltou(t.c_str(), ucs.data(), int(t.size()));
  std::vector<char> out(t.size() + 8);
  iconv_t cd = iconv_open("UTF-8", "WCHAR_T");
  for (auto _ : st) {
    char* in = reinterpret_cast<char*>(ucs.data());
    // iconv counts bytes, not elements: n code points of four bytes each, matching glibc's 32-bit
    // wchar_t.
    size_t inLeft = size_t(n) * 4, outLeft = out.size();
    char* o = out.data();
    iconv(cd, &in, &inLeft, &o, &outLeft);
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(cd);
  st.SetBytesProcessed(st.iterations() * int64_t(t.size()));
}
BENCHMARK(BM_IconvFromUcs4)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Fast and normal scaling against pixman's nearest and bilinear filters and
// Qt's fast scaling.

void BM_FastScale32(benchmark::State& st) {
  const double f = st.range(0) / 100.0;
  auto src = picture32(kW, kH);
  CKRBmp32 dst(scaledSize(f, kW), scaledSize(f, kH));
  for (auto _ : st) {
    src->bmp_scale_fast_to(fixOf(f), fixOf(f), {0, 0}, &dst);
    benchmark::ClobberMemory();
  }
  mpixels(st, int64_t{dst.width} * dst.height);
}
BENCHMARK(BM_FastScale32)
    ->Arg(50)
    ->Arg(150)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_NormalScale32(benchmark::State& st) {
  const double f = st.range(0) / 100.0;
  auto src = picture32(kW, kH);
  CKRBmp32 dst(scaledSize(f, kW), scaledSize(f, kH));
  for (auto _ : st) {
    src->bmp_scale_normal_to(fixOf(f), fixOf(f), {0, 0}, &dst);
    benchmark::ClobberMemory();
  }
  mpixels(st, int64_t{dst.width} * dst.height);
}
BENCHMARK(BM_NormalScale32)
    ->Arg(50)
    ->Arg(150)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_QtFast32(benchmark::State& st) {
  const double f = st.range(0) / 100.0;
  auto src = picture32(kW, kH);
  QImage img(src->bits, kW, kH, src->stride, QImage::Format_ARGB32);
  const int w = scaledSize(f, kW), h = scaledSize(f, kH);
  for (auto _ : st) {
    QImage out = img.scaled(w, h, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    benchmark::DoNotOptimize(out.constBits());
  }
  mpixels(st, int64_t{w} * h);
}
BENCHMARK(BM_QtFast32)->Arg(50)->Arg(150)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef RASTER_BENCH_PIXMAN
// Both filters share this setup, so their rows differ only in the sampling. These filters take no
// parameters, hence the null array and zero count.
void pixmanScale(benchmark::State& st, pixman_filter_t filter) {
  const double f = st.range(0) / 100.0;
  auto src = picture32(kW, kH);
  const int w = scaledSize(f, kW), h = scaledSize(f, kH);
  pixman_image_t* s = pixman_image_create_bits(PIXMAN_a8r8g8b8, kW, kH,
                                               reinterpret_cast<uint32_t*>(src->bits), src->stride);
  pixman_image_t* d = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, nullptr, 0);
  pixman_transform_t t;
  pixman_transform_init_scale(&t, pixman_double_to_fixed(1 / f), pixman_double_to_fixed(1 / f));
  pixman_image_set_transform(s, &t);
  pixman_image_set_filter(s, filter, nullptr, 0);
  for (auto _ : st) {
    pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, w, h);
    benchmark::ClobberMemory();
  }
  mpixels(st, int64_t{w} * h);
  // Released before src goes out of scope, because s still points into its pixels.
  pixman_image_unref(s);
  pixman_image_unref(d);
}
void BM_PixmanNearest32(benchmark::State& st) { pixmanScale(st, PIXMAN_FILTER_NEAREST); }
BENCHMARK(BM_PixmanNearest32)
    ->Arg(50)
    ->Arg(150)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
void BM_PixmanBilinear32(benchmark::State& st) { pixmanScale(st, PIXMAN_FILTER_BILINEAR); }
BENCHMARK(BM_PixmanBilinear32)
    ->Arg(50)
    ->Arg(150)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

}  // namespace

// Stands outside the unnamed namespace because it defines main, which parses the benchmark flags
// and runs what the BENCHMARK lines registered. Arguments become part of the name to filter on, as
// in BM_BestScale32/77/real_time.
BENCHMARK_MAIN();
