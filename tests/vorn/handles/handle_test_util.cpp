// SPDX-License-Identifier: Apache-2.0
#include "handle_test_util.h"

#include <cerrno>
#include <cstring>

#include "platform_testing/controls.h"
#include "vorn_model/controls.h"

namespace handles_test {

// Runs the handle operations uniformly, scripts the driver's answers and compares the resulting
// log lines. A test typically takes a row from the table, arms the driver with ScriptReturn, calls
// RunOp, then turns the row's templates into exact text with Fill and checks them through
// CallerLines and ExpectLines. Scripting must come before the call it answers. The model and
// platform state is shared between tests, so the fixture resets it on both sides of each one.
const std::vector<OpSpec>& AllOps() {
  // Rows must stay in the order of Op, because SpecOf indexes by enum value. The 70 in the signal
  // texts is kRunStatus, so the two change together.
  static const std::vector<OpSpec> ops = {
      {Op::kCreate, "vorn_create", 0, 64, "Vorn Create!", "Vorn create IOCTL failed %d",
       "OS Vorn createvorn call failed %d", "Created vorn handle: %d"},
      {Op::kGetStatus, "vorn_get_status", 9, 4, "Vorn Get_Status: Getting status of h_vorn {h}",
       "Vorn get status IOCTL failed %d", "OS Vorn GetVornStatus call failed %d",
       "GetVornStatus: status of h_vorn {h} is %d"},
      {Op::kRelease, "vorn_release", 1, -1, "Vorn Release: Releasing h_vorn {h}",
       "Vorn release IOCTL failed %d", "OS Vorn releasevorn call failed %d", "Released h_vorn {h}"},
      {Op::kSignal, "vorn_signal", 2, -1, "Vorn Signal! Signaling h_vorn {h} with status 70",
       "Vorn signal IOCTL failed %d", "OS Vorn signal call failed %d",
       "h_vorn {h} signaled with status 70"},
      {Op::kWait, "vorn_wait", 6, -1, "Waiting on h_vorn", "Vorn wait IOCTL failed %d",
       "Vorn wait call failed %d", "Wait on h_vorn {h} returned with status %d"},
      {Op::kMerge, "vorn_merge", 3, 12, "Merging handles", "Vorn merge IOCTL failed %d",
       "OS Vorn merge call failed %d", "Merged handles"},
      {Op::kGetFd, "vorn_get_fd", 13, 4, nullptr, "Vorn Get FD IOCTL failed %d",
       "Vorn get FD call failed %d", "FD of h_vorn %d"},
  };
  return ops;
}

const OpSpec& SpecOf(Op op) {
  // For example, Op::kWait has the value 4 and selects the fifth row, vorn_wait.
  return AllOps()[static_cast<size_t>(op)];
}

std::ostream& operator<<(std::ostream& os, Op op) {
  return os << SpecOf(op).name;
}

Call RunOp(Op op, vorn_session* session, uint32_t a, uint32_t b) {
  // Only create and merge pass the address of output, so it stays kSentinel for the other
  // operations.
  Call call{-1, kSentinel};
  switch (op) {
    case Op::kCreate: {
      vorn_create_params params{"run-object", &call.output, 0, 0};
      call.result = vorn_create(session, &params);
      break;
    }
    case Op::kGetStatus:
      call.result = vorn_get_status(session, a);
      break;
    case Op::kRelease:
      call.result = vorn_release(session, a);
      break;
    case Op::kSignal:
      call.result = vorn_signal(session, a, kRunStatus);
      break;
    case Op::kWait:
      call.result = vorn_wait(session, a, kLongTimeout);
      break;
    case Op::kMerge: {
      uint32_t handles[] = {a, b};
      vorn_merge_params params{handles, 0, 2, &call.output};
      call.result = vorn_merge(session, &params);
      break;
    }
    case Op::kGetFd:
      call.result = vorn_get_fd(session, a);
      break;
  }
  return call;
}

void ScriptReturn(uint32_t cmd, int ret, int offset, uint32_t value) {
  vorn_model::Script script;
  script.ret = ret;
  // EINVAL accompanies negative returns only; a positive return such as 5 leaves err at 0.
  script.err = ret < 0 ? EINVAL : 0;
  // A negative offset, as in rows without an output, leaves the script without bytes to write.
  if (offset >= 0) {
    script.offset = static_cast<uint32_t>(offset);
    script.bytes.resize(sizeof(value));
    std::memcpy(script.bytes.data(), &value, sizeof(value));
  }
  vorn_model::ScriptNext(cmd, script);
}

std::string Fill(const char* text, uint32_t h, int value) {
  std::string out = text;
  const std::pair<const char*, std::string> marks[] = {{"{h}", std::to_string(h)},
                                                       {"%d", std::to_string(value)}};
  for (const auto& [mark, with] : marks) {
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at)) {
      out.replace(at, std::strlen(mark), with);
      // Continuing after the inserted text keeps it from being searched again. With h 2 and value
      // 81, "status of h_vorn {h} is %d" becomes "status of h_vorn 2 is 81".
      at += with.size();
    }
  }
  return out;
}

std::vector<std::string> CallerLines(vorn_test::LogCapture& capture) {
  const vorn_test::Expected polling{vorn_test::kVerb, vorn_test::kImpl, "Polling..", "AsyncPoll"};
  std::vector<std::string> lines;
  for (std::string& line : capture.Take()) {
    if (!vorn_test::Matches(line, polling)) lines.push_back(std::move(line));
  }
  return lines;
}

void ExpectLines(const std::vector<std::string>& lines,
                 const std::vector<vorn_test::Expected>& expected) {
  bool same = lines.size() == expected.size();
  // Starting from the size comparison keeps expected[i] in range, since unequal lengths skip the
  // loop.
  for (size_t i = 0; same && i < lines.size(); ++i)
    same = vorn_test::Matches(lines[i], expected[i]);
  if (same) return;
  std::string want;
  for (const vorn_test::Expected& e : expected) want += e.level + e.group + " " + e.message + "\n";
  std::string got;
  for (const std::string& line : lines) got += line + "\n";
  ADD_FAILURE() << "log lines differ\nexpected:\n" << want << "captured:\n" << got;
}

void HandleTest::SetUp() {
  vorn_test::ControlsReset::Reset();
  session_ = std::make_unique<vorn_test::Session>();
  ASSERT_NE(session(), nullptr);
  a_ = vorn_test::CreateObject(session(), "object-a");
  b_ = vorn_test::CreateObject(session(), "object-b");
  ASSERT_FALSE(HasFailure());
}

void HandleTest::TearDown() {
  session_.reset();
  vorn_test::ControlsReset::Reset();
}

}  // namespace handles_test
