// SPDX-License-Identifier: Apache-2.0
// Description: the library's public calls against the kernel module: waits ended from
// another thread, merges, descriptors, asynchronous waits and their cancellation, time-outs
// and import between two sessions.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "callback_recorder.h"
#include "driver_device.h"
#include "session.h"
#include "vorn.h"

namespace vorn_kernel_test {
namespace {

using vorn_driver_test::driver::Counter;
using vorn_test::CallbackRecorder;
using vorn_test::CreateObject;
using vorn_test::Session;

// Runs the library in-process against the live driver, with one or two sessions per test and
// callbacks gathered in a lock-guarded list. Status words carry the results: 0 is pending, 2 is
// plain success, -110 is a time-out, and other numbers such as 70 come back as they were
// signalled. Sessions are locals of the test body, so they close before the fixture's TearDown
// compares the module's counters with those read in SetUp. Blocking waits are bounded to ten
// seconds, so a lost wake-up fails a test instead of hanging it.
constexpr unsigned long kLong = 10000;

// Every test leaves the module holding what it held before.
class LibraryKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    objects_ = Counter("objects");
    clients_ = Counter("clients");
    ASSERT_GE(objects_, 0) << "the module's counters are not readable";
  }
  void TearDown() override {
    EXPECT_EQ(Counter("objects"), objects_);
    EXPECT_EQ(Counter("clients"), clients_);
    // Compared with zero, not with a snapshot, so nothing else may have a wait registered on the
    // module.
    EXPECT_EQ(Counter("registrations"), 0);
  }

 private:
  int objects_ = 0;
  int clients_ = 0;
};

TEST_F(LibraryKernelTest, WaitEndsWhenAnotherThreadSignals) {
  Session s;
  ASSERT_NE(s.get(), nullptr);
  const uint32_t h = CreateObject(s.get());
  ASSERT_NE(h, 0u);
  int32_t result = 0;
  std::thread waiter([&] { result = vorn_wait(s.get(), h, kLong); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(vorn_signal(s.get(), h, static_cast<vorn_signal_status>(70)), 0);
  waiter.join();
  EXPECT_EQ(result, 70);
  EXPECT_EQ(vorn_get_status(s.get(), h), 70);
  EXPECT_EQ(vorn_wait(s.get(), h, 0), 70);
  EXPECT_EQ(vorn_release(s.get(), h), 0);
}

TEST_F(LibraryKernelTest, WaitTimesOutAndSecondSignalFails) {
  Session s;
  const uint32_t h = CreateObject(s.get());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vorn_wait(s.get(), h, 50), -110);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_EQ(vorn_wait(s.get(), h, 0), -110);
  EXPECT_EQ(vorn_signal(s.get(), h, VORN_SIGNAL_SUCCESS), 0);
  EXPECT_EQ(vorn_signal(s.get(), h, VORN_SIGNAL_SUCCESS), -1);
  EXPECT_EQ(vorn_release(s.get(), h), 0);
  EXPECT_EQ(vorn_release(s.get(), h), -1);
}

TEST_F(LibraryKernelTest, MergeCompletesWithFirstFailureInMemberOrder) {
  Session s;
  uint32_t members[] = {CreateObject(s.get()), CreateObject(s.get()), CreateObject(s.get())};
  uint32_t merged = 0;
  vorn_merge_params p{members, 0, 3, &merged};
  ASSERT_EQ(vorn_merge(s.get(), &p), 0);
  EXPECT_EQ(vorn_get_status(s.get(), merged), 0);
  EXPECT_EQ(vorn_signal(s.get(), members[2], static_cast<vorn_signal_status>(80)), 0);
  EXPECT_EQ(vorn_signal(s.get(), members[0], VORN_SIGNAL_SUCCESS), 0);
  EXPECT_EQ(vorn_get_status(s.get(), merged), 0);
  EXPECT_EQ(vorn_signal(s.get(), members[1], static_cast<vorn_signal_status>(90)), 0);
  EXPECT_EQ(vorn_wait(s.get(), merged, kLong), 90);
  for (uint32_t h : members) EXPECT_EQ(vorn_release(s.get(), h), 0);
  EXPECT_EQ(vorn_release(s.get(), merged), 0);
}

TEST_F(LibraryKernelTest, DescriptorPollsReadableOnceSignalledAndOutlivesTheHandle) {
  Session s;
  const uint32_t h = CreateObject(s.get());
  const int fd = vorn_get_fd(s.get(), h);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vorn_signal(s.get(), h, VORN_SIGNAL_SUCCESS);
  });
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_TRUE(p.revents & POLLIN);
  signaller.join();
  EXPECT_EQ(vorn_release(s.get(), h), 0);
  EXPECT_EQ(Counter("fence_files"), 1);
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(Counter("fence_files"), 0);
}

TEST_F(LibraryKernelTest, AsyncWaitCallsBackWithTheStatus) {
  Session s;
  const uint32_t done = CreateObject(s.get());
  const uint32_t later = CreateObject(s.get());
  EXPECT_EQ(vorn_signal(s.get(), done, static_cast<vorn_signal_status>(66)), 0);
  CallbackRecorder calls;
  vorn_callback_params a = calls.Params(done);
  vorn_callback_params b = calls.Params(later, kLong);
  ASSERT_EQ(vorn_async_wait(s.get(), &a), 0);
  ASSERT_EQ(vorn_async_wait(s.get(), &b), 0);
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_EQ(vorn_signal(s.get(), later, VORN_SIGNAL_SUCCESS), 0);
  ASSERT_TRUE(calls.WaitFor(2));
  const auto seen = calls.Calls();
  EXPECT_EQ(seen[0].handle, done);
  EXPECT_EQ(seen[0].status, 66);
  EXPECT_EQ(seen[1].handle, later);
  EXPECT_EQ(seen[1].status, 2);
  EXPECT_EQ(vorn_release(s.get(), done), 0);
  EXPECT_EQ(vorn_release(s.get(), later), 0);
}

TEST_F(LibraryKernelTest, AsyncWaitTimesOutAndCancelRunsTheCancelCallback) {
  Session s;
  const uint32_t h = CreateObject(s.get());
  CallbackRecorder fired, cancelled;
  vorn_callback_params t = fired.Params(h, 30);
  ASSERT_EQ(vorn_async_wait(s.get(), &t), 0);
  ASSERT_TRUE(fired.WaitFor(1));
  EXPECT_EQ(fired.first().status, -110);
  vorn_callback_params c = cancelled.Params(h);
  ASSERT_EQ(vorn_async_wait(s.get(), &c), 0);
  EXPECT_EQ(vorn_cancel_async_wait(s.get(), &c), 0);
  ASSERT_TRUE(cancelled.WaitFor(1));
  EXPECT_TRUE(cancelled.first().cancelled);
  EXPECT_EQ(cancelled.first().status, VORN_SIGNAL_CANCELLED);
  EXPECT_EQ(vorn_signal(s.get(), h, VORN_SIGNAL_SUCCESS), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cancelled.count(), 1u);
  EXPECT_EQ(vorn_release(s.get(), h), 0);
}

TEST_F(LibraryKernelTest, ImportSharesAnObjectBetweenSessions) {
  Session a("importer-a"), b("importer-b");
  uint32_t fence = CreateObject(a.get()), second = CreateObject(a.get());
  uint32_t mine = 0;
  vorn_import_params one{};
  one.type = VORN_IMPORT_INDV;
  one.indv = vorn_import_element{&mine, 0, &fence};
  ASSERT_EQ(vorn_import(b.get(), &one), 0);
  ASSERT_NE(mine, 0u);
  EXPECT_NE(mine, fence);
  uint32_t got[2] = {};
  vorn_import_element list[2] = {{&got[0], 0x4, &fence}, {&got[1], 0, &second}};
  vorn_import_params arr{};
  arr.type = VORN_IMPORT_ARR;
  arr.arr.list = list;
  arr.arr.num_objs = 2;
  ASSERT_EQ(vorn_import(b.get(), &arr), 0);
  EXPECT_NE(got[0], 0u);
  EXPECT_NE(got[1], 0u);
  EXPECT_EQ(vorn_release(a.get(), fence), 0);
  EXPECT_EQ(vorn_signal(b.get(), mine, static_cast<vorn_signal_status>(77)), 0);
  EXPECT_EQ(vorn_wait(b.get(), got[0], 0), 77);
  EXPECT_EQ(vorn_get_status(a.get(), second), 0);
  EXPECT_EQ(vorn_signal(b.get(), got[1], VORN_SIGNAL_SUCCESS), 0);
  EXPECT_EQ(vorn_get_status(a.get(), second), 2);
}

}  // namespace
}  // namespace vorn_kernel_test
