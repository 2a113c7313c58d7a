// SPDX-License-Identifier: Apache-2.0
#include "block_registry.h"

namespace platform_internal {

// The constexpr constructor gives this table constant initialization, so a free or tracked
// allocation that runs during another file's static initialization already finds a valid, empty
// registry.
BlockRegistry g_trackedBlocks;
std::atomic<bool> g_trackingOn{false};
std::atomic<bool> g_trackedBlocksOverflowed{false};

// The shift by 64 - 15 = 49 keeps the top 15 bits of the product, so the result is always a valid
// index from 0 to 32767.
std::size_t BlockRegistry::Home(uintptr_t block) {
  // Blocks are at least 16-byte aligned; Fibonacci hashing spreads the remaining bits.
  return static_cast<std::size_t>(((block >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
}

void BlockRegistry::NoteProbe(unsigned distance) {
  unsigned longest = longestProbe_.load();
  // A failed exchange reloads longest, so the loop also ends when another thread has meanwhile
  // recorded a run at least this long. The value only grows.
  while (distance > longest && !longestProbe_.compare_exchange_weak(longest, distance)) {
  }
}

bool BlockRegistry::Insert(void* block) {
  uintptr_t const key = reinterpret_cast<uintptr_t>(block);
  std::size_t const home = Home(key);
  for (unsigned distance = 0; distance < kMaxProbe; ++distance) {
    std::atomic<uintptr_t>& slot = slots_[(home + distance) & (kSlots - 1)];
    uintptr_t seen = slot.load();
    while (seen == kEmpty || seen == kTombstone) {
      // A failed exchange reloads seen: a spurious failure retries this slot, while a slot lost to
      // another insert holds a key and sends the probe onward.
      if (slot.compare_exchange_weak(seen, key)) {
        // Both updates come before the block is handed out. Otherwise its free could stop short of
        // this slot, or take the early exit for a live count of 0.
        NoteProbe(distance);
        live_.fetch_add(1);
        return true;
      }
    }
  }
  return false;
}

bool BlockRegistry::Remove(void const* block) {
  // Nothing tracked is alive: the common case for the frees of the rest of the process.
  if (block == nullptr || !TrackingOn() || live_.load() == 0) {
    return false;
  }
  uintptr_t const key = reinterpret_cast<uintptr_t>(block);
  std::size_t const home = Home(key);
  unsigned const longest = longestProbe_.load();
  // The bound is inclusive: a longest distance of 0 still means the home slot has to be checked.
  for (unsigned distance = 0; distance <= longest; ++distance) {
    std::atomic<uintptr_t>& slot = slots_[(home + distance) & (kSlots - 1)];
    uintptr_t seen = slot.load();
    if (seen == kEmpty) return false;
    if (seen == key && slot.compare_exchange_strong(seen, kTombstone)) {
      live_.fetch_sub(1);
      return true;
    }
  }
  return false;
}

}  // namespace platform_internal
