// SPDX-License-Identifier: Apache-2.0
// Description: what only a kernel driver makes possible: two processes importing each
// other's objects, a forked child using the descriptors it inherited, a signal ending a long
// wait, a killed process whose file's release frees everything, and a thousand sessions
// opened and closed with the module's counters back where they were.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "driver_device.h"
#include "vorn.h"

namespace vorn_kernel_test {
namespace {

using vorn_driver_test::Device;
using vorn_driver_test::Readable;
using vorn_driver_test::driver::Counter;

// One minute, far longer than any wait here should need, so a wait that runs its full time stands
// apart from one that was ended.
constexpr uint64_t kLongMs = 60000;

// Order matters: the tests index a Snapshot by position, with 0 for objects, 1 for clients and 3
// for registrations. Add new names at the end.
const char* const kCounters[] = {"objects",     "clients",     "handles", "registrations",
                                 "fence_files", "merge_links", "timers"};
constexpr size_t kCounterCount = std::size(kCounters);

struct Snapshot {
  int values[kCounterCount];
  static Snapshot Take() {
    Snapshot s;
    for (size_t i = 0; i < kCounterCount; ++i) s.values[i] = Counter(kCounters[i]);
    return s;
  }
};

// EXPECT rather than ASSERT, so one run names each counter that moved.
void ExpectCountersAt(const Snapshot& before) {
  const Snapshot now = Snapshot::Take();
  for (size_t i = 0; i < kCounterCount; ++i) {
    EXPECT_EQ(now.values[i], before.values[i]) << kCounters[i];
  }
}

// The exit status of a child that ran `body`; 0 is success.
template <typename Body>
int RunChild(pid_t* pid, Body body) {
  *pid = fork();
  // The child leaves through _exit, so it never returns into the test body or runs the parent's
  // exit handlers. Objects local to `body` are destroyed before that; the child's copies of the
  // parent's locals are not.
  if (*pid == 0) _exit(body());
  // The parent gets only the outcome of the fork, without waiting; the child's own exit code comes
  // from Reap.
  return *pid > 0 ? 0 : -1;
}

// Folds both endings into one number, as a shell does: an exit code as it is, a fatal signal as
// 128 plus its number, so SIGKILL (9) gives 137.
int Reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = Snapshot::Take();
    ASSERT_GE(before_.values[0], 0) << "the module's counters are not readable";
  }
  // Runs once the test body's locals are destroyed, so what a body holds by raw descriptor or
  // session pointer must be closed before it returns.
  void TearDown() override { ExpectCountersAt(before_); }
  Snapshot before_;
};

TEST_F(ProcessesTest, TwoProcessesImportAndWaitOnEachOthersObjects) {
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  Device dev;
  ASSERT_TRUE(dev.ok());
  const uint32_t mine = dev.Create("parent");
  pid_t pid;
  ASSERT_EQ(RunChild(&pid,
                     [&] {
                       // Opened after the fork, so the child is a client of its own and does not
                       // act through the inherited `dev`.
                       Device own;
                       const uint32_t theirs = own.Create("child");
                       if (write(toParent[1], &theirs, 4) != 4) return 10;
                       uint32_t fence = 0, imported = 0;
                       if (read(toChild[0], &fence, 4) != 4) return 11;
                       if (own.ImportOne(fence, &imported) != 0) return 12;
                       int32_t result = 0;
                       // The parent may signal before or after this import and wait; either order
                       // must give 70.
                       if (own.Wait(imported, kLongMs, &result) != 0 || result != 70) return 13;
                       return own.Signal(theirs, 71) == 0 ? 0 : 14;
                     }),
            0);
  uint32_t fence = 0, imported = 0;
  ASSERT_EQ(read(toParent[0], &fence, 4), 4);
  ASSERT_EQ(dev.ImportOne(fence, &imported), 0);
  // Sent only after the import above: the child blocks on this pipe, so it cannot finish before
  // the parent holds its object.
  ASSERT_EQ(write(toChild[1], &mine, 4), 4);
  EXPECT_EQ(dev.Signal(mine, 70), 0);
  int32_t result = 0;
  EXPECT_EQ(dev.Wait(imported, kLongMs, &result), 0);
  EXPECT_EQ(result, 71);
  EXPECT_EQ(Reap(pid), 0);
  // The child's file is gone; the object it made lives on under the imported handle.
  EXPECT_EQ(dev.StatusOf(imported), 71);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

TEST_F(ProcessesTest, ForkedChildUsesTheInheritedDescriptors) {
  Device dev;
  const uint32_t h = dev.Create();
  int fence = -1;
  ASSERT_EQ(dev.GetFd(h, &fence), 0);
  pid_t pid;
  ASSERT_EQ(RunChild(&pid,
                     [&] {
                       // The same client: the parent's handle is the child's too.
                       if (dev.Signal(h, 72) != 0) return 20;
                       return Readable(fence, 5000) ? 0 : 21;
                     }),
            0);
  int32_t result = 0;
  EXPECT_EQ(dev.Wait(h, kLongMs, &result), 0);
  EXPECT_EQ(result, 72);
  EXPECT_EQ(Reap(pid), 0);
  // A fork shares the open file instead of opening another, so parent and child together add one
  // client.
  EXPECT_EQ(Counter("clients"), before_.values[1] + 1);
  close(fence);
}

// A real handler is needed: an ignored signal would not interrupt the waits, and the default
// action of SIGUSR1 would end the process.
void Nothing(int) {}

class SignalDuringWaitTest : public ProcessesTest, public ::testing::WithParamInterface<int> {};

// SA_RESTART or not: the time-out is relative, so a restarted wait would begin it again.
TEST_P(SignalDuringWaitTest, EndsALongWaitWithEintr) {
  struct sigaction sa {};
  sa.sa_handler = Nothing;
  sa.sa_flags = GetParam();
  struct sigaction old {};
  // The handler is process-wide, so the old one is kept and put back for later tests.
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  vorn_initialization_params params{"interrupted", 0, 0};
  vorn_session* session = vorn_initialize(&params);
  ASSERT_NE(session, nullptr);
  uint32_t h = 0;
  vorn_create_params cp{"long", &h, 0, 0};
  ASSERT_EQ(vorn_create(session, &cp), 0);
  Device dev;
  const uint32_t raw = dev.Create();

  int32_t libraryResult = 0, rawResult = 0;
  int rawErr = 0;
  const auto start = std::chrono::steady_clock::now();
  std::thread library([&] { libraryResult = vorn_wait(session, h, kLongMs); });
  std::thread direct([&] {
    int32_t word = 0;
    rawResult = dev.Wait(raw, kLongMs, &word, &rawErr);
  });
  // Gives both threads time to block. A signal handled before a thread enters its wait would not
  // interrupt it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Each thread is signalled by itself, since a signal sent to the process is handled by just one
  // thread.
  pthread_kill(library.native_handle(), SIGUSR1);
  pthread_kill(direct.native_handle(), SIGUSR1);
  library.join();
  direct.join();
  // Ten seconds against a wait of sixty: the signal ended it, not the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(libraryResult, -1);
  EXPECT_EQ(rawResult, -1);
  EXPECT_EQ(rawErr, EINTR);
  // The object is untouched: a wait after the signal still sees it pending.
  EXPECT_EQ(vorn_get_status(session, h), 0);
  EXPECT_EQ(vorn_uninitialize(session), 0);
  sigaction(SIGUSR1, &old, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Flags, SignalDuringWaitTest, ::testing::Values(0, SA_RESTART),
                         [](const auto& info) {
                           return std::string(info.param ? "Restart" : "NoRestart");
                         });

TEST_F(ProcessesTest, KilledProcessWithWaitsArmedLeavesNothing) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid;
  ASSERT_EQ(RunChild(&pid,
                     [&] {
                       Device dev;
                       const uint32_t a = dev.Create(), b = dev.Create();
                       uint32_t merged = 0;
                       // `a` is listed twice on purpose, so cleanup also meets a merge with a
                       // repeated member.
                       if (dev.Merge({a, b, a}, &merged) != 0) return 30;
                       if (dev.Register(a, 0x1000, 1, 0) != 0) return 31;
                       if (dev.Register(merged, 0x2000, 2, kLongMs) != 0) return 32;
                       if (dev.Register(b, 0x3000, 3, 0) != 0 || dev.Signal(b, 2) != 0) return 33;
                       int fence = -1;
                       if (dev.GetFd(merged, &fence) != 0) return 34;
                       // Detached, so this wait is still in progress when the process is killed.
                       std::thread([&] {
                         int32_t r;
                         dev.Wait(a, ~0ull, &r);
                       }).detach();
                       std::this_thread::sleep_for(std::chrono::milliseconds(50));
                       // Tells the parent that everything is set up; the child then stays in pause
                       // with its file open, so no destructor tidies up first.
                       if (write(ready[1], "r", 1) != 1) return 35;
                       pause();
                       return 36;
                     }),
            0);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // Shows that the child's registrations were counted while it lived; without this, the comparison
  // in TearDown could pass with nothing to free.
  EXPECT_GT(Counter("registrations"), before_.values[3]);
  kill(pid, SIGKILL);
  // 137 confirms death by the kill; a failed setup step would give its own code, 30 to 35.
  EXPECT_EQ(Reap(pid), 128 + SIGKILL);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(ProcessesTest, ThousandSessionsOpenAndClose) {
  for (int i = 0; i < 1000; ++i) {
    vorn_initialization_params params{"one-of-many", 0, 0};
    vorn_session* session = vorn_initialize(&params);
    ASSERT_NE(session, nullptr) << "session " << i;
    uint32_t h = 0;
    vorn_create_params cp{"o", &h, 0, 0};
    ASSERT_EQ(vorn_create(session, &cp), 0);
    // The handle is never released, so closing the session must reclaim it; one object lost per
    // round would leave the counter 1000 too high.
    ASSERT_EQ(vorn_uninitialize(session), 0);
  }
}

}  // namespace
}  // namespace vorn_kernel_test
