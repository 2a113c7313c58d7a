// SPDX-License-Identifier: Apache-2.0
// Description: the driver channel (VornOS) on its own against the driver model: opening and
// closing the device and the wake-up pipe, poll priority and poll faults, the read primitive,
// the bytes of the exit command, the device-name accessor and client registration failures.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "session_test_util.h"
#include "vornlinux/vorn_os.h"

namespace {

using vorn_session_test::CleanControlsTest;
using vorn_session_test::ExpectErrors;
using vorn_test::Expected;
using vorn_test::kError;
using vorn_test::kImpl;
using vorn_test::kVerb;
using vorn_test::LogCapture;
using vorn_test::ResourceSnapshot;

// A channel from VornOS::Create, destroyed and freed when it goes.
class Channel {
 public:
  // Create can fail and return null, and the constructor accepts that. A test therefore checks
  // get() before it uses the arrow operator, which dereferences the pointer without a check.
  Channel() : os_(VornOS::Create()) {}
  ~Channel() {
    if (os_ == nullptr) return;
    // DestroyOSImpl closes the device and both pipe ends, and delete then frees the object. The
    // tests that hold a raw VornOS pointer keep the same order.
    os_->DestroyOSImpl();
    delete os_;
  }
  // The destructor deletes os_, so a copy would destroy and free the same channel twice.
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  VornOS* get() const { return os_; }
  VornOS* operator->() const { return os_; }

  // Registers the channel with the driver, as a session does first.
  void Register() {
    main_info info{};
    // A failed ASSERT here leaves only Register, not the test that called it, which goes on with
    // an unregistered channel and a recorded failure.
    ASSERT_EQ(os_->InitializeVornOSImpl(&info), 0);
  }

 private:
  VornOS* os_;
};

// Returns the name GetDeviceName writes for a buffer of `size` bytes, at most 80. The buffer is
// filled with 'x' first, so a write at or past `size` shows up as a changed byte. strnlen stops at
// `size`, so a missing terminator yields an over-long string instead of a read past the part
// handed over.
std::string DeviceName(VornOS* os, unsigned long size) {
  char buf[80];
  std::memset(buf, 'x', sizeof(buf));
  os->GetDeviceName(buf, size);
  for (unsigned long i = size; i < sizeof(buf); ++i) {
    EXPECT_EQ(buf[i], 'x') << "byte " << i << " is beyond the buffer of " << size;
  }
  return std::string(buf, strnlen(buf, size));
}

using ChannelTest = CleanControlsTest;

TEST_F(ChannelTest, CreateWithoutDeviceLeavesNothingOpen) {
  const ResourceSnapshot before;
  // The model keeps its own count of open device descriptors, which is compared separately from
  // the process-wide snapshot.
  const int modelDescriptors = vorn_model::OpenDescriptorCount();
  vorn_model::SetDeviceAbsent(true);
  LogCapture log;

  EXPECT_EQ(VornOS::Create(), nullptr);

  ExpectErrors(log.Take(),
               {{kError, kImpl, "device not found /dev/vorn_device", "InitializeOSImpl"}});
  before.ExpectUnchanged();
  EXPECT_EQ(vorn_model::OpenDescriptorCount(), modelDescriptors);
}

// Lowers the descriptor limit to the lowest free descriptor, so that no new one can be had,
// for its lifetime.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // POSIX open gives the lowest free number, and RLIMIT_NOFILE is one more than the highest
    // number that may be handed out. With 0 to 4 in use, open gives 5 and the limit becomes 5, so
    // the next request needs 5 and fails with EMFILE. Descriptors already open keep working.
    const int lowest = open("/", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(lowest, 0) << strerror(errno);
    close(lowest);
    rlimit lowered = saved_;
    // Only the soft limit goes down. The hard limit stays as saved, so the destructor can raise
    // the soft one again without privileges.
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_;
};

TEST_F(ChannelTest, CreateWithoutFreeDescriptorsLeavesNothingOpen) {
  const ResourceSnapshot before;
  LogCapture log;
  {
    // The limit lasts only for this block, so the log check and the resource comparison run with
    // the normal limit restored.
    NoFreeDescriptors limit;
    EXPECT_EQ(VornOS::Create(), nullptr);
  }
  // The only ERROR line accepted is the one for the pipe, with the system's text for EMFILE. An
  // additional line about the device would fail the test.
  ExpectErrors(log.Take(), {{kError, kImpl, "Error in creating pipe -1: Too many open files",
                             "InitializeOSImpl"}});
  before.ExpectUnchanged();
}

TEST_F(ChannelTest, CreateOpensDeviceReadWriteAndEveryDescriptorCloseOnExec) {
  Channel channel;
  ASSERT_NE(channel.get(), nullptr);

  const int deviceFlags = fcntl(channel->deviceFD, F_GETFL);
  ASSERT_NE(deviceFlags, -1) << strerror(errno);
  // The access mode is a small value, not a set of independent bits, so it has to be masked out
  // with O_ACCMODE before the comparison.
  EXPECT_EQ(deviceFlags & O_ACCMODE, O_RDWR);
  EXPECT_EQ(channel->GetReadFDFromPipe(), channel->pipeFD[0]);
  EXPECT_EQ(channel->GetWriteFDFromPipe(), channel->pipeFD[1]);
  for (int fd : {channel->deviceFD, channel->pipeFD[0], channel->pipeFD[1]}) {
    SCOPED_TRACE(fd);
    ASSERT_GE(fd, 0);
    // Close-on-exec belongs to the descriptor, not to the open file, so it is read with F_GETFD
    // rather than the F_GETFL used above.
    const int fdFlags = fcntl(fd, F_GETFD);
    ASSERT_NE(fdFlags, -1) << strerror(errno);
    EXPECT_NE(fdFlags & FD_CLOEXEC, 0);
  }
}

TEST_F(ChannelTest, DeviceNameIsCutToTheBuffer) {
  Channel channel;
  ASSERT_NE(channel.get(), nullptr);
  // The full name has 16 characters and needs 17 bytes with its terminator. Size 17 thus holds all
  // of it, 16 keeps 15 characters, 8 keeps 7, and 1 leaves room for the terminator alone.
  struct {
    unsigned long size;
    const char* expected;
  } const cases[] = {
      {64, "/dev/vorn_device"},
      {17, "/dev/vorn_device"},
      {16, "/dev/vorn_devic"},
      {8, "/dev/vo"},
      {1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(DeviceName(channel.get(), c.size), c.expected);
  }
  channel->GetDeviceName(nullptr, 64);  // does nothing
}

TEST_F(ChannelTest, SecondDestroyClosesNothing) {
  const ResourceSnapshot before;
  VornOS* os = VornOS::Create();
  ASSERT_NE(os, nullptr);
  LogCapture log;

  EXPECT_EQ(os->DestroyOSImpl(), 0);
  // Counted between the two calls, which shows that the first one already closed everything.
  EXPECT_EQ(platform_testing::ProcessDescriptorCount(), before.descriptors());
  EXPECT_EQ(os->DestroyOSImpl(), 0);

  // The value -1 marks a descriptor as closed. If the old numbers stayed, a later destroy could
  // close descriptors that the process has since opened under the same numbers.
  EXPECT_EQ(os->deviceFD, -1);
  EXPECT_EQ(os->pipeFD[0], -1);
  EXPECT_EQ(os->pipeFD[1], -1);
  EXPECT_EQ(DeviceName(os, 64), "");
  EXPECT_TRUE(log.Take().empty());
  delete os;
  before.ExpectUnchanged();
}

struct CloseFailureCase {
  const char* name;     // the descriptor whose close fails
  int index;            // 0 the device, 1 the pipe's read end, 2 its write end
  const char* message;  // the ERROR line that reports it
};
// Lets GoogleTest print the case by name when a test fails, instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const CloseFailureCase& c) {
  return os << c.name;
}

class CloseFailureTest : public CleanControlsTest,
                         public ::testing::WithParamInterface<CloseFailureCase> {};

TEST_P(CloseFailureTest, ReportsItAndStillClosesTheRest) {
  const CloseFailureCase& c = GetParam();
  const ResourceSnapshot before;
  const int modelDescriptors = vorn_model::OpenDescriptorCount();
  VornOS* os = VornOS::Create();
  ASSERT_NE(os, nullptr);
  // The order must match CloseFailureCase::index: device, read end, write end.
  int* fds[] = {&os->deviceFD, &os->pipeFD[0], &os->pipeFD[1]};
  if (c.index == 0) {
    // The model makes the device's close fail with EIO. The pipe ends are real descriptors, so
    // they are closed early instead and the channel's own close gets EBADF. Nothing may open a
    // descriptor between that early close and DestroyOSImpl, or it could take over the freed
    // number and the channel's close would succeed.
    vorn_model::FailNextClose(EIO);
  } else {
    // Closed behind the channel's back, so that its own close fails.
    ASSERT_EQ(close(*fds[c.index]), 0);
  }
  LogCapture log;

  EXPECT_EQ(os->DestroyOSImpl(), -1);

  ExpectErrors(log.Take(), {{kError, kImpl, c.message, "DestroyOSImpl"}});
  // The descriptor whose close failed is reset to -1 as well, so it is not closed a second time
  // later.
  for (int* fd : fds) EXPECT_EQ(*fd, -1);
  delete os;
  before.ExpectUnchanged();
  EXPECT_EQ(vorn_model::OpenDescriptorCount(), modelDescriptors);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, CloseFailureTest,
    ::testing::Values(
        CloseFailureCase{"Device", 0, "Error in closing session -1: Input/output error"},
        CloseFailureCase{"PipeReadEnd", 1, "Error in closing pipeFD -1: Bad file descriptor"},
        CloseFailureCase{"PipeWriteEnd", 2, "Error in closing pipeFD -1: Bad file descriptor"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, DeviceGoesBeforeThePipeAndTheExitCommandIsFiveBytes) {
  Channel channel;
  ASSERT_NE(channel.get(), nullptr);
  channel.Register();
  // The completion and the exit command are both waiting before the first poll, so the order in
  // which AsyncPoll reports them depends on its priority and not on timing.
  vorn_model::InjectCompletion(channel->deviceFD, 66, 0x1122334455667788ull);
  char exitCommand[] = "EXIT";
  // The length passed is 4, without the terminator, yet the pipe read below returns 5 bytes
  // because the terminator is sent too.
  ASSERT_EQ(channel->UninitializeOSImpl(exitCommand, 4), 0);
  LogCapture log;

  EXPECT_EQ(channel->AsyncPoll(), PollDeviceEvent);
  uint8_t record[40];
  ASSERT_EQ(channel->AsyncPollRead(record, sizeof(record), PollSourceDevice), 40);
  uint32_t status;
  uint64_t cookie;
  // In the 40-byte record the 32-bit status starts at byte 4 and the 64-bit cookie at byte 8. They
  // are copied out with memcpy because a byte array guarantees no alignment for wider types.
  std::memcpy(&status, record + 4, sizeof(status));
  std::memcpy(&cookie, record + 8, sizeof(cookie));
  EXPECT_EQ(status, 66u);
  EXPECT_EQ(cookie, 0x1122334455667788ull);
  // An empty queue gives 0 at once instead of blocking. Reading until 0 is how a caller drains the
  // device before it polls again.
  EXPECT_EQ(channel->AsyncPollRead(record, sizeof(record), PollSourceDevice), 0);

  EXPECT_EQ(channel->AsyncPoll(), PollPipeCommand);
  char command[32];
  std::memset(command, 'x', sizeof(command));
  ASSERT_EQ(channel->AsyncPollRead(command, sizeof(command), PollSourcePipe), 5);
  EXPECT_EQ(std::memcmp(command, "EXIT\0", 5), 0);
  // The first byte after the command is still the filler, so the read stored nothing beyond the
  // five bytes it reported.
  EXPECT_EQ(command[5], 'x');

  const auto lines = log.Take();
  EXPECT_EQ(vorn_session_test::Count(lines, {kVerb, kImpl, "Polling..", "AsyncPoll"}), 2u);
  ExpectErrors(lines, {});
}

struct PollFaultCase {
  const char* name;
  vorn_model::PollFault fault;  // what the next poll reports
  int result;                   // AsyncPoll's result
  const char* error;            // its ERROR line, or null
};
std::ostream& operator<<(std::ostream& os, const PollFaultCase& c) {
  return os << c.name;
}

class PollFaultTest : public CleanControlsTest,
                      public ::testing::WithParamInterface<PollFaultCase> {};

TEST_P(PollFaultTest, GivesItsResult) {
  const PollFaultCase& c = GetParam();
  Channel channel;
  ASSERT_NE(channel.get(), nullptr);
  // The count of 1 limits the fault to a single poll.
  vorn_model::SetPollFault(c.fault, 1);
  LogCapture log;

  EXPECT_EQ(channel->AsyncPoll(), c.result);

  std::vector<Expected> errors;
  if (c.error != nullptr) errors.push_back({kError, kImpl, c.error, "AsyncPoll"});
  ExpectErrors(log.Take(), errors);
}

// Hang-up, error and invalid-descriptor events count as no event, and the channel logs nothing for
// them. Only a poll call that itself fails gives PollError and an ERROR line. An interrupted poll
// is among these: AsyncPoll returns instead of retrying, which leaves it to the caller to poll
// again.
INSTANTIATE_TEST_SUITE_P(
    Faults, PollFaultTest,
    ::testing::Values(PollFaultCase{"Hup", vorn_model::PollFault::kHup, PollNoEvent, nullptr},
                      PollFaultCase{"Err", vorn_model::PollFault::kErr, PollNoEvent, nullptr},
                      PollFaultCase{"Nval", vorn_model::PollFault::kNval, PollNoEvent, nullptr},
                      PollFaultCase{"Fail", vorn_model::PollFault::kFail, PollError,
                                    "Poll break: -1: Interrupted system call"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, ReadRefusesNullBufferAndUnknownSourceWithoutReading) {
  Channel channel;
  ASSERT_NE(channel.get(), nullptr);
  channel.Register();
  vorn_model::InjectCompletion(channel->deviceFD, 2, 8);
  uint8_t record[40];
  LogCapture log;

  // Both refusals return positive values, 22 here and 1 for the unknown source, and neither writes
  // a log line.
  EXPECT_EQ(channel->AsyncPollRead(nullptr, sizeof(record), PollSourceDevice), 22);
  EXPECT_EQ(channel->AsyncPollRead(record, sizeof(record), 7), 1);
  EXPECT_TRUE(log.Take().empty());

  // The record is still queued.
  EXPECT_EQ(channel->AsyncPoll(), PollDeviceEvent);
  EXPECT_EQ(channel->AsyncPollRead(record, sizeof(record), PollSourceDevice), 40);
}

struct RegisterFailureCase {
  const char* name;
  bool failAllocation;  // the payload cannot be allocated (no ioctl is sent)
  int ret;              // otherwise what the driver's ioctl returns
  int result;           // InitializeVornOSImpl's result
  const char* error;    // its ERROR line
};
std::ostream& operator<<(std::ostream& os, const RegisterFailureCase& c) {
  return os << c.name;
}

class RegisterFailureTest : public CleanControlsTest,
                            public ::testing::WithParamInterface<RegisterFailureCase> {};

TEST_P(RegisterFailureTest, ReturnsTheFailureAndFreesThePayload) {
  const RegisterFailureCase& c = GetParam();
  Channel channel;
  ASSERT_NE(channel.get(), nullptr);
  // Taken once the channel exists, so that only blocks left behind by the registration call count
  // as a difference.
  const long blocks = platform_testing::LiveTrackedBlocks();
  if (c.failAllocation) {
    // The next tracked allocation fails. Arming this after Create makes it hit the registration
    // payload and not the channel itself.
    platform_testing::FailTrackedAllocation(1);
  } else {
    vorn_model::Script script;
    script.ret = c.ret;
    // errno matters only for a negative return. A positive return is a failure too, and
    // InitializeVornOSImpl passes it on unchanged: 3 from the driver gives 3.
    script.err = c.ret < 0 ? EPERM : 0;
    vorn_model::ScriptNext(VORN_CMD_CLIENT_INIT, script);
  }
  vorn_model::StartTrace();
  LogCapture log;
  main_info info{};

  EXPECT_EQ(channel->InitializeVornOSImpl(&info), c.result);

  ExpectErrors(log.Take(), {{kError, kImpl, c.error, "InitializeVornOSImpl"}});
  // The trace starts after the channel is created, so it holds the commands of this one call: none
  // when the payload could not be allocated, otherwise the single ioctl.
  EXPECT_EQ(vorn_model::TakeTrace().size(), c.failAllocation ? 0u : 1u);
  EXPECT_EQ(platform_testing::LiveTrackedBlocks(), blocks);
}

INSTANTIATE_TEST_SUITE_P(Failures, RegisterFailureTest,
                         ::testing::Values(RegisterFailureCase{"Refused", false, -1, -1,
                                                               "Vorn initialize IOCTL failed -1"},
                                           RegisterFailureCase{"Positive", false, 3, 3,
                                                               "Vorn initialize IOCTL failed 3"},
                                           RegisterFailureCase{"NoMemory", true, 0, -1,
                                                               "Invalid arguments.."}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
