// SPDX-License-Identifier: Apache-2.0
// Records callbacks as they arrive on any thread and lets the test thread wait for them. Needs
// only the public header, so the tests against the kernel module use it too.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vorn.h"

namespace vorn_test {

// The recorder's address is the registration's client data.
class CallbackRecorder {
 public:
  struct Call {
    bool cancelled;   // ran as the cancel callback
    uint32_t handle;  // as the callback got them
    int32_t status;
    void* userdata;
    std::string threadName;  // of the thread it ran on
    pthread_t thread;
  };

  // A lost callback fails the test after this instead of hanging it; generous so that a
  // sanitizer build or a loaded guest never fails a sound test.
  static constexpr std::chrono::milliseconds kWait{30000};

  CallbackRecorder() = default;
  CallbackRecorder(const CallbackRecorder&) = delete;
  CallbackRecorder& operator=(const CallbackRecorder&) = delete;

  static void OnComplete(uint32_t h, int32_t status, void* self) {
    static_cast<CallbackRecorder*>(self)->Record(false, h, status, self);
  }
  static void OnCancel(uint32_t h, int32_t status, void* self) {
    static_cast<CallbackRecorder*>(self)->Record(true, h, status, self);
  }

  // Registers this recorder on `h` for both completion and cancellation.
  vorn_callback_params Params(uint32_t h, uint64_t timeout = 0) {
    return vorn_callback_params{h, OnComplete, this, OnCancel, timeout};
  }

  // True once at least `n` calls have arrived; false when `within` passes first.
  bool WaitFor(size_t n, std::chrono::milliseconds within = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, within, [&] { return calls_.size() >= n; });
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  // The first call; only once count() > 0.
  Call first() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.at(0);
  }

 private:
  void Record(bool cancelled, uint32_t h, int32_t status, void* userdata) {
    char name[16] = {};  // the kernel keeps 15 characters
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(Call{cancelled, h, status, userdata, name, pthread_self()});
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;  // guarded by mutex_
};

}  // namespace vorn_test
