// SPDX-License-Identifier: Apache-2.0
// Description: imports between two sessions of the driver model. An object created in one
// session, imported into another under its handle as the fence, is the same object there:
// signalled in the first, its status shows in the second, and an array imports in one command.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "import_test_util.h"

namespace vorn_import_test {
namespace {

using vorn_test::ContainsInOrder;
using vorn_test::Expected;
using vorn_test::kCore;
using vorn_test::kVerb;
using vorn_test::LogCapture;

constexpr unsigned long kWaitTimeout = 10000;

// `session()` imports what `source` creates.
class ImportSessionsTest : public ImportTest {
 protected:
  vorn_session* source() const { return source_.get(); }

 private:
  vorn_test::Session source_{"import-source"};
};

TEST_F(ImportSessionsTest, ImportedObjectWaitsForTheSourcesSignal) {
  const uint32_t original = vorn_test::CreateObject(source());
  ImportCall call;
  LogCapture log;

  ASSERT_EQ(vorn_import(session(), call.One(original, 0)), 0);

  const uint32_t imported = call.handles()[0];
  EXPECT_NE(imported, 0u);
  EXPECT_NE(imported, kUnwritten);
  EXPECT_TRUE(vorn_test::Contains(
      log.Take(), {kVerb, kCore, "Imported handle. New handle: " + std::to_string(imported), ""}));
  const auto status = static_cast<vorn_signal_status>(VORN_SIGNAL_CUSTOM_MIN + 5);
  ASSERT_EQ(vorn_signal(source(), original, status), 0);
  EXPECT_EQ(vorn_wait(session(), imported, kWaitTimeout), status);
}

TEST_F(ImportSessionsTest, ArrayImportsInOneCommandAndInOrder) {
  const std::vector<int32_t> statuses = {VORN_SIGNAL_SUCCESS, VORN_SIGNAL_CUSTOM_MIN + 1,
                                         VORN_SIGNAL_CUSTOM_MIN + 2};
  std::vector<uint32_t> originals;
  for (size_t i = 0; i < statuses.size(); ++i) {
    originals.push_back(vorn_test::CreateObject(source()));
    ASSERT_EQ(vorn_signal(source(), originals[i], static_cast<vorn_signal_status>(statuses[i])), 0);
  }
  ImportCall call;
  vorn_import_params* params = call.Array(originals, {0, 0, 0});
  LogCapture log;
  Trace trace;

  ASSERT_EQ(vorn_import(session(), params), 0);

  const std::vector<vorn_model::TraceEntry> sent = trace.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cmd, VORN_CMD_IMPORT_ARR);
  const std::vector<uint32_t>& imported = call.handles();
  EXPECT_EQ(std::set<uint32_t>(imported.begin(), imported.end()).size(), imported.size())
      << "distinct handles";
  std::vector<Expected> lines;
  for (size_t i = 0; i < imported.size(); ++i) {
    EXPECT_NE(imported[i], 0u);
    EXPECT_NE(imported[i], kUnwritten);
    EXPECT_EQ(vorn_get_status(session(), imported[i]), statuses[i]) << "element " << i;
    lines.push_back({kVerb, kCore, "Imported handles " + std::to_string(imported[i]), ""});
  }
  lines.push_back({kVerb, kCore, "Imported handles", ""});
  EXPECT_TRUE(ContainsInOrder(log.Take(), lines));
}

}  // namespace
}  // namespace vorn_import_test
