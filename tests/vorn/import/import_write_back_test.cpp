// SPDX-License-Identifier: Apache-2.0
// Description: what the driver layer copies back into its records. Import one copies new_h_vorn
// and h_vorn after success only; import array copies every entry's new_h_vorn after every
// command it sent, a failed one included, and touches nothing when a buffer cannot be had.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "import_test_util.h"

namespace vorn_import_test {
namespace {

using platform_testing::kGroupCore;
using platform_testing::kGroupImpl;
using platform_testing::kLevelError;
using vorn_model::Script;
using vorn_test::Expected;
using vorn_test::kCore;
using vorn_test::kError;
using vorn_test::kImpl;
using vorn_test::LogCapture;

constexpr uint32_t kSentHandle = 0x1111;  // the record's h_vorn as sent
constexpr uint32_t kSentNew = 0x2222;     // the record's new_h_vorn as sent
constexpr uint32_t kSentFlags = 0x3333;

struct IndvCase {
  const char* name;
  int ret;                     // what the ioctl returns
  uint32_t offset;             // where the driver writes into the payload
  std::vector<uint8_t> bytes;  // what it writes there
  uint32_t newHandle;          // the record's new_h_vorn afterwards
  uint32_t handle;             // the record's h_vorn afterwards
  const char* error;           // the ERROR line, or null for none
};
std::ostream& operator<<(std::ostream& os, const IndvCase& c) {
  return os << c.name;
}

std::vector<uint8_t> Concat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const IndvCase kIndvCases[] = {
    {"failure with a handle written", 1, 8, Le32(0x77), kSentNew, kSentHandle,
     "Vorn import individual IOCTL failed 1"},
    {"failure with both written", -1, 0, Concat({Le32(0x99), Le32(0), Le32(0x77)}), kSentNew,
     kSentHandle, "Vorn import individual IOCTL failed -1"},
    {"success, h_vorn left alone", 0, 8, Le32(7), 7, kSentHandle, nullptr},
    // flags is not an output: only the two handles come back
    {"success, h_vorn rewritten", 0, 0, Concat({Le32(0x99), Le32(0xEE), Le32(7)}), 7, 0x99,
     nullptr},
};

class ImportIndvWriteBackTest : public ImportTest,
                                public ::testing::WithParamInterface<IndvCase> {};

TEST_P(ImportIndvWriteBackTest, CopiesHandlesBackAfterSuccessOnly) {
  const IndvCase& c = GetParam();
  Script answer;
  answer.ret = c.ret;
  answer.offset = c.offset;
  answer.bytes = c.bytes;
  vorn_model::ScriptNext(VORN_CMD_IMPORT_INDV, answer);
  main_info info = ZeroInfo();
  info.h_vorn = kSentHandle;
  info.new_h_vorn = kSentNew;
  info.flags = kSentFlags;
  LogCapture log;

  EXPECT_EQ(os()->ImportIndvOSImpl(&info), c.ret);

  EXPECT_EQ(info.new_h_vorn, c.newHandle);
  EXPECT_EQ(info.h_vorn, c.handle);
  EXPECT_EQ(info.flags, kSentFlags);
  const std::vector<std::string> errors = vorn_test::WithLevel(log.Take(), kError);
  if (c.error == nullptr) {
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  } else {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(vorn_test::Matches(errors[0], {kError, kImpl, c.error, "ImportIndvOSImpl"}))
        << errors[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, ImportIndvWriteBackTest, ::testing::ValuesIn(kIndvCases));

// Element records with an output the driver layer must overwrite.
class ArrayRecords {
 public:
  static constexpr uint32_t kCount = 3;
  ArrayRecords() {
    header_ = ZeroInfo();
    header_.num_objs = kCount;
    for (uint32_t i = 0; i < kCount; ++i) {
      elements_[i] = ZeroInfo();
      elements_[i].h_vorn = 0x100 + i;
      elements_[i].flags = 0x4;
      elements_[i].type = 4;
      elements_[i].id = 0x100 + i;
      elements_[i].new_h_vorn = kUnwritten;
    }
  }
  main_info* header() { return &header_; }
  main_info* elements() { return elements_; }
  void ExpectNewHandles(const std::vector<uint32_t>& values) const {
    ASSERT_EQ(values.size(), kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(elements_[i].new_h_vorn, values[i]) << "element " << i;
      EXPECT_EQ(elements_[i].h_vorn, 0x100 + i) << "element " << i;
    }
  }

 private:
  main_info header_;
  main_info elements_[kCount];
};

using ImportArrWriteBackTest = ImportTest;

// The entries go out with zero in new_h_vorn; after a failed command that zero comes back,
// or what the driver wrote there.
TEST_F(ImportArrWriteBackTest, FailedCommandStillOverwritesEveryNewHandle) {
  Script failure;
  failure.ret = -1;
  failure.err = EINVAL;
  failure.arrayOffset = 8 + 32;  // entry 1's new_h_vorn
  failure.arrayBytes = Le32(0x51);
  vorn_model::ScriptNext(VORN_CMD_IMPORT_ARR, failure);
  ArrayRecords records;
  LogCapture log;

  EXPECT_EQ(os()->ImportArrOSImpl(records.header(), records.elements()), -1);

  records.ExpectNewHandles({0, 0x51, 0});
  const std::vector<std::string> errors = vorn_test::WithLevel(log.Take(), kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(vorn_test::Matches(
      errors[0], {kError, kImpl, "Vorn import array IOCTL failed -1", "ImportArrOSImpl"}))
      << errors[0];
}

// A buffer that cannot be had: nothing sent, the records untouched, nothing leaked, and the
// line logged under the mask of the group whose tag it carries.
struct BufferCase {
  const char* what;     // the buffer that cannot be had
  int nth;              // which tracked allocation of the call fails
  uint32_t errorMask;   // the ERROR mask in force
  const char* group;    // the tag of the line written, or null for no line
  const char* message;  // its message
};
std::ostream& operator<<(std::ostream& os, const BufferCase& c) {
  return os << c.what << ", ERROR mask 0x" << std::hex << c.errorMask;
}

const BufferCase kBufferCases[] = {
    {"header", 1, kGroupCore | kGroupImpl, kImpl, "Invalid arguments.."},
    {"header", 1, kGroupCore, nullptr, nullptr},
    {"entry list", 2, kGroupImpl, nullptr, nullptr},
    {"entry list", 2, kGroupCore, kCore, "No memory available"},
};

class ImportArrBufferTest : public ImportTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(ImportArrBufferTest, FailsBeforeSendingAndLeavesRecords) {
  const BufferCase& c = GetParam();
  ArrayRecords records;
  LogCapture log(/*allOn=*/false);
  platform_testing::DisableAllLogs();
  platform_testing::SetLogMask(kLevelError, c.errorMask);
  Trace trace;
  const vorn_test::ResourceSnapshot before;
  platform_testing::FailTrackedAllocation(c.nth);

  EXPECT_EQ(os()->ImportArrOSImpl(records.header(), records.elements()), -1);

  EXPECT_TRUE(trace.Take().empty());
  records.ExpectNewHandles({kUnwritten, kUnwritten, kUnwritten});
  EXPECT_EQ(platform_testing::LiveTrackedBlocks(), before.blocks());
  const std::vector<std::string> lines = log.Take();
  if (c.group == nullptr) {
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(vorn_test::Matches(lines[0], {kError, c.group, c.message, "ImportArrOSImpl"}))
        << lines[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Buffers, ImportArrBufferTest, ::testing::ValuesIn(kBufferCases));

using ImportIndvBufferTest = ImportTest;

// The import-one payload that cannot be had leaves the record as it was.
TEST_F(ImportIndvBufferTest, FailsBeforeSendingAndLeavesRecord) {
  main_info info = ZeroInfo();
  info.h_vorn = kSentHandle;
  info.new_h_vorn = kSentNew;
  main_info sent;
  std::memcpy(&sent, &info, sizeof(info));
  LogCapture log;
  Trace trace;
  platform_testing::FailTrackedAllocation(1);

  EXPECT_EQ(os()->ImportIndvOSImpl(&info), -1);

  EXPECT_TRUE(trace.Take().empty());
  EXPECT_EQ(std::memcmp(&info, &sent, sizeof(info)), 0);
  EXPECT_TRUE(vorn_test::Contains(log.Take(), {kError, kImpl, "Invalid arguments..", ""}));
}

}  // namespace
}  // namespace vorn_import_test
