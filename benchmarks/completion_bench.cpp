// SPDX-License-Identifier: Apache-2.0
// Completion to callback: the time from vorn_signal until the wait's callback runs on a job
// thread, as median and 99th percentile over the iterations. The baseline is a client written
// by hand for the same driver: raw register and signal commands on a descriptor of its own, a
// poll thread that reads the completion records and a mutex+condvar queue to a worker, which
// runs the callback.
#include <vector>

#include "bench_support.h"
#include "raw_path.h"
#include "sync.h"
#include "vorn.h"

namespace {

using vorn_bench::NowNs;
using vorn_bench::Pair;
using vorn_bench::Side;

// The callback's end of one completion: it stamps the time and opens the gate.
void Arrive(vorn_bench::Latch* latch) {
  latch->Open(NowNs());
}

void OnCallback(uint32_t, int32_t, void* userdata) {
  Arrive(static_cast<vorn_bench::Latch*>(userdata));
}

void OnRawCompletion(void* latch) {
  Arrive(static_cast<vorn_bench::Latch*>(latch));
}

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
  vorn_bench::Raw client;
  if (!client.ok()) vorn_bench::Fail(state, "no device");
  vorn_bench::RawPath path(client.fd());
  vorn_bench::Latch latch;
  vorn_bench::Waiter waiter{OnRawCompletion, &latch};
  std::vector<int64_t> latencies;
  latencies.reserve(state.max_iterations);
  Pair pair(state, "completion/signal_to_callback", Side::kBaseline);
  for (auto _ : state) {
    const uint32_t handle = vorn_bench::raw::Create(client.fd(), "bench-completion");
    latch.Reset();
    if (handle == 0 || !path.Register(handle, &waiter)) {
      vorn_bench::Fail(state, "raw create or register failed");
      break;
    }
    const int64_t signalled = NowNs();
    vorn_bench::raw::Signal(client.fd(), handle, VORN_SIGNAL_SUCCESS);
    latencies.push_back(latch.Wait() - signalled);
    vorn_bench::raw::Release(client.fd(), handle);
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
