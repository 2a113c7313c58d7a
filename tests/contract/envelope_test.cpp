// SPDX-License-Identifier: Apache-2.0
// Description: the envelope and the command table. Malformed envelopes fail with EINVAL,
// other requests with ENOTTY, commands before client-init with EPERM, a second client-init
// with EEXIST.
#include <ostream>

#include "driver_device.h"

namespace vorn_driver_test {
namespace {

// One malformed request and the errno it must produce. The name also becomes the test's name, so
// it has to be unique and made of letters, digits or underscores.
struct EnvelopeCase {
  const char* name;
  unsigned long request;  // ioctl request number
  uint32_t cmd;           // envelope cmd
  uint32_t size;          // envelope size
  bool nullPayload;       // payload pointer 0
  uint32_t reserved;      // envelope reserved word
  int err;                // expected errno
};

// Lets the test framework print a case by its name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const EnvelopeCase& c) {
  return os << c.name;
}

class EnvelopeTest : public DriverTest, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(EnvelopeTest, MalformedFails) {
  const EnvelopeCase& c = GetParam();
  Device dev;
  ASSERT_TRUE(dev.ok());
  // A real 128-byte buffer, larger than the sizes the known commands are given here, so a failure
  // comes from the envelope and not from the payload memory.
  Bytes<128> payload;
  Envelope env{c.cmd, c.size, 0, c.reserved,
               c.nullPayload ? 0 : reinterpret_cast<uintptr_t>(payload.data())};
  errno = 0;
  EXPECT_EQ(ioctl(dev.fd(), c.request, &env), -1);
  EXPECT_EQ(errno, c.err);
}

// Sizes must match exactly: create takes 88 bytes, so 87 fails, and get-status takes 16, so 17
// fails as well. A foreign request number gives ENOTTY even though the envelope behind it is well
// formed.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeTest,
    ::testing::Values(EnvelopeCase{"OtherRequest", 0xC0187383UL, kGetStatus, 16, false, 0, ENOTTY},
                      EnvelopeCase{"Fionread", FIONREAD, kGetStatus, 16, false, 0, ENOTTY},
                      EnvelopeCase{"Cmd7", kVornIoctl, 7, 16, false, 0, EINVAL},
                      EnvelopeCase{"Cmd8", kVornIoctl, 8, 16, false, 0, EINVAL},
                      EnvelopeCase{"Cmd11", kVornIoctl, 11, 16, false, 0, EINVAL},
                      EnvelopeCase{"Cmd15", kVornIoctl, 15, 16, false, 0, EINVAL},
                      EnvelopeCase{"CmdHuge", kVornIoctl, 0xFFFFFFFFu, 16, false, 0, EINVAL},
                      EnvelopeCase{"SizeShort", kVornIoctl, kCreate, 87, false, 0, EINVAL},
                      EnvelopeCase{"SizeLong", kVornIoctl, kGetStatus, 17, false, 0, EINVAL},
                      EnvelopeCase{"SizeZero", kVornIoctl, kSignal, 0, false, 0, EINVAL},
                      EnvelopeCase{"NullPayload", kVornIoctl, kGetStatus, 16, true, 0, EINVAL},
                      EnvelopeCase{"Reserved", kVornIoctl, kGetStatus, 16, false, 1, EINVAL}),
    [](const auto& info) { return std::string(info.param.name); });

// Every command with its own size passes the envelope; an all-zero payload then fails (or
// not) for the command's own reason.
TEST_F(DriverTest, ZeroPayloadOfEachCommand) {
  struct {
    uint32_t cmd;
    int err;  // errno for an all-zero payload, 0 for success
  } const cases[] = {
      {kCreate, 0},         {kRelease, ENOENT},     {kSignal, EINVAL}, {kMerge, EINVAL},
      {kRegister, ENOENT},  {kDeregister, ENOENT},  {kWait, ENOENT},   {kGetStatus, ENOENT},
      {kImportOne, ENOENT}, {kImportArray, EINVAL}, {kGetFd, ENOENT},  {kClientInit, EEXIST},
  };
  // One initialized client serves all the cases, hence EEXIST for client-init. The object made by
  // the create case does not disturb the later ones, because a zero payload names handle 0, which
  // no object has.
  Device dev;
  ASSERT_TRUE(dev.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    Bytes<128> payload;
    // Starts at a value that no case expects, so a call that left it unset would fail the
    // comparison.
    int err = -1;
    const int ret = SendRaw(dev.fd(), c.cmd, payload.data(), kSizes[c.cmd], &err);
    EXPECT_EQ(ret, c.err == 0 ? 0 : -1);
    EXPECT_EQ(err, c.err);
  }
}

// A null envelope pointer is a bad address and gives EFAULT, unlike a null payload pointer inside
// a readable envelope, which gives EINVAL.
TEST_F(DriverTest, NullEnvelopeFaults) {
  Device dev;
  ASSERT_TRUE(dev.ok());
  errno = 0;
  EXPECT_EQ(ioctl(dev.fd(), kVornIoctl, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
}

// The refused create must not spoil the descriptor: client-init still succeeds on it afterwards,
// and the next create returns a nonzero handle.
TEST_F(DriverTest, CommandsBeforeClientInitFail) {
  Device dev(/*initialize=*/false);
  ASSERT_TRUE(dev.ok());
  Bytes<88> create;
  int err = 0;
  EXPECT_EQ(dev.Send(kCreate, create, &err), -1);
  EXPECT_EQ(err, EPERM);
  Bytes<76> init;
  EXPECT_EQ(dev.Send(kClientInit, init, &err), 0);
  EXPECT_NE(dev.Create(), 0u);
}

// The default constructor has already initialized the client, so the explicit command is the
// second one.
TEST_F(DriverTest, SecondClientInitFails) {
  Device dev;
  ASSERT_TRUE(dev.ok());
  Bytes<76> init;
  int err = 0;
  EXPECT_EQ(dev.Send(kClientInit, init, &err), -1);
  EXPECT_EQ(err, EEXIST);
}

TEST_F(DriverTest, ClientInitRejectsNonzeroReserved) {
  Device dev(/*initialize=*/false);
  Bytes<76> init;
  init.Put32(72, 1);
  int err = 0;
  EXPECT_EQ(dev.Send(kClientInit, init, &err), -1);
  EXPECT_EQ(err, EINVAL);
  // The same payload with its last word cleared must now succeed. Had the rejected attempt
  // initialized the client anyway, this one would fail with EEXIST.
  init.Put32(72, 0);
  EXPECT_EQ(dev.Send(kClientInit, init, &err), 0);
}

}  // namespace
}  // namespace vorn_driver_test
