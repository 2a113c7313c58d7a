// SPDX-License-Identifier: Apache-2.0
// Description: the module's per-client bounds at their edge, the time-out from which a
// registration never expires, and lookups that crafted cookies cannot confuse. Prints the
// figures of the long interrupt-free stretches these once made ("figure ..." lines).
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "driver_device.h"

namespace vorn_kernel_test {
namespace {

using vorn_driver_test::Device;
using vorn_driver_test::Record;
using vorn_driver_test::driver::Counter;

constexpr uint32_t kClientRegistrations = 65536;

void PinToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The longest a 100 µs sleep on `cpu` overslept while `work` ran there: how long the CPU
// could neither take its timer interrupt nor switch to the sleeper.
template <typename Work>
long MaxOversleepUs(int cpu, Work work) {
  std::atomic<bool> stop{false};
  long worst = 0;
  std::thread sleeper([&] {
    PinToCpu(cpu);
    sched_param sp{sched_get_priority_min(SCHED_FIFO)};
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    while (!stop.load()) {
      timespec t0, t1, d{0, 100000};
      clock_gettime(CLOCK_MONOTONIC, &t0);
      clock_nanosleep(CLOCK_MONOTONIC, 0, &d, nullptr);
      clock_gettime(CLOCK_MONOTONIC, &t1);
      const long us = (t1.tv_sec - t0.tv_sec) * 1000000 + (t1.tv_nsec - t0.tv_nsec) / 1000 - 100;
      worst = std::max(worst, us);
    }
  });
  cpu_set_t was;
  pthread_getaffinity_np(pthread_self(), sizeof was, &was);
  PinToCpu(cpu);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  work();
  stop = true;
  sleeper.join();
  pthread_setaffinity_np(pthread_self(), sizeof was, &was);
  return worst;
}

long ElapsedUs(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - since)
                               .count());
}

TEST(BoundsTest, ClientHoldsExactlyItsRegistrationBound) {
  const int before = Counter("registrations");
  {
    Device dev;
    ASSERT_TRUE(dev.ok());
    const uint32_t h = dev.Create();
    for (uint32_t i = 0; i < kClientRegistrations; ++i) {
      ASSERT_EQ(dev.Register(h, i + 1, 0, 0), 0) << "registration " << i;
    }
    int err = 0;
    EXPECT_EQ(dev.Register(h, kClientRegistrations + 1, 0, 0, &err), -1);
    EXPECT_EQ(err, ENOSPC);
    // Queued records count too: the signal frees no room.
    long signal_us = 0;
    const long oversleep_us = MaxOversleepUs(0, [&] {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(dev.Signal(h, 70), 0);
      signal_us = ElapsedUs(start);
    });
    // The same sleeper beside a CPU that only sleeps: what the guest itself adds.
    const long idle_us =
        MaxOversleepUs(0, [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    std::printf("figure signal-65536-armed signal_us %ld max_oversleep_us %ld idle_us %ld\n",
                signal_us, oversleep_us, idle_us);
    EXPECT_EQ(dev.Register(h, kClientRegistrations + 1, 0, 0, &err), -1);
    EXPECT_EQ(err, ENOSPC);
    Record r;
    ASSERT_EQ(dev.Read(&r), 40);
    EXPECT_EQ(r.Get32(4), 70u);
    EXPECT_EQ(dev.Register(h, kClientRegistrations + 1, 0, 0), 0);
    const long close_oversleep_us = MaxOversleepUs(0, [&] { dev.Close(); });
    std::printf("figure close-65536-queued max_oversleep_us %ld\n", close_oversleep_us);
  }
  EXPECT_EQ(Counter("registrations"), before);
}

// Time-outs from 2^43 ms on never expire, so they take no timer.
TEST(BoundsTest, ForeverTimeoutArmsNoTimer) {
  struct Case {
    uint64_t timeout;
    int timers;
  };
  const Case cases[] = {{(1ull << 43) - 1, 1}, {1ull << 43, 0}, {~0ull, 0}, {0, 0}};
  Device dev;
  ASSERT_TRUE(dev.ok());
  const uint32_t h = dev.Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    const int timers = Counter("timers");
    ASSERT_EQ(dev.Register(h, 7, 0, c.timeout), 0);
    EXPECT_EQ(Counter("timers"), timers + c.timers);
    ASSERT_EQ(dev.Deregister(h, 7), 0);
    EXPECT_EQ(Counter("timers"), timers);
  }
}

// Cookies whose multiplicative hash is the same in every bit: each still its own registration.
TEST(BoundsTest, CraftedCookiesStayDistinct) {
  constexpr int kCount = 20000;
  constexpr uint64_t kGolden = 0x61C8864680B583EBull;
  uint64_t inverse = kGolden;  // Newton's iteration for the inverse modulo 2^64
  for (int i = 0; i < 5; ++i) inverse *= 2 - kGolden * inverse;
  ASSERT_EQ(kGolden * inverse, 1u);
  long us[2] = {0, 0};
  for (int crafted = 0; crafted < 2; ++crafted) {
    Device dev;
    ASSERT_TRUE(dev.ok());
    const uint32_t h = dev.Create();
    auto cookie = [&](uint64_t i) { return crafted ? i * inverse : i; };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= kCount; ++i) {
      ASSERT_EQ(dev.Register(h, cookie(i), i, 0), 0) << i;
    }
    us[crafted] = ElapsedUs(start);
    int err = 0;
    EXPECT_EQ(dev.Register(h, cookie(kCount / 2), 0, 0, &err), -1);
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(dev.Deregister(h, cookie(kCount + 1), &err), -1);
    EXPECT_EQ(err, ENOENT);
    for (int i = 1; i <= kCount; i += 2) {
      ASSERT_EQ(dev.Deregister(h, cookie(i)), 0) << i;
    }
    ASSERT_EQ(dev.Signal(h, 70), 0);
    Record r;
    for (int i = 2; i <= kCount; i += 2) {
      ASSERT_EQ(dev.Read(&r), 40);
    }
    EXPECT_EQ(dev.Read(&r), 0);
  }
  std::printf("figure register-20000 plain_us %ld crafted_us %ld\n", us[0], us[1]);
}

}  // namespace
}  // namespace vorn_kernel_test
