// SPDX-License-Identifier: Apache-2.0
// Description: tracked allocation: every tracked block is counted until freed by whichever
// standard delete form matches it, plain allocations are never counted, the count stays exact
// across threads and after many reuses of the registry, and a failed allocation yields null.
// The same test runs in the default, ASan and TSan builds: the count must be exact in each.
#include <atomic>
#include <cstdint>
#include <new>
#include <thread>
#include <vector>

#include "platform_test_support.h"
#include "system/tracked_memory.h"

namespace {

namespace pt = platform_testing;
using TrackedMemoryTest = platform_test::ControlsTest;

struct Record {
  uint32_t handle;
  void* data;
};

struct FormCase {
  char const* name;
  void* (*allocate)();     // one tracked block
  void (*release)(void*);  // frees it as the library would
};

std::ostream& operator<<(std::ostream& out, FormCase const& c) {
  return out << c.name;
}

FormCase const kForms[] = {
    {"new_Record__delete", [] { return static_cast<void*>(new (0, 0, nullptr, 0) Record{}); },
     [](void* p) { delete static_cast<Record*>(p); }},
    {"new_array__delete_array",
     [] { return static_cast<void*>(new (0, 0, nullptr, 0) unsigned char[40]); },
     [](void* p) { delete[] static_cast<unsigned char*>(p); }},
    {"operator_new__operator_delete", [] { return ::operator new(64, 0, 0, nullptr, 0); },
     [](void* p) { ::operator delete(p); }},
    {"operator_new__sized_delete", [] { return ::operator new(64, 0, 0, nullptr, 0); },
     [](void* p) { ::operator delete (p, std::size_t{64}); }},
    {"operator_new_array__sized_delete_array",
     [] { return ::operator new[](24, 0, 0, nullptr, 0); },
     [](void* p) { ::operator delete[](p, std::size_t{24}); }},
    {"zero_bytes", [] { return ::operator new(0, 0, 0, nullptr, 0); },
     [](void* p) { ::operator delete(p); }},
};

class TrackedFormTest : public TrackedMemoryTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(TrackedFormTest, CountedUntilFreed) {
  ASSERT_TRUE(pt::LiveTrackedBlocksExact()) << "frees would go unseen in this executable";
  long const before = pt::LiveTrackedBlocks();
  void* block = GetParam().allocate();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(pt::LiveTrackedBlocks(), before + 1);
  GetParam().release(block);
  EXPECT_EQ(pt::LiveTrackedBlocks(), before);
}

INSTANTIATE_TEST_SUITE_P(Forms, TrackedFormTest, ::testing::ValuesIn(kForms),
                         [](::testing::TestParamInfo<FormCase> const& info) {
                           return info.param.name;
                         });

TEST_F(TrackedMemoryTest, PlainAllocationsAreNotCounted) {
  long const before = pt::LiveTrackedBlocks();
  auto* tracked = new (0, 0, nullptr, 0) Record{};
  ASSERT_NE(tracked, nullptr);
  // Plain blocks come and go, some of them at addresses tracked blocks had before.
  for (int i = 0; i < 1000; ++i) {
    auto* plain = new Record{};
    auto* plainArray = new char[40];
    void* raw = ::operator new(16, std::nothrow);
    EXPECT_EQ(pt::LiveTrackedBlocks(), before + 1);
    delete plain;
    delete[] plainArray;
    ::operator delete(raw);
    delete new (0, 0, nullptr, 0) Record{};
  }
  EXPECT_EQ(pt::LiveTrackedBlocks(), before + 1);
  delete tracked;
  EXPECT_EQ(pt::LiveTrackedBlocks(), before);
}

TEST_F(TrackedMemoryTest, CountIsExactAcrossThreadsAndCrossThreadFrees) {
  constexpr int kThreads = 8;
  constexpr int kBlocksEach = 2000;
  long const before = pt::LiveTrackedBlocks();
  std::vector<std::vector<Record*>> blocks(kThreads);
  std::atomic<int> failed{0};
  auto const runAll = [](auto const& body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
    for (std::thread& thread : threads) thread.join();
  };
  runAll([&](int t) {
    for (int i = 0; i < kBlocksEach; ++i) {
      // Churn as well as growth.
      delete new (0, 0, nullptr, 0) Record{};
      Record* block = new (0, 0, nullptr, 0) Record{};
      if (block == nullptr) failed.fetch_add(1);
      blocks[t].push_back(block);
    }
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(pt::LiveTrackedBlocks(), before + kThreads * kBlocksEach);
  // Each thread frees the blocks another thread allocated.
  runAll([&](int t) {
    for (Record* block : blocks[(t + 1) % kThreads]) delete block;
  });
  EXPECT_EQ(pt::LiveTrackedBlocks(), before);
}

TEST_F(TrackedMemoryTest, RegistrySlotsAreReusedWithoutEnd) {
  long const before = pt::LiveTrackedBlocks();
  std::vector<void*> live;
  // Far more blocks over time than the registry has slots, a few hundred alive at once.
  for (int i = 0; i < 300000; ++i) {
    void* block = ::operator new(48, 0, 0, nullptr, 0);
    ASSERT_NE(block, nullptr) << "allocation " << i;
    live.push_back(block);
    if (live.size() == 300) {
      for (void* p : live) ::operator delete(p);
      live.clear();
    }
  }
  for (void* p : live) ::operator delete(p);
  EXPECT_EQ(pt::LiveTrackedBlocks(), before);
}

TEST_F(TrackedMemoryTest, InjectedFailureYieldsNullAndCountsNothing) {
  long const before = pt::LiveTrackedBlocks();
  pt::FailTrackedAllocation(2);
  Record* first = new (0, 0, nullptr, 0) Record{};
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(new (0, 0, nullptr, 0) Record[2], nullptr);
  EXPECT_EQ(pt::LiveTrackedBlocks(), before + 1);
  delete first;
  EXPECT_EQ(pt::LiveTrackedBlocks(), before);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLATFORM_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLATFORM_TEST_SANITIZED 1
#endif
#endif

TEST_F(TrackedMemoryTest, OversizedRequestYieldsNull) {
#ifdef PLATFORM_TEST_SANITIZED
  GTEST_SKIP() << "sanitizer allocators report oversized requests instead of returning null";
#endif
  long const before = pt::LiveTrackedBlocks();
  volatile std::size_t huge = SIZE_MAX / 2;
  EXPECT_EQ(::operator new(huge, 0, 0, nullptr, 0), nullptr);
  EXPECT_EQ(::operator new[](huge, 0, 0, nullptr, 0), nullptr);
  EXPECT_EQ(pt::LiveTrackedBlocks(), before);
}

}  // namespace
