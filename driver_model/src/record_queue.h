// SPDX-License-Identifier: Apache-2.0
// The completion records queued for one client, and the wake-up of polls waiting for them.
//
// As a driver's wake_up on an empty wait queue costs nothing, the eventfd behind the client's
// descriptor is written only to wake a poll that may be blocked on it: a poll that finds the
// queue empty registers as a waiter (BeginPoll), then looks again and blocks only when it
// found it empty once more; a record queued after the registration sees the waiter (both
// sides write, then read, one sequentially consistent atomic each) and writes the eventfd,
// once until the queue runs empty again. So a record costs a copy in and a copy out, and the
// eventfd is written and read once per sleep of a poll. The poll side takes no lock: it runs
// inside blocking calls, where a sanitizer does not see locks. Thread-safe.
//
// A record is counted under the lock it comes in under, and the reader counts down the batch
// it reads on a line of its own, so that reading a record does not touch the line that every
// signal writes.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "spin_lock.h"

namespace vorn_model {

class RecordQueue {
 public:
  static constexpr size_t kRecordSize = 40;

  // `efd` is the eventfd the client's descriptors name.
  explicit RecordQueue(int efd) : efd_(efd) {}
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  // Queues a copy of `record` unless the queue is closed.
  void Push(const uint8_t* record);
  // Moves the oldest record into `buf` (room for kRecordSize bytes): its length, 0 when none
  // is queued, -1 once closed.
  ssize_t Pop(uint8_t* buf);
  // The next Pop that finds a record copies its first `bytes` only and consumes it.
  void ShortenNextPop(size_t bytes);

  // A poll about to block: true when a record is queued already, so it must not block and is
  // no waiter. Each call that returns false is matched by one EndPoll(), which tells whether
  // a record is queued now.
  bool BeginPoll();
  bool EndPoll();
  // Whether a record is queued; the incoming count is read first, as a refill adds to the
  // unread count before it takes from the incoming one.
  bool Pending() const {
    const long incoming = incoming_count_.load();
    return incoming + unread_.load() > 0;
  }
  // A poll about to block may first spin until a record is queued or `until` passes; a record
  // that comes meanwhile needs no eventfd write and no wake-up.
  void Watch(std::chrono::steady_clock::time_point until);

  // Another number for the same eventfd, once the one in use is about to be closed.
  void Renumber(int efd);
  // Drops what is queued and whatever comes later.
  void Close();

 private:
  using Record = std::array<uint8_t, kRecordSize>;

  bool Refill();          // requires out_
  void TakeBackWakeUp();  // requires in_

  std::atomic<int> pollers_{0};  // polls that may be blocked on the eventfd
  // Written under in_, on a line of its own: a watching poll reads it without taking the lock
  // from the signalling threads.
  alignas(64) std::atomic<long> incoming_count_{0};  // records in incoming_
  // Records come in under one lock and are read under another, a batch at a time, so that a
  // reader meets the signalling threads once per batch, not once per record. The two vectors
  // trade places and keep their room: a record allocates only at a new high. Each lock starts a
  // line of its own.
  alignas(64) SpinLock in_;
  std::vector<Record> incoming_;  // guarded by in_, as are the three below
  int efd_;
  bool written_ = false;  // the eventfd holds a wake-up
  bool closed_ = false;   // also guarded by out_: written under both
  alignas(64) std::mutex out_;
  std::vector<Record> batch_;  // guarded by out_, as are the two below
  size_t next_ = 0;            // the oldest record in batch_
  size_t shortPop_ = 0;
  alignas(64) std::atomic<long> unread_{0};  // records in batch_ from next_ on; stored under out_
};

}  // namespace vorn_model
