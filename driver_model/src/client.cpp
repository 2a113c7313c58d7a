// SPDX-License-Identifier: Apache-2.0
#include "client.h"

#include <errno.h>

#include <cstring>
#include <vector>

#include "object.h"
#include "real_libc.h"
#include "registration.h"
#include "spin_lock.h"

namespace vorn_model {

// Tracks one client's registrations by cookie and carries their completion records into the queue
// that Read drains. regs_mu_ guards the registrations and closed_, while mu_ guards the name and
// descriptor numbers. Deregister and a completion compete through Claim, so one of them wins.
// Shutdown refuses new registrations before it tears the rest down.
bool Client::Initialize(const wire::ClientInit& init) {
  bool expected = false;
  if (!initialized_.compare_exchange_strong(expected, true)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // strnlen stops at the field's end, so a name that fills it needs no terminator.
  name_.assign(init.name, strnlen(init.name, sizeof init.name));
  return true;
}

int Client::AddRegistration(const std::shared_ptr<Registration>& reg) {
  std::lock_guard<SpinLock> lock(regs_mu_);
  // Checked under the lock Shutdown takes to empty the map, so no registration can slip in behind
  // it.
  if (closed_) return EBADF;
  if (!regs_.emplace(reg->cookie(), reg).second) return EEXIST;
  return 0;
}

bool Client::Deregister(uint32_t handle, uint64_t cookie) {
  std::shared_ptr<Registration> reg;
  {
    std::lock_guard<SpinLock> lock(regs_mu_);
    auto it = regs_.find(cookie);
    if (it == regs_.end() || it->second->handle() != handle) return false;
    // A completion that claimed it first is about to be queued.
    if (!it->second->Claim()) return false;
    reg = std::move(it->second);
    regs_.erase(it);
  }
  reg->Detach();
  return true;
}

void Client::Deliver(const Registration& reg, const wire::CompletionRecord& record) {
  Registrations::node_type done;  // freed after the lock
  {
    std::lock_guard<SpinLock> lock(regs_mu_);
    auto it = regs_.find(reg.cookie());
    // The pointer comparison spares a different registration that holds the same cookie. Removal
    // precedes Push, so the cookie is free again before a reader sees the record.
    if (it != regs_.end() && it->second.get() == &reg) done = regs_.extract(it);
  }
  queue_.Push(reinterpret_cast<const uint8_t*>(&record));
}

void Client::Inject(const uint8_t (&record)[40]) {
  queue_.Push(record);
}

void Client::InjectShortRead(size_t bytes) {
  queue_.ShortenNextPop(bytes);
}

ssize_t Client::Read(void* buf, size_t len) {
  // Rejected before Pop, so a short buffer does not consume a record.
  if (len < RecordQueue::kRecordSize) {
    errno = EINVAL;
    return -1;
  }
  const ssize_t n = queue_.Pop(static_cast<uint8_t*>(buf));
  if (n < 0) errno = EBADF;
  return n;
}

bool Client::AddNumber(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (unnamed_) return false;
  numbers_.push_back(fd);
  return true;
}

bool Client::DropNumber(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < numbers_.size(); ++i) {
    if (numbers_[i] != fd) continue;
    // The last number stays: Shutdown runs before it is closed. A duplicate made from it
    // meanwhile must not bring the client back.
    if (numbers_.size() == 1) {
      unnamed_ = true;
      return true;
    }
    numbers_.erase(numbers_.begin() + static_cast<long>(i));
    // With 7 and 9 open, dropping 7 moves the queue to 9; dropping 9 then returns true.
    queue_.Renumber(numbers_.front());
    return false;
  }
  return true;
}

void Client::Shutdown() {
  Registrations regs;
  {
    std::lock_guard<SpinLock> lock(regs_mu_);
    closed_ = true;
    regs.swap(regs_);
  }
  queue_.Close();
  // The map was swapped out, so Cancel runs without regs_mu_ held.
  for (auto& entry : regs) entry.second->Cancel();
  timer_.Stop();
  handles_.Close();
}

}  // namespace vorn_model
