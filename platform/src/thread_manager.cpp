// SPDX-License-Identifier: Apache-2.0
// Thread manager of the stand-in: a pool of workers with one job queue each.
//
// PostJob puts a job on one worker's queue: an idle worker's when it can claim one, else the
// next worker's in turn. A worker runs its own queue first, then steals from the others. Before
// it sleeps it registers as idle and looks round once more; a poster whose job did not go to a
// sleeping worker looks for an idle worker after queueing and wakes it. Both sides use
// sequentially consistent operations, so either the last look finds the job or the poster
// finds the idle worker. No lock is shared by all workers, and no job runs under a lock.
//
// A family's state is one word: generation, count of jobs accepted and not yet finished, and
// the active and stopping bits. PostJob enters a job with one CAS on it; a worker reads the
// stopping bit to choose between the job and its stopped function, and leaves with one
// fetch_sub whose result alone tells it whether an unregistration is waiting.
#include "system/thread_manager.h"

#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>

#include "internal/test_hooks.h"
#include "system/os.h"

namespace System {

namespace {

constexpr unsigned kMaxWorkers = 256;
constexpr unsigned kMaxFamilies = 64;
// Spare job nodes a worker keeps for reuse.
constexpr std::size_t kMaxSpareJobs = 256;

// Family state word.
constexpr uint64_t kStopping = 1;
constexpr uint64_t kActive = 2;
constexpr uint64_t kOneJob = 4;
constexpr uint64_t kJobMask = 0xFFFFFFFCull;
constexpr unsigned kGenerationShift = 32;
constexpr uint64_t kMaxGeneration = 0xFFFFFFFFull;
// Family handle: generation above the slot number (1-based).
constexpr unsigned kHandleSlotBits = 8;
static_assert(kMaxFamilies < (1u << kHandleSlotBits), "slot numbers must fit the handle");

uint64_t GenerationOf(uint64_t state) {
  return state >> kGenerationShift;
}
uint64_t JobsOf(uint64_t state) {
  return (state & kJobMask) / kOneJob;
}

struct Family {
  std::atomic<uint64_t> state{0};
  // Written under the manager's familiesLock_ while inactive; fixed while active.
  void* (*jobFunc)(void*) = nullptr;
  void (*flushFunc)(void*) = nullptr;
  JobPriority priority = JobPriorityNormal;
  int depthHint = 0;
  char name[32] = {};
};

struct Job {
  Job* next;
  void* (*run)(void*);
  void (*stopped)(void*);
  void* arg;
  Family* family;
};

thread_local ThreadManager const* tCurrentPool = nullptr;

}  // namespace

class ThreadManagerImpl;

struct alignas(64) Worker {
  ThreadManagerImpl* pool = nullptr;
  unsigned index = 0;
  char threadName[16] = {};
  pthread_t thread{};

  std::mutex lock;
  std::condition_variable wake;
  // Guarded by lock.
  Job* head = nullptr;
  Job* tail = nullptr;
  Job* spare = nullptr;
  std::size_t spareCount = 0;
  bool sleeping = false;
  bool woken = false;
  // Stored under lock, read without it by thieves.
  std::atomic<std::size_t> queued{0};
  // Set by the worker itself; cleared by it or by the poster that claims it.
  std::atomic<bool> idle{false};
};

class ThreadManagerImpl : public ThreadManager {
 public:
  static int Start(ThreadManager** manager, char const* name, unsigned int workerCount);
  int Register(void* (*jobFunc)(void*), char const* name, void (*flushFunc)(void*),
               JobPriority priority, int depthHint, unsigned long* familyHandle);
  int Post(unsigned long familyHandle, void (*stoppedFunc)(void*), void** jobData);
  int Unregister(void* (*jobFunc)(void*), unsigned long familyHandle);
  void Stop();

 private:
  ThreadManagerImpl(char const* name, unsigned workerCount);
  ~ThreadManagerImpl();
  static void* WorkerMain(void* worker);

  Family* FamilyOf(unsigned long handle);
  Family* Enter(unsigned long handle);
  void Finish(Family* family);
  void StopWorkers(unsigned started);

  Worker* PickWorker(bool* claimed);
  static bool Enqueue(Worker& target, Job const& contents, bool claimed, bool* targetSleeping);
  // Clears the worker's idle flag; whoever succeeds must then wake the worker.
  bool ClaimIdle(Worker& worker);
  void WakeIdleWorker();
  void LeaveIdle(Worker& worker);

  void RunWorker(Worker& self);
  Job* PopOwn(Worker& self, Job* finished);
  Job* Steal(Worker& self);
  Job* AwaitJob(Worker& self);
  static Job* PopLocked(Worker& worker);
  static void Recycle(Worker& worker, Job* job);
  static void RunJob(Job* job);

  unsigned const workerCount_;
  Worker* const workers_;
  std::atomic<unsigned> nextWorker_{0};
  std::atomic<int> idleWorkers_{0};
  std::atomic<bool> shuttingDown_{false};

  std::mutex familiesLock_;
  std::condition_variable familyDrained_;
  bool closing_ = false;  // guarded by familiesLock_
  Family families_[kMaxFamilies];
};

// --- lifecycle ---

ThreadManagerImpl::ThreadManagerImpl(char const* name, unsigned workerCount)
    : workerCount_(workerCount), workers_(new (std::nothrow) Worker[workerCount]) {
  if (workers_ == nullptr) return;
  if (name == nullptr) name = "";
  for (unsigned i = 0; i < workerCount_; ++i) {
    Worker& worker = workers_[i];
    worker.pool = this;
    worker.index = i;
    // "<name>-<index>" within the kernel's 15 characters: the name gives way.
    int digits = std::snprintf(nullptr, 0, "%u", i);
    std::snprintf(worker.threadName, sizeof worker.threadName, "%.*s-%u",
                  static_cast<int>(sizeof worker.threadName) - 2 - digits, name, i);
  }
}

ThreadManagerImpl::~ThreadManagerImpl() {
  if (workers_ == nullptr) return;
  for (unsigned i = 0; i < workerCount_; ++i) {
    while (Job* job = workers_[i].spare) {
      workers_[i].spare = job->next;
      delete job;
    }
  }
  delete[] workers_;
}

int ThreadManagerImpl::Start(ThreadManager** manager, char const* name, unsigned int workerCount) {
  if (manager == nullptr) return EINVAL;
  if (int fault = platform_internal::g_failThreadManagerCreate.Take()) return fault;
  if (workerCount == 0) workerCount = 1;
  if (workerCount > kMaxWorkers) return EINVAL;
  ThreadManagerImpl* pool = new (std::nothrow) ThreadManagerImpl(name, workerCount);
  if (pool == nullptr || pool->workers_ == nullptr) {
    delete pool;
    return ENOMEM;
  }
  for (unsigned i = 0; i < workerCount; ++i) {
    Worker& worker = pool->workers_[i];
    int result = pthread_create(&worker.thread, nullptr, WorkerMain, &worker);
    if (result != 0) {
      pool->StopWorkers(i);
      delete pool;
      return result;
    }
  }
  *manager = pool;
  return 0;
}

void ThreadManagerImpl::Stop() {
  std::unique_lock<std::mutex> lock(familiesLock_);
  closing_ = true;
  // Families still registered: stop their queued jobs, then wait for what is running.
  for (Family& family : families_) {
    if (family.state.load(std::memory_order_relaxed) & kActive) {
      family.state.fetch_or(kStopping, std::memory_order_acq_rel);
    }
  }
  for (Family& family : families_) {
    familyDrained_.wait(lock,
                        [&] { return JobsOf(family.state.load(std::memory_order_acquire)) == 0; });
  }
  lock.unlock();
  StopWorkers(workerCount_);
  delete this;
}

void ThreadManagerImpl::StopWorkers(unsigned started) {
  shuttingDown_.store(true, std::memory_order_release);
  for (unsigned i = 0; i < started; ++i) {
    // Taking the lock orders the store before a sleeping worker's next look at it.
    { std::lock_guard<std::mutex> guard(workers_[i].lock); }
    workers_[i].wake.notify_all();
  }
  for (unsigned i = 0; i < started; ++i) pthread_join(workers_[i].thread, nullptr);
}

// --- families ---

Family* ThreadManagerImpl::FamilyOf(unsigned long handle) {
  unsigned long slot = handle & ((1ul << kHandleSlotBits) - 1);
  if (slot == 0 || slot > kMaxFamilies) return nullptr;
  return &families_[slot - 1];
}

int ThreadManagerImpl::Register(void* (*jobFunc)(void*), char const* name, void (*flushFunc)(void*),
                                JobPriority priority, int depthHint, unsigned long* familyHandle) {
  if (int fault = platform_internal::g_failRegisterJobFamily.Take()) return fault;
  if (jobFunc == nullptr || familyHandle == nullptr) return EINVAL;
  std::lock_guard<std::mutex> guard(familiesLock_);
  if (closing_) return ESHUTDOWN;
  for (unsigned i = 0; i < kMaxFamilies; ++i) {
    Family& family = families_[i];
    uint64_t state = family.state.load(std::memory_order_relaxed);
    if (state & kActive) continue;
    uint64_t generation = GenerationOf(state) == kMaxGeneration ? 1 : GenerationOf(state) + 1;
    family.jobFunc = jobFunc;
    family.flushFunc = flushFunc;
    family.priority = priority;
    family.depthHint = depthHint;
    OS::StrLCpy(family.name, name != nullptr ? name : "", sizeof family.name);
    family.state.store(generation << kGenerationShift | kActive, std::memory_order_release);
    *familyHandle = static_cast<unsigned long>(generation << kHandleSlotBits | (i + 1));
    return 0;
  }
  return ENOSPC;
}

int ThreadManagerImpl::Unregister(void* (*jobFunc)(void*), unsigned long familyHandle) {
  // Waiting here for jobs that need this very worker would never end.
  if (tCurrentPool == this) return EDEADLK;
  Family* family = FamilyOf(familyHandle);
  if (family == nullptr) return ESRCH;
  uint64_t const generation = familyHandle >> kHandleSlotBits;
  std::unique_lock<std::mutex> lock(familiesLock_);
  uint64_t state = family->state.load(std::memory_order_acquire);
  do {
    if (GenerationOf(state) != generation || (state & (kActive | kStopping)) != kActive) {
      return ESRCH;
    }
    if (family->jobFunc != jobFunc) return EINVAL;
  } while (!family->state.compare_exchange_weak(state, state | kStopping, std::memory_order_acq_rel,
                                                std::memory_order_acquire));
  familyDrained_.wait(lock,
                      [&] { return JobsOf(family->state.load(std::memory_order_acquire)) == 0; });
  void (*flush)(void*) = family->flushFunc;
  lock.unlock();
  if (flush != nullptr) flush(nullptr);
  lock.lock();
  family->state.store(generation << kGenerationShift, std::memory_order_release);
  return 0;
}

Family* ThreadManagerImpl::Enter(unsigned long handle) {
  Family* family = FamilyOf(handle);
  if (family == nullptr) return nullptr;
  uint64_t const generation = handle >> kHandleSlotBits;
  uint64_t state = family->state.load(std::memory_order_relaxed);
  do {
    if (GenerationOf(state) != generation || (state & (kActive | kStopping)) != kActive ||
        (state & kJobMask) == kJobMask) {
      return nullptr;
    }
  } while (!family->state.compare_exchange_weak(state, state + kOneJob, std::memory_order_acq_rel,
                                                std::memory_order_relaxed));
  return family;
}

void ThreadManagerImpl::Finish(Family* family) {
  uint64_t before = family->state.fetch_sub(kOneJob, std::memory_order_acq_rel);
  if (JobsOf(before) == 1 && (before & kStopping)) {
    std::lock_guard<std::mutex> guard(familiesLock_);
    familyDrained_.notify_all();
  }
}

// --- posting ---

int ThreadManagerImpl::Post(unsigned long familyHandle, void (*stoppedFunc)(void*),
                            void** jobData) {
  if (int fault = platform_internal::g_failPostJob.Take()) return fault;
  if (stoppedFunc == nullptr || jobData == nullptr) return EINVAL;
  Family* family = Enter(familyHandle);
  if (family == nullptr) return ESRCH;

  bool claimed = false;
  Worker* target = PickWorker(&claimed);
  bool targetSleeping = false;
  if (!Enqueue(*target, Job{nullptr, family->jobFunc, stoppedFunc, jobData[0], family}, claimed,
               &targetSleeping)) {
    Finish(family);
    return ENOMEM;
  }
  if (targetSleeping) {
    target->wake.notify_one();
  } else {
    WakeIdleWorker();
  }
  return 0;
}

bool ThreadManagerImpl::Enqueue(Worker& target, Job const& contents, bool claimed,
                                bool* targetSleeping) {
  std::lock_guard<std::mutex> guard(target.lock);
  Job* job = target.spare;
  if (job != nullptr) {
    target.spare = job->next;
    --target.spareCount;
  } else {
    job = new (std::nothrow) Job;
    if (job == nullptr) return false;
  }
  *job = contents;
  if (target.tail != nullptr) {
    target.tail->next = job;
  } else {
    target.head = job;
  }
  target.tail = job;
  target.queued.store(target.queued.load(std::memory_order_relaxed) + 1);
  // A claimed worker must look round even if a thief takes this job first.
  if (claimed) target.woken = true;
  *targetSleeping = target.sleeping;
  return true;
}

Worker* ThreadManagerImpl::PickWorker(bool* claimed) {
  unsigned const start = nextWorker_.fetch_add(1, std::memory_order_relaxed) % workerCount_;
  if (idleWorkers_.load(std::memory_order_relaxed) > 0) {
    for (unsigned i = 0; i < workerCount_; ++i) {
      Worker& worker = workers_[(start + i) % workerCount_];
      if (ClaimIdle(worker)) {
        *claimed = true;
        return &worker;
      }
    }
  }
  return &workers_[start];
}

bool ThreadManagerImpl::ClaimIdle(Worker& worker) {
  if (!worker.idle.load(std::memory_order_relaxed) || !worker.idle.exchange(false)) return false;
  idleWorkers_.fetch_sub(1);
  return true;
}

void ThreadManagerImpl::WakeIdleWorker() {
  if (idleWorkers_.load() <= 0) return;
  for (unsigned i = 0; i < workerCount_; ++i) {
    Worker& worker = workers_[i];
    if (!ClaimIdle(worker)) continue;
    bool sleeping;
    {
      std::lock_guard<std::mutex> guard(worker.lock);
      worker.woken = true;
      sleeping = worker.sleeping;
    }
    if (sleeping) worker.wake.notify_one();
    return;
  }
}

void ThreadManagerImpl::LeaveIdle(Worker& worker) {
  if (worker.idle.exchange(false)) idleWorkers_.fetch_sub(1);
}

// --- workers ---

void* ThreadManagerImpl::WorkerMain(void* worker) {
  Worker& self = *static_cast<Worker*>(worker);
  tCurrentPool = self.pool;
  pthread_setname_np(pthread_self(), self.threadName);
  self.pool->RunWorker(self);
  return nullptr;
}

void ThreadManagerImpl::RunWorker(Worker& self) {
  Job* finished = nullptr;
  for (;;) {
    Job* job = PopOwn(self, finished);
    finished = nullptr;
    if (job == nullptr) job = Steal(self);
    if (job == nullptr) job = AwaitJob(self);
    if (job == nullptr) return;
    RunJob(job);
    Finish(job->family);
    finished = job;
  }
}

void ThreadManagerImpl::RunJob(Job* job) {
  if (job->family->state.load(std::memory_order_acquire) & kStopping) {
    job->stopped(job->arg);
  } else {
    job->run(job->arg);
  }
}

Job* ThreadManagerImpl::PopLocked(Worker& worker) {
  Job* job = worker.head;
  if (job == nullptr) return nullptr;
  worker.head = job->next;
  if (worker.head == nullptr) worker.tail = nullptr;
  worker.queued.store(worker.queued.load(std::memory_order_relaxed) - 1);
  return job;
}

void ThreadManagerImpl::Recycle(Worker& worker, Job* job) {
  if (worker.spareCount >= kMaxSpareJobs) {
    delete job;
    return;
  }
  job->next = worker.spare;
  worker.spare = job;
  ++worker.spareCount;
}

Job* ThreadManagerImpl::PopOwn(Worker& self, Job* finished) {
  std::lock_guard<std::mutex> guard(self.lock);
  if (finished != nullptr) Recycle(self, finished);
  return PopLocked(self);
}

Job* ThreadManagerImpl::Steal(Worker& self) {
  for (unsigned i = 1; i < workerCount_; ++i) {
    Worker& victim = workers_[(self.index + i) % workerCount_];
    if (victim.queued.load() == 0) continue;
    std::lock_guard<std::mutex> guard(victim.lock);
    if (Job* job = PopLocked(victim)) return job;
  }
  return nullptr;
}

// Null only when the manager shuts down.
Job* ThreadManagerImpl::AwaitJob(Worker& self) {
  for (;;) {
    if (!self.idle.exchange(true)) idleWorkers_.fetch_add(1);
    Job* job = PopOwn(self, nullptr);
    if (job == nullptr) job = Steal(self);
    if (job != nullptr) {
      LeaveIdle(self);
      return job;
    }
    std::unique_lock<std::mutex> lock(self.lock);
    auto const wanted = [&] {
      return self.head != nullptr || self.woken || shuttingDown_.load(std::memory_order_acquire);
    };
    if (!wanted()) {
      self.sleeping = true;
      self.wake.wait(lock, wanted);
      self.sleeping = false;
    }
    self.woken = false;
    job = PopLocked(self);
    if (job != nullptr || shuttingDown_.load(std::memory_order_acquire)) {
      lock.unlock();
      LeaveIdle(self);
      return job;
    }
  }
}

// --- interface ---

int ThreadManager::Create(ThreadManager** manager, char const* name, unsigned int workerCount) {
  return ThreadManagerImpl::Start(manager, name, workerCount);
}

int ThreadManager::RegisterJobFamily(void* (*jobFunc)(void*), char const* name,
                                     void (*flushFunc)(void*), JobPriority priority, int depthHint,
                                     unsigned long* familyHandle) {
  return static_cast<ThreadManagerImpl*>(this)->Register(jobFunc, name, flushFunc, priority,
                                                         depthHint, familyHandle);
}

int ThreadManager::PostJob(unsigned long familyHandle, void (*stoppedFunc)(void*), void** jobData,
                           int /*flags*/, int /*reserved*/) {
  return static_cast<ThreadManagerImpl*>(this)->Post(familyHandle, stoppedFunc, jobData);
}

int ThreadManager::UnregisterJobFamily(void* (*jobFunc)(void*), char const* /*name*/,
                                       unsigned long familyHandle) {
  return static_cast<ThreadManagerImpl*>(this)->Unregister(jobFunc, familyHandle);
}

void ThreadManager::Destroy() {
  static_cast<ThreadManagerImpl*>(this)->Stop();
}

}  // namespace System
