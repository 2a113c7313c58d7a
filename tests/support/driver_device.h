// SPDX-License-Identifier: Apache-2.0
// Raw access to the vorn device for the driver contract tests: hand-built envelopes and
// payloads at byte offsets written here, apart from the protocol header, so that the tests
// check the header's layout instead of sharing it. Device is an RAII client; DriverTest
// checks that a test gives back every descriptor and object it took. Built with
// VORN_CONTRACT_KERNEL the same tests run against the kernel module, whose counts come from
// its debugfs file; otherwise against the driver model linked into the test.
#pragma once

#include <fcntl.h>
#include <linux/vorn.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#ifdef VORN_CONTRACT_KERNEL
#include <fstream>
#include <string>
#else
#include "vorn_model/controls.h"
#endif

namespace vorn_driver_test {

// What the driver under test holds, whichever it is.
namespace driver {
#ifdef VORN_CONTRACT_KERNEL
// One line of the module's counters; -1 when the file cannot be read.
inline int Counter(const std::string& name) {
  std::ifstream in("/sys/kernel/debug/vorn/counters");
  std::string key;
  int value = 0;
  while (in >> key >> value) {
    if (key == name) return value;
  }
  return -1;
}
inline void Reset() {}
inline int OpenClientCount() {
  return Counter("clients");
}
inline int OpenDescriptorCount() {
  return Counter("clients") + Counter("fence_files");
}
inline int LiveObjectCount() {
  return Counter("objects");
}
// Registrations armed or queued, of all clients.
inline int RegistrationCount() {
  return Counter("registrations");
}
// The module counts the time-outs of all its clients; the tests keep them on one.
inline int ArmedTimeoutCount(int) {
  return Counter("timers");
}
#else
inline void Reset() {
  vorn_model::Reset();
}
inline int OpenClientCount() {
  return vorn_model::OpenClientCount();
}
inline int OpenDescriptorCount() {
  return vorn_model::OpenDescriptorCount();
}
inline int LiveObjectCount() {
  return vorn_model::LiveObjectCount();
}
// The model frees a registration as its record is queued: it counts the armed ones.
inline int RegistrationCount() {
  return vorn_model::ArmedRegistrationCount();
}
inline int ArmedTimeoutCount(int fd) {
  return vorn_model::ArmedTimeoutCount(fd);
}
#endif
}  // namespace driver

constexpr unsigned long kVornIoctl = VORN_PRIVATE_IOCTL;
constexpr char kDevicePath[] = "/dev/vorn_device";

enum Cmd : uint32_t {
  kCreate = VORN_CMD_CREATE,
  kRelease = VORN_CMD_RELEASE,
  kSignal = VORN_CMD_SIGNAL,
  kMerge = VORN_CMD_MERGE,
  kRegister = VORN_CMD_REGISTER_CB,
  kDeregister = VORN_CMD_DEREGISTER_CB,
  kWait = VORN_CMD_WAIT,
  kGetStatus = VORN_CMD_GET_STATUS,
  kImportOne = VORN_CMD_IMPORT_INDV,
  kImportArray = VORN_CMD_IMPORT_ARR,
  kGetFd = VORN_CMD_GET_FD,
  kClientInit = VORN_CMD_CLIENT_INIT,
};

constexpr int32_t kSuccess = VORN_STATUS_SUCCESS;
constexpr int32_t kTimedOut = VORN_STATUS_TIMED_OUT;

// Sizes of the payloads, indexed by command; 0 for numbers that are no command.
constexpr uint32_t kSizes[VORN_CMD_COUNT] = VORN_PAYLOAD_SIZES;

// A zero-filled payload of N bytes, written and read at byte offsets.
template <size_t N>
struct Bytes {
  std::array<uint8_t, N> b{};
  void Put32(size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); }
  void Put64(size_t off, uint64_t v) { std::memcpy(&b[off], &v, 8); }
  uint32_t Get32(size_t off) const {
    uint32_t v;
    std::memcpy(&v, &b[off], 4);
    return v;
  }
  uint64_t Get64(size_t off) const {
    uint64_t v;
    std::memcpy(&v, &b[off], 8);
    return v;
  }
  void* data() { return b.data(); }
};

using Record = Bytes<40>;

using Envelope = vorn_envelope;

// One ioctl; `err` gets errno (0 on success), `result` the envelope's result word after.
inline int SendRaw(int fd, uint32_t cmd, void* payload, uint32_t size, int* err = nullptr,
                   int32_t* result = nullptr, uint32_t reserved = 0) {
  Envelope env{cmd, size, 0, reserved, reinterpret_cast<uintptr_t>(payload)};
  errno = 0;
  const int ret = ioctl(fd, kVornIoctl, &env);
  if (err) *err = ret == 0 ? 0 : errno;
  if (result) *result = env.result;
  return ret;
}

class Device {
 public:
  explicit Device(bool initialize = true) {
    fd_ = open(kDevicePath, O_RDWR | O_CLOEXEC);
    if (fd_ >= 0 && initialize) {
      Bytes<76> p;
      std::memcpy(p.data(), "model-test", 10);
      ok_ = SendRaw(fd_, kClientInit, p.data(), 76) == 0;
    } else {
      ok_ = fd_ >= 0;
    }
  }
  ~Device() {
    if (fd_ >= 0) close(fd_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  int fd() const { return fd_; }
  bool ok() const { return ok_; }
  // Closes now; the destructor then does nothing.
  int Close() { return close(std::exchange(fd_, -1)); }

  template <size_t N>
  int Send(uint32_t cmd, Bytes<N>& p, int* err = nullptr, int32_t* result = nullptr) {
    return SendRaw(fd_, cmd, p.data(), N, err, result);
  }

  // A new object's handle, or 0.
  uint32_t Create(const char* name = "", uint32_t flags = 0) {
    Bytes<88> p;
    std::strncpy(reinterpret_cast<char*>(p.data()), name, 63);
    p.Put32(68, flags);
    return Send(kCreate, p) == 0 ? p.Get32(64) : 0;
  }
  int Status(uint32_t h, int32_t* status, int* err = nullptr) {
    Bytes<16> p;
    p.Put32(0, h);
    const int ret = Send(kGetStatus, p, err);
    *status = static_cast<int32_t>(p.Get32(4));
    return ret;
  }
  // The status, or -1000 when get-status failed.
  int32_t StatusOf(uint32_t h) {
    int32_t s = 0;
    return Status(h, &s) == 0 ? s : -1000;
  }
  int Signal(uint32_t h, uint32_t status, int* err = nullptr) {
    Bytes<16> p;
    p.Put32(0, h);
    p.Put32(4, status);
    return Send(kSignal, p, err);
  }
  int Release(uint32_t h, int* err = nullptr) {
    Bytes<68> p;
    p.Put32(64, h);
    return Send(kRelease, p, err);
  }
  int Wait(uint32_t h, uint64_t timeout, int32_t* result, int* err = nullptr) {
    Bytes<16> p;
    p.Put32(0, h);
    p.Put64(8, timeout);
    return Send(kWait, p, err, result);
  }
  int Merge(std::vector<uint32_t> handles, uint32_t* merged, int* err = nullptr) {
    Bytes<24> p;
    p.Put64(0, handles.empty() ? 0 : reinterpret_cast<uintptr_t>(handles.data()));
    p.Put32(8, static_cast<uint32_t>(handles.size()));
    const int ret = Send(kMerge, p, err);
    *merged = p.Get32(12);
    return ret;
  }
  int Register(uint32_t h, uint64_t cookie, uint64_t userdata, uint64_t timeout,
               int* err = nullptr) {
    Bytes<40> p;
    p.Put32(0, h);
    p.Put64(8, cookie);
    p.Put64(16, userdata);
    p.Put64(24, timeout);
    return Send(kRegister, p, err);
  }
  int Deregister(uint32_t h, uint64_t cookie, int* err = nullptr) {
    Bytes<40> p;
    p.Put32(0, h);
    p.Put64(8, cookie);
    return Send(kDeregister, p, err);
  }
  int ImportOne(uint32_t fence, uint32_t* imported, uint32_t type = 0, int* err = nullptr) {
    Bytes<32> p;
    p.Put32(0, fence);
    p.Put32(16, type);
    p.Put32(24, fence);
    const int ret = Send(kImportOne, p, err);
    *imported = p.Get32(8);
    return ret;
  }
  // Imports `fences`; `imported` gets each entry's new_h_vorn as the model left it.
  int ImportArray(const std::vector<uint32_t>& fences, std::vector<uint32_t>* imported,
                  int* err = nullptr) {
    std::vector<Bytes<32>> entries(fences.size());
    for (size_t i = 0; i < fences.size(); ++i) {
      entries[i].Put32(0, fences[i]);
      entries[i].Put32(24, fences[i]);
    }
    Bytes<16> p;
    p.Put64(0, entries.empty() ? 0 : reinterpret_cast<uintptr_t>(entries.data()));
    p.Put32(8, static_cast<uint32_t>(fences.size()));
    const int ret = Send(kImportArray, p, err);
    imported->clear();
    for (auto& e : entries) imported->push_back(e.Get32(8));
    return ret;
  }
  int GetFd(uint32_t h, int* fd, int* err = nullptr) {
    Bytes<8> p;
    p.Put32(0, h);
    const int ret = Send(kGetFd, p, err);
    *fd = static_cast<int32_t>(p.Get32(4));
    return ret;
  }
  // What read returns for one record.
  ssize_t Read(Record* r) { return read(fd_, r->data(), 40); }
  // True when poll reports POLLPRI within `timeout_ms`.
  bool Pending(int timeout_ms = 0) {
    pollfd p{fd_, POLLPRI, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLPRI);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// True when `fd` polls readable within `timeout_ms`.
inline bool Readable(int fd, int timeout_ms = 0) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

// qemu-user answers ENOSYS to an ioctl request it does not know before it looks at the
// descriptor, where a kernel answers ENOTTY or EBADF. True when ioctls meet such an emulator.
inline bool IoctlsMeetAnEmulator() {
  errno = 0;
  return ioctl(-1, kVornIoctl, nullptr) == -1 && errno == ENOSYS;
}
constexpr char kEmulatorSkip[] =
    "qemu-user answers ENOSYS to an ioctl request it does not know, not ENOTTY or EBADF";

// A sanitizer's own threads and locks sleep too: sleep counts then say nothing of the model.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Drops every model control before and after each test and checks that the test gave back
// the descriptors and objects it took.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver::Reset();
    descriptors_ = driver::OpenDescriptorCount();
    objects_ = driver::LiveObjectCount();
  }
  void TearDown() override {
    driver::Reset();
    EXPECT_EQ(driver::OpenDescriptorCount(), descriptors_);
    // A thread that just queued a record may still hold the object for a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (driver::LiveObjectCount() != objects_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(driver::LiveObjectCount(), objects_);
  }

 private:
  int descriptors_ = 0;
  int objects_ = 0;
};

}  // namespace vorn_driver_test
