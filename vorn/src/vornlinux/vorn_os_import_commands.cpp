// SPDX-License-Identifier: Apache-2.0
// Import commands: one object, or an array through a header that points at the entry list.
#include <cerrno>

#include "system/os.h"
#include "vorn_log.h"
#include "vornlinux/vorn_os.h"
#include "vornlinux/vorn_payload.h"

namespace {

// Only the two known import types reach the driver in an array entry.
uint32_t ForwardedType(uint32_t type) {
  return (type == 4 || type == 8) ? type : 0;
}

}  // namespace

int VornOS::ImportIndvOSImpl(main_info* info) {
  CommandPayload<VornImportIndvPayload> payload;
  if (!payload) {
    IMPL_ERROR("Invalid arguments..");
    return -1;
  }
  payload->h_vorn = info->h_vorn;
  payload->flags = info->flags;
  payload->new_h_vorn = info->new_h_vorn;
  payload->type = info->type;
  payload->aux = info->aux;
  payload->id = info->id;
  const int ret = SendCommand(VORN_CMD_IMPORT_INDV, payload.size(), payload.get(), nullptr);
  if (ret == 0) {
    info->new_h_vorn = payload->new_h_vorn;
    info->h_vorn = payload->h_vorn;
  } else {
    IMPL_ERROR("Vorn import individual IOCTL failed %d", ret);
  }
  return ret;
}

int VornOS::ImportArrOSImpl(main_info* header, main_info* elements) {
  CommandPayload<VornImportArrHeader> payload;
  if (!payload) {
    IMPL_ERROR("Invalid arguments..");
    return -1;
  }
  const uint32_t count = header->num_objs;
  payload->num_objs = count;
  const unsigned long bytes = static_cast<unsigned long>(count) * sizeof(VornImportArrEntry);
  auto* entries = VORN_NEW VornImportArrEntry[count];
  if (entries == nullptr) {
    CORE_ERROR("No memory available");
    errno = ENOMEM;
    return -1;
  }
  System::OS::Memset(entries, 0, bytes);
  payload->list = UserAddress(entries);
  for (uint32_t i = 0; i < count; ++i) {
    entries[i].h_vorn = elements[i].h_vorn;
    entries[i].flags = elements[i].flags;
    entries[i].id = elements[i].id;
    entries[i].type = ForwardedType(elements[i].type);
  }
  const int ret = SendCommand(VORN_CMD_IMPORT_ARR, payload.size(), payload.get(), nullptr);
  if (ret != 0) IMPL_ERROR("Vorn import array IOCTL failed %d", ret);
  for (uint32_t i = 0; i < count; ++i) elements[i].new_h_vorn = entries[i].new_h_vorn;
  delete[] entries;
  return ret;
}
