// Latency from a pen report entering the simulated pad to ZQPacketGet
// handing it to the caller, at 200 reports per second for 10 seconds (the
// pace of a real pad), with the caller draining like the signing service:
// up to 16 packets per call, 50 ms wait.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../common/percentile.h"
#include "devsim.h"
#include "zqkvo.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_ReportToPacketGet(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int seconds = static_cast<int>(state.range(1));
  for (auto _ : state) {
    devsim_reset();
    const int dev = devsim_attach_pad(0x8816);
    if (ZQInit(800, 480) != 1) {
      state.SkipWithError("ZQInit failed");
      break;
    }
    const int total = rate * seconds;
    std::vector<Clock::time_point> sent(static_cast<std::size_t>(total));
    std::vector<double> latencyUs;
    latencyUs.reserve(sent.size());
    std::atomic<int> pushed{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
      tagZQPACKET pk[16];
      while (!done || static_cast<int>(latencyUs.size()) < pushed.load()) {
        const int n = ZQPacketGet(16, pk, 50);
        const auto now = Clock::now();
        for (int i = 0; i < n; ++i) {
          // The sample number travels in raw x (one hover report per sample).
          const int seq = static_cast<int>(pk[i].x * 8352.0f / 800.0f + 0.5f) - 1;
          if (seq >= 0 && seq < total)
            latencyUs.push_back(
                std::chrono::duration<double, std::micro>(now - sent[static_cast<std::size_t>(seq)])
                    .count());
        }
        if (done && n == 0) break;
      }
    });
    const auto period = std::chrono::microseconds(1000000 / rate);
    auto next = Clock::now();
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(next);
      const int x = i + 1;
      const std::uint8_t r[8] = {0x02, 0xA0, std::uint8_t(x), std::uint8_t(x >> 8), 0xD0, 0x07,
                                 0,    0};
      sent[static_cast<std::size_t>(i)] = Clock::now();
      devsim_push_report(dev, r, sizeof r);
      pushed = i + 1;
      next += period;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = true;
    reader.join();
    ZQClose();
    state.counters["p50_us"] = percentile(latencyUs, 0.50);
    state.counters["p99_us"] = percentile(latencyUs, 0.99);
    state.counters["max_us"] = percentile(latencyUs, 1.0);
    state.counters["received"] = static_cast<double>(latencyUs.size());
    state.counters["dropped"] = static_cast<double>(total - static_cast<int>(latencyUs.size()));
  }
}
BENCHMARK(BM_ReportToPacketGet)
    ->Args({200, 10})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
