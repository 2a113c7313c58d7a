// SPDX-License-Identifier: Apache-2.0
// A lock held for a few copies at a time, as a driver takes a spinlock.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace vorn_model {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until `done()` or `until` passes, reading the clock every 16 rounds only; whether
// done.
template <typename Done>
bool SpinUntil(std::chrono::steady_clock::time_point until, Done done) {
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    CpuRelax();
    if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

// A waiter spins a while before it sleeps: a holder leaves sooner than a sleeper could be
// woken, and the wake-up would cost the holder a system call. It spins reading the lock, so
// that its line stays with the holder until the holder lets it go. ThreadSanitizer sees it
// only as atomics: it reports races across it, but not lock-order inversions, and a deadlock
// shows as a hang.
class SpinLock {
 public:
  bool try_lock() {
    int free = 0;
    return state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire);
  }
  void lock() {
    if (try_lock()) return;
    const auto free = [this] { return state_.load(std::memory_order_relaxed) == 0 && try_lock(); };
    if (SpinUntil(std::chrono::steady_clock::now() + kSpin, free)) return;
    while (state_.exchange(kSleeper, std::memory_order_acquire) != 0) Futex(FUTEX_WAIT_PRIVATE);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == kSleeper) Futex(FUTEX_WAKE_PRIVATE);
  }

 private:
  static constexpr auto kSpin = std::chrono::microseconds(20);
  static constexpr int kHeld = 1;
  static constexpr int kSleeper = 2;  // held, and a waiter may be asleep

  // Waits while the lock is kSleeper, or wakes one waiter.
  void Futex(int op) {
    (void)syscall(SYS_futex, reinterpret_cast<int*>(&state_), op,
                  op == FUTEX_WAIT_PRIVATE ? kSleeper : 1, nullptr, nullptr, 0);
  }

  std::atomic<int> state_{0};
};
static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic itself");

}  // namespace vorn_model
