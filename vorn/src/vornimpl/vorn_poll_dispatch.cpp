// SPDX-License-Identifier: Apache-2.0
// The poll thread, draining completion records, and the dispatch jobs that run callbacks.
#include <cstddef>

#include "system/os.h"
#include "vorn_log.h"
#include "vornimpl/vorn_impl.h"

namespace {

constexpr unsigned long kCommandBufferSize = 32;
// A read this long holds the status and the cookie, all a dispatch needs.
constexpr long kDispatchableBytes =
    offsetof(VornImpl::VornCallbackEvent, cookie) + sizeof(VornImpl::VornCallbackEvent::cookie);
// A drain reads at most one record per slot before the poll thread looks at the pipe again.
constexpr unsigned kDrainLimit = VornImpl::kCbTableSize;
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
    if (polled == PollDeviceEvent) {
      // A command the same poll saw is read after the drain, so that records queued behind it
      // cannot hold it off however fast callbacks re-arm; a drain stopped by a faulty record is
      // followed by a poll, which puts the records still queued first.
      if (!DrainCompletions(ctrl) || !os->PipeWasReady()) continue;
    } else if (polled != PollPipeCommand) {
      CORE_ERROR("Error Polling... Continuing..");
      continue;
    }
    // Stale bytes behind the command's NUL do not take part in the comparison.
    (void)!os->AsyncPollRead(command, sizeof(command), PollSourcePipe);
    if (System::OS::StrNCmp(command, pExitThreadCmd, kCommandBufferSize) == 0) break;
    CORE_ERROR("Unrecognized Command!");
  }
  CORE_VERB("Exiting..");
  CORE_VERB("Thread killed..");
  System::OS::ThreadExit(nullptr);
}

void VornImpl::ReadAsyncData(VornImplCtrl* ctrl) {
  (void)DrainCompletions(ctrl);
}

bool VornImpl::DrainCompletions(VornImplCtrl* ctrl) {
  CORE_VERB_OF(ReadAsyncData, "Got callback event!");
  for (unsigned drained = 0; drained < kDrainLimit; ++drained) {
    auto* event = VORN_NEW VornCallbackEvent;
    if (event == nullptr) {
      CORE_ERROR_OF(ReadAsyncData, "No memory");
      return false;
    }
    const long got = ctrl->pOS->AsyncPollRead(event, sizeof(*event), PollSourceDevice);
    CORE_VERB_OF(ReadAsyncData, "Ret value after AsyncPollRead is : %d", static_cast<int>(got));
    if (got < 1) {
      delete event;
      if (got == 0) return true;
      CORE_ERROR_OF(ReadAsyncData, "Error reading data from event queue");
      return false;
    }
    if (got < kDispatchableBytes) {
      // Bytes the read did not fill are never looked at.
      CORE_ERROR_OF(ReadAsyncData, "Short completion record of %d bytes skipped",
                    static_cast<int>(got));
    } else if (event->cookie == 0) {
      CORE_ERROR_OF(ReadAsyncData, "No payload memory");
      delete event;
      return false;
    } else if (VornCallbackEntry* slot = SlotOfCookie(ctrl, event->cookie)) {
      EndWait(ctrl, TakeOut(ctrl, slot), event->status);
    } else {
      CORE_ERROR_OF(ReadAsyncData, "Completion cookie %llx names no callback slot; skipped",
                    static_cast<unsigned long long>(event->cookie));
    }
    delete event;
  }
  return true;
}

VornImpl::VornCallbackEntry* VornImpl::SlotOfCookie(VornImplCtrl* ctrl, uint64_t cookie) {
  // The cookie comes from the driver: only an exact slot address is ever dereferenced.
  const auto first = reinterpret_cast<uintptr_t>(&ctrl->cbTable[0]);
  const uint64_t offset = cookie - first;
  if (cookie < first || offset >= sizeof(ctrl->cbTable)) return nullptr;
  if (offset % sizeof(VornCallbackEntry) != 0) return nullptr;
  return &ctrl->cbTable[offset / sizeof(VornCallbackEntry)];
}

void VornImpl::EndWait(VornImplCtrl* ctrl, VornCallbackRecord* taken, uint32_t status) {
  // An empty slot: another ender took the record first and dispatches it.
  if (taken == nullptr) return;
  taken->status = status;
  PostDispatch(ctrl, taken);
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
  // A callback that cancelled just as its session began to close runs on one of the session's
  // job threads already: its cancel callback runs here rather than being lost.
  if (DispatchingSession() == ctrl->serial) {
    CbDispatchJob(record);
    return;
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
