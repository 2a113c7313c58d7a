// SPDX-License-Identifier: Apache-2.0
#include "record_queue.h"

#include <cstring>

#include "real_libc.h"

namespace vorn_model {

void RecordQueue::Lock() {
  for (int i = 0; i < 100; ++i) {
    if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  mu_.lock();
}

void RecordQueue::Push(const uint8_t* record) {
  Lock();
  std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
  if (closed_) return;
  const size_t queued = queued_.load();
  if (queued == ring_.size()) {
    std::vector<Record> ring(ring_.empty() ? 16 : ring_.size() * 2);
    for (size_t i = 0; i < queued; ++i) ring[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(ring);
    head_ = 0;
  }
  std::memcpy(ring_[(head_ + queued) % ring_.size()].data(), record, kRecordSize);
  // Before the look at the pollers: one that registered after it sees the record.
  queued_.store(queued + 1);
  if (pollers_.load() == 0 || written_) return;
  const uint64_t one = 1;
  (void)real::write(efd_, &one, sizeof one);
  written_ = true;
}

ssize_t RecordQueue::Pop(uint8_t* buf) {
  Lock();
  std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
  if (closed_) return -1;
  const size_t queued = queued_.load();
  if (queued == 0) return 0;
  const size_t n = shortPop_ != 0 ? shortPop_ : kRecordSize;
  shortPop_ = 0;
  std::memcpy(buf, ring_[head_].data(), n);
  head_ = (head_ + 1) % ring_.size();
  queued_.store(queued - 1);
  // Once nothing is queued, a wake-up left in the eventfd would end the next poll at once.
  if (queued == 1 && written_) {
    uint64_t count;
    (void)real::read(efd_, &count, sizeof count);
    written_ = false;
  }
  return static_cast<ssize_t>(n);
}

void RecordQueue::ShortenNextPop(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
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
  std::lock_guard<std::mutex> lock(mu_);
  efd_ = efd;
}

void RecordQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  std::vector<Record>().swap(ring_);
  head_ = 0;
  queued_.store(0);
}

}  // namespace vorn_model
