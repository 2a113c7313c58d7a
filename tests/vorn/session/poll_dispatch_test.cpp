// SPDX-License-Identifier: Apache-2.0
// Description: a session's poll thread and the dispatch of completions, against the driver
// model and the platform stand-in: records queued at one wake-up are drained together and
// their callbacks run on job threads; records pending at close are still dispatched; faulty
// records, pipe text and poll failures are logged and skipped without stopping the thread.
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "session_test_util.h"

namespace {

using vorn_session_test::Arm;
using vorn_session_test::Call;
using vorn_session_test::CallbackRecorder;
using vorn_session_test::CleanControlsTest;
using vorn_session_test::Count;
using vorn_session_test::ExpectErrors;
using vorn_session_test::Gate;
using vorn_session_test::kPollThreadName;
using vorn_session_test::SlotAddress;
using vorn_test::Expected;
using vorn_test::kCore;
using vorn_test::kError;
using vorn_test::kImpl;
using vorn_test::kVerb;
using vorn_test::LogCapture;
using vorn_test::ResourceSnapshot;
using vorn_test::Session;

using PollDispatchTest = CleanControlsTest;

const Expected kRead40{kVerb, kCore, "Ret value after AsyncPollRead is : 40", "ReadAsyncData"};
const Expected kRead0{kVerb, kCore, "Ret value after AsyncPollRead is : 0", "ReadAsyncData"};
const Expected kWakeUp{kVerb, kCore, "Got callback event!", "ReadAsyncData"};
const Expected kExiting{kVerb, kCore, "Exiting..", "PollAsyncData"};

std::vector<Call> ByHandle(std::vector<Call> calls) {
  std::sort(calls.begin(), calls.end(),
            [](const Call& a, const Call& b) { return a.handle < b.handle; });
  return calls;
}

TEST_F(PollDispatchTest, RecordsOfOneWakeUpAreDrainedTogetherAndRunOnJobThreads) {
  const ResourceSnapshot before;
  CallbackRecorder recorder;
  Session session;
  ASSERT_NE(session.get(), nullptr);
  uint64_t cookies[3];
  for (uint32_t i = 0; i < 3; ++i) cookies[i] = Arm(session.impl(), i + 1, &recorder);
  LogCapture log;

  // Holding the table lock parks the poll thread at its first take-out, so all three records
  // are queued before it can find the queue empty.
  session.impl()->pCbTableLock->Lock();
  for (uint32_t i = 0; i < 3; ++i) {
    vorn_model::InjectCompletion(session.deviceFD(), 70 + i, cookies[i]);
  }
  session.impl()->pCbTableLock->Unlock();
  ASSERT_TRUE(recorder.WaitFor(3));
  EXPECT_EQ(session.Close(), 0);

  const auto lines = log.Take();
  EXPECT_EQ(Count(lines, kWakeUp), 1u);
  EXPECT_EQ(Count(lines, kRead40), 3u);
  EXPECT_TRUE(vorn_test::ContainsInOrder(lines, {kWakeUp,
                                                 kRead40,
                                                 kRead40,
                                                 kRead40,
                                                 kRead0,
                                                 {kVerb, kImpl, "Polling..", "AsyncPoll"},
                                                 kExiting}));
  ExpectErrors(lines, {});
  const auto calls = ByHandle(recorder.Calls());
  ASSERT_EQ(calls.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].handle, i + 1);
    EXPECT_EQ(calls[i].status, static_cast<int32_t>(70 + i));
    EXPECT_EQ(calls[i].threadName.rfind("VornImpl", 0), 0u) << calls[i].threadName;
    EXPECT_NE(calls[i].threadName, kPollThreadName);
    EXPECT_FALSE(pthread_equal(calls[i].thread, pthread_self()));
  }
  before.ExpectUnchanged();
}

TEST_F(PollDispatchTest, RecordsPendingAtCloseAreDispatchedBeforeTheThreadEnds) {
  const ResourceSnapshot before;
  CallbackRecorder recorder;
  Session session;
  ASSERT_NE(session.get(), nullptr);
  LogCapture log;

  for (uint32_t handle = 1; handle <= 3; ++handle) {
    vorn_model::InjectCompletion(session.deviceFD(), 2, Arm(session.impl(), handle, &recorder));
  }
  EXPECT_EQ(session.Close(), 0);

  // No waiting: every callback has run by the time the session is closed.
  EXPECT_EQ(recorder.Calls().size(), 3u);
  EXPECT_TRUE(vorn_test::ContainsInOrder(log.Take(), {kRead40, kRead40, kRead40, kExiting}));
  before.ExpectUnchanged();
}

// Opens a gate when it goes, so that a failed test does not close a session on held threads.
struct GateOpener {
  Gate* gate;
  ~GateOpener() { gate->Open(); }
};

void StoppedJob(void* record) {
  VornImpl::StoppedCbDispatchJob(record);
}

TEST_F(PollDispatchTest, JobsStoppedAtCloseStillRunTheirCallbacksOnce) {
  constexpr size_t kJobThreads = 3;
  const ResourceSnapshot before;
  CallbackRecorder queued;
  CallbackRecorder probes;
  Gate gate;
  Session session;
  const GateOpener opener{&gate};
  ASSERT_NE(session.get(), nullptr);
  VornImplCtrl* impl = session.impl();
  // The pool promises no placement of jobs on threads, so blockers are added until every job
  // thread holds one; the spares stay queued.
  size_t blockers = 0;
  bool allHeld = false;
  while (!allHeld && blockers < 64) {
    ++blockers;
    const uint64_t cookie = Arm(impl, static_cast<uint32_t>(blockers), &gate, Gate::Callback);
    vorn_model::InjectCompletion(session.deviceFD(), 2, cookie);
    allHeld = gate.WaitHeld(kJobThreads, std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(allHeld) << "fewer than " << kJobThreads << " job threads ran at once";
  for (uint32_t handle = 101; handle <= 103; ++handle) {
    vorn_model::InjectCompletion(session.deviceFD(), 2, Arm(impl, handle, &queued));
  }
  System::ThreadManager* manager = impl->pThreadManager;
  const unsigned long family = impl->hCbDispatchJob;
  LogCapture log;

  int closed = 1;
  std::thread closer([&] { closed = session.Close(); });
  // The family refuses jobs once its unregistration has begun; until then each probe is one
  // more queued job. Every job queued behind the gate is then stopped rather than run.
  size_t accepted = 0;
  bool stopping = false;
  for (int i = 0; i < 100000 && !stopping; ++i) {
    auto* probe = VORN_NEW VornImpl::VornCallbackRecord{
        static_cast<uint32_t>(1000 + i), CallbackRecorder::OnComplete, nullptr, &probes, 2, 0, 0};
    void* data[2] = {probe, nullptr};
    if (manager->PostJob(family, StoppedJob, data, 0, 0) == 0) {
      ++accepted;
      sched_yield();
    } else {
      delete probe;
      stopping = true;
    }
  }
  gate.Open();
  closer.join();

  EXPECT_TRUE(stopping) << "the job family was never stopped";
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(queued.Calls().size(), 3u);
  EXPECT_EQ(probes.Calls().size(), accepted);
  EXPECT_EQ(Count(log.Take(),
                  {kVerb, kCore, "Dispatching Callbacks for job stopped.", "StoppedCbDispatchJob"}),
            3 + accepted + (blockers - kJobThreads));
  before.ExpectUnchanged();
}

enum class Fault {
  kNullCookie,    // the record's cookie is 0
  kPastTable,     // the cookie is the address just past the table
  kMisaligned,    // the cookie points into the middle of a slot
  kFarAway,       // the cookie is a small number, nowhere near the table
  kShortRead,     // only 12 bytes of a good record are read
  kEmptySlot,     // the cookie names a slot that holds no registration
  kNullUserdata,  // the registration has no userdata
};

struct DrainCase {
  const char* name;
  Fault fault;        // what is wrong with the first of two records
  const char* error;  // its ERROR line (a "%llx" is the cookie), or null for none
};
std::ostream& operator<<(std::ostream& os, const DrainCase& c) {
  return os << c.name;
}

class DrainFaultTest : public CleanControlsTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(DrainFaultTest, SkipsTheRecordAndStillDispatchesTheNext) {
  const DrainCase& c = GetParam();
  const ResourceSnapshot before;
  CallbackRecorder recorder;
  Session session;
  ASSERT_NE(session.get(), nullptr);
  VornImplCtrl* impl = session.impl();
  const uint64_t good = Arm(impl, 100, &recorder);
  uint64_t bad = 0;
  switch (c.fault) {
    case Fault::kNullCookie:
      break;
    case Fault::kPastTable:
      bad = SlotAddress(impl, 0) + sizeof(impl->cbTable);
      break;
    case Fault::kMisaligned:
      bad = SlotAddress(impl, 3) + 8;
      break;
    case Fault::kFarAway:
      bad = 0x10;
      break;
    case Fault::kShortRead:
      bad = Arm(impl, 200, &recorder);
      vorn_model::InjectShortRead(session.deviceFD(), 15);
      break;
    case Fault::kEmptySlot:
      bad = SlotAddress(impl, 200);
      break;
    case Fault::kNullUserdata:
      bad = Arm(impl, 77, nullptr);
      break;
  }
  LogCapture log;

  vorn_model::InjectCompletion(session.deviceFD(), 9, bad);
  vorn_model::InjectCompletion(session.deviceFD(), 2, good);
  EXPECT_EQ(session.Close(), 0);

  std::vector<Expected> errors;
  if (c.error != nullptr) {
    char message[128];
    std::snprintf(message, sizeof(message), c.error, static_cast<unsigned long long>(bad));
    errors.push_back({kError, kCore, message, ""});
  }
  ExpectErrors(log.Take(), errors);
  const auto calls = recorder.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handle, 100u);
  EXPECT_EQ(calls[0].status, 2);
  before.ExpectUnchanged();
}

INSTANTIATE_TEST_SUITE_P(
    Records, DrainFaultTest,
    ::testing::Values(DrainCase{"NullCookie", Fault::kNullCookie, "No payload memory"},
                      DrainCase{"PastTable", Fault::kPastTable,
                                "Completion cookie %llx names no callback slot; skipped"},
                      DrainCase{"Misaligned", Fault::kMisaligned,
                                "Completion cookie %llx names no callback slot; skipped"},
                      DrainCase{"FarAway", Fault::kFarAway,
                                "Completion cookie %llx names no callback slot; skipped"},
                      DrainCase{"ShortRead", Fault::kShortRead,
                                "Short completion record of 15 bytes skipped"},
                      DrainCase{"EmptySlot", Fault::kEmptySlot, nullptr},
                      DrainCase{"NullUserdata", Fault::kNullUserdata,
                                "Registered CB Record corrupted!!!! -- vorn handle 77"}),
    [](const auto& info) { return std::string(info.param.name); });

// A read that stops short of the cookie's end is skipped; one that holds status and cookie is
// dispatched, whatever the bytes behind them.
TEST_F(PollDispatchTest, ShortReadIsDispatchedOnceItHoldsStatusAndCookie) {
  struct {
    size_t bytes;     // what the read returns of a 40-byte record
    bool dispatched;  // its callback runs
  } const cases[] = {{15, false}, {16, true}, {39, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const ResourceSnapshot before;
    CallbackRecorder recorder;
    Session session;
    ASSERT_NE(session.get(), nullptr);
    const uint64_t cookie = Arm(session.impl(), 61, &recorder);
    LogCapture log;
    vorn_model::InjectShortRead(session.deviceFD(), c.bytes);
    vorn_model::InjectCompletion(session.deviceFD(), 67, cookie);
    vorn_model::InjectCompletion(session.deviceFD(), 2, Arm(session.impl(), 62, &recorder));
    ASSERT_TRUE(recorder.WaitFor(c.dispatched ? 2 : 1));
    EXPECT_EQ(session.Close(), 0);

    const auto lines = log.Take();
    std::vector<Expected> errors;
    if (!c.dispatched) {
      errors.push_back({kError, kCore, "Short completion record of 15 bytes skipped", ""});
    }
    ExpectErrors(lines, errors);
    auto calls = recorder.Calls();
    std::sort(calls.begin(), calls.end(),
              [](const Call& a, const Call& b) { return a.handle < b.handle; });
    ASSERT_EQ(calls.size(), c.dispatched ? 2u : 1u);
    if (c.dispatched) {
      EXPECT_EQ(calls[0].handle, 61u);
      EXPECT_EQ(calls[0].status, 67);
    }
    before.ExpectUnchanged();
  }
}

// Re-arms the post fault after each of the first two refusals, so that three attempts fail.
void RefuseThreePosts(char const* line, void* refusals) {
  if (std::strstr(line, "Dispatch job not posted") == nullptr) return;
  if (++*static_cast<std::atomic<int>*>(refusals) < 3) platform_testing::FailPostJob(1, -5);
}

TEST_F(PollDispatchTest, RefusedPostIsTriedAgainAndDroppedAfterThreeAttempts) {
  struct {
    bool always;     // every attempt is refused, not just the first
    bool delivered;  // the callback runs
  } const cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.always);
    const ResourceSnapshot before;
    CallbackRecorder recorder;
    Session session;
    ASSERT_NE(session.get(), nullptr);
    const uint64_t cookie = Arm(session.impl(), 88, &recorder);
    LogCapture log;
    std::atomic<int> refusals{0};
    if (c.always) platform_testing::SetLogHook(RefuseThreePosts, &refusals);
    platform_testing::FailPostJob(1, -5);
    vorn_model::InjectCompletion(session.deviceFD(), 2, cookie);
    vorn_model::InjectCompletion(session.deviceFD(), 2, Arm(session.impl(), 89, &recorder));
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(session.Close(), 0);
    platform_testing::SetLogHook(nullptr, nullptr);

    std::vector<Expected> errors = {
        {kError, kCore, "Dispatch job not posted -5 (attempt 1 of 3)", "PostDispatch"}};
    if (c.always) {
      errors.push_back({kError, kCore, "Dispatch job not posted -5 (attempt 2 of 3)", ""});
      errors.push_back({kError, kCore, "Dispatch job not posted -5 (attempt 3 of 3)", ""});
      errors.push_back({kError, kCore, "Callback of vorn handle 88 dropped", "PostDispatch"});
    }
    ExpectErrors(log.Take(), errors);
    std::vector<uint32_t> handles;
    for (const Call& call : recorder.Calls()) handles.push_back(call.handle);
    std::sort(handles.begin(), handles.end());
    const std::vector<uint32_t> expected =
        c.delivered ? std::vector<uint32_t>{88, 89} : std::vector<uint32_t>{89};
    EXPECT_EQ(handles, expected);
    // A dropped completion leaves neither its record nor its slot behind.
    before.ExpectUnchanged();
  }
}

TEST_F(PollDispatchTest, UnrecognisedPipeTextIsLoggedAndTheThreadGoesOn) {
  const ResourceSnapshot before;
  CallbackRecorder recorder;
  Session session;
  ASSERT_NE(session.get(), nullptr);
  LogCapture log;

  // Each text fills the thread's 32-byte command buffer, so it is read on its own.
  for (const char* text : {"HELLO", "EXITS", "exit"}) {
    char command[32] = {};
    std::strncpy(command, text, sizeof(command) - 1);
    ASSERT_EQ(write(session.impl()->pOS->pipeFD[1], command, sizeof(command)), 32);
  }
  vorn_model::InjectCompletion(session.deviceFD(), 2, Arm(session.impl(), 5, &recorder));
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(session.Close(), 0);

  const Expected unrecognised{kError, kCore, "Unrecognized Command!", "PollAsyncData"};
  ExpectErrors(log.Take(), {unrecognised, unrecognised, unrecognised});
  before.ExpectUnchanged();
}

// Waits whose callbacks arm them again at once on a signalled object: completions come as
// fast as they are drained, and a poll loop that reads the pipe only when the device has
// nothing queued would not act on the exit command while they last.
struct Rearmer {
  static constexpr long kGiveUp = 200000;  // so that a close held off still ends
  static void Callback(uint32_t, int32_t, void* self) {
    auto* rearmer = static_cast<Rearmer*>(self);
    rearmer->calls.fetch_add(1);
    if (rearmer->closing.load() && rearmer->late.fetch_add(1) >= kGiveUp) return;
    vorn_callback_params params = {rearmer->handle, Callback, self, nullptr, 0};
    vorn_async_wait(rearmer->session, &params);
  }
  vorn_session* session = nullptr;
  uint32_t handle = 0;
  std::atomic<long> calls{0};
  std::atomic<bool> closing{false};
  std::atomic<long> late{0};  // callbacks after the close began
};

TEST_F(PollDispatchTest, CloseIsActedOnWithinABoundedNumberOfRecordsWhileCallbacksRearm) {
  Session session;
  ASSERT_NE(session.get(), nullptr);
  Rearmer rearmer;
  rearmer.session = session.get();
  rearmer.handle = vorn_test::CreateObject(session.get());
  ASSERT_EQ(vorn_signal(session.get(), rearmer.handle, VORN_SIGNAL_SUCCESS), 0);
  for (int i = 0; i < 250; ++i) {
    vorn_callback_params params = {rearmer.handle, Rearmer::Callback, &rearmer, nullptr, 0};
    ASSERT_EQ(vorn_async_wait(session.get(), &params), 0);
  }
  while (rearmer.calls.load() < 10000) std::this_thread::yield();

  // The exit command written as the close writes it; the close then finds the thread ended.
  // Callbacks are counted from just after the write, so that a preempted test thread cannot
  // make the count larger.
  ASSERT_EQ(write(session.impl()->pOS->pipeFD[1], pExitThreadCmd, std::strlen(pExitThreadCmd) + 1),
            static_cast<ssize_t>(std::strlen(pExitThreadCmd) + 1));
  rearmer.closing.store(true);
  EXPECT_EQ(vorn_session_test::SettledThreadsNamed(kPollThreadName, 0), 0);
  // A drain of at most one record per slot, the one that follows it, and the jobs queued.
  EXPECT_LT(rearmer.late.load(), 4 * static_cast<long>(VornImpl::kCbTableSize));
  EXPECT_EQ(session.Close(), 0);
}

struct PollFaultCase {
  const char* name;
  vorn_model::PollFault fault;  // what each of three polls reports
  const char* channelError;     // the channel's own ERROR line per pass, or null
};
std::ostream& operator<<(std::ostream& os, const PollFaultCase& c) {
  return os << c.name;
}

class PollLoopFaultTest : public CleanControlsTest,
                          public ::testing::WithParamInterface<PollFaultCase> {};

TEST_P(PollLoopFaultTest, EachPassIsLoggedAndPollingGoesOn) {
  const PollFaultCase& c = GetParam();
  const ResourceSnapshot before;
  CallbackRecorder recorder;
  vorn_model::SetPollFault(c.fault, 3);
  LogCapture log;
  Session session;
  ASSERT_NE(session.get(), nullptr);

  vorn_model::InjectCompletion(session.deviceFD(), 2, Arm(session.impl(), 5, &recorder));
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(session.Close(), 0);

  std::vector<Expected> errors;
  for (int pass = 0; pass < 3; ++pass) {
    if (c.channelError != nullptr) errors.push_back({kError, kImpl, c.channelError, "AsyncPoll"});
    errors.push_back({kError, kCore, "Error Polling... Continuing..", "PollAsyncData"});
  }
  ExpectErrors(log.Take(), errors);
  before.ExpectUnchanged();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PollLoopFaultTest,
    ::testing::Values(PollFaultCase{"Fail", vorn_model::PollFault::kFail,
                                    "Poll break: -1: Interrupted system call"},
                      PollFaultCase{"Hup", vorn_model::PollFault::kHup, nullptr},
                      PollFaultCase{"Err", vorn_model::PollFault::kErr, nullptr},
                      PollFaultCase{"Nval", vorn_model::PollFault::kNval, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct DispatchCase {
  const char* name;
  bool noRecord;      // the job carries no record at all
  bool withCallback;  // the record has a callback
  bool withUserdata;  // the record has userdata
  bool stopped;       // the job was stopped before it ran
  const char* error;  // the ERROR line, or null
};
std::ostream& operator<<(std::ostream& os, const DispatchCase& c) {
  return os << c.name;
}

class DispatchJobTest : public CleanControlsTest,
                        public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchJobTest, RunsTheCallbackOnlyForACompleteRecordAndFreesIt) {
  const DispatchCase& c = GetParam();
  CallbackRecorder recorder;
  const long blocks = platform_testing::LiveTrackedBlocks();
  VornImpl::VornCallbackRecord* record = nullptr;
  if (!c.noRecord) {
    record = VORN_NEW VornImpl::VornCallbackRecord{
        31,      c.withCallback ? CallbackRecorder::OnComplete : nullptr,
        nullptr, c.withUserdata ? &recorder : nullptr,
        66,      0,
        0};
    ASSERT_NE(record, nullptr);
  }
  LogCapture log;

  void* result =
      c.stopped ? VornImpl::StoppedCbDispatchJob(record) : VornImpl::CbDispatchJob(record);

  EXPECT_EQ(result, nullptr);
  const auto lines = log.Take();
  EXPECT_EQ(Count(lines,
                  {kVerb, kCore, "Dispatching Callbacks for job stopped.", "StoppedCbDispatchJob"}),
            c.stopped ? 1u : 0u);
  std::vector<Expected> errors;
  if (c.error != nullptr) errors.push_back({kError, kCore, c.error, "CbDispatchJob"});
  ExpectErrors(lines, errors);
  const auto calls = recorder.Calls();
  if (c.error == nullptr) {
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].handle, 31u);
    EXPECT_EQ(calls[0].status, 66);
  } else {
    EXPECT_TRUE(calls.empty());
  }
  EXPECT_EQ(platform_testing::LiveTrackedBlocks(), blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Records, DispatchJobTest,
    ::testing::Values(DispatchCase{"Complete", false, true, true, false, nullptr},
                      DispatchCase{"Stopped", false, true, true, true, nullptr},
                      DispatchCase{"NoRecord", true, false, false, false,
                                   "Got NULL CB payload data!!!!"},
                      DispatchCase{"NoCallback", false, false, true, false,
                                   "Registered CB Record corrupted!!!! -- vorn handle 31"},
                      DispatchCase{"NoUserdata", false, true, false, false,
                                   "Registered CB Record corrupted!!!! -- vorn handle 31"},
                      DispatchCase{"StoppedNoUserdata", false, true, false, true,
                                   "Registered CB Record corrupted!!!! -- vorn handle 31"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
