// SPDX-License-Identifier: Apache-2.0
// Description: a session as a real process meets it. A forked child inherits the session but
// may not use it: every call there fails with ECHILD, sends nothing and leaves the parent's
// session working. Process-directed signals never run the application's handler on a library
// thread and never disturb the poll thread, and a program a callback starts gets the signal
// mask of the application, not the library thread's.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session_test_util.h"

namespace {

using vorn_session_test::CallbackRecorder;
using vorn_session_test::CleanControlsTest;
using vorn_test::Expected;
using vorn_test::kCore;
using vorn_test::kError;
using vorn_test::LogCapture;
using vorn_test::ResourceSnapshot;
using vorn_test::Session;

using ForkTest = CleanControlsTest;

// Waits until every other thread of the process sleeps. A child forked while a thread is inside
// an allocator can find it locked for good; threads just started may still be setting up.
void WaitForSleepingThreads() {
  const std::string self = std::to_string(syscall(SYS_gettid));
  for (int tries = 0; tries < 5000; ++tries) {
    bool allAsleep = true;
    DIR* tasks = opendir("/proc/self/task");
    while (const dirent* task = tasks ? readdir(tasks) : nullptr) {
      if (task->d_name[0] == '.' || self == task->d_name) continue;
      std::ifstream stat(std::string("/proc/self/task/") + task->d_name + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const size_t end = text.rfind(')');
      if (end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'S') {
        allAsleep = false;
      }
    }
    if (tasks) closedir(tasks);
    if (allAsleep) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// What a child finds wrong, as its exit status; the parent reports it.
enum ChildFault {
  kChildOk = 0,
  kCallSucceeded = 10,  // + index of the call
  kWrongErrno = 40,
  kWrongLines = 70,
  kCommandSent = 100,
  kDescriptorKept = 101,
};

struct ForeignCall {
  const char* name;  // the operation its refusal line names
  std::function<int()> call;
};

// Runs in the child: every call on the inherited session must fail at once.
int UseInheritedSession(vorn_session* session, uint32_t h, vorn_callback_params params) {
  const int device = session->impl->pOS->deviceFD;
  const int pipeRead = session->impl->pOS->pipeFD[0];
  uint32_t out = 0;
  uint32_t handles[] = {h, h};
  vorn_create_params create{"child", &out, 0, 0};
  vorn_merge_params merge{handles, 0, 2, &out};
  vorn_import_params import{};
  import.type = VORN_IMPORT_INDV;
  import.indv = {&out, 0, &h};
  VornImplCtrl* impl = session->impl;
  // Each operation twice: through its exported function and through the exported class.
  const ForeignCall calls[] = {
      {"CreateVorn", [&] { return vorn_create(session, &create); }},
      {"CreateVorn", [&] { return impl->CreateVorn(&create); }},
      {"GetVornStatus", [&] { return vorn_get_status(session, h); }},
      {"GetVornStatus", [&] { return impl->GetVornStatus(h); }},
      {"Signal", [&] { return vorn_signal(session, h, VORN_SIGNAL_SUCCESS); }},
      {"Signal", [&] { return impl->Signal(h, VORN_SIGNAL_SUCCESS); }},
      {"Wait", [&] { return vorn_wait(session, h, 0); }},
      {"Wait", [&] { return impl->Wait(h, 0); }},
      {"Merge", [&] { return vorn_merge(session, &merge); }},
      {"Merge", [&] { return impl->Merge(&merge); }},
      {"GetFD", [&] { return vorn_get_fd(session, h); }},
      {"GetFD", [&] { return impl->GetFD(h); }},
      {"RegisterCallback", [&] { return vorn_async_wait(session, &params); }},
      {"RegisterCallback", [&] { return impl->RegisterCallback(&params); }},
      {"DeregisterCallback", [&] { return vorn_cancel_async_wait(session, &params); }},
      {"DeregisterCallback", [&] { return impl->DeregisterCallback(&params); }},
      {"Import", [&] { return vorn_import(session, &import); }},
      {"Import", [&] { return impl->Import(&import); }},
      {"ReleaseVorn", [&] { return vorn_release(session, h); }},
      {"ReleaseVorn", [&] { return impl->ReleaseVorn(h); }},
      {"Uninitialize", [&] { return vorn_uninitialize(session); }},
  };
  const std::string refusal = "Session of process " + std::to_string(getppid()) +
                              " is not usable in process " + std::to_string(getpid());
  vorn_model::StartTrace();
  LogCapture log;
  for (size_t i = 0; i < sizeof(calls) / sizeof(calls[0]); ++i) {
    errno = 0;
    if (calls[i].call() != -1) return kCallSucceeded + static_cast<int>(i);
    if (errno != ECHILD) return kWrongErrno + static_cast<int>(i);
    const auto errors = vorn_test::WithLevel(log.Take(), kError);
    if (errors.size() != 1 ||
        !vorn_test::Matches(errors[0], {kError, kCore, refusal, calls[i].name}))
      return kWrongLines + static_cast<int>(i);
  }
  if (!vorn_model::TakeTrace().empty()) return kCommandSent;
  if (fcntl(device, F_GETFD) != -1 || fcntl(pipeRead, F_GETFD) != -1) return kDescriptorKept;
  return kChildOk;
}

TEST_F(ForkTest, ChildCannotUseTheParentsSessionAndTheParentCarriesOn) {
  const ResourceSnapshot before;
  CallbackRecorder recorder;
  {
    Session session;
    ASSERT_NE(session.get(), nullptr);
    const uint32_t h = vorn_test::CreateObject(session.get());
    vorn_callback_params params{h, CallbackRecorder::OnComplete, &recorder,
                                CallbackRecorder::OnCancel, 0};
    ASSERT_EQ(vorn_async_wait(session.get(), &params), 0);

    WaitForSleepingThreads();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) _exit(UseInheritedSession(session.get(), h, params));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kChildOk);

    // The armed wait completes, and the session takes new ones.
    ASSERT_EQ(vorn_signal(session.get(), h, VORN_SIGNAL_SUCCESS), 0);
    ASSERT_TRUE(recorder.WaitFor(1));
    ASSERT_EQ(vorn_async_wait(session.get(), &params), 0);
    ASSERT_TRUE(recorder.WaitFor(2));
    EXPECT_EQ(vorn_release(session.get(), h), 0);
    EXPECT_EQ(session.Close(), 0);
  }
  EXPECT_EQ(recorder.Calls().size(), 2u);
  before.ExpectUnchanged();
}

TEST_F(ForkTest, ChildOpensASessionOfItsOwn) {
  // The parent has used the library before, but keeps no thread for the fork: a child of a
  // multi-threaded process should not start threads (ThreadSanitizer refuses it).
  { Session parent; }
  WaitForSleepingThreads();
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    vorn_initialization_params params{"child", 0, 0};
    vorn_session* own = vorn_initialize(&params);
    if (own == nullptr) _exit(1);
    uint32_t h = 0;
    vorn_create_params create{"mine", &h, 0, 0};
    if (vorn_create(own, &create) != 0 || vorn_release(own, h) != 0) _exit(2);
    _exit(vorn_uninitialize(own) == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Signals: the handler notes where it ran.
std::atomic<int> g_handled{0};
std::atomic<int> g_onLibraryThread{0};

void NoteSignal(int) {
  char name[16] = {};
  prctl(PR_GET_NAME, name);
  if (std::strncmp(name, "Vorn", 4) == 0) ++g_onLibraryThread;
  ++g_handled;
}

// Blocks `sig` in the calling thread for its lifetime.
class Blocked {
 public:
  explicit Blocked(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~Blocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

// The "SigBlk:" line of a /proc status text, or "" when it has none.
std::string SigBlkLine(const std::string& status) {
  const size_t start = status.find("SigBlk:");
  if (start == std::string::npos) return "";
  return status.substr(start, status.find('\n', start) - start);
}

std::string ReadAll(int fd) {
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  return text;
}

// A callback that starts a program and keeps what the program reports of its signal mask.
struct ChildMaskReport {
  std::atomic<bool> done{false};
  std::string sigBlk;  // written before done
};

void StartProgramFromCallback(uint32_t, int32_t, void* arg) {
  auto* report = static_cast<ChildMaskReport*>(arg);
  int out[2];
  if (pipe2(out, O_CLOEXEC) == 0) {
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      execl("/bin/cat", "cat", "/proc/self/status", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    const std::string status = pid > 0 ? ReadAll(out[0]) : "";
    close(out[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    report->sigBlk = SigBlkLine(status);
  }
  report->done = true;
}

TEST_F(ForkTest, ProgramStartedFromACallbackGetsTheApplicationsSignalMask) {
  std::string applicationMask;
  std::unique_ptr<Session> session;
  {
    // A mask of the application's own, so that it cannot be mistaken for a default.
    const Blocked blocked(SIGUSR2);
    std::ifstream self("/proc/thread-self/status");
    applicationMask = SigBlkLine(
        std::string((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>()));
    session = std::make_unique<Session>();
  }
  ASSERT_NE(applicationMask, "");
  const uint32_t h = vorn_test::CreateObject(session->get());
  ChildMaskReport report;
  vorn_callback_params params{h, StartProgramFromCallback, &report, nullptr, 0};
  ASSERT_EQ(vorn_async_wait(session->get(), &params), 0);
  ASSERT_EQ(vorn_signal(session->get(), h, VORN_SIGNAL_SUCCESS), 0);
  for (int i = 0; i < 10000 && !report.done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(report.done);
  EXPECT_EQ(report.sigBlk, applicationMask);
  EXPECT_EQ(vorn_release(session->get(), h), 0);
}

TEST_F(CleanControlsTest, ProcessSignalsWaitForTheApplicationsThreads) {
  constexpr int kSignals = 1000;
  constexpr int kObjects = 200;
  constexpr int kWaitsPerObject = 5;
  const int sig = SIGRTMIN;  // queued one by one, so every signal is counted
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  action.sa_flags = SA_RESTART;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(sig, &action, &previous), 0);
  g_handled = 0;
  g_onLibraryThread = 0;
  CallbackRecorder recorder;
  LogCapture log(false);
  platform_testing::SetLogMask(platform_testing::kLevelError,
                               platform_testing::kGroupCore | platform_testing::kGroupImpl);
  {
    Session session;  // opened by a thread that takes the signal
    ASSERT_NE(session.get(), nullptr);
    {
      // Every application thread holds the signal back: only a library thread could take it.
      const Blocked blocked(sig);
      std::thread sender([&] {
        for (int i = 0; i < kSignals; ++i) kill(getpid(), sig);
      });
      struct Join {
        std::thread& thread;
        ~Join() { thread.join(); }
      } const join{sender};
      for (int o = 0; o < kObjects; ++o) {
        const uint32_t h = vorn_test::CreateObject(session.get());
        vorn_callback_params params{h, CallbackRecorder::OnComplete, &recorder, nullptr, 0};
        for (int w = 0; w < kWaitsPerObject; ++w) {
          ASSERT_EQ(vorn_async_wait(session.get(), &params), 0);
        }
        ASSERT_EQ(vorn_signal(session.get(), h, VORN_SIGNAL_SUCCESS), 0);
        ASSERT_EQ(vorn_release(session.get(), h), 0);
        ASSERT_TRUE(recorder.WaitFor((o + 1) * kWaitsPerObject));
      }
      EXPECT_EQ(session.Close(), 0);
    }
  }
  // Unblocked, the application's thread takes the signals that were held for it (all of them,
  // unless a sanitizer runtime merges pending ones).
  for (int i = 0; i < 5000 && g_handled < kSignals; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(g_onLibraryThread, 0);
  EXPECT_GT(g_handled, 0);
  EXPECT_LE(g_handled, kSignals);
  EXPECT_EQ(recorder.Calls().size(), static_cast<size_t>(kObjects * kWaitsPerObject));
  EXPECT_TRUE(vorn_test::WithLevel(log.Take(), kError).empty());
  sigaction(sig, &previous, nullptr);
}

}  // namespace
