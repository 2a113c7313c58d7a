// SPDX-License-Identifier: Apache-2.0
// Handle calls: each exported call against a raw client doing the same commands the minimum
// way (raw_device.h) on the same model descriptor. Threads share one session; each has its own
// object, created and signalled before the timed loop.
#include <string>

#include "bench_support.h"
#include "handle_cases.h"
#include "vorn_model/controls.h"

namespace {

using vorn_bench::HandleCase;
using vorn_bench::Pair;
using vorn_bench::Side;

// Driver commands one call sends, counted from the model's trace.
int CommandsPerCall(const HandleCase& c, Side side, vorn_session* session, uint32_t handle) {
  vorn_model::StartTrace();
  if (side == Side::kLibrary) {
    c.library(session, handle);
  } else {
    c.baseline(vorn_bench::SharedDeviceFD(), handle);
  }
  vorn_model::StopTrace();
  return static_cast<int>(vorn_model::TakeTrace().size());
}

void Run(benchmark::State& state, const HandleCase& c, Side side) {
  vorn_session* session = vorn_bench::SharedSession();
  const vorn_bench::SignalledObject object(session);
  const uint32_t handle = object.handle();
  const int fd = vorn_bench::SharedDeviceFD();
  // A failed benchmark still enters its loop, which then runs no iteration: a thread that
  // skipped it would leave the others waiting at the start barrier.
  if (handle == 0) vorn_bench::Fail(state, "no session or object");
  // Other threads would be tracing their own set-up.
  if (handle != 0 && state.threads() == 1) {
    state.counters["ioctls"] = CommandsPerCall(c, side, session, handle);
  }
  Pair pair(state, std::string("handles/") + c.figure, side);
  if (side == Side::kLibrary) {
    for (auto _ : state) {
      if (!c.library(session, handle)) {
        vorn_bench::Fail(state, "library call failed");
        break;
      }
    }
  } else {
    for (auto _ : state) {
      if (!c.baseline(fd, handle)) {
        vorn_bench::Fail(state, "raw command failed");
        break;
      }
    }
  }
  pair.FinishTime();
}

bool RegisterAll() {
  for (const HandleCase* c :
       {&vorn_bench::kGetStatus, &vorn_bench::kCreateSignalRelease, &vorn_bench::kWaitSignalled}) {
    vorn_bench::RegisterPair(
        std::string("handles/") + c->figure,
        [c](benchmark::State& state, Side side) { Run(state, *c, side); },
        vorn_bench::kThreadCounts);
  }
  return true;
}

[[maybe_unused]] const bool kRegistered = RegisterAll();

}  // namespace
