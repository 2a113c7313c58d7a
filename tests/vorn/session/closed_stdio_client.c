// SPDX-License-Identifier: Apache-2.0
/*
 * Description: a daemon that closed stdin, stdout and stderr opens a session, prints to fd 1
 * and closes the session, 500 times. The library must put none of its descriptors on 0, 1 or 2:
 * otherwise the print goes into its wake-up pipe (and the close can hang for ever) or its log
 * lines go to the device. Every descriptor the session adds, those moved above stdio
 * included, is close-on-exec. Exit status 0 when every round is clean; with stderr gone, the
 * status says what failed.
 */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vorn.h"

enum {
  kRounds = 500,
  kTimeLimitSeconds = 120, /* a hung close ends the run through SIGALRM */
  kOk = 0,
  kOpenFailed = 2,
  kStdioTaken = 3,
  kPrintReachedSomething = 4,
  kCloseFailed = 5,
  kNotCloseOnExec = 6,
  kNoListing = 7,
  kMaxListed = 4096,
};

static int StdioFree(void) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return 0;
  }
  return 1;
}

/* Marks open[fd] for every descriptor open now but the listing's own; 0 when unreadable. */
static int ListOpen(unsigned char open[kMaxListed]) {
  memset(open, 0, kMaxListed);
  DIR* dir = opendir("/proc/self/fd");
  if (dir == NULL) return 0;
  for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
    const int fd = atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd != dirfd(dir) && fd < kMaxListed) open[fd] = 1;
  }
  closedir(dir);
  return 1;
}

/* Every descriptor open now and not in before carries close-on-exec. */
static int NewOnesCloseOnExec(const unsigned char before[kMaxListed]) {
  static unsigned char now[kMaxListed];
  if (!ListOpen(now)) return 0;
  for (int fd = 0; fd < kMaxListed; ++fd) {
    if (!now[fd] || before[fd]) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags == -1 || (flags & FD_CLOEXEC) == 0) return 0;
  }
  return 1;
}

int main(void) {
  alarm(kTimeLimitSeconds);
  for (int fd = 0; fd <= 2; ++fd) close(fd);
  vorn_initialization_params params = {"daemon", 0, 0};
  static unsigned char before[kMaxListed];
  for (int round = 0; round < kRounds; ++round) {
    if (!ListOpen(before)) return kNoListing;
    vorn_session* session = vorn_initialize(&params);
    if (session == NULL) return kOpenFailed;
    if (!StdioFree()) return kStdioTaken;
    if (!NewOnesCloseOnExec(before)) return kNotCloseOnExec;
    if (write(1, "ok\n", 3) != -1 || errno != EBADF) return kPrintReachedSomething;
    if (vorn_uninitialize(session) != 0) return kCloseFailed;
  }
  return kOk;
}
