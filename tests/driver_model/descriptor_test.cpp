// SPDX-License-Identifier: Apache-2.0
// Description: opening the device, which descriptors the model takes, and close ending a
// client with everything it held.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "model_device.h"

namespace vorn_model_test {
namespace {

using DescriptorTest = ModelTest;

TEST_F(DescriptorTest, OpenNeedsReadWrite) {
  struct {
    int flags;  // open flags
    int err;    // expected errno, 0 for success
  } const cases[] = {
      {O_RDWR, 0},        {O_RDWR | O_CLOEXEC, 0}, {O_RDWR | O_NONBLOCK, 0},
      {O_RDONLY, EACCES}, {O_WRONLY, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    errno = 0;
    const int fd = open(kDevicePath, c.flags);
    if (c.err != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.err);
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, (c.flags & O_CLOEXEC) != 0);
    EXPECT_EQ(close(fd), 0);
  }
}

TEST_F(DescriptorTest, EveryOpenEntryPointReachesTheModel) {
  const int clients = vorn_model::OpenClientCount();
  int fds[] = {open(kDevicePath, O_RDWR), open64(kDevicePath, O_RDWR),
               openat(AT_FDCWD, kDevicePath, O_RDWR), openat(-1, kDevicePath, O_RDWR)};
  EXPECT_EQ(vorn_model::OpenClientCount(), clients + 4);
  for (int fd : fds) {
    ASSERT_GE(fd, 0);
    Bytes<76> init;
    EXPECT_EQ(SendRaw(fd, kClientInit, init.data(), 76), 0);
    EXPECT_EQ(close(fd), 0);
  }
  EXPECT_EQ(vorn_model::OpenClientCount(), clients);
}

TEST_F(DescriptorTest, OtherPathsAndDescriptorsPassThrough) {
  const int descriptors = vorn_model::OpenDescriptorCount();
  errno = 0;
  EXPECT_EQ(open("/dev/vorn_device2", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  const int null = open("/dev/null", O_RDWR);
  ASSERT_GE(null, 0);
  char buf[40];
  EXPECT_EQ(read(null, buf, sizeof buf), 0);
  char path[] = "/tmp/vorn_model_testXXXXXX";
  const int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  close(tmp);
  const int created = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(created, 0);
  struct stat st;
  ASSERT_EQ(fstat(created, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(created);
  unlink(path);
  EXPECT_EQ(vorn_model::OpenDescriptorCount(), descriptors);
  if (IoctlsMeetAnEmulator()) {
    close(null);
    GTEST_SKIP() << kEmulatorSkip;
  }
  errno = 0;
  EXPECT_EQ(ioctl(null, kVornIoctl, buf), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(close(null), 0);
}

TEST_F(DescriptorTest, DeviceNumbersAreUniqueRealDescriptors) {
  Device a, b;
  EXPECT_NE(a.fd(), b.fd());
  EXPECT_EQ(fcntl(a.fd(), F_GETFD) >= 0, true);
}

TEST_F(DescriptorTest, CloseEndsTheClientAndEverythingItHeld) {
  const int descriptors = vorn_model::OpenDescriptorCount();
  const int objects = vorn_model::LiveObjectCount();
  Device other;
  uint32_t shared = other.Create();
  {
    Device dev;
    const uint32_t plain = dev.Create();
    const uint32_t signalled = dev.Create();
    ASSERT_EQ(dev.Signal(signalled, kSuccess), 0);
    ASSERT_EQ(dev.Register(signalled, 1, 1, 0), 0);   // a record left queued
    ASSERT_EQ(dev.Register(plain, 2, 1, 0), 0);       // an armed registration
    ASSERT_EQ(dev.Register(plain, 3, 1, 100000), 0);  // one with a timer
    uint32_t imported = 0, merged = 0;
    ASSERT_EQ(dev.ImportOne(shared, &imported), 0);
    ASSERT_EQ(dev.Merge({plain, imported}, &merged), 0);
    EXPECT_EQ(vorn_model::OpenClientCount() >= 2, true);
    EXPECT_EQ(dev.Close(), 0);
    EXPECT_FALSE(vorn_model::GetObjectInfo(plain, nullptr));
    EXPECT_FALSE(vorn_model::GetObjectInfo(imported, nullptr));
  }
  EXPECT_EQ(vorn_model::OpenDescriptorCount(), descriptors + 1);
  EXPECT_EQ(vorn_model::LiveObjectCount(), objects + 1);
  EXPECT_EQ(other.StatusOf(shared), 0);
  ASSERT_EQ(other.Signal(shared, kSuccess), 0);
}

// As with a kernel driver, a duplicate names the same open file: the client ends with the last.
TEST_F(DescriptorTest, DuplicateNamesTheSameClientUntilTheLastCloses) {
  const int clients = vorn_model::OpenClientCount();
  Device dev;
  const uint32_t h = dev.Create();
  ASSERT_NE(h, 0u);
  ASSERT_EQ(dev.Register(h, 7, 1, 0), 0);
  const int copy = fcntl(dev.fd(), F_DUPFD_CLOEXEC, 100);
  ASSERT_GE(copy, 100);
  EXPECT_NE(fcntl(copy, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(dev.Close(), 0);

  Bytes<16> p;
  p.Put32(0, h);
  p.Put32(4, kSuccess);
  ASSERT_EQ(SendRaw(copy, kSignal, p.data(), 16), 0);
  pollfd pfd{copy, POLLPRI, 0};
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  Record record;
  ASSERT_EQ(read(copy, record.data(), 40), 40);
  EXPECT_EQ(record.Get64(8), 7u);
  EXPECT_EQ(vorn_model::OpenClientCount(), clients + 1);
  EXPECT_EQ(close(copy), 0);
  EXPECT_EQ(vorn_model::OpenClientCount(), clients);
  EXPECT_FALSE(vorn_model::GetObjectInfo(h, nullptr));
}

// A duplicate made while the last number is being closed names the client, which then lives on
// through it, or is no model descriptor (the number left the table, the descriptor is not yet
// closed), or fails: it never names a client that close has ended, where create fails with
// EBADF.
TEST_F(DescriptorTest, DuplicateRacingTheLastCloseNeverNamesAnEndedClient) {
  for (int i = 0; i < 1000; ++i) {
    Device dev;
    ASSERT_TRUE(dev.ok());
    const int fd = dev.fd();
    std::atomic<bool> started{false};
    std::thread dupper([fd, &started] {
      for (;;) {
        started = true;
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return;
        Bytes<88> p;
        int err = 0;
        SendRaw(copy, kCreate, p.data(), 88, &err);
        EXPECT_NE(err, EBADF) << "a duplicate names an ended client";
        close(copy);
      }
    });
    while (!started) std::this_thread::yield();
    ASSERT_EQ(dev.Close(), 0);
    dupper.join();
  }
}

TEST_F(DescriptorTest, ClosedNumberIsNoLongerTheModels) {
  Device dev;
  const int fd = dev.fd();
  ASSERT_EQ(dev.Close(), 0);
  EXPECT_EQ(close(fd), -1);
  EXPECT_EQ(errno, EBADF);
  if (IoctlsMeetAnEmulator()) GTEST_SKIP() << kEmulatorSkip;
  Bytes<16> p;
  int err = 0;
  EXPECT_EQ(SendRaw(fd, kGetStatus, p.data(), 16, &err), -1);
  EXPECT_EQ(err, EBADF);
}

}  // namespace
}  // namespace vorn_model_test
