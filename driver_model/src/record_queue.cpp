// SPDX-License-Identifier: Apache-2.0
#include "record_queue.h"

#include <cstring>

#include "real_libc.h"
#include "spin_lock.h"

namespace vorn_model {

void RecordQueue::Push(const uint8_t* record) {
  SpinningLock in(in_);
  if (closed_) return;
  incoming_.emplace_back();
  std::memcpy(incoming_.back().data(), record, kRecordSize);
  // Counted before the look at the pollers: one that registered after it sees the record.
  queued_.fetch_add(1);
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
  if (queued_.fetch_sub(1) == 1) TakeBackWakeUp();
  return static_cast<ssize_t>(n);
}

bool RecordQueue::Refill() {
  batch_.clear();
  next_ = 0;
  SpinningLock in(in_);
  batch_.swap(incoming_);
  return !batch_.empty();
}

// Once nothing is queued, a wake-up left in the eventfd would end the next poll at once.
void RecordQueue::TakeBackWakeUp() {
  SpinningLock in(in_);
  if (queued_.load() != 0 || !written_) return;
  uint64_t count;
  (void)real::read(efd_, &count, sizeof count);
  written_ = false;
}

void RecordQueue::ShortenNextPop(size_t bytes) {
  std::lock_guard<std::mutex> out(out_);
  shortPop_ = bytes;
}

bool RecordQueue::BeginPoll() {
  // Before the look at the queue: a record queued after it sees this poller.
  pollers_.fetch_add(1);
  return queued_.load() != 0;
}

bool RecordQueue::EndPoll() {
  pollers_.fetch_sub(1);
  return queued_.load() != 0;
}

void RecordQueue::Renumber(int efd) {
  std::lock_guard<std::mutex> in(in_);
  efd_ = efd;
}

void RecordQueue::Close() {
  std::lock_guard<std::mutex> out(out_);
  std::lock_guard<std::mutex> in(in_);
  closed_ = true;
  std::vector<Record>().swap(incoming_);
  std::vector<Record>().swap(batch_);
  next_ = 0;
  queued_.store(0);
}

}  // namespace vorn_model
