// SPDX-License-Identifier: Apache-2.0
// Handle calls: each exported call against a raw client doing the same commands the minimum
// way (raw_device.h) on the same model descriptor. Threads share one session; each has its own
// object, created and signalled before the timed loop, either by itself or, in the
// one_creator figures, all of them by one thread one after another.
//
// The two sides take turns inside one run, a chunk of calls each, and each chunk is timed on
// its own: a host that slows down for a while slows both alike, where two runs one after the
// other would each see a different machine. The side that goes first alternates. A side's
// figure is its median chunk, per call.
#include <string>
#include <vector>

#include "bench_support.h"
#include "handle_cases.h"
#include "vorn_model/controls.h"

namespace {

using vorn_bench::HandleCase;
using vorn_bench::NowNs;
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
// Long enough that reading the clock around a chunk is noise, short enough that both sides
// see the same host.
constexpr int kChunk = 256;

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

// The times of one side's chunks on this thread.
struct SideTime {
  std::vector<int64_t> chunkNs;

  // The median chunk's time per call: a preemption or an interrupt lands on one side's
  // chunk, and the median leaves it out for both sides alike.
  double NsPerCall() { return vorn_bench::Percentile(chunkNs, 0.5) / kChunk; }
};

// Runs one chunk of one side's calls into `time`; false on a failed call.
bool RunChunk(const HandleCase& c, Side side, vorn_session* session, int fd, uint32_t handle,
              SideTime& time) {
  const int64_t start = NowNs();
  // The side is chosen once per chunk, so that the timed calls carry no test of it.
  if (side == Side::kLibrary) {
    for (int i = 0; i < kChunk; ++i) {
      if (!c.library(session, handle)) return false;
    }
  } else {
    for (int i = 0; i < kChunk; ++i) {
      if (!c.baseline(fd, handle)) return false;
    }
  }
  time.chunkNs.push_back(NowNs() - start);
  return true;
}

void Run(benchmark::State& state, const HandleCase& c, bool oneCreator) {
  using benchmark::Counter;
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
    state.counters["ioctls"] = CommandsPerCall(c, Side::kLibrary, session, handle);
    state.counters["base_ioctls"] = CommandsPerCall(c, Side::kBaseline, session, handle);
  }
  SideTime library;
  SideTime baseline;
  bool libraryFirst = false;
  for (auto _ : state) {
    libraryFirst = !libraryFirst;
    const auto turn = [&](Side side) {
      return RunChunk(c, side, session, fd, handle, side == Side::kLibrary ? library : baseline);
    };
    const Side first = libraryFirst ? Side::kLibrary : Side::kBaseline;
    const Side second = libraryFirst ? Side::kBaseline : Side::kLibrary;
    if (!turn(first) || !turn(second)) {
      vorn_bench::Fail(state, "call failed");
      break;
    }
  }
  if (library.chunkNs.empty() || baseline.chunkNs.empty()) return;
  // Per call over all threads, as the other figures' wall time per operation: each thread's
  // time per call divided by the threads calling at once.
  const double threads = state.threads();
  const double libraryNs = library.NsPerCall();
  const double baselineNs = baseline.NsPerCall();
  state.counters["ns"] = Counter(libraryNs / threads, Counter::kAvgThreads);
  state.counters["base_ns"] = Counter(baselineNs / threads, Counter::kAvgThreads);
  state.counters["ratio"] = Counter(libraryNs / baselineNs, Counter::kAvgThreads);
}

// Named as the library side of a pair, so that the table shows the figure's own name.
void RegisterCase(const HandleCase* c, bool oneCreator) {
  const std::string name =
      std::string("handles/") + c->figure + (oneCreator ? "/one_creator" : "") + "/library";
  for (int threads : vorn_bench::kThreadCounts) {
    vorn_bench::Register(name, [c, oneCreator](benchmark::State& state) {
      Run(state, *c, oneCreator);
    })->Threads(threads);
  }
}

bool RegisterAll() {
  for (const HandleCase* c :
       {&vorn_bench::kGetStatus, &vorn_bench::kCreateSignalRelease, &vorn_bench::kWaitSignalled}) {
    RegisterCase(c, false);
  }
  for (const HandleCase* c : {&vorn_bench::kGetStatus, &vorn_bench::kWaitSignalled}) {
    RegisterCase(c, true);
  }
  return true;
}

[[maybe_unused]] const bool kRegistered = RegisterAll();

}  // namespace
