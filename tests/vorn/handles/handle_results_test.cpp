// SPDX-License-Identifier: Apache-2.0
// Description: what each handle operation returns and writes for every answer of the driver
// layer: success, a positive or negative ioctl return, a payload that cannot be allocated; and
// which outputs the driver layer copies back into its record even when the ioctl failed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "handle_test_util.h"
#include "platform_testing/controls.h"
#include "vorn_model/controls.h"
#include "vornimpl/vorn_impl.h"

namespace handles_test {
namespace {

using vorn_test::Expected;
using vorn_test::kCore;
using vorn_test::kError;
using vorn_test::kImpl;

// The value the driver writes into a command's output field.
constexpr uint32_t kDriverOutput = 81;

struct ResultCase {
  Op op;
  int ret;              // what the scripted ioctl returns
  int want;             // the operation's result
  uint32_t wantOutput;  // the caller's output variable afterwards (kSentinel: untouched)
  bool logsFailure;     // both layers log an ERROR with `ret`
};
std::ostream& operator<<(std::ostream& os, const ResultCase& c) {
  return os << c.op << " ret " << c.ret;
}

constexpr ResultCase kResultCases[] = {
    {Op::kCreate, 0, 0, kDriverOutput, false},
    {Op::kCreate, 1, -1, kSentinel, true},
    {Op::kCreate, 5, -1, kSentinel, true},
    {Op::kCreate, -1, -1, kSentinel, true},
    {Op::kMerge, 0, 0, kDriverOutput, false},
    {Op::kMerge, 1, -1, kSentinel, true},
    {Op::kMerge, 5, -1, kSentinel, true},
    {Op::kMerge, -1, -1, kSentinel, true},
    {Op::kRelease, 0, 0, kSentinel, false},
    {Op::kRelease, 1, 1, kSentinel, true},
    {Op::kRelease, 5, 5, kSentinel, true},
    {Op::kRelease, -1, -1, kSentinel, true},
    {Op::kSignal, 0, 0, kSentinel, false},
    {Op::kSignal, 1, 1, kSentinel, true},
    {Op::kSignal, 5, 5, kSentinel, true},
    {Op::kSignal, -1, -1, kSentinel, true},
    // A non-negative return is success: the status or descriptor comes from the payload.
    {Op::kGetStatus, 0, kDriverOutput, kSentinel, false},
    {Op::kGetStatus, 1, kDriverOutput, kSentinel, false},
    {Op::kGetStatus, 5, kDriverOutput, kSentinel, false},
    {Op::kGetStatus, -1, -1, kSentinel, true},
    {Op::kGetFd, 0, kDriverOutput, kSentinel, false},
    {Op::kGetFd, 1, kDriverOutput, kSentinel, false},
    {Op::kGetFd, 5, kDriverOutput, kSentinel, false},
    {Op::kGetFd, -1, -1, kSentinel, true},
};

class HandleResultTest : public HandleTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(HandleResultTest, ResultOutputAndErrors) {
  const ResultCase& c = GetParam();
  const OpSpec& spec = SpecOf(c.op);
  const vorn_test::ResourceSnapshot before;
  ScriptReturn(spec.cmd, c.ret, spec.outputOffset, kDriverOutput);
  vorn_test::LogCapture capture;

  const Call call = RunOp(c.op, session(), a_, b_);

  EXPECT_EQ(call.result, c.want);
  EXPECT_EQ(call.output, c.wantOutput);
  std::vector<Expected> errors;
  if (c.logsFailure) {
    errors = {Line(kError, kImpl, Fill(spec.implFail, 0, c.ret)),
              Line(kError, kCore, Fill(spec.coreFail, 0, c.ret))};
  }
  const std::vector<std::string> lines = CallerLines(capture);
  ExpectLines(vorn_test::WithLevel(lines, kError), errors);
  const Expected done = Line(vorn_test::kVerb, kCore, Fill(spec.doneVerb, a_, kDriverOutput));
  EXPECT_EQ(vorn_test::Contains(lines, done), !c.logsFailure) << done.message;
  before.ExpectUnchanged();
}

INSTANTIATE_TEST_SUITE_P(DriverAnswers, HandleResultTest, ::testing::ValuesIn(kResultCases));

using HandleAllocationTest = HandleTest;

// The payload is the driver layer's only allocation; merge's copy of the handles comes first.
TEST_F(HandleAllocationTest, PayloadAllocationFailureSendsNothing) {
  for (const OpSpec& spec : AllOps()) {
    SCOPED_TRACE(spec.name);
    const vorn_test::ResourceSnapshot before;
    vorn_test::LogCapture capture;
    vorn_model::StartTrace();
    platform_testing::FailTrackedAllocation(spec.op == Op::kMerge ? 2 : 1);

    const Call call = RunOp(spec.op, session(), a_, b_);

    vorn_model::StopTrace();
    EXPECT_EQ(call.result, -1);
    EXPECT_EQ(call.output, kSentinel);
    EXPECT_TRUE(vorn_model::TakeTrace().empty());
    ExpectLines(vorn_test::WithLevel(CallerLines(capture), kError),
                {Line(kError, kImpl, "Invalid arguments.."),
                 Line(kError, kCore, Fill(spec.coreFail, 0, -1))});
    before.ExpectUnchanged();
  }
}

TEST_F(HandleAllocationTest, MergeCopyAllocationFailureSendsNothing) {
  for (uint32_t count : {0u, 2u}) {
    SCOPED_TRACE(count);
    uint32_t handles[] = {a_, b_};
    uint32_t merged = kSentinel;
    vorn_merge_params params{handles, 0, count, &merged};
    const vorn_test::ResourceSnapshot before;
    vorn_test::LogCapture capture;
    vorn_model::StartTrace();
    platform_testing::FailTrackedAllocation(1);

    EXPECT_EQ(vorn_merge(session(), &params), -1);

    vorn_model::StopTrace();
    EXPECT_EQ(merged, kSentinel);
    EXPECT_TRUE(vorn_model::TakeTrace().empty());
    ExpectLines(CallerLines(capture), {Line(vorn_test::kVerb, kCore, "Merging handles"),
                                       Line(kError, kCore, "Couldn't allocate memory")});
    before.ExpectUnchanged();
  }
}

// The driver layer copies its outputs back into the caller's record whatever the ioctl
// returned, and touches nothing else of it.
struct WriteBackCase {
  const char* label;
  uint32_t cmd;
  int (VornOS::*command)(main_info*);
  uint32_t offset;  // payload offset the driver writes kDriverOutput to
  // Stores a value into the record field that must take the driver's output; null when the
  // command copies nothing back.
  void (*store)(main_info& info, uint32_t value);
};
std::ostream& operator<<(std::ostream& os, const WriteBackCase& c) {
  return os << c.label;
}

const WriteBackCase kWriteBackCases[] = {
    {"CreateHandle", 0, &VornOS::CreateVornOSImpl, 64,
     [](main_info& info, uint32_t v) { info.h_vorn = v; }},
    {"CreateAux", 0, &VornOS::CreateVornOSImpl, 76,
     [](main_info& info, uint32_t v) { info.aux = v; }},
    {"GetStatus", 9, &VornOS::GetVornStatusOSImpl, 4,
     [](main_info& info, uint32_t v) { info.flags = v; }},
    {"Merge", 3, &VornOS::MergeOSImpl, 12,
     [](main_info& info, uint32_t v) { info.new_h_vorn = v; }},
    {"GetFd", 13, &VornOS::GetFDOSImpl, 4,
     [](main_info& info, uint32_t v) { info.fd = static_cast<int32_t>(v); }},
    {"ReleaseNothing", 1, &VornOS::ReleaseVornOSImpl, 64, nullptr},
    {"SignalNothing", 2, &VornOS::SignalOSImpl, 4, nullptr},
    {"WaitNothing", 6, &VornOS::WaitOSImpl, 0, nullptr},
};

// A record's fields, comparable and printable.
auto Fields(const main_info& i) {
  return std::make_tuple(std::string(i.name, sizeof(i.name)), i.h_vorn, i.new_h_vorn, i.flags,
                         i.num_objs, i.timeout, i.fd, i.objs, i.type, i.aux, i.id);
}

class HandleWriteBackTest : public HandleTest, public ::testing::WithParamInterface<WriteBackCase> {
 protected:
  // Every field distinct and nonzero; merge reads `objs`, so it points at real handles.
  main_info Filled() {
    main_info info;
    std::memset(&info, 0, sizeof(info));
    std::strcpy(info.name, "write-back");
    info.h_vorn = 2;
    info.new_h_vorn = 0x22;
    info.flags = 0x33;
    info.num_objs = 0x44;
    info.timeout = 0x55;
    info.fd = 0x66;
    info.objs = handles_;
    info.type = 0x77;
    info.aux = 0x88;
    info.id = 0x99;
    return info;
  }
  uint32_t handles_[2] = {};
};

TEST_P(HandleWriteBackTest, CopiesOutputsBackAfterFailedIoctl) {
  const WriteBackCase& c = GetParam();
  handles_[0] = a_;
  handles_[1] = b_;
  VornOS* os = session_->impl()->pOS;
  const vorn_test::LogCapture quiet;
  for (bool driverWrites : {true, false}) {
    SCOPED_TRACE(driverWrites ? "driver writes the output" : "driver writes nothing");
    ScriptReturn(c.cmd, -1, driverWrites ? static_cast<int>(c.offset) : -1, kDriverOutput);
    main_info info = Filled();
    main_info want = Filled();
    if (driverWrites && c.store != nullptr) c.store(want, kDriverOutput);

    EXPECT_EQ((os->*c.command)(&info), -1);

    EXPECT_EQ(Fields(info), Fields(want));
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, HandleWriteBackTest, ::testing::ValuesIn(kWriteBackCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace handles_test
