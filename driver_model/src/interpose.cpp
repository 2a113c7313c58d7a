// SPDX-License-Identifier: Apache-2.0
// The C library calls that the model takes over. Each one hands a descriptor or path that is
// not the model's straight to the C library; for those it costs one atomic load.

// The fortified inline wrappers would collide with the definitions below.
#undef _FORTIFY_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <type_traits>
#include <vector>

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
  const int efd = eventfd(0, EFD_NONBLOCK | ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0));
  if (efd < 0) return -1;
  auto* client = new Client(efd);
  if (!descriptors::Install(efd, client)) {
    real::close(efd);
    client->Unref();
    return Fail(EMFILE);
  }
  return efd;
}

ssize_t ReadModel(Descriptor& d, void* buf, size_t count) {
  if (d.kind() != Descriptor::Kind::kClient) return Fail(EINVAL);
  return static_cast<Client&>(d).Read(buf, count);
}

// What is left of a poll's time-out (null: none), counted from Start(), the first look that
// does not block; until then the time-out as the caller gave it. One the C library rejects,
// or one of centuries, goes on as given.
class TimeLeft {
 public:
  explicit TimeLeft(const struct timespec* timeout) : timeout_(timeout) {}

  const struct timespec* Get() const { return started_ ? &left_ : timeout_; }
  void Start() {
    if (started_ || timeout_ == nullptr || timeout_->tv_sec < 0 || timeout_->tv_sec > kLongest ||
        timeout_->tv_nsec < 0 || timeout_->tv_nsec >= kNanos) {
      return;
    }
    started_ = true;
    left_ = *timeout_;
    clock_gettime(CLOCK_MONOTONIC, &end_);
    end_.tv_sec += timeout_->tv_sec;
    end_.tv_nsec += timeout_->tv_nsec;
    if (end_.tv_nsec >= kNanos) {
      end_.tv_sec += 1;
      end_.tv_nsec -= kNanos;
    }
  }
  // Recomputes what is left; false once nothing is.
  bool Any() {
    if (!started_) return timeout_ == nullptr || timeout_->tv_sec != 0 || timeout_->tv_nsec != 0;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    left_.tv_sec = end_.tv_sec - now.tv_sec;
    left_.tv_nsec = end_.tv_nsec - now.tv_nsec;
    if (left_.tv_nsec < 0) {
      left_.tv_sec -= 1;
      left_.tv_nsec += kNanos;
    }
    return left_.tv_sec > 0 || (left_.tv_sec == 0 && left_.tv_nsec > 0);
  }

 private:
  static constexpr long kNanos = 1000000000;
  static constexpr time_t kLongest = time_t{1} << 31;
  const struct timespec* timeout_;
  bool started_ = false;
  struct timespec end_ = {0, 0};
  struct timespec left_ = {0, 0};
};

// A poll's time-out in milliseconds as a timespec (null: none), and back, rounded up.
struct timespec* FromMs(int ms, struct timespec* buf) {
  if (ms < 0) return nullptr;
  *buf = {ms / 1000, (ms % 1000) * 1000000L};
  return buf;
}
int ToMs(const struct timespec* t) {
  if (t == nullptr) return -1;
  const long long ms = static_cast<long long>(t->tv_sec) * 1000 + (t->tv_nsec + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// How long a poll that would block without end first watches the queue of the one client it
// waits for: a record that comes meanwhile needs no eventfd write and no wake-up, each of which
// costs the signalling thread and the poll far more than the record.
constexpr auto kWatch = std::chrono::microseconds(50);

void WatchOnlyClient(const Ref<Client>* waits, nfds_t nfds) {
  Client* only = nullptr;
  for (nfds_t i = 0; i < nfds; ++i) {
    if (!waits[i]) continue;
    if (only != nullptr) return;  // any of several may come first
    only = waits[i].get();
  }
  if (only != nullptr) only->queue().Watch(std::chrono::steady_clock::now() + kWatch);
}

// What a poll asked of one entry.
struct Asked {
  short events;
  bool device;
  bool waiting = false;  // its client counts the poll as a waiter
};

// Ends one look of a poll that returned `ret`: the device entries get back what was asked
// and the answer in POLLPRI. The entries now ready.
int PollAnswer(struct pollfd* fds, nfds_t nfds, const Asked* asked, const Ref<Client>* waits,
               int ret) {
  const int saved = errno;
  int ready = 0;
  for (nfds_t i = 0; i < nfds; ++i) {
    const bool pending =
        waits[i] && (asked[i].waiting ? waits[i]->queue().EndPoll() : waits[i]->queue().Pending());
    if (!asked[i].device) {
      ready += fds[i].revents != 0;
      continue;
    }
    fds[i].events = asked[i].events;
    if (ret < 0) continue;
    // Woken for a record that another reader took meanwhile still counts, as a driver's
    // poll that was woken reports what woke it.
    const short got = fds[i].revents;
    const bool pri = waits[i] && (pending || (got & POLLIN));
    fds[i].revents =
        static_cast<short>((got & (POLLERR | POLLHUP | POLLNVAL)) | (pri ? POLLPRI : 0));
    ready += fds[i].revents != 0;
  }
  errno = saved;
  return ready;
}

// Polls with every device entry asking for POLLPRI turned into a real POLLIN on its eventfd,
// and the answer turned back. Other entries pass unchanged. Each such entry's client counts
// the poll as a waiter while it may block, so that a record queued meanwhile writes the
// eventfd; one queued already makes the poll look without blocking, and look again, for what
// is left of the time-out, when another reader took the record first. `real_poll` polls
// with the time-out it is given.
template <typename RealPoll>
int PollModel(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout, RealPoll real_poll) {
  bool any = false;
  for (nfds_t i = 0; i < nfds && !any; ++i) any = descriptors::MaybeModel(fds[i].fd);
  if (!any) return real_poll(timeout);

  constexpr nfds_t kLocal = 16;
  Asked local[kLocal];
  std::vector<Asked> heap;
  Asked* asked = local;
  if (nfds > kLocal) {
    heap.resize(nfds);
    asked = heap.data();
  }
  bool device = false;
  for (nfds_t i = 0; i < nfds; ++i) {
    asked[i] = {fds[i].events, descriptors::IsClient(fds[i].fd), false};
    device = device || asked[i].device;
  }
  if (!device) return real_poll(timeout);

  const PollFault fault = control::CurrentPollFault();
  if (fault == PollFault::kFail) return Fail(EINTR);
  if (fault != PollFault::kNone) {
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

  // The clients waited on, held for the poll; null where an entry does not wait.
  Ref<Client> localWaits[kLocal];
  std::vector<Ref<Client>> heapWaits;
  Ref<Client>* waits = localWaits;
  if (nfds > kLocal) {
    heapWaits.resize(nfds);
    waits = heapWaits.data();
  }
  for (nfds_t i = 0; i < nfds; ++i) {
    if (!asked[i].device || (asked[i].events & POLLPRI) == 0) continue;
    Ref<Descriptor> d = descriptors::Acquire(fds[i].fd);
    if (d && d->kind() == Descriptor::Kind::kClient) {
      waits[i] = Ref<Client>(static_cast<Client*>(d.release()));
    }
  }
  constexpr struct timespec kNoWait = {0, 0};
  TimeLeft left(timeout);
  if (timeout == nullptr) WatchOnlyClient(waits, nfds);
  for (;;) {
    for (nfds_t i = 0; i < nfds; ++i) {
      if (asked[i].device) fds[i].events = (asked[i].events & POLLPRI) ? POLLIN : 0;
    }
    bool queued = false;
    for (nfds_t i = 0; i < nfds; ++i) {
      if (!waits[i]) continue;
      asked[i].waiting = !waits[i]->queue().BeginPoll();
      queued = queued || !asked[i].waiting;
    }
    if (queued) {
      // The look does not block: the clients need not count it as a waiter.
      for (nfds_t i = 0; i < nfds; ++i) {
        if (asked[i].waiting) waits[i]->queue().EndPoll();
        asked[i].waiting = false;
      }
      left.Start();
    }
    const int ret = real_poll(queued ? &kNoWait : left.Get());
    const int ready = PollAnswer(fds, nfds, asked, waits, ret);
    if (ret != 0 || ready != 0 || !queued || !left.Any()) return ret < 0 ? ret : ready;
  }
}

// A duplicate of a device descriptor names the same client; other descriptors duplicate as
// the C library does it.
int FcntlModel(int fd, int cmd, void* arg) {
  const bool dup = cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC;
  if (!dup || !descriptors::IsClient(fd)) return real::fcntl(fd, cmd, arg);
  Ref<Descriptor> d = descriptors::Acquire(fd);
  const int copy = real::fcntl(fd, cmd, arg);
  if (copy < 0 || !d || d->kind() != Descriptor::Kind::kClient) return copy;
  // A close of the last number that overtook the copy ended the client.
  if (!static_cast<Client&>(*d).AddNumber(copy)) {
    real::close(copy);
    return Fail(EBADF);
  }
  if (!descriptors::Install(copy, d.get())) {
    // A close of the original meanwhile leaves the copy the last number.
    if (static_cast<Client&>(*d).DropNumber(copy)) d->Shutdown();
    real::close(copy);
    return Fail(EMFILE);
  }
  d.release();  // the table holds it now
  return copy;
}

int CloseModel(int fd) {
  Ref<Descriptor> d = descriptors::Remove(fd);
  if (!d) return real::close(fd);
  const bool last =
      d->kind() != Descriptor::Kind::kClient || static_cast<Client&>(*d).DropNumber(fd);
  if (last) d->Shutdown();
  const int ret = real::close(fd);
  if (control::g_flags.closeError.load() != 0) {
    if (int err = control::g_flags.closeError.exchange(0)) return Fail(err);
  }
  return ret;
}

// The poll forms, which their checking entries share once the array is checked.
int PollMs(struct pollfd* fds, nfds_t nfds, int timeout) {
  struct timespec t;
  return PollModel(fds, nfds, FromMs(timeout, &t),
                   [&](const struct timespec* left) { return real::poll(fds, nfds, ToMs(left)); });
}

template <typename Sigset, typename RealPpoll>
int Ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout, const Sigset* sigmask,
          RealPpoll real_ppoll) {
  return PollModel(fds, nfds, timeout, [&](const struct timespec* left) {
    return real_ppoll(fds, nfds, left, sigmask);
  });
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
  if (descriptors::MaybeModel(fd)) {
    if (descriptors::Guard d{fd}) return ReadModel(*d.get(), buf, count);
  }
  return real::read(fd, buf, count);
}

ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen) {
  if (descriptors::MaybeModel(fd)) {
    if (descriptors::Guard d{fd}) {
      if (count > buflen) FortifyFail();
      return ReadModel(*d.get(), buf, count);
    }
  }
  return real::read_chk(fd, buf, count, buflen);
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
    if (descriptors::Guard d{fd}) {
      if (d.get()->kind() != Descriptor::Kind::kClient) return Fail(ENOTTY);
      return device::Ioctl(static_cast<Client&>(*d.get()), fd, RequestBits(request), arg);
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
