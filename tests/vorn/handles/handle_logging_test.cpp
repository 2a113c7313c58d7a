// SPDX-License-Identifier: Apache-2.0
// Description: the log masks decide which lines appear and nothing else: each scenario gives the
// same results with every mask on, every mask off, or one group alone, and no line of a
// disabled group is written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "handle_test_util.h"
#include "platform_testing/controls.h"
#include "vorn_model/controls.h"

namespace handles_test {
namespace {

using vorn_test::Expected;
using vorn_test::kCore;
using vorn_test::kError;
using vorn_test::kImpl;
using vorn_test::kVerb;
using vorn_test::kWarn;

// The run functions are lambdas without captures, so they convert to a plain function pointer.
// Each does its own scripting, because it runs once per mask configuration.
struct Scenario {
  const char* label;
  // Calls the library on fresh objects a and b; the results it got.
  std::vector<int> (*run)(vorn_session* s, uint32_t a, uint32_t b);
  Expected line;  // one line it logs when every mask is on; "{h}" stands for a
};
std::ostream& operator<<(std::ostream& os, const Scenario& s) {
  return os << s.label;
}

// Reduces the output to whether it was written, because handle numbers may differ between runs. A
// call that returns 0 and writes a handle gives {0, 1}; one that leaves the sentinel gives {0, 0}.
std::vector<int> Outcome(const Call& call) {
  return {call.result, call.output == kSentinel ? 0 : 1};
}

const Scenario kScenarios[] = {
    {"Create",
     [](vorn_session* s, uint32_t a, uint32_t b) { return Outcome(RunOp(Op::kCreate, s, a, b)); },
     Line(kVerb, kCore, "Vorn Create!")},
    {"SignalThenWait",
     [](vorn_session* s, uint32_t a, uint32_t b) {
       // Braced initializers are evaluated from left to right, so the signal is done before the
       // wait starts.
       return std::vector<int>{RunOp(Op::kSignal, s, a, b).result,
                               RunOp(Op::kWait, s, a, b).result};
     },
     Line(kVerb, kImpl, "Vorn wait IOCTL succeeded with custom status 70")},
    {"GetStatus",
     [](vorn_session* s, uint32_t a, uint32_t b) {
       return std::vector<int>{RunOp(Op::kSignal, s, a, b).result,
                               RunOp(Op::kGetStatus, s, a, b).result};
     },
     Line(kVerb, kCore, "Vorn Get_Status: Getting status of h_vorn {h}")},
    {"Merge",
     [](vorn_session* s, uint32_t a, uint32_t b) { return Outcome(RunOp(Op::kMerge, s, a, b)); },
     Line(kVerb, kCore, "Merged handles")},
    {"GetFd",
     [](vorn_session* s, uint32_t a, uint32_t) {
       // The descriptor's number may vary, so only its validity and the result of close are kept:
       // {1, 0} on success, {0, -1} when no descriptor came back.
       const int fd = vorn_get_fd(s, a);
       return std::vector<int>{fd >= 0, fd >= 0 ? close(fd) : -1};
     },
     Line(kVerb, kCore, "Getting fd for h_vorn {h}")},
    {"Release",
     [](vorn_session* s, uint32_t a, uint32_t b) { return Outcome(RunOp(Op::kRelease, s, a, b)); },
     Line(kVerb, kCore, "Released h_vorn {h}")},
    {"CreateRefused",
     [](vorn_session* s, uint32_t a, uint32_t b) {
       // Scripted here, after the test has created a and b, so that the refusal falls on this
       // create and not on theirs.
       ScriptReturn(0, 1);
       return Outcome(RunOp(Op::kCreate, s, a, b));
     },
     Line(kError, kImpl, "Vorn create IOCTL failed 1")},
    {"WaitTimesOut",
     [](vorn_session* s, uint32_t a, uint32_t b) {
       // The model reports the time-out as the command's result, so the scenario does not depend
       // on a real deadline passing.
       vorn_model::Script script;
       script.setResult = true;
       script.result = -110;
       vorn_model::ScriptNext(6, script);
       return Outcome(RunOp(Op::kWait, s, a, b));
     },
     Line(kWarn, kImpl, "Vorn wait IOCTL timedout")},
    {"ZeroHandle",
     [](vorn_session* s, uint32_t, uint32_t b) { return Outcome(RunOp(Op::kRelease, s, 0, b)); },
     Line(kError, kCore, "Invalid parameters")},
    {"PayloadNotAllocated",
     [](vorn_session* s, uint32_t a, uint32_t b) {
       // Set up after a and b exist, so the failure falls within the signal call.
       platform_testing::FailTrackedAllocation(1);
       return Outcome(RunOp(Op::kSignal, s, a, b));
     },
     Line(kError, kImpl, "Invalid arguments..")},
};

struct MaskConfig {
  const char* label;
  uint32_t mask;  // the groups on
  int level;      // the one level they are on at; -1: every level
  // Both conditions must hold. With "errors only", an ERROR line of either group passes and a VERB
  // line does not; with "core only", the level does not matter but the group does.
  bool On(unsigned lineLevel, uint32_t group) const {
    return (level < 0 || static_cast<unsigned>(level) == lineLevel) && (mask & group) != 0;
  }
};
// "all on" has to stay first: the test takes its baseline from the first entry and looks for the
// scenario's expected line only there.
constexpr MaskConfig kConfigs[] = {
    {"all on", ~0u, -1},
    {"all off", 0, -1},
    {"core only", platform_testing::kGroupCore, -1},
    {"driver layer only", platform_testing::kGroupImpl, -1},
    {"errors only", ~0u, platform_testing::kLevelError},
    {"warnings only", ~0u, platform_testing::kLevelWarn},
    {"verbose only", ~0u, platform_testing::kLevelVerb},
};

// The level and group of a captured line.
unsigned LevelOf(const std::string& line) {
  // rfind with position 0 matches only at the start of the line, so a level tag later in the text
  // does not count. What is neither ERROR nor WARN counts as VERB.
  if (line.rfind(kError, 0) == 0) return platform_testing::kLevelError;
  if (line.rfind(kWarn, 0) == 0) return platform_testing::kLevelWarn;
  return platform_testing::kLevelVerb;
}
// The core tag may stand anywhere in the line; a line without it is put down to the driver layer.
uint32_t GroupOf(const std::string& line) {
  return line.find(kCore) != std::string::npos ? platform_testing::kGroupCore
                                               : platform_testing::kGroupImpl;
}

class HandleLoggingTest : public HandleTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(HandleLoggingTest, MasksChangeLinesNotResults) {
  const Scenario& scenario = GetParam();
  std::vector<int> baseline;
  for (const MaskConfig& config : kConfigs) {
    SCOPED_TRACE(config.label);
    // Each configuration needs fresh objects, since scenarios signal or release them. They are
    // created before the capture, which keeps their own lines out of the check.
    const uint32_t a = vorn_test::CreateObject(session());
    const uint32_t b = vorn_test::CreateObject(session());
    std::vector<int> results;
    std::vector<std::string> lines;
    {
      vorn_test::LogCapture capture(false);
      // Sets every level, also those to be off, so that no mask is carried over from the
      // configuration before.
      for (unsigned level = 0; level < 8; ++level) {
        const bool on = config.level < 0 || static_cast<unsigned>(config.level) == level;
        platform_testing::SetLogMask(level, on ? config.mask : 0);
      }
      results = scenario.run(session(), a, b);
      lines = capture.Take();
    }
    // Every scenario returns two values, so an empty baseline marks the first configuration.
    if (baseline.empty()) {
      baseline = results;
      Expected line = scenario.line;
      // The handle is known only now, so it is filled into a copy and the shared scenario keeps
      // its placeholder.
      line.message = Fill(line.message.c_str(), a);
      EXPECT_TRUE(vorn_test::Contains(lines, line)) << line.message;
    }
    EXPECT_EQ(results, baseline);
    for (const std::string& line : lines) {
      // Checks one direction: a line that appears must belong to an enabled level and group. That
      // an enabled line does appear is checked under "all on".
      EXPECT_TRUE(config.On(LevelOf(line), GroupOf(line))) << line;
    }
  }
}

// The labels become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Scenarios, HandleLoggingTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace handles_test
