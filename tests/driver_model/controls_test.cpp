// SPDX-License-Identifier: Apache-2.0
// Description: each test control of the model does what it says: the absent device, scripted
// commands, poll faults, failing close, injected records and short reads, and the trace.
#include <string>

#include "driver_device.h"

namespace vorn_driver_test {
namespace {

using ControlsTest = DriverTest;
using vorn_model::PollFault;
using vorn_model::Script;

TEST_F(ControlsTest, ObjectInfoShowsWhatCreateKept) {
  Device dev;
  const uint32_t h1 = dev.Create("fence-one", 0x5);
  const uint32_t h2 = dev.Create(std::string(63, 'n').c_str(), 7);
  vorn_model::ObjectInfo info;
  ASSERT_TRUE(vorn_model::GetObjectInfo(h1, &info));
  EXPECT_EQ(info.name, "fence-one");
  EXPECT_EQ(info.flags, 0x5u);
  EXPECT_EQ(info.status, 0);
  ASSERT_TRUE(vorn_model::GetObjectInfo(h2, &info));
  EXPECT_EQ(info.name, std::string(63, 'n'));
  ASSERT_EQ(dev.Release(h1), 0);
  // The info pointer may be null when the question is just whether the object exists.
  EXPECT_FALSE(vorn_model::GetObjectInfo(h1, nullptr));
}

TEST_F(ControlsTest, AbsentDeviceFailsOpenWithEnoent) {
  vorn_model::SetDeviceAbsent(true);
  // Cleared first, so that the ENOENT below is known to come from this open.
  errno = 0;
  EXPECT_EQ(open(kDevicePath, O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  // The control stays on until it is turned off, so this has to come before the device is opened
  // for real.
  vorn_model::SetDeviceAbsent(false);
  Device dev;
  EXPECT_TRUE(dev.ok());
}

TEST_F(ControlsTest, ScriptReplacesTheNextCallOnly) {
  Device dev;
  const uint32_t h = dev.Create();
  Script s;
  s.ret = -1;
  s.err = EIO;
  // The next signal uses the script up without touching the object, so the signal after it is the
  // first real one and does not meet EALREADY.
  vorn_model::ScriptNext(kSignal, s);
  int err = 0;
  EXPECT_EQ(dev.Signal(h, kSuccess, &err), -1);
  EXPECT_EQ(err, EIO);
  EXPECT_EQ(dev.StatusOf(h), 0);  // not performed
  EXPECT_EQ(dev.Signal(h, kSuccess), 0);
  EXPECT_EQ(dev.StatusOf(h), kSuccess);
}

TEST_F(ControlsTest, ScriptsQueuePerCommand) {
  Device dev;
  const uint32_t h = dev.Create();
  Script one, two;
  one.ret = 1;
  two.ret = 5;
  // Scripts for one command are taken in the order they were queued: the releases return 1, then
  // 5, then the real 0. The handle survives the first two because neither script performs the
  // command.
  vorn_model::ScriptNext(kRelease, one);
  vorn_model::ScriptNext(kRelease, two);
  EXPECT_EQ(dev.StatusOf(h), 0);  // other commands are not touched
  EXPECT_EQ(dev.Release(h), 1);
  EXPECT_EQ(dev.Release(h), 5);
  EXPECT_EQ(dev.Release(h), 0);
}

TEST_F(ControlsTest, ScriptWritesResultWordAndPayloadBytes) {
  Device dev;
  const uint32_t h = dev.Create();
  Script wait;
  // The script puts 64 in the result word while the call itself returns 0, so the wait reports a
  // status the object never had.
  wait.setResult = true;
  wait.result = 64;
  vorn_model::ScriptNext(kWait, wait);
  int32_t result = 0;
  EXPECT_EQ(dev.Wait(h, 0, &result), 0);
  EXPECT_EQ(result, 64);

  Script status;
  status.ret = 1;
  status.offset = 4;
  // Thirteen bytes from offset 4 would end at 17, one past the 16-byte payload, so the last has to
  // be dropped. The first four set the status to 0x41 and the next eight fill the reserved words.
  status.bytes = {0x41, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  vorn_model::ScriptNext(kGetStatus, status);
  Bytes<16> p;
  p.Put32(0, h);
  EXPECT_EQ(dev.Send(kGetStatus, p), 1);
  EXPECT_EQ(p.Get32(4), 0x41u);
  EXPECT_EQ(p.Get64(8), 0xEEEEEEEEEEEEEEEEull);  // clipped at the sent size
}

TEST_F(ControlsTest, PerformedScriptRunsTheCommandFirst) {
  Device dev;
  Script s;
  // The real create runs first and the script then changes the outcome: the handle at 64 is
  // genuine, while the return value becomes 1 and the aux word at 76 becomes 9.
  s.perform = true;
  s.ret = 1;
  s.offset = 76;
  s.bytes = {9, 0, 0, 0};
  vorn_model::ScriptNext(kCreate, s);
  Bytes<88> p;
  EXPECT_EQ(dev.Send(kCreate, p), 1);
  const uint32_t h = p.Get32(64);
  EXPECT_EQ(p.Get32(76), 9u);
  EXPECT_EQ(dev.StatusOf(h), 0);  // the object exists
}

TEST_F(ControlsTest, ScriptWritesIntoTheImportEntries) {
  Device dev;
  const uint32_t h = dev.Create();
  Script s;
  s.ret = -1;
  s.err = ENOMEM;
  // Entry 1 starts at byte 32 and its new_h_vorn lies 8 bytes in, so the 7 shows up in imported[1]
  // and imported[0] stays 0, even though the call fails.
  s.arrayOffset = 32 + 8;
  s.arrayBytes = {7, 0, 0, 0};
  vorn_model::ScriptNext(kImportArray, s);
  std::vector<uint32_t> imported;
  int err = 0;
  EXPECT_EQ(dev.ImportArray({h, h}, &imported, &err), -1);
  EXPECT_EQ(err, ENOMEM);
  EXPECT_EQ(imported, (std::vector<uint32_t>{0, 7}));
}

TEST_F(ControlsTest, ScriptCanFailClientInit) {
  Script s;
  s.ret = -1;
  s.err = ENODEV;
  // Queued before the Device is constructed, because opening one sends client init.
  vorn_model::ScriptNext(kClientInit, s);
  Device dev;
  EXPECT_FALSE(dev.ok());
  Bytes<88> p;
  int err = 0;
  // The descriptor is open but its client was never initialised, so create is refused with EPERM.
  EXPECT_EQ(dev.Send(kCreate, p, &err), -1);
  EXPECT_EQ(err, EPERM);
}

TEST_F(ControlsTest, PollFaults) {
  struct {
    PollFault fault;
    int ret;        // what poll returns
    short revents;  // the device entry's revents
  } const cases[] = {
      {PollFault::kFail, -1, 0},
      {PollFault::kHup, 1, POLLHUP},
      {PollFault::kErr, 1, POLLERR},
      {PollFault::kNval, 1, POLLNVAL},
  };
  Device dev;
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // This byte stays in the pipe throughout, so a real poll without a time-out returns at once, and
  // a fault can be told by the pipe not being reported.
  ASSERT_EQ(write(pipefd[1], "x", 1), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    // The count of 2 is spent by the two polls of the loop below, which leaves the third one real.
    vorn_model::SetPollFault(c.fault, 2);
    for (int i = 0; i < 2; ++i) {
      pollfd fds[2] = {{dev.fd(), POLLPRI, 0}, {pipefd[0], POLLIN, 0}};
      errno = 0;
      EXPECT_EQ(poll(fds, 2, -1), c.ret);
      if (c.ret < 0) {
        EXPECT_EQ(errno, EINTR);
        continue;
      }
      EXPECT_EQ(fds[0].revents, c.revents);
      // A fault answers for the device entry alone: the pipe is readable, yet it is not reported.
      EXPECT_EQ(fds[1].revents, 0);
    }
    // Spent: the next poll is real (the pipe is readable, the device is not).
    pollfd fds[2] = {{dev.fd(), POLLPRI, 0}, {pipefd[0], POLLIN, 0}};
    EXPECT_EQ(poll(fds, 2, -1), 1);
    EXPECT_EQ(fds[0].revents, 0);
    EXPECT_EQ(fds[1].revents, POLLIN);
  }
  // A poll without device descriptors does not spend a fault.
  vorn_model::SetPollFault(PollFault::kFail, 1);
  pollfd pipeOnly{pipefd[0], POLLIN, 0};
  EXPECT_EQ(poll(&pipeOnly, 1, 0), 1);
  pollfd device{dev.fd(), POLLPRI, 0};
  // The pipe-only poll left the fault armed, so this poll takes it. The next one is real and finds
  // no record.
  EXPECT_EQ(poll(&device, 1, 0), -1);
  EXPECT_EQ(poll(&device, 1, 0), 0);
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST_F(ControlsTest, FailNextCloseClosesAndFails) {
  // Taken before the device is opened, so the failing close has to bring the count back to this
  // value.
  const int descriptors = vorn_model::OpenDescriptorCount();
  Device dev;
  vorn_model::FailNextClose(EIO);
  const int fd = dev.fd();
  errno = 0;
  EXPECT_EQ(dev.Close(), -1);
  EXPECT_EQ(errno, EIO);
  // The close reported EIO but the number is gone all the same, so a caller must not close it
  // again.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(vorn_model::OpenDescriptorCount(), descriptors);
  // One close uses the failure up, and the next device closes normally.
  Device next;
  EXPECT_EQ(next.Close(), 0);
}

TEST_F(ControlsTest, InjectedRecordsReadBackAsGiven) {
  Device dev;
  uint8_t raw[40];
  // The bytes run from 1 to 40 and all differ, so a field that is swapped, shifted or cut would
  // show.
  for (int i = 0; i < 40; ++i) raw[i] = static_cast<uint8_t>(i + 1);
  vorn_model::InjectRecord(dev.fd(), raw);
  // 0xFFFFFF92 is -110 as a signed 32-bit value, the same as kTimedOut. Only status and cookie are
  // given, and the handle reads back as 0.
  vorn_model::InjectCompletion(dev.fd(), 0xFFFFFF92u, 0);
  EXPECT_TRUE(dev.Pending());
  Record r;
  ASSERT_EQ(dev.Read(&r), 40);
  EXPECT_EQ(std::memcmp(r.data(), raw, 40), 0);
  ASSERT_EQ(dev.Read(&r), 40);
  EXPECT_EQ(r.Get32(4), 0xFFFFFF92u);
  EXPECT_EQ(r.Get64(8), 0u);
  EXPECT_EQ(r.Get32(0), 0u);
  EXPECT_FALSE(dev.Pending());
}

TEST_F(ControlsTest, ShortReadConsumesTheRecord) {
  Device dev;
  // Armed before any record is queued; it applies to the first read alone.
  vorn_model::InjectShortRead(dev.fd(), 12);
  vorn_model::InjectCompletion(dev.fd(), 2, 0x55);
  vorn_model::InjectCompletion(dev.fd(), 2, 0x66);
  Record r;
  EXPECT_EQ(dev.Read(&r), 12);
  // Twelve bytes end halfway through the cookie at offset 8. The value still reads back because
  // 0x55 lies in its lowest byte, which comes first on a little-endian machine.
  EXPECT_EQ(r.Get64(8), 0x55u);
  // The cut-off rest of the first record is not delivered later: this read starts at the second
  // record, and an empty queue then gives 0.
  ASSERT_EQ(dev.Read(&r), 40);
  EXPECT_EQ(r.Get64(8), 0x66u);
  EXPECT_EQ(dev.Read(&r), 0);
}

TEST_F(ControlsTest, TraceRecordsEveryCommandAsSent) {
  Device dev;
  const uint32_t a = dev.Create(), b = dev.Create();
  // Started after the creates, so the trace holds just the signal, merge, import and refused
  // get-status sent before StopTrace.
  vorn_model::StartTrace();
  EXPECT_EQ(dev.Signal(a, 70), 0);
  uint32_t merged = 0;
  ASSERT_EQ(dev.Merge({a, b}, &merged), 0);
  std::vector<uint32_t> imported;
  ASSERT_EQ(dev.ImportArray({b}, &imported), 0);
  Bytes<16> bad;
  // The last argument ends up in the envelope's reserved word. A refused command is traced too,
  // with its return value of -1.
  EXPECT_EQ(SendRaw(dev.fd(), kGetStatus, bad.data(), 16, nullptr, nullptr, 3), -1);
  vorn_model::StopTrace();
  EXPECT_EQ(dev.Signal(b, 2), 0);  // not traced
  const auto trace = vorn_model::TakeTrace();
  ASSERT_EQ(trace.size(), 4u);

  EXPECT_EQ(trace[0].fd, dev.fd());
  EXPECT_EQ(trace[0].cmd, kSignal);
  EXPECT_EQ(trace[0].size, 16u);
  EXPECT_EQ(trace[0].ret, 0);
  Bytes<16> signal;
  signal.Put32(0, a);
  signal.Put32(4, 70);
  EXPECT_EQ(trace[0].payload, std::vector<uint8_t>(signal.b.begin(), signal.b.end()));
  EXPECT_TRUE(trace[0].array.empty());

  EXPECT_EQ(trace[1].cmd, kMerge);
  // The member list lives outside the payload, so the trace keeps its own copy: two 4-byte handles
  // make 8 bytes.
  ASSERT_EQ(trace[1].array.size(), 8u);
  uint32_t handles[2];
  std::memcpy(handles, trace[1].array.data(), 8);
  EXPECT_EQ(handles[0], a);
  EXPECT_EQ(handles[1], b);
  EXPECT_EQ(trace[1].payload.size(), 24u);
  EXPECT_EQ(trace[1].payload[12], 0u);  // new_h_vorn as sent, not as written back

  EXPECT_EQ(trace[2].cmd, kImportArray);
  ASSERT_EQ(trace[2].array.size(), 32u);
  uint32_t fence;
  std::memcpy(&fence, trace[2].array.data(), 4);
  EXPECT_EQ(fence, b);

  EXPECT_EQ(trace[3].reserved, 3u);
  EXPECT_EQ(trace[3].ret, -1);
  // Taking the trace empties it, so a second call finds nothing.
  EXPECT_TRUE(vorn_model::TakeTrace().empty());
}

TEST_F(ControlsTest, ResetDropsArmedControls) {
  Device dev;
  Script s;
  s.ret = 9;
  vorn_model::ScriptNext(kGetStatus, s);
  vorn_model::SetPollFault(PollFault::kHup, 5);
  vorn_model::InjectShortRead(dev.fd(), 3);
  vorn_model::StartTrace();
  // Each control armed above has its check below: the status is real, the poll reports no hang-up,
  // the read returns 40 rather than 3, and the trace is empty. The open client itself survives the
  // reset and goes on working.
  vorn_model::Reset();
  const uint32_t h = dev.Create();
  EXPECT_EQ(dev.StatusOf(h), 0);
  EXPECT_FALSE(dev.Pending());
  vorn_model::InjectCompletion(dev.fd(), 2, 1);
  Record r;
  EXPECT_EQ(dev.Read(&r), 40);
  EXPECT_TRUE(vorn_model::TakeTrace().empty());
}

}  // namespace
}  // namespace vorn_driver_test
