// SPDX-License-Identifier: Apache-2.0
// Handle commands: one payload, one ioctl, outputs copied back whatever the ioctl returned.
#include <cerrno>

#include "system/os.h"
#include "vorn_log.h"
#include "vornlinux/vorn_os.h"
#include "vornlinux/vorn_payload.h"

namespace {

// Turns a main_info into the payload of one handle command, sends it through SendCommand and moves
// any outputs back into the same main_info. If the payload is unavailable, a method returns -1
// before touching info. Fields of main_info change meaning by command: flags carries the status
// for signal and get-status. Wait is the exception in how it reports, because its outcome comes
// from the envelope and passes through WaitOutcome.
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
  auto fill = [info](VornCreatePayload& p) {
    System::OS::StrLCpy(p.name, info->name, sizeof(p.name));
    p.h_vorn = info->h_vorn;
    p.flags = info->flags;
    p.type = info->type;
    p.aux = info->aux;
    p.id = info->id;
  };
  auto copyBack = [info](const VornCreatePayload& p, int) {
    info->h_vorn = p.h_vorn;
    info->aux = p.aux;
  };
  return SendPayload<VornCreatePayload>(__func__, VORN_CMD_CREATE, fill, copyBack,
                                        FailsOn::kNonzero, "Vorn create IOCTL failed");
}

int VornOS::GetVornStatusOSImpl(main_info* info) {
  auto fill = [info](VornGetStatusPayload& p) {
    p.h_vorn = info->h_vorn;
    p.status = info->flags;
  };
  // This command's lines go around its failure line, so it writes them all itself.
  auto copyBack = [info](const VornGetStatusPayload& p, int ret) {
    IMPL_VERB_OF(GetVornStatusOSImpl, "Vorn get status IOCTL value of result %d", ret);
    if (ret < 0) IMPL_ERROR_OF(GetVornStatusOSImpl, "Vorn get status IOCTL failed %d", ret);
    info->flags = p.status;
    IMPL_VERB_OF(GetVornStatusOSImpl, "Vorn get status IOCTL status %d", info->flags);
  };
  return SendPayload<VornGetStatusPayload>(__func__, VORN_CMD_GET_STATUS, fill, copyBack,
                                           FailsOn::kNegative, nullptr);
}

int VornOS::ReleaseVornOSImpl(main_info* info) {
  auto fill = [info](VornReleasePayload& p) { p.h_vorn = info->h_vorn; };
  return SendPayload<VornReleasePayload>(__func__, VORN_CMD_RELEASE, fill, NoCopyBack(),
                                         FailsOn::kNonzero, "Vorn release IOCTL failed");
}

int VornOS::SignalOSImpl(main_info* info) {
  auto fill = [info](VornSignalPayload& p) {
    p.h_vorn = info->h_vorn;
    p.status = info->flags;
  };
  return SendPayload<VornSignalPayload>(__func__, VORN_CMD_SIGNAL, fill, NoCopyBack(),
                                        FailsOn::kNonzero, "Vorn signal IOCTL failed");
}

int VornOS::MergeOSImpl(main_info* info) {
  auto fill = [info](VornMergePayload& p) {
    p.objs = UserAddress(info->objs);
    p.num_objs = info->h_vorn;
    p.new_h_vorn = info->new_h_vorn;
    p.flags = info->flags;
  };
  auto copyBack = [info](const VornMergePayload& p, int) { info->new_h_vorn = p.new_h_vorn; };
  return SendPayload<VornMergePayload>(__func__, VORN_CMD_MERGE, fill, copyBack, FailsOn::kNonzero,
                                       "Vorn merge IOCTL failed");
}

int VornOS::WaitOSImpl(main_info* info) {
  auto fill = [info](VornWaitPayload& p) {
    p.h_vorn = info->h_vorn;
    p.timeout = info->timeout;
  };
  int32_t outcome = 0;
  const int ret =
      SendPayload<VornWaitPayload>(__func__, VORN_CMD_WAIT, fill, NoCopyBack(), FailsOn::kNegative,
                                   "Vorn wait IOCTL failed", &outcome);
  return ret < 0 ? ret : WaitOutcome(outcome);
}

int VornOS::GetFDOSImpl(main_info* info) {
  auto fill = [info](VornGetFdPayload& p) {
    p.h_vorn = info->h_vorn;
    p.fd = info->fd;
  };
  auto copyBack = [info](const VornGetFdPayload& p, int) { info->fd = p.fd; };
  return SendPayload<VornGetFdPayload>(__func__, VORN_CMD_GET_FD, fill, copyBack,
                                       FailsOn::kNegative, "Vorn Get FD IOCTL failed");
}
