// SPDX-License-Identifier: Apache-2.0
// The C library calls that the model takes over. Each one hands a descriptor or path that is
// not the model's straight to the C library; for those it costs one atomic load.

// The fortified inline wrappers would collide with the definitions below.
#undef _FORTIFY_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <type_traits>

#include "client.h"
#include "control_state.h"
#include "descriptor_table.h"
#include "device.h"
#include "real_libc.h"

#if !defined(__BIONIC__)
extern "C" [[noreturn]] void __chk_fail(void);
#endif

namespace vorn_model {
namespace {

// The request as the kernel reads it. bionic's int must not be sign-extended on its way.
unsigned long RequestBits(real::IoctlRequest request) {
  if constexpr (std::is_signed_v<real::IoctlRequest>) return static_cast<unsigned int>(request);
  return request;
}

constexpr char kDevicePath[] = "/dev/vorn_device";

bool IsDevice(const char* path) {
  return path != nullptr && strcmp(path, kDevicePath) == 0;
}

bool TakesMode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// The mode argument of an open call, which is there only when the flags ask for one.
mode_t ModeArg(int flags, va_list ap) {
  return TakesMode(flags) ? va_arg(ap, mode_t) : 0;
}

int Fail(int err) {
  errno = err;
  return -1;
}

// A fortified call whose buffer is smaller than the call claims ends the process, as the C
// library's own check would.
[[noreturn]] void FortifyFail() {
#if defined(__BIONIC__)
  // bionic's libc does not export __chk_fail; its own checks abort.
  abort();
#else
  __chk_fail();
#endif
}

int OpenDevice(int flags) {
  if (control::g_flags.deviceAbsent.load()) return Fail(ENOENT);
  if ((flags & O_ACCMODE) != O_RDWR) return Fail(EACCES);
  return Client::Open(flags);
}

ssize_t ReadModel(int fd, void* buf, size_t count) {
  Ref<Descriptor> d = descriptors::Acquire(fd);
  if (!d) return real::read(fd, buf, count);
  if (d->kind() != Descriptor::Kind::kClient) return Fail(EINVAL);
  if (d->inherited) return Fail(EBADF);
  return static_cast<Client&>(*d).Read(buf, count);
}

// What a poll asked of a device entry, and what it asks of the eventfd behind it: POLLIN
// there is POLLPRI here, as the eventfd counts the queued records.
struct Asked {
  short events;
  bool device;
};

// Device entries report only POLLPRI and the error bits. The entries now ready.
int PollAnswer(struct pollfd* fds, nfds_t nfds, const Asked* asked, int ret) {
  int ready = 0;
  for (nfds_t i = 0; i < nfds; ++i) {
    if (asked[i].device) {
      fds[i].events = asked[i].events;
      const short got = fds[i].revents;
      fds[i].revents = static_cast<short>((got & (POLLERR | POLLHUP | POLLNVAL)) |
                                          ((got & POLLIN) ? POLLPRI : 0));
    }
    ready += fds[i].revents != 0;
  }
  return ret < 0 ? ret : ready;
}

// An armed poll fault answers in place of the poll; -2 when none is armed.
int PollFaultAnswer(struct pollfd* fds, nfds_t nfds, const Asked* asked) {
  const PollFault fault = control::CurrentPollFault();
  if (fault == PollFault::kNone) return -2;
  if (fault == PollFault::kFail) return Fail(EINTR);
  const short bit = fault == PollFault::kHup   ? POLLHUP
                    : fault == PollFault::kErr ? POLLERR
                                               : POLLNVAL;
  int ret = 0;
  for (nfds_t i = 0; i < nfds; ++i) {
    fds[i].revents = asked[i].device ? bit : 0;
    ret += asked[i].device;
  }
  return ret;
}

// The caller's poll with each device entry turned into a poll of its eventfd; other entries
// pass unchanged. `real_poll` polls the array as it stands.
template <typename RealPoll>
int PollModel(struct pollfd* fds, nfds_t nfds, RealPoll real_poll) {
  bool any = false;
  for (nfds_t i = 0; i < nfds && !any; ++i) any = descriptors::MaybeModel(fds[i].fd);
  if (!any) return real_poll();
  constexpr nfds_t kLocal = 16;
  Asked local[kLocal];
  std::unique_ptr<Asked[]> heap;
  Asked* asked = local;
  if (nfds > kLocal) {
    heap.reset(new (std::nothrow) Asked[nfds]);
    if (!heap) return Fail(ENOMEM);
    asked = heap.get();
  }
  bool device = false;
  for (nfds_t i = 0; i < nfds; ++i) {
    asked[i] = {fds[i].events, descriptors::IsClient(fds[i].fd)};
    device = device || asked[i].device;
  }
  if (!device) return real_poll();
  const int faulted = PollFaultAnswer(fds, nfds, asked);
  if (faulted != -2) return faulted;
  for (nfds_t i = 0; i < nfds; ++i) {
    if (asked[i].device) fds[i].events = (asked[i].events & POLLPRI) ? POLLIN : 0;
  }
  const int ret = real_poll();
  const int saved = errno;
  const int ready = PollAnswer(fds, nfds, asked, ret);
  errno = saved;
  return ready;
}

// A duplicate of a device descriptor names the same client; other descriptors duplicate as
// the C library does it.
int FcntlModel(int fd, int cmd, void* arg) {
  if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) {
    const int copy = descriptors::DuplicateClient(fd, cmd, arg);
    if (copy != descriptors::kNotClient) return copy;
  }
  return real::fcntl(fd, cmd, arg);
}

int CloseModel(int fd) {
  int ret = 0;
  bool last = false;
  Ref<Descriptor> d = descriptors::Close(fd, &ret, &last);
  if (!d) return real::close(fd);
  if (d->inherited) {
    // A forked child's copy: what it would shut down is the parent's.
    if (d->kind() == Descriptor::Kind::kFence) ret = real::close(fd);
    d.release();
  } else {
    if (last) d->Shutdown();
    if (d->kind() == Descriptor::Kind::kFence) ret = real::close(fd);
  }
  if (control::g_flags.closeError.load() != 0) {
    if (int err = control::g_flags.closeError.exchange(0)) return Fail(err);
  }
  return ret;
}

// The poll forms, which their checking entries share once the array is checked.
int PollMs(struct pollfd* fds, nfds_t nfds, int timeout) {
  return PollModel(fds, nfds, [&] { return real::poll(fds, nfds, timeout); });
}

template <typename Sigset, typename RealPpoll>
int Ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout, const Sigset* sigmask,
          RealPpoll real_ppoll) {
  return PollModel(fds, nfds, [&] { return real_ppoll(fds, nfds, timeout, sigmask); });
}

}  // namespace
}  // namespace vorn_model

using namespace vorn_model;

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  if (IsDevice(path)) return OpenDevice(flags);
  return real::open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  if (IsDevice(path)) return OpenDevice(flags);
  return real::open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  if (IsDevice(path)) return OpenDevice(flags);
  return real::openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  if (IsDevice(path)) return OpenDevice(flags);
  return real::openat64(dirfd, path, flags, mode);
}

int __open_2(const char* path, int flags) {
  if (IsDevice(path)) return OpenDevice(flags);
  return real::open_2(path, flags);
}

int __open64_2(const char* path, int flags) {
  if (IsDevice(path)) return OpenDevice(flags);
  return real::open64_2(path, flags);
}

// Both C libraries' FORTIFY send openat here when the flags are not known at compile time.
int __openat_2(int dirfd, const char* path, int flags) {
  if (IsDevice(path)) return OpenDevice(flags);
  return real::openat_2(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags) {
  if (IsDevice(path)) return OpenDevice(flags);
  return real::openat64_2(dirfd, path, flags);
}

ssize_t read(int fd, void* buf, size_t count) {
  if (descriptors::MaybeModel(fd)) return ReadModel(fd, buf, count);
  return real::read(fd, buf, count);
}

ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen) {
  if (descriptors::MaybeModel(fd)) {
    if (count > buflen) FortifyFail();
    return ReadModel(fd, buf, count);
  }
  return real::read_chk(fd, buf, count, buflen);
}

// The device has no write, nor has a get-fd descriptor.
ssize_t write(int fd, const void* buf, size_t count) {
  if (descriptors::MaybeModel(fd) && descriptors::Acquire(fd)) return Fail(EINVAL);
  return real::write(fd, buf, count);
}

// noexcept exactly when the C library's own declaration is (glibc's is, bionic's is not), so
// the two declarations agree.
int ioctl(int fd, real::IoctlRequest request,
          ...) noexcept(noexcept(::ioctl(0, real::IoctlRequest{}))) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (descriptors::MaybeModel(fd)) {
    if (Ref<Descriptor> d = descriptors::Acquire(fd)) {
      if (d->kind() != Descriptor::Kind::kClient) return Fail(ENOTTY);
      // A forked child's copy of a client may hold a lock of a thread it does not have.
      if (d->inherited) return Fail(EBADF);
      return device::Ioctl(static_cast<Client&>(*d), fd, RequestBits(request), arg);
    }
  }
  return real::ioctl(fd, request, arg);
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  return PollMs(fds, nfds, timeout);
}

int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen) {
  if (fdslen / sizeof(*fds) < nfds) FortifyFail();
  return PollMs(fds, nfds, timeout);
}

int ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
          const sigset_t* sigmask) {
  return Ppoll(fds, nfds, timeout, sigmask, real::ppoll);
}

int __ppoll_chk(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
                const sigset_t* sigmask, size_t fdslen) {
  if (fdslen / sizeof(*fds) < nfds) FortifyFail();
  return Ppoll(fds, nfds, timeout, sigmask, real::ppoll);
}

// bionic's ppoll with a 64-signal set, and the entry its FORTIFY sends that to.
int ppoll64(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
            const real::Sigset64* sigmask) {
  return Ppoll(fds, nfds, timeout, sigmask, real::ppoll64);
}

int __ppoll64_chk(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
                  const real::Sigset64* sigmask, size_t fdslen) {
  if (fdslen / sizeof(*fds) < nfds) FortifyFail();
  return Ppoll(fds, nfds, timeout, sigmask, real::ppoll64);
}

int close(int fd) {
  if (!descriptors::MaybeModel(fd)) return real::close(fd);
  return CloseModel(fd);
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return FcntlModel(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return FcntlModel(fd, cmd, arg);
}

}  // extern "C"
