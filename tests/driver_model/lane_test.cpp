// SPDX-License-Identifier: Apache-2.0
// Description: the lanes the model spreads its threads over, each held from a thread's first
// call until the thread ends.
#include <thread>
#include <vector>

#include "driver_device.h"

namespace vorn_driver_test {
namespace {

using LaneTest = DriverTest;

// Closes its device as the thread ends.
struct CloseAtExit {
  Device* dev = nullptr;
  ~CloseAtExit() { delete dev; }
};

// A thread gives its lane back as it ends, also when a thread-local destroyed after that (one
// made before the thread's first call) ends objects, so the lanes stay spread over the threads
// that live.
TEST_F(LaneTest, EndedThreadsGiveTheirLanesBack) {
  const std::vector<int> before = vorn_model::LaneHolderCounts();
  for (int i = 0; i < 20; ++i) {
    std::thread([] {
      static thread_local CloseAtExit closer;
      closer.dev = new Device;
      EXPECT_NE(closer.dev->Create(), 0u);
    }).join();
    std::thread([] {
      Device dev;
      EXPECT_NE(dev.Create(), 0u);
    }).join();
  }
  EXPECT_EQ(vorn_model::LaneHolderCounts(), before);
}

}  // namespace
}  // namespace vorn_driver_test
