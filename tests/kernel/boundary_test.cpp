// SPDX-License-Identifier: Apache-2.0
// Description: the module at the user boundary: memory it cannot read or write fails the
// command with EFAULT and leaves nothing behind, a record that cannot be copied out stays
// queued, and a long chain of merges completes and is freed without recursion.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <ostream>

#include <gtest/gtest.h>

#include "driver_device.h"

namespace vorn_kernel_test {
namespace {

using vorn_driver_test::Bytes;
using vorn_driver_test::Device;
using vorn_driver_test::Envelope;
using vorn_driver_test::kVornIoctl;
using vorn_driver_test::Record;
using vorn_driver_test::driver::Counter;

// A read-only page, then a read-write page right before an inaccessible one, in the kernel's
// page size: on a 16 KiB-page kernel a 4096-byte layout would protect the wrong bytes.
class Pages {
 public:
  Pages() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* base =
        mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(base);
    ok_ = mprotect(ro(), page_, PROT_READ) == 0 && mprotect(none(), page_, PROT_NONE) == 0;
  }
  ~Pages() {
    if (base_ != nullptr) munmap(base_, 3 * page_);
  }
  bool ok() const { return ok_; }
  uint8_t* ro() { return base_; }
  uint8_t* rw() { return base_ + page_; }
  uint8_t* none() { return base_ + 2 * page_; }
  // Fills the start of the read-only page, which stays read-only afterwards.
  bool WriteReadOnly(const void* data, size_t size) {
    if (mprotect(ro(), page_, PROT_READ | PROT_WRITE) != 0) return false;
    std::memcpy(ro(), data, size);
    return mprotect(ro(), page_, PROT_READ) == 0;
  }

 private:
  size_t page_;
  uint8_t* base_ = nullptr;
  bool ok_ = false;
};

enum class Where { kReadOnly, kNone, kStraddling };

struct FaultCase {
  const char* name;
  uint32_t cmd;
  Where where;  // where the payload lies
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) {
  return os << c.name;
}

class PayloadFaultTest : public ::testing::TestWithParam<FaultCase> {};

// Each command whose payload the module must write back (or cannot read) fails with EFAULT,
// and no object, handle or descriptor is left over.
TEST_P(PayloadFaultTest, FailsWithEfaultAndLeavesNothing) {
  const FaultCase& c = GetParam();
  Device dev;
  ASSERT_TRUE(dev.ok());
  const uint32_t h = dev.Create();
  Pages pages;
  ASSERT_TRUE(pages.ok());
  std::vector<uint32_t> members{h};
  // A payload the command would accept, laid out where the case says.
  Bytes<88> p;
  switch (c.cmd) {
    case vorn_driver_test::kCreate:
      break;
    case vorn_driver_test::kMerge:
      p.Put64(0, reinterpret_cast<uintptr_t>(members.data()));
      p.Put32(8, 1);
      break;
    case vorn_driver_test::kImportOne:
      p.Put32(0, h);
      break;
    default:
      p.Put32(0, h);
  }
  const uint32_t size = vorn_driver_test::kSizes[c.cmd];
  uint8_t* at = pages.rw();
  if (c.where == Where::kReadOnly) {
    ASSERT_TRUE(pages.WriteReadOnly(p.data(), size));
    at = pages.ro();
  } else if (c.where == Where::kNone) {
    at = pages.none();
  } else {
    at = pages.none() - size / 2;
    std::memcpy(at, p.data(), size / 2);
  }
  const int objects = Counter("objects"), handles = Counter("handles");
  const int fences = Counter("fence_files");
  int err = 0;
  EXPECT_EQ(vorn_driver_test::SendRaw(dev.fd(), c.cmd, at, size, &err), -1);
  EXPECT_EQ(err, EFAULT);
  EXPECT_EQ(Counter("objects"), objects);
  EXPECT_EQ(Counter("handles"), handles);
  EXPECT_EQ(Counter("fence_files"), fences);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadFaultTest,
    ::testing::Values(FaultCase{"CreateReadOnly", vorn_driver_test::kCreate, Where::kReadOnly},
                      FaultCase{"CreateUnmapped", vorn_driver_test::kCreate, Where::kNone},
                      FaultCase{"CreateStraddling", vorn_driver_test::kCreate, Where::kStraddling},
                      FaultCase{"MergeReadOnly", vorn_driver_test::kMerge, Where::kReadOnly},
                      FaultCase{"ImportOneReadOnly", vorn_driver_test::kImportOne, Where::kReadOnly},
                      FaultCase{"GetFdReadOnly", vorn_driver_test::kGetFd, Where::kReadOnly},
                      FaultCase{"GetStatusReadOnly", vorn_driver_test::kGetStatus, Where::kReadOnly},
                      FaultCase{"SignalUnmapped", vorn_driver_test::kSignal, Where::kNone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoundaryTest, ListsThatCannotBeReadOrWrittenFail) {
  Device dev;
  const uint32_t h = dev.Create();
  Pages pages;
  ASSERT_TRUE(pages.ok());
  const int handles = Counter("handles");
  // A merge list running into the inaccessible page.
  Bytes<24> merge;
  uint8_t* list = pages.none() - 4;
  std::memcpy(list, &h, 4);
  merge.Put64(0, reinterpret_cast<uintptr_t>(list));
  merge.Put32(8, 2);
  int err = 0;
  EXPECT_EQ(dev.Send(vorn_driver_test::kMerge, merge, &err), -1);
  EXPECT_EQ(err, EFAULT);
  // An import list the module can read but not write back: no handle may stay behind.
  uint8_t entries[64] = {};
  std::memcpy(entries, &h, 4);
  std::memcpy(entries + 32, &h, 4);
  ASSERT_TRUE(pages.WriteReadOnly(entries, sizeof entries));
  Bytes<16> arr;
  arr.Put64(0, reinterpret_cast<uintptr_t>(pages.ro()));
  arr.Put32(8, 2);
  EXPECT_EQ(dev.Send(vorn_driver_test::kImportArray, arr, &err), -1);
  EXPECT_EQ(err, EFAULT);
  EXPECT_EQ(Counter("handles"), handles);
  // A wait whose envelope cannot take the result word.
  Bytes<16> wait;
  wait.Put32(0, h);
  Envelope env{vorn_driver_test::kWait, 16, 0, 0, reinterpret_cast<uintptr_t>(wait.data())};
  ASSERT_TRUE(pages.WriteReadOnly(&env, sizeof env));
  errno = 0;
  EXPECT_EQ(ioctl(dev.fd(), kVornIoctl, pages.ro()), -1);
  EXPECT_EQ(errno, EFAULT);
}

TEST(BoundaryTest, RecordThatCannotBeCopiedOutStaysQueued) {
  Device dev;
  const uint32_t h = dev.Create();
  ASSERT_EQ(dev.Register(h, 0xc0, 0x11, 0), 0);
  ASSERT_EQ(dev.Signal(h, 70), 0);
  Pages pages;
  ASSERT_TRUE(pages.ok());
  errno = 0;
  EXPECT_EQ(read(dev.fd(), pages.ro(), 40), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_TRUE(dev.Pending());
  Record r;
  ASSERT_EQ(dev.Read(&r), 40);
  EXPECT_EQ(r.Get64(8), 0xc0u);
  EXPECT_EQ(r.Get32(4), 70u);
  EXPECT_FALSE(dev.Pending());
}

TEST(BoundaryTest, LongMergeChainCompletesAndIsFreed) {
  const int objects = Counter("objects");
  {
    Device dev;
    const uint32_t leaf = dev.Create();
    uint32_t top = leaf;
    for (int i = 0; i < 20000; ++i) {
      uint32_t next = 0;
      ASSERT_EQ(dev.Merge({top}, &next), 0) << "merge " << i;
      // Only the newest link keeps a handle; the chain holds the rest.
      if (top != leaf) {
        ASSERT_EQ(dev.Release(top), 0);
      }
      top = next;
    }
    EXPECT_EQ(Counter("objects"), objects + 20001);
    ASSERT_EQ(dev.Signal(leaf, 70), 0);
    EXPECT_EQ(dev.StatusOf(top), 70);
  }
  EXPECT_EQ(Counter("objects"), objects);
}

}  // namespace
}  // namespace vorn_kernel_test
