// Signing road timings with the real window, web server and pad SDK on the
// in-process device simulator (run under an X server, e.g. xvfb-run):
//   PenToWindow  - a pen report entering the simulator until a paint of the
//                  ink area draws ink on pixels no earlier report inked;
//                  reports paced at 200 per second; p50/p99 in microseconds,
//                  and the CPU time the process spends per report.
//   OkToReply    - the pad's OK key until the last byte of the signature
//                  reply has reached an HTTP client reading on its own
//                  thread, as a page would (p50 and maximum in ms), and, as
//                  gui_free_ms, until a ZQGetOS that client sends right after
//                  the reply is answered: when the window can serve again.
// Both for the default window and for a full-screen window.
#include "dialog.h"

#include "devsim.h"
#include "../common/guiwait.h"
#include "../common/httpconn.h"
#include "../common/pairedruns.h"
#include "../common/percentile.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPaintEvent>
#include <QScreen>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

Dialog* g_dialog = nullptr;
int g_pad = 0;

using benchgui::runFor;

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The X server this process draws on: a process named X... whose command
// line holds DISPLAY's display and that shares this process's network
// namespace (parallel runs each have their own server of that name). 0 when
// there is none to be found.
int xServerPid() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return 0;
  char self[128] = {};
  if (readlink("/proc/self/ns/net", self, sizeof self - 1) <= 0) return 0;
  int found = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string cmd = readText("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      const std::string name = cmd.substr(0, cmd.find(' '));
      const std::string base = name.substr(name.rfind('/') + 1);
      if (base.empty() || base[0] != 'X' ||
          (cmd + " ").find(std::string(" ") + display + " ") == std::string::npos)
        continue;
      char net[128] = {};
      const std::string nsPath = "/proc/" + std::to_string(pid) + "/ns/net";
      if (readlink(nsPath.c_str(), net, sizeof net - 1) > 0 && std::strcmp(net, self) == 0) {
        found = pid;
        break;
      }
    }
    closedir(d);
  }
  return found;
}

// User and system CPU time of another process, in seconds (clock ticks).
double processCpuSeconds(int pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  // Fields after the name: state is the first, utime the 12th, stime the 13th.
  double utime = 0, stime = 0;
  for (int i = 1; i <= 13 && in >> field; ++i) {
    if (i == 12) utime = std::atof(field.c_str());
    if (i == 13) stime = std::atof(field.c_str());
  }
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

using benchhttp::Conn;

std::string query(bool fullScreen, int imageType) {
  std::string q = "nImageType=" + std::to_string(imageType);
  if (fullScreen) {
    const QSize s = QGuiApplication::primaryScreen()->size();
    q += "&nWidth=" + std::to_string(s.width()) + "&nHeight=" + std::to_string(s.height());
  }
  return q;
}

bool openSigning(const std::string& q) {
  Conn c;
  if (!c.ok()) return false;
  c.send("/VADudEzur/ZQInitialize?" + q);
  return c.receive(10000).find("\"msgID\":\"0\"") != std::string::npos;
}

void endSigning() {
  Conn c;
  c.send("/VADudEzur/ZQFinalize");
  c.receive(10000);
}

// Pen position in ink pixels -> 0x8421 surface units, for an ink area of w x h.
void pen(int x, int y, int w, int h, int contact) {
  devsim_pen_surface(g_pad, x * 8320 / w, 624 + y * 4992 / h, 600, contact);
}

QSize inkSize() {
  QLabel* label = g_dialog->findChild<QLabel*>(QStringLiteral("label"));
  return label ? label->size() : QSize();
}

// The window image is as wide as the ink area rounded up to 4 pixels.
bool darkAt(int x, int y) {
  const size_t stride = size_t(g_dialog->inkRect().width() + 3) / 4 * 4;
  const uchar* p = imageData + (size_t(y) * stride + size_t(x)) * 4;
  return qGray(p[2], p[1], p[0]) < 128;
}

// Rightmost inked column in rows y-2..y+2 of the window image, -1 if none.
int inkFront(int y) {
  const QRect ink = g_dialog->inkRect();
  for (int x = ink.width() - 1; x >= 0; --x)
    for (int yy = std::max(0, y - 2); yy <= std::min(ink.height() - 1, y + 2); ++yy)
      if (darkAt(x, yy)) return x;
  return -1;
}

// Watches the paints of the ink area for ink in rows y-2..y+2 right of a
// given column, pixels no earlier report inked. It is installed after the
// window's own filter and so runs just before the window paints the image:
// what it sees in the image is what that paint draws, and when that paint's
// event arrived is when the report was seen painted. The GUI thread's CPU
// time spent looking is kept apart (scanCpu), so that it can be left out of
// the window's.
class PaintProbe : public QObject {
 public:
  void arm(int front, int y) {
    front_ = front;
    y_ = y;
    hit_ = false;
  }
  bool hit() const { return hit_; }
  Clock::time_point seenAt() const { return seenAt_; }
  double scanCpu() const { return scanCpu_; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Paint || hit_ || !imageData) return false;
    const auto now = Clock::now();
    const double cpu0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    scan(static_cast<QPaintEvent*>(event)->region().boundingRect(), now);
    scanCpu_ += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    return false;
  }

 private:
  void scan(const QRect& painted, Clock::time_point now) {
    const QRect ink = g_dialog->inkRect();
    const QRect band =
        QRect(front_ + 1, y_ - 2, ink.width(), 5).intersected(QRect(QPoint(), ink.size()));
    const QRect seen = painted.intersected(band);
    for (int y = seen.top(); y <= seen.bottom() && !hit_; ++y)
      for (int x = seen.left(); x <= seen.right(); ++x)
        if (darkAt(x, y)) {
          hit_ = true;
          seenAt_ = now;
          break;
        }
  }

  int front_ = 0, y_ = 0;
  bool hit_ = false;
  Clock::time_point seenAt_;
  double scanCpu_ = 0;
};

void setPercentiles(benchmark::State& state, const std::vector<double>& v, const char* unit) {
  if (v.empty()) return;
  state.counters[std::string("p50_") + unit] = percentile(v, 0.50);
  state.counters[std::string("p99_") + unit] = percentile(v, 0.99);
}

void PenToWindow(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  if (!openSigning(query(full, 3))) {
    state.SkipWithError("signing did not open");
    return;
  }
  runFor(300);
  QLabel* label = g_dialog->findChild<QLabel*>(QStringLiteral("label"));
  PaintProbe probe;
  label->installEventFilter(&probe);
  const QSize ink = inkSize();
  // Horizontal lines 16 px apart, 2 px per report, one stroke per line; the
  // ink is cleared when the lines reach the bottom. The first reports of a
  // stroke only start it (the ink trails the pen), so they are untimed.
  constexpr int kRowGap = 16, kStep = 2, kStart = 5;
  int x = 0, y = 0, inStroke = 0, misses = 0;
  std::vector<double> lat;
  // CPU time of the whole process (reader, SDK, window, simulator) and of
  // the GUI thread alone, over the timed reports and their pacing, less the
  // probe's looking at the paints (probeCpu). The GUI thread's is counted
  // from just after the report was handed to the simulator, and both waits
  // share one event loop and timer built before the timing.
  double cpu = 0, guiCpu = 0, probeCpu = 0;
  benchgui::Waiter waiter;
  // The X server's, over the whole run of reports (line starts included):
  // its clock ticks are too coarse for single reports.
  const int xPid = xServerPid();
  const double xCpu0 = xPid ? processCpuSeconds(xPid) : 0;
  auto newLine = [&](bool clear) {
    devsim_pen_leave(g_pad);
    runFor(10);
    if (clear) {
      Conn c;
      c.send("/VADudEzur/ZQClearPenSign");
      c.receive(10000);
      runFor(30);
    }
    x = 10;
    inStroke = 0;
    for (; inStroke < kStart; ++inStroke, x += kStep) {
      pen(x, y, ink.width(), ink.height(), 1);
      runFor(5);
    }
  };
  y = 10;
  newLine(false);
  for (auto _ : state) {
    if (x > ink.width() - 12) {
      state.PauseTiming();
      y += kRowGap;
      const bool clear = y > ink.height() - 10;
      if (clear) y = 10;
      newLine(clear);
      state.ResumeTiming();
    }
    probe.arm(inkFront(y), y);
    const double scan0 = probe.scanCpu();
    const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto start = Clock::now();
    pen(x, y, ink.width(), ink.height(), 1);
    const double gui0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    x += kStep;
    waiter.waitFor([&] { return probe.hit(); }, start + std::chrono::milliseconds(500));
    if (!probe.hit()) ++misses;
    const auto end = probe.hit() ? probe.seenAt() : Clock::now();
    const double us = std::chrono::duration<double, std::micro>(end - start).count();
    lat.push_back(us);
    state.SetIterationTime(us / 1e6);
    // 200 reports per second.
    waiter.waitFor([] { return false; }, start + std::chrono::milliseconds(5));
    const double gui1 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double cpu1 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double scanned = probe.scanCpu() - scan0;
    probeCpu += scanned;
    cpu += cpu1 - cpu0 - scanned;
    guiCpu += gui1 - gui0 - scanned;
  }
  const double xCpu = xPid ? processCpuSeconds(xPid) - xCpu0 : 0;
  label->removeEventFilter(&probe);
  devsim_pen_leave(g_pad);
  endSigning();
  runFor(200);
  setPercentiles(state, lat, "us");
  state.counters["reports"] = double(lat.size());
  state.counters["misses"] = misses;  // reports never seen painted within 500 ms
  state.counters["ink_w"] = ink.width();
  state.counters["ink_h"] = ink.height();
  if (lat.empty()) return;
  const double perReport = cpu / double(lat.size()) * 1e6;
  state.counters["cpu_us_per_report"] = perReport;
  state.counters["gui_cpu_us_per_report"] = guiCpu / double(lat.size()) * 1e6;
  state.counters["probe_cpu_us_per_report"] = probeCpu / double(lat.size()) * 1e6;
  if (xPid) state.counters["x_cpu_us_per_report"] = xCpu / double(lat.size()) * 1e6;
  pairedruns::stamp(state);
}

void OkToReply(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  const int type = int(state.range(1));
  std::vector<double> lat, free;
  size_t bytes = 0;
  for (auto _ : state) {
    if (!openSigning(query(full, type))) {
      state.SkipWithError("signing did not open");
      return;
    }
    Conn waiting, after;
    waiting.send("/VADudEzur/ZQGetSign");
    runFor(100);
    const QSize ink = inkSize();
    // A stroke across the ink area, so the reply is the whole window image.
    for (int i = 0; i <= 40; ++i) {
      const double t = i / 40.0;
      pen(int(10 + t * (ink.width() - 20)),
          int(ink.height() / 2 + std::sin(t * 12) * ink.height() / 3), ink.width(), ink.height(),
          1);
      runFor(5);
    }
    devsim_pen_leave(g_pad);
    runFor(150);
    // The client reads on its own thread while this one runs the window's
    // event loop, sleeping between events as the program's does, until the
    // client is through.
    QEventLoop untilAnswered;
    std::string body, os;
    Clock::time_point replied, answered;
    const auto start = Clock::now();
    std::thread client([&] {
      body = waiting.receive(10000, false);
      replied = Clock::now();
      after.send("/VADudEzur/ZQGetOS");
      os = after.receive(10000, false);
      answered = Clock::now();
      QMetaObject::invokeMethod(&untilAnswered, "quit", Qt::QueuedConnection);
    });
    devsim_key(g_pad, DEVSIM_KEY_OK);
    untilAnswered.exec();
    client.join();
    if (body.find("\"msgID\":\"0\"") == std::string::npos) {
      state.SkipWithError("no signature reply");
      return;
    }
    if (os.empty()) {
      state.SkipWithError("no answer to ZQGetOS after the reply");
      return;
    }
    const double s = std::chrono::duration<double>(replied - start).count();
    bytes += body.size();
    lat.push_back(s * 1e3);
    free.push_back(std::chrono::duration<double, std::milli>(answered - replied).count());
    state.SetIterationTime(s);
    runFor(100);
  }
  state.SetBytesProcessed(int64_t(bytes));
  // Too few signings for a 99th percentile: the slowest is given as such.
  if (!lat.empty()) {
    state.counters["p50_ms"] = percentile(lat, 0.50);
    state.counters["max_ms"] = percentile(lat, 1.0);
  }
  state.counters["replies"] = double(lat.size());
  if (!lat.empty()) state.counters["reply_bytes"] = double(bytes) / double(lat.size());
  if (!free.empty()) {
    state.counters["gui_free_p50_ms"] = percentile(free, 0.50);
    state.counters["gui_free_max_ms"] = percentile(free, 1.0);
  }
}

}  // namespace

BENCHMARK(PenToWindow)
    ->ArgName("fullscreen")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(400)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(OkToReply)
    ->ArgNames({"fullscreen", "type"})
    ->ArgsProduct({{0, 1}, {3, 2}})
    ->Iterations(10)
    ->Repetitions(1)  // its runs are not paired
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  pairedruns::DefaultRepetitions repetitions(argc, argv, 5);
  if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  g_pad = devsim_attach_pad(0x8421);
  Dialog dialog;
  g_dialog = &dialog;
  if (dialog.CreateListen(nullptr, 0) != 1) return 1;
  dialog.hide();
  benchmark::Initialize(&argc, argv);
  pairedruns::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto full = reporter.figure("PenToWindow/fullscreen:1", "cpu_us_per_report");
  const auto dflt = reporter.figure("PenToWindow/fullscreen:0", "cpu_us_per_report");
  const auto ratio =
      reporter.ratio("PenToWindow/fullscreen:1", "PenToWindow/fullscreen:0", "cpu_us_per_report");
  if (full && dflt && ratio)
    std::printf(
        "PenToWindow CPU per report (median [range] over repetitions): full screen %s us, "
        "default window %s us; full screen / default window %s over %zu pairs of runs "
        "(each against the default run made nearest to it)\n",
        pairedruns::format(*full).c_str(), pairedruns::format(*dflt).c_str(),
        pairedruns::format(*ratio, "%.2f").c_str(), ratio->count);
  return 0;
}
