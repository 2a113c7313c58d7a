// The C library's own entry points behind the interposed ones, found with dlsym(RTLD_NEXT)
// on first use. Any thread may call them at any time, also before static constructors ran.
// The model itself uses only these for descriptor calls, never the interposed names.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

namespace vorn_model::real {

int open(const char* path, int flags, mode_t mode);
int open64(const char* path, int flags, mode_t mode);
int openat(int dirfd, const char* path, int flags, mode_t mode);
int openat64(int dirfd, const char* path, int flags, mode_t mode);
int open_2(const char* path, int flags);
int open64_2(const char* path, int flags);
ssize_t read(int fd, void* buf, size_t count);
ssize_t read_chk(int fd, void* buf, size_t count, size_t buflen);
ssize_t write(int fd, const void* buf, size_t count);
int poll(struct pollfd* fds, nfds_t nfds, int timeout);
int poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen);
int ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout, const sigset_t* sigmask);
int ioctl(int fd, unsigned long request, void* arg);
int close(int fd);
int fcntl(int fd, int cmd, void* arg);

}  // namespace vorn_model::real
