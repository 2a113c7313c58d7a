// SPDX-License-Identifier: Apache-2.0
// Handle import: one object or an array of them in one command.
#include <cerrno>

#include "system/os.h"
#include "vorn_log.h"
#include "vornimpl/vorn_impl.h"

namespace {

// Bit 0x4 wins over bit 0x8.
uint32_t ImportType(uint32_t flags) {
  // The order of the tests sets the precedence: flags 0xC give 4, 0x8 gives 8, and 0x3 gives 0.
  if (flags & 0x4) return 4;
  if (flags & 0x8) return 8;
  return 0;
}

// Reads through element.fence at once, so callers must have checked it for null. The fence value
// goes into both h_vorn and id, and the flags are kept whole beside the type derived from them.
void FillElement(main_info* record, const vorn_import_element& element) {
  const uint32_t fence = *element.fence;
  record->flags = element.flags;
  record->h_vorn = fence;
  record->id = fence;
  record->type = ImportType(element.flags);
}

}  // namespace

int VornImpl::Import(vorn_import_params* params) {
  if (Foreign(Ctrl(), __func__)) return -1;
  CORE_VERB("Vorn import!");
  if (params == nullptr) {
    CORE_ERROR("Invalid Arguments");
    errno = EINVAL;
    return -1;
  }
  if (Ctrl()->pOS == nullptr) {
    CORE_ERROR("pOS is NULL");
    errno = EINVAL;
    return -1;
  }
  if (params->type == VORN_IMPORT_INDV) return ImportOne(params->indv);
  if (params->type == VORN_IMPORT_ARR) return ImportArray(params->arr.list, params->arr.num_objs);
  CORE_ERROR("Invalid type argument");
  errno = EINVAL;
  return -1;
}

int VornImpl::ImportOne(const vorn_import_element& element) {
  ZeroedInfo info;
  info.flags = element.flags;
  if (element.fence == nullptr || element.new_h_vorn == nullptr) {
    CORE_ERROR_OF(Import, "Bad params: fence or new_h_vorn is NULL");
    errno = EINVAL;
    return -1;
  }
  FillElement(&info, element);
  const int ret = Ctrl()->pOS->ImportIndvOSImpl(&info);
  if (ret != 0) {
    CORE_ERROR_OF(Import, "OS Vorn individual import call failed %d", ret);
    return -1;
  }
  *element.new_h_vorn = info.new_h_vorn;
  CORE_VERB_OF(Import, "Imported handle. New handle: %u", info.new_h_vorn);
  return 0;
}

int VornImpl::ImportArray(const vorn_import_element* list, uint32_t count) {
  if (list == nullptr) {
    CORE_ERROR_OF(Import, "Invalid Arguments");
    errno = EINVAL;
    return -1;
  }
  CORE_VERB_OF(Import, "Importing array of h_vorns");
  ZeroedInfo header;
  header.num_objs = count;
  auto* records = VORN_NEW main_info[count];
  if (records == nullptr) {
    CORE_ERROR_OF(Import, "No memory available");
    errno = ENOMEM;
    return -1;
  }
  System::OS::Memset(records, 0, static_cast<unsigned long>(count) * sizeof(main_info));
  header.objs = records;
  // Every element is checked before anything is sent or written.
  for (uint32_t i = 0; i < count; ++i) {
    if (list[i].fence == nullptr || list[i].new_h_vorn == nullptr) {
      CORE_ERROR_OF(Import, "Bad params: fence or new_h_vorn is NULL");
      delete[] records;
      errno = EINVAL;
      return -1;
    }
    FillElement(&records[i], list[i]);
  }
  const int ret = Ctrl()->pOS->ImportArrOSImpl(&header, records);
  if (ret != 0) {
    CORE_ERROR_OF(Import, "OS Vorn array import call failed %d", ret);
    delete[] records;
    return -1;
  }
  for (uint32_t i = 0; i < count; ++i) {
    CORE_VERB_OF(Import, "Imported handles %d", records[i].new_h_vorn);
    *list[i].new_h_vorn = records[i].new_h_vorn;
  }
  CORE_VERB_OF(Import, "Imported handles");
  delete[] records;
  return 0;
}

extern "C" VORN_API int32_t vorn_import(vorn_session* session, vorn_import_params* params) {
  VornImplCtrl* ctrl = CtrlOf(session);
  return ctrl != nullptr ? ctrl->Import(params) : -1;
}
