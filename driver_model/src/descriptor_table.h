// SPDX-License-Identifier: Apache-2.0
// Model descriptors by number: device clients and the descriptors that get-fd hands out.
//
// Each model descriptor is a real descriptor of the process (an eventfd), so its number is
// unique and poll works on it; the table says which numbers are the model's. A number that
// is not the model's costs the interposed calls one atomic load. Changes, and lookups that
// take a reference, hold the table's one lock; a lookup racing Remove() therefore either
// gets a reference that keeps the descriptor alive or nothing.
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
// each thread keeps a reference to the descriptors it used last, and a guard that finds the
// table still naming the one it keeps uses it without a write to any shared line (the kept
// reference is what keeps it alive); otherwise it takes a reference under the lock and keeps
// that. A closed descriptor is thus freed once every thread that used it has used another
// one in its place or ended. Guards nest (a signal handler's call); a nested one leaves the
// kept references alone, since the guard it interrupted may be using one.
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
  bool counted_ = false;  // in the thread's depth
  bool owned_ = false;    // d_ is the guard's own reference, not a kept one
};
// Takes over the reference `d`; false (nothing taken) when `fd` is out of range or taken.
bool Install(int fd, Descriptor* d);
// Takes `fd` out of the table and returns the table's reference, or null.
Ref<Descriptor> Remove(int fd);

int OpenCount();
int ClientCount();

}  // namespace descriptors
}  // namespace vorn_model
