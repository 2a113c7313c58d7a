// SPDX-License-Identifier: Apache-2.0
// VornImpl: the client core. Its non-static operations run on a session's VornImplCtrl.
//
// Threads: per session one poll thread (PollAsyncData) alone reads completions and the wake-up
// pipe; the session's job threads run callbacks (CbDispatchJob); any number of caller threads
// call the operations. The only lock is the session's pCbTableLock, which guards cbTable and is
// held only inside one table operation or the poll thread's take-out of a completed record:
// never across a driver command, a job post or a callback, never nested.
#pragma once

#include <signal.h>

#include <cerrno>
#include <cstdint>

#include "system/mutex.h"
#include "system/thread_manager.h"
#include "vorn.h"
#include "vorn_memory.h"
#include "vornlinux/vorn_os.h"

class __attribute__((visibility("default"))) VornImpl {
 public:
  static constexpr unsigned kCbTableSize = 256;

  // A registered asynchronous wait; owned by its table slot while registered, then by whoever
  // took it out of the slot. A dispatch job frees it.
  struct VornCallbackRecord {
    uint32_t h_vorn;
    vorn_callback_fn cb_func;
    vorn_callback_fn cancel_cb_func;
    void* userdata;
    uint32_t status;
    uint32_t owner;  // serial of the session that posted it for dispatch; 0 before
    uint64_t timeout;
  };

  // One table slot. Its address is the registration's cookie and never changes.
  struct VornCallbackEntry {
    uint32_t inUse;
    VornCallbackRecord* pRecord;
  };

  // The 40-byte completion record the driver returns from read.
  struct VornCallbackEvent {
    uint32_t unused0;
    uint32_t status;
    uint64_t cookie;
    uint8_t unused1[24];
  };

  using VornImplCtrl = ::VornImplCtrl;

  // Session lifecycle (vorn_session.cpp).
  static vorn_session* Initialize(vorn_initialization_params* params);
  static int Uninitialize(vorn_session* session);

  // Poll thread and dispatch (vorn_poll_dispatch.cpp).
  static void* PollAsyncData(void* ctrl);
  static void ReadAsyncData(VornImplCtrl* ctrl);
  static void* CbDispatchJob(void* record);
  static void* StoppedCbDispatchJob(void* record);
  static void FlushCbDispatchJob(void* unused);

  // Handle operations (vorn_handle_ops.cpp).
  int CreateVorn(vorn_create_params* params);
  int GetVornStatus(uint32_t h_vorn);
  int ReleaseVorn(uint32_t h_vorn);
  int Signal(uint32_t h_vorn, vorn_signal_status status);
  int Merge(vorn_merge_params* params);
  int Wait(uint32_t h_vorn, unsigned long timeout);
  int GetFD(uint32_t h_vorn);

  // Callback table (vorn_callback_table.cpp).
  int AllocateCBRecord(VornCallbackRecord record, VornCallbackEntry** ppEntry);
  VornCallbackEntry* RetrieveCBEntry(VornCallbackRecord key);
  static VornCallbackRecord* RetrieveCallbackRecord(VornImplCtrl* ctrl, VornCallbackEntry* entry,
                                                    int clear);
  VornCallbackRecord* RetrieveCBRecord(VornCallbackEntry* entry, int clear);

  // Asynchronous waits (vorn_async_wait.cpp).
  int RegisterCallback(vorn_callback_params* params);
  int DeregisterCallback(vorn_callback_params* params);

  // Import (vorn_import.cpp).
  int Import(vorn_import_params* params);

 protected:
  VornImpl() = default;

 private:
  VornImplCtrl* Ctrl();

  // Session lifecycle steps.
  static bool RegisterClient(VornImplCtrl* ctrl, vorn_initialization_params* params);
  static bool StartThreads(VornImplCtrl* ctrl);
  static bool StartJobThreads(VornImplCtrl* ctrl);
  static void DestroyChannel(VornOS* os);
  static vorn_session* UnwindInitialize(vorn_session* session, VornImplCtrl* ctrl);
  static bool StopPollThread(VornImplCtrl* ctrl);
  static void FreeRegisteredRecords(VornImplCtrl* ctrl);
  static int LeaveForeignSession(VornImplCtrl* ctrl);
  // Fork handlers: the process's list of sessions is held across a fork, and a child forked
  // on a library thread gets the signal mask of the application that opened the session.
  static void ForkPrepare();
  static void ForkParent();
  static void ForkChild();
  static void LinkSession(VornImplCtrl* ctrl);
  static void UnlinkSession(VornImplCtrl* ctrl);
  // Serial of the session whose callback runs on the calling thread; 0 outside callbacks.
  static uint32_t DispatchingSession();

  // A session belongs to the process that opened it: in a forked child it shares the parent's
  // descriptors, so any command or exit command from there would act on the parent's session.
  // True (after ERROR and errno ECHILD) when `ctrl` was opened by another process. Every
  // operation that reaches the driver asks first, whether called from C or from C++.
  static bool Foreign(VornImplCtrl* ctrl, const char* operation);
  static void RefuseForeign(VornImplCtrl* ctrl, const char* operation);

  // Table steps. FindCBIndex requires pCbTableLock and yields kCbTableSize for no match.
  static bool SameIdentity(const VornCallbackRecord& a, const VornCallbackRecord& b);
  unsigned FindCBIndex(const VornCallbackRecord& key);
  // A lookup that keeps the slot from being handed out again until UnpinCBEntry, which takes
  // the record out (clearing the slot) when `takeOut`.
  VornCallbackEntry* PinCBEntry(const VornCallbackRecord& key);
  VornCallbackRecord* UnpinCBEntry(VornCallbackEntry* entry, bool takeOut);

  // Handle operation steps, each logging under `op` as the operation's own line: the handle
  // (false after ERROR "Invalid parameters"), the channel (null after ERROR "pOS is NULL"),
  // and one command whose failure is logged with its text and the result.
  static bool ValidHandle(const char* op, uint32_t h_vorn);
  VornOS* Channel(const char* op);
  // `failure` is the text of the ERROR line, which shows the result after it.
  template <int (VornOS::*Command)(main_info*)>
  static int SendHandleCommand(const char* op, VornOS* os, main_info* info, FailsOn failsOn,
                               const char* failure);
  // Import steps.
  int ImportOne(const vorn_import_element& element);
  int ImportArray(const vorn_import_element* list, uint32_t count);

  // Completion dispatch. DrainCompletions is ReadAsyncData's body: false when a fault stopped
  // it, true when the queue ran empty or the drain reached its bound.
  static bool DrainCompletions(VornImplCtrl* ctrl);
  static VornCallbackEntry* SlotOfCookie(VornImplCtrl* ctrl, uint64_t cookie);
  // Hands a record taken out of the table to a job thread; frees it if it cannot be posted.
  static void PostDispatch(VornImplCtrl* ctrl, VornCallbackRecord* record);
  // Empties a slot and yields the record it held, null when it held none. Whoever gets the
  // record ends the wait; the Locked form requires pCbTableLock.
  static VornCallbackRecord* TakeOut(VornImplCtrl* ctrl, VornCallbackEntry* entry);
  static VornCallbackRecord* TakeOutLocked(VornCallbackEntry* entry);
  // The one way a wait ends: its completion (a time-out arrives as one) or its own successful
  // cancel, whichever took the record out of the slot, hands it here with the status its
  // callback gets. A null record means the other ender took it; nothing is done.
  static void EndWait(VornImplCtrl* ctrl, VornCallbackRecord* taken, uint32_t status);
};

// A session's core object. The VornImpl operations run on it; it owns the channel, the thread
// manager, the lock and the records registered in the table.
struct VornImplCtrl : public VornImpl {
  VornOS* pOS;
  void* hPollThread;
  const char* pollThreadName;
  System::ThreadManager* pThreadManager;
  unsigned long hCbDispatchJob;
  VornCallbackEntry cbTable[kCbTableSize];  // guarded by pCbTableLock
  System::Mutex* pCbTableLock;
  unsigned forkGeneration;  // of the process that opened the session
  int ownerPid;
  uint32_t serial;  // unique among the process's sessions, never 0
  // Per slot, the cancellations between their lookup and their take-out; guarded by
  // pCbTableLock. A slot is not allocated while its count is not 0.
  uint32_t pendingCancels[kCbTableSize];
  sigset_t applicationMask;    // of the thread that opened the session
  VornImplCtrl* pNextSession;  // in the process's list of sessions
  // Set (atomically) once Uninitialize begins: a cancel from then on is refused, as its cancel
  // callback could no longer be posted.
  uint32_t closing;
};

// Counts the forks that led to this process: 0 in a process that did not come from fork.
extern unsigned g_vornForkGeneration __attribute__((visibility("hidden")));

inline bool VornImpl::Foreign(VornImplCtrl* ctrl, const char* operation) {
  if (__builtin_expect(
          ctrl->forkGeneration == __atomic_load_n(&g_vornForkGeneration, __ATOMIC_RELAXED), 1)) {
    return false;
  }
  RefuseForeign(ctrl, operation);
  return true;
}

// The core object of a session, or null (errno EINVAL) when the session or its core is null:
// the exported functions then return at once, logging nothing.
inline VornImplCtrl* CtrlOf(const vorn_session* session) {
  if (session != nullptr && session->impl != nullptr) return session->impl;
  errno = EINVAL;
  return nullptr;
}

inline VornImplCtrl* VornImpl::Ctrl() {
  return static_cast<VornImplCtrl*>(this);
}

VORN_SAME_SIZE(VornImpl::VornCallbackEvent, vorn_record);
VORN_SAME_FIELD(VornImpl::VornCallbackEvent, status, vorn_record, status);
VORN_SAME_FIELD(VornImpl::VornCallbackEvent, cookie, vorn_record, cookie);
static_assert(sizeof(VornImpl::VornCallbackEntry) == 16, "slot size");
static_assert(sizeof(VornImpl::VornCallbackRecord) == 48, "record size");
static_assert(offsetof(VornImpl::VornCallbackRecord, owner) == 36, "owner fills a hole");
static_assert(offsetof(VornImpl::VornCallbackRecord, timeout) == 40, "record.timeout");
static_assert(sizeof(VornImplCtrl::cbTable) == 4096, "the table is cleared as 4096 bytes");
static_assert(offsetof(VornImplCtrl, pOS) == 0, "the core object starts with its channel");
