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

}  // namespace platform_test
