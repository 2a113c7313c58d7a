// SPDX-License-Identifier: Apache-2.0
// The stand-in's global operator new and delete, and its sanitizer free hook: the two ways a
// free of a tracked block reaches the block registry.
//
// The operators here are replacements of the C++ runtime's (malloc and free beneath, as in
// libstdc++). They take effect where this library comes before the C++ runtime in symbol
// lookup, which is where executables that link it directly put it. In a sanitizer build the
// sanitizer's operators win instead; its allocator then calls the free hook installed at load.
// Neither path allocates or locks.
#include <dlfcn.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include <atomic>
#include <cstdlib>
#include <new>

#include "block_registry.h"
#include "internal/test_hooks.h"

using platform_internal::g_trackedBlocks;

namespace {

void* AllocateOrNull(std::size_t size) noexcept {
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = std::malloc(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    try {
      handler();
    } catch (...) {
      return nullptr;
    }
  }
}

void* AllocateOrThrow(std::size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = std::malloc(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void Release(void* block) noexcept {
  if (block == nullptr) return;
  g_trackedBlocks.Remove(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  return AllocateOrThrow(size);
}
void* operator new[](std::size_t size) {
  return AllocateOrThrow(size);
}
void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
  return AllocateOrNull(size);
}
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept {
  return AllocateOrNull(size);
}

void operator delete(void* block) noexcept {
  Release(block);
}
void operator delete[](void* block) noexcept {
  Release(block);
}
void operator delete(void* block, std::size_t) noexcept {
  Release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  Release(block);
}
void operator delete(void* block, std::nothrow_t const&) noexcept {
  Release(block);
}
void operator delete[](void* block, std::nothrow_t const&) noexcept {
  Release(block);
}

// This library's own operator delete, not the one symbol lookup picks.
extern "C" void platform_stand_in_delete(void*) noexcept
    __attribute__((alias("_ZdlPv"), visibility("hidden")));

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace {

std::atomic<bool> g_freeHookInstalled{false};

void OnSanitizerMalloc(const volatile void*, std::size_t) {}

void OnSanitizerFree(const volatile void* block) {
  g_trackedBlocks.Remove(const_cast<void const*>(block));
}

__attribute__((constructor)) void InstallSanitizerFreeHook() {
  if (__sanitizer_install_malloc_and_free_hooks == nullptr) return;
  if (__sanitizer_install_malloc_and_free_hooks(OnSanitizerMalloc, OnSanitizerFree) != 0) {
    g_freeHookInstalled.store(true);
  }
}

}  // namespace

namespace platform_internal {

bool TrackedFreesObserved() {
  if (g_freeHookInstalled.load()) return true;
  // Valgrind runs its own operator delete in place of this one although symbol lookup still
  // finds this one: no free reaches the registry there.
  if (RUNNING_ON_VALGRIND) return false;
  return dlsym(RTLD_DEFAULT, "_ZdlPv") == reinterpret_cast<void*>(&platform_stand_in_delete);
}

}  // namespace platform_internal
