// SPDX-License-Identifier: Apache-2.0
// String, memory and thread utilities of the platform's OS-services library.
//
// Thread handles are opaque; a handle from ThreadCreate stays valid until ThreadWait returns
// for it. All functions are safe to call from any thread.
#pragma once

namespace System {

class OS {
 public:
  static void* Memset(void* dst, int value, unsigned long len);
  static void* Memcpy(void* dst, void const* src, unsigned long len);
  // Copies at most size - 1 characters and always terminates when size > 0; returns the
  // length of src, so a result >= size means the copy was cut.
  static unsigned long StrLCpy(char* dst, char const* src, unsigned long size);
  static int StrNCmp(char const* a, char const* b, unsigned long count);
  static unsigned long StrLen(char const* text);
  // snprintf: writes at most size bytes, terminated; negative on failure.
  static int SNPrintF(char* dst, unsigned long size, char const* format, ...)
      __attribute__((format(printf, 3, 4)));

  // 0 when the thread started and *handle was written; nonzero otherwise.
  static int ThreadCreate(void* (*entry)(void*), void* arg, void** handle);
  // Names the thread; names longer than the kernel's 15 characters are cut. 0 on success.
  static int ThreadSetName(void* handle, char const* name);
  // Returns once the thread has ended, and releases its handle. 0 on success.
  static int ThreadWait(void* handle);
  // Ends the calling thread.
  [[noreturn]] static void ThreadExit(void* result);
};

}  // namespace System
