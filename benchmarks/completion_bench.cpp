// SPDX-License-Identifier: Apache-2.0
// Completion to callback: the time from vorn_signal until the wait's callback runs on a job
// thread, as median and 99th percentile over the iterations. The baseline takes the same hops
// the minimum way: the signalling thread writes an eventfd, a poller thread wakes in poll,
// reads it, takes the pending completion and posts it to a mutex+condvar worker queue, whose
// worker runs the callback.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "sync.h"
#include "vorn.h"

namespace {

using vorn_bench::NowNs;
using vorn_bench::Pair;
using vorn_bench::Side;

// As many workers as a session has job threads.
constexpr unsigned kWorkers = 3;

// The callback's end of one completion: it stamps the time and opens the gate.
void Arrive(vorn_bench::Latch* latch) {
  latch->Open(NowNs());
}

void OnCallback(uint32_t, int32_t, void* userdata) {
  Arrive(static_cast<vorn_bench::Latch*>(userdata));
}

void* ArriveJob(void* arg) {
  Arrive(static_cast<vorn_bench::Latch*>(arg));
  return nullptr;
}

// The baseline's completion path. Complete may be called from one thread at a time.
class RawCompletionPath {
 public:
  RawCompletionPath() : wake_(eventfd(0, EFD_CLOEXEC)), workers_(kWorkers) {
    if (wake_ >= 0) poller_ = std::thread([this] { Poll(); });
  }
  ~RawCompletionPath() {
    if (wake_ < 0) return;
    stopping_ = true;
    Wake();
    poller_.join();
    close(wake_);
  }
  RawCompletionPath(const RawCompletionPath&) = delete;
  RawCompletionPath& operator=(const RawCompletionPath&) = delete;

  bool ok() const { return wake_ >= 0; }

  // The driver's part: queue the completion, wake the poller.
  void Complete(vorn_bench::Latch* latch) {
    pending_.store(latch, std::memory_order_release);
    Wake();
  }

 private:
  void Wake() {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof(one));
  }

  void Poll() {
    for (;;) {
      pollfd ready = {wake_, POLLIN, 0};
      if (poll(&ready, 1, -1) < 1) continue;
      uint64_t count;
      (void)!read(wake_, &count, sizeof(count));
      if (stopping_) return;
      auto* latch = pending_.exchange(nullptr, std::memory_order_acq_rel);
      if (latch != nullptr) workers_.Post(ArriveJob, latch);
    }
  }

  const int wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<vorn_bench::Latch*> pending_{nullptr};
  vorn_bench::PlainPool workers_;
  std::thread poller_;
};

void Report(benchmark::State& state, Pair& pair, std::vector<int64_t>& latencies) {
  pair.Figure("ns", vorn_bench::Percentile(latencies, 0.5), true);
  pair.Figure("p99_ns", vorn_bench::Percentile(latencies, 0.99), false);
  // The rest of the distribution, for its plot.
  for (const auto& [name, fraction] :
       {std::pair{"p10_ns", 0.1}, std::pair{"p25_ns", 0.25}, std::pair{"p75_ns", 0.75},
        std::pair{"p90_ns", 0.9}, std::pair{"p999_ns", 0.999}}) {
    state.counters[name] = vorn_bench::Percentile(latencies, fraction);
  }
}

void Baseline(benchmark::State& state) {
  RawCompletionPath path;
  if (!path.ok()) vorn_bench::Fail(state, "no eventfd");
  vorn_bench::Latch latch;
  std::vector<int64_t> latencies;
  latencies.reserve(state.max_iterations);
  Pair pair(state, "completion/signal_to_callback", Side::kBaseline);
  for (auto _ : state) {
    latch.Reset();
    const int64_t signalled = NowNs();
    path.Complete(&latch);
    latencies.push_back(latch.Wait() - signalled);
  }
  Report(state, pair, latencies);
}

// One object with one armed wait per iteration: an object stays signalled once signalled.
void Library(benchmark::State& state) {
  vorn_session* session = vorn_bench::SharedSession();
  if (session == nullptr) vorn_bench::Fail(state, "no session");
  vorn_bench::Latch latch;
  std::vector<int64_t> latencies;
  latencies.reserve(state.max_iterations);
  Pair pair(state, "completion/signal_to_callback", Side::kLibrary);
  for (auto _ : state) {
    uint32_t handle = 0;
    vorn_create_params create = {"bench-completion", &handle, 0, 0};
    if (vorn_create(session, &create) != 0) {
      vorn_bench::Fail(state, "vorn_create failed");
      break;
    }
    latch.Reset();
    vorn_callback_params wait = {handle, OnCallback, &latch, nullptr, 0};
    if (vorn_async_wait(session, &wait) != 0) {
      vorn_bench::Fail(state, "vorn_async_wait failed");
      break;
    }
    const int64_t signalled = NowNs();
    if (vorn_signal(session, handle, VORN_SIGNAL_SUCCESS) != 0) {
      vorn_bench::Fail(state, "vorn_signal failed");
      break;
    }
    latencies.push_back(latch.Wait() - signalled);
    vorn_release(session, handle);
  }
  Report(state, pair, latencies);
}

bool RegisterAll() {
  vorn_bench::RegisterPair("completion/signal_to_callback", [](benchmark::State& state, Side side) {
    side == Side::kLibrary ? Library(state) : Baseline(state);
  });
  return true;
}

[[maybe_unused]] const bool kRegistered = RegisterAll();

}  // namespace
