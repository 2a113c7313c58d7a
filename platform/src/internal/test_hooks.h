// SPDX-License-Identifier: Apache-2.0
// The points where the test controls reach into the stand-in. Each hot-path check costs one
// relaxed atomic load while nothing is armed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform_internal {

// Armed with a nonzero result; the first Take() after arming returns it, later ones 0.
class OneShotFault {
 public:
  void Arm(int result) { result_.store(result, std::memory_order_release); }
  void Disarm() { result_.store(0, std::memory_order_relaxed); }
  int Take() {
    if (result_.load(std::memory_order_relaxed) == 0) return 0;
    return result_.exchange(0, std::memory_order_acq_rel);
  }

 private:
  std::atomic<int> result_{0};
};

// Armed with n > 0: the nth Take() from arming returns the result, every other one 0.
class CountdownFault {
 public:
  void Arm(int nth, int result) {
    result_.store(result, std::memory_order_relaxed);
    left_.store(nth > 0 ? nth : 0, std::memory_order_release);
  }
  void Disarm() { left_.store(0, std::memory_order_relaxed); }
  int Take() {
    int left = left_.load(std::memory_order_relaxed);
    while (left > 0) {
      if (left_.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
        return left == 1 ? result_.load(std::memory_order_relaxed) : 0;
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

// Log capture: while g_logCaptureOn is set, LogSystem hands its lines to CaptureLogLine,
// which keeps them unless capture was stopped meanwhile (then it returns false).
extern std::atomic<bool> g_logCaptureOn;
bool CaptureLogLine(char const* line, std::size_t length);
// A test's hook on every line (SetLogHook); LogSystem calls RunLogHook when it is set.
extern std::atomic<void (*)(char const*, void*)> g_logHook;
void RunLogHook(char const* line);

// The masks as set at load (defaults, then PLATFORM_LOG_MASKS).
extern uint32_t g_startupLogMasks[8];

// True when every free of a tracked block reaches the block registry: the stand-in's own
// operator delete is the one in effect, or a sanitizer runs the stand-in's free hook.
bool TrackedFreesObserved();

}  // namespace platform_internal
