// Fingerprint capture timings with the real window, web server, pad SDK and
// capture library on the in-process device simulator (0x8420 pad and module,
// answering at once), run under an X server (e.g. xvfb-run):
//   FrameToWindow   - the capture library handing back the frame that ends
//                     the capture (the third: no quality library here) until
//                     a paint of the ink area draws the fingerprint; p50/p99
//                     in ms over the captures.
//   CapFingerToSign - ZQCapFinger until the waiting ZQGetSign has its reply,
//                     split into the set-up (with the module's 1 s open
//                     pause), the capture, the fixed 2 s pause after the
//                     image, the wait for the confirm timer's next tick (up
//                     to 1 s) and the rest, which is the service's own work.
// The capture library is reached through timedreader (whorlkit.so of this
// benchmark's folder), which forwards to the staged one and reports each
// frame it returns.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "devsim.h"
#include "dialog.h"
#include "../common/guiwait.h"
#include "../common/httpconn.h"
#include "../common/percentile.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_frameNs{0};  // when the capture library last returned a frame

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Called by timedreader on the capture thread.
extern "C" __attribute__((visibility("default"))) void fprbench_frame_returned() {
  g_frameNs = nowNs();
}

namespace {

Dialog* g_dialog = nullptr;

using benchhttp::Conn;

std::string request(const std::string& target) {
  Conn c;
  c.send(target);
  return c.receive(30000);
}

// Notes the first paint of the ink area that draws the fingerprint, the
// window's confirm-timer ticks, and when the window hides at the end of the
// signing. Installed after the window's own filter, it runs just before the
// window handles the event: a fingerprint image present at a paint is drawn
// by that paint, and the tick that ends the signing is the last one before
// the window hides.
class Probe : public QObject {
 public:
  void arm() {
    paintNs = 0;
    tickNs = 0;
    hideNs = 0;
  }
  int64_t paintNs = 0, tickNs = 0, hideNs = 0;

 protected:
  bool eventFilter(QObject* obj, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type == QEvent::Paint && obj != g_dialog && !paintNs && Fprimg) paintNs = nowNs();
    if (type == QEvent::Timer && obj == g_dialog && !hideNs) tickNs = nowNs();
    if (type == QEvent::Hide && obj == g_dialog && !hideNs) hideNs = nowNs();
    return false;
  }
};

Probe* g_probe = nullptr;

// Ends a signing still open and lets the window settle.
void endSigning() {
  if (!g_dialog->isHidden()) request("/VADudEzur/ZQFinalize");
  benchgui::runFor(200);
}

bool captureStarted(const std::string& reply) {
  return reply.find("\"msgID\":\"0\"") != std::string::npos;
}

void report(benchmark::State& state, const char* name, const std::vector<double>& v) {
  state.counters[std::string("p50_") + name] = percentile(v, 0.50);
  state.counters[std::string("p99_") + name] = percentile(v, 0.99);
}

void FrameToWindow(benchmark::State& state) {
  std::vector<double> lat;
  int misses = 0;
  for (auto _ : state) {
    g_probe->arm();
    g_frameNs = 0;
    if (!captureStarted(request("/VADudEzur/ZQCapFinger"))) {
      state.SkipWithError("the capture did not start");
      return;
    }
    benchgui::waitFor([] { return g_probe->paintNs != 0; },
                      Clock::now() + std::chrono::milliseconds(30000));
    if (!g_probe->paintNs || !g_frameNs) {
      ++misses;
    } else {
      const double ms = double(g_probe->paintNs - g_frameNs) / 1e6;
      lat.push_back(ms);
      state.SetIterationTime(ms / 1e3);
    }
    endSigning();
  }
  report(state, "ms", lat);
  state.counters["captures"] = double(lat.size());
  state.counters["misses"] = misses;  // captures whose fingerprint was never painted
}

void CapFingerToSign(benchmark::State& state) {
  std::vector<double> total, setUp, capture, tickWait, closing, work;
  for (auto _ : state) {
    g_probe->arm();
    const int64_t t0 = nowNs();
    const std::string cap = request("/VADudEzur/ZQCapFinger");
    const int64_t t1 = nowNs();
    if (!captureStarted(cap)) {
      state.SkipWithError("the capture did not start");
      return;
    }
    Conn sign;
    sign.send("/VADudEzur/ZQGetSign");
    const std::string body = sign.receive(30000);
    const int64_t t3 = nowNs();
    const Probe& p = *g_probe;
    if (body.find("\"msgID\":\"0\"") == std::string::npos || !p.paintNs || !p.hideNs ||
        p.tickNs < p.paintNs) {
      state.SkipWithError("no fingerprint reply");
      return;
    }
    const double ms = double(t3 - t0) / 1e6;
    // After the image: the fixed pause, then the confirm timer's next tick
    // ends the signing.
    const double tick = double(p.tickNs - p.paintNs) / 1e6 - 2000.0;
    total.push_back(ms);
    setUp.push_back(double(t1 - t0) / 1e6);
    capture.push_back(double(p.paintNs - t1) / 1e6);
    tickWait.push_back(tick);
    closing.push_back(double(p.hideNs - p.tickNs) / 1e6);
    work.push_back(ms - 1000.0 - 2000.0 - tick);
    state.SetIterationTime(ms / 1e3);
    endSigning();
  }
  report(state, "total_ms", total);
  report(state, "setup_ms", setUp);
  report(state, "capture_ms", capture);
  report(state, "tick_wait_ms", tickWait);
  // From that tick until the window hides (the reply and the clean-up).
  report(state, "closing_ms", closing);
  // Total less the module's open pause, the pause after the image and the
  // tick wait.
  report(state, "work_ms", work);
  state.counters["fixed_open_pause_ms"] = 1000;
  state.counters["fixed_pause_ms"] = 2000;
  state.counters["tick_max_ms"] = 1000;
}

}  // namespace

BENCHMARK(FrameToWindow)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CapFingerToSign)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  devsim_attach_pad(0x8420);
  char* module = devsim_command("attach-module");
  const std::string frame = std::string("fpr-frame ") + module + " finger";
  devsim_free(module);
  devsim_free(devsim_command(frame.c_str()));
  Dialog dialog;
  g_dialog = &dialog;
  if (dialog.CreateListen(nullptr, 0) != 1) return 1;
  dialog.hide();
  Probe probe;
  g_probe = &probe;
  // The window itself for its hiding, the ink area for its paints.
  dialog.installEventFilter(&probe);
  QLabel* ink = dialog.findChild<QLabel*>(QStringLiteral("label"));
  if (!ink) return 1;
  ink->installEventFilter(&probe);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
