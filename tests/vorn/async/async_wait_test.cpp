// SPDX-License-Identifier: Apache-2.0
// Description: asynchronous waits through the public functions against the driver model:
// completion, early completion, cancellation, time-out, a full table, callbacks that call back
// into the library, and registrations without client data.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "callback_recorder.h"
#include "platform_testing/controls.h"
#include "vorn_test_support.h"
#include "vornimpl/vorn_impl.h"

namespace vorn_test {
namespace {

// Arms waits with vorn_async_wait, ends them by signal, time-out or cancellation, and checks which
// callback ran, with which values, and what was logged. The fixture opens a session, resets the
// driver model, creates one object and drains the log before each test. A CallbackProbe passed as
// client data records the calls made on the session's job threads. Tests that count calls close
// the session first, so that late or repeated callbacks are counted too.
constexpr auto kStatus = static_cast<vorn_signal_status>(70);
// What the driver model reports when an asynchronous wait times out.
constexpr int32_t kModelTimeOutStatus = -110;

class AsyncWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's members are constructed before SetUp runs, so the session is already open when
    // the model is reset; the object is created only after the reset.
    vorn_model::Reset();
    object_ = CreateObject(session_.get());
    log_.Take();
  }
  // The assertion leaves only this helper: after a failed signal the failure is recorded, but the
  // calling test goes on.
  void Signal(uint32_t h) { ASSERT_EQ(vorn_signal(session_.get(), h, kStatus), 0); }
  // Ends the session: every callback that is due has run once it returns.
  void Close() { ASSERT_EQ(session_.Close(), 0); }

  // Declared before session_, so capture starts before the session opens and lasts until it has
  // closed.
  LogCapture log_;
  Session session_;
  uint32_t object_ = 0;
};

// The callback ran once, on one of the session's job threads, with these values.
void ExpectOneCall(CallbackRecorder& probe, bool cancelled, uint32_t h, int32_t status) {
  ASSERT_EQ(probe.count(), 1u);
  const CallbackRecorder::Call call = probe.first();
  EXPECT_EQ(call.cancelled, cancelled);
  EXPECT_EQ(call.handle, h);
  EXPECT_EQ(call.status, status);
  EXPECT_EQ(call.userdata, &probe);
  EXPECT_EQ(call.threadName.rfind("VornImpl", 0), 0u) << call.threadName;
  EXPECT_FALSE(pthread_equal(call.thread, pthread_self()));
}

class CompletionTest : public AsyncWaitTest, public ::testing::WithParamInterface<bool> {};

// Signalled first, the model queues the completion while the register command runs: the slot
// must already hold the record.
TEST_P(CompletionTest, RunsTheCallbackOnceWithTheDriversStatus) {
  const bool signalFirst = GetParam();
  CallbackRecorder probe;
  vorn_callback_params params = probe.Params(object_);
  if (signalFirst) Signal(object_);
  ASSERT_EQ(vorn_async_wait(session_.get(), &params), 0);
  if (!signalFirst) Signal(object_);
  ASSERT_TRUE(probe.WaitFor(1));
  Close();
  ExpectOneCall(probe, false, object_, kStatus);
}

INSTANTIATE_TEST_SUITE_P(Order, CompletionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SignalledFirst" : "Armed"; });

// Registered without a cancel callback and cancelled with different time-out: the call's own
// cancel callback runs, and the driver never completes the wait afterwards.
TEST_F(AsyncWaitTest, CancellationRunsTheCancelCallbackOnceWithStatusCancelled) {
  CallbackRecorder probe;
  vorn_callback_params params = probe.Params(object_, 100000);
  params.cancel_cb_func = nullptr;
  ASSERT_EQ(vorn_async_wait(session_.get(), &params), 0);
  vorn_callback_params cancel = probe.Params(object_, 5);
  ASSERT_EQ(vorn_cancel_async_wait(session_.get(), &cancel), 0);
  ASSERT_TRUE(probe.WaitFor(1));
  Signal(object_);
  Close();
  ExpectOneCall(probe, true, object_, VORN_SIGNAL_CANCELLED);
}

TEST_F(AsyncWaitTest, CancellingADispatchedWaitFindsNothing) {
  CallbackRecorder probe;
  vorn_callback_params params = probe.Params(object_);
  ASSERT_EQ(vorn_async_wait(session_.get(), &params), 0);
  Signal(object_);
  ASSERT_TRUE(probe.WaitFor(1));
  log_.Take();
  EXPECT_EQ(vorn_cancel_async_wait(session_.get(), &params), -1);
  EXPECT_TRUE(Contains(log_.Take(),
                       {kError, kCore, "Vorn CB not found for handle " + std::to_string(object_),
                        "DeregisterCallback"}));
  Close();
  ExpectOneCall(probe, false, object_, kStatus);
}

TEST_F(AsyncWaitTest, TimeOutReachesTheCallbackWithTheTimeOutStatus) {
  CallbackRecorder probe;
  vorn_callback_params params = probe.Params(object_, 20);  // ms
  ASSERT_EQ(vorn_async_wait(session_.get(), &params), 0);
  ASSERT_TRUE(probe.WaitFor(1));
  Close();
  ExpectOneCall(probe, false, object_, kModelTimeOutStatus);
}

TEST_F(AsyncWaitTest, FullTableRefusesWithoutACommandUntilAWaitCompletes) {
  const uint32_t other = CreateObject(session_.get());
  std::vector<CallbackRecorder> probes(VornImpl::kCbTableSize);
  for (size_t i = 0; i < probes.size(); ++i) {
    vorn_callback_params params = probes[i].Params(i == 0 ? other : object_);
    ASSERT_EQ(vorn_async_wait(session_.get(), &params), 0) << i;
  }
  CallbackRecorder extra;
  vorn_callback_params params = extra.Params(object_);
  log_.Take();
  vorn_model::StartTrace();
  EXPECT_EQ(vorn_async_wait(session_.get(), &params), -1);
  EXPECT_TRUE(vorn_model::TakeTrace().empty()) << "no command for a refused registration";
  vorn_model::StopTrace();
  EXPECT_TRUE(Contains(
      log_.Take(), {kError, kCore, "Vorn register CB allocation failed -12", "RegisterCallback"}));

  Signal(other);
  ASSERT_TRUE(probes[0].WaitFor(1));
  ASSERT_EQ(vorn_async_wait(session_.get(), &params), 0);
  EXPECT_EQ(session_.impl()->cbTable[0].pRecord->userdata, &extra);
  Close();
  for (size_t i = 1; i < probes.size(); ++i) EXPECT_EQ(probes[i].count(), 0u) << i;
  EXPECT_EQ(extra.count(), 0u);
}

// Registers a follow-up wait and cancels another wait from inside a callback.
struct Reentry {
  vorn_session* session;
  uint32_t followUpObject;
  CallbackRecorder* followUp;
  vorn_callback_params toCancel;
  std::atomic<int> registered{1};
  std::atomic<int> cancelled{1};
  CallbackRecorder done;

  static void Callback(uint32_t h, int32_t status, void* self) {
    auto* r = static_cast<Reentry*>(self);
    vorn_callback_params params = r->followUp->Params(r->followUpObject);
    r->registered = vorn_async_wait(r->session, &params);
    r->cancelled = vorn_cancel_async_wait(r->session, &r->toCancel);
    CallbackRecorder::OnComplete(h, status, &r->done);
  }
};

TEST_F(AsyncWaitTest, CallbacksMayRegisterAndCancelWaits) {
  const uint32_t followUpObject = CreateObject(session_.get());
  const uint32_t victimObject = CreateObject(session_.get());
  CallbackRecorder followUp;
  CallbackRecorder victim;
  vorn_callback_params victimParams = victim.Params(victimObject);
  ASSERT_EQ(vorn_async_wait(session_.get(), &victimParams), 0);
  Reentry reentry;
  reentry.session = session_.get();
  reentry.followUpObject = followUpObject;
  reentry.followUp = &followUp;
  reentry.toCancel = victimParams;
  vorn_callback_params params{object_, Reentry::Callback, &reentry, CallbackRecorder::OnCancel, 0};
  ASSERT_EQ(vorn_async_wait(session_.get(), &params), 0);

  Signal(object_);
  ASSERT_TRUE(reentry.done.WaitFor(1));
  EXPECT_EQ(reentry.registered, 0);
  EXPECT_EQ(reentry.cancelled, 0);
  ASSERT_TRUE(victim.WaitFor(1));
  Signal(followUpObject);
  ASSERT_TRUE(followUp.WaitFor(1));
  Close();
  ExpectOneCall(victim, true, victimObject, VORN_SIGNAL_CANCELLED);
  ExpectOneCall(followUp, false, followUpObject, kStatus);
}

// A global counter, because a registration with null client data has no way to carry a probe. It
// serves both as completion and as cancel callback, so a call of either kind is noticed.
std::atomic<int> nullDataCalls{0};
void CountNullDataCall(uint32_t, int32_t, void*) {
  ++nullDataCalls;
}

class NullDataTest : public AsyncWaitTest, public ::testing::WithParamInterface<bool> {};

// Accepted, but its completion or cancellation ends in an ERROR line and no callback.
TEST_P(NullDataTest, EndsWithoutACallback) {
  const bool cancel = GetParam();
  // Both parameter values share the counter, so each run starts it at zero.
  nullDataCalls = 0;
  vorn_callback_params params{object_, CountNullDataCall, nullptr, CountNullDataCall, 0};
  ASSERT_EQ(vorn_async_wait(session_.get(), &params), 0);
  if (cancel) {
    ASSERT_EQ(vorn_cancel_async_wait(session_.get(), &params), 0);
  } else {
    Signal(object_);
  }
  // With no callback expected there is no call to wait for. Closing is what guarantees that the
  // completion or cancellation has been handled before the counter and the log are read.
  Close();
  EXPECT_EQ(nullDataCalls, 0);
  EXPECT_TRUE(Contains(
      log_.Take(), {kError, kCore,
                    "Registered CB Record corrupted!!!! -- vorn handle " + std::to_string(object_),
                    "CbDispatchJob"}));
}

INSTANTIATE_TEST_SUITE_P(End, NullDataTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cancelled" : "Completed"; });

struct InvalidCase {
  const char* name;
  bool cancel;                              // vorn_cancel_async_wait, else vorn_async_wait
  void (*change)(vorn_callback_params& p);  // what makes the parameters invalid
};
// Lets gtest print the case's name in its messages instead of the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const InvalidCase& c) {
  return os << c.name;
}

class InvalidParamsTest : public AsyncWaitTest,
                          public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidParamsTest, AreRefusedBeforeTheTable) {
  const InvalidCase& c = GetParam();
  CallbackRecorder probe;
  vorn_callback_params params = probe.Params(object_);
  c.change(params);
  vorn_model::StartTrace();
  EXPECT_EQ(c.cancel ? vorn_cancel_async_wait(session_.get(), &params)
                     : vorn_async_wait(session_.get(), &params),
            -1);
  EXPECT_TRUE(vorn_model::TakeTrace().empty());
  vorn_model::StopTrace();
  EXPECT_TRUE(Contains(log_.Take(), {kError, kCore, "Invalid parameters",
                                     c.cancel ? "DeregisterCallback" : "RegisterCallback"}));
  EXPECT_EQ(session_.impl()->cbTable[0].inUse, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidParamsTest,
    ::testing::Values(
        InvalidCase{"RegisterHandleZero", false, [](vorn_callback_params& p) { p.h_vorn = 0; }},
        InvalidCase{"RegisterNoCallback", false,
                    [](vorn_callback_params& p) { p.cb_func = nullptr; }},
        InvalidCase{"CancelHandleZero", true, [](vorn_callback_params& p) { p.h_vorn = 0; }},
        InvalidCase{"CancelNoCallback", true, [](vorn_callback_params& p) { p.cb_func = nullptr; }},
        InvalidCase{"CancelNoCancelCallback", true,
                    [](vorn_callback_params& p) { p.cancel_cb_func = nullptr; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The text of a file under /proc, or "" when it cannot be read.
std::string ProcText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool PollThreadRuns() {
  DIR* tasks = opendir("/proc/self/task");
  bool found = false;
  while (const dirent* task = tasks != nullptr ? readdir(tasks) : nullptr) {
    const std::string comm = ProcText(std::string("/proc/self/task/") + task->d_name + "/comm");
    if (comm.rfind("Vorn_Poll_Thread", 0) == 0) found = true;
  }
  if (tasks != nullptr) closedir(tasks);
  return found;
}

// True when thread `tid` of this process is asleep (state S in its stat line).
bool Asleep(long tid) {
  const std::string stat = ProcText("/proc/self/task/" + std::to_string(tid) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// A callback that cancels another wait of its session once the session's close has stopped
// the poll thread and is waiting for the job threads, this very callback among them.
struct LateCanceller {
  vorn_session* session;
  vorn_callback_params other;  // the wait it cancels
  std::atomic<bool> running{false};
  std::atomic<long> closerTid{0};  // the thread in vorn_uninitialize
  int result = 1;                  // of the cancel, then its errno
  int error = 0;

  static void Run(uint32_t, int32_t, void* self) {
    auto* c = static_cast<LateCanceller*>(self);
    c->running = true;
    for (int i = 0; i < 10000 && (c->closerTid == 0 || PollThreadRuns() || !Asleep(c->closerTid));
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    errno = 0;
    c->result = vorn_cancel_async_wait(c->session, &c->other);
    c->error = errno;
  }
};

// Either the cancel is refused and the wait ends with the session, or its cancel callback
// runs: never 0 without it.
TEST_F(AsyncWaitTest, CancelFromACallbackWhileTheSessionClosesKeepsItsWord) {
  const uint32_t other = CreateObject(session_.get());
  CallbackRecorder probe;
  LateCanceller canceller{session_.get(), probe.Params(other)};
  ASSERT_EQ(vorn_async_wait(session_.get(), &canceller.other), 0);
  vorn_callback_params params{object_, LateCanceller::Run, &canceller, nullptr, 0};
  ASSERT_EQ(vorn_async_wait(session_.get(), &params), 0);
  Signal(object_);
  for (int i = 0; i < 10000 && !canceller.running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(canceller.running);
  std::thread closer([&] {
    canceller.closerTid = syscall(SYS_gettid);
    Close();
  });
  closer.join();

  if (canceller.result == 0) {
    EXPECT_EQ(probe.count(), 1u) << "cancelled with 0: its cancel callback must have run";
    if (probe.count() == 1) {
      EXPECT_TRUE(probe.first().cancelled);
    }
  } else {
    EXPECT_EQ(canceller.result, -1);
    EXPECT_EQ(canceller.error, ESHUTDOWN);
    EXPECT_EQ(probe.count(), 0u) << "a refused cancel runs no callback";
  }
}

// Re-arms the post fault after each of the first two refusals, so that three attempts fail.
void RefuseThreePosts(const char* line, void* refusals) {
  if (std::strstr(line, "Dispatch job not posted") == nullptr) return;
  if (++*static_cast<std::atomic<int>*>(refusals) < 3) platform_testing::FailPostJob(1, -5);
}

// A callback that cancels another wait of its session while no job can be posted.
struct RefusedPostCanceller {
  vorn_session* session;
  vorn_callback_params other;
  std::atomic<int> refusals{0};
  std::atomic<int> result{1};

  static void Run(uint32_t, int32_t, void* self) {
    auto* c = static_cast<RefusedPostCanceller*>(self);
    platform_testing::SetLogHook(RefuseThreePosts, &c->refusals);
    platform_testing::FailPostJob(1, -5);
    c->result = vorn_cancel_async_wait(c->session, &c->other);
    platform_testing::SetLogHook(nullptr, nullptr);
  }
};

// The cancelling callback runs on one of the session's job threads: the cancel callback runs
// there too rather than being dropped.
TEST_F(AsyncWaitTest, CancelFromACallbackRunsItsCancelCallbackWhenNoJobCanBePosted) {
  const uint32_t other = CreateObject(session_.get());
  CallbackRecorder probe;
  RefusedPostCanceller canceller{session_.get(), probe.Params(other)};
  ASSERT_EQ(vorn_async_wait(session_.get(), &canceller.other), 0);
  vorn_callback_params params{object_, RefusedPostCanceller::Run, &canceller, nullptr, 0};
  ASSERT_EQ(vorn_async_wait(session_.get(), &params), 0);
  Signal(object_);
  ASSERT_TRUE(probe.WaitFor(1));
  // The cancel callback runs inside the cancel, before its result is stored.
  for (int i = 0; i < 10000 && canceller.result == 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(canceller.result, 0);
  EXPECT_EQ(canceller.refusals, 3);
  ExpectOneCall(probe, true, other, VORN_SIGNAL_CANCELLED);
}

TEST(AsyncWaitRefusalTest, NullParamsOrSessionAreRefused) {
  LogCapture log;
  // Set before the poll thread starts: its VERB lines are the driver layer's.
  platform_testing::SetLogMask(platform_testing::kLevelVerb, platform_testing::kGroupCore);
  Session session;
  CallbackRecorder probe;
  vorn_callback_params params = probe.Params(CreateObject(session.get()));
  log.Take();
  EXPECT_EQ(vorn_async_wait(session.get(), nullptr), -1);
  EXPECT_EQ(vorn_cancel_async_wait(session.get(), nullptr), -1);
  EXPECT_EQ(Matching(log.Take(), {kError, kCore, "Invalid parameters", ""}).size(), 2u);
  vorn_session empty{0, nullptr};
  EXPECT_EQ(vorn_async_wait(nullptr, &params), -1);
  EXPECT_EQ(vorn_cancel_async_wait(&empty, &params), -1);
  const auto lines = log.Take();
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace vorn_test
