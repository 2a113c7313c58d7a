// SPDX-License-Identifier: Apache-2.0
// Description: opening the device, which descriptors the model takes, and close ending a
// client with everything it held; how a client's records wake its polls and leave its queue.
#include <sys/resource.h>
#include <sys/stat.h>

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

// The eventfd behind a device descriptor is written only to wake a poll that blocks on it,
// and taken back when the queue runs empty. A plain duplicate (dup) shows the eventfd as it
// is.
TEST_F(DescriptorTest, EventfdIsWrittenOnlyToWakeABlockedPoll) {
  Device dev;
  const int raw = dup(dev.fd());
  ASSERT_GE(raw, 0);
  const uint32_t first = dev.Create(), second = dev.Create();
  ASSERT_EQ(dev.Register(first, 1, 1, 0), 0);
  ASSERT_EQ(dev.Register(second, 2, 1, 0), 0);
  Record r;

  ASSERT_EQ(dev.Signal(first, kSuccess), 0);
  EXPECT_FALSE(Readable(raw)) << "written with no poll waiting";
  EXPECT_TRUE(dev.Pending());
  ASSERT_EQ(dev.Read(&r), 40);

  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(dev.Signal(second, kSuccess), 0);
  });
  EXPECT_TRUE(WokenForRecord(dev.fd()));
  signaller.join();
  ASSERT_EQ(dev.Read(&r), 40);
  EXPECT_EQ(r.Get64(8), 2u);

  EXPECT_FALSE(dev.Pending());
  EXPECT_FALSE(Readable(raw)) << "a spent wake-up left behind";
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

// The reader takes the queued records a batch at a time and counts that batch down on its own:
// a poll still sees what is left of a batch partly read, and nothing once it is read.
TEST_F(DescriptorTest, PollSeesTheRestOfABatchPartlyRead) {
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

// A poll that finds a record queued looks without blocking and waits for no wake-up: records
// queued while it looks leave the eventfd unwritten.
TEST_F(DescriptorTest, PollThatFindsARecordLeavesTheEventfdUnwritten) {
  Device dev;
  const int raw = dup(dev.fd());
  ASSERT_GE(raw, 0);
  constexpr uint64_t kRecords = 20000;
  // Between kAhead and twice as many records are queued, so that no poll blocks and records
  // come in while the polls look.
  constexpr uint64_t kAhead = 16;
  std::atomic<uint64_t> pushed{0}, read{0};
  std::thread injector([&] {
    for (uint64_t i = 1; i <= kRecords; ++i) {
      while (i > read.load() + 2 * kAhead) {
      }
      vorn_model::InjectCompletion(dev.fd(), kSuccess, i);
      pushed.store(i);
    }
  });
  int written = 0;
  Record r;
  while (read.load() < kRecords) {
    if (pushed.load() < read.load() + kAhead && pushed.load() != kRecords) continue;
    pollfd p{dev.fd(), POLLPRI, 0};
    ASSERT_EQ(poll(&p, 1, -1), 1);
    written += Readable(raw);
    ASSERT_EQ(dev.Read(&r), 40);
    EXPECT_EQ(r.Get64(8), read.fetch_add(1) + 1);
  }
  injector.join();
  EXPECT_EQ(written, 0) << "a poll that did not block was woken";
  close(raw);
}

// A poll on two clients that finds a record on one leaves the other with no waiter counted:
// a record queued there afterwards writes no wake-up.
TEST_F(DescriptorTest, PollThatFindsARecordOnOneOfTwoClientsLeavesNoWaiterBehind) {
  Device first, second;
  const int raw = dup(second.fd());
  ASSERT_GE(raw, 0);
  vorn_model::InjectCompletion(first.fd(), kSuccess, 1);
  pollfd fds[2] = {{first.fd(), POLLPRI, 0}, {second.fd(), POLLPRI, 0}};
  ASSERT_EQ(poll(fds, 2, -1), 1);
  EXPECT_TRUE(fds[0].revents & POLLPRI);
  EXPECT_EQ(fds[1].revents, 0);
  vorn_model::InjectCompletion(second.fd(), kSuccess, 2);
  EXPECT_FALSE(Readable(raw)) << "a record woke a poll that had ended";
  close(raw);
}

// A poll without end on one client watches its queue a while before it sleeps: a record that
// comes within that while is taken without the poll going to sleep.
TEST_F(DescriptorTest, PollWithoutEndTakesARecordThatComesSoonWithoutSleeping) {
  if (kSanitized) GTEST_SKIP() << "under a sanitizer the sleep counts say nothing about the poll";
  if (IoctlsMeetAnEmulator()) GTEST_SKIP() << kEmulatorSkip;
  constexpr int kRounds = 50;
  Device dev;
  // The polls that slept, of kRounds each taking a record that comes 10 µs after it began.
  auto attempt = [&] {
    std::atomic<int> polling{0};
    int slept = 0;
    std::thread poller([&] {
      for (int round = 1; round <= kRounds; ++round) {
        rusage before, after;
        getrusage(RUSAGE_THREAD, &before);
        polling.store(round);
        pollfd p{dev.fd(), POLLPRI, 0};
        EXPECT_EQ(poll(&p, 1, -1), 1);
        getrusage(RUSAGE_THREAD, &after);
        slept += after.ru_nvcsw != before.ru_nvcsw;
        Record r;
        EXPECT_EQ(dev.Read(&r), 40);
      }
    });
    for (int round = 1; round <= kRounds; ++round) {
      while (polling.load() != round) {
      }
      // Time enough for a poll that does not watch to fall asleep.
      const auto soon = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
      while (std::chrono::steady_clock::now() < soon) {
      }
      vorn_model::InjectCompletion(dev.fd(), kSuccess, round);
    }
    poller.join();
    return slept;
  };
  // A machine loaded throughout gets three attempts.
  int slept = 0;
  for (int i = 0; i < 3; ++i) {
    slept = attempt();
    if (slept < kRounds / 2) break;
  }
  EXPECT_LT(slept, kRounds / 2) << "polls sleep for a record that comes at once";
}

// Signals of many threads on one client meet at its locks, each held for a copy or two:
// a signal that finds one taken waits for it without going to sleep.
TEST_F(DescriptorTest, SignalsOfManyThreadsOnOneClientRarelySleep) {
  if (kSanitized) GTEST_SKIP() << "under a sanitizer the sleep counts say nothing about the locks";
  if (IoctlsMeetAnEmulator()) GTEST_SKIP() << kEmulatorSkip;
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  Device dev;
  // The sleeps of one round of signals; an armed registration on each object first.
  auto round = [&] {
    std::vector<uint32_t> handles(kThreads * kEach);
    for (size_t i = 0; i < handles.size(); ++i) {
      handles[i] = dev.Create();
      EXPECT_EQ(dev.Register(handles[i], i + 1, 1, 0), 0);
    }
    std::atomic<int> ready{0};
    std::atomic<long> sleeps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() != kThreads) {
        }
        rusage before, after;
        getrusage(RUSAGE_THREAD, &before);
        for (int k = t; k < kThreads * kEach; k += kThreads) dev.Signal(handles[k], kSuccess);
        getrusage(RUSAGE_THREAD, &after);
        sleeps.fetch_add(after.ru_nvcsw - before.ru_nvcsw);
      });
    }
    for (std::thread& thread : threads) thread.join();
    Record r;
    while (dev.Read(&r) == 40) {
    }
    for (uint32_t h : handles) EXPECT_EQ(dev.Release(h), 0);
    return sleeps.load();
  };
  // A machine loaded throughout gets three rounds.
  long sleeps = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    sleeps = round();
    if (sleeps < kThreads * kEach / 20) break;
  }
  EXPECT_LT(sleeps, kThreads * kEach / 20) << "signals sleep on the client's locks";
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
