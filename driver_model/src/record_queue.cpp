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
  if (queued_ == ring_.size()) {
    std::vector<Record> ring(ring_.empty() ? 16 : ring_.size() * 2);
    for (size_t i = 0; i < queued_; ++i) ring[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(ring);
    head_ = 0;
  }
  std::memcpy(ring_[(head_ + queued_) % ring_.size()].data(), record, kRecordSize);
  ++queued_;
  if (pollers_ == 0 || written_) return;
  const uint64_t one = 1;
  (void)real::write(efd_, &one, sizeof one);
  written_ = true;
}

ssize_t RecordQueue::Pop(uint8_t* buf) {
  Lock();
  std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
  if (closed_) return -1;
  if (queued_ == 0) return 0;
  const size_t n = shortPop_ != 0 ? shortPop_ : kRecordSize;
  shortPop_ = 0;
  std::memcpy(buf, ring_[head_].data(), n);
  head_ = (head_ + 1) % ring_.size();
  --queued_;
  return static_cast<ssize_t>(n);
}

void RecordQueue::ShortenNextPop(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  shortPop_ = bytes;
}

bool RecordQueue::BeginPoll() {
  std::lock_guard<std::mutex> lock(mu_);
  ++pollers_;
  if (queued_ != 0) return true;
  // A wake-up whose records are gone would end the poll at once: take it back first.
  if (written_ && !closed_) {
    uint64_t count;
    (void)real::read(efd_, &count, sizeof count);
    written_ = false;
  }
  return false;
}

bool RecordQueue::EndPoll() {
  std::lock_guard<std::mutex> lock(mu_);
  --pollers_;
  return queued_ != 0;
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
  queued_ = 0;
}

}  // namespace vorn_model
