// SPDX-License-Identifier: Apache-2.0
#include "sync.h"

namespace vorn_bench {

// Implements a reusable gate that hands over a value and a FIFO worker pool; both change state
// under a mutex and notify after releasing it.
void Latch::Open(int64_t value) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    value_ = value;
  }
  opened_.notify_one();
}

int64_t Latch::Wait() {
  std::unique_lock<std::mutex> hold(lock_);
  // The predicate makes an Open that came before this call count, and absorbs spurious wakeups.
  opened_.wait(hold, [this] { return open_; });
  return value_;
}

void Latch::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  open_ = false;
}

PlainPool::PlainPool(unsigned workers) {
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

PlainPool::~PlainPool() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void PlainPool::Post(Job job, void* arg) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.push_back({job, arg});
  }
  ready_.notify_one();
}

void PlainPool::Work() {
  for (;;) {
    Entry entry;
    {
      std::unique_lock<std::mutex> hold(lock_);
      ready_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue here means stopping_ is set, so workers drain the remaining jobs before
      // they exit.
      if (queue_.empty()) return;
      entry = queue_.front();
      queue_.pop_front();
    }
    entry.job(entry.arg);
  }
}

}  // namespace vorn_bench
