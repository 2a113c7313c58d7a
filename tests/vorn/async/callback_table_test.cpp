// SPDX-License-Identifier: Apache-2.0
// Description: the callback table's own rules, driven through its operations on a live
// session: lowest free slot, a full table, identity, duplicates, repair of a corrupted slot and
// the take-out of a record.
#include <gtest/gtest.h>

#include <ostream>

#include "vorn_test_support.h"
#include "vornimpl/vorn_impl.h"

namespace vorn_test {
namespace {

using Entry = VornImpl::VornCallbackEntry;
using Record = VornImpl::VornCallbackRecord;

// The tests use these two only as distinct addresses: CallbackA is the default callback, CallbackB
// the cancel callback and the one that must not match in a lookup.
void CallbackA(uint32_t, int32_t, void*) {}
void CallbackB(uint32_t, int32_t, void*) {}
int dataA;
int dataB;

// Calls without arguments give the same handle, callback and data, so the lookup takes their
// records for the same registration. The duplicate and corrupted slot tests rely on that.
Record MakeRecord(uint32_t h = 7, vorn_callback_fn cb = CallbackA, void* data = &dataA) {
  return Record{h, cb, CallbackB, data, 0, 0, 500};
}

class CallbackTableTest : public ::testing::Test {
 protected:
  // Drops the lines captured while the fixture's session was set up, so that a test's first Take()
  // holds only what the test itself caused.
  void SetUp() override { log_.Take(); }
  // Frees whatever the test left in the table, so that the session ends without leaks.
  void TearDown() override {
    // Taking out with clear set empties the slot and hands the record over to be deleted. A free
    // slot gives null, which delete ignores, so tests need not say which slots they used.
    for (Entry& slot : ctrl()->cbTable) delete VornImpl::RetrieveCallbackRecord(ctrl(), &slot, 1);
  }

  VornImplCtrl* ctrl() const { return session_.impl(); }
  Entry* slot(unsigned index) const { return &ctrl()->cbTable[index]; }
  // Gives null when the allocation fails, since the table leaves the pointer alone then. The check
  // is EXPECT because ASSERT cannot be used in a function that returns a value.
  Entry* Allocate(const Record& record = MakeRecord()) {
    Entry* entry = nullptr;
    EXPECT_EQ(ctrl()->AllocateCBRecord(record, &entry), 0);
    return entry;
  }
  void FreeSlot(unsigned index) { delete VornImpl::RetrieveCallbackRecord(ctrl(), slot(index), 1); }

  // The order of these members matters: the capture exists before the mask is set and the session
  // starts, and it outlives the session when the fixture is destroyed.
  LogCapture log_;
  // Set before the poll thread starts: its VERB lines are the driver layer's and would come
  // between the table's own, which are all the core's.
  bool coreVerbOnly_ =
      (platform_testing::SetLogMask(platform_testing::kLevelVerb, platform_testing::kGroupCore),
       true);
  Session session_;
};

TEST_F(CallbackTableTest, AllocationTakesTheLowestFreeSlotAndCopiesTheRecord) {
  const Record record = MakeRecord();
  ASSERT_EQ(Allocate(record), slot(0));
  EXPECT_TRUE(Contains(log_.Take(), {kVerb, kCore, "Allocated CB at index 0", "AllocateCBRecord"}));
  EXPECT_EQ(slot(0)->inUse, 1u);
  const Record* copy = slot(0)->pRecord;
  ASSERT_NE(copy, nullptr);
  // The table must keep a copy of its own: the caller's record may be a local, and a record taken
  // out of the table is freed with delete.
  EXPECT_NE(copy, &record);
  EXPECT_EQ(copy->h_vorn, record.h_vorn);
  EXPECT_EQ(copy->cb_func, record.cb_func);
  EXPECT_EQ(copy->cancel_cb_func, record.cancel_cb_func);
  EXPECT_EQ(copy->userdata, record.userdata);
  EXPECT_EQ(copy->timeout, record.timeout);

  ASSERT_EQ(Allocate(), slot(1));
  ASSERT_EQ(Allocate(), slot(2));
  // Slots 0 and 2 stay in use, so getting slot 1 next shows that the search starts at the bottom
  // and does not go on after the last slot given out.
  FreeSlot(1);
  // The first allocation of slot 1 logged the same text; without this the check below could pass
  // on that old line.
  log_.Take();
  EXPECT_EQ(Allocate(), slot(1));
  EXPECT_TRUE(Contains(log_.Take(), {kVerb, kCore, "Allocated CB at index 1", "AllocateCBRecord"}));
}

// A full table and a failed record allocation both return -12. The log tells them apart: nothing
// is written here, an ERROR line in the test below.
TEST_F(CallbackTableTest, FullTableRefusesSilentlyAndLeavesTheEntryPointer) {
  for (unsigned i = 0; i < VornImpl::kCbTableSize; ++i) ASSERT_EQ(Allocate(), slot(i));
  log_.Take();
  Entry sentinel{};
  // Starts at a real address and not at null, so that a call that wrote null on failure would be
  // noticed.
  Entry* entry = &sentinel;
  EXPECT_EQ(ctrl()->AllocateCBRecord(MakeRecord(), &entry), -12);
  EXPECT_EQ(entry, &sentinel);
  EXPECT_TRUE(log_.Take().empty());
}

TEST_F(CallbackTableTest, RecordAllocationFailureLeavesTheSlotFree) {
  Entry sentinel{};
  Entry* entry = &sentinel;
  // Set up right before the call, after the session has made its own allocations, so that the
  // failure falls on the record.
  platform_testing::FailTrackedAllocation(1);
  EXPECT_EQ(ctrl()->AllocateCBRecord(MakeRecord(), &entry), -12);
  EXPECT_EQ(entry, &sentinel);
  EXPECT_TRUE(
      Contains(log_.Take(), {kError, kCore, "Memory allocation failed", "AllocateCBRecord"}));
  // A slot left in use without a record would count as corrupted, and allocation would pass over
  // it until a lookup repaired it.
  EXPECT_EQ(slot(0)->inUse, 0u);
  EXPECT_EQ(slot(0)->pRecord, nullptr);
}

struct KeyCase {
  const char* name;
  void (*change)(Record& key);  // how the key differs from the registration
  bool found;                   // whether the lookup still finds it
};
// Lets GoogleTest print the case's name for the parameter in place of its raw bytes.
std::ostream& operator<<(std::ostream& os, const KeyCase& c) {
  return os << c.name;
}

class IdentityTest : public CallbackTableTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(IdentityTest, HandleCallbackAndDataIdentifyARegistration) {
  ASSERT_EQ(Allocate(), slot(0));
  // Starts out equal to the registration in slot 0, so the case's single change alone decides
  // whether the lookup finds it.
  Record key = MakeRecord();
  GetParam().change(key);
  log_.Take();
  EXPECT_EQ(ctrl()->RetrieveCBEntry(key), GetParam().found ? slot(0) : nullptr);
  const auto lines = log_.Take();
  if (GetParam().found) {
    EXPECT_TRUE(Contains(lines, {kVerb, kCore, "Found CB at index 0", "RetrieveCBEntry"}));
  } else {
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  }
}

// Cancel callback, timeout and status may differ and the entry is still found. A change of handle
// (7 to 8), callback or data makes it another registration.
INSTANTIATE_TEST_SUITE_P(
    Keys, IdentityTest,
    ::testing::Values(KeyCase{"Same", [](Record&) {}, true},
                      KeyCase{"CancelCallback", [](Record& k) { k.cancel_cb_func = nullptr; },
                              true},
                      KeyCase{"Timeout", [](Record& k) { k.timeout = 1; }, true},
                      KeyCase{"Status", [](Record& k) { k.status = 4; }, true},
                      KeyCase{"Handle", [](Record& k) { k.h_vorn = 8; }, false},
                      KeyCase{"Callback", [](Record& k) { k.cb_func = CallbackB; }, false},
                      KeyCase{"Data", [](Record& k) { k.userdata = &dataB; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallbackTableTest, DuplicatesAreFoundLowestSlotFirst) {
  ASSERT_EQ(Allocate(), slot(0));
  ASSERT_EQ(Allocate(), slot(1));
  log_.Take();
  EXPECT_EQ(ctrl()->RetrieveCBEntry(MakeRecord()), slot(0));
  // With the lower duplicate gone, the same key must reach the one in slot 1.
  FreeSlot(0);
  EXPECT_EQ(ctrl()->RetrieveCBEntry(MakeRecord()), slot(1));
  EXPECT_TRUE(
      ContainsInOrder(log_.Take(), {{kVerb, kCore, "Found CB at index 0", "RetrieveCBEntry"},
                                    {kVerb, kCore, "Found CB at index 1", "RetrieveCBEntry"}}));
}

class CorruptedSlotTest : public CallbackTableTest, public ::testing::WithParamInterface<bool> {};

// Whether the ERROR line is written must not change the repair.
TEST_P(CorruptedSlotTest, LookupClearsItAndStillFindsTheMatchAbove) {
  const bool errorsOn = GetParam();
  // In use but without a record: the state that the lookup treats as corrupted. The slot was free
  // before, so overwriting it loses no record.
  ctrl()->cbTable[0] = Entry{1, nullptr};
  ASSERT_EQ(Allocate(), slot(1)) << "allocation looks at inUse alone";
  if (!errorsOn) platform_testing::SetLogMask(platform_testing::kLevelError, 0);
  log_.Take();
  // One call does both: it clears slot 0 on its way up and goes on to the match in slot 1.
  EXPECT_EQ(ctrl()->RetrieveCBEntry(MakeRecord()), slot(1));
  EXPECT_EQ(Contains(log_.Take(),
                     {kError, kCore, "Regsitered CB data corrupted at index 0", "RetrieveCBEntry"}),
            errorsOn);
  EXPECT_EQ(slot(0)->inUse, 0u);
  EXPECT_EQ(slot(0)->pRecord, nullptr);
  // The repaired slot is the lowest free one again, although slot 1 is still taken.
  EXPECT_EQ(Allocate(), slot(0));
}

INSTANTIATE_TEST_SUITE_P(ErrorMask, CorruptedSlotTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

struct TakeOutForm {
  const char* name;
  Record* (*takeOut)(VornImplCtrl* ctrl, Entry* entry, int clear);  // one of the two forms
};
std::ostream& operator<<(std::ostream& os, const TakeOutForm& f) {
  return os << f.name;
}

class TakeOutTest : public CallbackTableTest, public ::testing::WithParamInterface<TakeOutForm> {
 protected:
  Record* TakeOut(Entry* entry, int clear) { return GetParam().takeOut(ctrl(), entry, clear); }
};

TEST_P(TakeOutTest, ClearsTheSlotOnlyWhenAsked) {
  Entry* entry = Allocate();
  Record* record = entry->pRecord;
  // Without clear the table still owns the record, so the caller must not delete it; TearDown
  // would free it a second time.
  EXPECT_EQ(TakeOut(entry, 0), record);
  EXPECT_EQ(entry->inUse, 1u);
  EXPECT_EQ(entry->pRecord, record);
  EXPECT_EQ(TakeOut(entry, 1), record);
  EXPECT_EQ(entry->inUse, 0u);
  EXPECT_EQ(entry->pRecord, nullptr);
  // An emptied slot yields null and not the old pointer. From here the test owns the record and
  // has to delete it.
  EXPECT_EQ(TakeOut(entry, 1), nullptr);
  delete record;
}

// The member form must log the class-level function's name too, so both forms expect the same
// line.
TEST_P(TakeOutTest, NullEntryIsRefusedUnderTheClassLevelName) {
  EXPECT_EQ(TakeOut(nullptr, 1), nullptr);
  EXPECT_TRUE(Contains(log_.Take(), {kError, kCore, "Invalid CB Entry", "RetrieveCallbackRecord"}));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TakeOutTest,
    ::testing::Values(TakeOutForm{"ClassLevel", VornImpl::RetrieveCallbackRecord},
                      TakeOutForm{"Member",
                                  [](VornImplCtrl* ctrl, Entry* entry, int clear) {
                                    // A member function does not fit the plain function pointer,
                                    // so a lambda without captures adapts it.
                                    return ctrl->RetrieveCBRecord(entry, clear);
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn_test
