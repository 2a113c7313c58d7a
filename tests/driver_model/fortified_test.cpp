// SPDX-License-Identifier: Apache-2.0
// Description: a program built with _FORTIFY_SOURCE calls __open_2, __openat_2, __read_chk,
// __poll_chk and __ppoll_chk instead of open, openat, read, poll and ppoll, and bionic's
// FORTIFY adds ppoll64 and __ppoll64_chk; the model serves those entry points too, and ends
// the process where their checks fail.
#include <dlfcn.h>
#include <signal.h>

#include "driver_device.h"

namespace vorn_driver_test {
namespace {

using FortifiedTest = DriverTest;

TEST_F(FortifiedTest, FortifiedEntryPointsReachTheModel) {
#if !defined(_FORTIFY_SOURCE) || !defined(__OPTIMIZE__)
  GTEST_SKIP() << "this file was built without _FORTIFY_SOURCE and optimisation";
#endif
  // Values the compiler cannot see through, so that the checks happen at run time.
  volatile int flags = O_RDWR;
  volatile size_t length = 40;
  volatile nfds_t count = 1;
  const int fd = open(kDevicePath, flags);  // __open_2
  ASSERT_GE(fd, 0);
  Bytes<76> init;
  ASSERT_EQ(SendRaw(fd, kClientInit, init.data(), 76), 0);
  vorn_model::InjectCompletion(fd, 2, 0x99);
  pollfd fds[1] = {{fd, POLLPRI, 0}};
  EXPECT_EQ(poll(fds, count, 0), 1);  // __poll_chk: the array's size is known
  EXPECT_EQ(fds[0].revents, POLLPRI);
  uint8_t record[40];
  EXPECT_EQ(read(fd, record, length), 40);  // __read_chk
  uint64_t cookie;
  std::memcpy(&cookie, record + 8, 8);
  EXPECT_EQ(cookie, 0x99u);
  EXPECT_EQ(read(fd, record, length), 0);
  EXPECT_EQ(close(fd), 0);

  const int at = openat(AT_FDCWD, kDevicePath, flags);  // __openat_2
  ASSERT_GE(at, 0);
  ASSERT_EQ(SendRaw(at, kClientInit, init.data(), 76), 0);
  vorn_model::InjectCompletion(at, 2, 0x9a);
  const timespec zero{};
  pollfd pfds[1] = {{at, POLLPRI, 0}};
  EXPECT_EQ(ppoll(pfds, count, &zero, nullptr), 1);  // __ppoll_chk
  EXPECT_EQ(pfds[0].revents, POLLPRI);
  EXPECT_EQ(read(at, record, length), 40);
  EXPECT_EQ(close(at), 0);
}

// Looked up by name: the host's C library declares neither, and may not have them at all.
using Ppoll64 = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
using Ppoll64Chk = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*, size_t);

template <typename Fn>
Fn Entry(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

TEST_F(FortifiedTest, BionicPollEntryPointsReachTheModel) {
  const auto ppoll64 = Entry<Ppoll64>("ppoll64");
  const auto ppoll64_chk = Entry<Ppoll64Chk>("__ppoll64_chk");
  ASSERT_NE(ppoll64, nullptr);
  ASSERT_NE(ppoll64_chk, nullptr);
  Device dev;
  ASSERT_TRUE(dev.ok());
  const timespec zero{};
  sigset_t none;
  sigemptyset(&none);
  pollfd fds[1] = {{dev.fd(), POLLPRI, 0}};
  EXPECT_EQ(ppoll64(fds, 1, &zero, &none), 0);
  vorn_model::InjectCompletion(dev.fd(), 2, 0x9b);
  EXPECT_EQ(ppoll64(fds, 1, &zero, &none), 1);
  EXPECT_EQ(fds[0].revents, POLLPRI);
  fds[0].revents = 0;
  EXPECT_EQ(ppoll64_chk(fds, 1, &zero, nullptr, sizeof fds), 1);
  EXPECT_EQ(fds[0].revents, POLLPRI);
}

// glibc's __chk_fail names the fault; bionic's abort says nothing in particular.
#if defined(__BIONIC__)
constexpr char kFortifyDeath[] = "";
#else
constexpr char kFortifyDeath[] = "buffer overflow detected";
#endif

TEST_F(FortifiedTest, ChecksEndTheProcessWhenTheBufferIsShort) {
  Device dev;
  ASSERT_TRUE(dev.ok());
  const int fd = dev.fd();
  struct Case {
    const char* entry;    // the checking entry point
    int (*call)(int fd);  // calls it with a buffer one element short of the count
  } const cases[] = {
      {"__read_chk",
       [](int fd) {
         char buf[40];
         using Fn = ssize_t (*)(int, void*, size_t, size_t);
         return static_cast<int>(Entry<Fn>("__read_chk")(fd, buf, 40, 39));
       }},
      {"__poll_chk",
       [](int fd) {
         pollfd fds[1] = {{fd, POLLPRI, 0}};
         using Fn = int (*)(pollfd*, nfds_t, int, size_t);
         return Entry<Fn>("__poll_chk")(fds, 2, 0, sizeof fds);
       }},
      {"__ppoll_chk",
       [](int fd) {
         pollfd fds[1] = {{fd, POLLPRI, 0}};
         const timespec zero{};
         using Fn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*, size_t);
         return Entry<Fn>("__ppoll_chk")(fds, 2, &zero, nullptr, sizeof fds);
       }},
      {"__ppoll64_chk",
       [](int fd) {
         pollfd fds[1] = {{fd, POLLPRI, 0}};
         const timespec zero{};
         return Entry<Ppoll64Chk>("__ppoll64_chk")(fds, 2, &zero, nullptr, sizeof fds);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_DEATH(c.call(fd), kFortifyDeath);
  }
}

}  // namespace
}  // namespace vorn_driver_test
