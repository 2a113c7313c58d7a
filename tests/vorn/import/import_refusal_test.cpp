// SPDX-License-Identifier: Apache-2.0
// Description: imports that fail. A refused call sends nothing and writes no handle, not even
// for the elements of an array checked before the bad one; a failed command or a failed
// allocation writes no handle either, and every failure is logged once where it is found.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "import_test_util.h"

namespace vorn_import_test {
namespace {

using vorn_model::Script;
using vorn_test::ContainsInOrder;
using vorn_test::Expected;
using vorn_test::kCore;
using vorn_test::kError;
using vorn_test::kImpl;
using vorn_test::kVerb;
using vorn_test::LogCapture;
using vorn_test::WithLevel;

constexpr char kBadParams[] = "Bad params: fence or new_h_vorn is NULL";

// Every ERROR line of `lines` is one of `errors`, in this order, and all of them are there.
void ExpectErrors(const std::vector<std::string>& lines, const std::vector<Expected>& errors) {
  const std::vector<std::string> logged = WithLevel(lines, kError);
  ASSERT_EQ(logged.size(), errors.size()) << ::testing::PrintToString(lines);
  EXPECT_TRUE(ContainsInOrder(logged, errors)) << ::testing::PrintToString(lines);
}

void ExpectNoHandleWritten(const ImportCall& call) {
  for (uint32_t handle : call.handles()) EXPECT_EQ(handle, kUnwritten);
}

// The core's lines alone: the poll thread may log its own at any time.
std::vector<std::string> CoreLines(const std::vector<std::string>& lines) {
  std::vector<std::string> core;
  for (const std::string& line : lines) {
    if (line.compare(std::strlen(kVerb), std::strlen(kCore), kCore) == 0) core.push_back(line);
  }
  return core;
}

struct RefusedCase {
  const char* name;
  // Builds the call's records; returns what vorn_import is given.
  vorn_import_params* (*prepare)(ImportCall& call);
  const char* error;  // the one ERROR message, from the core
};
std::ostream& operator<<(std::ostream& os, const RefusedCase& c) {
  return os << c.name;
}

const RefusedCase kRefused[] = {
    {"null params", [](ImportCall&) -> vorn_import_params* { return nullptr; },
     "Invalid Arguments"},
    {"type 0",
     [](ImportCall& call) {
       call.One(1, 0)->type = 0;
       return &call.params();
     },
     "Invalid type argument"},
    {"type 3",
     [](ImportCall& call) {
       call.Array({1, 2}, {0, 0})->type = 3;
       return &call.params();
     },
     "Invalid type argument"},
    {"one object without fence",
     [](ImportCall& call) {
       call.One(1, 0)->indv.fence = nullptr;
       return &call.params();
     },
     kBadParams},
    {"one object without new_h_vorn",
     [](ImportCall& call) {
       call.One(1, 0)->indv.new_h_vorn = nullptr;
       return &call.params();
     },
     kBadParams},
    {"array without list",
     [](ImportCall& call) {
       call.Array({1, 2, 3}, {0, 0, 0})->arr.list = nullptr;
       return &call.params();
     },
     "Invalid Arguments"},
    {"empty array without list",
     [](ImportCall& call) {
       vorn_import_params* params = call.Array({}, {});
       params->arr.list = nullptr;
       return params;
     },
     "Invalid Arguments"},
    {"second of three without fence",
     [](ImportCall& call) {
       vorn_import_params* params = call.Array({1, 2, 3}, {0, 0, 0});
       call.element(1).fence = nullptr;
       return params;
     },
     kBadParams},
    {"second of three without new_h_vorn",
     [](ImportCall& call) {
       vorn_import_params* params = call.Array({1, 2, 3}, {0, 0, 0});
       call.element(1).new_h_vorn = nullptr;
       return params;
     },
     kBadParams},
    {"last of three without fence",
     [](ImportCall& call) {
       vorn_import_params* params = call.Array({1, 2, 3}, {0, 0, 0});
       call.element(2).fence = nullptr;
       return params;
     },
     kBadParams},
};

class ImportRefusedTest : public ImportTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ImportRefusedTest, SendsNothingAndWritesNoHandle) {
  ImportCall call;
  vorn_import_params* params = GetParam().prepare(call);
  LogCapture log;
  Trace trace;

  EXPECT_EQ(vorn_import(session(), params), -1);

  EXPECT_TRUE(trace.Take().empty());
  ExpectNoHandleWritten(call);
  const std::vector<std::string> lines = log.Take();
  const std::vector<std::string> core = CoreLines(lines);
  ASSERT_FALSE(core.empty());
  EXPECT_TRUE(vorn_test::Matches(core.front(), {kVerb, kCore, "Vorn import!", "Import"}))
      << "logged before any check: " << core.front();
  ExpectErrors(lines, {{kError, kCore, GetParam().error, ""}});
}

INSTANTIATE_TEST_SUITE_P(Calls, ImportRefusedTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// A command the driver refuses: its value is logged by both layers, the driver layer first,
// and no handle is written even where the driver wrote one into the payload.
struct FailedCommandCase {
  uint32_t type;  // VORN_IMPORT_INDV or VORN_IMPORT_ARR
  int ret;        // what the ioctl returns
  // Bytes the driver writes where new handles go: payload offset 8 for one object, the entries
  // from entry 0's new_h_vorn on for an array.
  std::vector<uint8_t> written;
};
std::ostream& operator<<(std::ostream& os, const FailedCommandCase& c) {
  return os << (c.type == VORN_IMPORT_INDV ? "one object" : "array") << ", ioctl returns " << c.ret
            << (c.written.empty() ? "" : ", handle written");
}

class ImportFailedCommandTest : public ImportTest,
                                public ::testing::WithParamInterface<FailedCommandCase> {};

TEST_P(ImportFailedCommandTest, LogsBothLayersAndWritesNoHandle) {
  const FailedCommandCase& c = GetParam();
  const bool one = c.type == VORN_IMPORT_INDV;
  Script failure;
  failure.ret = c.ret;
  failure.err = EINVAL;
  if (one) {
    failure.offset = 8;
    failure.bytes = c.written;
  } else {
    failure.arrayOffset = 8;
    failure.arrayBytes = c.written;
  }
  vorn_model::ScriptNext(one ? VORN_CMD_IMPORT_INDV : VORN_CMD_IMPORT_ARR, failure);
  ImportCall call;
  vorn_import_params* params = one ? call.One(5, 0) : call.Array({5, 6, 7}, {0, 0x4, 0x8});
  LogCapture log;
  Trace trace;

  EXPECT_EQ(vorn_import(session(), params), -1);

  EXPECT_EQ(trace.Take().size(), 1u);
  ExpectNoHandleWritten(call);
  const std::string value = std::to_string(c.ret);
  if (one) {
    ExpectErrors(log.Take(),
                 {{kError, kImpl, "Vorn import individual IOCTL failed " + value, ""},
                  {kError, kCore, "OS Vorn individual import call failed " + value, ""}});
  } else {
    ExpectErrors(log.Take(), {{kError, kImpl, "Vorn import array IOCTL failed " + value, ""},
                              {kError, kCore, "OS Vorn array import call failed " + value, ""}});
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, ImportFailedCommandTest,
                         ::testing::Values(FailedCommandCase{VORN_IMPORT_INDV, -1, {}},
                                           FailedCommandCase{VORN_IMPORT_INDV, 1, Le32(7)},
                                           FailedCommandCase{VORN_IMPORT_ARR, -1, {}},
                                           FailedCommandCase{VORN_IMPORT_ARR, 3,
                                                             EntryHandles({7, 8, 9})}));

// The nth tracked allocation of the call fails: nothing is sent, nothing written or leaked.
struct AllocationCase {
  const char* what;              // the buffer that cannot be had
  uint32_t type;                 // VORN_IMPORT_INDV or VORN_IMPORT_ARR
  int nth;                       // which tracked allocation of the call fails
  std::vector<Expected> errors;  // the ERROR lines, in order
};
std::ostream& operator<<(std::ostream& os, const AllocationCase& c) {
  return os << c.what;
}

class ImportAllocationTest : public ImportTest,
                             public ::testing::WithParamInterface<AllocationCase> {};

TEST_P(ImportAllocationTest, FailsWithoutSendingWritingOrLeaking) {
  const AllocationCase& c = GetParam();
  ImportCall call;
  vorn_import_params* params =
      c.type == VORN_IMPORT_INDV ? call.One(5, 0) : call.Array({5, 6, 7}, {0, 0, 0});
  LogCapture log;
  Trace trace;
  const vorn_test::ResourceSnapshot before;
  platform_testing::FailTrackedAllocation(c.nth);

  EXPECT_EQ(vorn_import(session(), params), -1);

  EXPECT_TRUE(trace.Take().empty());
  ExpectNoHandleWritten(call);
  ExpectErrors(log.Take(), c.errors);
  EXPECT_EQ(platform_testing::LiveTrackedBlocks(), before.blocks());
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, ImportAllocationTest,
    ::testing::Values(
        AllocationCase{"import-one payload",
                       VORN_IMPORT_INDV,
                       1,
                       {{kError, kImpl, "Invalid arguments..", "ImportIndvOSImpl"},
                        {kError, kCore, "OS Vorn individual import call failed -1", "Import"}}},
        AllocationCase{"element records",
                       VORN_IMPORT_ARR,
                       1,
                       {{kError, kCore, "No memory available", "Import"}}},
        AllocationCase{"array header",
                       VORN_IMPORT_ARR,
                       2,
                       {{kError, kImpl, "Invalid arguments..", "ImportArrOSImpl"},
                        {kError, kCore, "OS Vorn array import call failed -1", "Import"}}},
        AllocationCase{"entry list",
                       VORN_IMPORT_ARR,
                       3,
                       {{kError, kCore, "No memory available", "ImportArrOSImpl"},
                        {kError, kCore, "OS Vorn array import call failed -1", "Import"}}}));

// Without a session, or without its core object, nothing happens and nothing is logged;
// without a channel the core refuses.
TEST(ImportSessionTest, MissingSessionOrChannelIsRefused) {
  ControlsReset reset;
  ImportCall call;
  vorn_import_params* params = call.One(5, 0);
  LogCapture log;
  Trace trace;
  vorn_session noImpl{0, nullptr};

  EXPECT_EQ(vorn_import(nullptr, params), -1);
  EXPECT_EQ(vorn_import(&noImpl, params), -1);
  EXPECT_TRUE(log.Take().empty());

  VornImplCtrl ctrl;
  std::memset(static_cast<void*>(&ctrl), 0, sizeof(ctrl));
  vorn_session noChannel{0, &ctrl};
  EXPECT_EQ(vorn_import(&noChannel, params), -1);
  const std::vector<std::string> lines = log.Take();
  EXPECT_TRUE(ContainsInOrder(
      lines, {{kVerb, kCore, "Vorn import!", ""}, {kError, kCore, "pOS is NULL", ""}}));
  ExpectErrors(lines, {{kError, kCore, "pOS is NULL", ""}});

  EXPECT_TRUE(trace.Take().empty());
  ExpectNoHandleWritten(call);
}

}  // namespace
}  // namespace vorn_import_test
