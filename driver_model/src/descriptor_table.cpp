// SPDX-License-Identifier: Apache-2.0
#include "descriptor_table.h"

#include <sched.h>

#include <mutex>
#include <vector>

// Every atomic here is sequentially consistent. Those that say so are where the hazard
// protocol depends on it: a store to one location, then a load of another.
namespace vorn_model::descriptors {
namespace {

// `users` counts the lookups between their load of `desc` and their reference, so that
// Remove() can drop the table's reference only once no lookup can still be reaching for it.
struct Slot {
  std::atomic<Descriptor*> desc{nullptr};
  std::atomic<uint32_t> users{0};
  std::atomic<bool> client{false};  // written before `desc` is published
};

// Constant-initialised and trivially destructible, so usable before and after static
// constructors and destructors run.
Slot g_slots[kCapacity];
std::atomic<int> g_open{0};
std::atomic<int> g_clients{0};

bool InRange(int fd) {
  return fd >= 0 && fd < kCapacity;
}

void Count(Descriptor* d, int delta) {
  g_open.fetch_add(delta);
  if (d->kind() == Descriptor::Kind::kClient) g_clients.fetch_add(delta);
}

// Per thread, the descriptors its guards hold. Records are never freed; a thread that ends
// gives its record back for the next thread.
struct alignas(128) HazardRecord {
  static constexpr int kSlots = 4;
  std::atomic<Descriptor*> slots[kSlots] = {};
  std::atomic<bool> owned{true};
  HazardRecord* next = nullptr;
  int depth = 0;  // the owner's alone
};
std::atomic<HazardRecord*> g_records{nullptr};

HazardRecord* ClaimRecord() {
  for (HazardRecord* r = g_records.load(); r; r = r->next) {
    bool owned = false;
    if (!r->owned.load() && r->owned.compare_exchange_strong(owned, true)) {
      return r;
    }
  }
  auto* r = new HazardRecord;
  r->next = g_records.load();
  while (!g_records.compare_exchange_weak(r->next, r)) {
  }
  return r;
}

__attribute__((tls_model("initial-exec"))) thread_local HazardRecord* t_record = nullptr;

struct RecordReturn {
  ~RecordReturn() {
    if (t_record) t_record->owned.store(false);
    t_record = nullptr;
  }
};

HazardRecord* MyRecord() {
  if (t_record == nullptr) {
    t_record = ClaimRecord();
    static thread_local RecordReturn giveBack;
    (void)giveBack;
  }
  return t_record;
}

bool Hazarded(const Descriptor* d) {
  for (HazardRecord* r = g_records.load(); r; r = r->next) {
    for (auto& slot : r->slots) {
      if (slot.load(std::memory_order_seq_cst) == d) return true;
    }
  }
  return false;
}

// Descriptors closed while a guard still held them.
struct Retired {
  std::mutex mu;
  std::vector<Descriptor*> list;  // guarded by mu
};
Retired& retired() {
  static Retired* r = new Retired;  // never destroyed: guards may end during exit
  return *r;
}
std::atomic<int> g_retired{0};

void Reclaim() {
  std::vector<Descriptor*> free;
  {
    Retired& r = retired();
    std::lock_guard<std::mutex> lock(r.mu);
    for (size_t i = 0; i < r.list.size();) {
      if (Hazarded(r.list[i])) {
        ++i;
        continue;
      }
      free.push_back(r.list[i]);
      r.list[i] = r.list.back();
      r.list.pop_back();
    }
    g_retired.store(static_cast<int>(r.list.size()));
  }
  for (Descriptor* d : free) d->Unref();
}

}  // namespace

Guard::Guard(int fd) {
  if (!MaybeModel(fd)) return;
  HazardRecord* rec = MyRecord();
  if (rec->depth == HazardRecord::kSlots) {
    d_ = Acquire(fd).release();
    return;
  }
  hazard_ = &rec->slots[rec->depth++];
  Slot& slot = g_slots[fd];
  Descriptor* p = slot.desc.load();
  while (p != nullptr) {
    hazard_->store(p, std::memory_order_seq_cst);
    Descriptor* again = slot.desc.load(std::memory_order_seq_cst);
    if (again == p) break;
    p = again;
  }
  d_ = p;
}

Guard::~Guard() {
  if (hazard_ == nullptr) {
    if (d_) d_->Unref();
    return;
  }
  // seq_cst against Retire(): either it sees the slot clear, or this sees its count.
  hazard_->store(nullptr, std::memory_order_seq_cst);
  --t_record->depth;
  if (g_retired.load(std::memory_order_seq_cst) != 0) Reclaim();
}

void Retire(Ref<Descriptor> d) {
  if (!d) return;
  if (!Hazarded(d.get())) return;  // the reference goes with `d`
  {
    Retired& r = retired();
    std::lock_guard<std::mutex> lock(r.mu);
    r.list.push_back(d.release());
    g_retired.store(static_cast<int>(r.list.size()), std::memory_order_seq_cst);
  }
  Reclaim();
}

bool MaybeModel(int fd) {
  return InRange(fd) && g_slots[fd].desc.load() != nullptr;
}

bool IsClient(int fd) {
  return MaybeModel(fd) && g_slots[fd].desc.load() != nullptr && g_slots[fd].client.load();
}

Ref<Descriptor> Acquire(int fd) {
  if (!MaybeModel(fd)) return {};
  Slot& slot = g_slots[fd];
  slot.users.fetch_add(1, std::memory_order_seq_cst);
  Descriptor* d = slot.desc.load(std::memory_order_seq_cst);
  if (d) d->Ref();
  slot.users.fetch_sub(1);
  return Ref<Descriptor>(d);
}

bool Install(int fd, Descriptor* d) {
  if (!InRange(fd)) return false;
  Descriptor* expected = nullptr;
  if (g_slots[fd].desc.load() != nullptr) return false;
  g_slots[fd].client.store(d->kind() == Descriptor::Kind::kClient);
  if (!g_slots[fd].desc.compare_exchange_strong(expected, d, std::memory_order_seq_cst)) {
    return false;
  }
  Count(d, 1);
  return true;
}

Ref<Descriptor> Remove(int fd) {
  if (!InRange(fd)) return {};
  Slot& slot = g_slots[fd];
  Descriptor* d = slot.desc.exchange(nullptr, std::memory_order_seq_cst);
  if (!d) return {};
  while (slot.users.load(std::memory_order_seq_cst) != 0) sched_yield();
  Count(d, -1);
  return Ref<Descriptor>(d);
}

int OpenCount() {
  return g_open.load();
}
int ClientCount() {
  return g_clients.load();
}

}  // namespace vorn_model::descriptors
