// SPDX-License-Identifier: Apache-2.0
// The baselines' driver client: what a client written by hand does for one command, and no
// more, on the platform the library must use. Its own envelope, one tracked payload zeroed,
// one ioctl, free. It shares nothing with the library but the descriptor it is given.
#pragma once

#include <linux/vorn.h>
#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "system/tracked_memory.h"

namespace vorn_bench::raw {

using Envelope = vorn_envelope;

constexpr unsigned long kRequest = VORN_PRIVATE_IOCTL;
constexpr uint32_t kCreate = VORN_CMD_CREATE, kRelease = VORN_CMD_RELEASE,
                   kSignal = VORN_CMD_SIGNAL, kWait = VORN_CMD_WAIT,
                   kGetStatus = VORN_CMD_GET_STATUS;
constexpr uint32_t kCreateSize = sizeof(struct vorn_create),
                   kReleaseSize = sizeof(struct vorn_release),
                   kSmallSize = sizeof(struct vorn_status);
static_assert(sizeof(struct vorn_wait) == kSmallSize, "wait, signal and get-status are one size");
// Create and release keep the handle after the name.
constexpr uint32_t kHandleAt = offsetof(struct vorn_create, h_vorn);
static_assert(offsetof(struct vorn_release, h_vorn) == kHandleAt,
              "release's handle where create's is");
constexpr uint32_t kStatusAt = offsetof(struct vorn_status, status);
constexpr uint32_t kTimeoutAt = offsetof(struct vorn_wait, timeout);

// Sends one command with a fresh zeroed payload of `size` bytes; `fill` sets its fields before
// and `take` reads them after. The ioctl's result, or -1 when no payload could be had.
template <typename Fill, typename Take>
inline int Command(int fd, uint32_t cmd, uint32_t size, Fill fill, Take take,
                   int32_t* resultWord = nullptr) {
  auto* payload = static_cast<uint8_t*>(::operator new(size, 0, 0, nullptr, 0));
  if (payload == nullptr) return -1;
  memset(payload, 0, size);
  fill(payload);
  Envelope envelope = {cmd, size, 0, 0, reinterpret_cast<uintptr_t>(payload)};
  const int ret = ioctl(fd, kRequest, &envelope);
  take(payload);
  if (resultWord != nullptr) *resultWord = envelope.result;
  ::operator delete(payload);
  return ret;
}

inline void Put32(uint8_t* at, uint32_t value) {
  memcpy(at, &value, sizeof(value));
}
inline uint32_t Get32(const uint8_t* at) {
  uint32_t value;
  memcpy(&value, at, sizeof(value));
  return value;
}
inline void Nothing(uint8_t*) {}

// The status, or -1.
inline int64_t GetStatus(int fd, uint32_t handle) {
  uint32_t status = 0;
  const int ret = Command(
      fd, kGetStatus, kSmallSize, [&](uint8_t* p) { Put32(p, handle); },
      [&](const uint8_t* p) { status = Get32(p + kStatusAt); });
  return ret < 0 ? -1 : status;
}

// The new handle, or 0.
inline uint32_t Create(int fd, const char* name) {
  uint32_t handle = 0;
  const int ret = Command(
      fd, kCreate, kCreateSize, [&](uint8_t* p) { strncpy(reinterpret_cast<char*>(p), name, 63); },
      [&](const uint8_t* p) { handle = Get32(p + kHandleAt); });
  return ret == 0 ? handle : 0;
}

inline bool Signal(int fd, uint32_t handle, uint32_t status) {
  return Command(
             fd, kSignal, kSmallSize,
             [&](uint8_t* p) {
               Put32(p, handle);
               Put32(p + kStatusAt, status);
             },
             Nothing) == 0;
}

inline bool Release(int fd, uint32_t handle) {
  return Command(
             fd, kRelease, kReleaseSize, [&](uint8_t* p) { Put32(p + kHandleAt, handle); },
             Nothing) == 0;
}

// The result word (the object's status, or -110 on time-out), or -1 when the ioctl failed.
inline int32_t Wait(int fd, uint32_t handle, uint64_t timeout) {
  int32_t result = 0;
  const int ret = Command(
      fd, kWait, kSmallSize,
      [&](uint8_t* p) {
        Put32(p, handle);
        memcpy(p + kTimeoutAt, &timeout, sizeof(timeout));
      },
      Nothing, &result);
  return ret < 0 ? -1 : result;
}

}  // namespace vorn_bench::raw
