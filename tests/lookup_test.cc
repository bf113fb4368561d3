// Finding records by name or ID, and reading a record's ID and name back,
// in both modes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"

namespace kelvo {
namespace coretest {
namespace {

// Shelf holds one record of each type, every one named once:
//   Pump 1001, Valve 1002, Zero 0   Item: 1 u32, 2 name[16]
//   Wide (ID key 7)                 Wide: 1 u64
//   Narrow 0x1234                   Narrow: 1 u16
//   Long 3003                       Long: 2 name[65]
//   a 64-byte name, 4004            Full: 2 name[64]
const RecordHandle kPump = 0x00010001, kValve = 0x00020001, kZero = 0x00030001;
// The high half counts the records in order of creation and the low half is 1 throughout, so these
// constants hold only while DefineShelf creates the records in the same order.
const RecordHandle kWide = 0x00040001, kNarrow = 0x00050001, kLong = 0x00060001;
const RecordHandle kFull = 0x00070001;
const std::string kFullName(64, 'f');

// Returns void because the ASSERT macros leave the function with a plain return. The caller has to
// check for a fatal failure itself.
void DefineShelf(DBHandle db) {
  struct Field {
    const char* type;
    uint32_t id, size;
  };
  static const Field fields[] = {
      {"Item", 1, 4}, {"Item", 2, 16}, {"Wide", 1, 8},  {"Wide", 2, 16}, {"Narrow", 1, 2},
      {"Narrow", 2, 16}, {"Long", 1, 4}, {"Long", 2, 65}, {"Full", 1, 4}, {"Full", 2, 64},
  };
  // The field's ID also serves as its type code, which is why the later writes pass the same
  // number twice.
  for (const Field& f : fields) ASSERT_EQ(Kelvo_CreateField(db, f.type, f.id, f.id, f.size), f.id);
  // This order fixes the handles: the fourth entry, Wide, becomes 0x00040001.
  const char* types[] = {"Item", "Item", "Item", "Wide", "Narrow", "Long", "Full"};
  for (const char* type : types) ASSERT_NE(Kelvo_CreateRecord(db, type, "Shelf"), 0u);

  ASSERT_EQ(WriteString(db, kPump, 2, 2, "Pump"), 1);
  ASSERT_EQ(WriteString(db, kValve, 2, 2, "Valve"), 1);
  ASSERT_EQ(WriteString(db, kZero, 2, 2, "Zero"), 1);
  ASSERT_EQ(WriteString(db, kWide, 2, 2, "Wide"), 1);
  ASSERT_EQ(WriteString(db, kNarrow, 2, 2, "Narrow"), 1);
  ASSERT_EQ(WriteString(db, kLong, 2, 2, "Long"), 1);
  // All 64 bytes, no zero byte stored; the index key still ends at the zero.
  ASSERT_EQ(Kelvo_WriteRecord(db, kFull, 2, kFullName.c_str(), 2, 64), 1);

  ASSERT_EQ(WriteBytes(db, kPump, 1, 1, U32(1001)), 1);
  ASSERT_EQ(WriteBytes(db, kValve, 1, 1, U32(1002)), 1);
  ASSERT_EQ(WriteBytes(db, kZero, 1, 1, U32(0)), 1);
  // Eight bytes whose low half is 7. The index finds the record under 7, while reading its ID into
  // four bytes fails.
  ASSERT_EQ(WriteBytes(db, kWide, 1, 1, U32(7) + U32(0)), 1);
  // Only the first two bytes are passed. Read as a little-endian number, 34 12 is 0x1234.
  ASSERT_EQ(Kelvo_WriteRecord(db, kNarrow, 1, "\x34\x12\0\0", 1, 2), 1);
  ASSERT_EQ(WriteBytes(db, kLong, 1, 1, U32(3003)), 1);
  ASSERT_EQ(WriteBytes(db, kFull, 1, 1, U32(4004)), 1);
}

// Runs each test once on the database being built and once on the same content saved and opened
// again, so both modes must give the same answers.
class LookupTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    build_.Reset(Kelvo_CreateDatabase(UniqueName("shelf").c_str()));
    ASSERT_TRUE(build_);
    // A failed ASSERT inside DefineShelf leaves only that function; this wrapper makes SetUp stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(DefineShelf(build_.get()));
    if (GetParam() == Mode::kLoaded) {
      loaded_.Reset(SaveAndOpen(build_.get(), dir_.File("shelf.kdb")));
      ASSERT_TRUE(loaded_);
    }
  }
  DBHandle db() const { return GetParam() == Mode::kBuild ? build_.get() : loaded_.get(); }

  TempDir dir_;
  OwnedDb build_;
  OwnedDb loaded_;
};

// All seven records have a name and none was renamed, so here the number of name entries equals
// the number of records.
TEST_P(LookupTest, CountIsTheNumberOfNameEntries) {
  EXPECT_EQ(Kelvo_GetRecordCount(db()), 7u);
  EXPECT_EQ(Kelvo_GetRecordCount(nullptr), 0u);
}

TEST_P(LookupTest, GetRecordHandle) {
  struct Case {
    const char* name;
    uint32_t id;
    RecordHandle expected;
  };
  const Case cases[] = {
      {nullptr, 0, 0},
      {"Pump", 0, kPump},
      {"PUMP", 0, kPump},
      {"pUmP", 0, kPump},
      {"Narrow", 0, kNarrow},
      {kFullName.c_str(), 0, kFull},
      {nullptr, 1002, kValve},
      {nullptr, 7, kWide},
      {"Nobody", 1002, kValve},  // no such name: the ID decides
      {"Pump", 1002, kPump},     // a name found wins over the ID
      {"Nobody", 0, 0},
      {nullptr, 9999, 0},
      {"Pum", 0, 0},
      {"Zero", 0, kZero},
      {nullptr, 0, 0},  // ID 0 is "no ID", although Zero has it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.name ? c.name : "(null)") << " / " << c.id);
    EXPECT_EQ(Kelvo_GetRecordHandle(db(), c.name, c.id), c.expected);
  }
  EXPECT_EQ(Kelvo_GetRecordHandle(nullptr, "Pump", 1001), 0u);
}

// A result of 0 has several meanings: the record's ID really is 0, the name is unknown or null, or
// field 1 is too wide to read.
TEST_P(LookupTest, GetRecordID) {
  struct Case {
    const char* name;
    uint32_t expected;
  };
  const Case cases[] = {
      {"Pump", 1001},  {"VALVE", 1002}, {"Zero", 0},
      {"Wide", 0},  // an 8-byte field 1 does not fit the 4-byte read
      {"Narrow", 0x1234},  {"Nobody", 0}, {nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(Kelvo_GetRecordID(db(), c.name), c.expected);
  }
  EXPECT_EQ(Kelvo_GetRecordID(nullptr, "Pump"), 0u);
}

TEST_P(LookupTest, GetRecordName) {
  struct Case {
    uint32_t id;
    uint32_t bufferSize;
    std::string expected;  // empty: refused
  };
  // The buffer must hold the name and its zero: "Pump" needs 5 bytes, so 4 is refused, and the
  // 64-byte name needs 65.
  const Case cases[] = {
      {1001, 33, "Pump"},
      {1001, 5, "Pump"},  // exactly the name and its zero
      {1001, 4, ""},
      {1001, 0, ""},
      {0, 33, "Zero"},  // ID 0 is searched here
      {0x1234, 33, "Narrow"},
      {9999, 33, ""},
      {3003, 100, ""},  // field 2 wider than the 64-byte read
      {4004, 65, kFullName},
      {4004, 64, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " into " << c.bufferSize);
    // Guard bytes after the buffer show any write beyond bufferSize.
    std::vector<char> buffer(c.bufferSize + 8, '\x5a');
    const int result = Kelvo_GetRecordName(db(), c.id, buffer.data(), c.bufferSize);
    EXPECT_EQ(result, c.expected.empty() ? 0 : 1);
    // The expected picture is the name, zeros up to bufferSize, then the untouched guard. For 1001
    // into 33 that is 4 letters, 29 zeros and 8 guard bytes; a refused call must still leave the
    // whole buffer zero.
    std::vector<char> expected(c.bufferSize, '\0');
    std::copy(c.expected.begin(), c.expected.end(), expected.begin());
    expected.resize(c.bufferSize + 8, '\x5a');
    // Built from ranges, the strings compare every byte and do not end at the first zero.
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()),
              std::string(expected.begin(), expected.end()));
  }
}

TEST_P(LookupTest, GetRecordNameWithoutBufferOrDatabase) {
  EXPECT_EQ(Kelvo_GetRecordName(db(), 1001, nullptr, 33), 0);
  char buffer[8];
  // The filler makes the clearing visible: even with a null database the call must set the whole
  // buffer to zero before it returns 0.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(Kelvo_GetRecordName(nullptr, 1001, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));
}

// The ID and name come from the record as it is now, not from the indexes.
TEST_P(LookupTest, IdAndNameAreReadFromTheRecord) {
  ASSERT_EQ(WriteBytes(db(), kPump, 1, 1, U32(5005)), 1);
  ASSERT_EQ(WriteString(db(), kPump, 2, 2, "Bilge"), 1);
  // The old name still leads to the record through the index, but the ID returned is the 5005 just
  // written.
  EXPECT_EQ(Kelvo_GetRecordID(db(), "Pump"), 5005u);
  char name[33];
  EXPECT_EQ(Kelvo_GetRecordName(db(), 1001, name, sizeof name), 1);
  EXPECT_STREQ(name, "Bilge");
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), "Pump", 0), kPump);
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), nullptr, 1001), kPump);
}

INSTANTIATE_TEST_SUITE_P(Modes, LookupTest, ::testing::Values(Mode::kBuild, Mode::kLoaded),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return ModeName(info.param);
                         });

// ---- Build mode: the indexes grow with every write of fields 1 and 2 ----------

class BuildLookupTest : public ::testing::Test {
 protected:
  // Defines only the two indexed fields and creates no record, so each test decides which index
  // entries exist and in what order they are added.
  void SetUp() override {
    db_.Reset(Kelvo_CreateDatabase(UniqueName("grow").c_str()));
    ASSERT_TRUE(db_);
    ASSERT_EQ(Kelvo_CreateField(db(), "Item", 1, 1, 4), 1u);
    ASSERT_EQ(Kelvo_CreateField(db(), "Item", 2, 2, 16), 2u);
  }
  DBHandle db() const { return db_.get(); }
  OwnedDb db_;
};

TEST_F(BuildLookupTest, NewDatabaseFindsNothing) {
  EXPECT_EQ(Kelvo_GetRecordCount(db()), 0u);
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), "Pump", 1), 0u);
  EXPECT_EQ(Kelvo_GetRecordID(db(), "Pump"), 0u);
  char name[33];
  EXPECT_EQ(Kelvo_GetRecordName(db(), 0, name, sizeof name), 0);
}

// The count follows the name index, so a record that has only an ID does not add to it. Asking for
// its name succeeds with an empty string, unlike an unknown ID, which gives 0.
TEST_F(BuildLookupTest, UnnamedRecordIsNotCounted) {
  const RecordHandle h = Kelvo_CreateRecord(db(), "Item", "Shelf");
  ASSERT_EQ(WriteBytes(db(), h, 1, 1, U32(1)), 1);
  EXPECT_EQ(Kelvo_GetRecordCount(db()), 0u);
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), nullptr, 1), h);
  char name[33];
  EXPECT_EQ(Kelvo_GetRecordName(db(), 1, name, sizeof name), 1);
  EXPECT_STREQ(name, "");
}

// A write of field 2 adds an index entry and leaves the older one in place. One record therefore
// counts twice and answers to both names, while reading its name gives the latest.
TEST_F(BuildLookupTest, RenamedRecordKeepsBothNames) {
  const RecordHandle h = Kelvo_CreateRecord(db(), "Item", "Shelf");
  ASSERT_EQ(WriteBytes(db(), h, 1, 1, U32(42)), 1);
  ASSERT_EQ(WriteString(db(), h, 2, 2, "Pump"), 1);
  ASSERT_EQ(WriteString(db(), h, 2, 2, "Valve"), 1);
  EXPECT_EQ(Kelvo_GetRecordCount(db()), 2u);
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), "Pump", 0), h);
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), "valve", 0), h);
  char name[33];
  EXPECT_EQ(Kelvo_GetRecordName(db(), 42, name, sizeof name), 1);
  EXPECT_STREQ(name, "Valve");
}

// The ID index also keeps the old key, so 5 and 6 both reach the record, while the field itself
// holds only 6.
TEST_F(BuildLookupTest, RewrittenIdKeepsBothIds) {
  const RecordHandle h = Kelvo_CreateRecord(db(), "Item", "Shelf");
  ASSERT_EQ(WriteString(db(), h, 2, 2, "Pump"), 1);
  ASSERT_EQ(WriteBytes(db(), h, 1, 1, U32(5)), 1);
  ASSERT_EQ(WriteBytes(db(), h, 1, 1, U32(6)), 1);
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), nullptr, 5), h);
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), nullptr, 6), h);
  EXPECT_EQ(Kelvo_GetRecordID(db(), "Pump"), 6u);
}

// The failed search for "Valve" comes before that name is written. Whatever a search prepares for
// later ones must not hide names added afterwards, nor lose those already there.
TEST_F(BuildLookupTest, NameIsFoundOnceAddedAfterEarlierLookups) {
  const RecordHandle a = Kelvo_CreateRecord(db(), "Item", "Shelf");
  const RecordHandle b = Kelvo_CreateRecord(db(), "Item", "Shelf");
  ASSERT_EQ(WriteString(db(), a, 2, 2, "Pump"), 1);
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), "Valve", 0), 0u);
  ASSERT_EQ(WriteString(db(), b, 2, 2, "Valve"), 1);
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), "Valve", 0), b);
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), "Pump", 0), a);
}

}  // namespace
}  // namespace coretest
}  // namespace kelvo
