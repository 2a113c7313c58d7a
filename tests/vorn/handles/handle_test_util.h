// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the handle operation tests: the seven operations as one table, a way to
// run any of them, and a fixture holding a session with two fresh objects on a clean model.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vorn.h"
#include "vorn_test_support.h"

namespace handles_test {

enum class Op { kCreate, kGetStatus, kRelease, kSignal, kWait, kMerge, kGetFd };

// What the tests know of one operation. In messages "{h}" stands for the handle, "%d" for a
// value.
struct OpSpec {
  Op op;
  const char* name;       // the exported function
  uint32_t cmd;           // command number on the wire
  int outputOffset;       // payload offset of the 4-byte output the caller gets; -1: none
  const char* firstVerb;  // core VERB line logged before the channel is checked; null: none
  const char* implFail;   // driver-layer ERROR when the ioctl fails; null: none
  const char* coreFail;   // core ERROR when the driver layer fails
  const char* doneVerb;   // core VERB line on success; "%d": the status, descriptor or handle
};
const std::vector<OpSpec>& AllOps();
const OpSpec& SpecOf(Op op);
std::ostream& operator<<(std::ostream& os, Op op);

// Caller outputs start as this, so a write on a failure path shows.
constexpr uint32_t kSentinel = 0xDEADBEEFu;
// The status Run signals with, and a wait time-out long enough to never end a test's wait.
constexpr vorn_signal_status kRunStatus = static_cast<vorn_signal_status>(70);
constexpr unsigned long kLongTimeout = 0x7fffffffUL;

// One call: its result, and the caller's output variable (create, merge), kSentinel for the
// operations that have none.
struct Call {
  int result;
  uint32_t output;
};
// Runs `op` on `session` with handle `a` (merge: the handles {a, b}).
Call RunOp(Op op, vorn_session* session, uint32_t a, uint32_t b);

// The next command `cmd` returns `ret`; when offset >= 0 the 4 bytes of `value` are written into
// its payload at `offset` first.
void ScriptReturn(uint32_t cmd, int ret, int offset = -1, uint32_t value = 0);

// A log line to expect, of any function.
inline vorn_test::Expected Line(const char* level, const char* group, std::string message) {
  return {level, group, std::move(message), ""};
}

// `text` with "{h}" replaced by `h` and "%d" by `value`.
std::string Fill(const char* text, uint32_t h, int value = 0);

// The captured lines, without the poll thread's, which it may log at any time.
std::vector<std::string> CallerLines(vorn_test::LogCapture& capture);
// Expects `lines` to be exactly `expected`, in order.
void ExpectLines(const std::vector<std::string>& lines,
                 const std::vector<vorn_test::Expected>& expected);

// A clean model and platform, one open session and two fresh objects a_ and b_.
class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  vorn_session* session() const { return session_->get(); }

  std::unique_ptr<vorn_test::Session> session_;
  uint32_t a_ = 0;
  uint32_t b_ = 0;
};

}  // namespace handles_test
