// SPDX-License-Identifier: Apache-2.0
// Records the callbacks of one asynchronous wait as they arrive on job threads, and lets a test
// wait for them. The probe's address is the registration's client data.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "vorn.h"

namespace vorn_test {

class CallbackProbe {
 public:
  struct Call {
    bool cancelled;          // through OnCancel
    uint32_t handle;         // as the callback got it
    int32_t status;          // as the callback got it
    void* userdata;          // as the callback got it
    std::string threadName;  // of the thread it ran on
    std::thread::id thread;
  };

  static void OnComplete(uint32_t h, int32_t status, void* self) {
    static_cast<CallbackProbe*>(self)->Record(false, h, status, self);
  }
  static void OnCancel(uint32_t h, int32_t status, void* self) {
    static_cast<CallbackProbe*>(self)->Record(true, h, status, self);
  }

  // Params that register this probe on `h`: OnComplete, OnCancel, this probe as the data.
  vorn_callback_params Params(uint32_t h, uint64_t timeout = 0) {
    return vorn_callback_params{h, OnComplete, this, OnCancel, timeout};
  }

  // Waits until at least `n` callbacks arrived; false after 10 s without them.
  bool WaitForCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // The first callback (valid once count() > 0).
  Call first() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_;
  }

 private:
  void Record(bool cancelled, uint32_t h, int32_t status, void* userdata) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_++ == 0)
      first_ = Call{cancelled, h, status, userdata, name, std::this_thread::get_id()};
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  size_t count_ = 0;  // guarded by mutex_
  Call first_{};      // guarded by mutex_
};

}  // namespace vorn_test
