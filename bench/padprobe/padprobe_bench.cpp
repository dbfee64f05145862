// padprobe's ink road at the pen's full speed: a devsim stroke of 200
// reports per second for 10 s, through the device layer's reader, the queued
// hop to the GUI thread, the ink engine and the copy into the window image,
// until a paint of the ink widget has flushed the record's ink to the X
// server.
//
//   FullScreenPen/copy:0  the handwriting test on the 1920 x 1080 second
//                         screen, copying the whole 1920 x 1030 buffer and
//                         repainting the dialog for every record
//   FullScreenPen/copy:1  the same, copying and repainting only the
//                         rectangle the engine reports as changed
//   SignPadPen            a sign pad drawn into the main window's
//                         400 x 250 ink view
//
// Counters (the goal: dropped 0, backlog_max <= 2, p99 <= 10 ms,
// gui_share <= 10 % of wall):
//   p50_ms / p99_ms   the report's due time at the simulated pad until the
//                     end of the first GUI event that painted the ink
//                     widget after the record was handled; only records
//                     that changed ink are timed (both copies time the same
//                     records)
//   timed, unpainted  records timed, and records whose ink was never painted
//   records, dropped  records handled by the window, reports sent less that
//   backlog_max       records queued for the GUI thread, counted when it
//                     takes one (1: the one it takes)
//   gui_us_per_record GUI thread time per record: wall time in event
//                     delivery, and CPU time (gui_cpu_us_per_record)
//   gui_share         GUI event-delivery time / wall time of the stroke
//   image_equals_buffer  1 when the window image holds the ink buffer's
//                     bytes after the last record
//
// Run it alone: `build/release/bench/padprobe_bench`. It starts its own
// Xvfb with two separate screens (1280 x 800 and 1920 x 1080).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "devsim.h"
#include "mainwindow.h"
#include "signextenddlg.h"
#include "../common/percentile.h"

extern char** environ;

namespace {

using namespace padprobe;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 200;                   // reports per second
constexpr int kStrokes = 10;                 // strokes of 1 s each
constexpr int kPointsPerStroke = kRate - 1;  // and the leave report
constexpr int kReports = kStrokes * (kPointsPerStroke + 1);

class BenchWindow : public MainWindow {
 public:
  void showMessage(const QString& title, const QString& text) override {
    boxes << title + "|" + text;
  }
  QStringList boxes;
};

std::atomic<int> g_posted{0};

// Registered after the window's listener: the device layer calls it first,
// just before the listener queues the record.
int countPosted(TOUCH_INFO) {
  g_posted.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// What one stroke run saw. Records are numbered in arrival order, which is
// the order the pad sent its reports in.
struct Probe {
  QObject* window = nullptr;  // gets the records as queued calls
  QObject* inkWidget = nullptr;
  std::vector<Clock::time_point> due;  // per report
  std::vector<char> changed;           // per handled record
  std::vector<double> latencyMs;
  std::size_t handled = 0, paintedUpTo = 0, committed = 0;
  int backlogMax = 0;
  Clock::duration busy{};
  Clock::time_point lastHandled;
};

// Times every event delivery of the GUI thread and watches the records and
// the ink widget's paints.
class BenchApp : public QApplication {
 public:
  using QApplication::QApplication;
  Probe* probe = nullptr;

  bool notify(QObject* o, QEvent* e) override {
    Probe* p = probe;
    if (p == nullptr) return QApplication::notify(o, e);
    const bool outer = depth_ == 0;
    const Clock::time_point start = outer ? Clock::now() : Clock::time_point{};
    const bool record = o == p->window && e->type() == QEvent::MetaCall;
    if (record) {
      const int queued = g_posted.load(std::memory_order_relaxed) - int(p->handled);
      p->backlogMax = std::max(p->backlogMax, queued);
      g_rect = ZQRectangle{};
    }
    if (e->type() == QEvent::Paint && o == p->inkWidget) p->paintedUpTo = p->handled;
    ++depth_;
    const bool r = QApplication::notify(o, e);
    --depth_;
    if (record) {
      p->changed.push_back(!g_rect.IsEmpty());
      ++p->handled;
      p->lastHandled = Clock::now();
    }
    if (outer) {
      // The ink is on the X server once the outermost event, which flushes
      // the backing store after painting, is done.
      const Clock::time_point end = Clock::now();
      p->busy += end - start;
      for (; p->committed < p->paintedUpTo; ++p->committed) {
        const std::size_t i = p->committed;
        if (p->changed[i] && i < p->due.size())
          p->latencyMs.push_back(
              std::chrono::duration<double, std::milli>(end - p->due[i]).count());
      }
    }
    return r;
  }

 private:
  int depth_ = 0;
};

BenchApp* g_app = nullptr;

void runFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the event loop until `done` or the deadline.
template <typename F>
bool runUntil(F done, Clock::time_point deadline) {
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done() || Clock::now() > deadline) loop.quit();
  });
  poll.start();
  if (!done()) loop.exec();
  return done();
}

// One stroke run: `strokes` (raw points) played back to back at 200 reports
// per second; `inkWidget` is the widget whose paint shows the ink.
void playAndMeasure(benchmark::State& state, int dev, BenchWindow& w, QWidget* inkWidget,
                    const std::vector<std::vector<devsim_point>>& strokes,
                    const std::function<bool()>& imageEqualsBuffer = {}) {
  if (RegisterTouchInfoCallBack(countPosted) != 0) {
    state.SkipWithError("cannot count the records");
    return;
  }
  Probe p;
  p.window = &w;
  p.inkWidget = inkWidget;
  g_posted = 0;
  g_app->probe = &p;
  const double cpu0 = threadCpuUs();
  // The first report is due when the first stroke is queued; the rest follow
  // every 5 ms, the strokes back to back.
  const Clock::time_point t0 = Clock::now();
  for (const auto& s : strokes) devsim_stroke(dev, s.data(), s.size(), kRate);
  for (int i = 0; i < kReports; ++i) p.due.push_back(t0 + std::chrono::microseconds(5000) * i);
  const Clock::time_point end = t0 + std::chrono::seconds(kStrokes + 5);
  runUntil([&] { return p.handled >= std::size_t(kReports); }, end);
  const Clock::time_point lastRecord = p.lastHandled;
  // The last record's paint.
  runUntil([&] { return p.committed >= p.handled; }, Clock::now() + std::chrono::seconds(1));
  const double cpu = threadCpuUs() - cpu0;
  g_app->probe = nullptr;
  UnregisterTouchInfoCallBack(countPosted);

  const double wall = std::chrono::duration<double>(lastRecord - t0).count();
  const double busy = std::chrono::duration<double>(p.busy).count();
  std::size_t timed = 0;
  for (std::size_t i = 0; i < p.committed; ++i) timed += p.changed[i] != 0;
  std::size_t changedTotal = 0;
  for (char c : p.changed) changedTotal += c != 0;
  state.SetIterationTime(wall);
  const bool none = p.latencyMs.empty();  // -1: nothing was timed
  state.counters["p50_ms"] = none ? -1 : percentile(p.latencyMs, 0.50);
  state.counters["p99_ms"] = none ? -1 : percentile(p.latencyMs, 0.99);
  state.counters["max_ms"] = none ? -1 : percentile(p.latencyMs, 1.0);
  state.counters["timed"] = double(timed);
  state.counters["unpainted"] = double(changedTotal - timed);
  state.counters["records"] = double(p.handled);
  state.counters["dropped"] = double(kReports) - double(p.handled);
  state.counters["backlog_max"] = p.backlogMax;
  state.counters["gui_us_per_record"] = p.handled ? busy * 1e6 / double(p.handled) : 0;
  state.counters["gui_cpu_us_per_record"] = p.handled ? cpu / double(p.handled) : 0;
  state.counters["gui_share"] = wall > 0 ? busy / wall : 0;
  if (imageEqualsBuffer) state.counters["image_equals_buffer"] = imageEqualsBuffer() ? 1 : 0;
}

// Strokes across an area of w x h pixels, in raw units of a device whose
// extents map onto it: left to right, a row each, a gentle wave.
std::vector<std::vector<devsim_point>> strokes(QRect area, int maxX, int maxY, QSize onto,
                                               int pressure) {
  std::vector<std::vector<devsim_point>> all;
  const int rowGap = area.height() / kStrokes;
  for (int k = 0; k < kStrokes; ++k) {
    std::vector<devsim_point> s;
    for (int i = 0; i < kPointsPerStroke; ++i) {
      const double t = double(i) / (kPointsPerStroke - 1);
      const double x = area.left() + t * (area.width() - 1);
      const double y = area.top() + rowGap * (k + 0.5) + rowGap * 0.3 * std::sin(t * 25);
      s.push_back({int(x * maxX / onto.width()), int(y * maxY / onto.height()), pressure});
    }
    all.push_back(std::move(s));
  }
  return all;
}

void FullScreenPen(benchmark::State& state) {
  const auto copy =
      state.range(0) ? SignExtendDlg::InkCopy::Changed : SignExtendDlg::InkCopy::Whole;
  for (auto _ : state) {
    devsim_reset();
    const int dev = devsim_attach_pad(0x8811);
    BenchWindow w;
    w.show();
    w.on_button_Open_clicked();
    SignExtendDlg* d = w.handwritingTest();
    if (!w.boxes.isEmpty() || d == nullptr) {
      state.SkipWithError("the pen display did not open");
      return;
    }
    if (d->geometryOfTest().screen.size() != QSize(1920, 1080)) {
      state.SkipWithError("the handwriting test is not on the 1920 x 1080 screen");
      return;
    }
    d->setInkCopy(copy);
    if (!QTest::qWaitForWindowExposed(d, 5000)) {
      state.SkipWithError("the handwriting test was not shown");
      return;
    }
    runFor(300);
    // The sign area less a margin; 0x8811 reports 56296 x 31667.
    const auto all = strokes(QRect(100, 100, 1720, 850), 56296, 31667, QSize(1920, 1080), 1200);
    playAndMeasure(state, dev, w, d, all, [d] {
      return std::memcmp(d->image()->constBits(), d->inkBuffer(),
                         std::size_t(d->image()->sizeInBytes())) == 0;
    });
    w.on_button_Close_clicked();
  }
}

void SignPadPen(benchmark::State& state) {
  for (auto _ : state) {
    devsim_reset();
    const int dev = devsim_attach_pad(0x8807);
    BenchWindow w;
    w.show();
    w.on_button_Open_clicked();
    if (!w.boxes.isEmpty() || w.inkImage() == nullptr) {
      state.SkipWithError("the sign pad did not open");
      return;
    }
    if (!QTest::qWaitForWindowExposed(&w, 5000)) {
      state.SkipWithError("the main window was not shown");
      return;
    }
    runFor(300);
    // 0x8807 reports 10206 x 7422 onto the 400 x 250 view.
    const auto all = strokes(QRect(20, 20, 360, 210), 10206, 7422, QSize(400, 250), 1200);
    playAndMeasure(state, dev, w, w.inkView(), all);
    w.on_button_Close_clicked();
  }
}

}  // namespace

BENCHMARK(FullScreenPen)
    ->ArgName("copy")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SignPadPen)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Two separate X screens, as a pen display beside the main monitor; with
  // +xinerama Qt would see one.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const std::string fd = std::to_string(fds[1]);
  const char* xargv[] = {"Xvfb", "-displayfd",  fd.c_str(), "-nolisten", "tcp",          "-screen",
                         "0",    "1280x800x24", "-screen",  "1",         "1920x1080x24", nullptr};
  pid_t xvfb = 0;
  if (posix_spawnp(&xvfb, "Xvfb", nullptr, nullptr, const_cast<char**>(xargv), environ) != 0) {
    std::fprintf(stderr, "Xvfb not found\n");
    return 1;
  }
  close(fds[1]);
  char num[16] = {};
  const ssize_t n = read(fds[0], num, sizeof num - 1);
  close(fds[0]);
  if (n <= 0) return 1;
  num[std::strcspn(num, "\n")] = '\0';
  std::string display = ":";
  display += num;
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("XAUTHORITY");
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QT_XCB_GL_INTEGRATION", "none", 1);
  int rc = 0;
  {
    BenchApp app(argc, argv);
    g_app = &app;
    if (QGuiApplication::screens().size() != 2) {
      std::fprintf(stderr, "expected two X screens, Qt sees %d\n",
                   int(QGuiApplication::screens().size()));
      rc = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    g_app = nullptr;
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return rc;
}
