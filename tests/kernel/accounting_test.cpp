// SPDX-License-Identifier: Apache-2.0
// Description: what a client makes in the module, and the lists a command copies in, are
// charged to the client's memory cgroup, so a cgroup's limit bounds what it can pin.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_device.h"

namespace vorn_kernel_test {
namespace {

using vorn_driver_test::Device;

constexpr char kRoot[] = "/sys/fs/cgroup";
constexpr char kGroup[] = "/sys/fs/cgroup/vorn-charge";

bool WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

int64_t ReadNumber(const std::string& path) {
  std::ifstream in(path);
  int64_t value = -1;
  in >> value;
  return value;
}

// Mounts cgroup2 where the kernel offers it; an empty string when it has a memory controller.
std::string MemoryCgroupUnavailable() {
  const std::string controllers = std::string(kRoot) + "/cgroup.controllers";
  if (access(kRoot, F_OK) != 0) return "this kernel has no cgroups";
  if (access(controllers.c_str(), F_OK) != 0 && mount("none", kRoot, "cgroup2", 0, nullptr) != 0) {
    return std::string("cannot mount cgroup2: ") + strerror(errno);
  }
  std::ifstream in(controllers);
  for (std::string c; in >> c;) {
    if (c == "memory") return "";
  }
  return "this kernel has no memory cgroup controller";
}

struct Charges {
  int64_t merge_peak = -1;  // memory.peak above the usage before a refused merge
  int64_t objects = -1;     // memory.current grown by the objects made
  int64_t stage = 0;        // the first step that failed, 0 when none did
};

constexpr uint32_t kListLength = 65536;
constexpr int kObjects = 20000;

// In a child that has joined the group: one merge of a long list refused at its last entry,
// which keeps nothing, then objects that stay.
Charges MeasureInGroup() {
  Charges c;
  Device dev;
  const uint32_t h = dev.Create();
  if (!dev.ok() || h == 0) return c.stage = 1, c;
  std::vector<uint32_t> list(kListLength, h);
  list.back() = h + 1000000;
  const std::string group(kGroup);
  const int64_t before =
      std::max(ReadNumber(group + "/memory.current"), ReadNumber(group + "/memory.peak"));
  int err = 0;
  uint32_t merged = 0;
  if (dev.Merge(list, &merged, &err) != -1 || err != ENOENT) return c.stage = 2, c;
  c.merge_peak = ReadNumber(group + "/memory.peak") - before;
  const int64_t current = ReadNumber(group + "/memory.current");
  for (int i = 0; i < kObjects; ++i) {
    if (dev.Create() == 0) return c.stage = 3, c;
  }
  c.objects = ReadNumber(group + "/memory.current") - current;
  return c;
}

TEST(AccountingTest, ClientsObjectsAndCopiedListsAreChargedToItsCgroup) {
  const std::string why = MemoryCgroupUnavailable();
  if (!why.empty()) {
    // At a line's start, where the run's summary picks skips up.
    std::printf("\nskip accounting test: %s\n", why.c_str());
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(WriteFile(std::string(kRoot) + "/cgroup.subtree_control", "+memory"));
  ASSERT_TRUE(mkdir(kGroup, 0755) == 0 || errno == EEXIST);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    Charges c;
    c.stage = -1;
    if (WriteFile(std::string(kGroup) + "/cgroup.procs", std::to_string(getpid()))) {
      c = MeasureInGroup();
    }
    const bool sent = write(fds[1], &c, sizeof c) == static_cast<ssize_t>(sizeof c);
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  Charges c;
  const bool got = read(fds[0], &c, sizeof c) == static_cast<ssize_t>(sizeof c);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  rmdir(kGroup);
  ASSERT_TRUE(got);
  ASSERT_EQ(c.stage, 0) << "-1: could not join the group; 1: open or create; 2: merge not "
                           "refused; 3: create";
  std::printf("figure charged: refused %u-entry merge peak +%lld bytes, %d objects +%lld bytes\n",
              kListLength, static_cast<long long>(c.merge_peak), kObjects,
              static_cast<long long>(c.objects));
  // The copied list and its member array, 12 bytes an entry, above the charge batch of 256 KiB
  // or two that may come without them.
  EXPECT_GE(c.merge_peak, int64_t{kListLength} * 10) << "bytes";
  // Far less than any object's size, far more than what the child's own pages may add.
  EXPECT_GE(c.objects, int64_t{kObjects} * 64) << "bytes";
}

}  // namespace
}  // namespace vorn_kernel_test
