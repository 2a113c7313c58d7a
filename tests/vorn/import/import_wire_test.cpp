// SPDX-License-Identifier: Apache-2.0
// Description: the bytes an import puts on the wire. The import type is chosen from the flags,
// which go through unchanged; the fence value goes twice; outputs go in as zero and reserved
// bytes stay zero; an array travels as one 16-byte header pointing at 32-byte entries, and
// only the types 4 and 8 reach an entry.
#include <gtest/gtest.h>

#include <ostream>

#include "import_test_util.h"

namespace vorn_import_test {
namespace {

using vorn_model::Script;
using vorn_model::TraceEntry;

constexpr uint32_t kFence = 0xA1B2C3D4;  // every byte distinct, so order and width show

struct TypeCase {
  uint32_t flags;  // the caller's import flags
  uint32_t type;   // the import type the driver must receive
};
std::ostream& operator<<(std::ostream& os, const TypeCase& c) {
  return os << "flags 0x" << std::hex << c.flags << " -> type " << std::dec << c.type;
}

const TypeCase kTypeCases[] = {
    {0xC, 4}, {0x4, 4}, {0x8, 8}, {0x1, 0}, {0x0, 0}, {0xFFFFFFF3, 0}, {0x80000008, 8},
};

void ExpectEnvelope(const TraceEntry& entry, uint32_t cmd, uint32_t size) {
  EXPECT_EQ(entry.cmd, cmd);
  EXPECT_EQ(entry.size, size);
  EXPECT_EQ(entry.payload.size(), size);
  EXPECT_EQ(entry.result, 0) << "the result word goes out as zero";
  EXPECT_EQ(entry.reserved, 0u);
}

class ImportTypeTest : public ImportTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(ImportTypeTest, OneObjectCarriesTypeFlagsAndFenceTwice) {
  const TypeCase& c = GetParam();
  Script answer;
  answer.offset = 8;
  answer.bytes = Le32(0x1234);
  vorn_model::ScriptNext(VORN_CMD_IMPORT_INDV, answer);
  ImportCall call;
  Trace trace;

  ASSERT_EQ(vorn_import(session(), call.One(kFence, c.flags)), 0);

  EXPECT_EQ(call.handles()[0], 0x1234u);
  const std::vector<TraceEntry> sent = trace.Take();
  ASSERT_EQ(sent.size(), 1u);
  ExpectEnvelope(sent[0], VORN_CMD_IMPORT_INDV, 32);
  EXPECT_EQ(WordsAt(sent[0].payload, 0), (Words{kFence, c.flags, 0, 0, c.type, 0, kFence, 0}));
  EXPECT_TRUE(sent[0].array.empty());
}

INSTANTIATE_TEST_SUITE_P(Flags, ImportTypeTest, ::testing::ValuesIn(kTypeCases));

using ImportWireTest = ImportTest;

// Whatever the count, one command whose 16-byte header points at all the entries.
TEST_F(ImportWireTest, ArrayHeaderPointsAtOneEntryPerElement) {
  for (uint32_t count : {1u, 3u, 7u}) {
    SCOPED_TRACE(::testing::Message() << count << " elements");
    std::vector<uint32_t> fences;
    std::vector<uint32_t> flags;
    for (uint32_t i = 0; i < count; ++i) {
      fences.push_back(kFence + 0x01010101 * i);
      flags.push_back(kTypeCases[i % std::size(kTypeCases)].flags);
    }
    vorn_model::ScriptNext(VORN_CMD_IMPORT_ARR, Script{});
    ImportCall call;
    Trace trace;

    ASSERT_EQ(vorn_import(session(), call.Array(fences, flags)), 0);

    const std::vector<TraceEntry> sent = trace.Take();
    ASSERT_EQ(sent.size(), 1u);
    ExpectEnvelope(sent[0], VORN_CMD_IMPORT_ARR, 16);
    EXPECT_NE(U64(sent[0].payload, 0), 0u) << "list address";
    EXPECT_EQ(U32(sent[0].payload, 8), count) << "num_objs";
    EXPECT_EQ(U32(sent[0].payload, 12), 0u) << "reserved";
    ASSERT_EQ(sent[0].array.size(), 32u * count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t type = kTypeCases[i % std::size(kTypeCases)].type;
      EXPECT_EQ(WordsAt(sent[0].array, 32 * i),
                (Words{fences[i], flags[i], 0, 0, type, 0, fences[i], 0}))
          << "entry " << i;
    }
  }
}

// An empty array is still one command, with count 0, and its list is never read. The model
// refuses an empty array; a driver that accepts it makes the import succeed.
TEST_F(ImportWireTest, EmptyArrayStillSendsItsCommand) {
  for (bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused by the model");
    if (accepted) vorn_model::ScriptNext(VORN_CMD_IMPORT_ARR, Script{});
    ImportCall call;
    vorn_import_params* params = call.Array({5}, {0});
    params->arr.num_objs = 0;
    call.element(0).fence = nullptr;  // refused, were it read
    vorn_test::LogCapture log;
    Trace trace;

    EXPECT_EQ(vorn_import(session(), params), accepted ? 0 : -1);

    const std::vector<TraceEntry> sent = trace.Take();
    ASSERT_EQ(sent.size(), 1u);
    ExpectEnvelope(sent[0], VORN_CMD_IMPORT_ARR, 16);
    EXPECT_EQ(U32(sent[0].payload, 8), 0u) << "num_objs";
    EXPECT_TRUE(sent[0].array.empty());
    EXPECT_EQ(call.handles()[0], kUnwritten);
    const std::vector<std::string> lines = log.Take();
    const vorn_test::Expected done{vorn_test::kVerb, vorn_test::kCore, "Imported handles",
                                   "Import"};
    const vorn_test::Expected failed{vorn_test::kError, vorn_test::kCore,
                                     "OS Vorn array import call failed -1", "Import"};
    EXPECT_EQ(vorn_test::Contains(lines, done), accepted) << ::testing::PrintToString(lines);
    EXPECT_EQ(vorn_test::Contains(lines, failed), !accepted) << ::testing::PrintToString(lines);
  }
}

// The driver layer sends what its records hold: for one object all six fields, the type
// included whatever it is; for an array only h_vorn, flags, id and a known type.
TEST_F(ImportWireTest, DriverLayerSendsOnlyTheFieldsOfItsCommand) {
  main_info one = ZeroInfo();
  one.h_vorn = 0x11;
  one.flags = 0x22;
  one.new_h_vorn = 0x33;
  one.type = 5;
  one.aux = 0x66;
  one.id = 0x77;
  one.num_objs = 9;
  one.timeout = ~0ull;
  vorn_model::ScriptNext(VORN_CMD_IMPORT_INDV, Script{});

  const uint32_t elementTypes[] = {0, 5, 4, 8};
  main_info header = ZeroInfo();
  header.num_objs = std::size(elementTypes);
  header.h_vorn = 0x99;  // the header carries nothing but the count
  header.objs = nullptr;
  main_info elements[std::size(elementTypes)];
  for (size_t i = 0; i < std::size(elementTypes); ++i) {
    elements[i] = ZeroInfo();
    elements[i].h_vorn = 0x100 + i;
    elements[i].flags = 0x200 + i;
    elements[i].id = 0x300 + i;
    elements[i].type = elementTypes[i];
    elements[i].new_h_vorn = 0x400 + i;  // an output: goes in as zero
    elements[i].aux = 0x500 + i;         // not part of an entry
  }
  vorn_model::ScriptNext(VORN_CMD_IMPORT_ARR, Script{});
  Trace trace;

  ASSERT_EQ(os()->ImportIndvOSImpl(&one), 0);
  ASSERT_EQ(os()->ImportArrOSImpl(&header, elements), 0);

  const std::vector<TraceEntry> sent = trace.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(WordsAt(sent[0].payload, 0), (Words{0x11, 0x22, 0x33, 0, 5, 0x66, 0x77, 0}));
  EXPECT_EQ(U32(sent[1].payload, 8), std::size(elementTypes));
  EXPECT_EQ(U32(sent[1].payload, 12), 0u);
  ASSERT_EQ(sent[1].array.size(), 32 * std::size(elementTypes));
  const uint32_t forwarded[] = {0, 0, 4, 8};
  for (uint32_t i = 0; i < std::size(elementTypes); ++i) {
    EXPECT_EQ(WordsAt(sent[1].array, 32 * i),
              (Words{0x100 + i, 0x200 + i, 0, 0, forwarded[i], 0, 0x300 + i, 0}))
        << "element type " << elementTypes[i];
  }
}

}  // namespace
}  // namespace vorn_import_test
