#include "descriptor_table.h"

#include <sched.h>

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
  g_open.fetch_add(delta, std::memory_order_relaxed);
  if (d->kind() == Descriptor::Kind::kClient) g_clients.fetch_add(delta, std::memory_order_relaxed);
}

}  // namespace

bool MaybeModel(int fd) {
  return InRange(fd) && g_slots[fd].desc.load(std::memory_order_relaxed) != nullptr;
}

bool IsClient(int fd) {
  return MaybeModel(fd) && g_slots[fd].desc.load(std::memory_order_acquire) != nullptr &&
         g_slots[fd].client.load(std::memory_order_relaxed);
}

Ref<Descriptor> Acquire(int fd) {
  if (!MaybeModel(fd)) return {};
  Slot& slot = g_slots[fd];
  slot.users.fetch_add(1, std::memory_order_seq_cst);
  Descriptor* d = slot.desc.load(std::memory_order_seq_cst);
  if (d) d->Ref();
  slot.users.fetch_sub(1, std::memory_order_release);
  return Ref<Descriptor>(d);
}

bool Install(int fd, Descriptor* d) {
  if (!InRange(fd)) return false;
  Descriptor* expected = nullptr;
  if (g_slots[fd].desc.load(std::memory_order_relaxed) != nullptr) return false;
  g_slots[fd].client.store(d->kind() == Descriptor::Kind::kClient, std::memory_order_relaxed);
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
  return g_open.load(std::memory_order_relaxed);
}
int ClientCount() {
  return g_clients.load(std::memory_order_relaxed);
}

}  // namespace vorn_model::descriptors
