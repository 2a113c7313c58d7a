// Tracked allocation: the global operator new in effect (whichever the process uses: the
// C++ runtime's, a sanitizer's or the stand-in's), with each block entered in the block
// registry. Frees reach the registry through global_operators.cpp.
#include "system/tracked_memory.h"

#include <new>

#include "internal/block_registry.h"
#include "internal/test_hooks.h"

namespace {

enum class Form { kSingle, kArray };

void* TrackedAllocate(std::size_t size, Form form) noexcept {
  if (platform_internal::g_failTrackedAllocation.Take() != 0) return nullptr;
  void* block = form == Form::kSingle ? ::operator new(size, std::nothrow)
                                      : ::operator new[](size, std::nothrow);
  if (block == nullptr) return nullptr;
  if (!platform_internal::g_trackedBlocks.Insert(block)) {
    // A block that cannot be counted is not handed out.
    form == Form::kSingle ? ::operator delete(block) : ::operator delete[](block);
    return nullptr;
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
