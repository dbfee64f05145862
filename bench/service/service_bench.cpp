// Round trips of ZQGetOS through the web server thread, the queued hop to the
// main thread and back through the reply queue, over HTTP keep-alive and
// WebSocket, and the request rate of 20 clients at once; the parse of the
// largest requests (1 MB query, 3 MiB message) and another client's round
// trip while one of them is handled. Loopback only; every run is bounded by
// the benchmark's own iteration count.
#include "httpservice.h"
#include "netclient.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <thread>
#include <vector>

namespace {

HTTPServiceThread* g_server = nullptr;
const std::string kGetOsText = R"({"VADudEzur":"ZQGetOS","msgID":"0","message":"os:linux"})";

void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_HttpKeepAliveRoundTrip(benchmark::State& state) {
  TcpClient c(g_server->listeningPort());
  const std::string request = httpGet("/VADudEzur/ZQGetOS");
  std::vector<double> micros;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    c.send(request);
    auto reply = c.readHttpReply(5000);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!reply || reply->find(kGetOsText) == std::string::npos) {
      state.SkipWithError("wrong or missing reply");
      break;
    }
  }
  reportPercentiles(state, micros);
}
BENCHMARK(BM_HttpKeepAliveRoundTrip)->Iterations(2000)->UseRealTime();

void BM_WebSocketRoundTrip(benchmark::State& state) {
  WsClient ws(g_server->listeningPort());
  if (!ws.handshake()) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::vector<double> micros;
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
  reportPercentiles(state, micros);
}
BENCHMARK(BM_WebSocketRoundTrip)->Iterations(2000)->UseRealTime();

// 20 keep-alive clients, each sending numbered unknown commands; every reply
// must name its own request, in order, on its own connection.
void BM_TwentyConcurrentClients(benchmark::State& state) {
  constexpr int kClients = 20;
  const int perClient = int(state.range(0));
  std::atomic<int> faults{0};
  int64_t total = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        TcpClient client(g_server->listeningPort());
        for (int i = 0; i < perClient; ++i) {
          std::string command = std::to_string(c);
          command.insert(0, 1, 'C');
          command += '_';
          command += std::to_string(i);
          client.send(httpGet("/VADudEzur/" + command));
          auto reply = client.readHttpReply(5000);
          if (!reply || reply->find("\"VADudEzur\":\"" + command + "\"") == std::string::npos) {
            ++faults;
            return;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    total += int64_t(kClients) * perClient;
    // Let the closes of this round free the 20 client entries.
    while (g_server->clientCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (faults) state.SkipWithError("lost, wrong or reordered replies");
  state.counters["requests_per_s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TwentyConcurrentClients)
    ->Arg(100)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The server echoes every WebSocket message to the debug output.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  benchmark::Initialize(&argc, argv);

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

  std::thread runner([&] {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QMetaObject::invokeMethod(
        &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  app.exec();
  runner.join();
  server.quitThread();
  server.wait();
  return 0;
}
