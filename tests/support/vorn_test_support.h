// SPDX-License-Identifier: Apache-2.0
// Small RAII helpers shared by the library's tests against the model: clean controls, a trace
// of the commands the model receives, byte readers for traced payloads, and a record of the
// process's descriptors, threads and tracked blocks to compare against later. The session and
// the log capture they use come from session.h and log_capture.h.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform_testing/controls.h"
#include "session.h"
#include "vorn_model/controls.h"

namespace vorn_test {

// A log line without its file, line number and function: "<level><group> <message>", e.g.
// "[ERROR][CORE   ] Invalid client id: 1". The function is checked when not empty.
struct Expected {
  std::string level;  // "[ERROR]", "[ WARN]" or "[ VERB]"
  std::string group;  // "[CORE   ]" or "[IMPL   ]"
  std::string message;
  std::string function;  // e.g. "Initialize"; empty matches any
};
inline const char kError[] = "[ERROR]";
inline const char kWarn[] = "[ WARN]";
inline const char kVerb[] = "[ VERB]";
inline const char kCore[] = "[CORE   ]";
inline const char kImpl[] = "[IMPL   ]";

// True when `line` has the form "<level><group> <file>:<digits> <function>() <message>".
bool Matches(const std::string& line, const Expected& expected);
// Lines of `lines` that match, in order.
std::vector<std::string> Matching(const std::vector<std::string>& lines, const Expected& e);
bool Contains(const std::vector<std::string>& lines, const Expected& expected);
// Lines with the given level tag (e.g. all ERROR lines).
std::vector<std::string> WithLevel(const std::vector<std::string>& lines, const char* level);
// The lines whose messages are `messages`, in this order (other lines may come between).
bool ContainsInOrder(const std::vector<std::string>& lines, const std::vector<Expected>& seq);

// Descriptors, threads and live tracked blocks of the process when constructed.
class ResourceSnapshot {
 public:
  ResourceSnapshot();
  int descriptors() const { return descriptors_; }
  int threads() const { return threads_; }
  long blocks() const { return blocks_; }
  // Adds a gtest failure for every count that differs now.
  void ExpectUnchanged() const;

 private:
  int descriptors_;
  int threads_;
  long blocks_;
};

// Puts the model's and the platform's controls back to their defaults when made and when gone.
struct ControlsReset {
  ControlsReset() { Reset(); }
  ~ControlsReset() { Reset(); }
  static void Reset() {
    vorn_model::Reset();
    platform_testing::ResetAll();
  }
};

// Every test starts and ends with clean controls.
class CleanControlsTest : public ::testing::Test {
 private:
  ControlsReset reset_;
};

// The commands the model receives while it lives.
class Trace {
 public:
  Trace() { vorn_model::StartTrace(); }
  ~Trace() { vorn_model::StopTrace(); }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  std::vector<vorn_model::TraceEntry> Take() { return vorn_model::TakeTrace(); }
};

// Little-endian words of traced bytes, and a word as bytes.
inline uint32_t U32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= uint32_t{bytes.at(offset + i)} << (8 * i);
  return value;
}
inline uint64_t U64(const std::vector<uint8_t>& bytes, size_t offset) {
  return U32(bytes, offset) | uint64_t{U32(bytes, offset + 4)} << 32;
}
inline std::vector<uint8_t> Le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

}  // namespace vorn_test
