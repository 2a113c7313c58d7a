// SPDX-License-Identifier: Apache-2.0
// Description: Mutex gives mutual exclusion between threads, and several mutexes live and die
// independently.
#include <thread>
#include <vector>

#include "platform_test_support.h"
#include "system/mutex.h"

namespace {

class MutexStressTest : public ::testing::TestWithParam<int> {};

TEST_P(MutexStressTest, CountersUnderTheLockLoseNoUpdate) {
  int const threads = GetParam();
  constexpr int kRounds = 20000;
  System::Mutex* mutex = System::Mutex::Create("Vorn cb table lock");
  ASSERT_NE(mutex, nullptr);
  // Two plain words updated together; a reader under the lock must never see them differ.
  long first = 0;
  long second = 0;
  bool torn = false;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        mutex->Lock();
        if (first != second) torn = true;
        ++first;
        ++second;
        mutex->Unlock();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  mutex->Destroy();
  EXPECT_FALSE(torn);
  EXPECT_EQ(first, static_cast<long>(threads) * kRounds);
  EXPECT_EQ(second, first);
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, MutexStressTest, ::testing::Values(2, 4, 8));

TEST(MutexTest, MutexesAreIndependent) {
  System::Mutex* a = System::Mutex::Create("a");
  System::Mutex* b = System::Mutex::Create(nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a->Lock();
  // Another thread can take b while a is held here.
  std::thread other([b] {
    b->Lock();
    b->Unlock();
  });
  other.join();
  a->Unlock();
  a->Destroy();
  b->Lock();
  b->Unlock();
  b->Destroy();
}

}  // namespace
