// A console reporter that keeps every run's real time and counters by
// benchmark and repetition, for closing lines that give a figure as the
// median over the repetitions with its range, and a ratio of two benchmarks
// as the median of the ratios of their runs of the same repetition number,
// with its range. Run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving so that the repetitions of the two
// sides alternate over the whole run: each pair then ran close together, and
// its ratio does not follow the machine's load from one minute to the next.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pairedruns {

struct Spread {
  double median = 0, low = 0, high = 0;
  size_t count = 0;  // repetitions (or pairs of them) behind the figure
};

inline std::optional<Spread> spreadOf(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return Spread{median, v.front(), v.back(), n};
}

// "12.3 [11.9..13.0]"
inline std::string format(const Spread& s, const char* number = "%.1f") {
  const std::string f = std::string(number) + " [" + number + ".." + number + "]";
  char text[96];
  std::snprintf(text, sizeof text, f.c_str(), s.median, s.low, s.high);
  return text;
}

// The command line with --benchmark_repetitions=<n> and random interleaving
// added where it does not set them, so that the closing lines have runs to
// pair by default. Made before anything else reads the command line, and
// kept for as long as anything may.
class DefaultRepetitions {
 public:
  DefaultRepetitions(int& argc, char**& argv, int repetitions) {
    bool reps = false, interleave = false;
    for (int i = 0; i < argc; ++i) {
      const std::string a = argv[i];
      reps = reps || a.rfind("--benchmark_repetitions", 0) == 0;
      interleave = interleave || a.rfind("--benchmark_enable_random_interleaving", 0) == 0;
    }
    if (!reps) m_extra.push_back("--benchmark_repetitions=" + std::to_string(repetitions));
    if (!interleave) m_extra.push_back("--benchmark_enable_random_interleaving=true");
    m_args.assign(argv, argv + argc);
    for (std::string& e : m_extra) m_args.push_back(e.data());
    m_args.push_back(nullptr);
    argc = int(m_args.size()) - 1;
    argv = m_args.data();
  }
  DefaultRepetitions(const DefaultRepetitions&) = delete;
  DefaultRepetitions& operator=(const DefaultRepetitions&) = delete;

 private:
  std::vector<std::string> m_extra;
  std::vector<char*> m_args;
};

// What one repetition of a benchmark measured.
struct Repetition {
  double seconds = 0;  // real time per iteration
  std::map<std::string, double> counters;
};

// A benchmark's repetitions by repetition number.
using Repetitions = std::map<int64_t, Repetition>;

class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) m_aggregates = true;
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations <= 0) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      Repetition& rep = m_runs[name][r.repetition_index];
      rep.seconds = r.real_accumulated_time / double(r.iterations);
      for (const auto& [counter, value] : r.counters) rep.counters[counter] = value.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // True when only aggregates came (--benchmark_*_aggregates_only): the
  // closing figures need every repetition.
  bool onlyAggregates() const { return m_aggregates && m_runs.empty(); }

  // The repetitions of the benchmark `name` (its function and arguments,
  // e.g. "PenToWindow/fullscreen:1"); empty when it did not run.
  const Repetitions& runsOf(const std::string& name) const {
    static const Repetitions none;
    auto it = m_runs.find(name);
    return it == m_runs.end() ? none : it->second;
  }

  // A counter of the benchmark `name` over its repetitions.
  std::optional<Spread> figure(const std::string& name, const std::string& counter) const {
    std::vector<double> v;
    for (const auto& [index, rep] : runsOf(name))
      if (auto it = rep.counters.find(counter); it != rep.counters.end()) v.push_back(it->second);
    return spreadOf(std::move(v));
  }

  // `counter` of `over` divided by that of `under`, run by run: each
  // repetition against the other's repetition of the same number.
  std::optional<Spread> ratio(const std::string& over, const std::string& under,
                              const std::string& counter) const {
    return paired(over, under, [&](const Repetition& r) -> std::optional<double> {
      auto it = r.counters.find(counter);
      if (it == r.counters.end()) return std::nullopt;
      return it->second;
    });
  }

  // Real time per iteration of `over` divided by that of `under`, paired the
  // same way.
  std::optional<Spread> timeRatio(const std::string& over, const std::string& under) const {
    return paired(over, under,
                  [](const Repetition& r) -> std::optional<double> { return r.seconds; });
  }

 private:
  template <class ValueOf>
  std::optional<Spread> paired(const std::string& over, const std::string& under,
                               ValueOf valueOf) const {
    const Repetitions& a = runsOf(over);
    const Repetitions& b = runsOf(under);
    std::vector<double> v;
    for (const auto& [index, rep] : a) {
      auto it = b.find(index);
      if (it == b.end()) continue;
      const std::optional<double> x = valueOf(rep), y = valueOf(it->second);
      if (x && y && *y > 0) v.push_back(*x / *y);
    }
    return spreadOf(std::move(v));
  }

  std::map<std::string, Repetitions> m_runs;
  bool m_aggregates = false;
};

// Says so and gives true when the closing figures cannot be made.
inline bool noteOnlyAggregates(const Reporter& r) {
  if (!r.onlyAggregates()) return false;
  std::printf(
      "no closing figures: they pair the repetitions one by one, so leave out "
      "--benchmark_report_aggregates_only and --benchmark_display_aggregates_only\n");
  return true;
}

}  // namespace pairedruns
