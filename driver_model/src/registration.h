// SPDX-License-Identifier: Apache-2.0
// One asynchronous wait armed by a client: it ends exactly once, by completion of the object,
// by its time-out, by deregister or by the client's close. Whoever wins Claim() decides;
// only a completion or a time-out queues a record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "descriptor_table.h"

namespace vorn_model {

class Client;
class Object;

class Registration {
 public:
  Registration(Ref<Client> client, std::shared_ptr<Object> object, uint32_t handle, uint64_t cookie,
               uint64_t userdata, uint64_t timeout);
  ~Registration();

  uint32_t handle() const { return handle_; }
  uint64_t cookie() const { return cookie_; }
  uint64_t timeout() const { return timeout_; }
  Object& object() const { return *object_; }
  Client& client() const { return *client_; }

  // True for the one caller that ends the registration.
  bool Claim() {
    bool armed = true;
    return armed_.compare_exchange_strong(armed, false);
  }
  bool armed() const { return armed_.load(); }

  // Claims and queues the completion record with `status`; false if already ended.
  bool Complete(int32_t status);
  // Claims and detaches; false if already ended.
  bool Cancel();
  // Takes the claimed registration off its object and the timer.
  void Detach();

  // Position in the object's list, kept by Object under its lock.
  size_t slot = 0;
  // Entry in the timer's queue, kept by the timer under its lock.
  bool timed = false;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<Registration>>::iterator
      timerEntry;

 private:
  const Ref<Client> client_;
  const std::shared_ptr<Object> object_;
  const uint32_t handle_;
  const uint64_t cookie_;
  const uint64_t userdata_;
  const uint64_t timeout_;
  std::atomic<bool> armed_{true};
};

}  // namespace vorn_model
