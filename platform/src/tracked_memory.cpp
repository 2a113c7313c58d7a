// SPDX-License-Identifier: Apache-2.0
// Tracked allocation: the global operator new in effect (whichever the process uses: the
// C++ runtime's or a sanitizer's), never throwing. Blocks are freed with the standard
// operator delete. The test-only library also counts each block here.
#include "system/tracked_memory.h"

#include <new>

#include "internal/test_hooks.h"

namespace {

enum class Form { kSingle, kArray };

void* TrackedAllocate(std::size_t size, Form form) noexcept {
  if (platform_internal::g_failTrackedAllocation.Take() != 0) return nullptr;
  void* block = form == Form::kSingle ? ::operator new(size, std::nothrow)
                                      : ::operator new[](size, std::nothrow);
  if (block != nullptr) platform_internal::NoteTrackedBlock(block);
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
