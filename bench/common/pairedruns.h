// A console reporter that keeps every run's counters by benchmark and
// repetition, for closing lines that give a figure as the median over the
// repetitions with its range, and a ratio of two benchmarks as the median of
// the ratios of their runs of the same repetition number, with its range.
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving
// so that the repetitions of the two sides alternate over the whole run.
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

class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      for (const auto& [counter, value] : r.counters)
        m_values[name][counter][r.repetition_index] = value.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // A counter of the benchmark `name` (its function and arguments, e.g.
  // "PenToWindow/fullscreen:1") over its repetitions.
  std::optional<Spread> figure(const std::string& name, const std::string& counter) const {
    std::vector<double> v;
    for (const auto& [rep, value] : runsOf(name, counter)) v.push_back(value);
    return spreadOf(std::move(v));
  }

  // `counter` of `over` divided by that of `under`, run by run: each
  // repetition against the other's repetition of the same number.
  std::optional<Spread> ratio(const std::string& over, const std::string& under,
                              const std::string& counter) const {
    const auto& a = runsOf(over, counter);
    const auto& b = runsOf(under, counter);
    std::vector<double> v;
    for (const auto& [rep, value] : a)
      if (auto it = b.find(rep); it != b.end() && it->second > 0) v.push_back(value / it->second);
    return spreadOf(std::move(v));
  }

 private:
  using ByRepetition = std::map<int64_t, double>;

  const ByRepetition& runsOf(const std::string& name, const std::string& counter) const {
    static const ByRepetition none;
    auto bench = m_values.find(name);
    if (bench == m_values.end()) return none;
    auto it = bench->second.find(counter);
    return it == bench->second.end() ? none : it->second;
  }

  std::map<std::string, std::map<std::string, ByRepetition>> m_values;
};

}  // namespace pairedruns
