// SPDX-License-Identifier: Apache-2.0
// Test controls of the platform stand-in. Tests only: production code never includes this.
//
// Every control is process-wide and thread-safe. ResetAll() puts every control back to its
// default (masks as at start-up, capture off, no fault armed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform_testing {

// Log levels and group bits as the library uses them.
inline constexpr unsigned kLevelError = 1;
inline constexpr unsigned kLevelWarn = 2;
inline constexpr unsigned kLevelVerb = 5;
inline constexpr uint32_t kGroupCore = 0x2;
inline constexpr uint32_t kGroupImpl = 0x8;

// Log capture: while on, lines go to an in-memory list instead of the sink.
void StartLogCapture();
void StopLogCapture();
// The captured lines in order (without trailing newline); clears the list.
std::vector<std::string> TakeLogLines();

// Calls hook(line, arg) with every formatted line that passes its mask, captured or not, on the
// logging thread and before LogSystem returns; null removes it. Lines logged from inside the
// hook reach it too.
void SetLogHook(void (*hook)(char const* line, void* arg), void* arg);

void SetLogMask(unsigned level, uint32_t mask);
uint32_t GetLogMask(unsigned level);
// Every group on at every level, or every level off.
void EnableAllLogs();
void DisableAllLogs();

// Fault injection. Each fault fires once, in whichever thread makes the call next; arming a
// fault again replaces the armed one. A `result` of 0 is taken as -1, and an `nth` below 1
// disarms. The stand-in's own threads, locks and memory (the thread manager's workers, its job
// nodes, a Mutex's storage) are not subject to these faults.
// The nth tracked allocation from now (1 = the next one) returns null.
void FailTrackedAllocation(int nth);
// The next Mutex::Create returns null.
void FailMutexCreate();
// The next OS::ThreadCreate returns EAGAIN without starting a thread.
void FailThreadCreate();
// The next ThreadManager::Create returns `result`; nothing is written or started.
void FailThreadManagerCreate(int result);
// The next RegisterJobFamily returns `result`; no handle is written.
void FailRegisterJobFamily(int result);
// The nth PostJob from now returns `result` without taking the job.
void FailPostJob(int nth, int result);

// Live tracked blocks: allocated by tracked operator new/new[] and not yet freed. Counting
// starts with the first call of LiveTrackedBlocks, LiveTrackedBlocksExact or ResetAll; blocks
// allocated before it are not counted, so compare counts taken after it.
long LiveTrackedBlocks();
// True when LiveTrackedBlocks() sees every free: the stand-in's operator delete is the one in
// effect (the executable links vorn_platform before the C++ runtime), or a sanitizer runtime
// calls the stand-in's free hook. When false, freed blocks stay counted.
bool LiveTrackedBlocksExact();

// Number of threads of this process, read from /proc/self/task. The first call starts and
// joins one thread, so that helper threads a sanitizer runtime starts with the first thread
// are counted from then on and never show up as a difference.
int ProcessThreadCount();
// A joined thread may stay listed for a moment after pthread_join returns: waits, for a
// bounded time, until ProcessThreadCount() is `expected`, and returns the last count read.
int SettleProcessThreadCount(int expected);
// Number of open descriptors of this process, read from /proc/self/fd (without the one used
// to read it).
int ProcessDescriptorCount();

void ResetAll();

}  // namespace platform_testing
