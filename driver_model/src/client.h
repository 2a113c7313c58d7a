// SPDX-License-Identifier: Apache-2.0
// One client of the model: an open file of the device, named by one or more numbers.
//
// Everything a client holds is under its one lock: its handles, the registrations it armed,
// their time-outs and the completion records queued for it. The eventfd its numbers name
// counts the queued records (a semaphore eventfd written as each is queued and read as each
// is taken), so a plain poll on it is POLLPRI. Time-outs are served by a thread of the
// client's own, started by its first time-out and joined at close. Handles are unique across
// all clients, as import names any client's handle; the open clients are listed for it.
//
// Lock order: an object's lock, then a client's; the list of clients, then a client's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "descriptor_table.h"
#include "registration.h"
#include "wire.h"

namespace vorn_model {

class Object;

class Client : public Descriptor {
 public:
  // A new client's number, or -1 with errno.
  static int Open(int flags);
  ~Client() override;

  bool initialized() const { return initialized_.load(); }
  // False when the client was initialised before.
  bool Initialize(const wire::ClientInit& init);

  // 0 and a new handle for `object`, or EBADF after close.
  int AddHandle(std::shared_ptr<Object> object, uint32_t* handle);
  std::shared_ptr<Object> Find(uint32_t handle);
  // Takes the handle away; its object, or null when there is no such handle.
  std::shared_ptr<Object> Erase(uint32_t handle);

  // Arms a registration on `object`; 0, EEXIST for an armed cookie, EBADF after close.
  int Register(std::shared_ptr<Object> object, const wire::Callback& p);
  // Ends the armed registration (handle, cookie); false when there is none (any more).
  bool Deregister(uint32_t handle, uint64_t cookie);
  // Ends `reg` with `status` and queues its record, unless it has ended already.
  void Complete(const std::shared_ptr<Registration>& reg, int32_t status);
  // Whether `reg` is still armed; an object asks before it keeps it.
  bool Armed(const Registration& reg);

  // Queues a record of no registration (a test control); the next read that finds a record
  // returns its first `bytes` only.
  void Inject(const uint8_t (&record)[40]);
  void InjectShortRead(size_t bytes);
  // One record, 0 when none is queued, -1 with errno.
  ssize_t Read(void* buf, size_t len);
  size_t ArmedTimeoutCount();
  // Armed registrations of all open clients.
  static size_t ArmedRegistrationCount();

  void Shutdown() override;

  // The object behind a live handle of any client, or null.
  static std::shared_ptr<Object> FindAny(uint32_t handle);
  // The handle counter goes on from `next` (a test control).
  static void MoveHandleCounter(uint32_t next);
  // Around fork: the list of clients is held across it; a child forgets the parent's.
  static void LockForFork();
  static void UnlockAfterFork(bool child);

 private:
  explicit Client(int efd) : Descriptor(Kind::kClient), efd_(efd) {}
  using Registrations = std::unordered_map<uint64_t, std::shared_ptr<Registration>>;

  void StartTimer();
  void RunTimer();
  // Requires mu_: takes `it` out of the armed registrations and its time-out off the timer.
  std::shared_ptr<Registration> Disarm(Registrations::iterator it);
  // Requires mu_.
  void Queue(std::list<wire::CompletionRecord>& record);

  const int efd_;  // the client's own number for the eventfd, in no table
  std::atomic<bool> initialized_{false};
  std::mutex mu_;
  std::condition_variable timerWake_;
  bool closed_ = false;  // guarded by mu_, as is everything below
  std::string name_;
  std::unordered_map<uint32_t, std::shared_ptr<Object>> handles_;
  Registrations regs_;
  std::multimap<Registration::Clock::time_point, std::shared_ptr<Registration>> deadlines_;
  std::list<wire::CompletionRecord> records_;
  size_t shortRead_ = 0;
  std::thread timer_;
  // The list of open clients, guarded by its own lock (client.cpp).
  Client* prev_ = nullptr;
  Client* next_ = nullptr;
};

}  // namespace vorn_model
