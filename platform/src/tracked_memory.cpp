// SPDX-License-Identifier: Apache-2.0
// Tracked allocation: the global operator new in effect (whichever the process uses: the
// C++ runtime's, a sanitizer's or the stand-in's), with each block entered in the block
// registry. Frees reach the registry through global_operators.cpp.
#include "system/tracked_memory.h"

#include <atomic>
#include <new>

#include "internal/block_registry.h"
#include "internal/test_hooks.h"

namespace {

enum class Form { kSingle, kArray };

// Counting is a test aid and must never cost a caller its block: where frees cannot reach
// the registry (a program that loads the C++ runtime ahead of the stand-in, e.g. with the
// driver model preloaded) nothing is entered at all, and a full registry hands blocks out
// uncounted.
bool Countable() noexcept {
  static const bool countable = platform_internal::TrackedFreesObserved();
  return countable;
}

void* TrackedAllocate(std::size_t size, Form form) noexcept {
  if (platform_internal::g_failTrackedAllocation.Take() != 0) return nullptr;
  void* block = form == Form::kSingle ? ::operator new(size, std::nothrow)
                                      : ::operator new[](size, std::nothrow);
  if (block == nullptr || !platform_internal::TrackingOn() || !Countable()) return block;
  if (!platform_internal::g_trackedBlocks.Insert(block)) {
    platform_internal::g_trackedBlocksOverflowed.store(true, std::memory_order_relaxed);
  }
  return block;
}

}  // namespace

void* operator new(std::size_t size, int, int, char const*, unsigned int) noexcept {
  return TrackedAllocate(size, Form::kSingle);
}

void* operator new[](std::size_t size, int, int, char const*, unsigned int) noexcept {
  return TrackedAllocate(size, Form::kArray);
}

void operator delete(void* block, int, int, char const*, unsigned int) noexcept {
  ::operator delete(block);
}

void operator delete[](void* block, int, int, char const*, unsigned int) noexcept {
  ::operator delete[](block);
}
