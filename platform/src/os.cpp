// SPDX-License-Identifier: Apache-2.0
// String, memory and thread utilities over libc and pthreads. A thread handle is the
// thread's pthread_t.
#include "system/os.h"

#include <errno.h>
#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal/test_hooks.h"

namespace System {

namespace {

// Wraps libc and pthread calls, settling edge cases such as zero lengths and overlong names. The
// pthread_t value itself travels as the opaque handle, so no allocation stands behind it and
// ThreadOf recovers it with a cast. Threads start joinable, so each one needs a single ThreadWait
// to release it.
static_assert(sizeof(pthread_t) <= sizeof(void*), "a pthread_t must fit a thread handle");

// The kernel keeps 15 characters of a thread's name.
constexpr std::size_t kThreadNameSize = 16;

pthread_t ThreadOf(void* handle) {
  return static_cast<pthread_t>(reinterpret_cast<uintptr_t>(handle));
}

}  // namespace

void* OS::Memset(void* dst, int value, unsigned long len) {
  // A zero length skips memset, so dst may then be null.
  return len == 0 ? dst : std::memset(dst, value, len);
}

void* OS::Memcpy(void* dst, void const* src, unsigned long len) {
  return len == 0 ? dst : std::memcpy(dst, src, len);
}

unsigned long OS::StrLCpy(char* dst, char const* src, unsigned long size) {
  std::size_t const length = std::strlen(src);
  if (size > 0) {
    // With size 4, a source of length 5 copies 3 characters and returns 5, while one of length 3
    // fits whole.
    std::size_t const copied = length < size ? length : size - 1;
    std::memcpy(dst, src, copied);
    dst[copied] = '\0';
  }
  return length;
}

int OS::StrNCmp(char const* a, char const* b, unsigned long count) {
  return std::strncmp(a, b, count);
}

unsigned long OS::StrLen(char const* text) {
  return std::strlen(text);
}

int OS::SNPrintF(char* dst, unsigned long size, char const* format, ...) {
  va_list args;
  va_start(args, format);
  int const result = std::vsnprintf(dst, size, format, args);
  va_end(args);
  return result;
}

int OS::ThreadCreate(void* (*entry)(void*), void* arg, void** handle) {
  if (entry == nullptr || handle == nullptr) return EINVAL;
  if (int fault = platform_internal::g_failThreadCreate.Take()) return fault;
  pthread_t thread;
  // The new thread may run before *handle is stored, so entry must not rely on reading it.
  int const result = pthread_create(&thread, nullptr, entry, arg);
  if (result != 0) return result;
  *handle = reinterpret_cast<void*>(static_cast<uintptr_t>(thread));
  return 0;
}

int OS::ThreadSetName(void* handle, char const* name) {
  if (name == nullptr) return EINVAL;
  char cut[kThreadNameSize];
  // pthread_setname_np rejects longer names instead of cutting them.
  StrLCpy(cut, name, sizeof cut);
  return pthread_setname_np(ThreadOf(handle), cut);
}

int OS::ThreadWait(void* handle) {
  // The thread's result is dropped, including one given to ThreadExit.
  return pthread_join(ThreadOf(handle), nullptr);
}

void OS::ThreadExit(void* result) {
  pthread_exit(result);
}

}  // namespace System
