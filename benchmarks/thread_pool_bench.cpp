// SPDX-License-Identifier: Apache-2.0
// Thread pool: jobs per second through System::ThreadManager from 1 to 8 posting threads,
// against the one-mutex, one-condvar pool (sync.h) with as many workers. Jobs are empty or do
// about a microsecond of their own work; with work, a pool that serialises its workers falls
// behind the baseline by about its worker count. Throughput counts until the last job has run,
// and the outstanding jobs are bounded so that the queue does not grow without end.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bench_support.h"
#include "sync.h"
#include "system/thread_manager.h"

namespace {

using vorn_bench::Pair;
using vorn_bench::Side;

constexpr long kBatch = 64;             // posts between looks at the outstanding count
constexpr long kMaxOutstanding = 4096;  // jobs posted and not yet run, across posters

// What the jobs of one benchmark share. Reset by thread 0 before a run, when nothing runs.
struct JobCounts {
  std::atomic<long> done{0};
  std::atomic<long> posted{0};   // in batches, so at most kBatch per poster behind
  std::atomic<int> finished{0};  // posters that have flushed their last batch
  int64_t workNs = 0;
};

void* CountedJob(void* arg) {
  auto* counts = static_cast<JobCounts*>(arg);
  vorn_bench::Spin(counts->workNs);
  counts->done.fetch_add(1, std::memory_order_release);
  return nullptr;
}

void StoppedJob(void* arg) {
  CountedJob(arg);
}

void FlushFamily(void*) {}

// A ThreadManager with one job family, kept for the whole program.
class LibraryPool {
 public:
  explicit LibraryPool(unsigned workers) {
    if (System::ThreadManager::Create(&manager_, "BenchPool", workers) != 0) {
      manager_ = nullptr;
      return;
    }
    if (manager_->RegisterJobFamily(CountedJob, "benchJob", FlushFamily, System::JobPriorityNormal,
                                    1, &family_) != 0) {
      family_ = 0;
    }
  }
  ~LibraryPool() {
    if (manager_ == nullptr) return;
    if (family_ != 0) manager_->UnregisterJobFamily(CountedJob, "benchJob", family_);
    manager_->Destroy();
  }
  bool ok() const { return manager_ != nullptr && family_ != 0; }
  bool Post(JobCounts* counts) {
    void* data[2] = {counts, nullptr};
    return manager_->PostJob(family_, StoppedJob, data, 0, 0) == 0;
  }

 private:
  System::ThreadManager* manager_ = nullptr;
  unsigned long family_ = 0;
};

class BaselinePool {
 public:
  explicit BaselinePool(unsigned workers) : pool_(workers) {}
  bool ok() const { return true; }
  bool Post(JobCounts* counts) {
    pool_.Post(CountedJob, counts);
    return true;
  }

 private:
  vorn_bench::PlainPool pool_;
};

// One pool per kind and worker count, made on first use and destroyed at the end of main.
template <typename Pool>
Pool& PoolOf(unsigned workers) {
  static std::mutex lock;
  static std::map<unsigned, Pool*> pools;
  std::lock_guard<std::mutex> hold(lock);
  Pool*& pool = pools[workers];
  if (pool == nullptr) {
    pool = new Pool(workers);
    vorn_bench::AtExit([pool] { delete pool; });
  }
  return *pool;
}

template <typename Done>
void WaitUntil(Done done) {
  while (!done()) std::this_thread::yield();
}

template <typename Pool>
void RunOn(benchmark::State& state, Side side, JobCounts& counts) {
  const auto workers = static_cast<unsigned>(state.range(0));
  Pool& pool = PoolOf<Pool>(workers);
  if (!pool.ok()) vorn_bench::Fail(state, "pool not created");
  if (state.thread_index() == 0) {
    counts.done = 0;
    counts.posted = 0;
    counts.finished = 0;
    counts.workNs = state.range(1);
  }
  Pair pair(state,
            "pool/post_job/workers:" + std::to_string(workers) +
                "/work_ns:" + std::to_string(state.range(1)),
            side);
  long batch = 0;
  for (auto _ : state) {
    if (!pool.Post(&counts)) {
      vorn_bench::Fail(state, "PostJob refused a job");
      break;
    }
    if (++batch < kBatch) continue;
    counts.posted += batch;
    batch = 0;
    WaitUntil([&] { return counts.posted - counts.done <= kMaxOutstanding; });
  }
  counts.posted += batch;
  ++counts.finished;
  WaitUntil([&] { return counts.finished == state.threads() && counts.done == counts.posted; });
  pair.FinishTime();
  state.counters["jobs_per_s"] = static_cast<double>(state.iterations()) / pair.Seconds();
}

void Run(benchmark::State& state, Side side) {
  // Instances run one after another, so each side's counts serve all of them.
  static JobCounts baselineCounts, libraryCounts;
  if (side == Side::kLibrary) {
    RunOn<LibraryPool>(state, side, libraryCounts);
  } else {
    RunOn<BaselinePool>(state, side, baselineCounts);
  }
}

bool RegisterAll() {
  for (int64_t workers : {3, 8}) {
    for (int64_t workNs : {0, 1000}) {
      vorn_bench::RegisterPair(
          "pool/post_job", Run, vorn_bench::kThreadCounts,
          [workers, workNs](benchmark::internal::Benchmark* benchmark) {
            benchmark->Args({workers, workNs})->ArgNames({"workers", "work_ns"});
          });
    }
  }
  return true;
}

[[maybe_unused]] const bool kRegistered = RegisterAll();

}  // namespace
