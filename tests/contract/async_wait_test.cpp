// SPDX-License-Identifier: Apache-2.0
// Description: register and deregister, the completion records they lead to, and the poll
// and read contract of the device descriptor.
#include <sys/eventfd.h>

#include <atomic>
#include <thread>

#include "driver_device.h"

namespace vorn_driver_test {
namespace {

using AsyncWaitTest = DriverTest;

// A read of an empty queue returns 0 at once instead of blocking or failing. Later tests use that
// result as proof that no further record was queued.
TEST_F(AsyncWaitTest, EmptyQueueReadsZeroAndDoesNotPoll) {
  Device dev;
  Record r;
  EXPECT_EQ(dev.Read(&r), 0);
  EXPECT_FALSE(dev.Pending());
}

// The object is signalled before it is registered, so a record is already waiting when the read
// offers 39 bytes, one short of the 40 a record takes. The refusal must not consume the record.
TEST_F(AsyncWaitTest, ShortBufferFails) {
  Device dev;
  const uint32_t h = dev.Create();
  ASSERT_EQ(dev.Signal(h, kSuccess), 0);
  ASSERT_EQ(dev.Register(h, 9, 1, 0), 0);
  char small[39];
  errno = 0;
  EXPECT_EQ(read(dev.fd(), small, sizeof small), -1);
  EXPECT_EQ(errno, EINVAL);
  Record r;
  EXPECT_EQ(dev.Read(&r), 40);  // the record is still there
}

// Checks the record field by field: the handle at offset 0, the status at 4, the cookie at 8 and
// the third Register() argument at 16. The status 71 comes back exactly as it was signalled, and
// the final read shows that one registration yields one record.
TEST_F(AsyncWaitTest, SignalQueuesOneRecordWithStatusAndCookie) {
  Device dev;
  const uint32_t h = dev.Create();
  const uint64_t cookie = 0x1122334455667788ull;
  ASSERT_EQ(dev.Register(h, cookie, 0xABCD, 0), 0);
  EXPECT_FALSE(dev.Pending());
  ASSERT_EQ(dev.Signal(h, 71), 0);
  EXPECT_TRUE(dev.Pending());
  Record r;
  ASSERT_EQ(dev.Read(&r), 40);
  EXPECT_EQ(r.Get32(0), h);
  EXPECT_EQ(r.Get32(4), 71u);
  EXPECT_EQ(r.Get64(8), cookie);
  EXPECT_EQ(r.Get64(16), 0xABCDu);
  EXPECT_FALSE(dev.Pending());
  EXPECT_EQ(dev.Read(&r), 0);
}

// Records come out in the order of the signals, not of the registrations: b is registered last but
// signalled first, so its cookie 3 leads. The single signal on a completes both registrations made
// on it.
TEST_F(AsyncWaitTest, RecordsOfSeveralRegistrationsQueueInOrder) {
  Device dev;
  const uint32_t a = dev.Create(), b = dev.Create();
  ASSERT_EQ(dev.Register(a, 1, 1, 0), 0);
  ASSERT_EQ(dev.Register(a, 2, 1, 0), 0);
  ASSERT_EQ(dev.Register(b, 3, 1, 0), 0);
  ASSERT_EQ(dev.Signal(b, kSuccess), 0);
  ASSERT_EQ(dev.Signal(a, 4), 0);
  Record r;
  std::vector<uint64_t> cookies;
  while (dev.Read(&r) == 40) cookies.push_back(r.Get64(8));
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0], 3u);
  // The two records from one signal may come in either order, so only their sum is checked: 1 + 2
  // = 3.
  EXPECT_EQ(cookies[1] + cookies[2], 3u);
}

// Registering on an object that already has a status completes at once and leaves nothing armed,
// which is why the deregister that follows finds no registration and gets ENOENT.
TEST_F(AsyncWaitTest, SignalledObjectCompletesBeforeRegisterReturns) {
  Device dev;
  const uint32_t h = dev.Create();
  ASSERT_EQ(dev.Signal(h, kSuccess), 0);
  ASSERT_EQ(dev.Register(h, 42, 1, 0), 0);
  // No other thread ran: the record was queued inside the register command.
  Record r;
  ASSERT_EQ(dev.Read(&r), 40);
  EXPECT_EQ(r.Get64(8), 42u);
  EXPECT_EQ(r.Get32(4), static_cast<uint32_t>(kSuccess));
  int err = 0;
  EXPECT_EQ(dev.Deregister(h, 42, &err), -1);
  EXPECT_EQ(err, ENOENT);
}

// A registration is found by handle and cookie together, so a mismatch in either gives ENOENT and
// leaves it armed, as the later successful call shows. Once it is withdrawn, a second deregister
// fails and a signal queues nothing.
TEST_F(AsyncWaitTest, DeregisterWithdrawsTheRecord) {
  Device dev;
  const uint32_t h = dev.Create();
  ASSERT_EQ(dev.Register(h, 7, 1, 0), 0);
  int err = 0;
  EXPECT_EQ(dev.Deregister(h + 1, 7, &err), -1);  // another handle
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(dev.Deregister(h, 8, &err), -1);  // another cookie
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(dev.Deregister(h, 7, &err), 0);
  EXPECT_EQ(dev.Deregister(h, 7, &err), -1);
  EXPECT_EQ(err, ENOENT);
  ASSERT_EQ(dev.Signal(h, kSuccess), 0);
  Record r;
  EXPECT_EQ(dev.Read(&r), 0);
}

TEST_F(AsyncWaitTest, ArmedCookieCannotBeRegisteredTwice) {
  Device dev;
  const uint32_t h = dev.Create();
  ASSERT_EQ(dev.Register(h, 5, 1, 0), 0);
  int err = 0;
  EXPECT_EQ(dev.Register(h, 5, 1, 0, &err), -1);
  EXPECT_EQ(err, EEXIST);
  ASSERT_EQ(dev.Signal(h, kSuccess), 0);
  // Once its record is queued the cookie is free again.
  const uint32_t next = dev.Create();
  // The first record has not been read yet, so it is queueing, not reading, that frees the cookie
  // for another object.
  EXPECT_EQ(dev.Register(next, 5, 1, 0), 0);
}

// Nothing signals the object, so only the time-out of 5 can produce the record. Its status is read
// as signed because the time-out result is negative, and the time-out itself comes back at offset
// 24.
TEST_F(AsyncWaitTest, TimeOutQueuesMinus110) {
  Device dev;
  const uint32_t h = dev.Create();
  ASSERT_EQ(dev.Register(h, 77, 3, 5), 0);
  ASSERT_TRUE(dev.Pending(-1));
  Record r;
  ASSERT_EQ(dev.Read(&r), 40);
  EXPECT_EQ(static_cast<int32_t>(r.Get32(4)), kTimedOut);
  EXPECT_EQ(r.Get64(8), 77u);
  EXPECT_EQ(r.Get64(24), 5u);
  int err = 0;
  EXPECT_EQ(dev.Deregister(h, 77, &err), -1);
  EXPECT_EQ(err, ENOENT);
  // The object itself is untouched and a later signal queues nothing more.
  EXPECT_EQ(dev.StatusOf(h), 0);
  ASSERT_EQ(dev.Signal(h, kSuccess), 0);
  EXPECT_EQ(dev.Read(&r), 0);
}

// A signal or a deregister takes its registration's time-out off the client's timer at once,
// rather than leaving it for the deadline.
// Release ends the client's name for the object, not what it armed through that name.
TEST_F(AsyncWaitTest, RegistrationOutlivesTheReleaseOfItsHandle) {
  // Taken before either client creates anything, so the check at the end measures only what this
  // test leaves behind.
  const int objects = driver::LiveObjectCount();
  Device a, b;
  const uint32_t h = a.Create();
  const uint64_t cookie = 0x5eed;
  ASSERT_EQ(a.Register(h, cookie, 7, 0), 0);
  uint32_t imported = 0;
  // The import must come before a releases its handle: it gives b a name of its own, through which
  // the object can still be signalled afterwards. The record still carries h, the number a
  // registered with, although a has already released it.
  ASSERT_EQ(b.ImportOne(h, &imported), 0);
  ASSERT_EQ(a.Release(h), 0);
  ASSERT_EQ(b.Signal(imported, 73), 0);
  ASSERT_TRUE(a.Pending(5000));
  Record r;
  ASSERT_EQ(a.Read(&r), 40);
  EXPECT_EQ(r.Get32(0), h);
  EXPECT_EQ(r.Get32(4), 73u);
  EXPECT_EQ(r.Get64(8), cookie);
  EXPECT_EQ(r.Get64(16), 7u);
  EXPECT_EQ(a.Read(&r), 0);
  EXPECT_FALSE(a.Pending());
  ASSERT_EQ(b.Release(imported), 0);
  // Nothing holds the object or the registration any more, while both clients are open.
  EXPECT_EQ(driver::LiveObjectCount(), objects);
  EXPECT_EQ(driver::RegistrationCount(), 0);
}

// Three time-outs are armed; the signal on fast and the deregister of withdrawn take away one
// each, leaving only slow's. Its record then arrives with the time-out status and brings the count
// to 0.
TEST_F(AsyncWaitTest, SignalAndDeregisterDisarmTheTimeOut) {
  Device dev;
  const uint32_t fast = dev.Create(), slow = dev.Create(), withdrawn = dev.Create();
  ASSERT_EQ(dev.Register(slow, 1, 1, 30), 0);
  ASSERT_EQ(dev.Register(fast, 2, 1, 60000), 0);
  ASSERT_EQ(dev.Register(withdrawn, 3, 1, 60000), 0);
  // A negative count means that the driver cannot report its timers, and the checks below depend
  // on that number.
  if (driver::ArmedTimeoutCount(dev.fd()) < 0) GTEST_SKIP() << "the driver counts no time-outs";
  EXPECT_EQ(driver::ArmedTimeoutCount(dev.fd()), 3);
  ASSERT_EQ(dev.Signal(fast, kSuccess), 0);
  ASSERT_EQ(dev.Deregister(withdrawn, 3), 0);
  EXPECT_EQ(driver::ArmedTimeoutCount(dev.fd()), 1);
  Record r;
  ASSERT_EQ(dev.Read(&r), 40);
  EXPECT_EQ(r.Get64(8), 2u);
  ASSERT_TRUE(dev.Pending(-1));
  ASSERT_EQ(dev.Read(&r), 40);
  EXPECT_EQ(r.Get64(8), 1u);
  EXPECT_EQ(static_cast<int32_t>(r.Get32(4)), kTimedOut);
  EXPECT_EQ(driver::ArmedTimeoutCount(dev.fd()), 0);
  EXPECT_EQ(dev.Read(&r), 0);
}

// Exactly one of: deregister succeeds and no record comes, or the record comes and
// deregister fails.
TEST_F(AsyncWaitTest, DeregisterRacingSignalEndsOneWay) {
  Device dev;
  int withdrawn = 0, completed = 0;
  for (int i = 0; i < 2000; ++i) {
    const uint32_t h = dev.Create();
    ASSERT_EQ(dev.Register(h, 1000 + i, 1, 0), 0);
    // The signaller spins on this flag instead of sleeping, so that its signal starts as close as
    // possible to the deregister on the main thread.
    std::atomic<bool> go{false};
    std::thread signaller([&] {
      while (!go.load()) {
      }
      dev.Signal(h, kSuccess);
    });
    go.store(true);
    const int dereg = dev.Deregister(h, 1000 + i);
    signaller.join();
    Record r;
    const ssize_t n = dev.Read(&r);
    // Comparing the two conditions covers both wrong outcomes: a successful deregister that still
    // leaves a record, and a failed one without a record.
    ASSERT_EQ(dereg == 0, n == 0) << "iteration " << i;
    if (n == 40) {
      EXPECT_EQ(r.Get64(8), static_cast<uint64_t>(1000 + i));
      ++completed;
    } else {
      ++withdrawn;
    }
    ASSERT_EQ(dev.Read(&r), 0);
    ASSERT_EQ(dev.Release(h), 0);
  }
  // The split depends on scheduling, so it is recorded but not asserted.
  RecordProperty("withdrawn", withdrawn);
  RecordProperty("completed", completed);
}

TEST_F(AsyncWaitTest, PollWakesOnASignalFromAnotherClient) {
  Device waiter, signaller;
  const uint32_t h = signaller.Create();
  uint32_t imported = 0;
  ASSERT_EQ(waiter.ImportOne(h, &imported), 0);
  ASSERT_EQ(waiter.Register(imported, 3, 1, 0), 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // The signal comes from another thread so that it can arrive while the poll below is already
  // blocked. It goes through the signaller's own handle, while the registration was made through
  // the imported one.
  std::thread t([&] { signaller.Signal(h, kSuccess); });
  pollfd fds[2] = {{waiter.fd(), POLLPRI, 0}, {pipefd[0], POLLIN, 0}};
  ASSERT_EQ(poll(fds, 2, -1), 1);
  t.join();
  EXPECT_EQ(fds[0].revents, POLLPRI);
  EXPECT_EQ(fds[0].events, POLLPRI);
  EXPECT_EQ(fds[1].revents, 0);
  // The other descriptor passes through: the pipe wakes the same poll.
  Record r;
  // The record has to be read before the second poll; otherwise the device would still report
  // POLLPRI and the pipe would not be the only descriptor ready.
  ASSERT_EQ(waiter.Read(&r), 40);
  ASSERT_EQ(write(pipefd[1], "EXIT", 5), 5);
  ASSERT_EQ(poll(fds, 2, -1), 1);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_EQ(fds[1].revents, POLLIN);
  close(pipefd[0]);
  close(pipefd[1]);
}

// A queued record shows up only as POLLPRI. With POLLIN | POLLOUT the poll returns 0 although a
// record is waiting; with POLLIN | POLLPRI it reports POLLPRI alone, and ppoll agrees.
TEST_F(AsyncWaitTest, PollWithoutPriReportsNothingForTheDevice) {
  Device dev;
  const uint32_t h = dev.Create();
  ASSERT_EQ(dev.Signal(h, kSuccess), 0);
  ASSERT_EQ(dev.Register(h, 1, 1, 0), 0);
  pollfd p{dev.fd(), POLLIN | POLLOUT, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  EXPECT_EQ(p.revents, 0);
  p.events = POLLIN | POLLPRI;
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_EQ(p.revents, POLLPRI);
  timespec zero{0, 0};
  p.revents = 0;
  EXPECT_EQ(ppoll(&p, 1, &zero, nullptr), 1);
  EXPECT_EQ(p.revents, POLLPRI);
}

// One thread waits and reads while the other creates, registers, signals and releases on the same
// client. The reader stops only after 200 records, so a lost record or missed wake-up shows as a
// hang in join(), not as a failed expectation.
TEST_F(AsyncWaitTest, ReadFromAThreadWhileAnotherPolls) {
  Device dev;
  constexpr int kRecords = 200;
  std::thread reader([&] {
    int got = 0;
    Record r;
    // One wake-up may stand for several records, so the inner loop drains the queue before waiting
    // again.
    while (got < kRecords) {
      if (!dev.Pending(-1)) continue;
      while (dev.Read(&r) == 40) ++got;
    }
  });
  for (int i = 0; i < kRecords; ++i) {
    const uint32_t h = dev.Create();
    ASSERT_EQ(dev.Register(h, i + 1, 1, 0), 0);
    ASSERT_EQ(dev.Signal(h, kSuccess), 0);
    // The handle is released right after the signal, perhaps before the reader gets to the record;
    // a queued record must survive that.
    ASSERT_EQ(dev.Release(h), 0);
  }
  reader.join();
}

}  // namespace
}  // namespace vorn_driver_test
