// SPDX-License-Identifier: Apache-2.0
// Description: many threads at once on one descriptor and across clients, while another
// thread polls and reads; every registration ends in exactly one record.
#include <atomic>
#include <thread>
#include <vector>

#include "driver_device.h"

namespace vorn_driver_test {
namespace {

// The parameter is the number of worker threads.
class StressTest : public DriverTest, public ::testing::WithParamInterface<int> {};

TEST_P(StressTest, ThreadsShareOneDescriptor) {
  const int threads = GetParam();
  constexpr int kRounds = 300;
  Device dev;
  std::atomic<int> expected{0};
  std::atomic<bool> done{false};
  std::atomic<int> records{0};
  std::thread reader([&] {
    Record r;
    // Both conditions are needed: done means that expected has its final value, and the comparison
    // means that the queue is drained. Leaving on done alone would miss records still queued.
    while (!done.load() || records.load() < expected.load()) {
      if (!dev.Pending(10)) continue;
      while (dev.Read(&r) == 40) {
        EXPECT_EQ(r.Get32(4), static_cast<uint32_t>(kSuccess));
        records.fetch_add(1);
      }
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const uint32_t h = dev.Create();
        ASSERT_NE(h, 0u);
        // Thread number in the upper half, round in the lower: thread 1 in round 5 uses
        // 0x100000005, so no two registrations share a cookie.
        const uint64_t cookie = (static_cast<uint64_t>(t) << 32) | i;
        // Raised before the registration, so expected is never below the number of records the
        // reader can have seen.
        expected.fetch_add(1);
        ASSERT_EQ(dev.Register(h, cookie, 1, 0), 0);
        ASSERT_EQ(dev.Signal(h, kSuccess), 0);
        int32_t result = 0;
        ASSERT_EQ(dev.Wait(h, 1000, &result), 0);
        ASSERT_EQ(result, kSuccess);
        ASSERT_EQ(dev.StatusOf(h), kSuccess);
        // The handle may go before the reader has taken the record, which has to arrive all the
        // same.
        ASSERT_EQ(dev.Release(h), 0);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set after the joins, when no worker can raise expected any more.
  done.store(true);
  reader.join();
  // Two threads make 600 records and eight make 2400; a duplicate would push the count above that.
  EXPECT_EQ(records.load(), threads * kRounds);
}

TEST_P(StressTest, SignalsCrossClients) {
  const int threads = GetParam();
  constexpr int kRounds = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      Device owner, waiter;
      for (int i = 0; i < kRounds; ++i) {
        const uint32_t h = owner.Create();
        uint32_t imported = 0, merged = 0;
        ASSERT_EQ(waiter.ImportOne(h, &imported), 0);
        ASSERT_EQ(waiter.Merge({imported}, &merged), 0);
        // Odd rounds have no time-out and even ones a long one, so the signal also has to settle
        // registrations with a running timer. It arrives through an import and a merge.
        ASSERT_EQ(waiter.Register(merged, i + 1, 1, i % 2 ? 0 : 100000), 0);
        std::thread signaller([&] { owner.Signal(h, 80); });
        int32_t result = 0;
        ASSERT_EQ(waiter.Wait(merged, ~0ull, &result), 0);
        signaller.join();
        EXPECT_EQ(result, 80);
        Record r;
        // Each round takes its own record, so the cookie check in the next round cannot meet an
        // old one.
        ASSERT_TRUE(waiter.Pending(-1));
        ASSERT_EQ(waiter.Read(&r), 40);
        EXPECT_EQ(r.Get64(8), static_cast<uint64_t>(i + 1));
        ASSERT_EQ(owner.Release(h), 0);
        ASSERT_EQ(waiter.Release(imported), 0);
        ASSERT_EQ(waiter.Release(merged), 0);
      }
    });
  }
  for (auto& w : workers) w.join();
}

TEST_P(StressTest, OpenAndCloseWhileOthersCommand) {
  const int threads = GetParam();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([] {
      for (int i = 0; i < 100; ++i) {
        Device dev;
        ASSERT_TRUE(dev.ok());
        const uint32_t h = dev.Create();
        // One registration has a time-out and the other none. Even rounds close the device without
        // a signal; odd rounds close it with records left unread.
        ASSERT_EQ(dev.Register(h, 1, 1, 50), 0);
        ASSERT_EQ(dev.Register(h, 2, 1, 0), 0);
        if (i % 2) {
          ASSERT_EQ(dev.Signal(h, kSuccess), 0);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
}

INSTANTIATE_TEST_SUITE_P(Threads, StressTest, ::testing::Values(2, 8));

}  // namespace
}  // namespace vorn_driver_test
