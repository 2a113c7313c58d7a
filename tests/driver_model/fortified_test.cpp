// SPDX-License-Identifier: Apache-2.0
// Description: a program built with _FORTIFY_SOURCE calls __open_2, __read_chk and
// __poll_chk instead of open, read and poll; the model serves those entry points too.
#include "model_device.h"

namespace vorn_model_test {
namespace {

using FortifiedTest = ModelTest;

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
}

}  // namespace
}  // namespace vorn_model_test
