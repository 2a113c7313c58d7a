// SPDX-License-Identifier: Apache-2.0
// The baselines' completion path, written by hand for the same driver as the library: a raw
// client of its own and a two-hop path from its descriptor to a worker.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "raw_device.h"

namespace vorn_bench {

// One raw client of its own: the same commands the library sends, each with a tracked zeroed
// payload and one ioctl.
class Raw {
 public:
  Raw() : fd_(open("/dev/vorn_device", O_RDWR | O_CLOEXEC)) {
    raw::Command(fd_, kClientInit, kClientInitSize, raw::Nothing, raw::Nothing);
  }
  ~Raw() { close(fd_); }
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  static constexpr uint32_t kClientInit = VORN_CMD_CLIENT_INIT,
                            kClientInitSize = sizeof(struct vorn_client_init);
  int fd_;
};

// What one completion runs: the cookie of a hand-written registration points at one.
struct Waiter {
  void (*fn)(void*);
  void* arg;
};

// The hand-written two-hop completion path on a raw client's descriptor: a poll thread reads
// every queued record and hands its waiter to a mutex-and-condvar queue, from which one of
// three workers runs it. Workers sleep as soon as the queue is empty.
class RawPath {
 public:
  static constexpr unsigned kWorkers = 3;

  explicit RawPath(int fd) : fd_(fd), stop_(eventfd(0, EFD_CLOEXEC)), ring_(1024) {
    poller_ = std::thread([this] { Poll(); });
    for (auto& w : workers_) w = std::thread([this] { Work(); });
  }
  ~RawPath() {
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof(one));
    poller_.join();
    {
      std::lock_guard<std::mutex> guard(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
    close(stop_);
  }

  // The register command (4): handle, cookie, client data, no time-out.
  bool Register(uint32_t handle, Waiter* waiter) {
    const uint64_t cookie = reinterpret_cast<uintptr_t>(waiter);
    return raw::Command(
               fd_, kRegister, kRegisterSize,
               [&](uint8_t* p) {
                 raw::Put32(p, handle);
                 std::memcpy(p + offsetof(struct vorn_callback, cookie), &cookie, sizeof(cookie));
                 std::memcpy(p + offsetof(struct vorn_callback, userdata), &cookie, sizeof(cookie));
               },
               raw::Nothing) == 0;
  }

 private:
  static constexpr uint32_t kRegister = VORN_CMD_REGISTER_CB,
                            kRegisterSize = sizeof(struct vorn_callback);

  void Poll() {
    pollfd fds[2] = {{fd_, POLLPRI, 0}, {stop_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 1) continue;
      if (fds[1].revents & POLLIN) return;
      if ((fds[0].revents & POLLPRI) == 0) continue;
      struct vorn_record record;
      while (read(fd_, &record, sizeof(record)) == static_cast<ssize_t>(sizeof(record))) {
        Push(reinterpret_cast<Waiter*>(static_cast<uintptr_t>(record.cookie)));
      }
    }
  }

  void Push(Waiter* waiter) {
    bool wake;
    {
      std::lock_guard<std::mutex> guard(mu_);
      ring_[(head_ + count_++) % ring_.size()] = waiter;
      wake = idle_ > 0;
    }
    if (wake) cv_.notify_one();
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (count_ == 0) {
        if (stopping_) return;
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      Waiter* waiter = ring_[head_];
      head_ = (head_ + 1) % ring_.size();
      --count_;
      lock.unlock();
      waiter->fn(waiter->arg);
      lock.lock();
    }
  }

  int fd_;
  int stop_;
  std::thread poller_;
  std::thread workers_[kWorkers];
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Waiter*> ring_;
  size_t head_ = 0, count_ = 0;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vorn_bench
