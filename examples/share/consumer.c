/* SPDX-License-Identifier: Apache-2.0 */
/* vorn_consumer FENCE: imports the object that FENCE (another process's live handle) names,
 * says "imported" on standard output, waits for it without a time-out and prints its status.
 * Exit status 0 when the status is a custom one. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <vorn.h>

int main(int argc, char** argv) {
  char* end = NULL;
  unsigned long fence_value = argc == 2 ? strtoul(argv[1], &end, 10) : 0;
  if (argc != 2 || *end != '\0' || fence_value == 0 || fence_value > UINT32_MAX) {
    fprintf(stderr, "usage: vorn_consumer FENCE (a nonzero handle)\n");
    return 2;
  }
  vorn_initialization_params init = {"vorn_consumer", 0, 0};
  vorn_session* session = vorn_initialize(&init);
  if (!session) {
    perror("vorn_consumer: vorn_initialize");
    return 1;
  }
  uint32_t fence = (uint32_t)fence_value;
  uint32_t handle = 0;
  vorn_import_params import = {0};
  import.type = VORN_IMPORT_INDV;
  import.indv.fence = &fence;
  import.indv.new_h_vorn = &handle;
  int failed = vorn_import(session, &import) != 0;
  if (failed) {
    perror("vorn_consumer: vorn_import");
  } else {
    printf("imported\n");
    fflush(stdout);
    int32_t status = vorn_wait(session, handle, VORN_WAIT_FOREVER);
    printf("status %d\n", status);
    failed = status < VORN_SIGNAL_CUSTOM_MIN;
    vorn_release(session, handle);
  }
  if (vorn_uninitialize(session) != 0) failed = 1;
  return failed;
}
