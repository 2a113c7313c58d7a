// SPDX-License-Identifier: Apache-2.0
// BlockRegistry: the set of live tracked blocks.
//
// Lock-free and allocation-free, so that it can be consulted on every free of the process
// (operator delete, a sanitizer's free hook). Open addressing over a fixed table of pointer
// slots: an insert claims the first empty or tombstone slot of its probe run with a CAS; a
// removal turns the block's slot into a tombstone. Slots never return to empty, so a lookup
// may stop at the first empty slot, and no lookup needs more steps than the longest run any
// insert has taken. Insert fails only when that run would exceed kMaxProbe.
//
// A block is removed by the thread that frees it, after the insert that returned it happened
// before; Live() is exact whenever no insert or removal is in progress.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform_internal {

class BlockRegistry {
 public:
  static constexpr unsigned kSlotBits = 15;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static constexpr unsigned kMaxProbe = 128;

  constexpr BlockRegistry() = default;

  bool Insert(void* block);
  // False when the block is not registered (most frees of the process).
  bool Remove(void const* block);
  long Live() const { return live_.load(); }

 private:
  static constexpr uintptr_t kEmpty = 0;
  static constexpr uintptr_t kTombstone = 1;

  static std::size_t Home(uintptr_t block);
  void NoteProbe(unsigned distance);

  std::atomic<uintptr_t> slots_[kSlots]{};
  std::atomic<unsigned> longestProbe_{0};
  std::atomic<long> live_{0};
};

extern BlockRegistry g_trackedBlocks;
// Counting is for tests: it starts with the first test control that reads the count, so that
// other programs pay one atomic load per tracked allocation and per free.
extern std::atomic<bool> g_trackingOn;
inline bool TrackingOn() {
  return g_trackingOn.load();
}
inline void StartTracking() {
  g_trackingOn.store(true);
}
// Set once a tracked block was handed out without a free slot to count it in.
extern std::atomic<bool> g_trackedBlocksOverflowed;

// True when every free of a tracked block reaches the registry: this library's operator
// delete is the one in effect, or a sanitizer runs its free hook.
bool TrackedFreesObserved();

}  // namespace platform_internal
