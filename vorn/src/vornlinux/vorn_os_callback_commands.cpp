// SPDX-License-Identifier: Apache-2.0
// Callback commands: the payload and the envelope live in the call's own storage.
#include "system/os.h"
#include "vorn_log.h"
#include "vornlinux/vorn_os.h"
#include "vornlinux/vorn_payload.h"

// Registers and cancels a callback on a handle, each with one ioctl on a zeroed
// VornCallbackPayload. Both calls send the handle and the cookie; only registration adds userdata
// and timeout. Registration returns the ioctl result unchanged.
int VornOS::RegisterCallbackOSImpl(unsigned int h_vorn, void* userdata, unsigned long timeout,
                                   void* cookie) {
  VornCallbackPayload payload;
  // Clears padding and reserved too, which are not assigned below, so the driver does not receive
  // leftover stack bytes.
  System::OS::Memset(&payload, 0, sizeof(payload));
  payload.h_vorn = h_vorn;
  payload.cookie = UserAddress(cookie);
  payload.userdata = UserAddress(userdata);
  payload.timeout = timeout;
  IMPL_VERB("Calling register cb with info");
  IMPL_VERB("Dispatch Reg CB = %llx", static_cast<unsigned long long>(payload.cookie));
  IMPL_VERB("vorn_obj = %d", h_vorn);
  const int ret = SendCommand(VORN_CMD_REGISTER_CB, sizeof(payload), &payload, nullptr);
  if (ret != 0) IMPL_ERROR("Vorn register CB IOCTL failed %d", ret);
  return ret;
}

int VornOS::DeregisterCallbackOSImpl(unsigned int h_vorn, void* cookie) {
  VornCallbackPayload payload;
  System::OS::Memset(&payload, 0, sizeof(payload));
  payload.h_vorn = h_vorn;
  payload.cookie = UserAddress(cookie);
  IMPL_VERB("Calling deregister cb with info");
  IMPL_WARN("Cancel Dispatch CB = %llx", static_cast<unsigned long long>(payload.cookie));
  IMPL_WARN("vorn_obj = %d", h_vorn);
  const int ret = SendCommand(VORN_CMD_DEREGISTER_CB, sizeof(payload), &payload, nullptr);
  // Any nonzero result becomes -1 here, so callers see only 0 or -1; the original value survives
  // only in the log.
  if (ret == 0) return 0;
  IMPL_ERROR("Vorn deregister CB IOCTL failed %d", ret);
  return -1;
}
