// SPDX-License-Identifier: Apache-2.0
// Session lifecycle: opening and closing a session, and the two exported functions for it.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "system/os.h"
#include "vorn_log.h"
#include "vornimpl/vorn_impl.h"

extern "C" {
VORN_API const char* pExitThreadCmd = "EXIT";
}

namespace {

constexpr char kTableLockName[] = "Vorn cb table lock";
constexpr char kManagerName[] = "VornImpl";
constexpr unsigned kJobThreads = 3;
constexpr char kDispatchFamily[] = "cbDispatchJob";
constexpr char kPollThreadName[] = "Vorn_Poll_Thread";

uint32_t g_lastSerial = 0;

// The process's open sessions; a fork holds the lock from its prepare handler on, so that the
// child finds the list whole.
pthread_mutex_t g_sessionsLock = PTHREAD_MUTEX_INITIALIZER;
VornImplCtrl* g_sessions = nullptr;  // guarded by g_sessionsLock

uint32_t NextSerial() {
  uint32_t serial;
  do {
    serial = __atomic_add_fetch(&g_lastSerial, 1, __ATOMIC_RELAXED);
  } while (serial == 0);
  return serial;
}

// The library's threads take no asynchronous signal, so that the application's handlers run on
// its own threads; a thread starts with the mask of its creator. The synchronous signals stay
// open: they report a fault of the thread itself.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked() {
    sigset_t blocked;
    sigfillset(&blocked);
    static constexpr int kSynchronous[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};
    for (int sig : kSynchronous) sigdelset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
  }
  ~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

unsigned g_vornForkGeneration = 0;

vorn_session* VornImpl::Initialize(vorn_initialization_params* params) {
  CORE_VERB("Vorn Init!");
  if (params == nullptr) {
    CORE_ERROR("Invalid parameters");
    errno = EINVAL;
    return nullptr;
  }
  if (params->id != 0) {
    CORE_ERROR("Invalid client id: %d", params->id);
    errno = EINVAL;
    return nullptr;
  }
  VornOS* os = VornOS::Create();
  vorn_session* session = VORN_NEW vorn_session;
  VornImplCtrl* ctrl = VORN_NEW VornImplCtrl;
  if (ctrl == nullptr) {
    CORE_ERROR("No memory for the session");
    DestroyChannel(os);
    delete session;
    errno = ENOMEM;
    return nullptr;
  }
  ctrl->pOS = nullptr;
  ctrl->hPollThread = nullptr;
  ctrl->pollThreadName = nullptr;
  ctrl->pThreadManager = nullptr;
  ctrl->hCbDispatchJob = 0;
  static const bool watchingForks = pthread_atfork(ForkPrepare, ForkParent, ForkChild) == 0;
  (void)watchingForks;
  pthread_sigmask(SIG_BLOCK, nullptr, &ctrl->applicationMask);
  ctrl->pNextSession = nullptr;
  ctrl->closing = 0;
  ctrl->forkGeneration = __atomic_load_n(&g_vornForkGeneration, __ATOMIC_RELAXED);
  ctrl->ownerPid = getpid();
  ctrl->serial = NextSerial();
  ctrl->pCbTableLock = System::Mutex::Create(kTableLockName);
  if (os == nullptr || session == nullptr) {
    CORE_ERROR("VornOS Create failed");
    // The channel's own reason, or no memory for the session record.
    const int reason = os == nullptr ? errno : ENOMEM;
    DestroyChannel(os);
    delete session;
    if (ctrl->pCbTableLock != nullptr) ctrl->pCbTableLock->Destroy();
    delete ctrl;
    errno = reason;
    return nullptr;
  }
  ctrl->pOS = os;
  // Without the lock the table could not be shared with the poll thread.
  if (ctrl->pCbTableLock == nullptr) {
    CORE_ERROR("Failed to create the callback table lock");
    errno = ENOMEM;
    return UnwindInitialize(session, ctrl);
  }
  if (!RegisterClient(ctrl, params) || !StartThreads(ctrl)) {
    return UnwindInitialize(session, ctrl);
  }
  ctrl->pollThreadName = kPollThreadName;
  System::OS::ThreadSetName(ctrl->hPollThread, ctrl->pollThreadName);
  System::OS::Memset(ctrl->cbTable, 0, sizeof(ctrl->cbTable));
  System::OS::Memset(ctrl->pendingCancels, 0, sizeof(ctrl->pendingCancels));
  LinkSession(ctrl);
  session->impl = ctrl;
  CORE_VERB("Completed Vorn Init");
  return session;
}

bool VornImpl::RegisterClient(VornImplCtrl* ctrl, vorn_initialization_params* params) {
  ZeroedInfo info;
  if (params->name != nullptr) System::OS::StrLCpy(info.name, params->name, sizeof(info.name));
  info.id = static_cast<uint32_t>(params->id);
  info.flags = params->flags;
  const int registered = ctrl->pOS->InitializeVornOSImpl(&info);
  if (registered != 0) {
    CORE_ERROR_OF(Initialize, "vorn client initialize failed %d", registered);
    return false;
  }
  return true;
}

bool VornImpl::StartThreads(VornImplCtrl* ctrl) {
  const AsyncSignalsBlocked blocked;
  if (!StartJobThreads(ctrl)) return false;
  const int started = System::OS::ThreadCreate(PollAsyncData, ctrl, &ctrl->hPollThread);
  if (started != 0) {
    CORE_ERROR_OF(Initialize, "Failed to create polling thread");
    errno = EAGAIN;
    ctrl->pThreadManager->UnregisterJobFamily(CbDispatchJob, kDispatchFamily, ctrl->hCbDispatchJob);
    ctrl->pThreadManager->Destroy();
    return false;
  }
  CORE_VERB_OF(Initialize, "Created hPollThread = %lu",
               reinterpret_cast<unsigned long>(ctrl->hPollThread));
  return true;
}

bool VornImpl::StartJobThreads(VornImplCtrl* ctrl) {
  const int created =
      System::ThreadManager::Create(&ctrl->pThreadManager, kManagerName, kJobThreads);
  if (created != 0) {
    CORE_ERROR_OF(Initialize, "thread manager creation failed %d", created);
    errno = EAGAIN;
    ctrl->pThreadManager = nullptr;
    return false;
  }
  const int registered = ctrl->pThreadManager->RegisterJobFamily(
      CbDispatchJob, kDispatchFamily, FlushCbDispatchJob, static_cast<System::JobPriority>(1), 1,
      &ctrl->hCbDispatchJob);
  if (registered != 0) {
    CORE_ERROR_OF(Initialize, "dispatch job registration failed %d", registered);
    errno = EAGAIN;
    ctrl->pThreadManager->Destroy();
    ctrl->pThreadManager = nullptr;
    return false;
  }
  return true;
}

void VornImpl::DestroyChannel(VornOS* os) {
  if (os == nullptr) return;
  os->DestroyOSImpl();
  delete os;
}

vorn_session* VornImpl::UnwindInitialize(vorn_session* session, VornImplCtrl* ctrl) {
  const int reason = errno;
  DestroyChannel(ctrl->pOS);
  delete session;
  if (ctrl->pCbTableLock != nullptr) ctrl->pCbTableLock->Destroy();
  delete ctrl;
  errno = reason;
  return nullptr;
}

int VornImpl::Uninitialize(vorn_session* session) {
  CORE_VERB("Vorn Uninit!");
  if (session == nullptr || session->impl == nullptr || session->impl->pOS == nullptr) {
    CORE_ERROR("No such session or session corrupted");
    errno = EINVAL;
    return -1;
  }
  VornImplCtrl* ctrl = session->impl;
  if (Foreign(ctrl, "Uninitialize")) return LeaveForeignSession(ctrl);
  if (DispatchingSession() == ctrl->serial) {
    // Stopping the job threads from one of them could never end.
    CORE_ERROR("Not from a callback of its own session; the session stays open");
    errno = EDEADLK;
    return -1;
  }
  __atomic_store_n(&ctrl->closing, 1, __ATOMIC_RELEASE);
  if (!StopPollThread(ctrl)) {
    // The poll thread still runs and uses the channel, the table and its records, the lock and
    // the job threads, whose callbacks may still call in with the session record: all of it
    // stays, for good. The caller must not use the session again all the same.
    CORE_ERROR("Poll thread still running; the session is kept for it, never freed");
    return -1;
  }
  ctrl->hPollThread = nullptr;
  if (ctrl->pThreadManager != nullptr) {
    if (ctrl->hCbDispatchJob != 0) {
      ctrl->pThreadManager->UnregisterJobFamily(CbDispatchJob, kDispatchFamily,
                                                ctrl->hCbDispatchJob);
    }
    ctrl->pThreadManager->Destroy();
    ctrl->pThreadManager = nullptr;
  }
  UnlinkSession(ctrl);  // no callback of it runs any more
  FreeRegisteredRecords(ctrl);
  int result = 0;
  int reason = 0;
  if (ctrl->pOS->DestroyOSImpl() != 0) {
    CORE_ERROR("OS Vorn destroy call failed %d", -1);
    reason = errno;  // close(2)'s
    result = -1;
  }
  delete ctrl->pOS;
  delete session;
  ctrl->pCbTableLock->Destroy();
  delete ctrl;
  CORE_VERB("Uninitialized Vorn session");
  if (result != 0) errno = reason;
  return result;
}

bool VornImpl::StopPollThread(VornImplCtrl* ctrl) {
  const int sent = ctrl->pOS->UninitializeOSImpl(const_cast<char*>(pExitThreadCmd),
                                                 System::OS::StrLen(pExitThreadCmd));
  if (sent != 0) {
    CORE_ERROR_OF(Uninitialize, "OS Vorn uninitialize call failed %d", sent);
    return false;
  }
  CORE_VERB_OF(Uninitialize, "Joining hPollThread = %lu",
               reinterpret_cast<unsigned long>(ctrl->hPollThread));
  System::OS::ThreadWait(ctrl->hPollThread);
  return true;
}

// In a forked child only the descriptors are the child's own. The threads are the parent's, and
// the memory they were changing at the fork, lock states included, is left as it is.
int VornImpl::LeaveForeignSession(VornImplCtrl* ctrl) {
  ctrl->pOS->DestroyOSImpl();
  errno = ECHILD;
  return -1;
}

void VornImpl::RefuseForeign(VornImplCtrl* ctrl, const char* operation) {
  VORN_CORE_(ERROR, operation, "Session of process %d is not usable in process %d", ctrl->ownerPid,
             static_cast<int>(getpid()));
  errno = ECHILD;
}

void VornImpl::LinkSession(VornImplCtrl* ctrl) {
  pthread_mutex_lock(&g_sessionsLock);
  ctrl->pNextSession = g_sessions;
  g_sessions = ctrl;
  pthread_mutex_unlock(&g_sessionsLock);
}

void VornImpl::UnlinkSession(VornImplCtrl* ctrl) {
  pthread_mutex_lock(&g_sessionsLock);
  for (VornImplCtrl** link = &g_sessions; *link != nullptr; link = &(*link)->pNextSession) {
    if (*link == ctrl) {
      *link = ctrl->pNextSession;
      break;
    }
  }
  pthread_mutex_unlock(&g_sessionsLock);
}

void VornImpl::ForkPrepare() {
  pthread_mutex_lock(&g_sessionsLock);
}

void VornImpl::ForkParent() {
  pthread_mutex_unlock(&g_sessionsLock);
}

// Only a callback forks on a library thread, and its threads block every asynchronous signal:
// without this a program it starts would ignore SIGTERM and never see its alarm().
void VornImpl::ForkChild() {
  __atomic_add_fetch(&g_vornForkGeneration, 1, __ATOMIC_RELAXED);
  if (const uint32_t serial = DispatchingSession()) {
    for (const VornImplCtrl* s = g_sessions; s != nullptr; s = s->pNextSession) {
      if (s->serial == serial) {
        pthread_sigmask(SIG_SETMASK, &s->applicationMask, nullptr);
        break;
      }
    }
  }
  pthread_mutex_unlock(&g_sessionsLock);
}

void VornImpl::FreeRegisteredRecords(VornImplCtrl* ctrl) {
  // Nothing else runs now: the poll thread is joined and the job family is gone.
  for (VornCallbackEntry& entry : ctrl->cbTable) delete TakeOutLocked(&entry);
}

extern "C" VORN_API vorn_session* vorn_initialize(vorn_initialization_params* params) {
  return VornImpl::Initialize(params);
}

extern "C" VORN_API int32_t vorn_uninitialize(vorn_session* session) {
  return CtrlOf(session) != nullptr ? VornImpl::Uninitialize(session) : -1;
}
