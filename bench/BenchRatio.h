#pragma once
// Runs the registered benchmarks and then prints, for each pair (ours, baseline) named by
// the caller, the ratio of their times per iteration measured in this same run. A benchmark
// run in several repetitions counts with the median of its repetitions' ratios, printed with
// the smallest and largest of them (the spread); the rate column is the inverse ratio.
#include <benchmark/benchmark.h>

#include "bench/Spread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vn::bench {

class CapturingReporter : public ::benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
        times[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> times;  // in the order the repetitions ran
};

// pairs: (ours, baseline) benchmark names as Google Benchmark prints them. repetitions:
// how often each benchmark runs unless the command line says (--benchmark_repetitions);
// with more than one their order is shuffled, so ours and the baseline take turns. Three
// at least by default: every ratio is a median with its spread.
inline int RunWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs,
                         int repetitions = 3) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (char* a : args) given |= std::strncmp(a, "--benchmark_repetitions", 23) == 0;
  if (!given && repetitions > 1) {
    args.push_back(reps.data());
    args.push_back(interleave.data());
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  ::benchmark::Initialize(&count, args.data());
  CapturingReporter reporter;
  ::benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-48s %-44s %-30s %s\n", "ours", "baseline", "time ratio ours/base [spread]", "rate ours/base");
  for (const auto& [ours, base] : pairs) {
    auto a = reporter.times.find(ours), b = reporter.times.find(base);
    if (a == reporter.times.end() || b == reporter.times.end()) continue;
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(a->second.size(), b->second.size()); ++i)
      if (b->second[i] > 0) ratios.push_back(a->second[i] / b->second[i]);
    if (ratios.empty()) continue;
    const Spread s = SpreadOf(ratios);
    char column[64];
    std::snprintf(column, sizeof column, "%.3f [%.3f-%.3f] n=%zu", s.median, s.least, s.most, s.runs);
    std::printf("%-48s %-44s %-30s %.2fx\n", ours.c_str(), base.c_str(), column, 1 / s.median);
  }
  ::benchmark::Shutdown();
  return 0;
}

}  // namespace vn::bench
