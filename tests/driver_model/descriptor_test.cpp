// SPDX-License-Identifier: Apache-2.0
// Description: opening the device, which descriptors the model takes, and close ending a
// client with everything it held; how a client's records wake its polls and leave its queue.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>
#include <vector>

#include "driver_device.h"

namespace vorn_driver_test {
namespace {

using DescriptorTest = DriverTest;

// True when a poll of `fd` for POLLPRI reports it before its time-out runs out: a record that
// is queued when a poll ends is reported, woken or not.
bool WokenForRecord(int fd) {
  using Clock = std::chrono::steady_clock;
  constexpr int kTimeoutMs = 10000;
  pollfd p{fd, POLLPRI, 0};
  const Clock::time_point start = Clock::now();
  const bool pri = poll(&p, 1, kTimeoutMs) == 1 && p.revents == POLLPRI;
  return pri && Clock::now() - start < std::chrono::milliseconds(kTimeoutMs * 9 / 10);
}

TEST_F(DescriptorTest, OpenNeedsReadWrite) {
  struct {
    int flags;  // open flags
    int err;    // expected errno, 0 for success
  } const cases[] = {
      {O_RDWR, 0},        {O_RDWR | O_CLOEXEC, 0}, {O_RDWR | O_NONBLOCK, 0},
      {O_RDONLY, EACCES}, {O_WRONLY, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    errno = 0;
    const int fd = open(kDevicePath, c.flags);
    if (c.err != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.err);
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, (c.flags & O_CLOEXEC) != 0);
    EXPECT_EQ(close(fd), 0);
  }
}

TEST_F(DescriptorTest, EveryOpenEntryPointReachesTheModel) {
  const int clients = vorn_model::OpenClientCount();
  int fds[] = {open(kDevicePath, O_RDWR), open64(kDevicePath, O_RDWR),
               openat(AT_FDCWD, kDevicePath, O_RDWR), openat(-1, kDevicePath, O_RDWR)};
  EXPECT_EQ(vorn_model::OpenClientCount(), clients + 4);
  for (int fd : fds) {
    ASSERT_GE(fd, 0);
    Bytes<76> init;
    EXPECT_EQ(SendRaw(fd, kClientInit, init.data(), 76), 0);
    EXPECT_EQ(close(fd), 0);
  }
  EXPECT_EQ(vorn_model::OpenClientCount(), clients);
}

TEST_F(DescriptorTest, OtherPathsAndDescriptorsPassThrough) {
  const int descriptors = vorn_model::OpenDescriptorCount();
  errno = 0;
  EXPECT_EQ(open("/dev/vorn_device2", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  const int null = open("/dev/null", O_RDWR);
  ASSERT_GE(null, 0);
  char buf[40];
  EXPECT_EQ(read(null, buf, sizeof buf), 0);
  char path[] = "/tmp/vorn_driver_testXXXXXX";
  const int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  close(tmp);
  const int created = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(created, 0);
  struct stat st;
  ASSERT_EQ(fstat(created, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(created);
  unlink(path);
  EXPECT_EQ(vorn_model::OpenDescriptorCount(), descriptors);
  if (IoctlsMeetAnEmulator()) {
    close(null);
    GTEST_SKIP() << kEmulatorSkip;
  }
  errno = 0;
  EXPECT_EQ(ioctl(null, kVornIoctl, buf), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(close(null), 0);
}

TEST_F(DescriptorTest, DeviceNumbersAreUniqueRealDescriptors) {
  Device a, b;
  EXPECT_NE(a.fd(), b.fd());
  EXPECT_EQ(fcntl(a.fd(), F_GETFD) >= 0, true);
}

TEST_F(DescriptorTest, CloseEndsTheClientAndEverythingItHeld) {
  const int descriptors = vorn_model::OpenDescriptorCount();
  const int objects = vorn_model::LiveObjectCount();
  Device other;
  uint32_t shared = other.Create();
  {
    Device dev;
    const uint32_t plain = dev.Create();
    const uint32_t signalled = dev.Create();
    ASSERT_EQ(dev.Signal(signalled, kSuccess), 0);
    ASSERT_EQ(dev.Register(signalled, 1, 1, 0), 0);   // a record left queued
    ASSERT_EQ(dev.Register(plain, 2, 1, 0), 0);       // an armed registration
    ASSERT_EQ(dev.Register(plain, 3, 1, 100000), 0);  // one with a timer
    uint32_t imported = 0, merged = 0;
    ASSERT_EQ(dev.ImportOne(shared, &imported), 0);
    ASSERT_EQ(dev.Merge({plain, imported}, &merged), 0);
    EXPECT_EQ(vorn_model::OpenClientCount() >= 2, true);
    EXPECT_EQ(dev.Close(), 0);
    EXPECT_FALSE(vorn_model::GetObjectInfo(plain, nullptr));
    EXPECT_FALSE(vorn_model::GetObjectInfo(imported, nullptr));
  }
  EXPECT_EQ(vorn_model::OpenDescriptorCount(), descriptors + 1);
  EXPECT_EQ(vorn_model::LiveObjectCount(), objects + 1);
  EXPECT_EQ(other.StatusOf(shared), 0);
  ASSERT_EQ(other.Signal(shared, kSuccess), 0);
}

// Cookies that lie close together, as the addresses of a table's slots do, each name their own
// registration: refused twice while armed, withdrawn by their own deregister, ended by close.
TEST_F(DescriptorTest, CookiesOfAdjacentSlotsEachNameTheirOwnRegistration) {
  constexpr uint64_t kBase = 0x7f0000001000;
  constexpr int kSlots = 64;
  const int objects = vorn_model::LiveObjectCount();
  Device dev;
  std::vector<uint32_t> handles(kSlots);
  for (int i = 0; i < kSlots; ++i) {
    handles[i] = dev.Create();
    ASSERT_EQ(dev.Register(handles[i], kBase + 16 * i, i, 0), 0);
  }
  int err = 0;
  for (int i = 0; i < kSlots; ++i) {
    EXPECT_EQ(dev.Register(handles[i], kBase + 16 * i, i, 0, &err), -1);
    EXPECT_EQ(err, EEXIST);
  }
  for (int i = 0; i < kSlots; i += 2) EXPECT_EQ(dev.Deregister(handles[i], kBase + 16 * i), 0);
  for (int i = 0; i < kSlots; ++i) ASSERT_EQ(dev.Signal(handles[i], kSuccess), 0);
  Record r;
  for (int i = 1; i < kSlots; i += 2) {
    ASSERT_EQ(dev.Read(&r), 40);
    EXPECT_EQ(r.Get64(8), kBase + 16 * i);
  }
  EXPECT_EQ(dev.Read(&r), 0);
  // Armed again on objects of their own, then left to close, which ends them all.
  for (int i = 0; i < kSlots; ++i) ASSERT_EQ(dev.Register(dev.Create(), kBase + 16 * i, i, 0), 0);
  EXPECT_EQ(dev.Close(), 0);
  EXPECT_EQ(vorn_model::LiveObjectCount(), objects);
}

// As with a kernel driver, a duplicate names the same open file: the client ends with the last.
TEST_F(DescriptorTest, DuplicateNamesTheSameClientUntilTheLastCloses) {
  const int clients = vorn_model::OpenClientCount();
  Device dev;
  const uint32_t h = dev.Create();
  ASSERT_NE(h, 0u);
  ASSERT_EQ(dev.Register(h, 7, 1, 0), 0);
  const int copy = fcntl(dev.fd(), F_DUPFD_CLOEXEC, 100);
  ASSERT_GE(copy, 100);
  EXPECT_NE(fcntl(copy, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(dev.Close(), 0);

  // Signalled while a poll on the copy blocks: the wake-up must reach the number left.
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Bytes<16> p;
    p.Put32(0, h);
    p.Put32(4, kSuccess);
    EXPECT_EQ(SendRaw(copy, kSignal, p.data(), 16), 0);
  });
  EXPECT_TRUE(WokenForRecord(copy));
  signaller.join();
  Record record;
  ASSERT_EQ(read(copy, record.data(), 40), 40);
  EXPECT_EQ(record.Get64(8), 7u);
  EXPECT_EQ(vorn_model::OpenClientCount(), clients + 1);
  EXPECT_EQ(close(copy), 0);
  EXPECT_EQ(vorn_model::OpenClientCount(), clients);
  EXPECT_FALSE(vorn_model::GetObjectInfo(h, nullptr));
}

// The eventfd behind a device descriptor counts the queued records: a plain duplicate (dup)
// shows it readable exactly while one is queued, whoever polls or not.
TEST_F(DescriptorTest, EventfdCountsTheQueuedRecords) {
  Device dev;
  const int raw = dup(dev.fd());
  ASSERT_GE(raw, 0);
  const uint32_t first = dev.Create(), second = dev.Create();
  ASSERT_EQ(dev.Register(first, 1, 1, 0), 0);
  ASSERT_EQ(dev.Register(second, 2, 1, 0), 0);
  EXPECT_FALSE(Readable(raw));
  ASSERT_EQ(dev.Signal(first, kSuccess), 0);
  ASSERT_EQ(dev.Signal(second, kSuccess), 0);
  Record r;
  for (uint64_t cookie : {1u, 2u}) {
    EXPECT_TRUE(Readable(raw));
    ASSERT_EQ(dev.Read(&r), 40);
    EXPECT_EQ(r.Get64(8), cookie);
  }
  EXPECT_FALSE(Readable(raw)) << "a record's count left behind";
  EXPECT_FALSE(dev.Pending());
  close(raw);
  EXPECT_EQ(dev.Release(first), 0);
  EXPECT_EQ(dev.Release(second), 0);
}

// A poll that found a record queued but saw another reader take it first waits on for what is
// left of its time-out: it never returns empty-handed before the time-out, and one without
// end never does.
TEST_F(DescriptorTest, PollWhoseRecordAnotherReaderTookWaitsOn) {
  struct Case {
    int timeoutMs;  // -1: none
    bool ppoll;
  };
  for (const Case c : {Case{-1, false}, Case{20, false}, Case{-1, true}, Case{20, true}}) {
    SCOPED_TRACE(testing::Message() << c.timeoutMs << (c.ppoll ? " ppoll" : " poll"));
    Device dev;
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    std::atomic<int> early{0};
    std::thread poller([&] {
      const timespec t{0, c.timeoutMs * 1000000L};
      for (;;) {
        pollfd fds[2] = {{dev.fd(), POLLPRI, 0}, {pipefd[0], POLLIN, 0}};
        const auto start = std::chrono::steady_clock::now();
        const int ret = c.ppoll ? ppoll(fds, 2, c.timeoutMs < 0 ? nullptr : &t, nullptr)
                                : poll(fds, 2, c.timeoutMs);
        const auto waited = std::chrono::steady_clock::now() - start;
        if (ret == 0 && (c.timeoutMs < 0 || waited < std::chrono::milliseconds(c.timeoutMs))) {
          ++early;
        }
        if (fds[1].revents != 0) return;
      }
    });
    std::atomic<bool> done{false};
    std::thread reader([&] {
      Record r;
      while (!done) dev.Read(&r);
    });
    for (uint64_t i = 1; i <= 20000 && early == 0; ++i) {
      vorn_model::InjectCompletion(dev.fd(), kSuccess, i);
    }
    done = true;
    reader.join();
    ASSERT_EQ(write(pipefd[1], "x", 1), 1);
    poller.join();
    EXPECT_EQ(early, 0) << "a poll returned nothing before its time-out";
    close(pipefd[0]);
    close(pipefd[1]);
  }
}

// Records leave in the order they came, also when more come in while earlier ones are
// being read.
TEST_F(DescriptorTest, RecordsLeaveInTheOrderTheyCame) {
  Device dev;
  uint64_t pushed = 0, read = 0;
  Record r;
  for (const int burst : {10, 30, 100, 3}) {
    for (int i = 0; i < burst; ++i) vorn_model::InjectCompletion(dev.fd(), 2, ++pushed);
    // Leave a few behind, so that the next burst grows the queue around them.
    while (read + 4 < pushed) {
      ASSERT_EQ(dev.Read(&r), 40);
      EXPECT_EQ(r.Get64(8), ++read);
    }
  }
  while (read < pushed) {
    ASSERT_EQ(dev.Read(&r), 40);
    EXPECT_EQ(r.Get64(8), ++read);
  }
  EXPECT_EQ(dev.Read(&r), 0);
}

// A poll sees what is left of the queue as records are read, and nothing once all are.
TEST_F(DescriptorTest, PollSeesTheRecordsLeftAsTheyAreRead) {
  Device dev;
  for (uint64_t cookie = 1; cookie <= 3; ++cookie) {
    vorn_model::InjectCompletion(dev.fd(), kSuccess, cookie);
  }
  Record r;
  for (uint64_t cookie = 1; cookie <= 3; ++cookie) {
    SCOPED_TRACE(cookie);
    EXPECT_TRUE(dev.Pending());
    ASSERT_EQ(dev.Read(&r), 40);
    EXPECT_EQ(r.Get64(8), cookie);
  }
  EXPECT_FALSE(dev.Pending());
}

// A forked child's copy of a client is left as it is: commands on it fail, as a lock of a
// thread the child does not have may be held in it, and its close drops the child's number
// alone, without the shutdown that would join the parent's time-out thread.
TEST_F(DescriptorTest, ForkedChildLeavesItsInheritedClientAlone) {
  Device dev;
  const uint32_t h = dev.Create();
  ASSERT_EQ(dev.Register(h, 1, 1, 60000), 0);  // the client's time-out thread runs
  const int clients = vorn_model::OpenClientCount();
  const pid_t child = fork();
  if (child == 0) {
    int32_t status = 0;
    int err = 0;
    if (dev.Status(h, &status, &err) != -1 || err != EBADF) _exit(2);
    if (close(dev.fd()) != 0) _exit(3);
    if (vorn_model::OpenClientCount() != clients - 1) _exit(4);
    Device own;
    _exit(own.ok() && own.Create() != 0 ? 0 : 5);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(dev.StatusOf(h), 0);
  EXPECT_EQ(driver::ArmedTimeoutCount(dev.fd()), 1);
}

// A duplicate made while the last number is being closed names the client, which then lives on
// through it, or is no model descriptor (the number left the table, the descriptor is not yet
// closed), or fails: it never names a client that close has ended, where create fails with
// EBADF.
TEST_F(DescriptorTest, DuplicateRacingTheLastCloseNeverNamesAnEndedClient) {
  for (int i = 0; i < 1000; ++i) {
    Device dev;
    ASSERT_TRUE(dev.ok());
    const int fd = dev.fd();
    std::atomic<bool> started{false};
    std::thread dupper([fd, &started] {
      for (;;) {
        started = true;
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return;
        Bytes<88> p;
        int err = 0;
        SendRaw(copy, kCreate, p.data(), 88, &err);
        EXPECT_NE(err, EBADF) << "a duplicate names an ended client";
        close(copy);
      }
    });
    while (!started) std::this_thread::yield();
    ASSERT_EQ(dev.Close(), 0);
    dupper.join();
  }
}

TEST_F(DescriptorTest, ClosedNumberIsNoLongerTheModels) {
  Device dev;
  const int fd = dev.fd();
  ASSERT_EQ(dev.Close(), 0);
  EXPECT_EQ(close(fd), -1);
  EXPECT_EQ(errno, EBADF);
  if (IoctlsMeetAnEmulator()) GTEST_SKIP() << kEmulatorSkip;
  Bytes<16> p;
  int err = 0;
  EXPECT_EQ(SendRaw(fd, kGetStatus, p.data(), 16, &err), -1);
  EXPECT_EQ(err, EBADF);
}

}  // namespace
}  // namespace vorn_driver_test
