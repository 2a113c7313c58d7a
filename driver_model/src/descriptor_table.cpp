// SPDX-License-Identifier: Apache-2.0
#include "descriptor_table.h"

#include <errno.h>
#include <fcntl.h>

#include <mutex>

#include "real_libc.h"

namespace vorn_model::descriptors {
namespace {

struct Slot {
  std::atomic<Descriptor*> desc{nullptr};  // written under g_mu
};

// Constant-initialised and trivially destructible, so usable before and after static
// constructors and destructors run.
Slot g_slots[kCapacity];
std::mutex g_mu;
int g_open = 0;     // guarded by g_mu
int g_clients = 0;  // guarded by g_mu

bool InRange(int fd) {
  return fd >= 0 && fd < kCapacity;
}

// Requires g_mu.
void Enter(int fd, Descriptor* d) {
  g_slots[fd].desc.store(d);
  ++d->numbers;
  ++g_open;
  if (d->kind() == Descriptor::Kind::kClient) ++g_clients;
}

}  // namespace

bool MaybeModel(int fd) {
  return InRange(fd) && g_slots[fd].desc.load() != nullptr;
}

bool IsClient(int fd) {
  Ref<Descriptor> d = Acquire(fd);
  return d && d->kind() == Descriptor::Kind::kClient;
}

Ref<Descriptor> Acquire(int fd) {
  if (!MaybeModel(fd)) return {};
  std::lock_guard<std::mutex> lock(g_mu);
  Descriptor* d = g_slots[fd].desc.load();
  if (d) d->Ref();
  return Ref<Descriptor>(d);
}

bool Install(int fd, Descriptor* d) {
  if (!InRange(fd)) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_slots[fd].desc.load() != nullptr) return false;
  Enter(fd, d);
  return true;
}

Ref<Descriptor> Close(int fd, int* ret, bool* last) {
  if (!InRange(fd)) return {};
  std::lock_guard<std::mutex> lock(g_mu);
  Descriptor* d = g_slots[fd].desc.exchange(nullptr);
  if (d == nullptr) return {};
  --g_open;
  if (d->kind() == Descriptor::Kind::kClient) --g_clients;
  *last = --d->numbers == 0;
  // A client's eventfd stays open behind the client's own number; a get-fd eventfd may close
  // only once its object has forgotten it, which the caller sees to.
  *ret = d->kind() == Descriptor::Kind::kClient ? real::close(fd) : 0;
  return Ref<Descriptor>(d);
}

int DuplicateClient(int fd, int cmd, void* arg) {
  if (!InRange(fd)) return kNotClient;
  // Under the lock even for a number that looks free: a close in progress frees its slot
  // before the number.
  std::lock_guard<std::mutex> lock(g_mu);
  Descriptor* d = g_slots[fd].desc.load();
  if (d == nullptr || d->kind() != Descriptor::Kind::kClient) return kNotClient;
  const int copy = real::fcntl(fd, cmd, arg);
  if (copy < 0) return -1;
  if (!InRange(copy) || g_slots[copy].desc.load() != nullptr) {
    real::close(copy);
    errno = EMFILE;
    return -1;
  }
  d->Ref();
  Enter(copy, d);
  return copy;
}

int OpenCount() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_open;
}
int ClientCount() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_clients;
}

void LockForFork() {
  g_mu.lock();
}

void UnlockAfterFork(bool child) {
  if (child) {
    for (Slot& slot : g_slots) {
      if (Descriptor* d = slot.desc.load()) d->inherited = true;
    }
  }
  g_mu.unlock();
}

}  // namespace vorn_model::descriptors
