#pragma once
// Runs the registered benchmarks and then prints, for each pair (ours, baseline) named by
// the caller, the ratio of their times per iteration measured in this same run. A benchmark
// run in several repetitions counts with its best one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vn::bench {

class CapturingReporter : public ::benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        auto [it, fresh] = times.emplace(r.benchmark_name(), r.GetAdjustedRealTime());
        if (!fresh) it->second = std::min(it->second, r.GetAdjustedRealTime());
      }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

// pairs: (ours, baseline) benchmark names as Google Benchmark prints them.
inline int RunWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
  ::benchmark::Initialize(&argc, argv);
  CapturingReporter reporter;
  ::benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-44s %-44s %s\n", "ours", "baseline", "time ratio ours/baseline");
  for (const auto& [ours, base] : pairs) {
    auto a = reporter.times.find(ours), b = reporter.times.find(base);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) continue;
    std::printf("%-44s %-44s %.3f\n", ours.c_str(), base.c_str(), a->second / b->second);
  }
  ::benchmark::Shutdown();
  return 0;
}

}  // namespace vn::bench
