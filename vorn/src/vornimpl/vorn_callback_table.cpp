// SPDX-License-Identifier: Apache-2.0
// The session's 256-slot callback table. Every operation holds pCbTableLock for its whole scan
// or update and never calls the driver, posts a job or runs a callback while holding it.
#include <cerrno>

#include "system/os.h"
#include "vorn_log.h"
#include "vornimpl/vorn_impl.h"

// Tracks the armed waits of a session as slots, each pairing an in-use mark with a heap copy of
// the wait's record. Allocation fills the lowest slot that is free and not pinned, and a scan by
// identity finds it again. Taking a record out empties the slot and hands the record to the
// caller, so a second taker of the emptied slot gets null. A pin does not stop the slot from being
// emptied, but keeps it from being reused until the cancellation lets go.
int VornImpl::AllocateCBRecord(VornCallbackRecord record, VornCallbackEntry** ppEntry) {
  VornImplCtrl* ctrl = Ctrl();
  int result = -12;
  int reason = ENOSPC;
  ctrl->pCbTableLock->Lock();
  for (unsigned index = 0; index < kCbTableSize; ++index) {
    VornCallbackEntry& entry = ctrl->cbTable[index];
    // A slot that a cancellation still looks at is not handed out: the cancellation would
    // withdraw the newcomer in place of the wait it sought.
    if (entry.inUse != 0 || ctrl->pendingCancels[index] != 0) continue;
    auto* copy = VORN_NEW VornCallbackRecord;
    if (copy == nullptr) {
      CORE_ERROR("Memory allocation failed");
      reason = ENOMEM;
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
  // A full table and a failed allocation return the same result, so only errno (ENOSPC or ENOMEM)
  // tells them apart. It is set after the unlock, which therefore cannot overwrite it.
  if (result != 0) errno = reason;
  return result;
}

// The caller must hold pCbTableLock, since the scan may also clear a slot. The lowest matching
// index wins; kCbTableSize, one past the last slot, means no match.
unsigned VornImpl::FindCBIndex(const VornCallbackRecord& key) {
  VornImplCtrl* ctrl = Ctrl();
  for (unsigned index = 0; index < kCbTableSize; ++index) {
    VornCallbackEntry& entry = ctrl->cbTable[index];
    if (entry.inUse == 0) continue;
    const VornCallbackRecord* record = entry.pRecord;
    if (record == nullptr) {
      CORE_ERROR_OF(RetrieveCBEntry, "Regsitered CB data corrupted at index %u", index);
      TakeOutLocked(&entry);
      continue;
    }
    if (SameIdentity(*record, key)) {
      CORE_VERB_OF(RetrieveCBEntry, "Found CB at index %u", index);
      return index;
    }
  }
  return kCbTableSize;
}

VornImpl::VornCallbackEntry* VornImpl::RetrieveCBEntry(VornCallbackRecord key) {
  VornImplCtrl* ctrl = Ctrl();
  ctrl->pCbTableLock->Lock();
  const unsigned index = FindCBIndex(key);
  ctrl->pCbTableLock->Unlock();
  return index < kCbTableSize ? &ctrl->cbTable[index] : nullptr;
}

VornImpl::VornCallbackEntry* VornImpl::PinCBEntry(const VornCallbackRecord& key) {
  VornImplCtrl* ctrl = Ctrl();
  ctrl->pCbTableLock->Lock();
  const unsigned index = FindCBIndex(key);
  // Counted under the same lock as the lookup, so the slot cannot change hands in between. It is a
  // count because several cancellations may pin one slot.
  if (index < kCbTableSize) ++ctrl->pendingCancels[index];
  ctrl->pCbTableLock->Unlock();
  return index < kCbTableSize ? &ctrl->cbTable[index] : nullptr;
}

// Null means either that takeOut was false and the slot was left as it is, or that its record had
// already been taken out.
VornImpl::VornCallbackRecord* VornImpl::UnpinCBEntry(VornCallbackEntry* entry, bool takeOut) {
  VornImplCtrl* ctrl = Ctrl();
  ctrl->pCbTableLock->Lock();
  VornCallbackRecord* record = nullptr;
  if (takeOut) record = TakeOutLocked(entry);
  // The index is the distance from the start of cbTable (&cbTable[5] gives 5), so entry must come
  // from PinCBEntry.
  --ctrl->pendingCancels[entry - ctrl->cbTable];
  ctrl->pCbTableLock->Unlock();
  return record;
}

VornImpl::VornCallbackRecord* VornImpl::RetrieveCallbackRecord(VornImplCtrl* ctrl,
                                                               VornCallbackEntry* entry,
                                                               int clear) {
  if (entry == nullptr) {
    CORE_ERROR("Invalid CB Entry");
    return nullptr;
  }
  // With clear set, the caller owns the record and must delete it or pass it on; otherwise it
  // still belongs to the slot.
  if (clear != 0) return TakeOut(ctrl, entry);
  ctrl->pCbTableLock->Lock();
  VornCallbackRecord* record = entry->pRecord;
  ctrl->pCbTableLock->Unlock();
  return record;
}

VornImpl::VornCallbackRecord* VornImpl::TakeOut(VornImplCtrl* ctrl, VornCallbackEntry* entry) {
  ctrl->pCbTableLock->Lock();
  VornCallbackRecord* record = TakeOutLocked(entry);
  ctrl->pCbTableLock->Unlock();
  return record;
}

VornImpl::VornCallbackRecord* VornImpl::TakeOutLocked(VornCallbackEntry* entry) {
  VornCallbackRecord* record = entry->pRecord;
  System::OS::Memset(entry, 0, sizeof(*entry));
  return record;
}

VornImpl::VornCallbackRecord* VornImpl::RetrieveCBRecord(VornCallbackEntry* entry, int clear) {
  return RetrieveCallbackRecord(Ctrl(), entry, clear);
}
