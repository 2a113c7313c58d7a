// SPDX-License-Identifier: Apache-2.0
// Time-outs of one client's armed registrations, as a driver keeps a timer per open file.
//
// A thread of the client's own, started by the first Arm(), sleeps until the earliest deadline
// and completes the registrations whose time-outs passed with -110. Its lock is the client's
// alone, so signals on other clients never meet it, and a registration without a time-out
// never takes it. Stop() (at close) ends the thread; nothing is armed afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vorn_model {

class Registration;

class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  using Queue = std::multimap<Clock::time_point, std::weak_ptr<Registration>>;

  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Arm(const std::shared_ptr<Registration>& reg, std::chrono::milliseconds timeout);
  void Disarm(Registration& reg);
  void Stop();
  // Time-outs armed and neither passed nor disarmed.
  size_t ArmedCount();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  Queue queue_;           // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
  std::thread thread_;    // started under mu_, joined by Stop()
};

}  // namespace vorn_model
