// SPDX-License-Identifier: Apache-2.0
// The driver channel: device node, wake-up pipe, polling and the client registration.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorn_log.h"
#include "vornlinux/vorn_os.h"
#include "vornlinux/vorn_payload.h"

namespace {

constexpr char kDeviceFormat[] = "/dev/%s";
constexpr char kDeviceNode[] = "vorn_device";

// Closes fd unless it is not open, and marks it closed. False when close failed.
bool CloseDescriptor(int* fd) {
  if (*fd < 0) return true;
  const bool ok = close(*fd) != -1;
  *fd = -1;
  return ok;
}

// A process that closed stdin, stdout or stderr gets new descriptors there, and its own
// output would then go into the wake-up pipe or the device: ours live above them. Every
// descriptor keeps close-on-exec, so a program the client starts does not inherit its session.
bool MoveAboveStdio(int* fd) {
  constexpr int kFirstFree = 3;
  if (*fd >= kFirstFree) return true;
  const int moved = fcntl(*fd, F_DUPFD_CLOEXEC, kFirstFree);
  const int saved = errno;
  close(*fd);
  errno = saved;
  *fd = moved;
  return moved >= 0;
}

}  // namespace

VornOS* VornOS::Create() {
  VornOS* os = VORN_NEW VornOS;
  if (os == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  os->deviceFD = -1;
  os->pipeFD[0] = -1;
  os->pipeFD[1] = -1;
  if (os->InitializeOSImpl() != 0) {
    const int reason = errno;
    delete os;
    errno = reason;
    return nullptr;
  }
  return os;
}

int VornOS::InitializeOSImpl() {
  if (System::OS::SNPrintF(deviceName, sizeof(deviceName), kDeviceFormat, kDeviceNode) < 0) {
    IMPL_ERROR("Error in copying device name");
    return -1;
  }
  if (OpenDescriptors()) return 0;
  const int destroyed = DestroyOSImpl();
  if (destroyed < 0) IMPL_ERROR("DestroyOS failed %d", destroyed);
  return -1;
}

bool VornOS::OpenDescriptors() {
  const int piped = pipe2(pipeFD, O_CLOEXEC);
  if (piped < 0) {
    IMPL_ERROR_OF(InitializeOSImpl, "Error in creating pipe %d: %s", piped, strerror(errno));
    return false;
  }
  if (!MoveAboveStdio(&pipeFD[0]) || !MoveAboveStdio(&pipeFD[1])) {
    IMPL_ERROR_OF(InitializeOSImpl, "Error in moving pipeFD above stdio: %s", strerror(errno));
    return false;
  }
  deviceFD = open(deviceName, O_RDWR | O_CLOEXEC);
  if (deviceFD < 0) {
    IMPL_ERROR_OF(InitializeOSImpl, "device not found %s", deviceName);
    return false;
  }
  if (!MoveAboveStdio(&deviceFD)) {
    IMPL_ERROR_OF(InitializeOSImpl, "Error in moving deviceFD above stdio: %s", strerror(errno));
    return false;
  }
  return true;
}

int VornOS::DestroyOSImpl() {
  System::OS::Memset(deviceName, 0, sizeof(deviceName));
  int result = 0;
  if (!CloseDescriptor(&deviceFD)) {
    IMPL_ERROR("Error in closing session %d: %s", -1, strerror(errno));
    result = -1;
  }
  for (int& fd : pipeFD) {
    if (!CloseDescriptor(&fd)) {
      IMPL_ERROR("Error in closing pipeFD %d: %s", -1, strerror(errno));
      result = -1;
    }
  }
  return result;
}

int VornOS::AsyncPoll() {
  pollfd fds[2] = {{deviceFD, POLLPRI, 0}, {pipeFD[0], POLLIN, 0}};
  IMPL_VERB("Polling..");
  const int ready = poll(fds, 2, -1);
  pipeReady = ready > 0 && (fds[1].revents & POLLIN) != 0;
  if (ready < 1) {
    IMPL_ERROR("Poll break: %d: %s", ready, strerror(errno));
    return PollError;
  }
  // The device goes first, so completions queued with the exit command are still drained.
  if (fds[0].revents & POLLPRI) return PollDeviceEvent;
  if (fds[1].revents & POLLIN) return PollPipeCommand;
  return PollNoEvent;
}

long VornOS::AsyncPollRead(void* buf, unsigned long len, int selector) {
  if (buf == nullptr) return 22;
  int fd;
  if (selector == PollSourceDevice) {
    fd = deviceFD;
  } else if (selector == PollSourcePipe) {
    fd = pipeFD[0];
  } else {
    return 1;
  }
  return read(fd, buf, len);
}

int VornOS::UninitializeOSImpl(void* cmd, unsigned long len) {
  // The terminating NUL goes too: the reader compares up to it. A signal that cuts the write
  // short before anything went into the pipe leaves nothing for the reader: write again.
  long written;
  do {
    written = write(pipeFD[1], cmd, len + 1);
  } while (written == -1 && errno == EINTR);
  if (written == -1) {
    IMPL_ERROR("Failed to exit polling thread: %d: %s", -1, strerror(errno));
    return -1;
  }
  return 0;
}

int VornOS::GetReadFDFromPipe() {
  return pipeFD[0];
}

int VornOS::GetWriteFDFromPipe() {
  return pipeFD[1];
}

void VornOS::GetDeviceName(char* buf, unsigned long len) {
  if (buf == nullptr) return;
  System::OS::SNPrintF(buf, len, "%s", deviceName);
}

int VornOS::InitializeVornOSImpl(main_info* info) {
  auto fill = [info](VornClientInitPayload& p) {
    System::OS::StrLCpy(p.name, info->name, sizeof(p.name));
    p.id = info->id;
    p.flags = info->flags;
  };
  return SendPayload<VornClientInitPayload>(__func__, VORN_CMD_CLIENT_INIT, fill, NoCopyBack(),
                                            FailsOn::kNonzero, "Vorn initialize IOCTL failed");
}
