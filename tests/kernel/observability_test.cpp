// SPDX-License-Identifier: Apache-2.0
// Description: what the module shows of itself: a traced signal's event in the trace buffer,
// and its debugfs listing naming a live object with its state, references and armed waits.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "driver_device.h"
#include "tracing_files.h"

namespace vorn_kernel_test {
namespace {

using vorn_driver_test::Device;

TEST(ObservabilityTest, TracedSignalShowsItsEvent) {
  const std::string dir = TracingDir("vorn");
  ASSERT_FALSE(dir.empty()) << "no events/vorn under the tracing directory";
  const std::string enable = dir + "/events/vorn/vorn_signal/enable";
  ASSERT_TRUE(WriteFile(dir + "/trace", ""));
  ASSERT_TRUE(WriteFile(enable, "1"));
  Device dev;
  ASSERT_TRUE(dev.ok());
  const uint32_t h = dev.Create("traced");
  ASSERT_EQ(dev.Signal(h, 71), 0);
  int err = 0;
  EXPECT_EQ(dev.Signal(h, 72, &err), -1);
  EXPECT_TRUE(WriteFile(enable, "0"));
  const std::string trace = ReadAll(dir + "/trace");
  const std::string h_text = " h=" + std::to_string(h) + " ";
  EXPECT_NE(trace.find("vorn_signal: client="), std::string::npos) << trace;
  EXPECT_NE(trace.find(h_text + "status=71 ret=0"), std::string::npos) << trace;
  // The refused second signal is traced with its error.
  EXPECT_NE(trace.find(h_text + "status=72 ret=-114"), std::string::npos) << trace;
}

// The object the listing shows for one of `dev`'s handles: its line, or empty.
std::string ObjectLine(const std::string& listing, uint32_t h) {
  const std::string handle = "\thandle " + std::to_string(h) + " object ";
  const size_t at = listing.find(handle);
  if (at == std::string::npos) return "";
  const size_t id_at = at + handle.size();
  const std::string id = listing.substr(id_at, listing.find('\n', id_at) - id_at);
  const size_t line = listing.find("\nobject " + id + " ");
  if (line == std::string::npos) return "";
  return listing.substr(line + 1, listing.find('\n', line + 1) - line - 1);
}

TEST(ObservabilityTest, ListingNamesALiveObjectWithItsState) {
  constexpr char kState[] = "/sys/kernel/debug/vorn/state";
  Device dev;
  ASSERT_TRUE(dev.ok());
  const uint32_t h = dev.Create("listed object");
  const uint32_t odd = dev.Create("a\"b\n");
  ASSERT_EQ(dev.Register(h, 0xfeed, 0x5, 0), 0);
  std::string listing = ReadAll(kState);
  EXPECT_NE(listing.find("name=\"model-test\""), std::string::npos) << listing;
  EXPECT_NE(listing.find("\tregistration h=" + std::to_string(h) + " cookie=0xfeed userdata=0x5"),
            std::string::npos)
      << listing;
  // A handle and a registration hold it.
  EXPECT_NE(ObjectLine(listing, h).find("name=\"listed object\" pending status=0 refs=2 armed=1"),
            std::string::npos)
      << listing;
  EXPECT_NE(ObjectLine(listing, odd).find("name=\"a\\x22b\\x0a\" pending"), std::string::npos)
      << listing;
  ASSERT_EQ(dev.Signal(h, 72), 0);
  listing = ReadAll(kState);
  EXPECT_NE(ObjectLine(listing, h).find("signalled status=72 refs=2 armed=0"), std::string::npos)
      << listing;
  EXPECT_EQ(listing.find("cookie=0xfeed"), std::string::npos) << listing;
}

}  // namespace
}  // namespace vorn_kernel_test
