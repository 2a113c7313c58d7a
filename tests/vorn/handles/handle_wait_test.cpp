// SPDX-License-Identifier: Apache-2.0
// Description: how vorn_wait turns the driver's answer (the ioctl's return and the envelope's
// result word) into its outcome, and the lines each outcome logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handle_test_util.h"
#include "vorn_model/controls.h"

namespace handles_test {
namespace {

using vorn_test::Expected;
using vorn_test::kCore;
using vorn_test::kError;
using vorn_test::kImpl;
using vorn_test::kVerb;
using vorn_test::kWarn;

struct WaitCase {
  int ret;       // what the ioctl returns
  int32_t word;  // the result word the driver writes into the envelope
  int want;      // vorn_wait's result
  // Lines after "Waiting on h_vorn"; "{h}" stands for the handle.
  std::vector<Expected> lines;
};
std::ostream& operator<<(std::ostream& os, const WaitCase& c) {
  return os << "ret " << c.ret << " word " << c.word;
}

Expected Returned(int status) {
  return Line(kVerb, kCore, "Wait on h_vorn {h} returned with status " + std::to_string(status));
}
Expected Unknown(int32_t word) {
  return Line(kError, kImpl, "Vorn wait IOCTL failed -1, ioctl_result " + std::to_string(word));
}
Expected CoreFailed(int value) {
  return Line(kError, kCore, "Vorn wait call failed " + std::to_string(value));
}

const WaitCase kWaitCases[] = {
    {0, 2, 2, {Line(kVerb, kImpl, "Vorn wait IOCTL succeeded"), Returned(2)}},
    {0, 4, 4, {Line(kVerb, kImpl, "Vorn wait IOCTL cancelled"), Returned(4)}},
    {0,
     65,
     65,
     {Line(kVerb, kImpl, "Vorn wait IOCTL succeeded with custom status 65"), Returned(65)}},
    {0,
     70,
     70,
     {Line(kVerb, kImpl, "Vorn wait IOCTL succeeded with custom status 70"), Returned(70)}},
    {0, 64, -1, {Unknown(64), CoreFailed(-1)}},
    {0, 0, -1, {Unknown(0), CoreFailed(-1)}},
    {0, -5, -1, {Unknown(-5), CoreFailed(-1)}},
    {0, -110, -110, {Line(kWarn, kImpl, "Vorn wait IOCTL timedout"), CoreFailed(-110)}},
    // A positive return still counts as an answer.
    {1, 2, 2, {Line(kVerb, kImpl, "Vorn wait IOCTL succeeded"), Returned(2)}},
    // A failed ioctl is returned as it is, whatever the result word says.
    {-1, 2, -1, {Line(kError, kImpl, "Vorn wait IOCTL failed -1"), CoreFailed(-1)}},
    {-1, -110, -1, {Line(kError, kImpl, "Vorn wait IOCTL failed -1"), CoreFailed(-1)}},
    {-7, 70, -7, {Line(kError, kImpl, "Vorn wait IOCTL failed -7"), CoreFailed(-7)}},
};

class HandleWaitTest : public HandleTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(HandleWaitTest, OutcomeAndLines) {
  const WaitCase& c = GetParam();
  vorn_model::Script script;
  script.ret = c.ret;
  script.setResult = true;
  script.result = c.word;
  vorn_model::ScriptNext(6, script);
  vorn_test::LogCapture capture;

  EXPECT_EQ(vorn_wait(session(), a_, kLongTimeout), c.want);

  std::vector<Expected> lines = {Line(kVerb, kCore, "Waiting on h_vorn")};
  for (Expected line : c.lines) {
    line.message = Fill(line.message.c_str(), a_);
    lines.push_back(line);
  }
  ExpectLines(CallerLines(capture), lines);
}

INSTANTIATE_TEST_SUITE_P(DriverAnswers, HandleWaitTest, ::testing::ValuesIn(kWaitCases));

}  // namespace
}  // namespace handles_test
