// SPDX-License-Identifier: Apache-2.0
// Description: create, get-status, signal, release, wait, merge and get-fd, their main
// paths and their failures.
#include <ostream>
#include <string>
#include <thread>

#include "driver_device.h"

namespace vorn_driver_test {
namespace {

using HandleCommandsTest = DriverTest;

TEST_F(HandleCommandsTest, CreateIssuesUniqueHandles) {
  Device a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  const uint32_t h1 = a.Create("fence-one", 0x5);
  const uint32_t h2 = b.Create("", 0);
  // Sixty-three characters and the terminator fill the 64-byte name field of the create record
  // exactly, so this is the longest name that fits.
  const uint32_t h3 = a.Create(std::string(63, 'n').c_str(), 7);
  ASSERT_NE(h1, 0u);
  // h1 and h3 come from one client and h2 from the other, so handle numbers have to differ across
  // clients as well as within one.
  EXPECT_NE(h1, h2);
  EXPECT_NE(h2, h3);
  EXPECT_NE(h1, h3);
}

// An object starts at status 0 and its first signal is final: 70 stays in place when a later
// signal tries kSuccess and gets EALREADY.
TEST_F(HandleCommandsTest, SignalSetsTheStatusOnce) {
  Device dev;
  const uint32_t h = dev.Create();
  EXPECT_EQ(dev.StatusOf(h), 0);
  int err = 0;
  EXPECT_EQ(dev.Signal(h, 70, &err), 0);
  EXPECT_EQ(dev.StatusOf(h), 70);
  EXPECT_EQ(dev.Signal(h, kSuccess, &err), -1);
  EXPECT_EQ(err, EALREADY);
  EXPECT_EQ(dev.StatusOf(h), 70);
}

// Status 0 stands for "not signalled yet", so it cannot be signalled with, and the refused call
// has to leave the object pending.
TEST_F(HandleCommandsTest, SignalWithStatusZeroFails) {
  Device dev;
  const uint32_t h = dev.Create();
  int err = 0;
  EXPECT_EQ(dev.Signal(h, 0, &err), -1);
  EXPECT_EQ(err, EINVAL);
  EXPECT_EQ(dev.StatusOf(h), 0);
}

TEST_F(HandleCommandsTest, ReleaseEndsTheHandle) {
  Device dev;
  const uint32_t h = dev.Create();
  // Taken after Create, so that the release has to bring the count down by exactly one: no import
  // or merge refers to the object.
  const int objects = driver::LiveObjectCount();
  int err = 0;
  EXPECT_EQ(dev.Release(h, &err), 0);
  EXPECT_EQ(driver::LiveObjectCount(), objects - 1);
  // -1000 is what StatusOf gives for a handle that names nothing; 0 would mean an object that is
  // still pending.
  EXPECT_EQ(dev.StatusOf(h), -1000);
  EXPECT_EQ(dev.Release(h, &err), -1);
  EXPECT_EQ(err, ENOENT);
}

// A handle that the client does not own fails every handle command the same way.
struct ForeignCase {
  // Becomes the suffix of the generated test name, so it must be unique in the suite and made of
  // characters gtest accepts there.
  const char* name;
  uint32_t cmd;  // command sent with the handle
};
// gtest prints the parameter of a failing case through this operator; without it the struct would
// appear as raw bytes.
std::ostream& operator<<(std::ostream& os, const ForeignCase& c) {
  return os << c.name;
}

class ForeignHandleTest : public DriverTest, public ::testing::WithParamInterface<ForeignCase> {
 protected:
  // Sends the case's command naming `h`; returns errno.
  int SendWith(Device& dev, uint32_t h) {
    // Stays 0 when no branch below matches, so a command added to the suite without its own branch
    // fails the ENOENT check instead of passing unnoticed.
    int err = 0;
    int32_t status;
    uint32_t merged;
    int fd;
    switch (GetParam().cmd) {
      case kRelease:
        dev.Release(h, &err);
        break;
      case kSignal:
        dev.Signal(h, kSuccess, &err);
        break;
      case kWait:
        // The time-out is 0 so that a handle accepted by mistake comes back at once instead of
        // blocking the test.
        dev.Wait(h, 0, &status, &err);
        break;
      case kGetStatus:
        dev.Status(h, &status, &err);
        break;
      case kGetFd:
        dev.GetFd(h, &fd, &err);
        break;
      case kRegister:
        dev.Register(h, 1, 1, 0, &err);
        break;
      case kMerge:
        // The handle is the sole member of the list, so the error can only come from looking up
        // that member.
        dev.Merge({h}, &merged, &err);
        break;
    }
    return err;
  }
};

TEST_P(ForeignHandleTest, Fails) {
  Device mine, other;
  const uint32_t released = mine.Create();
  ASSERT_EQ(mine.Release(released), 0);
  const uint32_t foreign = other.Create();
  // Zero, a released handle, another client's live handle and a very high number have to be
  // indistinguishable to the caller.
  for (uint32_t h : {0u, released, foreign, 0xFFFFFFF0u}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(SendWith(mine, h), ENOENT);
  }
  // The other client's object is still pending, which shows that the Signal case did not reach it
  // through the wrong client.
  EXPECT_EQ(other.StatusOf(foreign), 0);
}

// The last argument replaces gtest's default index with the case name, giving
// Commands/ForeignHandleTest.Fails/Release and so on.
INSTANTIATE_TEST_SUITE_P(
    Commands, ForeignHandleTest,
    ::testing::Values(ForeignCase{"Release", kRelease}, ForeignCase{"Signal", kSignal},
                      ForeignCase{"Wait", kWait}, ForeignCase{"GetStatus", kGetStatus},
                      ForeignCase{"GetFd", kGetFd}, ForeignCase{"Register", kRegister},
                      ForeignCase{"MergeMember", kMerge}),
    [](const auto& info) { return std::string(info.param.name); });

// Running out of time is not a failed call: Wait returns 0 and the time-out arrives in the result
// word, also for a time-out of 0.
TEST_F(HandleCommandsTest, WaitTimesOutWithMinus110) {
  Device dev;
  const uint32_t h = dev.Create();
  for (uint64_t timeout : {0ull, 1ull, 20ull}) {
    SCOPED_TRACE(timeout);
    int32_t result = 0;
    EXPECT_EQ(dev.Wait(h, timeout, &result), 0);
    EXPECT_EQ(result, kTimedOut);
  }
}

// A time-out of 0 is enough here, because a status that is already set takes precedence over the
// expired time.
TEST_F(HandleCommandsTest, WaitReturnsTheStatusOfASignalledObject) {
  Device dev;
  const uint32_t h = dev.Create();
  ASSERT_EQ(dev.Signal(h, 4), 0);
  int32_t result = 0;
  EXPECT_EQ(dev.Wait(h, 0, &result), 0);
  EXPECT_EQ(result, 4);
}

TEST_F(HandleCommandsTest, SignalFromAnotherClientWakesAWaiter) {
  Device a, b;
  const uint32_t h = a.Create();
  uint32_t imported = 0;
  ASSERT_EQ(b.ImportOne(h, &imported), 0);
  int32_t result = 0;
  // Starts at -1, so that the 0 seen after the join can only come from a finished wait. Both
  // variables are written by the waiter and read after the join, so they need no lock.
  int ret = -1;
  // With the largest possible time-out only the signal ends the wait. The signal may come before
  // or after the wait begins, and both orders have to give 66.
  std::thread waiter([&] { ret = b.Wait(imported, ~0ull, &result); });
  ASSERT_EQ(a.Signal(h, 66), 0);
  waiter.join();
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(result, 66);
}

// The blocked wait ends only with the signal after the loop, so a driver that held a lock needed
// by create, signal or release while waiting would hang here.
TEST_F(HandleCommandsTest, CommandsGoOnWhileAnotherThreadWaits) {
  Device dev;
  const uint32_t blocked = dev.Create();
  int32_t result = 0;
  std::thread waiter([&] { dev.Wait(blocked, ~0ull, &result); });
  for (int i = 0; i < 100; ++i) {
    const uint32_t h = dev.Create();
    ASSERT_EQ(dev.Signal(h, kSuccess), 0);
    ASSERT_EQ(dev.Release(h), 0);
  }
  ASSERT_EQ(dev.Signal(blocked, kSuccess), 0);
  waiter.join();
  EXPECT_EQ(result, kSuccess);
}

struct MergeCase {
  const char* name;
  std::vector<uint32_t> statuses;  // status each member is signalled with, in member order
  std::vector<size_t> order;       // the order the members are signalled in
  int32_t merged;                  // the merged object's status at the end
};
std::ostream& operator<<(std::ostream& os, const MergeCase& c) {
  return os << c.name;
}

class MergeTest : public DriverTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeTest, SignalledWhenAllMembersAre) {
  const MergeCase& c = GetParam();
  Device dev;
  std::vector<uint32_t> members;
  for (size_t i = 0; i < c.statuses.size(); ++i) members.push_back(dev.Create());
  uint32_t merged = 0;
  ASSERT_EQ(dev.Merge(members, &merged), 0);
  ASSERT_NE(merged, 0u);
  for (size_t i = 0; i < c.order.size(); ++i) {
    // Checked before each signal, so the merged object is seen pending with none, some and all but
    // one of its members signalled.
    EXPECT_EQ(dev.StatusOf(merged), 0) << "before member " << c.order[i];
    // The same index picks the member and its status, so a member gets its own status whatever the
    // sequence: the order {2, 1, 0} with statuses {2, 70, 5} sends 5, then 70, then 2.
    ASSERT_EQ(dev.Signal(members[c.order[i]], c.statuses[c.order[i]]), 0);
  }
  EXPECT_EQ(dev.StatusOf(merged), c.merged);
}

// Member order decides the merged status, not the order of arrival. With {2, 70, 5} signalled from
// last to first, 5 arrives first but 70 stands earlier in the list and wins; 2 is kSuccess and
// comes out only when no member failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTest,
    ::testing::Values(MergeCase{"One", {2}, {0}, 2},
                      MergeCase{"AllSucceed", {2, 2, 2}, {2, 0, 1}, 2},
                      MergeCase{"FirstFailureInMemberOrder", {2, 70, 5}, {2, 1, 0}, 70},
                      MergeCase{"FailureFirst", {3, 2}, {1, 0}, 3},
                      MergeCase{"Cancelled", {2, 4}, {0, 1}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// No member signal follows these merges, so each merge has to work out the status itself from what
// its members already hold.
TEST_F(HandleCommandsTest, MergeOfSignalledMembersIsSignalledAtOnce) {
  Device dev;
  const uint32_t a = dev.Create(), b = dev.Create();
  ASSERT_EQ(dev.Signal(a, kSuccess), 0);
  ASSERT_EQ(dev.Signal(b, 80), 0);
  uint32_t merged = 0, twice = 0, nested = 0;
  ASSERT_EQ(dev.Merge({a, b}, &merged), 0);
  EXPECT_EQ(dev.StatusOf(merged), 80);
  // A member may be listed twice; the duplicate counts as signalled along with the first.
  ASSERT_EQ(dev.Merge({a, a}, &twice), 0);
  EXPECT_EQ(dev.StatusOf(twice), kSuccess);
  // A merged object can itself be a member, so the 80 of b is carried through two levels.
  ASSERT_EQ(dev.Merge({twice, merged}, &nested), 0);
  EXPECT_EQ(dev.StatusOf(nested), 80);
}

TEST_F(HandleCommandsTest, MergeKeepsReleasedMembersAlive) {
  Device a, b;
  const uint32_t member = a.Create();
  uint32_t merged = 0, imported = 0;
  ASSERT_EQ(a.Merge({member}, &merged), 0);
  // Imported before the release below, because this handle is what the object is signalled through
  // afterwards.
  ASSERT_EQ(b.ImportOne(member, &imported), 0);
  ASSERT_EQ(a.Release(member), 0);
  ASSERT_EQ(b.Signal(imported, kSuccess), 0);
  EXPECT_EQ(a.StatusOf(merged), kSuccess);
}

TEST_F(HandleCommandsTest, MergeFailures) {
  Device dev;
  const uint32_t h = dev.Create();
  // Compared only after all four failures, so an object left behind by any of them shows up at the
  // end.
  const int objects = driver::LiveObjectCount();
  uint32_t merged = 0;
  int err = 0;
  EXPECT_EQ(dev.Merge({}, &merged, &err), -1);
  EXPECT_EQ(err, EINVAL);
  EXPECT_EQ(dev.Merge({h, h + 1000000}, &merged, &err), -1);
  EXPECT_EQ(err, ENOENT);
  Bytes<24> nullList;
  // Offset 8 is the member count. The list address at offset 0 is left null, so two members are
  // announced and none can be read.
  nullList.Put32(8, 2);
  EXPECT_EQ(dev.Send(kMerge, nullList, &err), -1);
  EXPECT_EQ(err, EFAULT);
  std::vector<uint32_t> list{h};
  Bytes<24> reserved;
  reserved.Put64(0, reinterpret_cast<uintptr_t>(list.data()));
  reserved.Put32(8, 1);
  // Offset 20 is the reserved word. List and count are valid, so this word alone accounts for the
  // EINVAL.
  reserved.Put32(20, 1);
  EXPECT_EQ(dev.Send(kMerge, reserved, &err), -1);
  EXPECT_EQ(err, EINVAL);
  EXPECT_EQ(driver::LiveObjectCount(), objects);
}

TEST_F(HandleCommandsTest, GetFdOutlivesTheHandle) {
  Device a, b;
  const uint32_t h = a.Create();
  uint32_t imported = 0;
  ASSERT_EQ(b.ImportOne(h, &imported), 0);
  // Taken once both devices are open, so the one extra descriptor below is the one GetFd made.
  const int descriptors = driver::OpenDescriptorCount();
  int fd = -1;
  ASSERT_EQ(a.GetFd(h, &fd), 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(driver::OpenDescriptorCount(), descriptors + 1);
  EXPECT_FALSE(Readable(fd));
  // With h gone, b's import is the remaining way to signal the object. The descriptor has to
  // follow the object, not the handle it was made from.
  ASSERT_EQ(a.Release(h), 0);
  ASSERT_EQ(b.Signal(imported, kSuccess), 0);
  EXPECT_TRUE(Readable(fd));
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(driver::OpenDescriptorCount(), descriptors);
}

TEST_F(HandleCommandsTest, GetFdWakesAPollerAndStaysReadable) {
  Device dev;
  const uint32_t h = dev.Create();
  int fd = -1;
  ASSERT_EQ(dev.GetFd(h, &fd), 0);
  // The signal races with the poll below, and either order has to end with a readable descriptor.
  std::thread signaller([&] { dev.Signal(h, kSuccess); });
  EXPECT_TRUE(Readable(fd, -1));
  signaller.join();
  EXPECT_TRUE(Readable(fd));
  char buf[8];
  errno = 0;
  // A read is refused and takes nothing away: being readable reflects the signalled object, so it
  // still holds afterwards.
  EXPECT_EQ(read(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(Readable(fd));
  Envelope env{kGetStatus, 16, 0, 0, 0};
  // The descriptor stands for an object, not for a client, so it does not take the driver's
  // request and answers ENOTTY.
  EXPECT_EQ(ioctl(fd, kVornIoctl, &env), -1);
  EXPECT_EQ(errno, ENOTTY);
  // A descriptor made after the signal has to be readable from the start, and it gets a number of
  // its own while the first is open.
  int late = -1;
  ASSERT_EQ(dev.GetFd(h, &late), 0);
  EXPECT_NE(late, fd);
  EXPECT_TRUE(Readable(late));
  EXPECT_EQ(close(late), 0);
  EXPECT_EQ(close(fd), 0);
}

}  // namespace
}  // namespace vorn_driver_test
