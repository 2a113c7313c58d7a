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
  // An unlisted type is not rejected: 8 stays 8, but 5 is sent as 0. ImportIndvOSImpl applies no
  // such filter.
  return (type == 4 || type == 8) ? type : 0;
}

}  // namespace

int VornOS::ImportIndvOSImpl(main_info* info) {
  auto fill = [info](VornImportIndvPayload& p) {
    p.h_vorn = info->h_vorn;
    p.flags = info->flags;
    p.new_h_vorn = info->new_h_vorn;
    p.type = info->type;
    p.aux = info->aux;
    p.id = info->id;
  };
  auto copyBack = [info](const VornImportIndvPayload& p, int ret) {
    if (ret != 0) return;
    info->new_h_vorn = p.new_h_vorn;
    info->h_vorn = p.h_vorn;
  };
  return SendPayload<VornImportIndvPayload>(__func__, VORN_CMD_IMPORT_INDV, fill, copyBack,
                                            FailsOn::kNonzero,
                                            "Vorn import individual IOCTL failed");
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
