/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Description: a client that knows only vorn.h and libvorn opens and closes 1,000 sessions in
 * a row and leaves no descriptor and no thread behind. Exit status 0 when it does.
 */
#define _GNU_SOURCE

#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "vorn.h"

enum { kSessions = 1000 };

/* Entries of a /proc directory; the descriptor that reads /proc/self/fd counts in every call. */
static int CountEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == NULL) return -1;
  int count = 0;
  const struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

/* A joined thread may still be listed for a moment after its join returns: the kernel clears
 * its thread id before it removes the task. Waits a bounded time for the count to settle. */
static int SettledThreadCount(int expected) {
  const struct timespec pause = {0, 1000000};
  int count = CountEntries("/proc/self/task");
  for (int tries = 0; count != expected && tries < 5000; ++tries) {
    nanosleep(&pause, NULL);
    count = CountEntries("/proc/self/task");
  }
  return count;
}

static void* StoreThreadId(void* arg) {
  *(long*)arg = syscall(SYS_gettid);
  return NULL;
}

/* Waits a bounded time for a joined thread to leave /proc/self/task. */
static void AwaitTaskGone(long tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%ld", tid);
  const struct timespec pause = {0, 1000000};
  for (int tries = 0; access(path, F_OK) == 0 && tries < 5000; ++tries) nanosleep(&pause, NULL);
}

int main(void) {
  /* A sanitizer runtime starts a helper thread at the first thread creation: not ours. */
  pthread_t warmUp;
  long warmUpTid = 0;
  if (pthread_create(&warmUp, NULL, StoreThreadId, &warmUpTid) != 0 ||
      pthread_join(warmUp, NULL) != 0) {
    fprintf(stderr, "cannot start a thread\n");
    return 1;
  }
  /* Counted in the baseline, it would make the count after the sessions look short. */
  AwaitTaskGone(warmUpTid);
  const int descriptors = CountEntries("/proc/self/fd");
  const int threads = CountEntries("/proc/self/task");
  if (descriptors < 0 || threads < 0) {
    fprintf(stderr, "cannot read /proc/self\n");
    return 1;
  }
  vorn_initialization_params params = {"thousand", 0, 0};
  for (int i = 0; i < kSessions; ++i) {
    vorn_session* session = vorn_initialize(&params);
    if (session == NULL) {
      fprintf(stderr, "session %d: vorn_initialize failed\n", i);
      return 1;
    }
    if (vorn_uninitialize(session) != 0) {
      fprintf(stderr, "session %d: vorn_uninitialize failed\n", i);
      return 1;
    }
  }
  const int descriptorsAfter = CountEntries("/proc/self/fd");
  const int threadsAfter = SettledThreadCount(threads);
  printf("%d sessions: descriptors %d -> %d, threads %d -> %d\n", kSessions, descriptors,
         descriptorsAfter, threads, threadsAfter);
  return descriptorsAfter == descriptors && threadsAfter == threads ? 0 : 1;
}
