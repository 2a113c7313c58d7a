// Asynchronous waits: registering a callback with the driver and withdrawing it.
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
  if (params == nullptr || params->h_vorn == 0 || params->cb_func == nullptr) {
    CORE_ERROR("Invalid parameters");
    return -1;
  }
  VornImplCtrl* ctrl = Ctrl();
  if (ctrl->pOS == nullptr) {
    CORE_ERROR("pOS is NULL");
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
  delete RetrieveCallbackRecord(ctrl, entry, 1);
  return ret;
}

int VornImpl::DeregisterCallback(vorn_callback_params* params) {
  if (params == nullptr || params->h_vorn == 0 || params->cb_func == nullptr ||
      params->cancel_cb_func == nullptr) {
    CORE_ERROR("Invalid parameters");
    return -1;
  }
  VornImplCtrl* ctrl = Ctrl();
  if (ctrl->pOS == nullptr) {
    CORE_ERROR("pOS is NULL");
    return -1;
  }
  const VornCallbackRecord key = RecordOf(*params);
  VornCallbackEntry* entry = RetrieveCBEntry(key);
  if (entry == nullptr) {
    CORE_ERROR("Vorn CB not found for handle %d", params->h_vorn);
    return -1;
  }
  if (ctrl->pOS->DeregisterCallbackOSImpl(params->h_vorn, entry) != 0) {
    CORE_ERROR("Vorn deregister CB IOCTL failed %d", -1);
    return -1;
  }
  VornCallbackRecord* record = RetrieveCallbackRecord(ctrl, entry, 1);
  // A completion that took the record first dispatches it with the driver's status.
  if (record == nullptr) return 0;
  if (!SameIdentity(*record, key)) {
    // The wait sought completed after the lookup and its slot went to a new registration,
    // which the driver withdrew in its place: that one is armed again.
    Rearm(record);
    return 0;
  }
  record->cb_func = params->cancel_cb_func;
  record->status = VORN_SIGNAL_CANCELLED;
  PostDispatch(ctrl, record);
  return 0;
}

bool VornImpl::SameIdentity(const VornCallbackRecord& a, const VornCallbackRecord& b) {
  return a.h_vorn == b.h_vorn && a.cb_func == b.cb_func && a.userdata == b.userdata;
}

void VornImpl::Rearm(VornCallbackRecord* record) {
  VornImplCtrl* ctrl = Ctrl();
  VornCallbackEntry* entry = nullptr;
  if (AllocateCBRecord(*record, &entry) == 0) {
    if (ctrl->pOS->RegisterCallbackOSImpl(record->h_vorn, record->userdata, record->timeout,
                                          entry) == 0) {
      delete record;
      return;
    }
    delete RetrieveCallbackRecord(ctrl, entry, 1);
  }
  // It cannot wait again: it ends as cancelled, through its own cancel callback.
  CORE_ERROR_OF(DeregisterCallback, "Vorn CB of handle %d cancelled in passing", record->h_vorn);
  record->cb_func = record->cancel_cb_func;
  record->status = VORN_SIGNAL_CANCELLED;
  PostDispatch(ctrl, record);
}

extern "C" {

VORN_API int32_t vorn_async_wait(vorn_session* session, vorn_callback_params* params) {
  if (session == nullptr || session->impl == nullptr) return -1;
  if (VornImpl::Foreign(session->impl, __func__)) return -1;
  return session->impl->RegisterCallback(params);
}

VORN_API int32_t vorn_cancel_async_wait(vorn_session* session, vorn_callback_params* params) {
  if (session == nullptr || session->impl == nullptr) return -1;
  if (VornImpl::Foreign(session->impl, __func__)) return -1;
  return session->impl->DeregisterCallback(params);
}

}  // extern "C"
