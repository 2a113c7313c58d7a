// SPDX-License-Identifier: Apache-2.0
// Model descriptors by number: device clients and the descriptors that get-fd hands out.
//
// Each model descriptor is a real descriptor of the process (an eventfd), so its number is
// unique and poll works on it; the table says which numbers are the model's. A number that
// is not the model's costs the interposed calls one atomic load. Acquire() may race Remove():
// the caller then either gets a reference that keeps the descriptor alive or nothing.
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
  void Ref() { refs_.fetch_add(1); }
  void Unref() {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  // Called once by close, after the number has left the table and before it is closed.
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
// True when `fd` is a device client (not a get-fd descriptor); two loads, no reference.
bool IsClient(int fd);
// The descriptor behind `fd`, referenced, or null.
Ref<Descriptor> Acquire(int fd);

// The descriptor behind `fd`, kept alive until the guard ends, or null. For the hot path:
// it writes only to the calling thread's own hazard slot, so threads that share a
// descriptor do not contend. One thread at a time; guards nest (a signal handler's call).
class Guard {
 public:
  explicit Guard(int fd);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  Descriptor* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }

 private:
  Descriptor* d_ = nullptr;
  std::atomic<Descriptor*>* hazard_ = nullptr;  // null: d_ is held by a reference instead
};
// Takes over the reference `d`; false (nothing taken) when `fd` is out of range or taken.
bool Install(int fd, Descriptor* d);
// Takes `fd` out of the table and returns the table's reference, or null.
Ref<Descriptor> Remove(int fd);
// Drops the table's reference once no guard holds the descriptor any more.
void Retire(Ref<Descriptor> d);

int OpenCount();
int ClientCount();

}  // namespace descriptors
}  // namespace vorn_model
