// SPDX-License-Identifier: Apache-2.0
#include "timer.h"

#include "registration.h"
#include "wire.h"

namespace vorn_model {
namespace {

// Completes registrations whose deadline has passed, on one thread that Arm starts and Stop joins.
// The queue is sorted by deadline, so Run sleeps until that of its first entry. Run calls Complete
// with mu_ released, because that call comes back through Detach into Disarm, which locks mu_.
Timer::Clock::time_point Deadline(std::chrono::milliseconds timeout) {
  const Timer::Clock::time_point now = Timer::Clock::now();
  // Compared in milliseconds, as a huge time-out could already overflow when converted to the
  // clock's finer unit.
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(
                     Timer::Clock::time_point::max() - now)) {
    return Timer::Clock::time_point::max();
  }
  return now + timeout;
}

}  // namespace

void Timer::Arm(const std::shared_ptr<Registration>& reg, std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(mu_);
  // A registration that has ended may already have been through Disarm, so an entry added now
  // would stay until its deadline.
  if (stopped_ || !reg->armed()) return;
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  reg->timerEntry = queue_.emplace(Deadline(timeout), reg);
  reg->timed = true;
  if (reg->timerEntry == queue_.begin()) cv_.notify_one();
}

void Timer::Disarm(Registration& reg) {
  if (reg.timeout() == 0) return;  // never armed here
  std::lock_guard<std::mutex> lock(mu_);
  if (!reg.timed) return;
  queue_.erase(reg.timerEntry);
  reg.timed = false;
}

void Timer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

size_t Timer::ArmedCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void Timer::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    // A copy: the entry may go while the lock is released.
    const Clock::time_point deadline = first->first;
    if (deadline > Clock::now()) {
      cv_.wait_until(lock, deadline);
      continue;
    }
    std::shared_ptr<Registration> reg = first->second.lock();
    // The erase below invalidates timerEntry; Disarm, reached from Complete, must not use it.
    if (reg) reg->timed = false;
    queue_.erase(first);
    lock.unlock();
    if (reg) reg->Complete(wire::kTimedOut);
    reg.reset();
    lock.lock();
  }
}

}  // namespace vorn_model
