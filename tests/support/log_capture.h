// SPDX-License-Identifier: Apache-2.0
// Captures the platform's log lines for its lifetime. Needs only the platform stand-in, so the
// stand-in's own tests use it as well as the library's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn_test {

// Every level and group is on unless told otherwise; the masks are put back when it goes.
class LogCapture {
 public:
  explicit LogCapture(bool allOn = true);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines captured since the last call (or since construction), in order.
  std::vector<std::string> Take();

 private:
  uint32_t savedMasks_[8];
};

}  // namespace vorn_test
