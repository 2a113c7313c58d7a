/* SPDX-License-Identifier: Apache-2.0 */
/* hello_vorn: the smallest useful libvorn client. It opens a session, creates an object,
 * signals it, waits for it, releases it and closes the session. Exit status 0 on success. */
#include <stdio.h>
#include <vorn.h>

/* Prints one call's result; returns whether it was the expected one. */
static int report(const char* call, int32_t result, int32_t expected) {
  printf("%-20s %d%s\n", call, result, result == expected ? "" : "  <- unexpected");
  return result == expected;
}

int main(void) {
  vorn_initialization_params init = {"hello_vorn", 0, 0};
  vorn_session* session = vorn_initialize(&init);
  if (!session) {
    fprintf(stderr,
            "hello_vorn: vorn_initialize failed; without /dev/vorn_device, preload the driver "
            "model: LD_PRELOAD=<prefix>/lib/vorn/libvorn_model.so (pkg-config --variable=model "
            "vorn)\n");
    return 1;
  }

  uint32_t handle = 0;
  vorn_create_params create = {0};
  create.name = "hello";
  create.h_vorn = &handle;
  int ok = report("vorn_create", vorn_create(session, &create), 0) && handle != 0;
  if (ok) {
    printf("%-20s %u\n", "  handle", handle);
    ok = report("vorn_signal", vorn_signal(session, handle, VORN_SIGNAL_SUCCESS), 0);
  }
  /* The time-out is in the driver's unit, milliseconds. */
  if (ok) ok = report("vorn_wait", vorn_wait(session, handle, 1000), VORN_SIGNAL_SUCCESS);
  if (handle != 0) ok = report("vorn_release", vorn_release(session, handle), 0) && ok;
  ok = report("vorn_uninitialize", vorn_uninitialize(session), 0) && ok;
  printf("hello_vorn: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
