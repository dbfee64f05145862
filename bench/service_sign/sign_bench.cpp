// Signing road timings with the real window, web server and pad SDK on the
// in-process device simulator (run under an X server, e.g. xvfb-run):
//   PenToWindow  - a pen report entering the simulator until the ink area
//                  shows ink at that spot; reports paced at 200 per second.
//   OkToReply    - the pad's OK key until the last byte of the signature
//                  reply has reached a waiting HTTP client.
// Both for the default window and for a full-screen window.
#include "dialog.h"

#include "devsim.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

Dialog* g_dialog = nullptr;
int g_pad = 0;

void pump(int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  } while (Clock::now() < end);
}

// One keep-alive HTTP connection to the service; reading pumps the GUI
// thread so that the window keeps working while the client waits.
class Conn {
 public:
  Conn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(29999);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void send(const std::string& target) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::write(fd_, req.data(), req.size());
  }
  // The body of the next reply; empty after `timeoutMs`.
  std::string receive(int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
      const size_t head = buf_.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t cl = buf_.find("Content-Length:");
        const size_t len = cl < head ? std::stoul(buf_.substr(cl + 15)) : 0;
        if (buf_.size() >= head + 4 + len) {
          std::string body = buf_.substr(head + 4, len);
          buf_.erase(0, head + 4 + len);
          return body;
        }
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1) == 1) {
        char chunk[65536];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0) return {};
        buf_.append(chunk, size_t(n));
      }
    }
    return {};
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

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

bool inkNear(int x, int y) {
  QLabel* label = g_dialog->findChild<QLabel*>(QStringLiteral("label"));
  const QImage img = label->grab(QRect(x - 4, y - 4, 9, 9)).toImage();
  for (int yy = 0; yy < img.height(); ++yy)
    for (int xx = 0; xx < img.width(); ++xx)
      if (qGray(img.pixel(xx, yy)) < 128) return true;
  return false;
}

void setPercentiles(benchmark::State& state, std::vector<double> v, const char* unit) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, size_t(std::ceil(q * double(v.size()))) - 1)];
  };
  state.counters[std::string("p50_") + unit] = at(0.50);
  state.counters[std::string("p99_") + unit] = at(0.99);
}

void PenToWindow(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  if (!openSigning(query(full, 3))) {
    state.SkipWithError("signing did not open");
    return;
  }
  pump(300);
  const QSize ink = inkSize();
  std::vector<double> lat;
  int step = 0;
  const int y = ink.height() / 2;
  for (auto _ : state) {
    // A horizontal line, 2 pixels per report, restarting at the left edge.
    const int x = 10 + (step++ * 2) % std::max(20, ink.width() - 20);
    const auto start = Clock::now();
    pen(x, y, ink.width(), ink.height(), 1);
    while (!inkNear(x, y) && Clock::now() - start < std::chrono::milliseconds(500))
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    lat.push_back(us);
    state.SetIterationTime(us / 1e6);
    // 200 reports per second.
    const auto next = start + std::chrono::milliseconds(5);
    while (Clock::now() < next) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  devsim_pen_leave(g_pad);
  endSigning();
  pump(200);
  setPercentiles(state, lat, "us");
}

void OkToReply(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  const int type = int(state.range(1));
  std::vector<double> lat;
  size_t bytes = 0;
  for (auto _ : state) {
    if (!openSigning(query(full, type))) {
      state.SkipWithError("signing did not open");
      return;
    }
    Conn waiting;
    waiting.send("/VADudEzur/ZQGetSign");
    pump(100);
    const QSize ink = inkSize();
    // A stroke across the ink area, so the reply is the whole window image.
    for (int i = 0; i <= 40; ++i) {
      const double t = i / 40.0;
      pen(int(10 + t * (ink.width() - 20)),
          int(ink.height() / 2 + std::sin(t * 12) * ink.height() / 3), ink.width(), ink.height(),
          1);
      pump(5);
    }
    devsim_pen_leave(g_pad);
    pump(150);
    const auto start = Clock::now();
    devsim_key(g_pad, DEVSIM_KEY_OK);
    const std::string body = waiting.receive(10000);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (body.find("\"msgID\":\"0\"") == std::string::npos) {
      state.SkipWithError("no signature reply");
      return;
    }
    bytes += body.size();
    lat.push_back(s * 1e3);
    state.SetIterationTime(s);
    pump(100);
  }
  state.SetBytesProcessed(int64_t(bytes));
  setPercentiles(state, lat, "ms");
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
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  g_pad = devsim_attach_pad(0x8421);
  Dialog dialog;
  g_dialog = &dialog;
  if (dialog.CreateListen(nullptr, 0) != 1) return 1;
  dialog.hide();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
