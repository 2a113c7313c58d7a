/* SPDX-License-Identifier: Apache-2.0 */
/* Description: a program that knows nothing of the vorn driver model. It opens the device and
 * registers as a client. Exit status: 0 the device behaved as the driver does, 3 the device
 * node is missing (ENOENT), 4 another open failure, 5 client-init failed, 6 create failed. */
#include <errno.h>
#include <fcntl.h>
#include <linux/vorn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int send_command(int fd, uint32_t cmd, void* payload, uint32_t size) {
  struct vorn_envelope env = {cmd, size, 0, 0, (uint64_t)(uintptr_t)payload};
  return ioctl(fd, VORN_PRIVATE_IOCTL, &env);
}

int main(void) {
  int fd = open("/dev/vorn_device", O_RDWR);
  if (fd < 0) {
    int err = errno;
    printf("open: %s\n", strerror(err));
    return err == ENOENT ? 3 : 4;
  }
  struct vorn_client_init init;
  memset(&init, 0, sizeof init);
  memcpy(init.name, "probe", 5);
  if (send_command(fd, VORN_CMD_CLIENT_INIT, &init, sizeof init) != 0) return 5;
  struct vorn_create create;
  memset(&create, 0, sizeof create);
  if (send_command(fd, VORN_CMD_CREATE, &create, sizeof create) != 0) return 6;
  printf("client-init ok, handle %u\n", create.h_vorn);
  close(fd);
  return create.h_vorn != 0 ? 0 : 6;
}
