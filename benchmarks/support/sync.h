// SPDX-License-Identifier: Apache-2.0
// Small synchronisation pieces the benchmarks and their baselines share.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn_bench {

// A gate one thread opens and another waits at; Reset closes it again. The value given to Open
// is visible to the waiter when Wait returns.
class Latch {
 public:
  void Open(int64_t value);
  // The value given to Open.
  int64_t Wait();
  void Reset();

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;  // guarded by lock_
  int64_t value_ = 0;  // guarded by lock_
};

// The minimum thread pool: one queue under one mutex, one condition variable, jobs run outside
// the lock. Post may be called from any thread; the destructor runs what is queued, then joins.
class PlainPool {
 public:
  using Job = void* (*)(void*);

  explicit PlainPool(unsigned workers);
  ~PlainPool();
  PlainPool(const PlainPool&) = delete;
  PlainPool& operator=(const PlainPool&) = delete;

  void Post(Job job, void* arg);

 private:
  struct Entry {
    Job job;
    void* arg;
  };
  void Work();

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Entry> queue_;  // guarded by lock_
  bool stopping_ = false;    // guarded by lock_
  std::vector<std::thread> workers_;
};

}  // namespace vorn_bench
