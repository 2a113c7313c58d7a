// SPDX-License-Identifier: Apache-2.0
// Description: where the module frees a released chain of merges: on its own workqueue, in
// many short runs, never as one long item on the kernel's shared workqueue.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver_device.h"
#include "tracing_files.h"

namespace vorn_kernel_test {
namespace {

using vorn_driver_test::Device;
using vorn_driver_test::driver::Counter;

TEST(WorkqueueTest, DeepMergeChainIsFreedInShortRunsOnTheModulesWorkqueue) {
  const std::string dir = TracingDir("workqueue");
  ASSERT_FALSE(dir.empty()) << "no events/workqueue under the tracing directory";
  const std::string enable = dir + "/events/workqueue/workqueue_queue_work/enable";
  const int objects = Counter("objects");
  {
    Device dev;
    ASSERT_TRUE(dev.ok());
    const uint32_t leaf = dev.Create();
    uint32_t top = leaf;
    for (int i = 0; i < 20000; ++i) {
      uint32_t next = 0;
      ASSERT_EQ(dev.Merge({top}, &next), 0) << "merge " << i;
      if (top != leaf) {
        ASSERT_EQ(dev.Release(top), 0);
      }
      top = next;
    }
    ASSERT_TRUE(WriteFile(dir + "/trace", ""));
    ASSERT_TRUE(WriteFile(enable, "1"));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Counter("objects") != objects && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(WriteFile(enable, "0"));
  ASSERT_EQ(Counter("objects"), objects);

  int on_vorn = 0;
  std::string elsewhere;
  std::ifstream trace(dir + "/trace");
  for (std::string line; std::getline(trace, line);) {
    if (line.find("function=vorn_free_work_fn ") == std::string::npos) continue;
    if (line.find(" workqueue=vorn ") != std::string::npos) {
      ++on_vorn;
    } else {
      elsewhere += line + "\n";
    }
  }
  std::printf("figure freed: a 20000-deep merge chain in %d runs\n", on_vorn);
  EXPECT_EQ(elsewhere, "");
  // Each queueing is one run; one run for the whole chain would hold a worker for seconds.
  EXPECT_GE(on_vorn, 5);
}

}  // namespace
}  // namespace vorn_kernel_test
