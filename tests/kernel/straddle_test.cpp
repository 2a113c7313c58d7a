// SPDX-License-Identifier: Apache-2.0
// Description: a command whose outputs lie partly on a page the module cannot write fails
// with EFAULT and writes none of them, not even the part that was writable.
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
using vorn_driver_test::driver::Counter;

// A writable page followed by a read-only one; `Seam(n)` is n bytes before the read-only page.
class TwoPages {
 public:
  TwoPages() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* base =
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base != MAP_FAILED) base_ = static_cast<uint8_t*>(base);
  }
  ~TwoPages() {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }
  uint8_t* Seam(size_t n) { return base_ + page_ - n; }
  // `size` bytes of `data` at Seam(before), then the second page made read-only.
  bool Place(size_t before, const void* data, size_t size) {
    if (base_ == nullptr) return false;
    std::memcpy(Seam(before), data, size);
    return mprotect(base_ + page_, page_, PROT_READ) == 0;
  }

 private:
  size_t page_;
  uint8_t* base_ = nullptr;
};

struct OutputCase {
  const char* name;
  uint32_t cmd;
  uint32_t out;  // offset of the 4-byte output; it and all before it are writable
};

std::ostream& operator<<(std::ostream& os, const OutputCase& c) {
  return os << c.name;
}

class StraddleTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(StraddleTest, PayloadOutputStaysAsSent) {
  const OutputCase& c = GetParam();
  Device dev;
  ASSERT_TRUE(dev.ok());
  const uint32_t h = dev.Create();
  uint32_t members[1] = {h};
  Bytes<88> p;
  if (c.cmd == vorn_driver_test::kMerge) {
    p.Put64(0, reinterpret_cast<uintptr_t>(members));
    p.Put32(8, 1);
  } else if (c.cmd != vorn_driver_test::kCreate) {
    p.Put32(0, h);
  }
  p.Put32(c.out, 0xa5a5a5a5);
  const uint32_t size = vorn_driver_test::kSizes[c.cmd];
  TwoPages pages;
  const size_t writable = c.out + 4;
  ASSERT_TRUE(pages.Place(writable, p.data(), size));
  const int objects = Counter("objects"), handles = Counter("handles");
  int err = 0;
  EXPECT_EQ(vorn_driver_test::SendRaw(dev.fd(), c.cmd, pages.Seam(writable), size, &err), -1);
  EXPECT_EQ(err, EFAULT);
  EXPECT_EQ(std::memcmp(pages.Seam(writable), p.data(), writable), 0);
  EXPECT_EQ(Counter("objects"), objects);
  EXPECT_EQ(Counter("handles"), handles);
}

INSTANTIATE_TEST_SUITE_P(Cases, StraddleTest,
                         ::testing::Values(OutputCase{"Create", vorn_driver_test::kCreate, 64},
                                           OutputCase{"Merge", vorn_driver_test::kMerge, 12},
                                           OutputCase{"ImportOne", vorn_driver_test::kImportOne, 8},
                                           OutputCase{"GetStatus", vorn_driver_test::kGetStatus, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Entry 0 writable, entry 1 on the read-only page: no entry gets a handle written.
TEST(StraddleTest, ImportArrayTouchesNoEntry) {
  Device dev;
  ASSERT_TRUE(dev.ok());
  const uint32_t a = dev.Create(), b = dev.Create();
  Bytes<64> entries;
  entries.Put32(0, a);
  entries.Put32(32, b);
  TwoPages pages;
  ASSERT_TRUE(pages.Place(32, entries.data(), 64));
  Bytes<16> arr;
  arr.Put64(0, reinterpret_cast<uintptr_t>(pages.Seam(32)));
  arr.Put32(8, 2);
  const int handles = Counter("handles");
  int err = 0;
  EXPECT_EQ(dev.Send(vorn_driver_test::kImportArray, arr, &err), -1);
  EXPECT_EQ(err, EFAULT);
  EXPECT_EQ(std::memcmp(pages.Seam(32), entries.data(), 64), 0);
  EXPECT_EQ(Counter("handles"), handles);
}

}  // namespace
}  // namespace vorn_kernel_test
