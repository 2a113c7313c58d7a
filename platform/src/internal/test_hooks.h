// SPDX-License-Identifier: Apache-2.0
// The points where the test controls reach into the stand-in's operations.
//
// The shipped library (VORN_PLATFORM_TESTING unset) gets constants here that the compiler
// folds away: no fault check, capture or block count is left on any of its paths. The
// test-only library, built from the same sources with VORN_PLATFORM_TESTING=1, gets the
// real switches; each hot-path check there costs one atomic load while nothing is armed.
// Call sites read the same in both: `if (int fault = g_failPostJob.Take()) ...`.
#pragma once

#include <cstddef>
#include <cstdint>

#if VORN_PLATFORM_TESTING
#include <atomic>

namespace platform_internal {

// Armed with a nonzero result; the first Take() after arming returns it, later ones 0.
class OneShotFault {
 public:
  void Arm(int result) { result_.store(result); }
  void Disarm() { result_.store(0); }
  int Take() {
    if (result_.load() == 0) return 0;
    return result_.exchange(0);
  }

 private:
  std::atomic<int> result_{0};
};

// Armed with n > 0: the nth Take() from arming returns the result, every other one 0.
class CountdownFault {
 public:
  void Arm(int nth, int result) {
    result_.store(result);
    left_.store(nth > 0 ? nth : 0);
  }
  void Disarm() { left_.store(0); }
  int Take() {
    int left = left_.load();
    while (left > 0) {
      if (left_.compare_exchange_weak(left, left - 1)) {
        return left == 1 ? result_.load() : 0;
      }
    }
    return 0;
  }

 private:
  std::atomic<int> left_{0};
  std::atomic<int> result_{0};
};

extern CountdownFault g_failTrackedAllocation;
extern OneShotFault g_failMutexCreate;
extern OneShotFault g_failThreadCreate;
extern OneShotFault g_failThreadManagerCreate;
extern OneShotFault g_failRegisterJobFamily;
extern CountdownFault g_failPostJob;

// A formatted line (length bytes at line, room for one more) goes to the test's hook, and
// to the capture list instead of the sink while capture is on: then true.
bool DivertLogLine(char* line, std::size_t length);
// The masks as set at load (defaults, then PLATFORM_LOG_MASKS), for ResetAll.
void RecordStartupLogMasks(uint32_t const* masks, std::size_t count);
// Counts a block that tracked operator new or new[] handed out.
void NoteTrackedBlock(void* block);

}  // namespace platform_internal

#else

namespace platform_internal {

struct NoFault {
  static constexpr int Take() { return 0; }
};
inline constexpr NoFault g_failTrackedAllocation{};
inline constexpr NoFault g_failMutexCreate{};
inline constexpr NoFault g_failThreadCreate{};
inline constexpr NoFault g_failThreadManagerCreate{};
inline constexpr NoFault g_failRegisterJobFamily{};
inline constexpr NoFault g_failPostJob{};

inline bool DivertLogLine(char*, std::size_t) {
  return false;
}
inline void RecordStartupLogMasks(uint32_t const*, std::size_t) {}
inline void NoteTrackedBlock(void*) {}

}  // namespace platform_internal

#endif
