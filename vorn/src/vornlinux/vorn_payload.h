// SPDX-License-Identifier: Apache-2.0
// Payload buffers of driver commands (tracked, zero-filled, living for one ioctl) and the one
// place a command reaches the driver.
#pragma once

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

#include "system/os.h"
#include "vorn_log.h"
#include "vorn_memory.h"
#include "vornlinux/vorn_os.h"

// One command's payload, freed when the call ends, on whichever path it ends. Tests false,
// with errno ENOMEM, when the tracked allocation failed.
template <typename Payload>
class CommandPayload {
 public:
  CommandPayload()
      : payload_(static_cast<Payload*>(::operator new(sizeof(Payload), 0, 0, nullptr, 0))) {
    // A fill of known size the compiler writes as a few stores; the platform's Memset is
    // kept for the records the library zeroes through it.
    if (payload_ != nullptr) {
      __builtin_memset(payload_, 0, sizeof(Payload));
    } else {
      errno = ENOMEM;
    }
  }
  ~CommandPayload() {
    if (payload_ != nullptr) ::operator delete(payload_);
  }
  CommandPayload(const CommandPayload&) = delete;
  CommandPayload& operator=(const CommandPayload&) = delete;

  explicit operator bool() const { return payload_ != nullptr; }
  Payload* operator->() const { return payload_; }
  Payload* get() const { return payload_; }
  static constexpr uint32_t size() { return sizeof(Payload); }

 private:
  Payload* const payload_;
};

// The user address the driver reads a buffer at.
inline uint64_t UserAddress(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

inline int VornOS::SendCommand(uint32_t cmd, uint32_t size, void* payload, int32_t* resultWord) {
  ioctl_arg envelope;
  System::OS::Memset(&envelope, 0, sizeof(envelope));
  envelope.cmd = cmd;
  envelope.size = size;
  envelope.payload = UserAddress(payload);
  const int ret = ioctl(deviceFD, VORN_PRIVATE_IOCTL, &envelope);
  if (resultWord != nullptr) *resultWord = envelope.result;
  return ret;
}

template <typename Payload, typename Fill, typename CopyBack>
int VornOS::SendPayload(const char* op, uint32_t cmd, Fill fill, CopyBack copyBack, FailsOn failsOn,
                        const char* failure, int32_t* resultWord) {
  CommandPayload<Payload> payload;
  if (!payload) {
    VORN_IMPL_(ERROR, op, "Invalid arguments..");
    return -1;
  }
  fill(*payload.get());
  const int ret = SendCommand(cmd, payload.size(), payload.get(), resultWord);
  if (failure != nullptr && (failsOn == FailsOn::kNegative ? ret < 0 : ret != 0)) {
    VORN_IMPL_(ERROR, op, "%s %d", failure, ret);
  }
  copyBack(static_cast<const Payload&>(*payload.get()), ret);
  return ret;
}

// For commands that copy nothing back.
struct NoCopyBack {
  template <typename Payload>
  void operator()(const Payload&, int) const {}
};
