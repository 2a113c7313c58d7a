// SPDX-License-Identifier: Apache-2.0
// Handle operations and their exported functions: validate, fill a main_info, one command.
#include <cerrno>

#include "system/os.h"
#include "vorn_log.h"
#include "vornimpl/vorn_impl.h"

// The steps are inline: they are on every call's path.
inline bool VornImpl::ValidHandle(const char* op, uint32_t h_vorn) {
  // Only 0 is refused here; whether another number names a live handle is left to the command.
  if (h_vorn != 0) return true;
  // VORN_CORE_ is used directly because op is a string known at run time; CORE_ERROR_OF would turn
  // its argument into the literal text "op".
  VORN_CORE_(ERROR, op, "Invalid parameters");
  errno = EINVAL;
  return false;
}

// Returns the session's driver object, or null with errno set to EINVAL, so callers just return -1
// on null.
inline VornOS* VornImpl::Channel(const char* op) {
  VornOS* os = Ctrl()->pOS;
  if (os != nullptr) return os;
  VORN_CORE_(ERROR, op, "pOS is NULL");
  errno = EINVAL;
  return nullptr;
}

// Command is a template argument, so each operation gets its own instance with the member function
// fixed at compile time. The result is returned unchanged and a failure is only logged, so the
// caller must apply its own test, matching the failsOn it passed.
template <int (VornOS::*Command)(main_info*)>
inline int VornImpl::SendHandleCommand(const char* op, VornOS* os, main_info* info, FailsOn failsOn,
                                       const char* failure) {
  const int ret = (os->*Command)(info);
  // A result of 3 is a failure under kNonzero but a success under kNegative, which suits commands
  // that may return a positive value.
  if (failsOn == FailsOn::kNegative ? ret < 0 : ret != 0)
    VORN_CORE_(ERROR, op, "%s %d", failure, ret);
  return ret;
}

// The new handle is written to *params->h_vorn only after the command succeeds, so on failure the
// caller's variable keeps its old value. A null name is allowed and skips the copy.
int VornImpl::CreateVorn(vorn_create_params* params) {
  if (Foreign(Ctrl(), __func__)) return -1;
  CORE_VERB("Vorn Create!");
  if (params == nullptr || params->h_vorn == nullptr) {
    CORE_ERROR("Invalid parameters");
    errno = EINVAL;
    return -1;
  }
  VornOS* os = Channel(__func__);
  if (os == nullptr) return -1;
  ZeroedInfo info;
  if (params->name != nullptr) System::OS::StrLCpy(info.name, params->name, sizeof(info.name));
  info.flags = params->flags;
  // Any nonzero result becomes -1 here, whereas ReleaseVorn and Signal pass the command's own
  // value on.
  if (SendHandleCommand<&VornOS::CreateVornOSImpl>(__func__, os, &info, FailsOn::kNonzero,
                                                   "OS Vorn createvorn call failed") != 0) {
    return -1;
  }
  *params->h_vorn = info.h_vorn;
  CORE_VERB("Created vorn handle: %u", info.h_vorn);
  return 0;
}

// The command's result only tells whether the query worked; the status itself comes back in
// info.flags.
int VornImpl::GetVornStatus(uint32_t h_vorn) {
  if (Foreign(Ctrl(), __func__) || !ValidHandle(__func__, h_vorn)) return -1;
  CORE_VERB("Vorn Get_Status: Getting status of h_vorn %u", h_vorn);
  VornOS* os = Channel(__func__);
  if (os == nullptr) return -1;
  ZeroedInfo info;
  info.h_vorn = h_vorn;
  const int ret = SendHandleCommand<&VornOS::GetVornStatusOSImpl>(
      __func__, os, &info, FailsOn::kNegative, "OS Vorn GetVornStatus call failed");
  if (ret < 0) return ret;
  CORE_VERB("GetVornStatus: status of h_vorn %u is %d", h_vorn, info.flags);
  // The field is unsigned, so the cast restores the sign of a status: 4294967291 becomes -5.
  return static_cast<int>(info.flags);
}

int VornImpl::ReleaseVorn(uint32_t h_vorn) {
  if (Foreign(Ctrl(), __func__) || !ValidHandle(__func__, h_vorn)) return -1;
  CORE_VERB("Vorn Release: Releasing h_vorn %u", h_vorn);
  VornOS* os = Channel(__func__);
  if (os == nullptr) return -1;
  ZeroedInfo info;
  info.h_vorn = h_vorn;
  // A nonzero result goes back to the caller as it is, so failures here are not limited to -1.
  const int ret = SendHandleCommand<&VornOS::ReleaseVornOSImpl>(
      __func__, os, &info, FailsOn::kNonzero, "OS Vorn releasevorn call failed");
  if (ret != 0) return ret;
  CORE_VERB("Released h_vorn %u", h_vorn);
  return 0;
}

int VornImpl::Signal(uint32_t h_vorn, vorn_signal_status status) {
  if (Foreign(Ctrl(), __func__) || !ValidHandle(__func__, h_vorn)) return -1;
  CORE_VERB("Vorn Signal! Signaling h_vorn %u with status %d", h_vorn, status);
  VornOS* os = Channel(__func__);
  if (os == nullptr) return -1;
  ZeroedInfo info;
  info.h_vorn = h_vorn;
  // The status travels in the unsigned flags field, where -5 is held as 4294967291; GetVornStatus
  // does the reverse cast. No range check is made on it here.
  info.flags = static_cast<uint32_t>(status);
  const int ret = SendHandleCommand<&VornOS::SignalOSImpl>(__func__, os, &info, FailsOn::kNonzero,
                                                           "OS Vorn signal call failed");
  if (ret != 0) return ret;
  CORE_VERB("h_vorn %u signaled with status %d", h_vorn, status);
  return 0;
}

// Unlike GetVornStatus, the answer is the command's result itself, not a field of info.
int VornImpl::Wait(uint32_t h_vorn, unsigned long timeout) {
  if (Foreign(Ctrl(), __func__) || !ValidHandle(__func__, h_vorn)) return -1;
  CORE_VERB("Waiting on h_vorn");
  VornOS* os = Channel(__func__);
  if (os == nullptr) return -1;
  ZeroedInfo info;
  info.h_vorn = h_vorn;
  info.timeout = timeout;
  const int ret = SendHandleCommand<&VornOS::WaitOSImpl>(__func__, os, &info, FailsOn::kNegative,
                                                         "Vorn wait call failed");
  // Negative results are passed on unchanged, not folded into -1: Object::Wait in vorn.hpp takes
  // only -1 as a failed wait and reports other values as the outcome.
  if (ret < 0) return ret;
  CORE_VERB("Wait on h_vorn %u returned with status %d", h_vorn, ret);
  return ret;
}

int VornImpl::GetFD(uint32_t h_vorn) {
  if (Foreign(Ctrl(), __func__) || !ValidHandle(__func__, h_vorn)) return -1;
  // The channel is checked before this operation's first line.
  VornOS* os = Channel(__func__);
  if (os == nullptr) return -1;
  CORE_VERB("Getting fd for h_vorn %u", h_vorn);
  ZeroedInfo info;
  info.h_vorn = h_vorn;
  const int ret = SendHandleCommand<&VornOS::GetFDOSImpl>(__func__, os, &info, FailsOn::kNegative,
                                                          "Vorn get FD call failed");
  // ret only says whether the command worked; the descriptor is in info.fd and is the caller's to
  // close.
  if (ret < 0) return ret;
  CORE_VERB("FD of h_vorn %d", info.fd);
  return info.fd;
}

// Sends the driver a private copy of the handle list and stores the merged handle in
// *params->new_h_vorn only on success. All three pointers are checked before the channel is looked
// up or anything is allocated.
int VornImpl::Merge(vorn_merge_params* params) {
  if (Foreign(Ctrl(), __func__)) return -1;
  CORE_VERB("Merging handles");
  if (params == nullptr || params->new_h_vorn == nullptr || params->h_vorns == nullptr) {
    CORE_ERROR("Invalid Arguments");
    errno = EINVAL;
    return -1;
  }
  VornOS* os = Channel(__func__);
  if (os == nullptr) return -1;
  ZeroedInfo info;
  // For a merge, the h_vorn field carries the number of handles in the list, not a handle; the
  // merged handle comes back in new_h_vorn.
  info.h_vorn = params->num_objs;
  info.flags = params->flags;
  // The size is in bytes: 3 handles take 12.
  const unsigned long bytes = static_cast<unsigned long>(params->num_objs) * sizeof(uint32_t);
  auto* handles = VORN_NEW uint32_t[params->num_objs];
  if (handles == nullptr) {
    CORE_ERROR("Couldn't allocate memory");
    errno = ENOMEM;
    return -1;
  }
  System::OS::Memcpy(handles, params->h_vorns, bytes);
  // info only borrows the array, so it must stay allocated until the command has returned.
  info.objs = handles;
  int result = -1;
  if (SendHandleCommand<&VornOS::MergeOSImpl>(__func__, os, &info, FailsOn::kNonzero,
                                              "OS Vorn merge call failed") == 0) {
    *params->new_h_vorn = info.new_h_vorn;
    CORE_VERB("Merged handles");
    result = 0;
  }
  // Reached on success and on failure alike, so a failed command does not leak the copy; an early
  // return added above would have to free it too.
  delete[] handles;
  return result;
}

extern "C" {

// When CtrlOf gives no control object, the call ends with -1 and params is not looked at;
// otherwise the method's result is returned as it is.
VORN_API int32_t vorn_create(vorn_session* session, vorn_create_params* params) {
  VornImplCtrl* ctrl = CtrlOf(session);
  return ctrl != nullptr ? ctrl->CreateVorn(params) : -1;
}

VORN_API int32_t vorn_get_status(vorn_session* session, uint32_t h_vorn) {
  VornImplCtrl* ctrl = CtrlOf(session);
  return ctrl != nullptr ? ctrl->GetVornStatus(h_vorn) : 0;
}

VORN_API int32_t vorn_release(vorn_session* session, uint32_t h_vorn) {
  VornImplCtrl* ctrl = CtrlOf(session);
  return ctrl != nullptr ? ctrl->ReleaseVorn(h_vorn) : -1;
}

VORN_API int32_t vorn_signal(vorn_session* session, uint32_t h_vorn, vorn_signal_status status) {
  VornImplCtrl* ctrl = CtrlOf(session);
  return ctrl != nullptr ? ctrl->Signal(h_vorn, status) : -1;
}

// timeout is handed on without conversion, so its unit and special values are those the driver
// command expects.
VORN_API int32_t vorn_wait(vorn_session* session, uint32_t h_vorn, unsigned long timeout) {
  VornImplCtrl* ctrl = CtrlOf(session);
  return ctrl != nullptr ? ctrl->Wait(h_vorn, timeout) : -1;
}

VORN_API int32_t vorn_merge(vorn_session* session, vorn_merge_params* params) {
  VornImplCtrl* ctrl = CtrlOf(session);
  return ctrl != nullptr ? ctrl->Merge(params) : -1;
}

VORN_API int32_t vorn_get_fd(vorn_session* session, uint32_t h_vorn) {
  VornImplCtrl* ctrl = CtrlOf(session);
  return ctrl != nullptr ? ctrl->GetFD(h_vorn) : -1;
}

}  // extern "C"
