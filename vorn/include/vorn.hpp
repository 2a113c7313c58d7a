/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vorn.hpp: a header-only C++17 wrapper over vorn.h. Nothing in it throws: every operation
 * returns a vorn::Result holding the value, or the errno of the failure.
 *
 *   vorn::Session      a session, closed by its destructor; move-only.
 *   vorn::Object       a handle of a session, released by its destructor; move-only. It
 *                      may outlive its Session: closing the session ends the handle.
 *   Session::AsyncWait arms an asynchronous wait with any callable taking the status
 *                      (int32_t); it runs once, on a job thread, and must not throw (an
 *                      exception out of it ends the process through std::terminate).
 *
 * Threads: as vorn.h; a Session may be used from several threads at once, but not while it
 * is being moved, closed or destroyed.
 */
#ifndef VORN_HPP_
#define VORN_HPP_

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "vorn.h"

namespace vorn {

/* The outcome of an operation: a value, or the errno the call failed with (never 0: a
 * failure that left errno unset reads EIO). code() is the C function's own result. */
template <typename T>
class Result {
 public:
  static Result Ok(T value, int32_t code = 0) { return Result(std::move(value), 0, code); }
  static Result Fail(int error, int32_t code = -1) {
    return Result(T(), error != 0 ? error : EIO, code);
  }

  bool ok() const { return error_ == 0; }
  explicit operator bool() const { return ok(); }
  /* Only meaningful when ok(). */
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  int error() const { return error_; }
  int32_t code() const { return code_; }

 private:
  Result(T value, int error, int32_t code) : value_(std::move(value)), error_(error), code_(code) {}
  T value_;
  int error_;
  int32_t code_;
};

/* The outcome of an operation that has no value. */
struct Done {};

namespace detail {

struct SessionState;

/* An armed wait, linked into its session's list until its callable runs. */
struct PendingBase {
  vorn_callback_fn run = nullptr;
  void (*destroy)(PendingBase*) = nullptr;
  SessionState* state = nullptr;
  uint64_t serial = 0;
  PendingBase* prev = nullptr;
  PendingBase* next = nullptr;
};

/* Shared by a Session and its Objects, so that an Object may outlive its Session: session is
 * null once the session is closed, and the last owner frees the state. */
struct SessionState {
  vorn_session* session = nullptr;
  std::atomic<uint32_t> owners{1};
  std::mutex lock;
  PendingBase* head = nullptr;  // guarded by lock
  uint64_t serials = 0;         // guarded by lock

  void Own() { owners.fetch_add(1, std::memory_order_relaxed); }
  static void Disown(SessionState* state) {
    if (state != nullptr && state->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete state;
    }
  }
  uint64_t Link(PendingBase* wait) {
    std::lock_guard<std::mutex> guard(lock);
    wait->state = this;
    wait->serial = ++serials;
    wait->next = head;
    if (head != nullptr) head->prev = wait;
    head = wait;
    return wait->serial;
  }
  void Unlink(PendingBase* wait) {
    std::lock_guard<std::mutex> guard(lock);
    UnlinkLocked(wait);
  }
  void UnlinkLocked(PendingBase* wait) {
    if (wait->prev != nullptr) wait->prev->next = wait->next;
    if (wait->next != nullptr) wait->next->prev = wait->prev;
    if (head == wait) head = wait->next;
    wait->prev = wait->next = nullptr;
  }
  bool Idle() {
    std::lock_guard<std::mutex> guard(lock);
    return head == nullptr;
  }
  PendingBase* Find(const void* address, uint64_t serial) const {
    for (PendingBase* wait = head; wait != nullptr; wait = wait->next) {
      if (wait == address && wait->serial == serial) return wait;
    }
    return nullptr;
  }
  // Only once the session is closed: no callback can run any more.
  void DestroyPending() {
    while (head != nullptr) {
      PendingBase* wait = head;
      UnlinkLocked(wait);
      wait->destroy(wait);
    }
  }
};

}  // namespace detail

class Session;

/* A handle of a session, released when the Object is destroyed or released. Closing the
 * session ends the handle too; the Object is then inert. */
class Object {
 public:
  Object() = default;
  Object(Object&& other) noexcept { *this = std::move(other); }
  Object& operator=(Object&& other) noexcept {
    if (this != &other) {
      Release();
      state_ = std::exchange(other.state_, nullptr);
      handle_ = std::exchange(other.handle_, 0);
    }
    return *this;
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object() { Release(); }

  /* 0 for an empty Object. */
  uint32_t handle() const { return handle_; }
  explicit operator bool() const { return handle_ != 0; }

  Result<Done> Signal(int32_t status) const {
    errno = 0;
    const int32_t code = vorn_signal(session(), handle_, status);
    return code == 0 ? Result<Done>::Ok(Done{}) : Result<Done>::Fail(errno, code);
  }

  /* The status (0 while not signalled). */
  Result<int32_t> Status() const {
    errno = 0;
    const int32_t code = vorn_get_status(session(), handle_);
    return code >= 0 ? Result<int32_t>::Ok(code, code) : Result<int32_t>::Fail(errno, code);
  }

  /* The status the object was signalled with, or VORN_WAIT_TIMED_OUT. Failure when the wait
   * failed, or the status is one vorn_wait cannot report (see vorn_wait(3)). */
  Result<int32_t> Wait(unsigned long timeout_ms = VORN_WAIT_FOREVER) const {
    errno = 0;
    const int32_t code = vorn_wait(session(), handle_, timeout_ms);
    return code != -1 ? Result<int32_t>::Ok(code, code) : Result<int32_t>::Fail(errno, code);
  }

  /* A new descriptor, the caller's to close. */
  Result<int> Fd() const {
    errno = 0;
    const int32_t code = vorn_get_fd(session(), handle_);
    return code >= 0 ? Result<int>::Ok(code, code) : Result<int>::Fail(errno, code);
  }

  /* Ends the handle now; the Object is empty afterwards, whatever the outcome. */
  Result<Done> Release() {
    detail::SessionState* state = std::exchange(state_, nullptr);
    const uint32_t handle = std::exchange(handle_, 0);
    int32_t code = 0;
    int error = 0;
    // A closed session has ended the handle already.
    if (state != nullptr && state->session != nullptr && handle != 0) {
      errno = 0;
      code = vorn_release(state->session, handle);
      error = errno;
    }
    detail::SessionState::Disown(state);
    return code == 0 ? Result<Done>::Ok(Done{}) : Result<Done>::Fail(error, code);
  }

  /* Gives up ownership: the handle is the caller's to release. */
  uint32_t Take() {
    detail::SessionState::Disown(std::exchange(state_, nullptr));
    return std::exchange(handle_, 0);
  }

 private:
  friend class Session;
  Object(detail::SessionState* state, uint32_t handle) : state_(state), handle_(handle) {
    if (state_ != nullptr) state_->Own();
  }
  vorn_session* session() const { return state_ != nullptr ? state_->session : nullptr; }
  detail::SessionState* state_ = nullptr;
  uint32_t handle_ = 0;
};

/* Names an armed wait for Session::Cancel. Valid until the wait's callable has run. */
class WaitToken {
 public:
  WaitToken() = default;
  explicit operator bool() const { return wait_ != nullptr; }

 private:
  friend class Session;
  WaitToken(void* wait, uint64_t serial) : wait_(wait), serial_(serial) {}
  void* wait_ = nullptr;
  uint64_t serial_ = 0;
};

class Session {
 public:
  Session() = default;
  Session(Session&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Session& operator=(Session&& other) noexcept {
    if (this != &other) {
      Close();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { Close(); }

  static Result<Session> Open(const char* name = nullptr, uint32_t flags = 0) {
    auto* state = new (std::nothrow) detail::SessionState;
    if (state == nullptr) return Result<Session>::Fail(ENOMEM);
    vorn_initialization_params params = {name, 0, flags};
    errno = 0;
    state->session = vorn_initialize(&params);
    if (state->session == nullptr) {
      const int error = errno;
      detail::SessionState::Disown(state);
      return Result<Session>::Fail(error);
    }
    return Result<Session>::Ok(Session(state));
  }

  explicit operator bool() const { return state_ != nullptr; }
  /* For the C functions; null for a closed Session. */
  vorn_session* get() const { return state_ != nullptr ? state_->session : nullptr; }

  /* Closes the session (waits still armed end without running their callables, which are
   * destroyed). The Session is empty afterwards, whatever the outcome, except when called
   * from one of its own callables: then it fails with EDEADLK and stays open (so a Session
   * must not be destroyed there). */
  Result<Done> Close() {
    if (state_ == nullptr) return Result<Done>::Ok(Done{});
    detail::SessionState* state = std::exchange(state_, nullptr);
    errno = 0;
    const int32_t code = vorn_uninitialize(state->session);
    const int error = errno;
    if (code != 0 && error == EDEADLK) {
      // Called from one of its own callbacks: nothing was done, the session stays open.
      state_ = state;
      return Result<Done>::Fail(error, code);
    }
    // Otherwise the session is consumed, even by a failed close; its Objects become inert.
    state->session = nullptr;
    if (code != 0) {
      // A callback of a wait still armed may yet run and reach the state; with none armed,
      // nothing can.
      if (state->Idle()) detail::SessionState::Disown(state);
      return Result<Done>::Fail(error, code);
    }
    state->DestroyPending();
    detail::SessionState::Disown(state);
    return Result<Done>::Ok(Done{});
  }

  Result<Object> Create(const char* name = nullptr, uint32_t flags = 0) const {
    uint32_t handle = 0;
    vorn_create_params params = {};
    params.name = name;
    params.h_vorn = &handle;
    params.flags = flags;
    errno = 0;
    const int32_t code = vorn_create(get(), &params);
    return Made(code, handle);
  }

  /* Takes ownership of a handle this session obtained through the C functions. */
  Object Adopt(uint32_t handle) const { return Object(state_, handle); }

  /* An object signalled once all count objects in handles are. */
  Result<Object> Merge(const uint32_t* handles, uint32_t count, uint32_t flags = 0) const {
    uint32_t handle = 0;
    vorn_merge_params params = {};
    params.h_vorns = const_cast<uint32_t*>(handles);  // read only; the C record is not const
    params.num_objs = count;
    params.flags = flags;
    params.new_h_vorn = &handle;
    errno = 0;
    const int32_t code = vorn_merge(get(), &params);
    return Made(code, handle);
  }

  /* This session's own handle of the object that fence (a live handle of any client)
   * names. */
  Result<Object> Import(uint32_t fence, uint32_t flags = 0) const {
    uint32_t handle = 0;
    vorn_import_params params = {};
    params.type = VORN_IMPORT_INDV;
    params.indv.new_h_vorn = &handle;
    params.indv.flags = flags;
    params.indv.fence = &fence;
    errno = 0;
    const int32_t code = vorn_import(get(), &params);
    return Made(code, handle);
  }

  /* Arms a wait on object: when it is signalled (or timeout_ms pass first; 0, no time-out)
   * callable(status) runs once on a job thread, also when cancelled (VORN_SIGNAL_CANCELLED).
   * The callable is destroyed after it has run, or when the session is closed. */
  template <typename F>
  Result<WaitToken> AsyncWait(const Object& object, F&& callable, uint64_t timeout_ms = 0) {
    using Fn = std::decay_t<F>;
    static_assert(std::is_invocable_v<Fn&, int32_t>, "the callable takes the status (int32_t)");
    if (state_ == nullptr) return Result<WaitToken>::Fail(EINVAL);
    auto* wait = new (std::nothrow) Pending<Fn>(std::forward<F>(callable));
    if (wait == nullptr) return Result<WaitToken>::Fail(ENOMEM);
    const uint64_t serial = state_->Link(wait);
    vorn_callback_params params = {};
    params.h_vorn = object.handle();
    params.cb_func = &Pending<Fn>::Run;
    params.userdata = wait;
    params.timeout = timeout_ms;
    errno = 0;
    const int32_t code = vorn_async_wait(state_->session, &params);
    if (code != 0) {
      const int error = errno;
      // A refused wait runs no callback, so the callable is still ours.
      state_->Unlink(wait);
      delete wait;
      return Result<WaitToken>::Fail(error, code);
    }
    return Result<WaitToken>::Ok(WaitToken(wait, serial));
  }

  /* Withdraws an armed wait: its callable then runs with VORN_SIGNAL_CANCELLED (or with the
   * object's status, if the completion won the race). Fails with ENOENT once the callable
   * has run or is running. */
  Result<Done> Cancel(const Object& object, const WaitToken& token) {
    if (state_ == nullptr || !token) return Result<Done>::Fail(EINVAL);
    // Held across the call, so that the wait cannot end and its address be reused for another
    // wait in between.
    std::lock_guard<std::mutex> lock(state_->lock);
    detail::PendingBase* wait = state_->Find(token.wait_, token.serial_);
    if (wait == nullptr) return Result<Done>::Fail(ENOENT);
    vorn_callback_params params = {};
    params.h_vorn = object.handle();
    params.cb_func = wait->run;
    params.cancel_cb_func = wait->run;
    params.userdata = wait;
    errno = 0;
    const int32_t code = vorn_cancel_async_wait(state_->session, &params);
    return code == 0 ? Result<Done>::Ok(Done{}) : Result<Done>::Fail(errno, code);
  }

 private:
  template <typename Fn>
  struct Pending : detail::PendingBase {
    explicit Pending(Fn&& f) : callable(std::move(f)) { Init(); }
    explicit Pending(const Fn& f) : callable(f) { Init(); }
    void Init() {
      run = &Pending::Run;
      destroy = [](detail::PendingBase* base) { delete static_cast<Pending*>(base); };
    }
    // noexcept: an exception must not unwind into the library's job thread.
    static void Run(uint32_t, int32_t status, void* userdata) noexcept {
      auto* wait = static_cast<Pending*>(userdata);
      wait->state->Unlink(wait);
      wait->callable(status);
      delete wait;
    }
    Fn callable;
  };

  explicit Session(detail::SessionState* state) : state_(state) {}

  Result<Object> Made(int32_t code, uint32_t handle) const {
    if (code != 0) return Result<Object>::Fail(errno, code);
    return Result<Object>::Ok(Object(state_, handle));
  }

  detail::SessionState* state_ = nullptr;
};

}  // namespace vorn

#endif /* VORN_HPP_ */
