// SPDX-License-Identifier: Apache-2.0
// The hot handle calls, each as the library makes it and as the raw client makes it on one
// signalled object. Each returns false on a result a signalled object does not give.
#pragma once

#include <cstdint>

#include "raw_device.h"
#include "vorn.h"

namespace vorn_bench {

struct HandleCase {
  const char* figure;
  bool (*library)(vorn_session* session, uint32_t handle);
  bool (*baseline)(int fd, uint32_t handle);
};

namespace handle_calls {

constexpr unsigned long kWaitTimeout = 1000;

inline bool LibraryGetStatus(vorn_session* session, uint32_t handle) {
  return vorn_get_status(session, handle) == VORN_SIGNAL_SUCCESS;
}
inline bool RawGetStatus(int fd, uint32_t handle) {
  return raw::GetStatus(fd, handle) == VORN_SIGNAL_SUCCESS;
}

inline bool LibraryWait(vorn_session* session, uint32_t handle) {
  return vorn_wait(session, handle, kWaitTimeout) == VORN_SIGNAL_SUCCESS;
}
inline bool RawWait(int fd, uint32_t handle) {
  return raw::Wait(fd, handle, kWaitTimeout) == VORN_SIGNAL_SUCCESS;
}

// A fresh object: create, signal, release.
inline bool LibraryCycle(vorn_session* session, uint32_t) {
  uint32_t handle = 0;
  vorn_create_params params = {"bench", &handle, 0, 0};
  return vorn_create(session, &params) == 0 &&
         vorn_signal(session, handle, VORN_SIGNAL_SUCCESS) == 0 &&
         vorn_release(session, handle) == 0;
}
inline bool RawCycle(int fd, uint32_t) {
  const uint32_t handle = raw::Create(fd, "bench");
  return handle != 0 && raw::Signal(fd, handle, VORN_SIGNAL_SUCCESS) && raw::Release(fd, handle);
}

}  // namespace handle_calls

inline constexpr HandleCase kGetStatus = {"get_status", handle_calls::LibraryGetStatus,
                                          handle_calls::RawGetStatus};
inline constexpr HandleCase kCreateSignalRelease = {
    "create_signal_release", handle_calls::LibraryCycle, handle_calls::RawCycle};
inline constexpr HandleCase kWaitSignalled = {"wait_signalled", handle_calls::LibraryWait,
                                              handle_calls::RawWait};

// One thread's signalled object in `session`, released when it goes; handle 0 when it could
// not be made (a null session included).
class SignalledObject {
 public:
  explicit SignalledObject(vorn_session* session) : session_(session) {
    vorn_create_params params = {"bench-object", &handle_, 0, 0};
    if (vorn_create(session_, &params) != 0 ||
        vorn_signal(session_, handle_, VORN_SIGNAL_SUCCESS) != 0) {
      handle_ = 0;
    }
  }
  ~SignalledObject() {
    if (handle_ != 0) vorn_release(session_, handle_);
  }
  SignalledObject(const SignalledObject&) = delete;
  SignalledObject& operator=(const SignalledObject&) = delete;

  uint32_t handle() const { return handle_; }

 private:
  vorn_session* session_;
  uint32_t handle_ = 0;
};

}  // namespace vorn_bench
