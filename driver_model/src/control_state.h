// SPDX-License-Identifier: Apache-2.0
// The armed test controls, as the model's paths consult them. Each check is one atomic
// load while the control is off; the atomics are constant-initialised, so valid at any time.
#pragma once

#include <atomic>
#include <cstdint>

#include "vorn_model/controls.h"

namespace vorn_model::control {

// Read by every command, written only by the controls: a cache line of their own, so that
// no hot write nearby makes every command miss.
struct alignas(64) Flags {
  std::atomic<bool> deviceAbsent{false};
  std::atomic<bool> tracing{false};
  std::atomic<uint32_t> scripted{0};  // bit `cmd` set while a script waits for `cmd`
  std::atomic<int> pollFaults{0};     // polls left to fault
  std::atomic<int> closeError{0};     // errno for the next close of a model descriptor
};
extern Flags g_flags;

// The script for the next call of `cmd`; false when none is queued.
bool TakeScript(uint32_t cmd, Script* script);
PollFault CurrentPollFault();
void AppendTrace(TraceEntry&& entry);
// The controls' lock is held across fork.
void LockForFork();
void UnlockAfterFork();

}  // namespace vorn_model::control
