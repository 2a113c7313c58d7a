// SPDX-License-Identifier: Apache-2.0
#include "client.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>

#include <cstring>
#include <vector>

#include "object.h"
#include "real_libc.h"

namespace vorn_model {
namespace {

// The open clients, for import and for the handle counter once it has wrapped; never
// destroyed, since threads may outlive main.
struct List {
  std::mutex mu;
  Client* head = nullptr;  // guarded by mu
};
List& list() {
  static List* l = new List;
  return *l;
}

std::atomic<uint32_t> g_next{1};
// The counter has wrapped: a number it gives may still be live.
std::atomic<bool> g_wrapped{false};

uint32_t NextHandle() {
  for (;;) {
    const uint32_t h = g_next.fetch_add(1);
    if (h == 0) {
      g_wrapped.store(true);
      continue;
    }
    if (!g_wrapped.load() || !Client::FindAny(h)) return h;
  }
}

// When a registration's time-out of `ms` milliseconds passes; from 2^43 ms on, never.
Registration::Clock::time_point Deadline(uint64_t ms) {
  using Clock = Registration::Clock;
  const Clock::time_point now = Clock::now();
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (ms >= (uint64_t{1} << 43) || ms >= static_cast<uint64_t>(left.count())) {
    return Clock::time_point::max();
  }
  return now + std::chrono::milliseconds(ms);
}

void Post(int efd) {
  const uint64_t one = 1;
  (void)real::write(efd, &one, sizeof one);
}

void Take(int efd) {
  uint64_t one;
  (void)real::read(efd, &one, sizeof one);
}

}  // namespace

int Client::Open(int flags) {
  const int efd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) return -1;
  // The client's own number stays clear of stdio, where a program that closed it expects
  // its next descriptors.
  const int own = real::fcntl(efd, F_DUPFD_CLOEXEC, reinterpret_cast<void*>(3));
  if (own < 0 || (!(flags & O_CLOEXEC) && real::fcntl(efd, F_SETFD, nullptr) != 0)) {
    if (own >= 0) real::close(own);
    real::close(efd);
    return -1;
  }
  auto* client = new (std::nothrow) Client(own);
  if (client == nullptr) {
    real::close(own);
    real::close(efd);
    errno = ENOMEM;
    return -1;
  }
  {
    List& l = list();
    std::lock_guard<std::mutex> lock(l.mu);
    client->next_ = l.head;
    if (l.head) l.head->prev_ = client;
    l.head = client;
  }
  if (!descriptors::Install(efd, client)) {
    client->Shutdown();
    client->Unref();
    real::close(efd);
    errno = EMFILE;
    return -1;
  }
  return efd;
}

Client::~Client() {
  real::close(efd_);
}

bool Client::Initialize(const wire::ClientInit& init) {
  std::lock_guard<std::mutex> lock(mu_);
  if (initialized_.load()) return false;
  name_.assign(init.name, strnlen(init.name, sizeof init.name));
  initialized_.store(true);
  return true;
}

int Client::AddHandle(std::shared_ptr<Object> object, uint32_t* handle) {
  const uint32_t h = NextHandle();
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return EBADF;
  handles_.emplace(h, std::move(object));
  *handle = h;
  return 0;
}

std::shared_ptr<Object> Client::Find(uint32_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second;
}

std::shared_ptr<Object> Client::Erase(uint32_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return nullptr;
  std::shared_ptr<Object> object = std::move(it->second);
  handles_.erase(it);
  return object;  // destroyed after the lock
}

int Client::Register(std::shared_ptr<Object> object, const wire::Callback& p) {
  Ref();
  vorn_model::Ref<Client> self(this);
  auto reg = std::make_shared<Registration>(std::move(self), object, p);
  if (p.timeout != 0) StartTimer();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return EBADF;
    auto it = regs_.emplace(p.cookie, reg);
    if (!it.second) return EEXIST;
    if (p.timeout != 0) {
      try {
        reg->deadline = deadlines_.emplace(Deadline(p.timeout), reg);
      } catch (...) {
        regs_.erase(it.first);
        throw;
      }
      reg->timed = true;
      if (reg->deadline == deadlines_.begin()) timerWake_.notify_one();
    }
  }
  int32_t status = 0;
  try {
    status = object->Arm(reg);
  } catch (...) {
    Deregister(reg->handle(), reg->cookie());
    throw;
  }
  if (status != 0) Complete(reg, status);
  return 0;
}

std::shared_ptr<Registration> Client::Disarm(Registrations::iterator it) {
  std::shared_ptr<Registration> reg = std::move(it->second);
  regs_.erase(it);
  if (reg->timed) deadlines_.erase(reg->deadline);
  reg->timed = false;
  return reg;
}

bool Client::Deregister(uint32_t handle, uint64_t cookie) {
  std::shared_ptr<Registration> reg;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = regs_.find(cookie);
    if (it == regs_.end() || it->second->handle() != handle) return false;
    reg = Disarm(it);
  }
  reg->object->Disarm(*reg);
  return true;
}

void Client::Complete(const std::shared_ptr<Registration>& reg, int32_t status) {
  std::shared_ptr<Registration> done;  // freed after the lock
  std::lock_guard<std::mutex> lock(mu_);
  auto it = regs_.find(reg->cookie());
  if (it == regs_.end() || it->second != reg) return;
  done = Disarm(it);
  done->record.front().status = status;
  Queue(done->record);
}

bool Client::Armed(const Registration& reg) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = regs_.find(reg.cookie());
  return it != regs_.end() && it->second.get() == &reg;
}

void Client::Queue(std::list<wire::CompletionRecord>& record) {
  records_.splice(records_.end(), record);
  Post(efd_);
}

void Client::Inject(const uint8_t (&record)[40]) {
  std::list<wire::CompletionRecord> one(1);
  std::memcpy(&one.front(), record, sizeof record);
  std::lock_guard<std::mutex> lock(mu_);
  if (!closed_) Queue(one);
}

void Client::InjectShortRead(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  shortRead_ = bytes;
}

ssize_t Client::Read(void* buf, size_t len) {
  if (len < sizeof(wire::CompletionRecord)) {
    errno = EINVAL;
    return -1;
  }
  std::list<wire::CompletionRecord> taken;  // freed after the lock
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) {
    errno = EBADF;
    return -1;
  }
  if (records_.empty()) return 0;
  const size_t n = shortRead_ != 0 ? shortRead_ : sizeof(wire::CompletionRecord);
  shortRead_ = 0;
  std::memcpy(buf, &records_.front(), n);
  taken.splice(taken.end(), records_, records_.begin());
  Take(efd_);
  return static_cast<ssize_t>(n);
}

size_t Client::ArmedTimeoutCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return deadlines_.size();
}

void Client::Shutdown() {
  Registrations regs;
  std::unordered_map<uint32_t, std::shared_ptr<Object>> handles;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    regs.swap(regs_);
    handles.swap(handles_);
    deadlines_.clear();
    records_.clear();
  }
  timerWake_.notify_one();
  if (timer_.joinable()) timer_.join();
  {
    List& l = list();
    std::lock_guard<std::mutex> lock(l.mu);
    if (prev_) prev_->next_ = next_;
    if (next_) next_->prev_ = prev_;
    if (l.head == this) l.head = next_;
    prev_ = next_ = nullptr;
  }
  for (auto& entry : regs) entry.second->object->Disarm(*entry.second);
}

void Client::StartTimer() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!timer_.joinable() && !closed_) timer_ = std::thread([this] { RunTimer(); });
}

void Client::RunTimer() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!closed_) {
    if (deadlines_.empty()) {
      timerWake_.wait(lock);
      continue;
    }
    const Registration::Clock::time_point first = deadlines_.begin()->first;
    if (first > Registration::Clock::now()) {
      timerWake_.wait_until(lock, first);
      continue;
    }
    std::shared_ptr<Registration> reg = Disarm(regs_.find(deadlines_.begin()->second->cookie()));
    reg->record.front().status = wire::kTimedOut;
    Queue(reg->record);
    lock.unlock();
    reg->object->Disarm(*reg);
    reg.reset();
    lock.lock();
  }
}

std::shared_ptr<Object> Client::FindAny(uint32_t handle) {
  List& l = list();
  std::lock_guard<std::mutex> lock(l.mu);
  for (Client* c = l.head; c; c = c->next_) {
    if (std::shared_ptr<Object> object = c->Find(handle)) return object;
  }
  return nullptr;
}

size_t Client::ArmedRegistrationCount() {
  List& l = list();
  std::lock_guard<std::mutex> lock(l.mu);
  size_t n = 0;
  for (Client* c = l.head; c; c = c->next_) {
    std::lock_guard<std::mutex> own(c->mu_);
    n += c->regs_.size();
  }
  return n;
}

void Client::MoveHandleCounter(uint32_t next) {
  g_next.store(next);
}

void Client::LockForFork() {
  list().mu.lock();
}

void Client::UnlockAfterFork(bool child) {
  // The parent's clients are no child's to import from: their locks may be held for good.
  if (child) list().head = nullptr;
  list().mu.unlock();
}

}  // namespace vorn_model
