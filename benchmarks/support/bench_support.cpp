// SPDX-License-Identifier: Apache-2.0
#include "bench_support.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "vorn_model/controls.h"
#include "vornimpl/vorn_impl.h"

namespace vorn_bench {
namespace {

// Keeps the process-wide state behind paired benchmarks: one lazily opened session, a failure
// flag, a list of exit cleanups and a board of baseline values. RegisterPair queues each baseline
// ahead of its library twin. Both build a Pair before the timed loop and report through Figure,
// which adds baseline values to the board and divides library values by their mean. The two
// mutexes are never held together.
std::atomic<bool> g_failed{false};

std::mutex g_exitLock;
std::vector<std::function<void()>> g_exitCleanups;  // guarded by g_exitLock

// The baselines' values of the latest run of each figure and thread count, summed over its
// threads.
struct Sum {
  double total = 0;
  int count = 0;
};
std::mutex g_boardLock;
std::map<std::string, std::map<std::string, Sum>> g_board;  // guarded by g_boardLock

vorn_session* OpenSharedSession() {
  vorn_initialization_params params = {"vorn-bench", 0, 0};
  vorn_session* session = vorn_initialize(&params);
  if (session == nullptr) {
    fprintf(stderr, "vorn_initialize failed: is the driver model linked?\n");
    g_failed = true;
    return nullptr;
  }
  // A failed check still returns the session and closes it at exit; only g_failed records the
  // mismatch.
  if (vorn_model::OpenClientCount() < 1) {
    fprintf(stderr, "the session's descriptor is not a driver model client\n");
    g_failed = true;
  }
  // Registered as soon as the session opens, so cleanups added later, which may still use the
  // session, run before it is closed.
  AtExit([session] { vorn_uninitialize(session); });
  return session;
}

std::string RatioName(const std::string& name, bool primary) {
  if (primary) return "ratio";
  const std::string suffix = "_ns";
  // The strict size comparison keeps a bare "_ns" whole. "p99_ns" becomes "p99_ratio", while
  // "hits" becomes "hits_ratio".
  const bool timed = name.size() > suffix.size() &&
                     name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  return (timed ? name.substr(0, name.size() - suffix.size()) : name) + "_ratio";
}

}  // namespace

vorn_session* SharedSession() {
  // The static initialiser runs once even when threads race here. A null result is kept too, so a
  // failed open is not retried.
  static vorn_session* const session = OpenSharedSession();
  return session;
}

int SharedDeviceFD() {
  vorn_session* session = SharedSession();
  return session == nullptr ? -1 : session->impl->pOS->deviceFD;
}

void AtExit(std::function<void()> cleanup) {
  std::lock_guard<std::mutex> hold(g_exitLock);
  g_exitCleanups.push_back(std::move(cleanup));
}

void RunExitCleanups() {
  std::vector<std::function<void()>> cleanups;
  {
    std::lock_guard<std::mutex> hold(g_exitLock);
    // Swapping the list out lets a cleanup call AtExit without deadlocking, and a second call does
    // not repeat these.
    cleanups.swap(g_exitCleanups);
  }
  for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
}

void Fail(benchmark::State& state, const std::string& why) {
  g_failed = true;
  // SkipWithError ends the benchmark's loop but does not return from its body.
  state.SkipWithError(why.c_str());
}

bool AnyFailure() {
  return g_failed;
}

Pair::Pair(benchmark::State& state, const std::string& figure, Side side)
    : state_(state),
      key_(figure + "/threads:" + std::to_string(state.threads())),
      side_(side),
      start_(std::chrono::steady_clock::now()) {
  // Thread 0 is here before any thread of this run passes the start barrier, and the previous
  // run's threads are gone, so nobody else touches this figure meanwhile.
  if (side_ == Side::kBaseline && state_.thread_index() == 0) {
    std::lock_guard<std::mutex> hold(g_boardLock);
    // The benchmark library may run a body several times while choosing an iteration count;
    // clearing keeps those earlier values out of the mean.
    g_board[key_].clear();
  }
}

double Pair::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

double Pair::NsPerOp() const {
  // iterations() counts this thread alone. Four threads doing 1000 each in 2 ms give 2e6 / 4000 =
  // 500 ns.
  const double operations = static_cast<double>(state_.iterations()) * state_.threads();
  return operations == 0 ? 0 : Seconds() * 1e9 / operations;
}

void Pair::FinishTime() {
  Figure("ns", NsPerOp(), true);
}

void Pair::Figure(const std::string& name, double value, bool primary) {
  using benchmark::Counter;
  // kAvgThreads divides the sum over threads by their number, so the report shows a per-thread
  // mean.
  state_.counters[name] = Counter(value, Counter::kAvgThreads);
  std::lock_guard<std::mutex> hold(g_boardLock);
  // Indexing creates a zero entry when no baseline has run, which the count test below recognises.
  Sum& sum = g_board[key_][name];
  if (side_ == Side::kBaseline) {
    sum.total += value;
    ++sum.count;
    return;
  }
  if (sum.count == 0 || sum.total == 0) return;  // the baseline was filtered out
  // Baseline threads reporting 100 and 140 give a base of 120; a library value of 60 then yields a
  // ratio of 0.5.
  const double base = sum.total / sum.count;
  state_.counters["base_" + name] = Counter(base, Counter::kAvgThreads);
  state_.counters[RatioName(name, primary)] = Counter(value / base, Counter::kAvgThreads);
}

benchmark::internal::Benchmark* Register(const std::string& name,
                                         std::function<void(benchmark::State&)> body) {
  return benchmark::RegisterBenchmark(name.c_str(),
                                      [body](benchmark::State& state) { body(state); })
      ->UseRealTime();
}

void RegisterPair(const std::string& name, std::function<void(benchmark::State&, Side)> body,
                  const std::vector<int>& threadCounts,
                  std::function<void(benchmark::internal::Benchmark*)> configure) {
  for (int threads : threadCounts) {
    for (const auto& [side, label] :
         {std::pair{Side::kBaseline, "baseline"}, std::pair{Side::kLibrary, "library"}}) {
      // The body needs its own copy of side, since the loop variable is gone when the benchmark
      // runs.
      auto* benchmark = Register(
          name + "/" + label, [body, side = side](benchmark::State& state) { body(state, side); });
      if (configure) configure(benchmark);
      benchmark->Threads(threads);
    }
  }
}

double Percentile(std::vector<int64_t>& samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Rounds down to an existing sample: 100 samples at 0.99 give 98.01, so index 98. The empty case
  // has already returned, so size() - 1 cannot wrap.
  const auto at = static_cast<size_t>(fraction * static_cast<double>(samples.size() - 1));
  return static_cast<double>(samples[at]);
}

void Spin(int64_t ns) {
  if (ns <= 0) return;
  const int64_t until = NowNs() + ns;
  while (NowNs() < until) {
  }
}

}  // namespace vorn_bench
