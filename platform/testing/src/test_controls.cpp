// SPDX-License-Identifier: Apache-2.0
// Test controls of the stand-in, and the fault switches they arm.
#include "platform_testing/controls.h"

#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "block_registry.h"
#include "internal/test_hooks.h"
#include "system/log.h"

namespace platform_internal {

CountdownFault g_failTrackedAllocation;
OneShotFault g_failMutexCreate;
OneShotFault g_failThreadCreate;
OneShotFault g_failThreadManagerCreate;
OneShotFault g_failRegisterJobFamily;
CountdownFault g_failPostJob;

namespace {

std::atomic<bool> g_logCaptureOn{false};
std::mutex g_captureLock;
std::vector<std::string> g_capturedLines;  // guarded by g_captureLock

std::atomic<void (*)(char const*, void*)> g_logHook{nullptr};
std::atomic<void*> g_logHookArg{nullptr};

uint32_t g_startupLogMasks[8];

void RunLogHook(char const* line) {
  void* arg = g_logHookArg.load();
  if (auto hook = g_logHook.load()) hook(line, arg);
}

// Keeps the line unless capture was stopped meanwhile (then false).
bool CaptureLogLine(char const* line, std::size_t length) {
  std::lock_guard<std::mutex> guard(g_captureLock);
  if (!g_logCaptureOn.load()) return false;
  g_capturedLines.emplace_back(line, length);
  return true;
}

// Blocks can be counted only where every free reaches the registry; elsewhere (a program
// that loads the C++ runtime ahead of this library, e.g. with the driver model preloaded)
// nothing is entered at all.
bool Countable() {
  static const bool countable = TrackedFreesObserved();
  return countable;
}

}  // namespace

bool DivertLogLine(char* line, std::size_t length) {
  if (g_logHook.load() != nullptr) {
    line[length] = '\0';
    RunLogHook(line);
  }
  return g_logCaptureOn.load() && CaptureLogLine(line, length);
}

void RecordStartupLogMasks(uint32_t const* masks, std::size_t count) {
  if (count > sizeof g_startupLogMasks / sizeof g_startupLogMasks[0]) {
    count = sizeof g_startupLogMasks / sizeof g_startupLogMasks[0];
  }
  std::memcpy(g_startupLogMasks, masks, count * sizeof(uint32_t));
}

// A full registry hands the block out uncounted: counting must never cost a caller its block.
void NoteTrackedBlock(void* block) {
  if (!TrackingOn() || !Countable()) return;
  if (!g_trackedBlocks.Insert(block)) {
    g_trackedBlocksOverflowed.store(true);
  }
}

}  // namespace platform_internal

namespace platform_testing {

namespace {

using namespace platform_internal;

constexpr unsigned kLevels = sizeof System::g_logInfo.levelMask / sizeof(uint32_t);

int NonzeroResult(int result) {
  return result != 0 ? result : -1;
}

// Entries of a /proc directory, without "." and "..", and without the descriptor used to
// read it.
int CountEntries(char const* path, bool skipOwnDescriptor) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int const own = dirfd(dir);
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (skipOwnDescriptor && std::atoi(entry->d_name) == own) continue;
    ++count;
  }
  closedir(dir);
  return count;
}

void SetAllMasks(uint32_t mask) {
  for (unsigned level = 0; level < kLevels; ++level) SetLogMask(level, mask);
}

}  // namespace

void SetLogHook(void (*hook)(char const* line, void* arg), void* arg) {
  g_logHookArg.store(arg);
  g_logHook.store(hook);
}

void StartLogCapture() {
  std::lock_guard<std::mutex> guard(g_captureLock);
  g_logCaptureOn.store(true);
}

void StopLogCapture() {
  std::lock_guard<std::mutex> guard(g_captureLock);
  g_logCaptureOn.store(false);
}

std::vector<std::string> TakeLogLines() {
  std::lock_guard<std::mutex> guard(g_captureLock);
  std::vector<std::string> lines;
  lines.swap(g_capturedLines);
  return lines;
}

void SetLogMask(unsigned level, uint32_t mask) {
  if (level < kLevels)
    __atomic_store_n(&System::g_logInfo.levelMask[level], mask, __ATOMIC_RELAXED);
}

uint32_t GetLogMask(unsigned level) {
  return level < kLevels ? __atomic_load_n(&System::g_logInfo.levelMask[level], __ATOMIC_RELAXED)
                         : 0;
}

void EnableAllLogs() {
  SetAllMasks(~uint32_t{0});
}
void DisableAllLogs() {
  SetAllMasks(0);
}

void FailTrackedAllocation(int nth) {
  g_failTrackedAllocation.Arm(nth, 1);
}
void FailMutexCreate() {
  g_failMutexCreate.Arm(1);
}
void FailThreadCreate() {
  g_failThreadCreate.Arm(EAGAIN);
}
void FailThreadManagerCreate(int result) {
  g_failThreadManagerCreate.Arm(NonzeroResult(result));
}
void FailRegisterJobFamily(int result) {
  g_failRegisterJobFamily.Arm(NonzeroResult(result));
}
void FailPostJob(int nth, int result) {
  g_failPostJob.Arm(nth, NonzeroResult(result));
}

long LiveTrackedBlocks() {
  StartTracking();
  return g_trackedBlocks.Live();
}
bool LiveTrackedBlocksExact() {
  StartTracking();
  return TrackedFreesObserved() && !platform_internal::g_trackedBlocksOverflowed.load();
}

int ProcessThreadCount() {
  // A runtime may start a helper thread with the process's first pthread_create
  // (ThreadSanitizer does); starting one thread here first keeps such helpers out of every
  // difference of counts.
  static std::once_flag warmedUp;
  std::call_once(warmedUp, [] {
    pid_t tid = 0;
    std::thread([&tid] { tid = gettid(); }).join();
    // Nor may the warm-up thread itself linger in the count.
    std::string const entry = "/proc/self/task/" + std::to_string(tid);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (access(entry.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  });
  return CountEntries("/proc/self/task", false);
}

int SettleProcessThreadCount(int expected) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int count = ProcessThreadCount();
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    count = ProcessThreadCount();
  }
  return count;
}
int ProcessDescriptorCount() {
  return CountEntries("/proc/self/fd", true);
}

void ResetAll() {
  StartTracking();
  SetLogHook(nullptr, nullptr);
  System::Log::SetSink(nullptr, nullptr);
  StopLogCapture();
  TakeLogLines();
  for (unsigned level = 0; level < kLevels; ++level) SetLogMask(level, g_startupLogMasks[level]);
  g_failTrackedAllocation.Disarm();
  g_failMutexCreate.Disarm();
  g_failThreadCreate.Disarm();
  g_failThreadManagerCreate.Disarm();
  g_failRegisterJobFamily.Disarm();
  g_failPostJob.Disarm();
}

}  // namespace platform_testing
