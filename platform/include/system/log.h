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
  // The file name part of a source path (the text after the last '/').
  static char const* GetFileName(char const* path);
  // Formats with printf rules and writes one line to the log sink (stderr by default), with
  // one write, so that lines of concurrent callers never interleave. A newline is added; a
  // line longer than about 1 KiB is cut; a line that cannot be formatted is dropped.
  static void LogSystem(unsigned int level, char const* format, ...)
      __attribute__((format(printf, 2, 3)));
};

}  // namespace System
