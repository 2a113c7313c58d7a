// SPDX-License-Identifier: Apache-2.0
// Handle calls: each exported call against a raw client doing the same commands the minimum
// way (raw_device.h) on the same model descriptor. Threads share one session; each has its own
// object, created and signalled before the timed loop, either by itself or, in the
// one_creator figures, all of them by one thread one after another.
#include <string>
#include <vector>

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

constexpr int kMaxThreads = 8;

// Objects made by one thread one after another, one for each benchmark thread; kept for the
// whole program.
uint32_t OneCreatorHandle(vorn_session* session, int thread) {
  static const std::vector<uint32_t> handles = [session] {
    std::vector<uint32_t> made;
    for (int i = 0; i < kMaxThreads; ++i) {
      auto* object = new vorn_bench::SignalledObject(session);
      vorn_bench::AtExit([object] { delete object; });
      made.push_back(object->handle());
    }
    return made;
  }();
  return handles[static_cast<size_t>(thread) % handles.size()];
}

void Run(benchmark::State& state, const HandleCase& c, Side side, bool oneCreator) {
  vorn_session* session = vorn_bench::SharedSession();
  const vorn_bench::SignalledObject own(oneCreator ? nullptr : session);
  const uint32_t handle =
      oneCreator ? OneCreatorHandle(session, state.thread_index()) : own.handle();
  const int fd = vorn_bench::SharedDeviceFD();
  // A failed benchmark still enters its loop, which then runs no iteration: a thread that
  // skipped it would leave the others waiting at the start barrier.
  if (handle == 0) vorn_bench::Fail(state, "no session or object");
  // Other threads would be tracing their own set-up.
  if (handle != 0 && state.threads() == 1) {
    state.counters["ioctls"] = CommandsPerCall(c, side, session, handle);
  }
  Pair pair(state, std::string("handles/") + c.figure + (oneCreator ? "/one_creator" : ""), side);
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
        [c](benchmark::State& state, Side side) { Run(state, *c, side, false); },
        vorn_bench::kThreadCounts);
  }
  for (const HandleCase* c : {&vorn_bench::kGetStatus, &vorn_bench::kWaitSignalled}) {
    vorn_bench::RegisterPair(
        std::string("handles/") + c->figure + "/one_creator",
        [c](benchmark::State& state, Side side) { Run(state, *c, side, true); },
        vorn_bench::kThreadCounts);
  }
  return true;
}

[[maybe_unused]] const bool kRegistered = RegisterAll();

}  // namespace
