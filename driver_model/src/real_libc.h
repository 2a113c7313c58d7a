// SPDX-License-Identifier: Apache-2.0
// The C library's own entry points behind the interposed ones, found with dlsym(RTLD_NEXT)
// on first use. Any thread may call them at any time, also before static constructors ran.
// The model itself uses only these for descriptor calls, never the interposed names.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

namespace vorn_model::real {

#if defined(__BIONIC__)
// bionic declares int ioctl(int, int, ...), and ppoll64 takes its 64-signal set.
using IoctlRequest = int;
using Sigset64 = sigset64_t;
#else
// glibc declares int ioctl(int, unsigned long, ...). It has no ppoll64; the model's ppoll64
// then takes the plain set, so that a host build compiles and tests the same code.
using IoctlRequest = unsigned long;
using Sigset64 = sigset_t;
#endif
// Lets ppoll64 fall back to ppoll where the C library has no ppoll64. 64-bit only: a 32-bit
// bionic sigset_t holds 32 signals.
static_assert(sizeof(Sigset64) == sizeof(sigset_t), "one signal set layout");

int open(const char* path, int flags, mode_t mode);
int open64(const char* path, int flags, mode_t mode);
int openat(int dirfd, const char* path, int flags, mode_t mode);
int openat64(int dirfd, const char* path, int flags, mode_t mode);
int open_2(const char* path, int flags);
int open64_2(const char* path, int flags);
int openat_2(int dirfd, const char* path, int flags);
int openat64_2(int dirfd, const char* path, int flags);
ssize_t read(int fd, void* buf, size_t count);
ssize_t read_chk(int fd, void* buf, size_t count, size_t buflen);
ssize_t write(int fd, const void* buf, size_t count);
int poll(struct pollfd* fds, nfds_t nfds, int timeout);
int poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen);
int ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout, const sigset_t* sigmask);
int ppoll_chk(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
              const sigset_t* sigmask, size_t fdslen);
int ppoll64(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
            const Sigset64* sigmask);
int ppoll64_chk(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
                const Sigset64* sigmask, size_t fdslen);
int ioctl(int fd, IoctlRequest request, void* arg);
int close(int fd);
int fcntl(int fd, int cmd, void* arg);

}  // namespace vorn_model::real
