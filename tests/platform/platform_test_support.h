// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the stand-in's tests.
#pragma once

#include <gtest/gtest.h>

#include "platform_testing/controls.h"

namespace platform_test {

// Every test starts and ends with the controls at their defaults.
class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_testing::ResetAll(); }
  void TearDown() override { platform_testing::ResetAll(); }
};

// Captures log lines for its lifetime.
class ScopedLogCapture {
 public:
  ScopedLogCapture() {
    platform_testing::TakeLogLines();
    platform_testing::StartLogCapture();
  }
  ~ScopedLogCapture() { platform_testing::StopLogCapture(); }
  ScopedLogCapture(ScopedLogCapture const&) = delete;
  ScopedLogCapture& operator=(ScopedLogCapture const&) = delete;

  std::vector<std::string> Take() { return platform_testing::TakeLogLines(); }
};

}  // namespace platform_test
