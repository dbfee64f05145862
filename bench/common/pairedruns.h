// A console reporter that keeps every run's real time and counters, for
// closing lines that give a figure as the median over the repetitions with
// its range, and a ratio of two benchmarks as the median of per-pair ratios
// with their range and count: each run of one side against the run of the
// other made nearest to it in the order the runs were made. Run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving so that
// the runs of all benchmarks are made in one shuffled order: a run's nearest
// run of the other side then ran close to it, and the pair's ratio does not
// follow the machine's load from one minute to the next. The library hands
// a benchmark's runs over together after its last one, so a paired
// benchmark calls stamp() at the end of each run to record when it was made.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iterator>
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

// The next number in the order runs are made or, for a run with no stamp,
// handed over.
inline int64_t nextSequence() {
  static std::atomic<int64_t> next{0};
  return ++next;
}

// The counter that carries a run's place in that order; not printed.
inline const char* const kSequenceCounter = "run_sequence";

// Records, at the end of a run, where it falls in the order runs are made.
inline void stamp(benchmark::State& state) {
  state.counters[kSequenceCounter] = double(nextSequence());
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

// A benchmark's repetitions by their place in the order runs were made.
using Repetitions = std::map<int64_t, Repetition>;

class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown = runs;
    for (Run& r : shown) {
      const auto stamped = r.counters.find(kSequenceCounter);
      int64_t sequence = 0;
      if (stamped != r.counters.end()) {
        sequence = int64_t(stamped->second.value);
        r.counters.erase(stamped);
      }
      if (r.run_type == Run::RT_Aggregate) m_aggregates = true;
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations <= 0) continue;
      if (sequence == 0) sequence = nextSequence();
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      Repetition& rep = m_runs[name][sequence];
      rep.seconds = r.real_accumulated_time / double(r.iterations);
      for (const auto& [counter, value] : r.counters) rep.counters[counter] = value.value;
    }
    ConsoleReporter::ReportRuns(shown);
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

  // `counter` of `over` divided by that of `under`, run by run: each run of
  // `over` against the run of `under` made nearest to it.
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
    if (b.empty()) return std::nullopt;
    for (const auto& [sequence, rep] : a) {
      // The first run of `under` made after this one, or the one before it
      // where that is nearer.
      auto it = b.lower_bound(sequence);
      if (it == b.end() ||
          (it != b.begin() && sequence - std::prev(it)->first < it->first - sequence))
        --it;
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
      "no closing figures: they pair the runs one by one, so leave out "
      "--benchmark_report_aggregates_only and --benchmark_display_aggregates_only\n");
  return true;
}

}  // namespace pairedruns
