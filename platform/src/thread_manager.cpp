// SPDX-License-Identifier: Apache-2.0
// Thread manager of the stand-in: one job queue under one lock, served by every worker.
//
// The queue and the sleepers are guarded by lock_. A worker that finds the queue empty sleeps
// at once; sleepers are kept as a stack and the last one to sleep is woken first, so a stream
// of short jobs keeps one worker busy while the others stay asleep. A sleeper is woken only
// when jobs are queued and no worker is looking (woken and not yet back, or just done with a
// job): by a post, or by a worker that takes a job and leaves others behind it, so no job waits
// behind a long one while a worker sleeps, and the poster of a flood pays for one wake-up, not
// one per worker. A wake is handed over as a token, so a spurious return from the wait takes
// nothing.
//
// A family counts its accepted, unfinished jobs; a job's end is counted without the lock. Once
// a family is stopping, posts are refused and workers hand its queued jobs to their stopped
// functions; unregistration waits for the count to reach zero, then flushes. Jobs run with no
// lock held.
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

namespace System {

namespace {

constexpr unsigned kMaxWorkers = 256;
constexpr unsigned kMaxFamilies = 64;
// Family handle: generation above the slot number (1-based).
constexpr unsigned kHandleSlotBits = 8;
static_assert(kMaxFamilies < (1u << kHandleSlotBits), "slot numbers must fit the handle");

struct Family {
  uint32_t generation = 0;
  std::atomic<uint32_t> jobs{0};  // accepted and not yet finished
  bool active = false;
  std::atomic<bool> stopping{false};  // stored under lock_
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
    std::condition_variable wake;
    bool woken = false;  // a wake token, guarded by lock_
  };

  ThreadManagerImpl(char const* name, unsigned workerCount);
  ~ThreadManagerImpl() {
    delete[] ring_;
    delete[] sleeping_;
    delete[] workers_;
  }
  static void* WorkerMain(void* worker);
  void StopWorkers(unsigned started);

  Family* FamilyOf(unsigned long handle);
  void RunWorker(Worker& self);
  bool Push(Job const& job);
  Job Pop();
  void Sleep(Worker& self, std::unique_lock<std::mutex>& lock);
  Worker* WakeSleeper();
  void Finish(Family* family);

  unsigned const workerCount_;
  Worker* const workers_;

  std::mutex lock_;
  std::condition_variable drained_;
  // The queue: a ring of jobs that grows when full and is never shrunk, so that a post
  // allocates nothing once the ring has met its busiest moment.
  Job* ring_ = nullptr;
  unsigned long capacity_ = 0;
  unsigned long head_ = 0;
  unsigned long queued_ = 0;
  // Awake workers without a job. Raised without the lock by a worker whose job has just
  // ended, which then takes the lock and looks; lowered under it.
  std::atomic<unsigned> looking_{0};
  Worker** sleeping_ = nullptr;  // workers waiting without a token, the latest on top
  unsigned sleepers_ = 0;
  bool closing_ = false;   // no more families
  bool shutdown_ = false;  // workers leave
  Family families_[kMaxFamilies];
};

// --- lifecycle ---

ThreadManagerImpl::ThreadManagerImpl(char const* name, unsigned workerCount)
    : workerCount_(workerCount),
      workers_(new (std::nothrow) Worker[workerCount]),
      sleeping_(new (std::nothrow) Worker*[workerCount]) {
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
  if (pool == nullptr || pool->workers_ == nullptr || pool->sleeping_ == nullptr) {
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
    for (Family& family : families_) family.stopping.store(family.active);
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
  for (unsigned i = 0; i < started; ++i) workers_[i].wake.notify_one();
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
    family.stopping.store(false);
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
  family->stopping.store(true);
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
  Worker* woken = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Family* family = FamilyOf(familyHandle);
    if (family == nullptr || family->stopping.load()) return ESRCH;
    if (!Push(Job{family, family->jobFunc, stoppedFunc, jobData[0]})) return ENOMEM;
    family->jobs.fetch_add(1);
    woken = WakeSleeper();
  }
  if (woken != nullptr) woken->wake.notify_one();
  return 0;
}

// --- workers ---

void* ThreadManagerImpl::WorkerMain(void* worker) {
  Worker& self = *static_cast<Worker*>(worker);
  tCurrentPool = self.pool;
  pthread_setname_np(pthread_self(), self.name);
  self.pool->RunWorker(self);
  return nullptr;
}

void ThreadManagerImpl::RunWorker(Worker& self) {
  looking_.fetch_add(1);
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    while (queued_ == 0) {
      if (shutdown_) {
        looking_.fetch_sub(1);
        return;
      }
      Sleep(self, lock);
    }
    Job const job = Pop();
    looking_.fetch_sub(1);
    bool const stopped = job.family->stopping.load();
    Worker* const woken = WakeSleeper();
    lock.unlock();
    if (woken != nullptr) woken->wake.notify_one();
    if (stopped) {
      job.stopped(job.arg);
    } else {
      job.run(job.arg);
    }
    // Looking before the lock: a post meanwhile leaves its job to this worker.
    looking_.fetch_add(1);
    Finish(job.family);
    lock.lock();
  }
}

bool ThreadManagerImpl::Push(Job const& job) {
  unsigned long const count = queued_;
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
  queued_ = count + 1;
  return true;
}

Job ThreadManagerImpl::Pop() {
  Job const job = ring_[head_];
  head_ = (head_ + 1) % capacity_;
  --queued_;
  return job;
}

// With the lock held: hands the latest sleeper a wake token when jobs are queued and no worker
// is looking for one; the worker to notify, or null.
ThreadManagerImpl::Worker* ThreadManagerImpl::WakeSleeper() {
  if (queued_ == 0 || looking_.load() != 0 || sleepers_ == 0) return nullptr;
  Worker* const worker = sleeping_[--sleepers_];
  worker->woken = true;
  looking_.fetch_add(1);  // on the sleeper's behalf, so that the next post wakes no other
  return worker;
}

void ThreadManagerImpl::Finish(Family* family) {
  if (family->jobs.fetch_sub(1) != 1 || !family->stopping.load()) return;
  // Under the lock, so that the notice cannot fall between a waiter's test and its wait.
  std::lock_guard<std::mutex> guard(lock_);
  drained_.notify_all();
}

// With the lock held: waits for a wake token or the workers' leave.
void ThreadManagerImpl::Sleep(Worker& self, std::unique_lock<std::mutex>& lock) {
  looking_.fetch_sub(1);
  self.woken = false;
  sleeping_[sleepers_++] = &self;
  self.wake.wait(lock, [&] { return self.woken || shutdown_; });
  if (self.woken) return;  // the waker counted this worker as looking
  for (unsigned i = 0; i < sleepers_; ++i) {
    if (sleeping_[i] != &self) continue;
    sleeping_[i] = sleeping_[--sleepers_];
    break;
  }
  looking_.fetch_add(1);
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
