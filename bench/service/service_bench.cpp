// Round trips of ZQGetOS over HTTP keep-alive and WebSocket, and the request
// rate of 20 clients at once, against the inkserve program itself (started
// by the benchmark, reached over loopback as a page reaches it), against the
// program's web server in this process with a stub in place of the window's
// command table, and against a bare Boost.Beast server with and without a
// queued hop to the main thread; every server on the same CPUs, and each
// ratio the median of the ratios of each run to the run of the other server
// made nearest to it.
// Also the service's log writer alone; the parse of the largest requests
// (1 MB query, 3 MiB message) and another client's round trip to the program
// while one of them is handled. Every run is bounded by the benchmark's own
// iteration count.
#include "bare_server.h"
#include "httpservice.h"
#include "netclient.h"
#include "placement.h"
#include "program.h"
#include "servicelog.h"
#include "../common/pairedruns.h"
#include "../common/percentile.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace {

placement::Cpus g_cpus;
ServiceProgram* g_program = nullptr;
HTTPServiceThread* g_stub = nullptr;
pthread_t g_stubThread{};  // the stub's web server thread, set as it starts
pthread_t g_mainThread{};
bare::Server* g_bare = nullptr;
bare::Server* g_bareHop = nullptr;

// The inkserve program; its web server in this process with a stub
// dispatcher on the main thread; the bare server; the bare server deciding
// each reply on the main thread.
enum class Target { Service, StubDispatch, Bare, BareHop };

constexpr Target kTargets[] = {Target::Service, Target::StubDispatch, Target::Bare,
                               Target::BareHop};
const char* const kTargetNames[] = {"service", "stub_dispatch", "bare", "bare_hop"};

unsigned short portOf(Target t) {
  switch (t) {
    case Target::Service:
      return fixedenv::kServicePort;
    case Target::StubDispatch:
      return g_stub->listeningPort();
    case Target::Bare:
      return g_bare->port();
    case Target::BareHop:
      break;
  }
  return g_bareHop->port();
}

const std::string kGetOsText = R"({"VADudEzur":"ZQGetOS","msgID":"0","message":"os:linux"})";
// Every server must answer with exactly these bytes.
const std::string kGetOsHttp =
    "HTTP/1.1 200 OK\r\nContent-Type: text/json;charset=UTF-8\r\nAccess-Control-Allow-Origin:* "
    "\r\nAccess-Control-Allow-Methods: GET, POST, PUT, DELETE \r\nContent-Length: 56\r\n\r\n" +
    kGetOsText;

double threadCpuMicros(pthread_t thread) {
  clockid_t clock;
  timespec t{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// CPU time of the server's threads alone, not the client's: the program's
// every thread; the thread that reads and writes, and the main thread where
// a server answers there.
struct ServerCpu {
  double micros = 0;
  int threads = 0;
};

ServerCpu serverCpu(Target t) {
  switch (t) {
    case Target::Service:
      return {g_program->cpuMicros(), g_program->threads()};
    case Target::StubDispatch:
      return {threadCpuMicros(g_stubThread) + threadCpuMicros(g_mainThread), 2};
    case Target::Bare:
      return {threadCpuMicros(g_bare->thread()), 1};
    case Target::BareHop:
      break;
  }
  return {threadCpuMicros(g_bareHop->thread()) + threadCpuMicros(g_mainThread), 2};
}

bool targetReady(benchmark::State& state, Target t) {
  if (t != Target::Service || g_program->running()) return true;
  state.SkipWithError("the inkserve program is not running");
  return false;
}

void reportPercentiles(benchmark::State& state, const std::vector<double>& micros) {
  if (micros.empty()) return;
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
}

// The counters every round-trip run prints: its round trips, and the CPU
// time of the server's threads per round trip beside how many threads.
void reportRoundTrips(benchmark::State& state, Target t, std::vector<double>& micros,
                      const ServerCpu& before) {
  const ServerCpu after = serverCpu(t);
  state.counters["round_trips"] = double(micros.size());
  state.counters["cpu_us"] =
      (after.micros - before.micros) / double(std::max<size_t>(1, micros.size()));
  state.counters["cpu_threads"] = after.threads;
  reportPercentiles(state, micros);
}

// What else ran on the placement's CPUs while a benchmark ran: a server's
// round trip and its rate under 20 clients move with it, and not alike for
// every server, so their ratios mean little without it.
class PinnedLoad {
 public:
  PinnedLoad() : m_start(sample()) {}

  // idle_share: the part of the pinned CPUs' time they were idle;
  // others_share: the part used by other processes (their busy time less
  // this process's and the program's CPU time, all of whose threads are
  // pinned there); loadavg_1min: the machine's, at the end.
  void report(benchmark::State& state) const {
    const Sample end = sample();
    const double total = end.totalTicks - m_start.totalTicks;
    if (total <= 0) return;
    const double tick = 1.0 / double(sysconf(_SC_CLK_TCK));
    const double idle = end.idleTicks - m_start.idleTicks;
    const double ours = (end.ownMicros - m_start.ownMicros) / 1e6;
    const double others = std::max(0.0, (total - idle) * tick - ours);
    state.counters["idle_share"] = idle / total;
    state.counters["others_share"] = others / (total * tick);
    if (std::ifstream in("/proc/loadavg"); in) {
      double load = 0;
      if (in >> load) state.counters["loadavg_1min"] = load;
    }
  }

 private:
  struct Sample {
    double totalTicks = 0, idleTicks = 0;
    double ownMicros = 0;  // this process's and the program's CPU time
  };

  static Sample sample() {
    Sample s;
    std::set<int> cpus(g_cpus.clients.begin(), g_cpus.clients.end());
    cpus.insert(g_cpus.server);
    cpus.insert(g_cpus.main);
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(uint8_t(line[3]))) continue;
      std::istringstream fields(line.substr(3));
      int cpu = -1;
      fields >> cpu;
      if (!cpus.count(cpu)) continue;
      // user nice system idle iowait irq softirq steal (guest time is in user)
      double v[8] = {};
      for (double& x : v) fields >> x;
      for (double x : v) s.totalTicks += x;
      s.idleTicks += v[3] + v[4];
    }
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    s.ownMicros = double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
    if (g_program->running()) s.ownMicros += g_program->cpuMicros();
    return s;
  }

  Sample m_start;
};

void BM_HttpKeepAliveRoundTrip(benchmark::State& state, Target target) {
  if (!targetReady(state, target)) return;
  TcpClient c(portOf(target));
  const std::string request = httpGet("/VADudEzur/ZQGetOS");
  std::vector<double> micros;
  micros.reserve(size_t(state.max_iterations));
  const ServerCpu cpu0 = serverCpu(target);
  const PinnedLoad load;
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
  load.report(state);
  reportRoundTrips(state, target, micros, cpu0);
}

void BM_WebSocketRoundTrip(benchmark::State& state, Target target) {
  if (!targetReady(state, target)) return;
  WsClient ws(portOf(target));
  if (!ws.handshake()) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::vector<double> micros;
  micros.reserve(size_t(state.max_iterations));
  const ServerCpu cpu0 = serverCpu(target);
  const PinnedLoad load;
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
  load.report(state);
  reportRoundTrips(state, target, micros, cpu0);
}

// Connections to `port` whose server side is still open: established, or
// closed by the client and not yet by the server.
int openServerSides(unsigned short port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  int open = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos || std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port)
      continue;
    if (state == "01" || state == "08") ++open;  // ESTABLISHED, CLOSE_WAIT
  }
  return open;
}

// 20 keep-alive clients, each sending numbered unknown commands; every reply
// must name its own request, in order, on its own connection.
void BM_TwentyConcurrentClients(benchmark::State& state, Target target) {
  if (!targetReady(state, target)) return;
  constexpr int kClients = 20;
  const int perClient = int(state.range(0));
  const unsigned short port = portOf(target);
  std::atomic<int> faults{0};
  int64_t total = 0;
  const PinnedLoad load;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        placement::pinThread(pthread_self(), g_cpus.client(size_t(c)));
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
    // Untimed: the server takes each closed connection out of its client
    // table (the service holds at most 20) as it closes its side, on the
    // thread that reads the next round's requests; once every side is
    // closed, the next round finds the table empty.
    state.PauseTiming();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (openServerSides(port) > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
  }
  load.report(state);
  if (faults) state.SkipWithError("lost, wrong or reordered replies");
  state.counters["requests_per_s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
  state.counters["requests"] = double(total);
  state.counters["clients"] = kClients;
}

template <class Bench>
void registerForEveryTarget(const char* name, Bench bench, int iterations, int64_t arg = -1) {
  for (Target t : kTargets) {
    auto* b = benchmark::RegisterBenchmark((std::string(name) + "/" + kTargetNames[int(t)]).c_str(),
                                           [bench, t](benchmark::State& state) {
                                             bench(state, t);
                                             pairedruns::stamp(state);
                                           });
    b->Iterations(iterations)->UseRealTime();
    if (arg >= 0) b->Arg(arg)->Unit(benchmark::kMillisecond);
  }
}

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
  if (!g_program->running()) {
    state.SkipWithError("the inkserve program is not running");
    return;
  }
  TcpClient other(fixedenv::kServicePort);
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
  if (!largeMillis.empty()) state.counters["large_p50_ms"] = percentile(largeMillis, 0.50);
}

void BM_OtherClientDuring1MBQuery(benchmark::State& state) {
  TcpClient big(fixedenv::kServicePort);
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
  WsClient big(fixedenv::kServicePort);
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

// The load seen during the runs of one benchmark, server by server, and
// what that means for its ratios.
template <class NameOf>
void printLoad(const pairedruns::Reporter& r, const char* bench, const char* how, NameOf nameOf) {
  const struct {
    const char* counter;
    const char* what;
    const char* number;
  } figures[] = {
      {"idle_share", "idle share of the pinned CPUs", "%.2f"},
      {"others_share", "their share used by other processes", "%.2f"},
      {"loadavg_1min", "1-minute load average", "%.1f"},
  };
  std::printf("  load seen during the runs of %s (%ld CPUs online):\n", bench,
              sysconf(_SC_NPROCESSORS_ONLN));
  for (const auto& f : figures) {
    std::string text;
    for (Target t : kTargets)
      if (auto v = r.figure(nameOf(t), f.counter))
        text += std::string(text.empty() ? "" : ", ") + kTargetNames[int(t)] + " " +
                pairedruns::format(*v, f.number);
    if (!text.empty()) std::printf("    %s: %s\n", f.what, text.c_str());
  }
  std::printf(
      "  these ratios move with that load%s: compare them only with ratios taken under a "
      "like load\n",
      how);
}

void printClosingLines(const pairedruns::Reporter& r) {
  // The wall-time figures move with the machine's load: their ratios come
  // with the load seen and no verdict. The CPU time per round trip is the
  // servers' own.
  struct Line {
    const char* what;
    const char* bench;
    const char* counter;
    bool withLoad;    // print the load seen beside the ratios
    const char* how;  // how the ratios are known to move with it
  };
  const Line lines[] = {
      {"HTTP keep-alive ZQGetOS p50 (us)", "BM_HttpKeepAliveRoundTrip", "p50_us", true, ""},
      {"HTTP keep-alive server CPU per round trip (us)", "BM_HttpKeepAliveRoundTrip", "cpu_us",
       false, ""},
      {"WebSocket ZQGetOS p50 (us)", "BM_WebSocketRoundTrip", "p50_us", true, ""},
      {"WebSocket server CPU per round trip (us)", "BM_WebSocketRoundTrip", "cpu_us", false, ""},
      {"20 clients (requests/s)", "BM_TwentyConcurrentClients", "requests_per_s", true,
       " (the bare servers slow down more on a busy machine)"},
  };
  // The benchmark names as the reporter sees them.
  auto nameOf = [](const Line& l, Target t) {
    std::string n = std::string(l.bench) + "/" + kTargetNames[int(t)];
    if (std::string(l.bench) == "BM_TwentyConcurrentClients") n += "/100";
    return n;
  };
  const struct {
    Target over, under;
  } ratios[] = {{Target::Service, Target::Bare},
                {Target::Service, Target::BareHop},
                {Target::StubDispatch, Target::Bare},
                {Target::BareHop, Target::Bare}};
  bool any = false;
  for (const Line& l : lines)
    for (Target t : kTargets) any = any || r.figure(nameOf(l, t), l.counter);
  if (!any) return;
  std::printf(
      "\nMedian [lowest..highest] over the repetitions; a ratio pairs each run with the run "
      "of the other server made nearest to it. %s.\n",
      g_cpus.describe().c_str());
  for (const Line& l : lines) {
    std::string figures;
    for (Target t : kTargets)
      if (auto f = r.figure(nameOf(l, t), l.counter))
        figures += std::string(figures.empty() ? "" : ", ") + kTargetNames[int(t)] + " " +
                   pairedruns::format(*f) + " (" + std::to_string(f->count) + " runs)";
    std::printf("%s: %s\n", l.what, figures.empty() ? "not run" : figures.c_str());
    std::string pairs;
    for (const auto& q : ratios) {
      auto ratio = r.ratio(nameOf(l, q.over), nameOf(l, q.under), l.counter);
      if (!ratio) continue;
      pairs += std::string(pairs.empty() ? "  " : "; ") + kTargetNames[int(q.over)] + " / " +
               kTargetNames[int(q.under)] + " " + pairedruns::format(*ratio, "%.2f") + " (" +
               std::to_string(ratio->count) + " pairs)";
    }
    if (!pairs.empty()) std::printf("%s\n", pairs.c_str());
    if (l.withLoad && !pairs.empty())
      printLoad(r, l.bench, l.how, [&](Target t) { return nameOf(l, t); });
  }
}

// True when a value of a benchmark flag reads as true, as the benchmark
// library reads it.
bool truthy(std::string_view value) {
  if (value.size() == 1)
    return std::isalnum(uint8_t(value[0])) &&
           std::string_view("0fFnN").find(value[0]) == value.npos;
  std::string lower(value);
  for (char& c : lower) c = char(std::tolower(uint8_t(c)));
  return lower != "false" && lower != "no" && lower != "off";
}

// True when the command line (or BENCHMARK_LIST_TESTS) only asks for the
// names of the benchmarks.
bool onlyListing(int argc, char** argv) {
  const char* env = std::getenv("BENCHMARK_LIST_TESTS");
  bool list = env && truthy(env);
  constexpr std::string_view kFlag = "--benchmark_list_tests";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == kFlag) list = true;
    if (a.rfind(kFlag, 0) == 0 && a.size() > kFlag.size() && a[kFlag.size()] == '=')
      list = truthy(a.substr(kFlag.size() + 1));
  }
  return list;
}

void registerServerBenchmarks() {
  registerForEveryTarget("BM_HttpKeepAliveRoundTrip", BM_HttpKeepAliveRoundTrip, 2000);
  registerForEveryTarget("BM_WebSocketRoundTrip", BM_WebSocketRoundTrip, 2000);
  registerForEveryTarget("BM_TwentyConcurrentClients", BM_TwentyConcurrentClients, 5, 100);
}

}  // namespace

int main(int argc, char** argv) {
  pairedruns::DefaultRepetitions repetitions(argc, argv, 5);
  g_cpus = placement::fromCommandLine(argc, argv);
  if (onlyListing(argc, argv)) {
    // Names only: no server is started, nothing is written under /tmp.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    registerServerBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  g_mainThread = pthread_self();
  placement::pinThread(g_mainThread, g_cpus.main);

  // The program first, while this process has no other threads to fork.
  ServiceProgram program;
  g_program = &program;
  if (std::string why = program.start(INKSERVE_BIN, DEVSIM_LIB_DIR, g_cpus, kGetOsHttp);
      !why.empty())
    std::fprintf(stderr, "The inkserve program's rows are skipped: %s\n", why.c_str());

  QCoreApplication app(argc, argv);
  // The in-process web server echoes every WebSocket message to the debug
  // output; with the stub it runs with that output switched off.
  QLoggingCategory::setFilterRules("default.debug=false");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("cpu_placement", g_cpus.describe());
  benchmark::AddCustomContext("service", "the inkserve program, " +
                                             std::to_string(program.threads()) +
                                             " threads: main thread on the main CPU, the others "
                                             "on the web server CPU");

  HTTPServiceThread stub(0);
  stub.setHeadTag("VADudEzur");
  QObject::connect(
      &stub, &QThread::started, &stub,
      [] {
        g_stubThread = pthread_self();
        placement::pinThread(g_stubThread, g_cpus.server);
      },
      Qt::DirectConnection);
  QObject dispatcher;
  // A stub of the window's command table: answers on the main thread, with
  // none of the table's log lines or checks.
  QObject::connect(&stub, &HTTPServiceThread::sendHttpProcessCmd, &dispatcher,
                   [&](long id, QVariant v) {
                     auto info = v.value<HttpDataInfo>();
                     if (info.clientClosed) return;
                     const ReplyTarget to{id, info.request};
                     if (info.command == "ZQGetOS")
                       stub.sendMessage("ZQGetOS", to, 0, "\"message\":\"os:linux\"");
                     else
                       stub.sendMessage(info.command, to, -1, "\"message\":\"no function\"");
                   });
  stub.start();
  for (int i = 0; i < 500 && !stub.isListening(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!stub.isListening()) return 1;
  g_stub = &stub;
  bare::Server bareServer;
  placement::pinThread(bareServer.thread(), g_cpus.server);
  g_bare = &bareServer;
  // Each reply decided on the main thread, reached by a queued call.
  QObject mainThread;
  bare::Server bareHopServer([&](std::function<void()> call) {
    QMetaObject::invokeMethod(&mainThread, std::move(call), Qt::QueuedConnection);
  });
  placement::pinThread(bareHopServer.thread(), g_cpus.server);
  g_bareHop = &bareHopServer;

  registerServerBenchmarks();

  pairedruns::Reporter reporter;
  std::thread runner([&] {
    placement::pinThread(pthread_self(), g_cpus.client(0));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printClosingLines(reporter);
    QMetaObject::invokeMethod(
        &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  app.exec();
  runner.join();
  stub.quitThread();
  stub.wait();
  return 0;
}
