// SPDX-License-Identifier: Apache-2.0
// Description: the model's per-client handle maps under threads: handles of concurrent
// creators are never issued twice, a client holds many handles while others look them up,
// and close races the commands and imports on its handles.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "driver_device.h"

namespace vorn_driver_test {
namespace {

using HandleTableTest = DriverTest;

// Many threads on two clients, each creating and releasing.
TEST_F(HandleTableTest, HandlesOfConcurrentCreatorsAreNeverIssuedTwice) {
  constexpr int kThreads = 12;
  constexpr int kRounds = 300;
  Device clients[2];
  ASSERT_TRUE(clients[0].ok() && clients[1].ok());
  std::vector<std::vector<uint32_t>> issued(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Device& dev = clients[t % 2];
      for (int i = 0; i < kRounds; ++i) {
        const uint32_t h = dev.Create();
        ASSERT_NE(h, 0u);
        issued[t].push_back(h);
        ASSERT_EQ(dev.Release(h), 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& handles : issued) {
    for (uint32_t h : handles) EXPECT_TRUE(all.insert(h).second) << h << " issued twice";
  }
}

// A counter moved near its end wraps and comes round to the numbers of live handles of another
// client: true when it passed over every one of them.
bool WrappedCounterPassesOverLiveHandles() {
  Device owner, other;
  vorn_model::MoveHandleCounter(0);
  std::set<uint32_t> live;
  std::thread([&] {
    for (int i = 0; i < 64; ++i) live.insert(owner.Create());
  }).join();
  vorn_model::MoveHandleCounter(0u - 64);
  bool wrapped = false, reissued = false;
  std::thread([&] {
    for (int i = 0; i < 128; ++i) {
      const uint32_t h = other.Create();
      wrapped = wrapped || (h != 0 && h < (1u << 31));
      reissued = reissued || live.count(h) != 0;
    }
  }).join();
  return live.count(0) == 0 && wrapped && !reissued;  // 0: a create failed
}

// In a child process, since the counter does not go back.
TEST_F(HandleTableTest, WrappedCounterPassesOverLiveHandles) {
  EXPECT_EXIT(_exit(WrappedCounterPassesOverLiveHandles() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// One thread keeps adding handles that readers look up meanwhile; then every third handle
// goes.
TEST_F(HandleTableTest, ManyHandlesOfOneClient) {
  Device dev;
  ASSERT_TRUE(dev.ok());
  std::vector<uint32_t> handles;
  for (int i = 0; i < 64; ++i) handles.push_back(dev.Create());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        for (int i = 0; i < 64; ++i) ASSERT_EQ(dev.StatusOf(handles[i]), 0);
      }
    });
  }
  std::vector<uint32_t> more;
  for (int i = 0; i < 3000; ++i) more.push_back(dev.Create());
  done = true;
  for (auto& r : readers) r.join();
  handles.insert(handles.end(), more.begin(), more.end());

  for (size_t i = 0; i < handles.size(); i += 3) ASSERT_EQ(dev.Release(handles[i]), 0);
  for (size_t i = 0; i < handles.size(); ++i) {
    SCOPED_TRACE(i);
    int32_t status = 0;
    int err = 0;
    if (i % 3 == 0) {
      EXPECT_EQ(dev.Status(handles[i], &status, &err), -1);
      EXPECT_EQ(err, ENOENT);
    } else {
      EXPECT_EQ(dev.Signal(handles[i], kSuccess), 0);
      EXPECT_EQ(dev.StatusOf(handles[i]), kSuccess);
    }
  }
}

// Close while threads create, signal and release on the client and another imports one of
// its handles: nothing the client made outlives the close, and every import that succeeded
// got a live object.
TEST_F(HandleTableTest, CloseRacesCommandsAndImportsOnItsHandles) {
  constexpr int kCreators = 8;
  Device importer;
  ASSERT_TRUE(importer.ok());
  const int objects = driver::LiveObjectCount();
  for (int round = 0; round < 100; ++round) {
    Device dev;
    ASSERT_TRUE(dev.ok());
    const int fd = dev.fd();
    const uint32_t shared = dev.Create();
    ASSERT_NE(shared, 0u);
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCreators; ++t) {
      threads.emplace_back([fd, &started] {
        started.fetch_add(1);
        for (;;) {
          Bytes<88> create;
          if (SendRaw(fd, kCreate, create.data(), 88) != 0) return;
          Bytes<16> signal;
          signal.Put32(0, create.Get32(64));
          signal.Put32(4, kSuccess);
          SendRaw(fd, kSignal, signal.data(), 16);
          Bytes<68> release;
          release.Put32(64, create.Get32(64));
          SendRaw(fd, kRelease, release.data(), 68);
        }
      });
    }
    threads.emplace_back([&importer, shared, &started] {
      started.fetch_add(1);
      for (;;) {
        uint32_t h = 0;
        if (importer.ImportOne(shared, &h) != 0) return;
        EXPECT_EQ(importer.StatusOf(h), 0);
        EXPECT_EQ(importer.Release(h), 0);
      }
    });
    while (started <= kCreators) std::this_thread::yield();
    ASSERT_EQ(dev.Close(), 0);
    for (auto& t : threads) t.join();
    ASSERT_EQ(driver::LiveObjectCount(), objects) << "round " << round;
  }
}

}  // namespace
}  // namespace vorn_driver_test
