// SPDX-License-Identifier: Apache-2.0
#include "descriptor_table.h"

#include <mutex>

// Every atomic here is sequentially consistent: the slots are written under the lock and
// read without it, and nothing here is hot enough for a weaker order to show.
namespace vorn_model::descriptors {
namespace {

struct Slot {
  std::atomic<Descriptor*> desc{nullptr};  // written under g_mu
  std::atomic<bool> client{false};         // written before `desc` is published
};

// Constant-initialised and trivially destructible, so usable before and after static
// constructors and destructors run.
Slot g_slots[kCapacity];
std::mutex g_mu;
std::atomic<int> g_open{0};
std::atomic<int> g_clients{0};

bool InRange(int fd) {
  return fd >= 0 && fd < kCapacity;
}

void Count(Descriptor* d, int delta) {
  g_open.fetch_add(delta);
  if (d->kind() == Descriptor::Kind::kClient) g_clients.fetch_add(delta);
}

// The descriptors a thread used last, one reference each, by number modulo kKept.
constexpr int kKept = 8;
struct Kept {
  Descriptor* d[kKept];
  int depth;  // guards of the thread alive now
};
__attribute__((tls_model("initial-exec"))) thread_local Kept t_kept{};

struct KeptRelease {
  ~KeptRelease() {
    for (Descriptor*& d : t_kept.d) {
      if (d) std::exchange(d, nullptr)->Unref();
    }
  }
};

void Keep(int fd, Descriptor* d) {
  static thread_local KeptRelease release;  // drops the thread's references as it ends
  (void)release;
  Descriptor* old = std::exchange(t_kept.d[fd % kKept], d);
  if (old) old->Unref();
}

}  // namespace

Guard::Guard(int fd) {
  if (!MaybeModel(fd)) return;
  Kept& kept = t_kept;
  counted_ = true;
  const bool nested = kept.depth++ != 0;
  Descriptor* now = g_slots[fd].desc.load();
  if (!nested && now != nullptr && kept.d[fd % kKept] == now) {
    d_ = now;
    return;
  }
  d_ = Acquire(fd).release();
  if (d_ == nullptr || nested) {
    owned_ = d_ != nullptr;
    return;
  }
  Keep(fd, d_);
}

Guard::~Guard() {
  if (!counted_) return;
  --t_kept.depth;
  if (owned_) d_->Unref();
}

bool MaybeModel(int fd) {
  return InRange(fd) && g_slots[fd].desc.load() != nullptr;
}

bool IsClient(int fd) {
  return MaybeModel(fd) && g_slots[fd].client.load();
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
  Slot& slot = g_slots[fd];
  if (slot.desc.load() != nullptr) return false;
  slot.client.store(d->kind() == Descriptor::Kind::kClient);
  slot.desc.store(d);
  Count(d, 1);
  return true;
}

Ref<Descriptor> Remove(int fd) {
  if (!InRange(fd)) return {};
  std::lock_guard<std::mutex> lock(g_mu);
  Descriptor* d = g_slots[fd].desc.exchange(nullptr);
  if (d) Count(d, -1);
  return Ref<Descriptor>(d);
}

int OpenCount() {
  return g_open.load();
}
int ClientCount() {
  return g_clients.load();
}

}  // namespace vorn_model::descriptors
