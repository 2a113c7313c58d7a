// SPDX-License-Identifier: Apache-2.0
// Payload buffers of driver commands: tracked, zero-filled, living for one ioctl.
#pragma once

#include <cstdint>

#include "system/os.h"
#include "vorn_memory.h"

template <typename Payload>
Payload* NewPayload() {
  void* block = ::operator new(sizeof(Payload), 0, 0, nullptr, 0);
  if (block != nullptr) System::OS::Memset(block, 0, sizeof(Payload));
  return static_cast<Payload*>(block);
}

inline void FreePayload(void* payload) {
  ::operator delete(payload);
}

// The user address the driver reads a buffer at.
inline uint64_t UserAddress(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}
