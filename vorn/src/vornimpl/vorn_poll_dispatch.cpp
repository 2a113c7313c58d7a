// SPDX-License-Identifier: Apache-2.0
// The poll thread, draining completion records, and the dispatch jobs that run callbacks.
#include <unistd.h>

#include <cstddef>

#include "system/os.h"
#include "vorn_log.h"
#include "vornimpl/vorn_impl.h"

namespace {

constexpr unsigned long kCommandBufferSize = 32;
// A read this long holds the status and the cookie, all a dispatch needs.
constexpr long kDispatchableBytes =
    offsetof(VornImpl::VornCallbackEvent, cookie) + sizeof(VornImpl::VornCallbackEvent::cookie);
// A refused job post is tried again this many times in all before the callback is dropped.
constexpr int kPostAttempts = 3;

// Serial of the session whose callback runs on this thread, 0 outside callbacks.
thread_local uint32_t t_dispatching = 0;

// PostJob wants a function without a result; the stopped job's result is not used.
void StoppedCbDispatchJobBridge(void* record) {
  VornImpl::StoppedCbDispatchJob(record);
}

}  // namespace

void* VornImpl::PollAsyncData(void* arg) {
  auto* ctrl = static_cast<VornImplCtrl*>(arg);
  VornOS* os = ctrl->pOS;
  char command[kCommandBufferSize];
  System::OS::Memset(command, 0, sizeof(command));
  for (;;) {
    const int polled = os->AsyncPoll();
    if (polled == PollPipeCommand) {
      // Stale bytes behind the command's NUL do not take part in the comparison.
      (void)!read(os->pipeFD[0], command, sizeof(command));
      if (System::OS::StrNCmp(command, pExitThreadCmd, kCommandBufferSize) == 0) break;
      CORE_ERROR("Unrecognized Command!");
    } else if (polled == PollDeviceEvent) {
      ReadAsyncData(ctrl);
    } else {
      CORE_ERROR("Error Polling... Continuing..");
    }
  }
  CORE_VERB("Exiting..");
  CORE_VERB("Thread killed..");
  System::OS::ThreadExit(nullptr);
}

void VornImpl::ReadAsyncData(VornImplCtrl* ctrl) {
  CORE_VERB("Got callback event!");
  for (;;) {
    auto* event = VORN_NEW VornCallbackEvent;
    if (event == nullptr) {
      CORE_ERROR("No memory");
      return;
    }
    const long got = read(ctrl->pOS->deviceFD, event, sizeof(*event));
    CORE_VERB("Ret value after AsyncPollRead is : %d", static_cast<int>(got));
    if (got < 1) {
      if (got < 0) CORE_ERROR("Error reading data from event queue");
      delete event;
      return;
    }
    if (got < kDispatchableBytes) {
      // Bytes the read did not fill are never looked at.
      CORE_ERROR("Short completion record of %d bytes skipped", static_cast<int>(got));
    } else if (event->cookie == 0) {
      CORE_ERROR("No payload memory");
      delete event;
      return;
    } else if (VornCallbackEntry* slot = SlotOfCookie(ctrl, event->cookie)) {
      ctrl->pCbTableLock->Lock();
      VornCallbackRecord* record = slot->pRecord;
      System::OS::Memset(slot, 0, sizeof(*slot));
      ctrl->pCbTableLock->Unlock();
      // An empty slot lost the race to a cancellation, which dispatches it instead.
      if (record != nullptr) {
        record->status = event->status;
        PostDispatch(ctrl, record);
      }
    } else {
      CORE_ERROR("Completion cookie %llx names no callback slot; skipped",
                 static_cast<unsigned long long>(event->cookie));
    }
    delete event;
  }
}

VornImpl::VornCallbackEntry* VornImpl::SlotOfCookie(VornImplCtrl* ctrl, uint64_t cookie) {
  // The cookie comes from the driver: only an exact slot address is ever dereferenced.
  const auto first = reinterpret_cast<uintptr_t>(&ctrl->cbTable[0]);
  const uint64_t offset = cookie - first;
  if (cookie < first || offset >= sizeof(ctrl->cbTable)) return nullptr;
  if (offset % sizeof(VornCallbackEntry) != 0) return nullptr;
  return &ctrl->cbTable[offset / sizeof(VornCallbackEntry)];
}

void VornImpl::PostDispatch(VornImplCtrl* ctrl, VornCallbackRecord* record) {
  record->owner = ctrl->serial;
  void* jobData[2] = {record, nullptr};
  for (int attempt = 1; attempt <= kPostAttempts; ++attempt) {
    const int posted = ctrl->pThreadManager->PostJob(ctrl->hCbDispatchJob,
                                                     StoppedCbDispatchJobBridge, jobData, 0, 0);
    if (posted == 0) return;
    CORE_ERROR("Dispatch job not posted %d (attempt %d of %d)", posted, attempt, kPostAttempts);
  }
  CORE_ERROR("Callback of vorn handle %u dropped", record->h_vorn);
  delete record;
}

uint32_t VornImpl::DispatchingSession() {
  return t_dispatching;
}

void* VornImpl::CbDispatchJob(void* data) {
  if (data == nullptr) {
    CORE_ERROR("Got NULL CB payload data!!!!");
    return nullptr;
  }
  auto* record = static_cast<VornCallbackRecord*>(data);
  if (record->cb_func != nullptr && record->userdata != nullptr) {
    const uint32_t outer = t_dispatching;
    t_dispatching = record->owner;
    record->cb_func(record->h_vorn, static_cast<int32_t>(record->status), record->userdata);
    t_dispatching = outer;
  } else {
    CORE_ERROR("Registered CB Record corrupted!!!! -- vorn handle %d", record->h_vorn);
  }
  delete record;
  return nullptr;
}

void* VornImpl::StoppedCbDispatchJob(void* data) {
  CORE_VERB("Dispatching Callbacks for job stopped.");
  return CbDispatchJob(data);
}

void VornImpl::FlushCbDispatchJob(void*) {
  CORE_VERB("Flush of dispatch job called!");
}
