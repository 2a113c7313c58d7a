// SPDX-License-Identifier: Apache-2.0
// Description: each handle command reaches the driver as exactly its bytes: the envelope's
// command and size, every field at its offset, and zero in every other byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "handle_test_util.h"
#include "vorn_model/controls.h"

namespace handles_test {
namespace {

// What a payload field holds; handles and addresses are known only when the test runs.
enum class Source { kLiteral, kHandleA, kHandleB, kAddress, kText };

struct Field {
  uint32_t offset;  // within the payload
  uint32_t width;   // bytes
  Source source;
  uint64_t literal;  // kLiteral: the value
  std::string text;  // kText: these characters, then zeros up to `width`
};
Field U32(uint32_t offset, uint32_t value) {
  return {offset, 4, Source::kLiteral, value, {}};
}
Field U64(uint32_t offset, uint64_t value) {
  return {offset, 8, Source::kLiteral, value, {}};
}
Field Handle(uint32_t offset, Source which) {
  return {offset, 4, which, 0, {}};
}
// Any nonzero user address; the bytes it points at are checked through the trace's array.
Field Address(uint32_t offset) {
  return {offset, 8, Source::kAddress, 0, {}};
}
Field Text(uint32_t offset, uint32_t width, std::string text) {
  return {offset, width, Source::kText, 0, std::move(text)};
}

const std::string kHundredChars = [] {
  std::string text;
  while (text.size() < 100) text += "0123456789";
  return text;
}();

struct WireCase {
  const char* label;  // test name
  uint32_t cmd;       // expected envelope cmd
  uint32_t size;      // expected envelope size, and the payload's length
  // Sends the command under test on the session's objects a and b.
  void (*issue)(vorn_session* session, uint32_t a, uint32_t b);
  std::vector<Field> fields;  // every payload field that is not zero
  std::vector<Source> array;  // merge: the handles the driver reads at objs
};
std::ostream& operator<<(std::ostream& os, const WireCase& c) {
  return os << c.label;
}

const WireCase kWireCases[] = {
    {"Create",
     0,
     88,
     [](vorn_session* s, uint32_t, uint32_t) {
       uint32_t h = 0;
       vorn_create_params params{"wire-object", &h, 0, 0xA1B2C3D4u};
       vorn_create(s, &params);
     },
     {Text(0, 64, "wire-object"), U32(68, 0xA1B2C3D4u)},
     {}},
    {"CreateNameCutTo63",
     0,
     88,
     [](vorn_session* s, uint32_t, uint32_t) {
       uint32_t h = 0;
       vorn_create_params params{kHundredChars.c_str(), &h, 0, 0};
       vorn_create(s, &params);
     },
     {Text(0, 64, kHundredChars.substr(0, 63))},
     {}},
    {"CreateNullName",
     0,
     88,
     [](vorn_session* s, uint32_t, uint32_t) {
       uint32_t h = 0;
       vorn_create_params params{nullptr, &h, ~0ull, 7};
       vorn_create(s, &params);
     },
     {U32(68, 7)},
     {}},
    {"Release",
     1,
     68,
     [](vorn_session* s, uint32_t a, uint32_t) { vorn_release(s, a); },
     {Handle(64, Source::kHandleA)},
     {}},
    {"SignalUninterpretedStatus",
     2,
     16,
     [](vorn_session* s, uint32_t a, uint32_t) {
       vorn_signal(s, a, static_cast<vorn_signal_status>(37));
     },
     {Handle(0, Source::kHandleA), U32(4, 37)},
     {}},
    {"Merge",
     3,
     24,
     [](vorn_session* s, uint32_t a, uint32_t b) {
       uint32_t handles[] = {b, a};
       uint32_t merged = 0;
       vorn_merge_params params{handles, 0x5A5A0001u, 2, &merged};
       vorn_merge(s, &params);
     },
     {Address(0), U32(8, 2), U32(16, 0x5A5A0001u)},
     {Source::kHandleB, Source::kHandleA}},
    {"MergeNoHandles",
     3,
     24,
     [](vorn_session* s, uint32_t a, uint32_t) {
       uint32_t merged = 0;
       vorn_merge_params params{&a, 0, 0, &merged};
       vorn_merge(s, &params);
     },
     {Address(0)},
     {}},
    {"Wait",
     6,
     16,
     [](vorn_session* s, uint32_t a, uint32_t) {
       vorn_signal(s, a, VORN_SIGNAL_SUCCESS);
       vorn_wait(s, a, 0x0123456789ABCDEFUL);
     },
     {Handle(0, Source::kHandleA), U64(8, 0x0123456789ABCDEFull)},
     {}},
    {"GetStatus",
     9,
     16,
     [](vorn_session* s, uint32_t a, uint32_t) { vorn_get_status(s, a); },
     {Handle(0, Source::kHandleA)},
     {}},
    {"GetFd",
     13,
     8,
     [](vorn_session* s, uint32_t a, uint32_t) {
       const int fd = vorn_get_fd(s, a);
       if (fd >= 0) close(fd);
     },
     {Handle(0, Source::kHandleA)},
     {}},
};

class HandleWireTest : public HandleTest, public ::testing::WithParamInterface<WireCase> {
 protected:
  uint32_t HandleOf(Source source) const { return source == Source::kHandleA ? a_ : b_; }

  // The payload the case expects; address fields are taken from `sent` once checked nonzero.
  std::vector<uint8_t> ExpectedPayload(const std::vector<uint8_t>& sent) const {
    std::vector<uint8_t> want(GetParam().size, 0);
    for (const Field& f : GetParam().fields) {
      EXPECT_LE(f.offset + f.width, want.size()) << "field at " << f.offset;
      if (f.offset + f.width > want.size() || f.offset + f.width > sent.size()) continue;
      uint8_t* at = want.data() + f.offset;
      uint64_t value = f.literal;
      switch (f.source) {
        case Source::kText:
          std::memcpy(at, f.text.data(), std::min<size_t>(f.text.size(), f.width));
          continue;
        case Source::kAddress:
          std::memcpy(&value, sent.data() + f.offset, sizeof(value));
          EXPECT_NE(value, 0u) << "address at " << f.offset;
          break;
        case Source::kHandleA:
        case Source::kHandleB:
          value = HandleOf(f.source);
          break;
        case Source::kLiteral:
          break;
      }
      std::memcpy(at, &value, f.width);
    }
    return want;
  }

  std::vector<uint8_t> ExpectedArray() const {
    std::vector<uint8_t> bytes;
    for (Source source : GetParam().array) {
      const uint32_t handle = HandleOf(source);
      const auto* p = reinterpret_cast<const uint8_t*>(&handle);
      bytes.insert(bytes.end(), p, p + sizeof(handle));
    }
    return bytes;
  }
};

TEST_P(HandleWireTest, SendsExactBytes) {
  const WireCase& c = GetParam();
  const vorn_test::LogCapture quiet;  // some of these commands the model refuses
  vorn_model::StartTrace();
  c.issue(session(), a_, b_);
  vorn_model::StopTrace();

  std::vector<vorn_model::TraceEntry> sent;
  for (vorn_model::TraceEntry& entry : vorn_model::TakeTrace()) {
    if (entry.cmd == c.cmd) sent.push_back(std::move(entry));
  }
  ASSERT_EQ(sent.size(), 1u) << "commands " << c.cmd << " sent";
  const vorn_model::TraceEntry& entry = sent[0];
  EXPECT_EQ(entry.fd, session_->deviceFD());
  EXPECT_EQ(entry.size, c.size);
  EXPECT_EQ(entry.result, 0);
  EXPECT_EQ(entry.reserved, 0u);
  ASSERT_EQ(entry.payload.size(), c.size);
  EXPECT_EQ(entry.payload, ExpectedPayload(entry.payload));
  EXPECT_EQ(entry.array, ExpectedArray());
}

INSTANTIATE_TEST_SUITE_P(Commands, HandleWireTest, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace handles_test
