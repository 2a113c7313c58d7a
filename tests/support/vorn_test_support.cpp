// SPDX-License-Identifier: Apache-2.0
#include "vorn_test_support.h"

#include <gtest/gtest.h>

#include <regex>

#include "system/log.h"
#include "vornimpl/vorn_impl.h"

namespace vorn_test {

namespace {

// Tests captured log lines against expected ones, and process counts against a snapshot.
// Matching(), Contains() and ContainsInOrder() all decide through Matches(), which builds a regex
// from escaped text.
std::string Escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // $& is the matched character, so "a.b" becomes "a\.b".
  return std::regex_replace(text, special, R"(\$&)");
}

}  // namespace

bool Matches(const std::string& line, const Expected& e) {
  const std::string function = e.function.empty() ? "[A-Za-z_0-9~]+" : Escape(e.function);
  // The file and line number may vary, and so may the function when e.function is empty. Text
  // after the message fails the match, since regex_match needs the whole line.
  const std::regex pattern(Escape(e.level) + Escape(e.group) + R"( [^ :]+:[0-9]+ )" + function +
                           R"(\(\) )" + Escape(e.message));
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
    // A reverse search from index 0 can only find a prefix.
    if (line.rfind(level, 0) == 0) out.push_back(line);
  }
  return out;
}

bool ContainsInOrder(const std::vector<std::string>& lines, const std::vector<Expected>& seq) {
  size_t next = 0;
  for (const std::string& line : lines) {
    // One line advances at most one step, so two equal entries need two lines. The size check
    // keeps seq[next] in range once all are found.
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

}  // namespace vorn_test
