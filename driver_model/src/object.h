// SPDX-License-Identifier: Apache-2.0
// A vorn object: a status that goes once from 0 (unsignalled) to a nonzero value.
//
// Owned through shared_ptr by the handles that name it, the registrations armed on it, the
// get-fd descriptors made from it and the merges waiting for it. Thread-safe; mu_ is never
// held while a caller blocks (Wait sleeps on cv_, which releases it), nor while records are
// queued on clients or merges are told.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorn_model {

struct Registration;

struct ObjectAttributes {
  std::string name;
  uint32_t flags = 0;
  uint32_t type = 0;
  uint32_t aux = 0;
  uint32_t id = 0;
};

class Object : public std::enable_shared_from_this<Object> {
 public:
  explicit Object(ObjectAttributes attributes);
  ~Object();

  // A new object that is signalled once every member is: with 2 when all of them succeeded,
  // else with the first other status in member order.
  static std::shared_ptr<Object> Merge(std::vector<std::shared_ptr<Object>> members,
                                       uint32_t flags);

  const ObjectAttributes& attributes() const { return attributes_; }
  int32_t status() const { return status_.load(); }

  // Sets the status; false when the object was signalled already.
  bool Signal(int32_t status);
  // Blocks until the object is signalled or `timeout` passes; the status, or -110.
  // kForever never times out.
  int32_t Wait(std::chrono::milliseconds timeout);
  static constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();

  // Arms `reg` here unless its client has ended it meanwhile; when the object is signalled
  // already, returns its status instead and keeps nothing (the caller completes `reg`).
  int32_t Arm(const std::shared_ptr<Registration>& reg);
  void Disarm(Registration& reg);

  // Get-fd descriptors: `efd` is written once when the object is signalled (at once when
  // it is already). RemoveFence() must run before `efd` is closed.
  void AddFence(int efd);
  void RemoveFence(int efd);

  static int LiveCount();

 private:
  struct Listener {
    std::weak_ptr<Object> merged;
    size_t index;
  };
  void MemberSignalled(size_t index, int32_t status);
  static void Notify(int efd);

  const ObjectAttributes attributes_;
  std::atomic<int32_t> status_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Registration>> regs_;  // guarded by mu_
  std::vector<int> fences_;                          // guarded by mu_
  std::vector<Listener> listeners_;                  // guarded by mu_
  // A merge's members until it is signalled, their statuses and how many are still due.
  std::vector<std::shared_ptr<Object>> members_;  // guarded by mu_
  std::vector<int32_t> memberStatus_;             // guarded by mu_
  size_t due_ = 0;                                // guarded by mu_
};

}  // namespace vorn_model
