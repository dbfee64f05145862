// Closing figures over repetitions: a console reporter that keeps every
// repetition of every benchmark, and the median and range of a series or of
// the time ratio of two benchmarks paired repetition by repetition (run with
// --benchmark_enable_random_interleaving, the pair ran close together, so
// their ratio does not follow the machine's load from one minute to the next).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace repetitions {

struct Series {
  std::vector<double> seconds;  // real time per iteration, one per repetition
  std::map<std::string, std::vector<double>> counters;
};

struct Spread {
  double median = 0, low = 0, high = 0;
  std::size_t count = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  Spread s;
  s.count = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.low = v.front();
  s.high = v.back();
  return s;
}

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) aggregates_ = true;
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0) {
        Series& s = series_[r.run_name.str()];
        s.seconds.push_back(r.real_accumulated_time / static_cast<double>(r.iterations));
        for (const auto& [name, counter] : r.counters) s.counters[name].push_back(counter.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // True when only aggregates came (--benchmark_*_aggregates_only): the
  // closing figures need every repetition.
  bool OnlyAggregates() const { return aggregates_ && series_.empty(); }

  // The repetitions of a benchmark by its run name, or nullptr when it did not run.
  const Series* Find(const std::string& name) const {
    const auto it = series_.find(name);
    return it == series_.end() ? nullptr : &it->second;
  }

  // One counter over the repetitions (count 0 when missing).
  Spread Counter(const std::string& name, const std::string& counter) const {
    const Series* s = Find(name);
    if (!s) return {};
    const auto it = s->counters.find(counter);
    return it == s->counters.end() ? Spread{} : SpreadOf(it->second);
  }

  // Time of `over` / time of `under`, repetition i with repetition i (count 0
  // when either is missing).
  Spread TimeRatio(const std::string& over, const std::string& under) const {
    const Series* a = Find(over);
    const Series* b = Find(under);
    if (!a || !b) return {};
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(a->seconds.size(), b->seconds.size()); ++i)
      if (b->seconds[i] > 0) ratios.push_back(a->seconds[i] / b->seconds[i]);
    return SpreadOf(ratios);
  }

 private:
  std::map<std::string, Series> series_;
  bool aggregates_ = false;
};

// Says so and gives true when the closing figures cannot be made.
inline bool NoteOnlyAggregates(const Reporter& r) {
  if (!r.OnlyAggregates()) return false;
  std::printf(
      "no closing figures: they pair the repetitions one by one, so leave out "
      "--benchmark_report_aggregates_only and --benchmark_display_aggregates_only\n");
  return true;
}

}  // namespace repetitions
