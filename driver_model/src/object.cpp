// SPDX-License-Identifier: Apache-2.0
#include "object.h"

#include <cstdint>

#include "client.h"
#include "real_libc.h"
#include "registration.h"
#include "wire.h"

namespace vorn_model {
namespace {

// Keeps the state behind an object: a status set once under mu_, with everything that waits for
// it. Signal() stores the status and empties the waiter lists under mu_, then wakes sleepers,
// completes registrations and tells merges after letting go of it. Arm(), AddFence() and Merge()
// check the status under the same lock before they join a list, so a signal either finds them
// there or is seen by them.
constexpr int32_t kSuccess = VORN_STATUS_SUCCESS;
std::atomic<int> g_live{0};

}  // namespace

Object::Object(ObjectAttributes attributes) : attributes_(std::move(attributes)) {
  g_live.fetch_add(1);
}

Object::~Object() {
  g_live.fetch_sub(1);
}

int Object::LiveCount() {
  return g_live.load();
}

std::shared_ptr<Object> Object::Merge(std::vector<std::shared_ptr<Object>> members,
                                      uint32_t flags) {
  ObjectAttributes attributes;
  attributes.flags = flags;
  auto merged = std::make_shared<Object>(std::move(attributes));
  const size_t count = members.size();
  {
    std::lock_guard<std::mutex> lock(merged->mu_);
    merged->memberStatus_.assign(count, 0);
    // One more than the members, so that no member can finish the merge while it is built.
    merged->due_ = count + 1;
    // Listeners refer to the merge only weakly, while the merge keeps its members alive until its
    // last report.
    merged->members_ = members;
  }
  for (size_t i = 0; i < count; ++i) {
    Object& member = *members[i];
    int32_t status;
    {
      std::lock_guard<std::mutex> lock(member.mu_);
      status = member.status();
      if (status == 0) member.listeners_.push_back({merged, i});
    }
    if (status != 0) merged->MemberSignalled(i, status);
  }
  // Drops the extra count. The index lies past memberStatus_, so no status is recorded; with no
  // members, due_ goes from 1 to 0 and the merge succeeds here.
  merged->MemberSignalled(count, 0);
  return merged;
}

void Object::MemberSignalled(size_t index, int32_t status) {
  int32_t result = kSuccess;
  std::vector<std::shared_ptr<Object>> members;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (index < memberStatus_.size()) memberStatus_[index] = status;
    if (--due_ != 0) return;
    // Runs after every member has reported, so arrival order does not matter: 2, -5, -7 gives -5.
    for (int32_t s : memberStatus_) {
      if (s != kSuccess) {
        result = s;
        break;
      }
    }
    // Moved out so that the references are dropped after mu_ is released.
    members.swap(members_);
  }
  Signal(result);  // fails harmlessly when a client signalled the merge itself
}

bool Object::Signal(int32_t status) {
  std::vector<std::shared_ptr<Registration>> regs;
  std::vector<Listener> listeners;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (this->status() != 0) return false;
    status_.store(status);
    regs.swap(regs_);
    listeners.swap(listeners_);
    // Under mu_, so that no fence descriptor is closed (and its number reused) meanwhile.
    for (int efd : fences_) Notify(efd);
    fences_.clear();
  }
  cv_.notify_all();
  for (auto& reg : regs) reg->client->Complete(reg, status);
  for (auto& l : listeners) {
    if (auto merged = l.merged.lock()) merged->MemberSignalled(l.index, status);
  }
  return true;
}

int32_t Object::Wait(std::chrono::milliseconds timeout) {
  auto signalled = [this] { return status() != 0; };
  if (signalled()) return status();
  if (timeout.count() == 0) return wire::kTimedOut;
  std::unique_lock<std::mutex> lock(mu_);
  using Clock = std::chrono::steady_clock;
  // now + timeout would overflow the clock for huge values such as kForever, so a timeout that
  // reaches past its last time point waits without a deadline.
  const Clock::time_point now = Clock::now();
  if (timeout >=
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    cv_.wait(lock, signalled);
    return status();
  }
  return cv_.wait_until(lock, now + timeout, signalled) ? status() : wire::kTimedOut;
}

int32_t Object::Arm(const std::shared_ptr<Registration>& reg) {
  std::lock_guard<std::mutex> lock(mu_);
  int32_t s = status();
  if (s != 0) return s;
  // A close or deregister that ended it already must find nothing to take off.
  if (!reg->client->Armed(*reg)) return 0;
  reg->slot = regs_.size();
  regs_.push_back(reg);
  return 0;
}

void Object::Disarm(Registration& reg) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t i = reg.slot;
  // Signal() may have emptied the list, or the registration was never added, so the slot counts
  // only if it still holds this one.
  if (i >= regs_.size() || regs_[i].get() != &reg) return;
  // The last entry fills the gap and learns its new slot: removing slot 0 of three moves slot 2 to
  // 0.
  regs_[i] = std::move(regs_.back());
  regs_[i]->slot = i;
  regs_.pop_back();
}

void Object::AddFence(int efd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (status() != 0) {
    Notify(efd);
  } else {
    fences_.push_back(efd);
  }
}

// Taking mu_ waits out a Signal() that is writing; afterwards this object no longer writes to the
// descriptor.
void Object::RemoveFence(int efd) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < fences_.size(); ++i) {
    if (fences_[i] == efd) {
      fences_[i] = fences_.back();
      fences_.pop_back();
      return;
    }
  }
}

void Object::Notify(int efd) {
  const uint64_t one = 1;
  (void)real::write(efd, &one, sizeof one);
}

}  // namespace vorn_model
