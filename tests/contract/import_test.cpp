// SPDX-License-Identifier: Apache-2.0
// Description: import-one and import-array give the importing client new handles for the
// objects other clients' handles name; an array imports all or nothing.
#include "driver_device.h"

namespace vorn_driver_test {
namespace {

using ImportTest = DriverTest;

TEST_F(ImportTest, ImportOneSharesTheObjectAcrossClients) {
  Device owner, importer;
  const uint32_t h = owner.Create("shared");
  // All three types are accepted, unlike the 5 in ImportOneFailures. Every round imports the same
  // object again, so one object may have several handles in one client.
  for (uint32_t type : {0u, 4u, 8u}) {
    SCOPED_TRACE(type);
    uint32_t imported = 0;
    ASSERT_EQ(importer.ImportOne(h, &imported, type), 0);
    EXPECT_NE(imported, 0u);
    EXPECT_NE(imported, h);
    EXPECT_EQ(importer.StatusOf(imported), 0);
  }
  uint32_t imported = 0;
  ASSERT_EQ(importer.ImportOne(h, &imported), 0);
  // The owner's handle is the owner's alone; the import is the importer's alone.
  int32_t status;
  int err = 0;
  EXPECT_EQ(importer.Status(h, &status, &err), -1);
  EXPECT_EQ(owner.Status(imported, &status, &err), -1);
  // Signalled through the owner's handle and read through the importer's: the status belongs to
  // the object, not to a handle.
  ASSERT_EQ(owner.Signal(h, 90), 0);
  EXPECT_EQ(importer.StatusOf(imported), 90);
}

TEST_F(ImportTest, ImportedObjectOutlivesTheOwner) {
  uint32_t imported = 0;
  Device importer;
  {
    // The owner ends with this block, before the checks, so the import alone has to keep the
    // object alive and able to be signalled.
    Device owner;
    const uint32_t h = owner.Create();
    ASSERT_EQ(importer.ImportOne(h, &imported), 0);
  }
  EXPECT_EQ(importer.StatusOf(imported), 0);
  ASSERT_EQ(importer.Signal(imported, kSuccess), 0);
  EXPECT_EQ(importer.StatusOf(imported), kSuccess);
}

TEST_F(ImportTest, ImportOneFailures) {
  Device dev;
  const uint32_t h = dev.Create();
  uint32_t imported = 0;
  int err = 0;
  EXPECT_EQ(dev.ImportOne(0, &imported, 0, &err), -1);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(dev.ImportOne(h + 1000000, &imported, 0, &err), -1);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(dev.ImportOne(h, &imported, 5, &err), -1);
  EXPECT_EQ(err, EINVAL);
  // Shared by the three failures above: none of them may leave a handle in the caller's variable.
  EXPECT_EQ(imported, 0u);
  Bytes<32> reserved;
  reserved.Put32(0, h);
  // Offset 28 is the record's last reserved word. The handle is valid, so this word alone causes
  // the refusal.
  reserved.Put32(28, 1);
  EXPECT_EQ(dev.Send(kImportOne, reserved, &err), -1);
  EXPECT_EQ(err, EINVAL);
}

TEST_F(ImportTest, ImportArrayWritesEveryNewHandle) {
  Device a, b, importer;
  const std::vector<uint32_t> fences{a.Create(), b.Create(), a.Create()};
  // Entry 2 is signalled before the import and entry 1 after it, which covers both a status
  // already set and one that arrives later.
  ASSERT_EQ(a.Signal(fences[2], 77), 0);
  std::vector<uint32_t> imported;
  ASSERT_EQ(importer.ImportArray(fences, &imported), 0);
  ASSERT_EQ(imported.size(), 3u);
  for (uint32_t h : imported) EXPECT_NE(h, 0u);
  EXPECT_NE(imported[0], imported[1]);
  EXPECT_EQ(importer.StatusOf(imported[2]), 77);
  ASSERT_EQ(b.Signal(fences[1], kSuccess), 0);
  EXPECT_EQ(importer.StatusOf(imported[1]), kSuccess);
}

TEST_F(ImportTest, ImportArrayIsAllOrNothing) {
  Device owner, importer;
  const uint32_t good = owner.Create();
  const int objects = driver::LiveObjectCount();
  std::vector<uint32_t> imported;
  int err = 0;
  // The unknown handle stands between two good ones, so a driver that imports entry by entry has
  // to undo the first when it meets the second.
  EXPECT_EQ(importer.ImportArray({good, good + 1000000, good}, &imported, &err), -1);
  EXPECT_EQ(err, ENOENT);
  // The slot before the bad entry has to read 0 too, or the caller could take up a handle that was
  // never kept.
  EXPECT_EQ(imported, (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(importer.ImportArray({}, &imported, &err), -1);
  EXPECT_EQ(err, EINVAL);
  // Nothing was imported: a release of the owner's handle frees the object.
  ASSERT_EQ(owner.Release(good), 0);
  EXPECT_EQ(driver::LiveObjectCount(), objects - 1);
}

// Just the second of two entries is spoiled, so the refusal shows that checking does not stop at
// the first. The offsets are reserved0 (12), type (16), reserved1 (20) and reserved2 (28) of a
// 32-byte entry.
TEST_F(ImportTest, ImportArrayChecksEachEntry) {
  Device dev;
  const uint32_t h = dev.Create();
  struct {
    size_t offset;  // byte of the second entry set nonzero
    uint32_t value;
  } const cases[] = {{12, 1}, {16, 5}, {20, 1}, {28, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<Bytes<32>> entries(2);
    entries[0].Put32(0, h);
    entries[1].Put32(0, h);
    entries[1].Put32(c.offset, c.value);
    Bytes<16> p;
    p.Put64(0, reinterpret_cast<uintptr_t>(entries.data()));
    p.Put32(8, 2);
    int err = 0;
    EXPECT_EQ(dev.Send(kImportArray, p, &err), -1);
    EXPECT_EQ(err, EINVAL);
    // Offset 8 is new_h_vorn: the valid first entry must not receive a handle when its neighbour
    // is refused.
    EXPECT_EQ(entries[0].Get32(8), 0u);
  }
  Bytes<16> nullList;
  // One entry is announced while the list address stays null, which gives EFAULT; an empty list
  // gives EINVAL instead.
  nullList.Put32(8, 1);
  int err = 0;
  EXPECT_EQ(dev.Send(kImportArray, nullList, &err), -1);
  EXPECT_EQ(err, EFAULT);
}

}  // namespace
}  // namespace vorn_driver_test
