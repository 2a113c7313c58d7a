// SPDX-License-Identifier: Apache-2.0
#include "log_capture.h"

#include "platform_testing/controls.h"

namespace vorn_test {

// Brackets a platform log capture between constructor and destructor, saving the eight level masks
// before they can change and restoring them once capture has stopped.
LogCapture::LogCapture(bool allOn) {
  for (unsigned level = 0; level < 8; ++level) {
    savedMasks_[level] = platform_testing::GetLogMask(level);
  }
  if (allOn) platform_testing::EnableAllLogs();
  platform_testing::StartLogCapture();
  // Drops lines left from before, so the first Take() starts from here.
  platform_testing::TakeLogLines();
}

LogCapture::~LogCapture() {
  platform_testing::StopLogCapture();
  for (unsigned level = 0; level < 8; ++level) {
    platform_testing::SetLogMask(level, savedMasks_[level]);
  }
}

std::vector<std::string> LogCapture::Take() {
  return platform_testing::TakeLogLines();
}

}  // namespace vorn_test
