// SPDX-License-Identifier: Apache-2.0
// Model descriptors by number: device clients and the descriptors that get-fd hands out.
//
// Each model descriptor is a real descriptor of the process (an eventfd), so its number is
// unique and poll works on it; the table says which numbers are the model's. A number that
// is not the model's costs the interposed calls one atomic load. Changes and lookups hold the
// table's one lock, so a lookup racing Remove() gets either a reference that keeps the
// descriptor alive or nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace vorn_model {

class Descriptor {
 public:
  enum class Kind { kClient, kFence };

  explicit Descriptor(Kind kind) : kind_(kind) {}
  virtual ~Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  Kind kind() const { return kind_; }
  // Numbers in the table that name it; guarded by the table's lock.
  int numbers = 0;
  // Set in a forked child for what the parent had open: the copy is the child's alone to
  // drop, while its locks and threads are the parent's.
  bool inherited = false;

  void Ref() { refs_.fetch_add(1); }
  void Unref() {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  // Called once, when the last number naming it has left the table.
  virtual void Shutdown() = 0;

 private:
  const Kind kind_;
  std::atomic<int> refs_{1};
};

// Owning reference to a descriptor (or to a subclass of it).
template <typename T>
class Ref {
 public:
  Ref() = default;
  // Adopts a reference the caller already holds.
  explicit Ref(T* p) : p_(p) {}
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->Ref();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Unref();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* release() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

namespace descriptors {

constexpr int kCapacity = 1 << 16;

// True when `fd` may be a model descriptor: one atomic load.
bool MaybeModel(int fd);
// True when `fd` is a device client (not a get-fd descriptor).
bool IsClient(int fd);
// The descriptor behind `fd`, referenced, or null.
Ref<Descriptor> Acquire(int fd);

// Takes over the reference `d`; false (nothing taken) when `fd` is out of range or taken.
bool Install(int fd, Descriptor* d);
// Closes `fd` and takes it out of the table in one step, so that no duplicate can be made of
// the number in between. The table's reference, or null when `fd` is not the model's (then
// nothing is done); `*ret` is close's result, `*last` whether no number names it any more.
Ref<Descriptor> Close(int fd, int* ret, bool* last);
// fcntl F_DUPFD(_CLOEXEC) of a client's number, in one step with the copy's entry in the
// table: the copy names the same client. -1 with errno; kNotClient when `fd` is no client.
constexpr int kNotClient = -2;
int DuplicateClient(int fd, int cmd, void* arg);

int OpenCount();
int ClientCount();

// Around fork: the table's lock is held across it, and the child marks every descriptor it
// inherits.
void LockForFork();
void UnlockAfterFork(bool child);

}  // namespace descriptors
}  // namespace vorn_model
