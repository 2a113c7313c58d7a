// SPDX-License-Identifier: Apache-2.0
// Description: many threads work on objects of one session at once, each creating, signalling,
// waiting on, querying and releasing objects, with every result checked.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "handle_test_util.h"
#include "platform_testing/controls.h"

namespace handles_test {
namespace {

constexpr int kRounds = 50;

class HandleStressTest : public HandleTest, public ::testing::WithParamInterface<int> {
 protected:
  // One worker's rounds; each thread signals with its own custom status.
  void Work(int worker) {
    const auto status = static_cast<vorn_signal_status>(VORN_SIGNAL_CUSTOM_MIN + worker);
    for (int round = 0; round < kRounds; ++round) {
      uint32_t h = 0;
      vorn_create_params params{"stress", &h, 0, 0};
      ASSERT_EQ(vorn_create(session(), &params), 0);
      ASSERT_NE(h, 0u);
      EXPECT_EQ(vorn_signal(session(), h, status), 0);
      EXPECT_EQ(vorn_wait(session(), h, kLongTimeout), status);
      EXPECT_EQ(vorn_get_status(session(), h), status);
      EXPECT_EQ(vorn_release(session(), h), 0);
    }
  }
};

TEST_P(HandleStressTest, ThreadsShareOneSession) {
  const vorn_test::ResourceSnapshot before;
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int worker = 0; worker < GetParam(); ++worker) {
    workers.emplace_back([this, worker, &go] {
      while (!go.load()) std::this_thread::yield();
      Work(worker);
    });
  }
  go.store(true);
  for (std::thread& worker : workers) worker.join();
  // A joined thread may stay listed for a moment.
  EXPECT_EQ(platform_testing::SettleProcessThreadCount(before.threads()), before.threads());
  EXPECT_EQ(platform_testing::ProcessDescriptorCount(), before.descriptors());
  EXPECT_EQ(platform_testing::LiveTrackedBlocks(), before.blocks());
}

INSTANTIATE_TEST_SUITE_P(Threads, HandleStressTest, ::testing::Values(2, 8));

}  // namespace
}  // namespace handles_test
