/* SPDX-License-Identifier: Apache-2.0 */
/* Description: a program that knows nothing of the vorn driver model. It opens the device and
 * registers as a client. Exit status: 0 the device behaved as the driver does, 3 the device
 * node is missing (ENOENT), 4 another open failure, 5 client-init failed, 6 create failed. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

struct envelope {
  uint32_t cmd;
  uint32_t size;
  int32_t result;
  uint32_t reserved;
  uint64_t payload;
};

static int send_command(int fd, uint32_t cmd, void* payload, uint32_t size) {
  struct envelope env = {cmd, size, 0, 0, (uint64_t)(uintptr_t)payload};
  return ioctl(fd, 0xC0187382UL, &env);
}

int main(void) {
  int fd = open("/dev/vorn_device", O_RDWR);
  if (fd < 0) {
    int err = errno;
    printf("open: %s\n", strerror(err));
    return err == ENOENT ? 3 : 4;
  }
  unsigned char init[76];
  memset(init, 0, sizeof init);
  memcpy(init, "probe", 5);
  if (send_command(fd, 14, init, sizeof init) != 0) return 5;
  unsigned char create[88];
  memset(create, 0, sizeof create);
  if (send_command(fd, 0, create, sizeof create) != 0) return 6;
  uint32_t handle;
  memcpy(&handle, create + 64, 4);
  printf("client-init ok, handle %u\n", handle);
  close(fd);
  return handle != 0 ? 0 : 6;
}
