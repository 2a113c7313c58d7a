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

void SetLogMask(unsigned level, uint32_t mask);
uint32_t GetLogMask(unsigned level);
// Every group on at every level, or every level off.
void EnableAllLogs();
void DisableAllLogs();

// Fault injection. Each fault fires once unless said otherwise.
// The nth tracked allocation from now (1 = the next one) returns null.
void FailTrackedAllocation(int nth);
void FailMutexCreate();
void FailThreadCreate();
void FailThreadManagerCreate(int result);
void FailRegisterJobFamily(int result);
// The nth PostJob from now returns `result` without taking the job.
void FailPostJob(int nth, int result);

// Live tracked blocks: allocated by tracked operator new/new[] and not yet freed.
long LiveTrackedBlocks();

// Number of threads of this process, read from /proc/self/task.
int ProcessThreadCount();
// Number of open descriptors of this process, read from /proc/self/fd.
int ProcessDescriptorCount();

void ResetAll();

}  // namespace platform_testing
