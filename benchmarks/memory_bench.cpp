// SPDX-License-Identifier: Apache-2.0
// Memory: the platform's tracked allocation against malloc, and what one session holds
// (tracked blocks, heap bytes, threads, descriptors, and tracked blocks per armed wait) beside
// the time to open and close one.
#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform_testing/controls.h"
#include "system/tracked_memory.h"
#include "vorn.h"

namespace {

using vorn_bench::Pair;
using vorn_bench::Side;
namespace pt = platform_testing;

// The payload sizes of get-status/signal/wait, of a callback record, and of create.
const std::vector<int64_t> kSizes = {16, 48, 88};

void Allocation(benchmark::State& state, Side side) {
  const auto size = static_cast<size_t>(state.range(0));
  Pair pair(state, "memory/alloc_free/size:" + std::to_string(size), side);
  if (side == Side::kLibrary) {
    for (auto _ : state) {
      void* block = ::operator new(size, 0, 0, nullptr, 0);
      benchmark::DoNotOptimize(block);
      ::operator delete(block);
    }
  } else {
    for (auto _ : state) {
      void* block = malloc(size);
      benchmark::DoNotOptimize(block);
      free(block);
    }
  }
  pair.FinishTime();
}

// What an open session holds beyond what the process held before it.
struct Footprint {
  long trackedBlocks = 0;
  long heapBytes = 0;
  int threads = 0;
  int descriptors = 0;
  double blocksPerWait = 0;
};

constexpr int kWaits = 64;

void OnCallback(uint32_t, int32_t, void*) {}

vorn_session* OpenSession() {
  vorn_initialization_params params = {"bench-memory", 0, 0};
  return vorn_initialize(&params);
}

// Opens one session, arms kWaits waits in it, then closes it; false when a step failed.
bool MeasureFootprint(Footprint* footprint) {
  // Otherwise freed blocks would stay counted.
  if (!pt::LiveTrackedBlocksExact()) return false;
  const long blocks = pt::LiveTrackedBlocks();
  const auto heap = static_cast<long>(mallinfo2().uordblks);
  const int threads = pt::ProcessThreadCount();
  const int descriptors = pt::ProcessDescriptorCount();
  vorn_session* session = OpenSession();
  if (session == nullptr) return false;
  footprint->trackedBlocks = pt::LiveTrackedBlocks() - blocks;
  footprint->heapBytes = static_cast<long>(mallinfo2().uordblks) - heap;
  footprint->threads = pt::ProcessThreadCount() - threads;
  footprint->descriptors = pt::ProcessDescriptorCount() - descriptors;
  bool ok = true;
  const long beforeWaits = pt::LiveTrackedBlocks();
  int tag = 0;
  for (int i = 0; i < kWaits && ok; ++i) {
    uint32_t handle = 0;
    vorn_create_params create = {"bench-wait", &handle, 0, 0};
    vorn_callback_params wait = {0, OnCallback, &tag, nullptr, 0};
    ok = vorn_create(session, &create) == 0;
    wait.h_vorn = handle;
    ok = ok && vorn_async_wait(session, &wait) == 0;
  }
  footprint->blocksPerWait = static_cast<double>(pt::LiveTrackedBlocks() - beforeWaits) / kWaits;
  // Waits still armed are freed with the session, without callbacks.
  return vorn_uninitialize(session) == 0 && ok;
}

void SessionOpenClose(benchmark::State& state) {
  Footprint footprint;
  if (!MeasureFootprint(&footprint)) vorn_bench::Fail(state, "session footprint not measured");
  for (auto _ : state) {
    vorn_session* session = OpenSession();
    if (session == nullptr || vorn_uninitialize(session) != 0) {
      vorn_bench::Fail(state, "session did not open and close");
      break;
    }
  }
  state.counters["tracked_blocks"] = static_cast<double>(footprint.trackedBlocks);
  state.counters["heap_bytes"] = static_cast<double>(footprint.heapBytes);
  state.counters["threads"] = footprint.threads;
  state.counters["descriptors"] = footprint.descriptors;
  state.counters["blocks_per_wait"] = footprint.blocksPerWait;
}

bool RegisterAll() {
  for (int64_t size : kSizes) {
    vorn_bench::RegisterPair("memory/alloc_free", Allocation, vorn_bench::kThreadCounts,
                             [size](benchmark::internal::Benchmark* benchmark) {
                               benchmark->Arg(size)->ArgName("size");
                             });
  }
  vorn_bench::Register("memory/session_open_close", SessionOpenClose)
      ->Unit(benchmark::kMicrosecond);
  return true;
}

[[maybe_unused]] const bool kRegistered = RegisterAll();

}  // namespace
