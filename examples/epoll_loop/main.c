/* SPDX-License-Identifier: Apache-2.0 */
/* epoll_loop: one thread waits for vorn objects in its own epoll loop, beside its other
 * descriptors. Objects come in two ways: a descriptor from vorn_get_fd, which polls readable
 * once the object is signalled, and an asynchronous wait whose callback (on a library thread)
 * hands the status to the loop through an eventfd. Exit status 0 when every object was seen
 * once with the status it was signalled with. */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vorn.h>

enum { kPolled = 3, kCallbacks = 3, kObjects = kPolled + kCallbacks };

/* What a callback tells the loop. A callback runs on a library thread: it does the least it
 * can (one write, which is async-signal-safe and never blocks here) and returns. */
struct completion {
  int eventfd;
  _Atomic int32_t status; /* written by the callback's thread, read by the loop's */
};

/* Static: a wait armed before a failure may still call back until the session is closed. */
static struct completion done[kCallbacks];

static void on_signalled(uint32_t h_vorn, int32_t status, void* userdata) {
  struct completion* done = userdata;
  (void)h_vorn;
  atomic_store_explicit(&done->status, status, memory_order_release);
  /* The eventfd's counter holds how many callbacks ran since the loop last read it; the write
   * comes after the store above. */
  uint64_t one = 1;
  if (write(done->eventfd, &one, sizeof one) != sizeof one) perror("epoll_loop: write");
}

static int create(vorn_session* session, uint32_t* handle) {
  vorn_create_params params = {0};
  params.name = "epoll_loop";
  params.h_vorn = handle;
  if (vorn_create(session, &params) != 0) {
    perror("epoll_loop: vorn_create");
    return -1;
  }
  return 0;
}

static int run(vorn_session* session, int epoll, int events) {
  uint32_t handles[kObjects] = {0};
  int fds[kPolled];
  for (int i = 0; i < kObjects; ++i) {
    if (create(session, &handles[i]) != 0) return 1;
  }
  /* Objects 0..kPolled-1 through descriptors; the event's data names the object. */
  for (int i = 0; i < kPolled; ++i) {
    fds[i] = vorn_get_fd(session, handles[i]);
    struct epoll_event event = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
    if (fds[i] < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &event) != 0) {
      perror("epoll_loop: vorn_get_fd or epoll_ctl");
      return 1;
    }
  }
  /* The rest through asynchronous waits: 0, no time-out. */
  for (int i = 0; i < kCallbacks; ++i) {
    done[i].eventfd = events;
    atomic_init(&done[i].status, 0);
    vorn_callback_params params = {0};
    params.h_vorn = handles[kPolled + i];
    params.cb_func = on_signalled;
    params.userdata = &done[i];
    if (vorn_async_wait(session, &params) != 0) {
      perror("epoll_loop: vorn_async_wait");
      return 1;
    }
  }
  /* Something else would signal them; here the loop does, each with its own status. */
  for (int i = 0; i < kObjects; ++i) {
    if (vorn_signal(session, handles[i], VORN_SIGNAL_CUSTOM_MIN + i) != 0) {
      perror("epoll_loop: vorn_signal");
      return 1;
    }
  }

  int polled = 0, called = 0, wrong = 0;
  while (polled < kPolled || called < kCallbacks) {
    struct epoll_event ready[8];
    int n = epoll_wait(epoll, ready, 8, 5000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "epoll_loop: %s\n", n == 0 ? "nothing for 5 s" : strerror(errno));
      return 1;
    }
    for (int e = 0; e < n; ++e) {
      uint32_t i = ready[e].data.u32;
      if (i == UINT32_MAX) {
        uint64_t count = 0;
        if (read(events, &count, sizeof count) != sizeof count) continue;
        called += (int)count;
        printf("eventfd: %" PRIu64 " callback(s)\n", count);
        continue;
      }
      /* A signalled object stays readable: take its descriptor out of the loop. */
      epoll_ctl(epoll, EPOLL_CTL_DEL, fds[i], NULL);
      int32_t status = vorn_get_status(session, handles[i]);
      printf("object %u: readable, status %d\n", (unsigned)i, status);
      wrong += status != VORN_SIGNAL_CUSTOM_MIN + (int32_t)i;
      ++polled;
    }
  }
  for (int i = 0; i < kCallbacks; ++i) {
    int32_t status = atomic_load_explicit(&done[i].status, memory_order_acquire);
    printf("object %d: callback, status %d\n", kPolled + i, status);
    wrong += status != VORN_SIGNAL_CUSTOM_MIN + kPolled + i;
  }
  for (int i = 0; i < kPolled; ++i) close(fds[i]);
  for (int i = 0; i < kObjects; ++i) vorn_release(session, handles[i]);
  return wrong != 0;
}

int main(void) {
  vorn_initialization_params init = {"epoll_loop", 0, 0};
  vorn_session* session = vorn_initialize(&init);
  if (!session) {
    perror("epoll_loop: vorn_initialize");
    return 1;
  }
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  int events = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct epoll_event event = {.events = EPOLLIN, .data.u32 = UINT32_MAX};
  int failed = epoll < 0 || events < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, events, &event) != 0;
  if (failed) perror("epoll_loop: epoll or eventfd");
  if (!failed) failed = run(session, epoll, events);
  if (vorn_uninitialize(session) != 0) failed = 1;
  if (events >= 0) close(events);
  if (epoll >= 0) close(epoll);
  printf("epoll_loop: %s\n", failed ? "FAILED" : "ok");
  return failed;
}
