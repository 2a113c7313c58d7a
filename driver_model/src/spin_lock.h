// SPDX-License-Identifier: Apache-2.0
// Taking a lock that is held for a few copies at a time, as a driver takes a spinlock.
#pragma once

#include <mutex>

namespace vorn_model {

// Spins a while before it sleeps: a contended holder leaves sooner than a sleeping waiter
// could be woken, and the wake-up would cost the holder a system call.
inline void LockSpinning(std::mutex& mu) {
  for (int i = 0; i < 200; ++i) {
    if (mu.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  mu.lock();
}

// Holds `mu` for a scope, taken by LockSpinning.
class SpinningLock {
 public:
  explicit SpinningLock(std::mutex& mu) : mu_(mu) { LockSpinning(mu_); }
  ~SpinningLock() { mu_.unlock(); }
  SpinningLock(const SpinningLock&) = delete;
  SpinningLock& operator=(const SpinningLock&) = delete;

 private:
  std::mutex& mu_;
};

}  // namespace vorn_model
