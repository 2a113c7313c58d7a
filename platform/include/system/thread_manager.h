// Thread manager of the platform's thread-manager library: a pool of worker threads that run
// jobs of registered job families.
//
// Contract:
//  - PostJob copies what it needs from the job data before it returns; the caller may reuse
//    the array at once. The job's argument is the first element of the data array.
//  - Every job accepted by PostJob reaches exactly one call, on a worker thread: the family's
//    job function when it runs, or the stopped function given to PostJob when the family is
//    unregistered before the job ran. Writes made before PostJob are visible to that call.
//  - UnregisterJobFamily stops the family's queued jobs, waits for its running jobs to end,
//    then calls its flush function once, on the calling thread. It must not be called from
//    one of the family's own jobs.
//  - Jobs never run under a lock of the pool, and may post further jobs.
//  - Destroy joins the workers; all families must be unregistered first.
#pragma once

namespace System {

// Families are served in the order their jobs were posted, whatever their priority: the pool
// keeps the value only for the caller's own bookkeeping.
enum JobPriority {
  JobPriorityCritical = 0,
  JobPriorityHigh = 1,
  JobPriorityNormal = 2,
  JobPriorityLow = 3,
};

class ThreadManager {
 public:
  // Starts workerCount workers (at least one), named after the manager. 0 on success.
  static int Create(ThreadManager** manager, char const* name, unsigned int workerCount);

  // Registers a family. The int is the family's queue depth hint and is not a limit; 0 on
  // success with a nonzero handle written.
  int RegisterJobFamily(void* (*jobFunc)(void*), char const* name, void (*flushFunc)(void*),
                        JobPriority priority, int depthHint, unsigned long* familyHandle);
  // Queues one job. The two ints are reserved and ignored. 0 when the job was accepted.
  int PostJob(unsigned long familyHandle, void (*stoppedFunc)(void*), void** jobData, int flags,
              int reserved);
  int UnregisterJobFamily(void* (*jobFunc)(void*), char const* name, unsigned long familyHandle);
  void Destroy();

 private:
  ThreadManager() = default;
  ~ThreadManager() = default;
};

}  // namespace System
