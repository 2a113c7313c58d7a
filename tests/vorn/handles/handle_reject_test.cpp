// SPDX-License-Identifier: Apache-2.0
// Description: calls rejected before any command is sent: a null session, handle 0, missing
// parameter pointers, a session without a channel. Nothing reaches the driver, no output is
// written, and only the rejection is logged.
#include <gtest/gtest.h>

#include <memory>

#include "handle_test_util.h"
#include "vorn_model/controls.h"
#include "vornimpl/vorn_impl.h"

namespace handles_test {
namespace {

using vorn_test::Expected;
using vorn_test::kCore;
using vorn_test::kError;
using vorn_test::kVerb;

class HandleRejectTest : public HandleTest {
 protected:
  // Runs `op` on `s` and expects it refused with `want` and exactly the lines `lines`.
  void ExpectRejected(Op op, vorn_session* s, uint32_t h, int want,
                      const std::vector<Expected>& lines) {
    vorn_test::LogCapture capture;
    vorn_model::StartTrace();
    const Call call = RunOp(op, s, h, h);
    vorn_model::StopTrace();
    EXPECT_EQ(call.result, want);
    EXPECT_EQ(call.output, kSentinel);
    EXPECT_TRUE(vorn_model::TakeTrace().empty());
    ExpectLines(CallerLines(capture), lines);
  }
};

TEST_F(HandleRejectTest, NullSessionReturnsSilently) {
  vorn_session noImpl{0, nullptr};
  for (vorn_session* s : {static_cast<vorn_session*>(nullptr), &noImpl}) {
    for (const OpSpec& spec : AllOps()) {
      SCOPED_TRACE(std::string(spec.name) + (s == nullptr ? " null session" : " null impl"));
      ExpectRejected(spec.op, s, a_, spec.op == Op::kGetStatus ? 0 : -1, {});
    }
  }
}

// No VERB line comes before the rejection of a zero handle.
TEST_F(HandleRejectTest, ZeroHandleIsInvalid) {
  for (Op op : {Op::kGetStatus, Op::kRelease, Op::kSignal, Op::kWait, Op::kGetFd}) {
    SCOPED_TRACE(SpecOf(op).name);
    ExpectRejected(op, session(), 0, -1, {Line(kError, kCore, "Invalid parameters")});
  }
}

// Create and merge log their VERB line before validating.
TEST_F(HandleRejectTest, MissingPointersAreInvalid) {
  struct Case {
    const char* label;
    int (*call)(vorn_session* s, uint32_t* out, uint32_t* handles);  // the rejected call
    const char* verb;                                                // logged first
    const char* error;                                               // then this ERROR
  };
  const Case cases[] = {
      {"create null params",
       [](vorn_session* s, uint32_t*, uint32_t*) { return vorn_create(s, nullptr); },
       "Vorn Create!", "Invalid parameters"},
      {"create null h_vorn",
       [](vorn_session* s, uint32_t*, uint32_t*) {
         vorn_create_params params{"x", nullptr, 0, 0};
         return vorn_create(s, &params);
       },
       "Vorn Create!", "Invalid parameters"},
      {"merge null params",
       [](vorn_session* s, uint32_t*, uint32_t*) { return vorn_merge(s, nullptr); },
       "Merging handles", "Invalid Arguments"},
      {"merge null new_h_vorn",
       [](vorn_session* s, uint32_t*, uint32_t* handles) {
         vorn_merge_params params{handles, 0, 2, nullptr};
         return vorn_merge(s, &params);
       },
       "Merging handles", "Invalid Arguments"},
      {"merge null h_vorns",
       [](vorn_session* s, uint32_t* out, uint32_t*) {
         vorn_merge_params params{nullptr, 0, 2, out};
         return vorn_merge(s, &params);
       },
       "Merging handles", "Invalid Arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    uint32_t handles[] = {a_, b_};
    uint32_t out = kSentinel;
    vorn_test::LogCapture capture;
    vorn_model::StartTrace();
    EXPECT_EQ(c.call(session(), &out, handles), -1);
    vorn_model::StopTrace();
    EXPECT_EQ(out, kSentinel);
    EXPECT_TRUE(vorn_model::TakeTrace().empty());
    ExpectLines(CallerLines(capture), {Line(kVerb, kCore, c.verb), Line(kError, kCore, c.error)});
  }
}

// A core object without a channel, reached through the exported functions. Only get-fd
// checks the channel before its VERB line.
TEST_F(HandleRejectTest, MissingChannelIsRefused) {
  auto ctrl = std::make_unique<VornImplCtrl>();
  ctrl->pOS = nullptr;
  vorn_session detached{0, ctrl.get()};
  for (const OpSpec& spec : AllOps()) {
    SCOPED_TRACE(spec.name);
    std::vector<Expected> lines;
    if (spec.firstVerb != nullptr) lines.push_back(Line(kVerb, kCore, Fill(spec.firstVerb, a_)));
    lines.push_back(Line(kError, kCore, "pOS is NULL"));
    ExpectRejected(spec.op, &detached, a_, -1, lines);
  }
}

}  // namespace
}  // namespace handles_test
