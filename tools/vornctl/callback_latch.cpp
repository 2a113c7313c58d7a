// SPDX-License-Identifier: Apache-2.0
#include "callback_latch.h"

namespace vornctl {

void CallbackLatch::OnCallback(uint32_t handle, int32_t status, void* latch) {
  // Read before the name lookup and the lock, so time spent on either does not count as latency.
  const auto entered = std::chrono::steady_clock::now();
  char name[32] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  auto* self = static_cast<CallbackLatch*>(latch);
  // Notified under the lock: a waiter that sees its count may destroy the latch at once.
  std::lock_guard<std::mutex> lock(self->mu_);
  self->calls_.push_back(Call{entered, handle, status, pthread_self(), name});
  self->arrived_.notify_all();
}

bool CallbackLatch::WaitForCalls(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is checked before sleeping and after each wake-up, so calls that came early
  // count and a spurious wake-up does not end the wait.
  return arrived_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

std::vector<CallbackLatch::Call> CallbackLatch::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A copy, because a callback may grow the vector as soon as the lock is gone.
  return calls_;
}

CallbackLatch::Call CallbackLatch::Last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.back();
}

size_t CallbackLatch::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size();
}

// Room made ahead keeps push_back from reallocating inside a callback.
void CallbackLatch::Reserve(size_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.reserve(count);
}

void CallbackLatch::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

}  // namespace vornctl
