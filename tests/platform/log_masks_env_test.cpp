// SPDX-License-Identifier: Apache-2.0
// Description: PLATFORM_LOG_MASKS, read once at load, sets the masks it names well-formed and
// leaves the others at their defaults; ResetAll returns to what it set. Run by ctest with
// PLATFORM_LOG_MASKS="1=0x8,2=bogus,5=0x2,9=0x1,3=,0x4=0x10,6=0x1ffffffff,7=077, 0=1".
#include <cstdlib>
#include <cstring>

#include "platform_test_support.h"

namespace {

namespace pt = platform_testing;

TEST(LogMasksFromEnvironmentTest, WellFormedEntriesSetTheirLevels) {
  char const* setting = std::getenv("PLATFORM_LOG_MASKS");
  if (setting == nullptr || std::strcmp(setting,
                                        "1=0x8,2=bogus,5=0x2,9=0x1,3=,0x4=0x10,"
                                        "6=0x1ffffffff,7=077, 0=1") != 0) {
    GTEST_SKIP() << "run through ctest, which sets PLATFORM_LOG_MASKS for this test";
  }
  struct Case {
    unsigned level;
    uint32_t mask;
  };
  auto const check = [](char const* when) {
    SCOPED_TRACE(when);
    for (Case const& c : {Case{0, 1}, Case{1, 0x8}, Case{2, 0xA}, Case{3, 0}, Case{4, 0x10},
                          Case{5, 0x2}, Case{6, 0}, Case{7, 077}}) {
      EXPECT_EQ(pt::GetLogMask(c.level), c.mask) << "level " << c.level;
    }
  };
  check("at load");
  pt::EnableAllLogs();
  pt::ResetAll();
  check("after ResetAll");
}

}  // namespace
