// SPDX-License-Identifier: Apache-2.0
// Description: opening and closing sessions against the driver model and the platform
// stand-in: the steps and their log lines, the client registration sent to the driver, the
// unwinding after every failure of initialisation, the failures of closing, and that sessions
// leave no descriptor, thread or tracked block behind and do not disturb each other.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "session_test_util.h"

namespace {

using vorn_session_test::Arm;
using vorn_session_test::CallbackRecorder;
using vorn_session_test::CleanControlsTest;
using vorn_session_test::ExpectErrors;
using vorn_session_test::Gate;
using vorn_session_test::kPollThreadName;
using vorn_session_test::SettledThreadsNamed;
using vorn_session_test::ThreadsNamed;
using vorn_test::Expected;
using vorn_test::kCore;
using vorn_test::kError;
using vorn_test::kImpl;
using vorn_test::kVerb;
using vorn_test::LogCapture;
using vorn_test::ResourceSnapshot;

using SessionLifecycleTest = CleanControlsTest;

// Opens and closes sessions through the public calls and checks return values, log lines and what
// remains afterwards. The usual path is to take a ResourceSnapshot, arm a failure in vorn_model or
// platform_testing, start a LogCapture, make the call, then compare the ERROR lines exactly and
// the snapshot last. The order matters: a snapshot taken later would count what the test itself
// opened as part of the baseline. Two parameterised suites run tables of refused opens and refused
// closes, while the single tests cover the sequences that need a live poll thread, callbacks or
// signals. Value prints a handle in decimal, the form the thread log lines are matched against.
std::string Value(void* handle) {
  return std::to_string(reinterpret_cast<unsigned long>(handle));
}

TEST_F(SessionLifecycleTest, OpenAndCloseLogTheirStepsAndLeaveNothingBehind) {
  // Taken before the session and the log capture exist, so the comparison on the last line covers
  // the whole open and close.
  const ResourceSnapshot before;
  const int clients = vorn_model::OpenClientCount();
  LogCapture log;
  vorn_initialization_params params{"client", 0, 0};

  vorn_session* session = vorn_initialize(&params);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(vorn_model::OpenClientCount(), clients + 1);
  EXPECT_EQ(ThreadsNamed(kPollThreadName), 1);
  // Read while the session is open, because a successful close frees the record that holds the
  // handle.
  const std::string poll = Value(session->impl->hPollThread);
  EXPECT_EQ(vorn_uninitialize(session), 0);

  const auto lines = log.Take();
  // Other lines may stand between the listed ones: the second check below finds poll thread lines
  // inside this same sequence.
  EXPECT_TRUE(vorn_test::ContainsInOrder(
      lines, {{kVerb, kCore, "Vorn Init!", "Initialize"},
              {kVerb, kCore, "Created hPollThread = " + poll, "Initialize"},
              {kVerb, kCore, "Completed Vorn Init", "Initialize"},
              {kVerb, kCore, "Vorn Uninit!", "Uninitialize"},
              {kVerb, kCore, "Joining hPollThread = " + poll, ""},
              {kVerb, kCore, "Uninitialized Vorn session", "Uninitialize"}}));
  // The poll thread's own lines may come before or after the join line.
  EXPECT_TRUE(vorn_test::ContainsInOrder(
      lines, {{kVerb, kCore, "Vorn Uninit!", "Uninitialize"},
              {kVerb, kCore, "Exiting..", "PollAsyncData"},
              {kVerb, kCore, "Thread killed..", "PollAsyncData"},
              {kVerb, kCore, "Flush of dispatch job called!", "FlushCbDispatchJob"},
              {kVerb, kCore, "Uninitialized Vorn session", "Uninitialize"}}));
  ExpectErrors(lines, {});
  // The count is polled rather than read once, since a joined thread can stay listed under /proc
  // for a moment.
  EXPECT_EQ(SettledThreadsNamed(kPollThreadName, 0), 0);
  EXPECT_EQ(vorn_model::OpenClientCount(), clients);
  before.ExpectUnchanged();
}

TEST_F(SessionLifecycleTest, ClientRegistrationCarriesNameFlagsAndZeroedRest) {
  // Ten digits and sixty letters make 70 characters. The driver should see the first 63, the ten
  // digits and 53 letters, so that byte 63 of the name is still a zero terminator.
  const std::string seventy = std::string("0123456789").append(60, 'q');
  struct {
    const char* name;  // the client's name, or null
    uint32_t flags;
    std::string sent;  // the name as the driver must see it, before the zero fill
  } const cases[] = {
      {nullptr, 0, ""},
      {"abc", 0xA5C3E1F7u, "abc"},
      {seventy.c_str(), 1, seventy.substr(0, 63)},
      {"", 0x80000000u, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "(null)" : c.name);
    // Tracing covers the open only. It stops before the close, so the trace must hold exactly one
    // entry, the registration.
    vorn_model::StartTrace();
    vorn_initialization_params params{c.name, 0, c.flags};
    vorn_session* session = vorn_initialize(&params);
    ASSERT_NE(session, nullptr);
    // Copied out now because the session is closed before the trace is examined.
    const int deviceFD = session->impl->pOS->deviceFD;
    const auto trace = vorn_model::TakeTrace();
    vorn_model::StopTrace();
    // Closing ahead of the checks means a failing ASSERT below returns without leaving this
    // session open.
    ASSERT_EQ(vorn_uninitialize(session), 0);

    ASSERT_EQ(trace.size(), 1u);
    const vorn_model::TraceEntry& sent = trace[0];
    EXPECT_EQ(sent.fd, deviceFD);
    EXPECT_EQ(sent.cmd, 14u);
    EXPECT_EQ(sent.size, 76u);
    EXPECT_EQ(sent.result, 0);
    EXPECT_EQ(sent.reserved, 0u);
    ASSERT_EQ(sent.payload.size(), 76u);
    // The expected record is built byte by byte: the name from offset 0, the flags at 68 to 71,
    // and zeros elsewhere. Comparing all 76 bytes also catches stale memory sent in the gaps or
    // after a short name.
    std::vector<uint8_t> expected(76, 0);
    // Copies no terminator; the zero fill supplies it, as the longest name here is 63 bytes. For a
    // null or empty name nothing is copied.
    std::memcpy(expected.data(), c.sent.data(), c.sent.size());
    std::memcpy(expected.data() + 68, &c.flags, sizeof(c.flags));
    EXPECT_EQ(sent.payload, expected);
  }
}

// One row of the failure table. A null arm means the arguments alone cause the refusal. The errors
// run from the inner layer outwards, so where both layers log, the kImpl line precedes the kCore
// line that reports the same failure.
struct InitFailureCase {
  const char* name;
  void (*arm)();                 // sets up the failure
  int32_t id;                    // the client id given
  bool nullParams;               // no parameter record at all
  std::vector<Expected> errors;  // the ERROR lines, in order
};
// GoogleTest prints the parameter with this in its messages; without it, it would dump the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const InitFailureCase& c) {
  return os << c.name;
}

// CleanControlsTest already brings the ::testing::Test base, so only the parameter interface is
// added; TestWithParam would bring in a second one.
class InitFailureTest : public CleanControlsTest,
                        public ::testing::WithParamInterface<InitFailureCase> {};

TEST_P(InitFailureTest, YieldsNullAndReleasesEverything) {
  const InitFailureCase& c = GetParam();
  const ResourceSnapshot before;
  // The model's own count of open descriptors, compared at the end in addition to the snapshot.
  const int modelDescriptors = vorn_model::OpenDescriptorCount();
  // Armed after both baselines and just before the open, so the failure hits the initialisation
  // under test.
  if (c.arm != nullptr) c.arm();
  LogCapture log;
  vorn_initialization_params params{"client", c.id, 0};

  EXPECT_EQ(vorn_initialize(c.nullParams ? nullptr : &params), nullptr);

  // The match is exact in number and order, so an additional error logged while unwinding fails
  // the row too.
  ExpectErrors(log.Take(), c.errors);
  before.ExpectUnchanged();
  EXPECT_EQ(vorn_model::OpenDescriptorCount(), modelDescriptors);
}

// Makes the model answer the next client registration with -1 and EPERM. The -1 comes back in both
// expected log lines of the ClientRefused row.
void RefuseClient() {
  vorn_model::Script script;
  script.ret = -1;
  script.err = EPERM;
  vorn_model::ScriptNext(VORN_CMD_CLIENT_INIT, script);
}

// The codes 5 and 7 handed to the platform failures reappear in the expected messages, which shows
// that the real code is logged and not a fixed one. The row names become part of the test names,
// so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, InitFailureTest,
    ::testing::Values(
        InitFailureCase{
            "NullParams", nullptr, 0, true, {{kError, kCore, "Invalid parameters", "Initialize"}}},
        InitFailureCase{"ClientIdOne",
                        nullptr,
                        1,
                        false,
                        {{kError, kCore, "Invalid client id: 1", "Initialize"}}},
        InitFailureCase{"NoDevice",
                        [] { vorn_model::SetDeviceAbsent(true); },
                        0,
                        false,
                        {{kError, kImpl, "device not found /dev/vorn_device", "InitializeOSImpl"},
                         {kError, kCore, "VornOS Create failed", "Initialize"}}},
        InitFailureCase{"ClientRefused",
                        RefuseClient,
                        0,
                        false,
                        {{kError, kImpl, "Vorn initialize IOCTL failed -1", "InitializeVornOSImpl"},
                         {kError, kCore, "vorn client initialize failed -1", ""}}},
        InitFailureCase{
            "NoMutex",
            platform_testing::FailMutexCreate,
            0,
            false,
            {{kError, kCore, "Failed to create the callback table lock", "Initialize"}}},
        InitFailureCase{"NoThreadManager",
                        [] { platform_testing::FailThreadManagerCreate(5); },
                        0,
                        false,
                        {{kError, kCore, "thread manager creation failed 5", ""}}},
        InitFailureCase{"NoJobFamily",
                        [] { platform_testing::FailRegisterJobFamily(7); },
                        0,
                        false,
                        {{kError, kCore, "dispatch job registration failed 7", ""}}},
        InitFailureCase{"NoPollThread",
                        platform_testing::FailThreadCreate,
                        0,
                        false,
                        {{kError, kCore, "Failed to create polling thread", "Initialize"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Fails the first tracked allocation, then the second, and so on, until an open succeeds because
// the armed failure lies beyond its last allocation. If an open made six, passes 1 to 6 would
// return null and pass 7 would succeed and end the walk.
TEST_F(SessionLifecycleTest, EachTrackedAllocationFailureUnwinds) {
  const ResourceSnapshot before;
  // The first three allocations are the channel, the session record and the core object.
  const std::vector<Expected> firstErrors[] = {
      {{kError, kCore, "VornOS Create failed", "Initialize"}},
      {{kError, kCore, "VornOS Create failed", "Initialize"}},
      {{kError, kCore, "No memory for the session", "Initialize"}},
  };
  // Ends the walk if initialisation keeps failing; nth is then 65, which the check after the loop
  // reports.
  constexpr int kBound = 64;
  int nth = 1;
  for (; nth <= kBound; ++nth) {
    SCOPED_TRACE(nth);
    // Drops whatever the previous pass left armed, so that the count starts afresh for this one.
    platform_testing::ResetAll();
    LogCapture log;
    platform_testing::FailTrackedAllocation(nth);
    vorn_initialization_params params{"walk", 0, 0};
    vorn_session* session = vorn_initialize(&params);
    const auto lines = log.Take();
    if (session != nullptr) {
      // The armed failure has not fired when the open succeeds. It is cleared here so that it
      // cannot hit an allocation made during the close.
      platform_testing::ResetAll();
      EXPECT_EQ(vorn_uninitialize(session), 0);
      break;
    }
    // Exact lines are known only for the first three allocations; for later ones it is enough that
    // some error was logged, so adding an allocation further on does not break the test.
    if (nth <= 3) {
      ExpectErrors(lines, firstErrors[nth - 1]);
    } else {
      EXPECT_FALSE(vorn_test::WithLevel(lines, kError).empty()) << "failure not logged";
    }
    // Checked in each failing pass, so a leak is reported with the allocation number that caused
    // it.
    before.ExpectUnchanged();
  }
  // The client-initialize payload is tracked too, so at least four allocations can fail.
  EXPECT_GT(nth, 4);
  EXPECT_LE(nth, kBound) << "initialisation never succeeded";
  before.ExpectUnchanged();
}

// One row per way a session can be incomplete, run through both entry points. The public call
// turns away a null session or null impl silently, while a missing channel is found and logged
// further in; the direct call logs in the three cases alike.
struct UninitCase {
  const char* name;
  bool direct;  // VornImpl::Uninitialize rather than vorn_uninitialize
  int corrupt;  // 0: no session, 1: session without impl, 2: impl without channel
  bool logged;  // "No such session or session corrupted" is logged
};
std::ostream& operator<<(std::ostream& os, const UninitCase& c) {
  return os << c.name;
}

class UninitRejectTest : public CleanControlsTest,
                         public ::testing::WithParamInterface<UninitCase> {};

// The session lives on the stack and its impl belongs to a unique_ptr, so a close that tried to
// free either would be an invalid free, not just a wrong count.
TEST_P(UninitRejectTest, ReturnsMinusOneAndFreesNothing) {
  const UninitCase& c = GetParam();
  auto impl = std::make_unique<VornImplCtrl>();  // all zero: no channel
  vorn_session session{0, c.corrupt == 2 ? impl.get() : nullptr};
  vorn_session* arg = c.corrupt == 0 ? nullptr : &session;
  // Taken after make_unique, so the test's own allocation is part of the baseline.
  const ResourceSnapshot before;
  LogCapture log;

  EXPECT_EQ(c.direct ? VornImpl::Uninitialize(arg) : vorn_uninitialize(arg), -1);

  const auto lines = log.Take();
  if (c.logged) {
    ExpectErrors(lines, {{kError, kCore, "No such session or session corrupted", "Uninitialize"}});
  } else {
    // Demands silence at every level, not merely the absence of errors.
    EXPECT_TRUE(lines.empty());
  }
  before.ExpectUnchanged();
}

INSTANTIATE_TEST_SUITE_P(Sessions, UninitRejectTest,
                         ::testing::Values(UninitCase{"NullSession", false, 0, false},
                                           UninitCase{"NullImpl", false, 1, false},
                                           UninitCase{"NullChannel", false, 2, true},
                                           UninitCase{"DirectNullSession", true, 0, true},
                                           UninitCase{"DirectNullImpl", true, 1, true},
                                           UninitCase{"DirectNullChannel", true, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionLifecycleTest, FailedExitCommandKeepsWhatThePollThreadAndCallbacksUse) {
  const ResourceSnapshot before;
  CallbackRecorder recorder;
  vorn_initialization_params params{"client", 0, 0};
  vorn_session* session = vorn_initialize(&params);
  ASSERT_NE(session, nullptr);
  VornImplCtrl* impl = session->impl;
  // Counted with the session open, as the reference for "nothing was freed" after the failed
  // close.
  const long blocksOpen = platform_testing::LiveTrackedBlocks();
  // Only the stored number is replaced by -1, which makes the write of the exit command fail with
  // EBADF. The real descriptor stays open and is put back later; losing it here would leak it and
  // leave no way to stop the thread.
  const int writeEnd = impl->pOS->pipeFD[1];
  impl->pOS->pipeFD[1] = -1;
  {
    LogCapture log;
    EXPECT_EQ(vorn_uninitialize(session), -1);
    ExpectErrors(
        log.Take(),
        {{kError, kImpl, "Failed to exit polling thread: -1: Bad file descriptor",
          "UninitializeOSImpl"},
         {kError, kCore, "OS Vorn uninitialize call failed -1", "Uninitialize"},
         {kError, kCore, "Poll thread still running; the session is kept for it, never freed",
          "Uninitialize"}});
  }
  // Nothing was freed: the poll thread, the table and the job threads still work, and a
  // callback could still call in with the session.
  EXPECT_EQ(platform_testing::LiveTrackedBlocks(), blocksOpen);
  EXPECT_EQ(ThreadsNamed(kPollThreadName), 1);
  // Sends status 2 with the cookie of a fresh registration for handle 41. The callback arriving
  // proves that the device, poll thread, table and job threads all still work together.
  vorn_model::InjectCompletion(impl->pOS->deviceFD, 2, Arm(impl, 41, &recorder));
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(recorder.Calls()[0].handle, 41u);

  // What was kept is whole: with its pipe back, it closes, and nothing is left.
  impl->pOS->pipeFD[1] = writeEnd;
  // A second close of the same pointer is valid only because the first one kept the session.
  EXPECT_EQ(vorn_uninitialize(session), 0);
  before.ExpectUnchanged();
}

// Holds the poll thread in its log line before each poll while the gate is shut.
void HoldPollThread(char const* line, void* gate) {
  // Acts only on the line logged ahead of a poll, so the thread is parked at a known place with
  // nothing yet read from the pipe.
  if (std::strstr(line, "Polling..") == nullptr) return;
  // The hook may run on whichever thread logs; parking the closing thread or a job thread would
  // stall the test.
  if (vorn_session_test::ThreadName(pthread_self()) != kPollThreadName) return;
  static_cast<Gate*>(gate)->Pass();
}

// Set by the signal handler on the closing thread and awaited by the test thread. The handler does
// nothing more, since little else is allowed in one.
std::atomic<bool> g_interrupted{false};
void NoteInterrupt(int) {
  g_interrupted = true;
}

// True once thread `tid` of this process sits in a write of `bytes` to `fd`. The system call's
// number is not compared: under qemu-user the file shows the host's.
bool InWrite(pid_t tid, int fd, size_t bytes) {
  // At one millisecond per try this gives up after roughly thirty seconds.
  for (int tries = 0; tries < 30000; ++tries) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string arg0;
    std::string arg1;
    std::string arg2;
    // The file holds the call number and then the arguments in hexadecimal; for a write these are
    // descriptor, buffer and length. A thread that is running shows a word instead of a number, so
    // the extraction fails and the loop tries again.
    if (file >> number >> arg0 >> arg1 >> arg2 && std::stoul(arg0, nullptr, 16) == unsigned(fd) &&
        std::stoul(arg2, nullptr, 16) == bytes) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Blocks the exit command on a full pipe, interrupts it with a signal, then makes room. The close
// must write the command again and succeed, or the poll thread would never be told to stop.
TEST_F(SessionLifecycleTest, ExitCommandCutShortByASignalIsWrittenAgain) {
  if (!std::ifstream("/proc/self/syscall")) GTEST_SKIP() << "no /proc/self/syscall to see a write";
  const ResourceSnapshot before;
  CallbackRecorder recorder;
  Gate gate;
  vorn_initialization_params params{"client", 0, 0};
  vorn_session* session = vorn_initialize(&params);
  ASSERT_NE(session, nullptr);
  const int writeEnd = session->impl->pOS->pipeFD[1];
  const int readEnd = session->impl->pOS->pipeFD[0];
  LogCapture log;
  platform_testing::SetLogHook(HoldPollThread, &gate);
  // The completion wakes the poll thread from its current poll; on its way to the next one it logs
  // the line that parks it in the gate.
  vorn_model::InjectCompletion(session->impl->pOS->deviceFD, 2, Arm(session->impl, 5, &recorder));
  ASSERT_TRUE(gate.WaitHeld());

  // A full pipe makes the exit command block; the test empties it again while the thread is
  // held, so that the exit command is the first thing the thread reads.
  const char chunk[32] = "filler";
  size_t filled = 0;
  // Non-blocking while filling, so a full pipe ends the loop with EAGAIN rather than hanging the
  // test.
  ASSERT_EQ(fcntl(writeEnd, F_SETFL, O_NONBLOCK), 0);
  while (write(writeEnd, chunk, sizeof(chunk)) == sizeof(chunk)) filled += sizeof(chunk);
  ASSERT_EQ(errno, EAGAIN);
  // Back to blocking, or the exit command would fail at once and there would be no waiting write
  // to interrupt.
  ASSERT_EQ(fcntl(writeEnd, F_SETFL, 0), 0);
  struct sigaction action {};
  action.sa_handler = NoteInterrupt;  // no SA_RESTART: the write fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

  std::atomic<pid_t> closerTid{0};
  // Starts at 1, which is neither success nor the failure value -1. It is read only after the
  // join, so it needs no atomic.
  int closed = 1;
  std::thread closer([&] {
    // The kernel's thread id is what names the directory under /proc/self/task; the pthread handle
    // would not do.
    closerTid = static_cast<pid_t>(syscall(SYS_gettid));
    closed = vorn_uninitialize(session);
  });
  while (closerTid == 0) std::this_thread::yield();
  // The length is 5, as sizeof counts the terminating zero. Signalling before the thread sits in
  // the write would interrupt nothing.
  const bool blocked = InWrite(closerTid, writeEnd, sizeof("EXIT"));
  // Directed at the closing thread, because a signal to the process could be taken by another one.
  if (blocked) pthread_kill(closer.native_handle(), SIGUSR2);
  while (blocked && !g_interrupted) std::this_thread::yield();
  char sink[4096];
  // Reads back exactly the bytes of filler. The retried command enters behind them as soon as
  // there is room, so reading further could swallow it and leave the poll thread waiting.
  for (size_t left = filled; left > 0;) {
    const ssize_t got = read(readEnd, sink, std::min(left, sizeof(sink)));
    if (got <= 0) break;
    left -= static_cast<size_t>(got);
  }
  // Must follow the draining, so that the thread does not read filler, and precede the join,
  // because the close waits for the poll thread to end.
  gate.Open();
  closer.join();
  // Removed while the gate still exists, since the hook holds a pointer to it.
  platform_testing::SetLogHook(nullptr, nullptr);
  sigaction(SIGUSR2, &previous, nullptr);

  // Asserted only now: returning earlier with the closer unjoined would terminate the program, and
  // the signal handler would stay installed.
  ASSERT_TRUE(blocked) << "the exit command never blocked";
  EXPECT_EQ(closed, 0);
  ExpectErrors(log.Take(), {});
  ASSERT_TRUE(recorder.WaitFor(1));
  before.ExpectUnchanged();
}

// A callback that closes its own session and then another one.
struct CloseFromCallback {
  vorn_session* own = nullptr;
  vorn_session* other = nullptr;
  // Both results start at 1, so a callback that never reached a close shows up as neither 0 nor
  // -1.
  std::atomic<int> ownResult{1};
  std::atomic<int> otherResult{1};
  CallbackRecorder done;

  static void Callback(uint32_t h_vorn, int32_t status, void* self) {
    auto* c = static_cast<CloseFromCallback*>(self);
    c->ownResult = vorn_uninitialize(c->own);
    c->otherResult = vorn_uninitialize(c->other);
    // Comes last on purpose: it wakes the waiting test, which may then read both results.
    CallbackRecorder::OnComplete(h_vorn, status, &c->done);
  }
};

TEST_F(SessionLifecycleTest, CloseFromOwnCallbackIsRefusedAndChangesNothing) {
  const ResourceSnapshot before;
  vorn_initialization_params params{"client", 0, 0};
  CloseFromCallback c;
  c.own = vorn_initialize(&params);
  c.other = vorn_initialize(&params);
  ASSERT_NE(c.own, nullptr);
  ASSERT_NE(c.other, nullptr);
  const uint32_t h = vorn_test::CreateObject(c.own);
  vorn_callback_params wait{h, CloseFromCallback::Callback, &c, nullptr, 0};
  LogCapture log;
  // Registered before the signal, so the callback is started by a completion from the driver.
  ASSERT_EQ(vorn_async_wait(c.own, &wait), 0);
  ASSERT_EQ(vorn_signal(c.own, h, VORN_SIGNAL_SUCCESS), 0);
  ASSERT_TRUE(c.done.WaitFor(1));

  EXPECT_EQ(c.ownResult, -1);
  EXPECT_EQ(c.otherResult, 0);  // another session's callback may close it
  ExpectErrors(log.Take(),
               {{kError, kCore, "Not from a callback of its own session; the session stays open",
                 "Uninitialize"}});
  // Still whole: it takes commands and closes from a thread of the application.
  EXPECT_EQ(vorn_release(c.own, h), 0);
  // The earlier refusal consumed nothing, so the application still owns this session and has to
  // close it.
  EXPECT_EQ(vorn_uninitialize(c.own), 0);
  before.ExpectUnchanged();
}

// Here the exit command succeeds and only the close of the device fails. In contrast to a failed
// exit command, -1 now means the session is gone and its pointer must not be used again.
TEST_F(SessionLifecycleTest, FailedCloseIsReportedAndEverythingIsFreed) {
  const ResourceSnapshot before;
  const int clients = vorn_model::OpenClientCount();
  vorn_initialization_params params{"client", 0, 0};
  vorn_session* session = vorn_initialize(&params);
  ASSERT_NE(session, nullptr);
  // Armed after the open, so it strikes the close made by vorn_uninitialize.
  vorn_model::FailNextClose(EIO);
  LogCapture log;

  EXPECT_EQ(vorn_uninitialize(session), -1);

  ExpectErrors(log.Take(),
               {{kError, kImpl, "Error in closing session -1: Input/output error", "DestroyOSImpl"},
                {kError, kCore, "OS Vorn destroy call failed -1", "Uninitialize"}});
  // The model counts the client as gone although its close reported an error.
  EXPECT_EQ(vorn_model::OpenClientCount(), clients);
  before.ExpectUnchanged();
}

TEST_F(SessionLifecycleTest, RegistrationsLeftAtCloseAreFreedWithoutCallbacks) {
  const ResourceSnapshot before;
  CallbackRecorder recorder;
  vorn_initialization_params params{"client", 0, 0};
  vorn_session* session = vorn_initialize(&params);
  ASSERT_NE(session, nullptr);
  // Armed in the table only; no completion is injected, so the three are still waiting when the
  // session closes.
  for (uint32_t handle = 1; handle <= 3; ++handle) Arm(session->impl, handle, &recorder);

  EXPECT_EQ(vorn_uninitialize(session), 0);

  // The recorder must be empty: closing drops waiting registrations and does not run them with
  // some cancelled status.
  EXPECT_TRUE(recorder.Calls().empty());
  before.ExpectUnchanged();
}

TEST_F(SessionLifecycleTest, EndingOneSessionLeavesTheOthersCallbacksWorking) {
  const ResourceSnapshot before;
  CallbackRecorder first;
  CallbackRecorder second;
  vorn_initialization_params params{"client", 0, 0};
  vorn_session* a = vorn_initialize(&params);
  vorn_session* b = vorn_initialize(&params);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // One poll thread per session, which is why the count must settle at 1 once the first has
  // closed.
  EXPECT_EQ(ThreadsNamed(kPollThreadName), 2);
  // The cookie is dropped because this registration is meant to be still waiting when its session
  // ends.
  Arm(a->impl, 1, &first);
  const uint64_t cookie = Arm(b->impl, 2, &second);

  EXPECT_EQ(vorn_uninitialize(a), 0);
  EXPECT_EQ(SettledThreadsNamed(kPollThreadName, 1), 1);
  // Injected only after the first session is gone, to show that its close took nothing the second
  // one needs.
  vorn_model::InjectCompletion(b->impl->pOS->deviceFD, 66, cookie);
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_EQ(vorn_uninitialize(b), 0);

  EXPECT_TRUE(first.Calls().empty());
  const auto calls = second.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handle, 2u);
  EXPECT_EQ(calls[0].status, 66);
  before.ExpectUnchanged();
}

// One snapshot spans the whole run, so even a small leak per session adds up a thousandfold by the
// final comparison.
TEST_F(SessionLifecycleTest, ThousandSessionsInARowLeaveNothingBehind) {
  const ResourceSnapshot before;
  vorn_initialization_params params{"many", 0, 0};
  for (int i = 0; i < 1000; ++i) {
    vorn_session* session = vorn_initialize(&params);
    // Stops at the first failure and names the round, which tells an exhausted resource from an
    // open that never worked.
    ASSERT_NE(session, nullptr) << "session " << i;
    ASSERT_EQ(vorn_uninitialize(session), 0) << "session " << i;
  }
  before.ExpectUnchanged();
}

}  // namespace
