// SPDX-License-Identifier: Apache-2.0
// Description: the register and deregister commands as the driver receives them, what their
// ioctl results become, and which of their log lines each mask lets through.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <vector>

#include "callback_recorder.h"
#include "vorn_test_support.h"
#include "vornimpl/vorn_impl.h"

namespace vorn_test {
namespace {

// Drives the public wait and cancel calls against the driver model and compares three views of
// each call: the traced command bytes, the captured log lines and the session's callback table.
// The fixture starts the trace only after the object exists; the payload tests then filter the
// trace by command and decode it at fixed offsets. The result tests script the next ioctl instead,
// then show by a second registration or a signal what state the failure left. They all rely on the
// first wait of a fresh session taking slot 0, whose address is the cookie in both commands.
constexpr uint32_t kRegister = 4;
constexpr uint32_t kDeregister = 5;
// Cut to 32 bits this would arrive as 0x03040506, so a narrowed timeout field fails the
// comparison.
constexpr uint64_t kLongTimeout = 0x010203040506ULL;  // ms: every byte distinct, never expires

// Copies into the low bytes of a zeroed 64-bit value, so a 4-byte field compares equal to its
// number on a little-endian host. The caller keeps width at 8 or less and offset + width within
// the payload.
uint64_t Field(const std::vector<uint8_t>& payload, size_t offset, size_t width) {
  uint64_t value = 0;
  std::memcpy(&value, payload.data() + offset, width);
  return value;
}

// The range is half open: (4, 8) checks bytes 4 to 7. The caller keeps `to` within the payload.
bool ZeroBetween(const std::vector<uint8_t>& payload, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (payload[i] != 0) return false;
  }
  return true;
}

// A test that registers and then cancels has both commands in its trace; the filter lets it expect
// exactly one entry.
std::vector<vorn_model::TraceEntry> CommandsOf(uint32_t cmd) {
  std::vector<vorn_model::TraceEntry> out;
  for (vorn_model::TraceEntry& entry : vorn_model::TakeTrace()) {
    if (entry.cmd == cmd) out.push_back(std::move(entry));
  }
  return out;
}

// Gives lower-case digits without prefix or padding, as the log lines print a cookie: 255 becomes
// "ff". Sixteen digits and the terminator fit the buffer.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
  return text;
}

// Checks the envelope and the fields both commands share.
void ExpectEnvelope(const vorn_model::TraceEntry& entry, uint32_t h, uint64_t cookie) {
  EXPECT_EQ(entry.size, 40u);
  // Fatal, because the reads below don't check bounds. The offsets they rely on are handle 0,
  // padding 4, cookie 8, client data 16, timeout 24 and reserved 32, up to 40. Bytes 16 to 31
  // differ between the commands and are left to the caller.
  ASSERT_EQ(entry.payload.size(), 40u);
  EXPECT_EQ(entry.result, 0);
  EXPECT_EQ(entry.reserved, 0u);
  EXPECT_EQ(Field(entry.payload, 0, 4), h);
  EXPECT_TRUE(ZeroBetween(entry.payload, 4, 8)) << "padding";
  EXPECT_EQ(Field(entry.payload, 8, 8), cookie);
  EXPECT_TRUE(ZeroBetween(entry.payload, 32, 40)) << "reserved";
}

// Members are destroyed in reverse order, probe_ before session_, so a test must not end with a
// callback to the probe still due.
class CallbackCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn_model::Reset();
    object_ = CreateObject(session_.get());
    log_.Take();
    vorn_model::StartTrace();
  }
  void TearDown() override { vorn_model::StopTrace(); }

  // The cookie is the address of the table entry itself, not its index or the record it points to.
  uint64_t SlotCookie(unsigned index) const {
    return reinterpret_cast<uintptr_t>(&session_.impl()->cbTable[index]);
  }

  LogCapture log_;
  Session session_;
  uint32_t object_ = 0;
  CallbackRecorder probe_;
};

struct RegisterCase {
  const char* name;
  bool withData;     // the probe as client data, or null
  uint64_t timeout;  // sent unchanged
};
// GoogleTest prints the parameter through this operator; without it a failure would show the
// struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const RegisterCase& c) {
  return os << c.name;
}

class RegisterPayloadTest : public CallbackCommandsTest,
                            public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(RegisterPayloadTest, CarriesHandleCookieDataAndTimeoutAndZeroElsewhere) {
  const RegisterCase& c = GetParam();
  vorn_callback_params params = probe_.Params(object_, c.timeout);
  if (!c.withData) params.userdata = nullptr;
  ASSERT_EQ(vorn_async_wait(session_.get(), &params), 0);

  const auto sent = CommandsOf(kRegister);
  ASSERT_EQ(sent.size(), 1u);
  ExpectEnvelope(sent[0], object_, SlotCookie(0));
  EXPECT_EQ(Field(sent[0].payload, 16, 8), reinterpret_cast<uintptr_t>(params.userdata));
  EXPECT_EQ(Field(sent[0].payload, 24, 8), c.timeout);
  if (!c.withData && c.timeout == 0) {
    EXPECT_TRUE(ZeroBetween(sent[0].payload, 16, 32));
  }
  EXPECT_TRUE(ContainsInOrder(
      log_.Take(),
      {{kVerb, kImpl, "Calling register cb with info", "RegisterCallbackOSImpl"},
       {kVerb, kImpl, "Dispatch Reg CB = " + Hex(SlotCookie(0)), "RegisterCallbackOSImpl"},
       {kVerb, kImpl, "vorn_obj = " + std::to_string(object_), "RegisterCallbackOSImpl"}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, RegisterPayloadTest,
                         ::testing::Values(RegisterCase{"DataAndTimeout", true, kLongTimeout},
                                           RegisterCase{"NullDataNoTimeout", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallbackCommandsTest, DeregisterCarriesHandleAndCookieOnly) {
  vorn_callback_params params = probe_.Params(object_, kLongTimeout);
  ASSERT_EQ(vorn_async_wait(session_.get(), &params), 0);
  // Together with the client data still set in params, this makes bytes 16 to 31 telling: if
  // either value were sent, the zero check below would fail.
  params.timeout = ~0ULL;  // not read by a cancellation
  ASSERT_EQ(vorn_cancel_async_wait(session_.get(), &params), 0);

  const auto sent = CommandsOf(kDeregister);
  ASSERT_EQ(sent.size(), 1u);
  ExpectEnvelope(sent[0], object_, SlotCookie(0));
  EXPECT_TRUE(ZeroBetween(sent[0].payload, 16, 40));
  // The cancel callback arrives on another thread, and first() holds a call only once one has been
  // counted.
  ASSERT_TRUE(probe_.WaitFor(1));
  EXPECT_EQ(probe_.first().status, VORN_SIGNAL_CANCELLED);
}

struct IoctlCase {
  const char* name;
  uint32_t cmd;          // the command whose ioctl is scripted
  int ret;               // what that ioctl returns
  int expected;          // what vorn_async_wait or vorn_cancel_async_wait returns
  const char* implLine;  // the driver layer's ERROR message
  const char* coreLine;  // the core's ERROR message after it
};
std::ostream& operator<<(std::ostream& os, const IoctlCase& c) {
  return os << c.name;
}

class IoctlResultTest : public CallbackCommandsTest,
                        public ::testing::WithParamInterface<IoctlCase> {};

// A refused registration leaves the table as it was; a refused deregistration leaves the wait
// armed, so its completion still arrives.
TEST_P(IoctlResultTest, ReturnsLogsAndLeavesTableAsRules) {
  const IoctlCase& c = GetParam();
  vorn_callback_params params = probe_.Params(object_);
  if (c.cmd == kDeregister) {
    ASSERT_EQ(vorn_async_wait(session_.get(), &params), 0);
  }
  // Drops the lines logged so far, so that the two errors counted below come from the scripted
  // call alone.
  log_.Take();
  const long blocks = platform_testing::LiveTrackedBlocks();

  vorn_model::Script script;
  script.ret = c.ret;
  // errno accompanies only a negative return; the cases returning 3 script no error code.
  script.err = c.ret < 0 ? EINVAL : 0;
  vorn_model::ScriptNext(c.cmd, script);
  const int got = c.cmd == kRegister ? vorn_async_wait(session_.get(), &params)
                                     : vorn_cancel_async_wait(session_.get(), &params);
  EXPECT_EQ(got, c.expected);
  const auto errors = WithLevel(log_.Take(), kError);
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  EXPECT_TRUE(Matches(
      errors[0], {kError, kImpl, c.implLine,
                  c.cmd == kRegister ? "RegisterCallbackOSImpl" : "DeregisterCallbackOSImpl"}));
  EXPECT_TRUE(Matches(errors[1], {kError, kCore, c.coreLine,
                                  c.cmd == kRegister ? "RegisterCallback" : "DeregisterCallback"}));

  // A reference, not a copy, so the checks below see the entry as it is after each later call.
  const VornImpl::VornCallbackEntry& slot = session_.impl()->cbTable[0];
  if (c.cmd == kRegister) {
    EXPECT_EQ(slot.inUse, 0u);
    EXPECT_EQ(slot.pRecord, nullptr);
    EXPECT_EQ(platform_testing::LiveTrackedBlocks(), blocks) << "record not freed";
    // This wait is armed but its object is never signalled, so `next` can go out of scope before
    // the session closes.
    CallbackRecorder next;
    vorn_callback_params again = next.Params(object_);
    ASSERT_EQ(vorn_async_wait(session_.get(), &again), 0);
    EXPECT_EQ(slot.pRecord->userdata, &next) << "the freed slot is taken again";
  } else {
    EXPECT_EQ(slot.inUse, 1u);
    // The signal can reach the probe only if the driver still holds the wait and the slot still
    // holds its record.
    ASSERT_EQ(vorn_signal(session_.get(), object_, static_cast<vorn_signal_status>(70)), 0);
    ASSERT_TRUE(probe_.WaitFor(1));
    EXPECT_FALSE(probe_.first().cancelled);
    EXPECT_EQ(probe_.first().status, 70);
  }
  // Closing first makes the count final: a refused registration has run neither callback, and a
  // refused cancellation has added none to the one completion.
  EXPECT_EQ(session_.Close(), 0);
  EXPECT_EQ(probe_.count(), c.cmd == kRegister ? 0u : 1u);
}

// The positive results show the difference between the two paths: a register ioctl returning 3 is
// passed on as 3, while a deregister ioctl returning 3 is logged as 3 by the driver layer and
// becomes -1 in the core's line and in the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, IoctlResultTest,
    ::testing::Values(IoctlCase{"RegisterMinusOne", kRegister, -1, -1,
                                "Vorn register CB IOCTL failed -1", "Vorn register CB failed -1"},
                      IoctlCase{"RegisterPositive", kRegister, 3, 3,
                                "Vorn register CB IOCTL failed 3", "Vorn register CB failed 3"},
                      IoctlCase{"DeregisterMinusOne", kDeregister, -1, -1,
                                "Vorn deregister CB IOCTL failed -1",
                                "Vorn deregister CB IOCTL failed -1"},
                      IoctlCase{"DeregisterPositive", kDeregister, 3, -1,
                                "Vorn deregister CB IOCTL failed 3",
                                "Vorn deregister CB IOCTL failed -1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The masks are set before the session starts, so that no line of its poll thread slips in.
TEST(CallbackCommandsMaskTest, DriverLayerWarnMaskAloneShowsOnlyDeregisterWarnings) {
  LogCapture log(false);
  platform_testing::DisableAllLogs();
  // Has to follow DisableAllLogs, which would otherwise clear this mask too.
  platform_testing::SetLogMask(platform_testing::kLevelWarn, platform_testing::kGroupImpl);
  Session session;
  const uint32_t object = CreateObject(session.get());
  CallbackRecorder probe;
  vorn_callback_params params = probe.Params(object);
  log.Take();
  ASSERT_EQ(vorn_async_wait(session.get(), &params), 0);
  // A successful registration logs in the driver layer at VERB, which this mask holds back.
  EXPECT_TRUE(log.Take().empty());

  ASSERT_EQ(vorn_cancel_async_wait(session.get(), &params), 0);
  // Waiting before the log is taken also keeps the probe alive for its callback, since it is
  // destroyed before the session.
  ASSERT_TRUE(probe.WaitFor(1));
  const auto lines = log.Take();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  const auto cookie = reinterpret_cast<uintptr_t>(&session.impl()->cbTable[0]);
  EXPECT_TRUE(Matches(
      lines[0], {kWarn, kImpl, "Cancel Dispatch CB = " + Hex(cookie), "DeregisterCallbackOSImpl"}));
  EXPECT_TRUE(Matches(lines[1], {kWarn, kImpl, "vorn_obj = " + std::to_string(object),
                                 "DeregisterCallbackOSImpl"}));
}

}  // namespace
}  // namespace vorn_test
