// SPDX-License-Identifier: Apache-2.0
// Logging interface of the platform's OS-services library.
//
// g_logInfo holds one 32-bit mask per level at byte offset 4 x level; a group is enabled at a
// level when its bit is set in that level's mask. Writers of the masks are the platform and
// test controls; the library only reads them. LogSystem is safe to call from any thread and
// never calls back into its caller.
#pragma once

#include <cstdint>

namespace System {

struct LogInfo {
  // levelMask[level]; levels 1 (error), 2 (warning) and 5 (verbose) are the ones in use.
  uint32_t levelMask[8];
};
static_assert(sizeof(LogInfo) == 32, "one 32-bit mask per level");

extern LogInfo g_logInfo;

class Log {
 public:
  // Receives each line that is written: its level, the whole formatted line without its
  // newline (NUL-terminated, valid only during the call) and the context given to SetSink.
  // Called from any thread that logs, possibly from several at once.
  using Sink = void (*)(int level, char const* line, void* context);

  // The file name part of a source path (the text after the last '/').
  static char const* GetFileName(char const* path);
  // Formats with printf rules and hands one line to the sink; on stderr, the default, it is
  // one write with a newline added, so that lines of concurrent callers never interleave. A
  // line longer than about 1 KiB is cut; a line that cannot be formatted is dropped.
  static void LogSystem(unsigned int level, char const* format, ...)
      __attribute__((format(printf, 2, 3)));
  // Routes every later line to sink with context; a null sink restores stderr. Safe against
  // concurrent LogSystem calls: each line goes whole to either the old sink or the new one,
  // and once SetSink returns no line is still being handed to the old one, so its context
  // may be freed. The sink must not call SetSink itself.
  static void SetSink(Sink sink, void* context);
};

}  // namespace System
