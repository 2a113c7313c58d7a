// SPDX-License-Identifier: Apache-2.0
#include "timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "registration.h"
#include "wire.h"

namespace vorn_model::timer {
namespace {

using Clock = std::chrono::steady_clock;

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<Clock::time_point, std::weak_ptr<Registration>> queue;  // guarded by mu
  bool started = false;                                                 // guarded by mu
};

State& state() {
  static State* s = new State;  // never destroyed: the thread may outlive main
  return *s;
}

void Run(State* s) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    if (s->queue.empty()) {
      s->cv.wait(lock);
      continue;
    }
    auto first = s->queue.begin();
    // A copy: the entry may go while the lock is released.
    const Clock::time_point deadline = first->first;
    if (deadline > Clock::now()) {
      s->cv.wait_until(lock, deadline);
      continue;
    }
    std::shared_ptr<Registration> reg = first->second.lock();
    if (reg) reg->timed = false;
    s->queue.erase(first);
    lock.unlock();
    if (reg) reg->Complete(wire::kTimedOut);
    reg.reset();
    lock.lock();
  }
}

Clock::time_point Deadline(std::chrono::milliseconds timeout) {
  Clock::time_point now = Clock::now();
  if (timeout >=
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

}  // namespace

void Arm(const std::shared_ptr<Registration>& reg, std::chrono::milliseconds timeout) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!reg->armed()) return;
  if (!s.started) {
    std::thread(Run, &s).detach();
    s.started = true;
  }
  reg->timerEntry = s.queue.emplace(Deadline(timeout), reg);
  reg->timed = true;
  if (reg->timerEntry == s.queue.begin()) s.cv.notify_one();
}

void Disarm(Registration& reg) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!reg.timed) return;
  s.queue.erase(reg.timerEntry);
  reg.timed = false;
}

}  // namespace vorn_model::timer
