// SPDX-License-Identifier: Apache-2.0
// Description: PostJob throughput, posting and running batches of small jobs from 1 to 8
// threads into pools of 3 (the library's count) and 8 workers, against a baseline pool in
// this binary that serves all its workers from one queue under one lock. Compare
// items_per_second of the two at the same worker and thread counts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "system/thread_manager.h"

namespace {

constexpr int kBatch = 256;

// Jobs of one batch count down; the poster waits for zero.
struct Batch {
  std::atomic<int> remaining{0};
};

void* CountDown(void* batch) {
  static_cast<Batch*>(batch)->remaining.fetch_sub(1, std::memory_order_release);
  return nullptr;
}
void CountDownStopped(void* batch) {
  CountDown(batch);
}

void AwaitBatch(Batch& batch) {
  while (batch.remaining.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

System::ThreadManager* g_manager = nullptr;
unsigned long g_family = 0;

void BM_ThreadManagerPostJob(benchmark::State& state) {
  if (state.thread_index() == 0) {
    System::ThreadManager::Create(&g_manager, "Bench", static_cast<unsigned>(state.range(0)));
    g_manager->RegisterJobFamily(CountDown, "bench", nullptr, System::JobPriorityHigh, 1,
                                 &g_family);
  }
  Batch batch;
  for (auto _ : state) {
    batch.remaining.store(kBatch, std::memory_order_relaxed);
    for (int i = 0; i < kBatch; ++i) {
      void* data[2] = {&batch, nullptr};
      if (g_manager->PostJob(g_family, CountDownStopped, data, 0, 0) != 0) {
        batch.remaining.fetch_sub(1);
      }
    }
    AwaitBatch(batch);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (state.thread_index() == 0) {
    g_manager->UnregisterJobFamily(CountDown, "bench", g_family);
    g_manager->Destroy();
  }
}
BENCHMARK(BM_ThreadManagerPostJob)
    ->ArgName("workers")
    ->Arg(3)
    ->Arg(8)
    ->ThreadRange(1, 8)
    ->UseRealTime();

// The baseline: one queue, one lock, one condition variable for every worker.
class SingleQueuePool {
 public:
  explicit SingleQueuePool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~SingleQueuePool() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      done_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  void Post(void* (*job)(void*), void* arg) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      jobs_.push_back({job, arg});
    }
    wake_.notify_one();
  }

 private:
  struct Job {
    void* (*run)(void*);
    void* arg;
  };
  void Work() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      wake_.wait(lock, [this] { return done_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      job.run(job.arg);
      lock.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;  // guarded by lock_, as is done_
  bool done_ = false;
  std::vector<std::thread> threads_;
};

SingleQueuePool* g_baseline = nullptr;

void BM_SingleQueueBaseline(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_baseline = new SingleQueuePool(static_cast<unsigned>(state.range(0)));
  }
  Batch batch;
  for (auto _ : state) {
    batch.remaining.store(kBatch, std::memory_order_relaxed);
    for (int i = 0; i < kBatch; ++i) g_baseline->Post(CountDown, &batch);
    AwaitBatch(batch);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (state.thread_index() == 0) delete g_baseline;
}
BENCHMARK(BM_SingleQueueBaseline)
    ->ArgName("workers")
    ->Arg(3)
    ->Arg(8)
    ->ThreadRange(1, 8)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
