// SPDX-License-Identifier: Apache-2.0
#include "real_libc.h"

#include <dlfcn.h>
#include <errno.h>

#include <atomic>

namespace vorn_model::real {
namespace {

// One lazily resolved symbol. Two threads that race resolve and store the same address.
template <typename Fn>
class Symbol {
 public:
  // Being constexpr, it lets the globals below be initialised at compile time, so they are usable
  // even when another library's constructor calls open or read before this one's dynamic
  // initialisers have run.
  explicit constexpr Symbol(const char* name) : name_(name) {}
  // Resolves on the first call and answers from fn_ afterwards. A symbol that was not found leaves
  // null there, so each later call looks it up again and the caller must test the result.
  Fn get() {
    void* p = fn_.load();
    if (p == nullptr) {
      // RTLD_NEXT searches only the objects loaded after this one, so it passes over the
      // definitions of the same name that take over these calls. Finding one of those instead
      // would make the call come back here without end.
      p = dlsym(RTLD_NEXT, name_);
      fn_.store(p);
    }
    return reinterpret_cast<Fn>(p);
  }

 private:
  // The pointer is kept, not the text, so the name must live as long as the symbol; the string
  // literals below do.
  const char* name_;
  std::atomic<void*> fn_{nullptr};
};

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using OpenAt2Fn = int (*)(int, const char*, int);
using ReadFn = ssize_t (*)(int, void*, size_t);
using ReadChkFn = ssize_t (*)(int, void*, size_t, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using PollFn = int (*)(struct pollfd*, nfds_t, int);
using PollChkFn = int (*)(struct pollfd*, nfds_t, int, size_t);
using PpollFn = int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
using PpollChkFn = int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*, size_t);
using Ppoll64Fn = int (*)(struct pollfd*, nfds_t, const struct timespec*, const Sigset64*);
using Ppoll64ChkFn = int (*)(struct pollfd*, nfds_t, const struct timespec*, const Sigset64*,
                             size_t);
using IoctlFn = int (*)(int, IoctlRequest, ...);
using CloseFn = int (*)(int);
using FcntlFn = int (*)(int, int, ...);

// Nothing checks a function type against its symbol, as get() merely casts the address, so each
// alias must match the signature the C library exports under that name.
Symbol<OpenFn> g_open("open");
Symbol<OpenFn> g_open64("open64");
Symbol<OpenAtFn> g_openat("openat");
Symbol<OpenAtFn> g_openat64("openat64");
// A C library need not export every checking or 64-bit entry, so the functions below that use them
// fall back to a plainer call.
Symbol<Open2Fn> g_open_2("__open_2");
Symbol<Open2Fn> g_open64_2("__open64_2");
Symbol<OpenAt2Fn> g_openat_2("__openat_2");
Symbol<OpenAt2Fn> g_openat64_2("__openat64_2");
Symbol<ReadFn> g_read("read");
Symbol<ReadChkFn> g_read_chk("__read_chk");
Symbol<WriteFn> g_write("write");
Symbol<PollFn> g_poll("poll");
Symbol<PollChkFn> g_poll_chk("__poll_chk");
Symbol<PpollFn> g_ppoll("ppoll");
Symbol<PpollChkFn> g_ppoll_chk("__ppoll_chk");
Symbol<Ppoll64Fn> g_ppoll64("ppoll64");
Symbol<Ppoll64ChkFn> g_ppoll64_chk("__ppoll64_chk");
Symbol<IoctlFn> g_ioctl("ioctl");
Symbol<CloseFn> g_close("close");
Symbol<FcntlFn> g_fcntl("fcntl");

// Fails the way a system call does, for the basic calls that have nothing left to fall back on.
int NoSymbol() {
  errno = ENOSYS;
  return -1;
}

}  // namespace

int open(const char* path, int flags, mode_t mode) {
  auto fn = g_open.get();
  // The mode is passed even when the flags ask for none; open ignores it then.
  return fn ? fn(path, flags, mode) : NoSymbol();
}
int open64(const char* path, int flags, mode_t mode) {
  auto fn = g_open64.get();
  return fn ? fn(path, flags, mode) : real::open(path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, mode_t mode) {
  auto fn = g_openat.get();
  return fn ? fn(dirfd, path, flags, mode) : NoSymbol();
}
int openat64(int dirfd, const char* path, int flags, mode_t mode) {
  auto fn = g_openat64.get();
  return fn ? fn(dirfd, path, flags, mode) : real::openat(dirfd, path, flags, mode);
}
int open_2(const char* path, int flags) {
  auto fn = g_open_2.get();
  return fn ? fn(path, flags) : real::open(path, flags, 0);
}
int open64_2(const char* path, int flags) {
  auto fn = g_open64_2.get();
  // Fallbacks chain: without __open64_2 this goes to open64, which without its own symbol goes to
  // open, and only when that is missing too does the call fail with ENOSYS.
  return fn ? fn(path, flags) : real::open64(path, flags, 0);
}
int openat_2(int dirfd, const char* path, int flags) {
  auto fn = g_openat_2.get();
  return fn ? fn(dirfd, path, flags) : real::openat(dirfd, path, flags, 0);
}
int openat64_2(int dirfd, const char* path, int flags) {
  auto fn = g_openat64_2.get();
  return fn ? fn(dirfd, path, flags) : real::openat64(dirfd, path, flags, 0);
}
ssize_t read(int fd, void* buf, size_t count) {
  auto fn = g_read.get();
  return fn ? fn(fd, buf, count) : NoSymbol();
}
ssize_t read_chk(int fd, void* buf, size_t count, size_t buflen) {
  auto fn = g_read_chk.get();
  // Plain read has no place for buflen, so only count goes on.
  return fn ? fn(fd, buf, count, buflen) : real::read(fd, buf, count);
}
ssize_t write(int fd, const void* buf, size_t count) {
  auto fn = g_write.get();
  return fn ? fn(fd, buf, count) : NoSymbol();
}
int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  auto fn = g_poll.get();
  return fn ? fn(fds, nfds, timeout) : NoSymbol();
}
int poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen) {
  auto fn = g_poll_chk.get();
  // The qualifier is needed here: pollfd is a global type, so an unqualified poll would also find
  // the C library's own declaration and be ambiguous. The same holds for the ppoll fallbacks.
  return fn ? fn(fds, nfds, timeout, fdslen) : real::poll(fds, nfds, timeout);
}
int ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
          const sigset_t* sigmask) {
  auto fn = g_ppoll.get();
  return fn ? fn(fds, nfds, timeout, sigmask) : NoSymbol();
}
int ppoll_chk(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
              const sigset_t* sigmask, size_t fdslen) {
  auto fn = g_ppoll_chk.get();
  return fn ? fn(fds, nfds, timeout, sigmask, fdslen) : real::ppoll(fds, nfds, timeout, sigmask);
}
int ppoll64(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
            const Sigset64* sigmask) {
  auto fn = g_ppoll64.get();
  // The mask goes on by address, unconverted, and ppoll reads it as a sigset_t, so this path
  // relies on the two types agreeing in layout.
  return fn ? fn(fds, nfds, timeout, sigmask)
            : real::ppoll(fds, nfds, timeout, reinterpret_cast<const sigset_t*>(sigmask));
}
int ppoll64_chk(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
                const Sigset64* sigmask, size_t fdslen) {
  auto fn = g_ppoll64_chk.get();
  return fn ? fn(fds, nfds, timeout, sigmask, fdslen) : real::ppoll64(fds, nfds, timeout, sigmask);
}
// One pointer carries whatever argument the request takes; the variadic entry has already fetched
// it as such.
int ioctl(int fd, IoctlRequest request, void* arg) {
  auto fn = g_ioctl.get();
  return fn ? fn(fd, request, arg) : NoSymbol();
}
int close(int fd) {
  auto fn = g_close.get();
  return fn ? fn(fd) : NoSymbol();
}
// Integer arguments travel in the pointer as well, such as the lowest number F_DUPFD may return.
int fcntl(int fd, int cmd, void* arg) {
  auto fn = g_fcntl.get();
  return fn ? fn(fd, cmd, arg) : NoSymbol();
}

}  // namespace vorn_model::real
