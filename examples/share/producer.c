/* SPDX-License-Identifier: Apache-2.0 */
/* vorn_producer CONSUMER: creates an object, starts the program CONSUMER with the object's
 * handle as its fence value, waits until the consumer has imported it, then signals it with
 * a status of its own. Exit status 0 when the consumer saw that status.
 *
 * A handle is a name, not a capability: any process that learns it can import the object
 * and signal it. Hand fence values only to processes trusted with the object. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vorn.h>

extern char** environ;

#define kStatus ((vorn_signal_status)(VORN_SIGNAL_CUSTOM_MIN + 7))

/* Starts the consumer with its standard output on a pipe; returns the pipe's read end. */
static int start_consumer(const char* program, uint32_t fence, pid_t* pid) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  char fence_text[16];
  snprintf(fence_text, sizeof fence_text, "%u", fence);
  char* argv[] = {(char*)program, fence_text, NULL};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  /* The path is run as given, never through a shell. */
  int error = posix_spawn(pid, program, &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (error != 0) {
    fprintf(stderr, "vorn_producer: cannot start %s: %s\n", program, strerror(error));
    close(out[0]);
    return -1;
  }
  return out[0];
}

static int share(vorn_session* session, uint32_t handle, const char* consumer) {
  pid_t pid;
  int from_consumer = start_consumer(consumer, handle, &pid);
  if (from_consumer < 0) return 1;
  FILE* lines = fdopen(from_consumer, "r");
  char line[64] = "";
  /* "imported" first: a signal before the import would be seen too (the status stays), but
   * this way the consumer is shown blocked in its wait. */
  int ready = lines && fgets(line, sizeof line, lines) && strcmp(line, "imported\n") == 0;
  printf("consumer: %s", ready ? line : "(no word)\n");
  int failed = !ready || vorn_signal(session, handle, kStatus) != 0;
  if (!failed) printf("producer: signalled %d\n", kStatus);
  while (lines && fgets(line, sizeof line, lines)) printf("consumer: %s", line);
  if (lines) fclose(lines);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return failed || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: vorn_producer CONSUMER\n");
    return 2;
  }
  vorn_initialization_params init = {"vorn_producer", 0, 0};
  vorn_session* session = vorn_initialize(&init);
  if (!session) {
    perror("vorn_producer: vorn_initialize");
    return 1;
  }
  uint32_t handle = 0;
  vorn_create_params create = {0};
  create.name = "shared";
  create.h_vorn = &handle;
  int failed = vorn_create(session, &create) != 0;
  if (failed) perror("vorn_producer: vorn_create");
  if (!failed) failed = share(session, handle, argv[1]);
  if (handle != 0) vorn_release(session, handle);
  if (vorn_uninitialize(session) != 0) failed = 1;
  printf("vorn_producer: %s\n", failed ? "FAILED" : "ok");
  return failed;
}
