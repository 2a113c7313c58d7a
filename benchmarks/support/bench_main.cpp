// SPDX-License-Identifier: Apache-2.0
// The main of every benchmark program. Besides Google Benchmark's own flags it takes --table:
// print one compact line per library figure (its value, the baseline's, the ratio) instead of
// the usual report. Exits with 1 when any benchmark failed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bench_support.h"
#include "platform_testing/controls.h"

namespace {

// Baseline rows are left out: their values appear as base_* on the library rows. With
// repetitions each library figure is the median of its repetitions' values.
class TableReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override {
    printf("%-52s %7s %12s %12s %8s  %s\n", "figure", "threads", "library_ns", "baseline_ns",
           "ratio", "other counters");
    return true;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) Print(run);
    fflush(stdout);
  }

 private:
  static std::string Figure(const Run& run) {
    std::string name = run.run_name.function_name;
    const std::string side = "/library";
    const size_t at = name.rfind(side);
    if (at != std::string::npos && at + side.size() == name.size()) name.erase(at);
    if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
    if (!run.aggregate_name.empty()) name += " (" + run.aggregate_name + ")";
    return name;
  }

  static void Print(const Run& run) {
    const std::string figure = Figure(run);
    if (run.error_occurred) {
      printf("%-52s %7lld  FAILED: %s\n", figure.c_str(), static_cast<long long>(run.threads),
             run.error_message.c_str());
      return;
    }
    const std::string& function = run.run_name.function_name;
    if (function.size() >= 9 && function.compare(function.size() - 9, 9, "/baseline") == 0) return;
    // With repetitions, the median stands for them all.
    if (run.repetitions > 1 && run.aggregate_name != "median") return;
    std::map<std::string, double> counters;
    for (const auto& [name, counter] : run.counters) counters[name] = counter.value;
    const double ns =
        Take(counters, "ns",
             run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
    const double base = Take(counters, "base_ns", 0);
    const double ratio = Take(counters, "ratio", 0);
    std::string rest;
    for (const auto& [name, value] : counters) {
      char text[64];
      snprintf(text, sizeof(text), "%s%s=%.4g", rest.empty() ? "" : " ", name.c_str(), value);
      rest += text;
    }
    printf("%-52s %7lld %12.1f %12s %8s  %s\n", figure.c_str(), static_cast<long long>(run.threads),
           ns, Number(base, "%.1f").c_str(), Number(ratio, "%.2f").c_str(), rest.c_str());
  }

  static double Take(std::map<std::string, double>& counters, const char* name, double absent) {
    const auto it = counters.find(name);
    if (it == counters.end()) return absent;
    const double value = it->second;
    counters.erase(it);
    return value;
  }

  static std::string Number(double value, const char* format) {
    if (value == 0) return "-";
    char text[32];
    snprintf(text, sizeof(text), format, value);
    return text;
  }
};

bool TakeFlag(int* argc, char** argv, const char* flag) {
  for (int i = 1; i < *argc; ++i) {
    if (strcmp(argv[i], flag) != 0) continue;
    for (int j = i; j < *argc; ++j) argv[j] = argv[j + 1];
    --*argc;
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool table = TakeFlag(&argc, argv, "--table");
  // Figures are taken with every mask off unless a benchmark says otherwise.
  platform_testing::DisableAllLogs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter tableReporter;
  benchmark::RunSpecifiedBenchmarks(table ? &tableReporter : nullptr);
  benchmark::Shutdown();
  vorn_bench::RunExitCleanups();
  return vorn_bench::AnyFailure() ? 1 : 0;
}
