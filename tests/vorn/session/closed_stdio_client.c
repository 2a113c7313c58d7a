// SPDX-License-Identifier: Apache-2.0
/*
 * Description: a daemon that closed stdin, stdout and stderr opens a session, prints to fd 1
 * and closes the session, 500 times. The library must put none of its descriptors on 0, 1 or 2:
 * otherwise the print goes into its wake-up pipe (and the close can hang for ever) or its log
 * lines go to the device. Exit status 0 when every round is clean; with stderr gone, the
 * status says what failed.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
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
};

static int StdioFree(void) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return 0;
  }
  return 1;
}

int main(void) {
  alarm(kTimeLimitSeconds);
  for (int fd = 0; fd <= 2; ++fd) close(fd);
  vorn_initialization_params params = {"daemon", 0, 0};
  for (int round = 0; round < kRounds; ++round) {
    vorn_session* session = vorn_initialize(&params);
    if (session == NULL) return kOpenFailed;
    if (!StdioFree()) return kStdioTaken;
    if (write(1, "ok\n", 3) != -1 || errno != EBADF) return kPrintReachedSomething;
    if (vorn_uninitialize(session) != 0) return kCloseFailed;
  }
  return kOk;
}
