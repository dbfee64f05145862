// Round trips of ZQGetOS through the web server thread, the queued hop to the
// main thread and back through the reply queue, over HTTP keep-alive and
// WebSocket, and the request rate of 20 clients at once, each beside the same
// work done by a bare Boost.Beast server in the same run (ratios printed at
// the end); the service's log writer alone; the parse of the largest requests
// (1 MB query, 3 MiB message) and another client's round trip while one of
// them is handled. Loopback only; every run is bounded by the benchmark's own
// iteration count.
#include "bare_server.h"
#include "httpservice.h"
#include "netclient.h"
#include "servicelog.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

HTTPServiceThread* g_server = nullptr;
bare::Server* g_bare = nullptr;
bare::Server* g_bareHop = nullptr;

// The service; the bare server; the bare server deciding each reply on the
// main thread, as the service does.
enum class Target { Service, Bare, BareHop };

unsigned short portOf(Target t) {
  switch (t) {
    case Target::Service:
      return g_server->listeningPort();
    case Target::Bare:
      return g_bare->port();
    case Target::BareHop:
      break;
  }
  return g_bareHop->port();
}
const std::string kGetOsText = R"({"VADudEzur":"ZQGetOS","msgID":"0","message":"os:linux"})";
// Both servers must answer with exactly these bytes.
const std::string kGetOsHttp =
    "HTTP/1.1 200 OK\r\nContent-Type: text/json;charset=UTF-8\r\nAccess-Control-Allow-Origin:* "
    "\r\nAccess-Control-Allow-Methods: GET, POST, PUT, DELETE \r\nContent-Length: 56\r\n\r\n" +
    kGetOsText;

// CPU time of the whole process: the client, the server's threads and the
// main thread all count, and only the server under test is busy.
double processCpuMicros() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec +
         ru.ru_stime.tv_usec;
}

void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_HttpKeepAliveRoundTrip(benchmark::State& state, Target target) {
  TcpClient c(portOf(target));
  const std::string request = httpGet("/VADudEzur/ZQGetOS");
  std::vector<double> micros;
  const double cpu0 = processCpuMicros();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    c.send(request);
    auto reply = c.readHttpReply(5000);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!reply || *reply != kGetOsHttp) {
      state.SkipWithError("wrong or missing reply");
      break;
    }
  }
  state.counters["cpu_us"] =
      (processCpuMicros() - cpu0) / double(std::max<size_t>(1, micros.size()));
  reportPercentiles(state, micros);
}
BENCHMARK_CAPTURE(BM_HttpKeepAliveRoundTrip, service, Target::Service)
    ->Iterations(2000)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_HttpKeepAliveRoundTrip, bare, Target::Bare)->Iterations(2000)->UseRealTime();
BENCHMARK_CAPTURE(BM_HttpKeepAliveRoundTrip, bare_hop, Target::BareHop)
    ->Iterations(2000)
    ->UseRealTime();

void BM_WebSocketRoundTrip(benchmark::State& state, Target target) {
  WsClient ws(portOf(target));
  if (!ws.handshake()) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::vector<double> micros;
  const double cpu0 = processCpuMicros();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ws.sendText(R"({"VADudEzur":"ZQGetOS"})");
    auto frame = ws.readFrame(5000);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!frame || frame->payload != kGetOsText) {
      state.SkipWithError("wrong or missing reply");
      break;
    }
  }
  state.counters["cpu_us"] =
      (processCpuMicros() - cpu0) / double(std::max<size_t>(1, micros.size()));
  reportPercentiles(state, micros);
}
BENCHMARK_CAPTURE(BM_WebSocketRoundTrip, service, Target::Service)->Iterations(2000)->UseRealTime();
BENCHMARK_CAPTURE(BM_WebSocketRoundTrip, bare, Target::Bare)->Iterations(2000)->UseRealTime();
BENCHMARK_CAPTURE(BM_WebSocketRoundTrip, bare_hop, Target::BareHop)
    ->Iterations(2000)
    ->UseRealTime();

// 20 keep-alive clients, each sending numbered unknown commands; every reply
// must name its own request, in order, on its own connection.
void BM_TwentyConcurrentClients(benchmark::State& state, Target target) {
  constexpr int kClients = 20;
  const int perClient = int(state.range(0));
  const unsigned short port = portOf(target);
  std::atomic<int> faults{0};
  int64_t total = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        TcpClient client(port);
        for (int i = 0; i < perClient; ++i) {
          std::string command = std::to_string(c);
          command.insert(0, 1, 'C');
          command += '_';
          command += std::to_string(i);
          client.send(httpGet("/VADudEzur/" + command));
          auto reply = client.readHttpReply(5000);
          if (!reply || *reply != bare::httpReply("/VADudEzur/" + command)) {
            ++faults;
            return;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    total += int64_t(kClients) * perClient;
    // Let the closes of this round free the 20 client entries.
    while (target == Target::Service && g_server->clientCount() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (faults) state.SkipWithError("lost, wrong or reordered replies");
  state.counters["requests_per_s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_TwentyConcurrentClients, service, Target::Service)
    ->Arg(100)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TwentyConcurrentClients, bare, Target::Bare)
    ->Arg(100)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TwentyConcurrentClients, bare_hop, Target::BareHop)
    ->Arg(100)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The log writer alone, one entry of the length of a logged reply, into a
// file of the benchmark's own: the kept descriptor the service uses, and a
// fresh open for every entry.
void BM_LogEntry(benchmark::State& state) {
  char dir[] = "/tmp/service-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no directory for the log");
    return;
  }
  const std::string path = std::string(dir) + "/bench.log";
  const bool kept = state.range(0) == 1;
  servicelog::KeptLog log(path);
  int written = 0;
  for (auto _ : state) {
    written +=
        kept ? log.append(kGetOsText, 0) : servicelog::appendEntry(path.c_str(), kGetOsText, 0);
  }
  state.counters["entries"] = written;
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_LogEntry)->ArgName("kept")->Arg(0)->Arg(1);

// ---- large requests ----------------------------------------------------------

// A query of `bytes` bytes: a long title, then as many short pairs as fit.
std::string bigQuery(size_t bytes) {
  std::string q = "title=" + std::string(bytes / 2, 't');
  while (q.size() + 9 <= bytes) q += "&nWidth=1";
  return q;
}

// A WebSocket message of about `bytes` bytes carrying pen data.
std::string bigMessage(size_t bytes) {
  std::string m = R"({"VADudEzur":"ZQGetOS","sourceData":")";
  m += std::string(bytes > m.size() + 2 ? bytes - m.size() - 2 : 0, 'A');
  m += "\"}";
  return m;
}

// Parser alone, the server thread's share of a request; the complexity fit
// shows whether the time grows linearly with the size.
void BM_ParseQuery(benchmark::State& state) {
  protocol_browserproc parser;
  const std::string query = bigQuery(size_t(state.range(0)));
  for (auto _ : state) {
    if (parser.resolv_http_request("VADudEzur", "/VADudEzur/ZQInitialize", query) != 1) {
      state.SkipWithError("query refused");
      break;
    }
    benchmark::DoNotOptimize(parser.record());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(query.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseQuery)
    ->RangeMultiplier(2)
    ->Range(128 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_ParseWebSocketMessage(benchmark::State& state) {
  protocol_browserproc parser;
  const std::string text = bigMessage(size_t(state.range(0)));
  for (auto _ : state) {
    if (!parser.resolv_websocket_payload_json("VADudEzur", text)) {
      state.SkipWithError("message refused");
      break;
    }
    benchmark::DoNotOptimize(parser.record());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseWebSocketMessage)
    ->RangeMultiplier(2)
    ->Range(384 << 10, 3 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// One client sends the largest request of its kind while another client's
// ZQGetOS round trips are timed: a large request must not hold up the rest.
// Both kinds get the same work: 1 MB query over HTTP, 3 MiB message over
// WebSocket, each answered with ZQGetOS.
void runWhileLarge(benchmark::State& state, const std::function<bool()>& sendLarge) {
  TcpClient other(g_server->listeningPort());
  const std::string request = httpGet("/VADudEzur/ZQGetOS");
  std::vector<double> micros;
  std::vector<double> largeMillis;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    bool largeOk = false;
    auto t0 = std::chrono::steady_clock::now();
    std::thread large([&] {
      largeOk = sendLarge();
      largeMillis.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      done = true;
    });
    // Round trips for as long as the large request is under way (at least one).
    do {
      auto r0 = std::chrono::steady_clock::now();
      other.send(request);
      auto reply = other.readHttpReply(5000);
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - r0).count());
      if (!reply || reply->find(kGetOsText) == std::string::npos) {
        state.SkipWithError("other client: wrong or missing reply");
        break;
      }
    } while (!done);
    large.join();
    if (!largeOk) {
      state.SkipWithError("large request: wrong or missing reply");
      break;
    }
  }
  reportPercentiles(state, micros);
  if (!micros.empty())
    state.counters["other_max_us"] = *std::max_element(micros.begin(), micros.end());
  state.counters["other_round_trips"] = double(micros.size());
  if (!largeMillis.empty()) {
    std::sort(largeMillis.begin(), largeMillis.end());
    state.counters["large_p50_ms"] = largeMillis[largeMillis.size() / 2];
  }
}

void BM_OtherClientDuring1MBQuery(benchmark::State& state) {
  TcpClient big(g_server->listeningPort());
  const std::string request = httpGet("/VADudEzur/ZQGetOS?" + bigQuery(1 << 20));
  runWhileLarge(state, [&] {
    big.send(request);
    auto reply = big.readHttpReply(10000);
    return reply && reply->find(kGetOsText) != std::string::npos;
  });
}
BENCHMARK(BM_OtherClientDuring1MBQuery)
    ->Iterations(30)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_OtherClientDuring3MiBMessage(benchmark::State& state) {
  WsClient big(g_server->listeningPort());
  if (!big.handshake()) {
    state.SkipWithError("handshake failed");
    return;
  }
  // Just under the service's limit for one message.
  const std::string text = bigMessage(HTTPServiceThread::kMaxRequestBytes - 64);
  runWhileLarge(state, [&] {
    big.sendText(text);
    auto frame = big.readFrame(10000);
    return frame && frame->payload == kGetOsText;
  });
}
BENCHMARK(BM_OtherClientDuring3MiBMessage)
    ->Iterations(30)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Remembers the counters of each run for the closing ratios; with
// repetitions, the median of the runs of one benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        for (const auto& [name, counter] : r.counters)
          counters[r.run_name.function_name + "/" + r.run_name.args][name].push_back(counter.value);
    ConsoleReporter::ReportRuns(runs);
  }
  // The median of a counter over the runs of the benchmark whose name starts
  // with `prefix`; -1 when none ran.
  double median(const std::string& prefix, const std::string& counter) const {
    for (const auto& [name, values] : counters) {
      if (name.rfind(prefix, 0) != 0) continue;
      auto it = values.find(counter);
      if (it == values.end() || it->second.empty()) continue;
      std::vector<double> v = it->second;
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    }
    return -1;
  }
  std::map<std::string, std::map<std::string, std::vector<double>>> counters;
};

void printRatios(const RatioReporter& r) {
  struct Line {
    const char* what;
    const char* bench;
    const char* counter;
    const char* unit;
    const char* goal;
  };
  const Line lines[] = {
      {"HTTP keep-alive ZQGetOS p50", "BM_HttpKeepAliveRoundTrip", "p50_us", "us",
       "service / bare at most 2"},
      {"WebSocket ZQGetOS p50", "BM_WebSocketRoundTrip", "p50_us", "us",
       "service / bare at most 2"},
      {"20 clients", "BM_TwentyConcurrentClients", "requests_per_s", "requests/s",
       "service / bare at least 0.33"},
  };
  for (const Line& l : lines) {
    const std::string bench(l.bench);
    const double ours = r.median(bench + "/service/", l.counter);
    const double bare = r.median(bench + "/bare/", l.counter);
    if (ours <= 0 || bare <= 0) {
      std::printf("%s: not run side by side\n", l.what);
      continue;
    }
    std::printf("%s: service %.1f %s, bare %.1f %s, service / bare %.2f (goal: %s)", l.what, ours,
                l.unit, bare, l.unit, ours / bare, l.goal);
    const double hop = r.median(bench + "/bare_hop/", l.counter);
    if (hop > 0)
      std::printf("; bare with the main-thread hop %.1f %s, service / that %.2f", hop, l.unit,
                  ours / hop);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The server echoes every WebSocket message to the debug output; measured
  // as a deployment runs it, with that output switched off.
  QLoggingCategory::setFilterRules("default.debug=false");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  HTTPServiceThread server(0);
  server.setHeadTag("VADudEzur");
  QObject dispatcher;
  // Answers on the main thread, as the window's dispatcher does.
  QObject::connect(&server, &HTTPServiceThread::sendHttpProcessCmd, &dispatcher,
                   [&](long id, QVariant v) {
                     auto info = v.value<HttpDataInfo>();
                     if (info.command == "close") return;
                     if (info.command == "ZQGetOS")
                       server.sendMessage("ZQGetOS", id, 0, "\"message\":\"os:linux\"");
                     else
                       server.sendMessage(info.command, id, -1, "\"message\":\"no function\"");
                   });
  server.start();
  for (int i = 0; i < 500 && !server.isListening(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!server.isListening()) return 1;
  g_server = &server;
  bare::Server bareServer;
  g_bare = &bareServer;
  // Each reply decided on the main thread, reached by a queued call.
  QObject mainThread;
  bare::Server bareHopServer([&](std::function<void()> call) {
    QMetaObject::invokeMethod(&mainThread, std::move(call), Qt::QueuedConnection);
  });
  g_bareHop = &bareHopServer;

  RatioReporter reporter;
  std::thread runner([&] {
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printRatios(reporter);
    QMetaObject::invokeMethod(
        &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  app.exec();
  runner.join();
  server.quitThread();
  server.wait();
  return 0;
}
