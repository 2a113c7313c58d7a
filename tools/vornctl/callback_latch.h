// SPDX-License-Identifier: Apache-2.0
// CallbackLatch: collects the callbacks of asynchronous waits, which arrive on library job
// threads, and lets the caller wait for them with a bound.
//
// Thread safety: OnCallback may run on any thread at any time while the latch lives; every
// other member may be called from any thread. The latch must outlive every wait armed with it
// (close the session before destroying the latch).
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vornctl {

class CallbackLatch {
 public:
  struct Call {
    std::chrono::steady_clock::time_point entered;  // taken first thing in the callback
    uint32_t handle;
    int32_t status;
    pthread_t thread;
    std::string threadName;
  };

  // A vorn_callback_fn; `latch` is the CallbackLatch given as the wait's userdata.
  static void OnCallback(uint32_t handle, int32_t status, void* latch);

  // True once at least `count` calls have arrived; false if `timeout` passed first.
  bool WaitForCalls(size_t count, std::chrono::milliseconds timeout);
  std::vector<Call> Calls() const;
  // The latest call; only after WaitForCalls has seen one.
  Call Last() const;
  size_t Count() const;
  void Reserve(size_t count);
  void Clear();

 private:
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Call> calls_;  // guarded by mu_
};

}  // namespace vornctl
