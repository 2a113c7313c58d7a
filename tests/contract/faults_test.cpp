// SPDX-License-Identifier: Apache-2.0
// Description: the device used as a hostile process would: forks while other threads use it,
// commands under memory and thread limits, write(2) on a device descriptor, and a duplicate
// racing the last close. The driver stays a driver: no hung child, no abort, no stray POLLPRI,
// no duplicate that is not the device.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "driver_device.h"

namespace vorn_driver_test {
namespace {

using FaultsTest = DriverTest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The child's exit status (128 + the signal if one ended it), or -1 when it had not ended
// within `limit` and was killed.
int Reap(pid_t pid, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `body` in a child and returns its exit status as Reap() does; the child ends with
// body()'s value and runs no destructors of the parent's objects.
template <typename Body>
int InChild(Body body, milliseconds limit = milliseconds(10000)) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid < 0 ? -2 : Reap(pid, limit);
}

// Threads that keep every path of the driver busy until destroyed: open and close, create,
// signal and release, import, a registration and its record.
class Busy {
 public:
  explicit Busy(uint32_t shared) {
    for (int i = 0; i < 3; ++i) {
      threads_.emplace_back([this, shared, i] {
        while (!stop_.load()) {
          Device dev;
          for (int n = 0; n < 20 && dev.ok(); ++n) {
            const uint32_t h = dev.Create();
            uint32_t imported = 0;
            if (i == 1 && dev.ImportOne(shared, &imported) == 0) dev.Release(imported);
            dev.Register(h, n, 0, i == 2 ? 1 : 0);
            dev.Signal(h, kSuccess);
            Record r;
            dev.Read(&r);
            dev.Release(h);
          }
        }
      });
    }
  }
  ~Busy() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A session of the child's own: open, client-init, create, signal, read the status back.
int OwnSession() {
  Device dev;
  if (!dev.ok()) return 2;
  const uint32_t h = dev.Create();
  if (h == 0 || dev.Signal(h, kSuccess) != 0) return 3;
  return dev.StatusOf(h) == kSuccess ? 0 : 4;
}

// A child forked while other threads are inside the driver neither hangs on what they held nor
// ends the parent's client when it closes its inherited descriptor.
TEST_F(FaultsTest, ForkedChildrenNeitherHangNorEndTheParentsClient) {
  Device parent;
  ASSERT_TRUE(parent.ok());
  const uint32_t shared = parent.Create();
  ASSERT_NE(shared, 0u);
  ASSERT_EQ(parent.Register(shared, 77, 0, 0), 0);
  // A sanitizer or an emulator makes each fork slow; a tenth still meets the busy threads.
  const int forks = kSanitized || IoctlsMeetAnEmulator() ? 100 : 1000;
  int hung = 0, failed = 0;
  {
    Busy busy(shared);
    for (int i = 0; i < forks; ++i) {
      const int fd = parent.fd();
      const int status =
          i % 2 ? InChild(OwnSession) : InChild([fd] { return close(fd) == 0 ? 0 : 5; });
      hung += status == -1;
      failed += status > 0;
      if (hung > 2) break;  // enough to fail, without waiting out a thousand
    }
  }
  EXPECT_EQ(hung, 0) << "of " << forks << " children";
  EXPECT_EQ(failed, 0) << "of " << forks << " children";
  // The parent's client, its object and its registration are untouched.
  EXPECT_EQ(parent.StatusOf(shared), 0);
  ASSERT_EQ(parent.Signal(shared, 70), 0);
  Record r;
  ASSERT_TRUE(parent.Pending(5000));
  ASSERT_EQ(parent.Read(&r), 40);
  EXPECT_EQ(r.Get64(8), 77u);
}

// Pages this process has mapped.
long MappedPages() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  statm >> pages;
  return pages;
}

// Under an address-space limit a command that cannot get memory fails with ENOMEM (or meets a
// bound of the driver, ENOSPC); the process lives on.
TEST_F(FaultsTest, MemoryLimitFailsCommandsWithoutEndingTheProcess) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
  if (IoctlsMeetAnEmulator()) GTEST_SKIP() << "an emulator maps the guest's address space";
  const int status = InChild(
      [] {
        Device dev;
        const uint32_t h = dev.Create();
        if (h == 0) return 2;
        std::vector<uint32_t> members(VORN_MAX_ARRAY, h);
        const rlim_t limit =
            static_cast<rlim_t>(MappedPages() * sysconf(_SC_PAGESIZE)) + (32 << 20);
        const struct rlimit as = {limit, limit};
        if (setrlimit(RLIMIT_AS, &as) != 0) return 3;
        // Each merge of the longest list holds a few MiB; the limit is reached long before 4096.
        // The payload and the list are the test's before the limit: what fails is the driver's.
        Bytes<24> merge;
        merge.Put64(0, reinterpret_cast<uintptr_t>(members.data()));
        merge.Put32(8, VORN_MAX_ARRAY);
        for (int i = 0; i < 4096; ++i) {
          int err = 0;
          if (dev.Send(kMerge, merge, &err) == 0) continue;
          return err == ENOMEM || err == ENOSPC ? 0 : 10 + err;
        }
        return 4;
      },
      milliseconds(120000));  // a kernel with memory checkers takes minutes to reach the limit
  EXPECT_EQ(status, 0) << "2-4: set-up; 10 + errno: another failure; 134: abort";
}

// Under a thread limit a registration with a time-out either is armed or fails with EAGAIN;
// the process lives on.
TEST_F(FaultsTest, ThreadLimitFailsCommandsWithoutEndingTheProcess) {
  const int status = InChild([] {
    Device dev;
    const uint32_t h = dev.Create();
    if (h == 0) return 2;
    // Root is exempt from the limit; the device stays open after the switch.
    if (geteuid() == 0 && setuid(65534) != 0) return 3;
    const struct rlimit one = {1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) return 3;
    int err = 0;
    if (dev.Register(h, 1, 0, 60000, &err) != 0)
      return err == EAGAIN || err == ENOMEM ? 0 : 10 + err;
    return dev.Deregister(h, 1) == 0 ? 0 : 4;
  });
  EXPECT_EQ(status, 0) << "2-4: set-up; 10 + errno: another failure; 134: abort";
}

// The device has no write: it fails, and the next poll sees no record that is not there.
TEST_F(FaultsTest, WriteFailsAndRaisesNoPollPri) {
  Device dev;
  const uint64_t value = 1;
  errno = 0;
  EXPECT_EQ(write(dev.fd(), &value, sizeof value), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(dev.Pending());
  Record r;
  EXPECT_EQ(dev.Read(&r), 0);
}

// A duplicate made while the last number is closed is the device (the duplicate came first)
// or fails with EBADF, never a descriptor of something else.
TEST_F(FaultsTest, DuplicateRacingTheLastCloseIsTheDeviceOrFails) {
  int strangers = 0, otherErrors = 0;
  for (int round = 0; round < 200; ++round) {
    Device dev;
    ASSERT_TRUE(dev.ok());
    const int fd = dev.fd();
    std::atomic<bool> started{false};
    std::thread dup([&] {
      for (;;) {
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        started.store(true);
        if (copy < 0) {
          otherErrors += errno != EBADF;
          return;
        }
        Bytes<16> p;
        int err = 0;
        // Get-status of handle 0: a device answers ENOENT, anything else does not.
        SendRaw(copy, kGetStatus, p.data(), 16, &err);
        strangers += err != ENOENT;
        close(copy);
      }
    });
    while (!started.load()) std::this_thread::yield();
    dev.Close();
    dup.join();
  }
  EXPECT_EQ(strangers, 0);
  EXPECT_EQ(otherErrors, 0);
}

}  // namespace
}  // namespace vorn_driver_test
