// SPDX-License-Identifier: Apache-2.0
// Asynchronous waits: registering a callback with the driver and withdrawing it.
#include <cerrno>

#include "system/os.h"
#include "vorn_log.h"
#include "vornimpl/vorn_impl.h"

namespace {

VornImpl::VornCallbackRecord RecordOf(const vorn_callback_params& params) {
  VornImpl::VornCallbackRecord record;
  System::OS::Memset(&record, 0, sizeof(record));
  record.h_vorn = params.h_vorn;
  record.cb_func = params.cb_func;
  record.cancel_cb_func = params.cancel_cb_func;
  record.userdata = params.userdata;
  record.timeout = params.timeout;
  return record;
}

}  // namespace

int VornImpl::RegisterCallback(vorn_callback_params* params) {
  if (Foreign(Ctrl(), __func__)) return -1;
  if (params == nullptr || params->h_vorn == 0 || params->cb_func == nullptr) {
    CORE_ERROR("Invalid parameters");
    errno = EINVAL;
    return -1;
  }
  VornImplCtrl* ctrl = Ctrl();
  if (ctrl->pOS == nullptr) {
    CORE_ERROR("pOS is NULL");
    errno = EINVAL;
    return -1;
  }
  // The slot is filled before the command: a completion may arrive before it returns.
  VornCallbackEntry* entry = nullptr;
  const int allocated = AllocateCBRecord(RecordOf(*params), &entry);
  if (allocated < 0) {
    CORE_ERROR("Vorn register CB allocation failed %d", allocated);
    return -1;
  }
  const int ret =
      ctrl->pOS->RegisterCallbackOSImpl(params->h_vorn, params->userdata, params->timeout, entry);
  if (ret == 0) return 0;
  CORE_ERROR("Vorn register CB failed %d", ret);
  const int reason = errno;  // the driver's
  delete RetrieveCallbackRecord(ctrl, entry, 1);
  errno = reason;
  return ret;
}

int VornImpl::DeregisterCallback(vorn_callback_params* params) {
  if (Foreign(Ctrl(), __func__)) return -1;
  if (params == nullptr || params->h_vorn == 0 || params->cb_func == nullptr ||
      params->cancel_cb_func == nullptr) {
    CORE_ERROR("Invalid parameters");
    errno = EINVAL;
    return -1;
  }
  VornImplCtrl* ctrl = Ctrl();
  if (ctrl->pOS == nullptr) {
    CORE_ERROR("pOS is NULL");
    errno = EINVAL;
    return -1;
  }
  // A callback may cancel while its session closes, when no job can be posted any more: the
  // wait stays armed and ends with the session, without a callback.
  if (__atomic_load_n(&ctrl->closing, __ATOMIC_ACQUIRE) != 0) {
    CORE_ERROR("Session closing; the wait on vorn handle %u stays armed", params->h_vorn);
    errno = ESHUTDOWN;
    return -1;
  }
  // The slot stays pinned until the cancellation is done with it, so that it still names the
  // wait that was looked up, or none.
  VornCallbackEntry* entry = PinCBEntry(RecordOf(*params));
  if (entry == nullptr) {
    CORE_ERROR("Vorn CB not found for handle %d", params->h_vorn);
    errno = ENOENT;
    return -1;
  }
  if (ctrl->pOS->DeregisterCallbackOSImpl(params->h_vorn, entry) != 0) {
    UnpinCBEntry(entry, false);
    CORE_ERROR("Vorn deregister CB IOCTL failed %d", -1);
    return -1;
  }
  VornCallbackRecord* record = UnpinCBEntry(entry, true);
  if (record != nullptr) record->cb_func = params->cancel_cb_func;
  EndWait(ctrl, record, VORN_SIGNAL_CANCELLED);
  return 0;
}

bool VornImpl::SameIdentity(const VornCallbackRecord& a, const VornCallbackRecord& b) {
  return a.h_vorn == b.h_vorn && a.cb_func == b.cb_func && a.userdata == b.userdata;
}

extern "C" {

VORN_API int32_t vorn_async_wait(vorn_session* session, vorn_callback_params* params) {
  VornImplCtrl* ctrl = CtrlOf(session);
  return ctrl != nullptr ? ctrl->RegisterCallback(params) : -1;
}

VORN_API int32_t vorn_cancel_async_wait(vorn_session* session, vorn_callback_params* params) {
  VornImplCtrl* ctrl = CtrlOf(session);
  return ctrl != nullptr ? ctrl->DeregisterCallback(params) : -1;
}

}  // extern "C"
