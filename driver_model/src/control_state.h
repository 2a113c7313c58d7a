// The armed test controls, as the model's paths consult them. Each check is one relaxed
// load while the control is off; the atomics are constant-initialised, so valid at any time.
#pragma once

#include <atomic>
#include <cstdint>

#include "vorn_model/controls.h"

namespace vorn_model::control {

extern std::atomic<bool> g_deviceAbsent;
extern std::atomic<bool> g_tracing;
extern std::atomic<uint32_t> g_scripted;  // bit `cmd` set while a script waits for `cmd`
extern std::atomic<int> g_pollFaults;     // polls left to fault
extern std::atomic<int> g_closeError;     // errno for the next close of a model descriptor

// The script for the next call of `cmd`; false when none is queued.
bool TakeScript(uint32_t cmd, Script* script);
PollFault CurrentPollFault();
void AppendTrace(TraceEntry&& entry);

}  // namespace vorn_model::control
