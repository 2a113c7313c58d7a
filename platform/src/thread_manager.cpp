// SPDX-License-Identifier: Apache-2.0
// Thread manager of the stand-in: one job queue under one lock, served by every worker.
//
// Everything below is guarded by lock_, except the spinner's peek at queued_. A worker that
// finds the queue empty counts itself as looking and spins for a short while before it
// sleeps, so a stream of short jobs is taken without a wake-up per job. A sleeper is woken
// only when jobs are queued and no worker is looking (spinning, or woken and not yet back):
// by a post, or by a worker that takes a job and leaves others behind it, so no job waits
// behind a long one while a worker sleeps, and the poster of a flood pays for one wake-up,
// not one per worker. A wake is handed over as a token (wakes_), so a spurious return from
// the wait takes nothing.
//
// A family counts its accepted, unfinished jobs. Once it is stopping, posts are refused and
// workers hand its queued jobs to their stopped functions; unregistration waits for the count
// to reach zero, then flushes. Jobs run with no lock held.
#include "system/thread_manager.h"

#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>

#include "internal/test_hooks.h"

namespace System {

namespace {

constexpr unsigned kMaxWorkers = 256;
constexpr unsigned kMaxFamilies = 64;
// Long enough to bridge the gap between two jobs of a flood (one record read and one post),
// short enough that an idle manager soon sleeps.
constexpr auto kSpin = std::chrono::microseconds(50);
// Family handle: generation above the slot number (1-based).
constexpr unsigned kHandleSlotBits = 8;
static_assert(kMaxFamilies < (1u << kHandleSlotBits), "slot numbers must fit the handle");

struct Family {
  uint32_t generation = 0;
  uint32_t jobs = 0;  // accepted and not yet finished
  bool active = false;
  bool stopping = false;
  void* (*jobFunc)(void*) = nullptr;
  void (*flushFunc)(void*) = nullptr;
};

struct Job {
  Family* family;
  void* (*run)(void*);
  void (*stopped)(void*);
  void* arg;
};

thread_local ThreadManager const* tCurrentPool = nullptr;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

class ThreadManagerImpl : public ThreadManager {
 public:
  static int Start(ThreadManager** manager, char const* name, unsigned int workerCount);
  int Register(void* (*jobFunc)(void*), void (*flushFunc)(void*), unsigned long* familyHandle);
  int Post(unsigned long familyHandle, void (*stoppedFunc)(void*), void** jobData);
  int Unregister(void* (*jobFunc)(void*), unsigned long familyHandle);
  void Stop();

 private:
  struct Worker {
    ThreadManagerImpl* pool;
    pthread_t thread;
    char name[16];
  };

  ThreadManagerImpl(char const* name, unsigned workerCount);
  ~ThreadManagerImpl() {
    delete[] ring_;
    delete[] workers_;
  }
  static void* WorkerMain(void* worker);
  void StopWorkers(unsigned started);

  Family* FamilyOf(unsigned long handle);
  void RunWorker();
  bool Push(Job const& job);
  Job Pop();
  bool AwaitJob(std::unique_lock<std::mutex>& lock);
  bool WakeSleeper();
  bool SpinForJob();
  static void Lock(std::unique_lock<std::mutex>& lock);
  void Finish(Family* family);

  unsigned const workerCount_;
  Worker* const workers_;

  std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable drained_;
  // The queue: a ring of jobs that grows when full and is never shrunk, so that a post
  // allocates nothing once the ring has met its busiest moment.
  Job* ring_ = nullptr;
  unsigned long capacity_ = 0;
  unsigned long head_ = 0;
  // Stored under lock_; read without it only by spinners. Sequentially consistent, as nothing
  // here is measured to need less.
  std::atomic<unsigned long> queued_{0};
  unsigned looking_ = 0;   // awake workers without a job
  unsigned sleepers_ = 0;  // waiting workers without a wake token
  unsigned wakes_ = 0;     // tokens handed to sleepers and not yet taken
  bool closing_ = false;   // no more families
  bool shutdown_ = false;  // workers leave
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
    // "<name>-<index>" within the kernel's 15 characters: the name gives way.
    int digits = std::snprintf(nullptr, 0, "%u", i);
    std::snprintf(worker.name, sizeof worker.name, "%.*s-%u",
                  static_cast<int>(sizeof worker.name) - 2 - digits, name, i);
  }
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
    int result = pthread_create(&pool->workers_[i].thread, nullptr, WorkerMain, &pool->workers_[i]);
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
  {
    std::unique_lock<std::mutex> lock(lock_);
    closing_ = true;
    // Families still registered: stop their queued jobs, then wait for what is running.
    for (Family& family : families_) family.stopping = family.active;
    for (Family& family : families_) drained_.wait(lock, [&] { return family.jobs == 0; });
  }
  StopWorkers(workerCount_);
  delete this;
}

void ThreadManagerImpl::StopWorkers(unsigned started) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    shutdown_ = true;
  }
  work_.notify_all();
  for (unsigned i = 0; i < started; ++i) pthread_join(workers_[i].thread, nullptr);
}

// --- families ---

Family* ThreadManagerImpl::FamilyOf(unsigned long handle) {
  unsigned long slot = handle & ((1ul << kHandleSlotBits) - 1);
  if (slot == 0 || slot > kMaxFamilies) return nullptr;
  Family* family = &families_[slot - 1];
  if (!family->active || family->generation != handle >> kHandleSlotBits) return nullptr;
  return family;
}

int ThreadManagerImpl::Register(void* (*jobFunc)(void*), void (*flushFunc)(void*),
                                unsigned long* familyHandle) {
  if (int fault = platform_internal::g_failRegisterJobFamily.Take()) return fault;
  if (jobFunc == nullptr || familyHandle == nullptr) return EINVAL;
  std::lock_guard<std::mutex> guard(lock_);
  if (closing_) return ESHUTDOWN;
  for (unsigned i = 0; i < kMaxFamilies; ++i) {
    Family& family = families_[i];
    if (family.active) continue;
    // A wrap skips 0, so that no handle is 0.
    family.generation = family.generation == UINT32_MAX ? 1 : family.generation + 1;
    family.active = true;
    family.stopping = false;
    family.jobFunc = jobFunc;
    family.flushFunc = flushFunc;
    *familyHandle = static_cast<unsigned long>(family.generation) << kHandleSlotBits | (i + 1);
    return 0;
  }
  return ENOSPC;
}

int ThreadManagerImpl::Unregister(void* (*jobFunc)(void*), unsigned long familyHandle) {
  // Waiting here for jobs that need this very worker would never end.
  if (tCurrentPool == this) return EDEADLK;
  std::unique_lock<std::mutex> lock(lock_);
  Family* family = FamilyOf(familyHandle);
  if (family == nullptr || family->stopping) return ESRCH;
  if (family->jobFunc != jobFunc) return EINVAL;
  family->stopping = true;
  drained_.wait(lock, [&] { return family->jobs == 0; });
  void (*flush)(void*) = family->flushFunc;
  lock.unlock();
  if (flush != nullptr) flush(nullptr);
  lock.lock();
  family->active = false;
  return 0;
}

// --- posting ---

int ThreadManagerImpl::Post(unsigned long familyHandle, void (*stoppedFunc)(void*),
                            void** jobData) {
  if (int fault = platform_internal::g_failPostJob.Take()) return fault;
  if (stoppedFunc == nullptr || jobData == nullptr) return EINVAL;
  bool wake = false;
  {
    std::unique_lock<std::mutex> lock(lock_, std::defer_lock);
    Lock(lock);
    Family* family = FamilyOf(familyHandle);
    if (family == nullptr || family->stopping) return ESRCH;
    if (!Push(Job{family, family->jobFunc, stoppedFunc, jobData[0]})) return ENOMEM;
    ++family->jobs;
    wake = WakeSleeper();
  }
  if (wake) work_.notify_one();
  return 0;
}

// --- workers ---

void* ThreadManagerImpl::WorkerMain(void* worker) {
  Worker& self = *static_cast<Worker*>(worker);
  tCurrentPool = self.pool;
  pthread_setname_np(pthread_self(), self.name);
  self.pool->RunWorker();
  return nullptr;
}

void ThreadManagerImpl::RunWorker() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    if (queued_.load() == 0) {
      if (!AwaitJob(lock)) return;
      continue;
    }
    Job const job = Pop();
    bool const stopped = job.family->stopping;
    bool const wake = WakeSleeper();
    lock.unlock();
    if (wake) work_.notify_one();
    if (stopped) {
      job.stopped(job.arg);
    } else {
      job.run(job.arg);
    }
    Lock(lock);
    Finish(job.family);
  }
}

bool ThreadManagerImpl::Push(Job const& job) {
  unsigned long const count = queued_.load();
  if (count == capacity_) {
    unsigned long const capacity = capacity_ == 0 ? 16 : capacity_ * 2;
    Job* ring = new (std::nothrow) Job[capacity];
    if (ring == nullptr) return false;
    for (unsigned long i = 0; i < count; ++i) ring[i] = ring_[(head_ + i) % capacity_];
    delete[] ring_;
    ring_ = ring;
    capacity_ = capacity;
    head_ = 0;
  }
  ring_[(head_ + count) % capacity_] = job;
  queued_.store(count + 1);
  return true;
}

Job ThreadManagerImpl::Pop() {
  Job const job = ring_[head_];
  head_ = (head_ + 1) % capacity_;
  queued_.store(queued_.load() - 1);
  return job;
}

// With the lock held: hands a sleeper a wake token when jobs are queued and no worker is
// looking for one; true when the caller must notify.
bool ThreadManagerImpl::WakeSleeper() {
  if (queued_.load() == 0 || looking_ != 0 || sleepers_ == 0) return false;
  --sleepers_;
  ++looking_;
  ++wakes_;
  return true;
}

void ThreadManagerImpl::Finish(Family* family) {
  if (--family->jobs == 0 && family->stopping) drained_.notify_all();
}

// With the lock held: looks for a job until one is queued (true) or the workers leave (false).
bool ThreadManagerImpl::AwaitJob(std::unique_lock<std::mutex>& lock) {
  ++looking_;
  for (;;) {
    if (shutdown_ || queued_.load() != 0) {
      --looking_;
      return !shutdown_;
    }
    lock.unlock();
    bool const seen = SpinForJob();
    Lock(lock);
    if (seen || shutdown_ || queued_.load() != 0) continue;
    --looking_;
    ++sleepers_;
    work_.wait(lock, [this] { return wakes_ > 0 || shutdown_; });
    // The poster that left the token moved this worker to looking_ already.
    if (wakes_ > 0) {
      --wakes_;
    } else {
      --sleepers_;
      ++looking_;
    }
  }
}

// The lock is held for a few instructions at a time, while a worker that blocks on it and the
// thread that then wakes it pay the very sleep and wake-up that spinning is there to save.
void ThreadManagerImpl::Lock(std::unique_lock<std::mutex>& lock) {
  // Backing off keeps the waiters from taking the lock's line away from its holder.
  for (int pauses = 1; pauses <= 256; pauses *= 2) {
    if (lock.try_lock()) return;
    for (int i = 0; i < pauses; ++i) CpuRelax();
  }
  lock.lock();
}

bool ThreadManagerImpl::SpinForJob() {
  auto const end = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1;; ++i) {
    if (queued_.load() != 0) return true;
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= end) return false;
    CpuRelax();
  }
}

// --- interface ---

int ThreadManager::Create(ThreadManager** manager, char const* name, unsigned int workerCount) {
  return ThreadManagerImpl::Start(manager, name, workerCount);
}

int ThreadManager::RegisterJobFamily(void* (*jobFunc)(void*), char const* /*name*/,
                                     void (*flushFunc)(void*), JobPriority /*priority*/,
                                     int /*depthHint*/, unsigned long* familyHandle) {
  return static_cast<ThreadManagerImpl*>(this)->Register(jobFunc, flushFunc, familyHandle);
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
