// SPDX-License-Identifier: Apache-2.0
#include "vorn_test_support.h"

#include <gtest/gtest.h>

#include <regex>

#include "system/log.h"
#include "vornimpl/vorn_impl.h"

namespace vorn_test {

// Helpers that let tests watch the library from outside. A LogCapture saves the eight level masks,
// starts capturing and discards lines already held, and puts the masks back when it goes. The
// matchers turn an Expected into a regular expression and run it over the captured lines.
// ResourceSnapshot compares process counts with those it took when constructed, and Session pairs
// vorn_initialize with vorn_uninitialize.
LogCapture::LogCapture(bool allOn) {
  for (unsigned level = 0; level < 8; ++level) {
    savedMasks_[level] = platform_testing::GetLogMask(level);
  }
  if (allOn) platform_testing::EnableAllLogs();
  platform_testing::StartLogCapture();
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

namespace {

// Puts a backslash before each regex metacharacter, so "[ERROR]" is matched as text and not as a
// set of letters; "$&" stands for the matched character.
std::string Escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

}  // namespace

bool Matches(const std::string& line, const Expected& e) {
  const std::string function = e.function.empty() ? "[A-Za-z_0-9~]+" : Escape(e.function);
  const std::regex pattern(Escape(e.level) + Escape(e.group) + R"( [^ :]+:[0-9]+ )" + function +
                           R"(\(\) )" + Escape(e.message));
  // The whole line must match, so an expected "failed -1" does not accept a line ending in "failed
  // -12".
  return std::regex_match(line, pattern);
}

std::vector<std::string> Matching(const std::vector<std::string>& lines, const Expected& e) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (Matches(line, e)) out.push_back(line);
  }
  return out;
}

bool Contains(const std::vector<std::string>& lines, const Expected& e) {
  return !Matching(lines, e).empty();
}

std::vector<std::string> WithLevel(const std::vector<std::string>& lines, const char* level) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.rfind(level, 0) == 0) out.push_back(line);
  }
  return out;
}

bool ContainsInOrder(const std::vector<std::string>& lines, const std::vector<Expected>& seq) {
  size_t next = 0;
  for (const std::string& line : lines) {
    // A line advances the sequence by at most one step, so two equal expectations need two lines.
    // An empty sequence is found in any input.
    if (next < seq.size() && Matches(line, seq[next])) ++next;
  }
  return next == seq.size();
}

ResourceSnapshot::ResourceSnapshot()
    : descriptors_(platform_testing::ProcessDescriptorCount()),
      threads_(platform_testing::ProcessThreadCount()),
      blocks_(platform_testing::LiveTrackedBlocks()) {}

void ResourceSnapshot::ExpectUnchanged() const {
  EXPECT_EQ(platform_testing::ProcessDescriptorCount(), descriptors_) << "descriptors";
  EXPECT_EQ(platform_testing::SettleProcessThreadCount(threads_), threads_) << "threads";
  EXPECT_EQ(platform_testing::LiveTrackedBlocks(), blocks_) << "tracked blocks";
}

Session::Session(const char* name, uint32_t flags) {
  vorn_initialization_params params{name, 0, flags};
  session_ = vorn_initialize(&params);
  // A failed start is recorded but cannot end the test from a constructor; session_ stays null and
  // the destructor then skips closing.
  EXPECT_NE(session_, nullptr) << "vorn_initialize failed";
}

Session::~Session() {
  if (session_ != nullptr) {
    EXPECT_EQ(Close(), 0);
  }
}

int Session::deviceFD() const {
  return session_->impl->pOS->deviceFD;
}

int Session::Close() {
  vorn_session* session = session_;
  // Cleared before the call so that the destructor does not close the session again. impl() and
  // deviceFD() dereference session_, so neither may be used after this.
  session_ = nullptr;
  return vorn_uninitialize(session);
}

uint32_t CreateObject(vorn_session* session, const char* name) {
  uint32_t handle = 0;
  vorn_create_params params{name, &handle, 0, 0};
  EXPECT_EQ(vorn_create(session, &params), 0);
  EXPECT_NE(handle, 0u);
  return handle;
}

}  // namespace vorn_test
