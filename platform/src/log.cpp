// SPDX-License-Identifier: Apache-2.0
// Log of the stand-in: one formatted line, handed whole to the sink (one write on stderr).
//
// Masks start as ERROR and WARN on for both library groups, VERB off; PLATFORM_LOG_MASKS,
// read once at load, may override them ("1=0xa,2=0xa,5=0x2": level=mask, comma separated,
// numbers as strtoul base 0 reads them; malformed entries are ignored).
#include "system/log.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/test_hooks.h"

namespace System {

#if !VORN_PLATFORM_TESTING
// The test-only library reads and sets the shipped library's masks: one definition of this
// global per process, whichever library the process's callers reach.
LogInfo g_logInfo = {{0, 0xA, 0xA, 0, 0, 0, 0, 0}};
#endif

namespace {

// Longer lines are cut; the cut line still ends with its newline.
constexpr std::size_t kMaxLine = 1024;

// A writer holds the lock only to pick the sink and count its call in and out, so the sink
// runs unlocked (it may log) and SetSink never waits behind lines started after it: only for
// the calls already handed to the sink it replaces. Two turns alternate; SetSink drains the
// old one before it returns, so the next SetSink finds it idle.
struct SinkTurn {
  Log::Sink sink;
  void* context;
  unsigned calls;  // calls of this turn's sink under way
};
pthread_mutex_t g_sinkLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_turnDrained = PTHREAD_COND_INITIALIZER;
pthread_mutex_t g_setterLock = PTHREAD_MUTEX_INITIALIZER;  // one SetSink at a time
SinkTurn g_turns[2];                                       // guarded by g_sinkLock
unsigned g_current = 0;                                    // guarded by g_sinkLock

// A child has only the forking thread: the lock must not be left held by another, nor SetSink
// wait there for calls or a setter that exist only in the parent.
void LockSinkForFork() {
  pthread_mutex_lock(&g_sinkLock);
}
void UnlockSinkAfterFork() {
  pthread_mutex_unlock(&g_sinkLock);
}
void ResetSinkInChild() {
  for (SinkTurn& turn : g_turns) turn.calls = 0;
  pthread_mutex_init(&g_setterLock, nullptr);
  pthread_cond_init(&g_turnDrained, nullptr);
  pthread_mutex_unlock(&g_sinkLock);
}

void WriteAll(int fd, char const* text, std::size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

// One "level=mask" entry; false when malformed.
bool ParseMaskEntry(char const* entry, char const* end, unsigned* level, uint32_t* mask) {
  char* stop = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(entry, &stop, 0);
  if (stop == entry || *stop != '=' || errno != 0 || value >= 8) return false;
  *level = static_cast<unsigned>(value);
  char const* maskText = stop + 1;
  value = std::strtoul(maskText, &stop, 0);
  if (stop == maskText || stop != end || errno != 0 || value > UINT32_MAX) return false;
  *mask = static_cast<uint32_t>(value);
  return true;
}

void ApplyMaskSetting(char const* setting) {
  while (*setting != '\0') {
    char const* end = std::strchr(setting, ',');
    if (end == nullptr) end = setting + std::strlen(setting);
    // Copied so that strtoul stops at the entry's end.
    char entry[64];
    std::size_t length = static_cast<std::size_t>(end - setting);
    unsigned level = 0;
    uint32_t mask = 0;
    if (length < sizeof entry) {
      std::memcpy(entry, setting, length);
      entry[length] = '\0';
      if (ParseMaskEntry(entry, entry + length, &level, &mask)) g_logInfo.levelMask[level] = mask;
    }
    setting = *end == ',' ? end + 1 : end;
  }
}

__attribute__((constructor)) void LoadLogMasks() {
  pthread_atfork(LockSinkForFork, UnlockSinkAfterFork, ResetSinkInChild);
  if (char const* setting = std::getenv("PLATFORM_LOG_MASKS")) ApplyMaskSetting(setting);
  platform_internal::RecordStartupLogMasks(g_logInfo.levelMask,
                                           sizeof g_logInfo.levelMask / sizeof(uint32_t));
}

void Deliver(int level, char* line, std::size_t length) {
  pthread_mutex_lock(&g_sinkLock);
  SinkTurn* turn = &g_turns[g_current];
  Log::Sink const sink = turn->sink;
  void* const context = turn->context;
  if (sink != nullptr) ++turn->calls;
  pthread_mutex_unlock(&g_sinkLock);
  if (sink == nullptr) {
    line[length] = '\n';
    WriteAll(STDERR_FILENO, line, length + 1);
    return;
  }
  line[length] = '\0';
  sink(level, line, context);
  pthread_mutex_lock(&g_sinkLock);
  if (--turn->calls == 0) pthread_cond_broadcast(&g_turnDrained);
  pthread_mutex_unlock(&g_sinkLock);
}

// The line as formatted (length may exceed the buffer: it was cut), without its newline.
void Emit(int level, char* line, std::size_t length) {
  if (length > kMaxLine - 2) length = kMaxLine - 2;
  if (length > 0 && line[length - 1] == '\n') --length;
  if (platform_internal::DivertLogLine(line, length)) return;
  Deliver(level, line, length);
}

}  // namespace

char const* Log::GetFileName(char const* path) {
  if (path == nullptr) return "";
  char const* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void Log::LogSystem(unsigned int level, char const* format, ...) {
  if (format == nullptr) return;
  // Callers log a failure and then report it through errno.
  int const savedErrno = errno;
  char line[kMaxLine];
  va_list args;
  va_start(args, format);
  int formatted = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (formatted >= 0) Emit(static_cast<int>(level), line, static_cast<std::size_t>(formatted));
  errno = savedErrno;
}

void Log::SetSink(Sink sink, void* context) {
  pthread_mutex_lock(&g_setterLock);
  pthread_mutex_lock(&g_sinkLock);
  SinkTurn const* old = &g_turns[g_current];
  g_current ^= 1;
  g_turns[g_current] = SinkTurn{sink, sink != nullptr ? context : nullptr, 0};
  while (old->calls != 0) pthread_cond_wait(&g_turnDrained, &g_sinkLock);
  pthread_mutex_unlock(&g_sinkLock);
  pthread_mutex_unlock(&g_setterLock);
}

}  // namespace System
