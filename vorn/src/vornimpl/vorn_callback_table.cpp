// SPDX-License-Identifier: Apache-2.0
// The session's 256-slot callback table. Every operation holds pCbTableLock for its whole scan
// or update and never calls the driver, posts a job or runs a callback while holding it.
#include "system/os.h"
#include "vorn_log.h"
#include "vornimpl/vorn_impl.h"

int VornImpl::AllocateCBRecord(VornCallbackRecord record, VornCallbackEntry** ppEntry) {
  VornImplCtrl* ctrl = Ctrl();
  int result = -12;
  ctrl->pCbTableLock->Lock();
  for (unsigned index = 0; index < kCbTableSize; ++index) {
    VornCallbackEntry& entry = ctrl->cbTable[index];
    if (entry.inUse != 0) continue;
    auto* copy = VORN_NEW VornCallbackRecord;
    if (copy == nullptr) {
      CORE_ERROR("Memory allocation failed");
      break;
    }
    System::OS::Memcpy(copy, &record, sizeof(record));
    entry.pRecord = copy;
    entry.inUse = 1;
    *ppEntry = &entry;
    CORE_VERB("Allocated CB at index %u", index);
    result = 0;
    break;
  }
  ctrl->pCbTableLock->Unlock();
  return result;
}

VornImpl::VornCallbackEntry* VornImpl::RetrieveCBEntry(VornCallbackRecord key) {
  VornImplCtrl* ctrl = Ctrl();
  VornCallbackEntry* found = nullptr;
  ctrl->pCbTableLock->Lock();
  for (unsigned index = 0; index < kCbTableSize && found == nullptr; ++index) {
    VornCallbackEntry& entry = ctrl->cbTable[index];
    if (entry.inUse == 0) continue;
    const VornCallbackRecord* record = entry.pRecord;
    if (record == nullptr) {
      CORE_ERROR("Regsitered CB data corrupted at index %u", index);
      System::OS::Memset(&entry, 0, sizeof(entry));
      continue;
    }
    if (SameIdentity(*record, key)) {
      CORE_VERB("Found CB at index %u", index);
      found = &entry;
    }
  }
  ctrl->pCbTableLock->Unlock();
  return found;
}

VornImpl::VornCallbackRecord* VornImpl::RetrieveCallbackRecord(VornImplCtrl* ctrl,
                                                               VornCallbackEntry* entry,
                                                               int clear) {
  if (entry == nullptr) {
    CORE_ERROR("Invalid CB Entry");
    return nullptr;
  }
  ctrl->pCbTableLock->Lock();
  VornCallbackRecord* record = entry->pRecord;
  if (clear != 0) System::OS::Memset(entry, 0, sizeof(*entry));
  ctrl->pCbTableLock->Unlock();
  return record;
}

VornImpl::VornCallbackRecord* VornImpl::RetrieveCBRecord(VornCallbackEntry* entry, int clear) {
  return RetrieveCallbackRecord(Ctrl(), entry, clear);
}
