// SPDX-License-Identifier: Apache-2.0
// Repeats one handle call, for counting its instructions under callgrind (benchmarks/
// instructions): calls_loop <create|get_status|signal|wait|get_fd|merge3|release> <count>.
// Every call is made on objects prepared outside the counted function.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorn.h"

namespace {

// Returns 0 when vorn_create fails, so callers treat a zero handle as failure.
uint32_t Create(vorn_session* session) {
  uint32_t handle = 0;
  vorn_create_params params = {"calls-loop", &handle, 0, 0};
  return vorn_create(session, &params) == 0 ? handle : 0;
}

bool Loop(vorn_session* session, const char* op, int count) {
  // Three handles per iteration, because merge3 consumes a fresh triple each time. The extra one
  // keeps handles[0] valid when count is 0: a count of 2 gives 7 handles, of which merge3 uses 0
  // to 5.
  std::vector<uint32_t> handles(static_cast<size_t>(count) * 3 + 1);
  // For create the handles stay zero here, since the loop itself makes the objects.
  const bool prepared = std::strcmp(op, "create") != 0;
  for (uint32_t& h : handles) {
    if (prepared && (h = Create(session)) == 0) return false;
  }
  // Both operations reuse handles[0] on every pass and expect success, so it must be signalled
  // before the loop.
  if (std::strcmp(op, "get_status") == 0 || std::strcmp(op, "wait") == 0) {
    vorn_signal(session, handles[0], VORN_SIGNAL_SUCCESS);
  }
  for (int i = 0; i < count; ++i) {
    const uint32_t h = handles[i];
    int32_t ret = 0;
    if (std::strcmp(op, "create") == 0) {
      ret = (handles[i] = Create(session)) == 0 ? -1 : 0;
    } else if (std::strcmp(op, "get_status") == 0) {
      ret = vorn_get_status(session, handles[0]) == VORN_SIGNAL_SUCCESS ? 0 : -1;
    } else if (std::strcmp(op, "signal") == 0) {
      ret = vorn_signal(session, h, VORN_SIGNAL_SUCCESS);
    } else if (std::strcmp(op, "wait") == 0) {
      ret = vorn_wait(session, handles[0], 1000) == VORN_SIGNAL_SUCCESS ? 0 : -1;
    } else if (std::strcmp(op, "get_fd") == 0) {
      const int fd = vorn_get_fd(session, h);
      // Closing each descriptor at once keeps a large count from running into the process's
      // descriptor limit; a failed close also ends the loop.
      ret = fd < 0 ? -1 : close(fd);
    } else if (std::strcmp(op, "merge3") == 0) {
      uint32_t merged = 0;
      // Iteration i merges handles 3i to 3i+2, so i = 1 takes 3, 4 and 5.
      vorn_merge_params params = {&handles[static_cast<size_t>(i) * 3], 0, 3, &merged};
      ret = vorn_merge(session, &params);
    } else if (std::strcmp(op, "release") == 0) {
      ret = vorn_release(session, h);
    } else {
      return false;
    }
    if (ret != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: calls_loop <operation> <count>\n");
    return 2;
  }
  vorn_initialization_params params = {"calls-loop", 0, 0};
  vorn_session* session = vorn_initialize(&params);
  if (session == nullptr) return 1;
  const bool ok = Loop(session, argv[1], std::atoi(argv[2]));
  // Runs whether or not the loop succeeded, before the result is reported.
  vorn_uninitialize(session);
  if (!ok) std::fprintf(stderr, "calls_loop: %s failed\n", argv[1]);
  return ok ? 0 : 1;
}
