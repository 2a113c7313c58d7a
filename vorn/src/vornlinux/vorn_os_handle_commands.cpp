// SPDX-License-Identifier: Apache-2.0
// Handle commands: one payload, one ioctl, outputs copied back whatever the ioctl returned.
#include <cerrno>

#include "system/os.h"
#include "vorn_log.h"
#include "vornlinux/vorn_os.h"
#include "vornlinux/vorn_payload.h"

namespace {

constexpr int32_t kWaitTimedOut = -110;

// The wait command's result word as the caller's outcome.
int WaitOutcome(int32_t outcome) {
  if (outcome == kWaitTimedOut) {
    IMPL_WARN_OF(WaitOSImpl, "Vorn wait IOCTL timedout");
    return kWaitTimedOut;
  }
  if (outcome == VORN_SIGNAL_CANCELLED) {
    IMPL_VERB_OF(WaitOSImpl, "Vorn wait IOCTL cancelled");
    return outcome;
  }
  if (outcome == VORN_SIGNAL_SUCCESS) {
    IMPL_VERB_OF(WaitOSImpl, "Vorn wait IOCTL succeeded");
    return outcome;
  }
  if (outcome >= VORN_SIGNAL_CUSTOM_MIN) {
    IMPL_VERB_OF(WaitOSImpl, "Vorn wait IOCTL succeeded with custom status %d", outcome);
    return outcome;
  }
  IMPL_ERROR_OF(WaitOSImpl, "Vorn wait IOCTL failed %d, ioctl_result %d", -1, outcome);
  // Signalled, but with a status this result cannot carry apart from a failure.
  errno = EPROTO;
  return -1;
}

}  // namespace

int VornOS::CreateVornOSImpl(main_info* info) {
  CommandPayload<VornCreatePayload> payload;
  if (!payload) {
    IMPL_ERROR("Invalid arguments..");
    return -1;
  }
  System::OS::StrLCpy(payload->name, info->name, sizeof(payload->name));
  payload->h_vorn = info->h_vorn;
  payload->flags = info->flags;
  payload->type = info->type;
  payload->aux = info->aux;
  payload->id = info->id;
  const int ret = SendCommand(VORN_CMD_CREATE, payload.size(), payload.get(), nullptr);
  if (ret != 0) IMPL_ERROR("Vorn create IOCTL failed %d", ret);
  info->h_vorn = payload->h_vorn;
  info->aux = payload->aux;
  return ret;
}

int VornOS::GetVornStatusOSImpl(main_info* info) {
  CommandPayload<VornGetStatusPayload> payload;
  if (!payload) {
    IMPL_ERROR("Invalid arguments..");
    return -1;
  }
  payload->h_vorn = info->h_vorn;
  payload->status = info->flags;
  const int ret = SendCommand(VORN_CMD_GET_STATUS, payload.size(), payload.get(), nullptr);
  IMPL_VERB("Vorn get status IOCTL value of result %d", ret);
  if (ret < 0) IMPL_ERROR("Vorn get status IOCTL failed %d", ret);
  info->flags = payload->status;
  IMPL_VERB("Vorn get status IOCTL status %d", info->flags);
  return ret;
}

int VornOS::ReleaseVornOSImpl(main_info* info) {
  CommandPayload<VornReleasePayload> payload;
  if (!payload) {
    IMPL_ERROR("Invalid arguments..");
    return -1;
  }
  payload->h_vorn = info->h_vorn;
  const int ret = SendCommand(VORN_CMD_RELEASE, payload.size(), payload.get(), nullptr);
  if (ret != 0) IMPL_ERROR("Vorn release IOCTL failed %d", ret);
  return ret;
}

int VornOS::SignalOSImpl(main_info* info) {
  CommandPayload<VornSignalPayload> payload;
  if (!payload) {
    IMPL_ERROR("Invalid arguments..");
    return -1;
  }
  payload->h_vorn = info->h_vorn;
  payload->status = info->flags;
  const int ret = SendCommand(VORN_CMD_SIGNAL, payload.size(), payload.get(), nullptr);
  if (ret != 0) IMPL_ERROR("Vorn signal IOCTL failed %d", ret);
  return ret;
}

int VornOS::MergeOSImpl(main_info* info) {
  CommandPayload<VornMergePayload> payload;
  if (!payload) {
    IMPL_ERROR("Invalid arguments..");
    return -1;
  }
  payload->objs = UserAddress(info->objs);
  payload->num_objs = info->h_vorn;
  payload->new_h_vorn = info->new_h_vorn;
  payload->flags = info->flags;
  const int ret = SendCommand(VORN_CMD_MERGE, payload.size(), payload.get(), nullptr);
  if (ret != 0) IMPL_ERROR("Vorn merge IOCTL failed %d", ret);
  info->new_h_vorn = payload->new_h_vorn;
  return ret;
}

int VornOS::WaitOSImpl(main_info* info) {
  CommandPayload<VornWaitPayload> payload;
  if (!payload) {
    IMPL_ERROR("Invalid arguments..");
    return -1;
  }
  payload->h_vorn = info->h_vorn;
  payload->timeout = info->timeout;
  int32_t outcome = 0;
  const int ret = SendCommand(VORN_CMD_WAIT, payload.size(), payload.get(), &outcome);
  if (ret < 0) {
    IMPL_ERROR("Vorn wait IOCTL failed %d", ret);
    return ret;
  }
  return WaitOutcome(outcome);
}

int VornOS::GetFDOSImpl(main_info* info) {
  CommandPayload<VornGetFdPayload> payload;
  if (!payload) {
    IMPL_ERROR("Invalid arguments..");
    return -1;
  }
  payload->h_vorn = info->h_vorn;
  payload->fd = info->fd;
  const int ret = SendCommand(VORN_CMD_GET_FD, payload.size(), payload.get(), nullptr);
  if (ret < 0) IMPL_ERROR("Vorn Get FD IOCTL failed %d", ret);
  info->fd = payload->fd;
  return ret;
}
