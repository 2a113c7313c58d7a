// SPDX-License-Identifier: Apache-2.0
// One open device descriptor: a client of the model.
//
// It owns the handles it created, merged or imported, the registrations it armed and the
// completion records queued for it (record_queue.h), which the interposed poll reports as
// POLLPRI. Thread-safe: any thread may issue commands while others poll or read. After
// Shutdown() (close) commands fail with EBADF and nothing is queued any more.
#pragma once

#include <sys/types.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "descriptor_table.h"
#include "handle_table.h"
#include "record_queue.h"
#include "spin_lock.h"
#include "timer.h"
#include "wire.h"

namespace vorn_model {

class Registration;

class Client : public Descriptor {
 public:
  explicit Client(int efd) : Descriptor(Kind::kClient), numbers_{efd}, queue_(efd) {}

  // A duplicate of one of its descriptors (fcntl F_DUPFD) names the same client, as a
  // duplicate names the same open file of a kernel driver. False once the last number went.
  bool AddNumber(int fd);
  // Forgets `fd`, which is about to be closed; true when no number names the client any more.
  bool DropNumber(int fd);

  bool initialized() const { return initialized_.load(); }
  // False when the client was initialised before.
  bool Initialize(const wire::ClientInit& init);

  // 0, EEXIST when the cookie is armed already, EBADF after close.
  int AddRegistration(const std::shared_ptr<Registration>& reg);
  // Ends the armed registration (handle, cookie); false when there is none (any more).
  bool Deregister(uint32_t handle, uint64_t cookie);
  // Queues `record` for `reg`, which the caller has claimed.
  void Deliver(const Registration& reg, const wire::CompletionRecord& record);
  // Queues a record that belongs to no registration.
  void Inject(const uint8_t (&record)[40]);
  void InjectShortRead(size_t bytes);

  // One record, 0 when none is queued, -1 with errno.
  ssize_t Read(void* buf, size_t len);
  RecordQueue& queue() { return queue_; }

  void Shutdown() override;

  Timer& timer() { return timer_; }
  HandleTable& handles() { return handles_; }

 private:
  std::vector<int> numbers_;  // guarded by mu_; the eventfd behind any of them is the same
  bool unnamed_ = false;      // guarded by mu_; set when the last number went
  std::atomic<bool> initialized_{false};
  std::mutex mu_;
  std::string name_;  // guarded by mu_
  using Registrations = std::unordered_map<uint64_t, std::shared_ptr<Registration>>;
  // The armed registrations by cookie. Their lock spins before it sleeps: signals of many
  // threads meet here, each for a lookup.
  alignas(64) SpinLock regs_mu_;
  bool closed_ = false;  // guarded by regs_mu_, as is regs_
  Registrations regs_;
  Timer timer_;
  HandleTable handles_;
  alignas(64) RecordQueue queue_;  // a line of its own: every signal and read takes its lock
};

}  // namespace vorn_model
