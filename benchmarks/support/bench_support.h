// SPDX-License-Identifier: Apache-2.0
// What every benchmark program shares: the session its benchmarks use, the pairing of each
// library figure with its baseline, failure reporting and a few small measuring helpers.
//
// Pairing: a figure is measured twice in one binary, once by a hand-written baseline and once
// through the library, under one name and thread count. The baseline is registered (so runs)
// first and records its values; the library run then reports them beside its own as base_<name>
// and their quotient as ratio (library / baseline; above 1 means the library is slower).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorn.h"

namespace vorn_bench {

// The session every benchmark of the process shares; opened on first use, closed by main.
// Null (and the run marked failed) when it cannot be opened.
vorn_session* SharedSession();
// The model descriptor behind the shared session; baselines send their commands on it so that
// both sides reach the same model client.
int SharedDeviceFD();

// Runs `cleanup` at the end of main, after the benchmarks, latest first.
void AtExit(std::function<void()> cleanup);
void RunExitCleanups();

// Stops this benchmark with `why` and makes main return 1, so a smoke run catches it.
void Fail(benchmark::State& state, const std::string& why);
bool AnyFailure();

enum class Side { kBaseline, kLibrary };

// One thread's share of one run of a paired figure. Construct just before the timed loop.
class Pair {
 public:
  Pair(benchmark::State& state, const std::string& figure, Side side);

  // Wall time since construction per operation, in the units of the Time column (all threads'
  // operations share the wall clock).
  double NsPerOp() const;
  double Seconds() const;

  // Records NsPerOp as "ns" and, on the library side, "base_ns" and "ratio".
  void FinishTime();
  // Records a value measured by the benchmark itself, e.g. a latency percentile. The primary
  // value's quotient is "ratio"; another's is "<name without _ns>_ratio".
  void Figure(const std::string& name, double value, bool primary);

 private:
  benchmark::State& state_;
  std::string key_;
  Side side_;
  std::chrono::steady_clock::time_point start_;
};

// Registers a real-time benchmark.
benchmark::internal::Benchmark* Register(const std::string& name,
                                         std::function<void(benchmark::State&)> body);

// Registers `name`/baseline and `name`/library for each thread count, the two of one count
// next to each other so that they run close in time. `configure` adds arguments to both.
inline const std::vector<int> kThreadCounts = {1, 2, 4, 8};
void RegisterPair(const std::string& name, std::function<void(benchmark::State&, Side)> body,
                  const std::vector<int>& threadCounts = {1},
                  std::function<void(benchmark::internal::Benchmark*)> configure = nullptr);

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The value below which `fraction` of the samples lie; sorts them. 0 when there are none.
double Percentile(std::vector<int64_t>& samples, double fraction);

// Keeps the caller busy for about `ns` nanoseconds (a job's own work).
void Spin(int64_t ns);

}  // namespace vorn_bench
