// SPDX-License-Identifier: Apache-2.0
// Description: every tracked allocation of every public operation fails in turn. For each
// scenario the k-th allocation from its start fails, for k = 1, 2, ... until the scenario runs
// clean; every run must end in the operation's documented result (success or -1, with an
// ERROR line for the failure), keep every accepted wait to exactly one callback, and leave
// descriptors, threads and tracked blocks as they were.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "session_test_util.h"

namespace {

using vorn_session_test::CleanControlsTest;
using vorn_test::kError;
using vorn_test::LogCapture;
using vorn_test::ResourceSnapshot;

// Counts the callbacks of the waits a scenario arms.
struct Ends {
  std::atomic<int> completions{0};
  std::atomic<int> cancellations{0};
  static void OnComplete(uint32_t, int32_t, void* self) { ++static_cast<Ends*>(self)->completions; }
  static void OnCancel(uint32_t, int32_t, void* self) { ++static_cast<Ends*>(self)->cancellations; }
  int total() const { return completions + cancellations; }
};

// What one run of a scenario did.
struct Outcome {
  bool ok = true;          // every call gave its success result
  bool documented = true;  // every call gave its success result or -1
  int expectedEnds = 0;    // callbacks the accepted waits are owed
};

// A scenario works on `session` (opened before the fault is armed, closed after); the
// open/close scenario opens its own and gets null.
struct Scenario {
  const char* name;
  std::function<Outcome(vorn_session* session, Ends* ends)> body;
};
std::ostream& operator<<(std::ostream& os, const Scenario& s) {
  return os << s.name;
}

// Notes one call's result; false once a call failed, after which a scenario stops.
bool Expect(Outcome* run, int result, int success) {
  run->ok = run->ok && result == success;
  run->documented = run->documented && (result == success || result == -1);
  return run->ok;
}

uint32_t NewObject(vorn_session* session) {
  uint32_t h = 0;
  vorn_create_params params{"sweep", &h, 0, 0};
  return vorn_create(session, &params) == 0 ? h : 0;
}

// Waits, boundedly, until `ends` has seen `count` callbacks.
bool AwaitEnds(const Ends& ends, int count) {
  for (int tries = 0; tries < 10000 && ends.total() < count; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ends.total() == count;
}

const Scenario kScenarios[] = {
    {"OpenClose",
     [](vorn_session*, Ends*) {
       Outcome run;
       vorn_initialization_params params{"sweep", 0, 0};
       vorn_session* session = vorn_initialize(&params);
       run.ok = session != nullptr;
       if (session != nullptr) Expect(&run, vorn_uninitialize(session), 0);
       return run;
     }},
    {"Create",
     [](vorn_session* session, Ends*) {
       Outcome run;
       uint32_t h = 0;
       vorn_create_params params{"sweep", &h, 0, 0};
       Expect(&run, vorn_create(session, &params), 0);
       if (run.ok) vorn_release(session, h);
       return run;
     }},
    {"StatusSignalWaitRelease",
     [](vorn_session* session, Ends*) {
       Outcome run;
       const uint32_t h = NewObject(session);
       if (!Expect(&run, h != 0 ? 0 : -1, 0)) return run;
       if (Expect(&run, vorn_get_status(session, h), 0) &&
           Expect(&run, vorn_signal(session, h, VORN_SIGNAL_SUCCESS), 0)) {
         Expect(&run, vorn_wait(session, h, 0), VORN_SIGNAL_SUCCESS);
       }
       vorn_release(session, h);
       return run;
     }},
    {"MergeAndGetFd",
     [](vorn_session* session, Ends*) {
       Outcome run;
       uint32_t handles[] = {NewObject(session), NewObject(session)};
       uint32_t merged = 0;
       vorn_merge_params params{handles, 0, 2, &merged};
       if (Expect(&run, handles[0] != 0 && handles[1] != 0 ? 0 : -1, 0) &&
           Expect(&run, vorn_merge(session, &params), 0)) {
         const int fd = vorn_get_fd(session, merged);
         Expect(&run, fd >= 0 ? 0 : fd, 0);
         if (fd >= 0) close(fd);
         vorn_release(session, merged);
       }
       for (uint32_t h : handles) {
         if (h != 0) vorn_release(session, h);
       }
       return run;
     }},
    {"RegisterCompleteCancel",
     [](vorn_session* session, Ends* ends) {
       Outcome run;
       const uint32_t h = NewObject(session);
       if (!Expect(&run, h != 0 ? 0 : -1, 0)) return run;
       vorn_callback_params params{h, Ends::OnComplete, ends, Ends::OnCancel, 0};
       int armed = 0;
       for (int attempt = 0; attempt < 2; ++attempt) {
         const int ret = vorn_async_wait(session, &params);
         Expect(&run, ret, 0);
         armed += ret == 0;
       }
       if (armed > 0) {
         const int ret = vorn_cancel_async_wait(session, &params);
         Expect(&run, ret, 0);
         armed -= ret == 0;
         run.expectedEnds += ret == 0;
       }
       // Waits still armed complete on the signal; without it they end with the session,
       // without a callback.
       const int signalled = vorn_signal(session, h, VORN_SIGNAL_SUCCESS);
       Expect(&run, signalled, 0);
       if (signalled == 0) run.expectedEnds += armed;
       vorn_release(session, h);
       return run;
     }},
    {"ImportOneAndArray",
     [](vorn_session* session, Ends*) {
       Outcome run;
       uint32_t fence = NewObject(session);
       if (!Expect(&run, fence != 0 ? 0 : -1, 0)) return run;
       uint32_t one = 0;
       vorn_import_params single{};
       single.type = VORN_IMPORT_INDV;
       single.indv = {&one, 0, &fence};
       uint32_t many[2] = {};
       vorn_import_element list[2] = {{&many[0], 0, &fence}, {&many[1], 0x4, &fence}};
       vorn_import_params array{};
       array.type = VORN_IMPORT_ARR;
       array.arr = {list, 2};
       if (Expect(&run, vorn_import(session, &single), 0)) {
         Expect(&run, vorn_import(session, &array), 0);
       }
       for (uint32_t h : {one, many[0], many[1], fence}) {
         if (h != 0) vorn_release(session, h);
       }
       return run;
     }},
};

class AllocationSweepTest : public CleanControlsTest,
                            public ::testing::WithParamInterface<Scenario> {};

TEST_P(AllocationSweepTest, EveryFailedAllocationEndsInADocumentedResult) {
  const Scenario& scenario = GetParam();
  const bool ownSession = std::string(scenario.name) == "OpenClose";
  constexpr int kBound = 200;
  int k = 1;
  for (; k <= kBound; ++k) {
    SCOPED_TRACE(testing::Message() << "allocation " << k << " fails");
    const ResourceSnapshot before;
    Ends ends;
    vorn_initialization_params params{"sweep", 0, 0};
    vorn_session* session = ownSession ? nullptr : vorn_initialize(&params);
    ASSERT_TRUE(ownSession || session != nullptr);
    Outcome run;
    std::vector<std::string> errors;
    {
      LogCapture log(false);
      platform_testing::SetLogMask(platform_testing::kLevelError,
                                   platform_testing::kGroupCore | platform_testing::kGroupImpl);
      platform_testing::FailTrackedAllocation(k);
      run = scenario.body(session, &ends);
      // A wait's end may still be on its way through the poll and job threads.
      const int expected = run.expectedEnds;
      EXPECT_TRUE(AwaitEnds(ends, expected)) << ends.total() << " of " << expected << " ended";
      platform_testing::FailTrackedAllocation(0);
      errors = vorn_test::WithLevel(log.Take(), kError);
    }
    if (session != nullptr) {
      EXPECT_EQ(vorn_uninitialize(session), 0);
    }
    EXPECT_TRUE(run.documented);
    // A failed allocation is logged where it is found.
    if (!run.ok) {
      EXPECT_FALSE(errors.empty());
    }
    before.ExpectUnchanged();
    if (HasFailure()) return;
    if (run.ok && errors.empty()) break;  // allocation k was never reached: the sweep is done
  }
  EXPECT_GT(k, 1) << "the scenario allocates nothing";
  EXPECT_LE(k, kBound) << "the scenario never ran clean";
  RecordProperty("allocations", k - 1);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AllocationSweepTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
