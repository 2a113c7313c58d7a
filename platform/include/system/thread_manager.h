// SPDX-License-Identifier: Apache-2.0
// Thread manager of the platform's thread-manager library: a pool of worker threads that run
// jobs of registered job families.
//
// Contract:
//  - PostJob copies what it needs from the job data before it returns; the caller may reuse
//    the array at once. The job's argument is the first element of the data array.
//  - Every job accepted by PostJob reaches exactly one call, on a worker thread: the family's
//    job function when it runs, or the stopped function given to PostJob when the family is
//    unregistered (or the manager destroyed) before the job ran. Writes made before PostJob
//    are visible to that call.
//  - UnregisterJobFamily stops the family's queued jobs, waits for its running jobs to end,
//    then calls its flush function once, with a null argument, on the calling thread. Called
//    from one of the manager's own jobs it fails and does nothing, since waiting there could
//    never end.
//  - Jobs never run under a lock of the pool, and may post further jobs.
//  - Destroy joins the workers; all families should be unregistered first. Jobs of families
//    still registered are stopped like an unregistration's, without a flush. It must not be
//    called from one of the manager's own jobs.
//  - Every operation may be called from any thread.
#pragma once

namespace System {

// Jobs start in the order they were posted, whatever their family's priority: the pool
// ignores the value.
enum JobPriority {
  JobPriorityCritical = 0,
  JobPriorityHigh = 1,
  JobPriorityNormal = 2,
  JobPriorityLow = 3,
};

class ThreadManager {
 public:
  // Starts workerCount workers (0 is taken as 1; at most 256), named "<name>-<index>" within
  // the kernel's 15 characters, the name being cut to fit. 0 on success with *manager written.
  static int Create(ThreadManager** manager, char const* name, unsigned int workerCount);

  // Registers a family (at most 64 at a time). The int is the family's queue depth hint and is
  // not a limit; 0 on success with a nonzero handle written. A handle is never reused for a
  // later family.
  int RegisterJobFamily(void* (*jobFunc)(void*), char const* name, void (*flushFunc)(void*),
                        JobPriority priority, int depthHint, unsigned long* familyHandle);
  // Queues one job. The two ints are reserved and ignored. 0 when the job was accepted;
  // nonzero, taking nothing, for an unknown or unregistering family, a null stopped function
  // or null job data.
  int PostJob(unsigned long familyHandle, void (*stoppedFunc)(void*), void** jobData, int flags,
              int reserved);
  // Nonzero, doing nothing, unless the handle names a registered family whose job function is
  // jobFunc. The name is not checked.
  int UnregisterJobFamily(void* (*jobFunc)(void*), char const* name, unsigned long familyHandle);
  void Destroy();

 private:
  friend class ThreadManagerImpl;  // the stand-in's state behind the interface
  ThreadManager() = default;
  ~ThreadManager() = default;
};

}  // namespace System
