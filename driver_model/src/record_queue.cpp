// SPDX-License-Identifier: Apache-2.0
#include "record_queue.h"

#include <cstring>

#include "real_libc.h"
#include "spin_lock.h"

namespace vorn_model {

void RecordQueue::Push(const uint8_t* record) {
  std::lock_guard<SpinLock> in(in_);
  if (closed_) return;
  incoming_.emplace_back();
  std::memcpy(incoming_.back().data(), record, kRecordSize);
  // Counted with the record, so that the count never misses one already queued, and before the
  // look at the pollers: one that registered after it sees the record. The reader takes records
  // under this lock, so the record is still queued when the wake-up is written.
  incoming_count_.fetch_add(1);
  if (pollers_.load() == 0 || written_) return;
  const uint64_t one = 1;
  (void)real::write(efd_, &one, sizeof one);
  written_ = true;
}

ssize_t RecordQueue::Pop(uint8_t* buf) {
  std::lock_guard<std::mutex> out(out_);
  if (closed_) return -1;
  if (next_ == batch_.size() && !Refill()) return 0;
  const size_t n = shortPop_ != 0 ? shortPop_ : kRecordSize;
  shortPop_ = 0;
  std::memcpy(buf, batch_[next_++].data(), n);
  // Only the reader writes this count, on a line of its own: no signalling thread meets it.
  const long left = unread_.load() - 1;
  unread_.store(left);
  if (left == 0 && !Pending()) {
    std::lock_guard<SpinLock> in(in_);
    TakeBackWakeUp();
  }
  return static_cast<ssize_t>(n);
}

bool RecordQueue::Refill() {
  batch_.clear();
  next_ = 0;
  std::lock_guard<SpinLock> in(in_);
  batch_.swap(incoming_);
  const long n = static_cast<long>(batch_.size());
  // Added before it is taken away, so that Pending(), which reads the two counts in the other
  // order, never misses the batch.
  unread_.store(n);
  incoming_count_.fetch_sub(n);
  if (n != 0) return true;
  TakeBackWakeUp();
  return false;
}

// Once nothing is queued, a wake-up left in the eventfd would end the next poll at once.
void RecordQueue::TakeBackWakeUp() {
  if (Pending() || !written_) return;
  uint64_t count;
  (void)real::read(efd_, &count, sizeof count);
  written_ = false;
}

void RecordQueue::ShortenNextPop(size_t bytes) {
  std::lock_guard<std::mutex> out(out_);
  shortPop_ = bytes;
}

bool RecordQueue::BeginPoll() {
  // A poll that will not block needs no wake-up: a record queued while it looks would write
  // the eventfd for nothing, and the reader would have to take it back.
  if (Pending()) return true;
  // Before the look at the queue: a record queued after it sees this poller.
  pollers_.fetch_add(1);
  if (!Pending()) return false;
  pollers_.fetch_sub(1);
  return true;
}

bool RecordQueue::EndPoll() {
  pollers_.fetch_sub(1);
  return Pending();
}

void RecordQueue::Watch(std::chrono::steady_clock::time_point until) {
  SpinUntil(until, [this] { return Pending(); });
}

void RecordQueue::Renumber(int efd) {
  std::lock_guard<SpinLock> in(in_);
  efd_ = efd;
}

void RecordQueue::Close() {
  std::lock_guard<std::mutex> out(out_);
  std::lock_guard<SpinLock> in(in_);
  closed_ = true;
  std::vector<Record>().swap(incoming_);
  std::vector<Record>().swap(batch_);
  next_ = 0;
  incoming_count_.store(0);
  unread_.store(0);
}

}  // namespace vorn_model
