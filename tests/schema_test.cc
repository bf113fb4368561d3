// Record types, fields, groups and records, checked byte for byte against
// the blocks that the file stores unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_fixture.h"

namespace kelvo {
namespace coretest {
namespace {

// Drives the field and record calls of the C interface on an in-memory database, then reads the
// resulting type and group blocks through the database object and compares them with bytes built
// independently. Each fixture test starts from its own empty database, and the record tests add
// the type Pump first, since a record needs an existing type. Refusals are checked by capturing
// the whole state before the call and comparing it afterwards, so a 0 result with a side effect
// still fails. Type and group numbers returned by the interface count from 1, while the block
// accessors count from 0.
class SchemaTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so the tests may use the handle
  // without checking it again.
  void SetUp() override {
    db_.Reset(Kelvo_CreateDatabase(UniqueName("schema").c_str()));
    ASSERT_TRUE(db_);
  }
  DBHandle db() const { return db_.get(); }
  CRecordDatabase& object() const { return *db_.object(); }
  std::string TypeHex(uint32_t i) const { return Hex(Bytes(object().TypeBlock(i))); }
  std::string GroupHex(uint32_t i) const { return Hex(Bytes(object().GroupBlock(i))); }
  // The group is the 0-based position, one less than the low half of a record handle. The at()
  // call throws for a group that does not exist instead of reading past the end.
  std::vector<uint32_t> Offsets(uint32_t group) const {
    return Capture(object()).offsets.at(group);
  }

  OwnedDb db_;
};

// ---- Types and fields --------------------------------------------------------

struct FieldCall {
  // The cases fill these by position: id, type, size, then result. An accepted call answers with
  // the field id itself, so id 0 expects 0 even though that call does create the type.
  uint32_t id, type, size;
  uint32_t result;  // what Kelvo_CreateField must answer
};

struct LayoutCase {
  const char* name;
  std::vector<FieldCall> calls;
  // Sum of the sizes of the fields in use. Empty slots add nothing to it.
  uint32_t recordSize;
  // Position i holds field id i + 1, so the highest id defined sets the length and unused ids
  // below it appear as empty slots.
  std::vector<Slot> slots;
};

// googletest finds this by argument-dependent lookup and shows the case name in failure messages
// instead of a dump of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class FieldLayoutTest : public SchemaTest,
                        public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(FieldLayoutTest, TypeBlockMatchesByteForByte) {
  const LayoutCase& c = GetParam();
  // The calls run in order on one type, and a wrong answer does not stop the loop, so the final
  // block is still compared.
  for (const FieldCall& call : c.calls) {
    EXPECT_EQ(Kelvo_CreateField(db(), "Pump", call.id, call.type, call.size), call.result)
        << "field " << call.id;
  }
  // Fatal, because the block at position 0 is read next and exists only if a type was made.
  ASSERT_EQ(object().TypeCount(), 1u);
  EXPECT_EQ(TypeHex(0), Hex(TypeBlockBytes("Pump", c.recordSize, c.slots)));
  // A block is 41 header bytes plus 16 per slot, empty slots included: defining only id 3 gives 41
  // + 48 = 89 bytes.
  EXPECT_EQ(object().TypeBlock(0).size, 41 + 16 * c.slots.size());
}

const Slot kEmpty = {0, 0, 0, 0};

// Offsets are running sums of the sizes in id order, whatever the order of the calls. In the last
// case the sizes 4, 4, 4 become 4, 10, 4, so the offsets go from 0, 4, 8 to 0, 4, 14 and the
// record size from 12 to 18.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FieldLayoutTest,
    ::testing::Values(
        LayoutCase{"HighIdFirstLeavesEmptySlots",
                   {{3, 30, 4, 3}},
                   4,
                   {kEmpty, kEmpty, {3, 30, 4, 0}}},
        LayoutCase{"LowerIdMovesHigherFields",
                   {{3, 30, 4, 3}, {1, 10, 8, 1}},
                   12,
                   {{1, 10, 8, 0}, kEmpty, {3, 30, 4, 8}}},
        LayoutCase{"RedefinitionReplacesAndRelaysOut",
                   {{3, 30, 4, 3}, {1, 10, 8, 1}, {1, 11, 2, 1}},
                   6,
                   {{1, 11, 2, 0}, kEmpty, {3, 30, 4, 2}}},
        LayoutCase{"ZeroSizeFieldTakesRunningOffset",
                   {{1, 1, 4, 1}, {2, 2, 0, 2}, {3, 3, 4, 3}},
                   8,
                   {{1, 1, 4, 0}, {2, 2, 0, 4}, {3, 3, 4, 4}}},
        LayoutCase{"DefinitionOrderDoesNotMatter",
                   {{2, 2, 16, 2}, {4, 4, 1, 4}, {1, 1, 4, 1}},
                   21,
                   {{1, 1, 4, 0}, {2, 2, 16, 4}, kEmpty, {4, 4, 1, 20}}},
        LayoutCase{"FieldIdZeroCreatesTypeOnly", {{0, 5, 4, 0}}, 0, {}},
        LayoutCase{"FieldIdZeroAddsNothingToAType",
                   {{2, 2, 8, 2}, {0, 5, 4, 0}},
                   8,
                   {kEmpty, {2, 2, 8, 0}}},
        LayoutCase{"ResizingMovesOnlyLaterFields",
                   {{1, 1, 4, 1}, {2, 2, 4, 2}, {3, 3, 4, 3}, {2, 2, 10, 2}},
                   18,
                   {{1, 1, 4, 0}, {2, 2, 10, 4}, {3, 3, 4, 14}}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

TEST_F(SchemaTest, TypeNamesAreCaseSensitiveAndIndexedInCreationOrder) {
  ASSERT_EQ(Kelvo_CreateField(db(), "pump", 1, 1, 4), 1u);
  ASSERT_EQ(Kelvo_CreateField(db(), "Pump", 1, 1, 4), 1u);
  // The third call must find the first type again and extend it, giving two types rather than
  // three.
  ASSERT_EQ(Kelvo_CreateField(db(), "pump", 2, 2, 4), 2u);
  ASSERT_EQ(object().TypeCount(), 2u);
  int index = 0;
  EXPECT_NE(object().FindOrCreateType("pump", &index, false), nullptr);
  EXPECT_EQ(index, 1);
  EXPECT_NE(object().FindOrCreateType("Pump", &index, false), nullptr);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(object().TypeBlock(0).size, 41u + 2 * 16);
  EXPECT_EQ(object().TypeBlock(1).size, 41u + 16);
}

TEST_F(SchemaTest, FindOrCreateTypeCreatesOnlyWhenAsked) {
  // A value that no type can have, which shows that a failed lookup leaves the output untouched.
  int index = -1;
  EXPECT_EQ(object().FindOrCreateType("Pump", &index, false), nullptr);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(object().TypeCount(), 0u);
  CMemFile* created = object().FindOrCreateType("Pump", &index, true);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(index, 1);
  // The index pointer is optional, and asking to create a type that exists returns the same object
  // instead of a second one.
  EXPECT_EQ(object().FindOrCreateType("Pump", nullptr, true), created);
  EXPECT_EQ(object().TypeCount(), 1u);
  // A type without fields is just the 41-byte header, with record size 0 and no slots.
  EXPECT_EQ(TypeHex(0), Hex(TypeBlockBytes("Pump", 0, {})));
}

TEST_F(SchemaTest, TypeNameLengthLimit) {
  const std::string longest(32, 'T');
  EXPECT_EQ(Kelvo_CreateField(db(), longest.c_str(), 1, 1, 4), 1u);
  ASSERT_EQ(object().TypeCount(), 1u);
  // A 32-byte name leaves exactly its zero byte in the 33-byte field.
  EXPECT_EQ(TypeHex(0), Hex(TypeBlockBytes(longest, 4, {{1, 1, 4, 0}})));

  const State before = Capture(object());
  EXPECT_EQ(Kelvo_CreateField(db(), std::string(33, 'T').c_str(), 1, 1, 4), 0u);
  EXPECT_EQ(Kelvo_CreateField(db(), nullptr, 1, 1, 4), 0u);
  EXPECT_EQ(Capture(object()), before);
}

TEST_F(SchemaTest, EmptyTypeNameIsAType) {
  // An empty name is valid, unlike a null one. Field id 2 comes first here, so slot 1 stays empty
  // and the field starts at offset 0.
  EXPECT_EQ(Kelvo_CreateField(db(), "", 2, 7, 3), 2u);
  EXPECT_EQ(TypeHex(0), Hex(TypeBlockBytes("", 3, {kEmpty, {2, 7, 3, 0}})));
  EXPECT_NE(Kelvo_CreateRecord(db(), "", "Station"), 0u);
}

TEST_F(SchemaTest, HighestFieldIdIsAccepted) {
  EXPECT_EQ(Kelvo_CreateField(db(), "Wide", 65535, 9, 2), 65535u);
  const Block block = object().TypeBlock(0);
  // The slots are a dense array, so one field with the highest id still costs all 65535 slots: 41
  // + 16 * 65535 = 1048601 bytes.
  ASSERT_EQ(block.size, 41u + 16u * 65535);
  // The header keeps the record size at byte 33, right after the name field, and the slot count at
  // byte 37.
  EXPECT_EQ(LoadU32(block.data + 37), 65535u);
  EXPECT_EQ(LoadU32(block.data + 33), 2u);
  // Slot n starts at 41 + 16 * (n - 1), which is 25 + 16 * n. The four values are id, type, size
  // and offset, and the offset is 0 because the empty slots before it take no room.
  EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(block.data) + 25 + 16 * 65535, 16)),
            Hex(U32(65535) + U32(9) + U32(2) + U32(0)));
}

TEST_F(SchemaTest, FieldIdAboveLimitChangesNothingOnExistingType) {
  ASSERT_EQ(Kelvo_CreateField(db(), "Pump", 1, 1, 4), 1u);
  const State before = Capture(object());
  // Cut to 16 bits, 65536 would become 0 and 0xFFFFFFFF would become 65535, both accepted ids, so
  // the check has to see the full value.
  EXPECT_EQ(Kelvo_CreateField(db(), "Pump", 65536, 1, 4), 0u);
  EXPECT_EQ(Kelvo_CreateField(db(), "Pump", 0xFFFFFFFF, 1, 4), 0u);
  EXPECT_EQ(Capture(object()), before);
}

// A refused id must not leave a new, empty type behind either (unlike id 0,
// which creates the type by design).
TEST_F(SchemaTest, FieldIdAboveLimitDoesNotCreateType) {
  EXPECT_EQ(Kelvo_CreateField(db(), "Ghost", 65536, 1, 4), 0u);
  EXPECT_EQ(object().TypeCount(), 0u);
  EXPECT_EQ(object().FindOrCreateType("Ghost", nullptr, false), nullptr);
}

// The record size and every field offset are u32: a field that takes the
// body past that must be refused, not wrap the record size to a few bytes.
TEST_F(SchemaTest, RecordSizeOverflowIsRefused) {
  ASSERT_EQ(Kelvo_CreateField(db(), "Big", 1, 1, 0xFFFFFFFF), 1u);
  // A field of size 0 still fits when the body is already full, since the sum stays at 0xFFFFFFFF.
  ASSERT_EQ(Kelvo_CreateField(db(), "Big", 3, 3, 0), 3u);
  const State before = Capture(object());
  EXPECT_EQ(Kelvo_CreateField(db(), "Big", 2, 2, 1), 0u);  // a new field
  EXPECT_EQ(Kelvo_CreateField(db(), "Big", 3, 3, 1), 0u);  // a resized one
  EXPECT_EQ(Capture(object()), before);

  // Redefining field 1 one byte smaller makes room for exactly one more byte: 0xFFFFFFFE + 1 =
  // 0xFFFFFFFF, the largest size allowed.
  ASSERT_EQ(Kelvo_CreateField(db(), "Big", 1, 1, 0xFFFFFFFE), 1u);
  EXPECT_EQ(Kelvo_CreateField(db(), "Big", 2, 2, 1), 2u);  // exactly fills u32
  EXPECT_EQ(LoadU32(object().TypeBlock(0).data + 33), 0xFFFFFFFFu);
}

TEST_F(SchemaTest, CreateFieldRefusesNullDatabase) {
  EXPECT_EQ(Kelvo_CreateField(nullptr, "Pump", 1, 1, 4), 0u);
}

// ---- Groups and records ------------------------------------------------------

// The type Pump of record size 12 (type index 1).
class RecordTest : public SchemaTest {
 protected:
  // A fatal failure in the base SetUp returns only from that function. The assertions here then
  // stop the test too, because a null database answers 0.
  void SetUp() override {
    SchemaTest::SetUp();
    ASSERT_EQ(Kelvo_CreateField(db(), "Pump", 3, 30, 4), 3u);
    ASSERT_EQ(Kelvo_CreateField(db(), "Pump", 1, 10, 8), 1u);
  }
};

TEST_F(RecordTest, RecordsAndGroupsLayOutByteForByte) {
  // A handle holds the record number in its high 16 bits and the group number in its low 16 bits,
  // both from 1. So 0x00010001 is record 1 of group 1, and 0x00020001 below is record 2 of the
  // same group.
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Pump", "Station"), 0x00010001u);
  ASSERT_EQ(object().GroupCount(), 1u);
  // 37 header bytes, then 4 bytes ahead of the record body, then the 12 bytes of the body.
  EXPECT_EQ(object().GroupBlock(0).size, 53u);
  EXPECT_EQ(GroupHex(0), Hex(GroupBlockBytes("Station", {{1, std::string(12, '\0')}})));
  EXPECT_EQ(Offsets(0), std::vector<uint32_t>({37}));

  EXPECT_EQ(Kelvo_CreateRecord(db(), "Pump", "Station"), 0x00020001u);
  EXPECT_EQ(Offsets(0), std::vector<uint32_t>({37, 53}));
  // Record numbers count per group: the first record of Yard is number 1 again, and Station then
  // goes on with 3.
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Pump", "Yard"), 0x00010002u);
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Pump", "Station"), 0x00030001u);

  ASSERT_EQ(object().GroupCount(), 2u);
  const std::string body(12, '\0');
  EXPECT_EQ(GroupHex(0), Hex(GroupBlockBytes("Station", {{1, body}, {1, body}, {1, body}})));
  EXPECT_EQ(GroupHex(1), Hex(GroupBlockBytes("Yard", {{1, body}})));
  // Each offset points at the 4 bytes before a body, so the step for this type is 4 + 12 = 16.
  EXPECT_EQ(Offsets(0), std::vector<uint32_t>({37, 53, 69}));
  EXPECT_EQ(Offsets(1), std::vector<uint32_t>({37}));
  // Creating records touches neither index.
  EXPECT_EQ(object().m_nameIndex.GetCount(), 0u);
  EXPECT_EQ(object().m_idIndex.GetCount(), 0u);
}

TEST_F(RecordTest, GroupMixesTypesAndEachRecordKeepsItsLength) {
  // The answer 0 is also what a refusal gives, so it is the first record below that proves the
  // type exists.
  ASSERT_EQ(Kelvo_CreateField(db(), "Marker", 0, 0, 0), 0u);  // record size 0
  ASSERT_EQ(Kelvo_CreateField(db(), "Valve", 1, 1, 2), 1u);
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Marker", "Station"), 0x00010001u);
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Valve", "Station"), 0x00020001u);
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Pump", "Station"), 0x00030001u);
  // A type grown after a record was made does not lengthen that record.
  ASSERT_EQ(Kelvo_CreateField(db(), "Valve", 2, 2, 3), 2u);
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Valve", "Station"), 0x00040001u);

  EXPECT_EQ(GroupHex(0), Hex(GroupBlockBytes("Station", {{2, ""},
                                                          {3, std::string(2, '\0')},
                                                          {1, std::string(12, '\0')},
                                                          {3, std::string(5, '\0')}})));
  // The steps are 4 plus the body length: 37 + 4 = 41, 41 + 4 + 2 = 47, 47 + 4 + 12 = 63. The last
  // record uses the grown size of 5, while the earlier Valve record keeps 2.
  EXPECT_EQ(Offsets(0), std::vector<uint32_t>({37, 41, 47, 63}));
}

TEST_F(RecordTest, FindOrCreateGroupReportsGroupNumber) {
  int number = 0;
  CMemFile* station = object().FindOrCreateGroup("Station", &number);
  ASSERT_NE(station, nullptr);
  EXPECT_EQ(number, 1);
  EXPECT_EQ(GroupHex(0), Hex(GroupBlockBytes("Station", {})));
  EXPECT_NE(object().FindOrCreateGroup("Yard", &number), nullptr);
  EXPECT_EQ(number, 2);
  // Finding a group again must return the same object, even after another group was added.
  EXPECT_EQ(object().FindOrCreateGroup("Station", &number), station);
  EXPECT_EQ(number, 1);
  EXPECT_EQ(object().GroupCount(), 2u);
  // Each new group gets its own empty list of record offsets, so the lists stay in step with the
  // groups.
  EXPECT_EQ(Capture(object()).offsets, std::vector<std::vector<uint32_t>>(2));
}

TEST_F(RecordTest, GroupNamesAreCaseSensitive) {
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Pump", "Station"), 0x00010001u);
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Pump", "station"), 0x00010002u);
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Pump", "Station"), 0x00020001u);
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Pump", ""), 0x00010003u);
  EXPECT_EQ(object().GroupCount(), 3u);
}

TEST_F(RecordTest, LongestGroupNameIsAccepted) {
  const std::string longest(32, 'G');
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Pump", longest.c_str()), 0x00010001u);
  EXPECT_EQ(GroupHex(0), Hex(GroupBlockBytes(longest, {{1, std::string(12, '\0')}})));
}

struct RecordRefusal {
  const char* name;
  const char* typeName;
  const char* groupName;
};

void PrintTo(const RecordRefusal& c, std::ostream* os) { *os << c.name; }

class RecordRefusalTest : public RecordTest,
                          public ::testing::WithParamInterface<RecordRefusal> {};

// One good record goes in first, so the comparison covers a group with content and the next new
// group must be number 2.
TEST_P(RecordRefusalTest, ChangesNothing) {
  ASSERT_EQ(Kelvo_CreateRecord(db(), "Pump", "Station"), 0x00010001u);
  const State before = Capture(object());
  EXPECT_EQ(Kelvo_CreateRecord(db(), GetParam().typeName, GetParam().groupName), 0u);
  EXPECT_EQ(Capture(object()), before);
  // A group named in a refused call was not created on the way.
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Pump", "Yard"), 0x00010002u);
}

// The cases keep only the pointer from c_str(), so this string must outlive them, which namespace
// scope ensures.
const std::string kName33(33, 'N');

// Each case has exactly one bad argument, so the refusal can have no other cause.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RecordRefusalTest,
    ::testing::Values(RecordRefusal{"UnknownType", "Valve", "Yard"},
                      RecordRefusal{"TypeNameDiffersInCase", "pump", "Yard"},
                      RecordRefusal{"NullType", nullptr, "Yard"},
                      RecordRefusal{"TypeNameTooLong", kName33.c_str(), "Yard"},
                      RecordRefusal{"NullGroup", "Pump", nullptr},
                      RecordRefusal{"GroupNameTooLong", "Pump", kName33.c_str()}),
    [](const ::testing::TestParamInfo<RecordRefusal>& info) { return info.param.name; });

// A record that cannot be placed (its offsets would pass 4 GiB) is refused
// before its group is made: the next new group still gets number 2, and a
// save has no empty group to write.
TEST_F(RecordTest, RecordThatCannotBePlacedCreatesNoGroup) {
  // The type itself is allowed, since its size fits in a u32. Only placing a record fails: 37 + 4
  // + 0xFFFFFFF0 passes the u32 range.
  ASSERT_EQ(Kelvo_CreateField(db(), "Huge", 1, 1, 0xFFFFFFF0), 1u);
  ASSERT_EQ(Kelvo_CreateRecord(db(), "Pump", "Station"), 0x00010001u);
  const State before = Capture(object());
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Huge", "Yard"), 0u);     // would be a new group
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Huge", "Station"), 0u);  // an existing one
  EXPECT_EQ(Capture(object()), before);
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Pump", "Yard"), 0x00010002u);
  // One byte past the limit, in a new group.
  ASSERT_EQ(Kelvo_CreateField(db(), "Edge", 1, 1, 0xFFFFFFFFu - 37 - 4 + 1), 1u);
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Edge", "Far"), 0u);
  EXPECT_EQ(object().GroupCount(), 2u);
}

TEST_F(RecordTest, CreateRecordRefusesNullDatabase) {
  EXPECT_EQ(Kelvo_CreateRecord(nullptr, "Pump", "Station"), 0u);
}

// The record number must fit the high half of a handle.
TEST_F(RecordTest, FullGroupRefusesRecordAndChangesNothing) {
  // With record size 0 each record takes only 4 bytes, so the test reaches the limit on the record
  // count long before any limit on size.
  ASSERT_EQ(Kelvo_CreateField(db(), "Tag", 0, 0, 0), 0u);
  RecordHandle last = 0;
  for (uint32_t i = 0; i < 65535; ++i) last = Kelvo_CreateRecord(db(), "Tag", "Full");
  ASSERT_EQ(last, 0xFFFF0001u);
  const State before = Capture(object());
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Tag", "Full"), 0u);
  // A type with a body is refused as well: the limit belongs to the group, not to the type.
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Pump", "Full"), 0u);
  EXPECT_EQ(Capture(object()), before);
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Tag", "Other"), 0x00010002u);
}

// The group number must fit the low half of a handle.
TEST_F(RecordTest, GroupBeyondLimitIsRefusedAndChangesNothing) {
  ASSERT_EQ(Kelvo_CreateField(db(), "Tag", 0, 0, 0), 0u);
  for (uint32_t g = 1; g <= 65535; ++g) {
    const std::string name = "g" + std::to_string(g);
    ASSERT_EQ(Kelvo_CreateRecord(db(), "Tag", name.c_str()), 0x00010000u | g) << name;
  }
  const State before = Capture(object());
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Tag", "one too many"), 0u);
  EXPECT_EQ(Capture(object()), before);
  // The offset lists must not gain an entry for the refused group, or they would no longer match
  // the groups by position.
  EXPECT_EQ(object().m_recordOffsets.size(), 65535u);
  // The groups that exist still take records.
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Tag", "g65535"), 0x0002FFFFu);
  EXPECT_EQ(Kelvo_CreateRecord(db(), "Tag", "g1"), 0x00020001u);
}

// ---- Loaded databases take no schema or records -------------------------------

TEST(LoadedSchemaTest, RefusesFieldsAndRecords) {
  // Declared before the databases, so it is destroyed after them.
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  OwnedDb build(Kelvo_CreateDatabase(UniqueName("loadschema").c_str()));
  ASSERT_EQ(Kelvo_CreateField(build.get(), "Pump", 2, 2, 8), 2u);
  RecordHandle h = Kelvo_CreateRecord(build.get(), "Pump", "Station");
  // Three bytes, the two letters and their zero, give the record content, so the comparison after
  // loading covers more than zeros.
  ASSERT_EQ(Kelvo_WriteRecord(build.get(), h, 2, "P1", 2, 3), 1);
  OwnedDb loaded(SaveAndOpen(build.get(), dir.File("schema.kdb")));
  ASSERT_TRUE(loaded);

  const State before = Capture(*loaded.object());
  // Loading must reproduce the blocks exactly. This also shows that the refusals below run on a
  // database that really holds a type and a group.
  EXPECT_EQ(before.types, Capture(*build.object()).types);
  EXPECT_EQ(before.groups, Capture(*build.object()).groups);
  // The four calls cover extending an existing type, adding a type, adding to an existing group
  // and adding a group. Each would succeed on a database still being built.
  EXPECT_EQ(Kelvo_CreateField(loaded.get(), "Pump", 3, 3, 4), 0u);
  EXPECT_EQ(Kelvo_CreateField(loaded.get(), "Valve", 1, 1, 4), 0u);
  EXPECT_EQ(Kelvo_CreateRecord(loaded.get(), "Pump", "Station"), 0u);
  EXPECT_EQ(Kelvo_CreateRecord(loaded.get(), "Pump", "Yard"), 0u);
  EXPECT_EQ(Capture(*loaded.object()), before);
}

}  // namespace
}  // namespace coretest
}  // namespace kelvo
