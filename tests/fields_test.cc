// Field access in both modes. Every case runs on a build-mode database and
// on the same database saved and opened again, since the two modes reach
// the bytes by different code.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "core_fixture.h"

namespace kelvo {
namespace coretest {
namespace {

// Type Pump (index 1): 1 ID u32, 2 name[16], 3 text[16], 4 empty[0],
//   (5 undefined), 6 class[8], 7 u32, 8 u16; body 50 bytes.
// Type Gauge (2): 2 name[16], 7 u32, 8 u64 (slots 1, 3-6 undefined).
// Type Valve (3): 1, 2, 7: fewer than 8 slots.
// Type Sparse (4): 2, 7, 9: slot 8 lies within the count but is empty.
//
// Station: A, B (Pump), C (Valve). Yard: D (Gauge), E (Sparse).
const RecordHandle kA = 0x00010001, kB = 0x00020001, kC = 0x00030001;
// The low half of a handle is the group number and the high half the record's number within that
// group, both counted from 1. So 0x00020002 is the second record of the second group, Yard.
const RecordHandle kD = 0x00010002, kE = 0x00020002;

// Each code in the plant is the type's number times 100 plus the field id, so field 3 of Pump has
// 103. A code passed with the wrong field or type therefore never matches by accident.
const uint32_t kPumpName = 102, kPumpText = 103, kPumpEmpty = 104, kPumpProxy = 107;
const uint32_t kPumpSource = 108;

// Returns void because the ASSERT macros leave the function with a plain return. That return does
// not stop the caller, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
void DefinePlant(DBHandle db) {
  struct Field {
    const char* type;
    uint32_t id, code, size;
  };
  static const Field fields[] = {
      {"Pump", 1, 101, 4},    {"Pump", 2, 102, 16},   {"Pump", 3, 103, 16},
      {"Pump", 4, 104, 0},    {"Pump", 6, 106, 8},    {"Pump", 7, 107, 4},
      {"Pump", 8, 108, 2},    {"Gauge", 2, 202, 16},  {"Gauge", 7, 207, 4},
      {"Gauge", 8, 208, 8},   {"Valve", 1, 301, 4},   {"Valve", 2, 302, 16},
      {"Valve", 7, 307, 4},   {"Sparse", 2, 402, 16}, {"Sparse", 7, 407, 4},
      {"Sparse", 9, 409, 4},
  };
  // The table's order matters: types are numbered as they first appear, which makes Pump type 1.
  // Going from field 4 to field 6 is what leaves Pump's slot 5 undefined.
  for (const Field& f : fields) ASSERT_EQ(Kelvo_CreateField(db, f.type, f.id, f.code, f.size), f.id);

  // Handles follow creation order, so these five calls must stay in step with the constants above.
  // Station has to be used before Yard to become group 1.
  ASSERT_EQ(Kelvo_CreateRecord(db, "Pump", "Station"), kA);
  ASSERT_EQ(Kelvo_CreateRecord(db, "Pump", "Station"), kB);
  ASSERT_EQ(Kelvo_CreateRecord(db, "Valve", "Station"), kC);
  ASSERT_EQ(Kelvo_CreateRecord(db, "Gauge", "Yard"), kD);
  ASSERT_EQ(Kelvo_CreateRecord(db, "Sparse", "Yard"), kE);

  // Every record named once, so that the database can be saved.
  ASSERT_EQ(WriteString(db, kA, 2, kPumpName, "PumpA"), 1);
  ASSERT_EQ(WriteString(db, kB, 2, kPumpName, "PumpB"), 1);
  ASSERT_EQ(WriteString(db, kC, 2, 302, "ValveC"), 1);
  ASSERT_EQ(WriteString(db, kD, 2, 202, "GaugeD"), 1);
  ASSERT_EQ(WriteString(db, kE, 2, 402, "SparseE"), 1);
  ASSERT_EQ(WriteString(db, kA, 3, kPumpText, "first pump"), 1);
  ASSERT_EQ(WriteString(db, kB, 3, kPumpText, "second pump"), 1);
  ASSERT_EQ(WriteBytes(db, kA, 1, 101, U32(1001)), 1);
  // The four bytes all differ, so the field-7 tests can recognise this value and tell it from
  // field 8's bytes or from an untouched buffer.
  ASSERT_EQ(WriteBytes(db, kA, 7, kPumpProxy, "\x11\x22\x33\x44"), 1);
}

// Runs each test once per mode. The plant is always made in build_; in loaded mode it is then
// saved and opened into loaded_, and db() picks the one under test. Tests that go through db() and
// object() thus need no mode check unless the expected result differs.
class FieldTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    build_.Reset(Kelvo_CreateDatabase(UniqueName("plant").c_str()));
    ASSERT_TRUE(build_);
    ASSERT_NO_FATAL_FAILURE(DefinePlant(build_.get()));
    if (GetParam() == Mode::kLoaded) {
      // build_ stays open and unchanged after the save, so loaded tests can still use it as a
      // reference copy of what was written to the file.
      loaded_.Reset(SaveAndOpen(build_.get(), dir_.File("plant.kdb")));
      ASSERT_TRUE(loaded_);
    }
  }

  bool build() const { return GetParam() == Mode::kBuild; }
  DBHandle db() const { return build() ? build_.get() : loaded_.get(); }
  CRecordDatabase& object() const { return *FromHandle(db()); }

  // Declared before the databases because members are destroyed in reverse order: the directory
  // outlives both databases that may use a file in it.
  TempDir dir_;
  OwnedDb build_;
  OwnedDb loaded_;
};

// Gives the suffix of each test's name. GoogleTest accepts only unique names made of letters,
// digits and underscores here.
std::string ModeParamName(const ::testing::TestParamInfo<Mode>& info) {
  return ModeName(info.param);
}

TEST_P(FieldTest, WriteChangesOnlyTheFieldsBytes) {
  const State before = Capture(object());
  ASSERT_EQ(WriteString(db(), kB, 3, kPumpText, "Compressor"), 1);
  State expected = before;
  // B starts at 91 (37 + 4 + 50); field 3 lies 20 bytes into its body.
  expected.groups[0].replace(91 + 4 + 20, 16, Padded("Compressor", 16));
  const State after = Capture(object());
  if (!build()) {
    // B's cell: one finished write more, and a write time.
    const std::size_t slot = kCellWords * 1;
    expected.offsets[0][slot + 1] += 1;
    EXPECT_NE(after.offsets[0][slot + 2] | after.offsets[0][slot + 3], 0u);
    expected.offsets[0][slot + 2] = after.offsets[0][slot + 2];
    expected.offsets[0][slot + 3] = after.offsets[0][slot + 3];
  }
  EXPECT_EQ(after, expected);
  EXPECT_EQ(ReadField(db(), kB, 3), Padded("Compressor", 16));
}

// In build mode only the given bytes are replaced: "Pump" covers the first four letters of
// "Compressor" and "ressor" stays, giving "Pumpressor". In loaded mode the rest of the 16 bytes is
// set to zero.
TEST_P(FieldTest, ShortWriteKeepsRestInBuildModeAndZeroesItWhenLoaded) {
  ASSERT_EQ(WriteString(db(), kB, 3, kPumpText, "Compressor"), 1);
  ASSERT_EQ(WriteBytes(db(), kB, 3, kPumpText, "Pump"), 1);
  EXPECT_EQ(ReadField(db(), kB, 3), Padded(build() ? "Pumpressor" : "Pump", 16));
}

// The zero-length case of the rule above: nothing is copied, so build mode keeps the old text
// while loaded mode clears all 16 bytes. A null data pointer is accepted as long as the length is
// 0.
TEST_P(FieldTest, ZeroLengthWriteLeavesFieldInBuildModeAndClearsItWhenLoaded) {
  ASSERT_EQ(Kelvo_WriteRecord(db(), kA, 3, "ignored", kPumpText, 0), 1);
  EXPECT_EQ(ReadField(db(), kA, 3), Padded(build() ? "first pump" : "", 16));
  ASSERT_EQ(Kelvo_WriteRecord(db(), kB, 3, nullptr, kPumpText, 0), 1);
  EXPECT_EQ(ReadField(db(), kB, 3), Padded(build() ? "second pump" : "", 16));
}

// A 16-byte field may be filled completely, so a reader cannot count on a closing zero. Field 4
// takes no room, which puts field 6 directly behind field 3 at body offset 36; a terminator
// written one byte too far would land there.
TEST_P(FieldTest, FullWidthWriteWithoutZeroByteIsStoredWhole) {
  const std::string full = "0123456789abcdef";
  ASSERT_EQ(WriteBytes(db(), kB, 3, kPumpText, full), 1);
  EXPECT_EQ(ReadField(db(), kB, 3), full);
  EXPECT_EQ(ReadField(db(), kB, 6), std::string(8, '\0'));  // the next field
}

// The first call returns 0 yet still stores size and type, which lets a caller ask for the size,
// allocate, and call again. On the second call size goes in as the capacity, while type is reset
// to prove that it is stored anew.
TEST_P(FieldTest, NullBufferLearnsSizeAndTypeThenReadSucceeds) {
  uint32_t type = 0, size = 0;
  EXPECT_EQ(Kelvo_ReadRecord(db(), kA, 3, nullptr, &type, &size), 0);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(type, kPumpText);
  std::vector<char> buffer(size, '\x7f');
  type = 0;
  EXPECT_EQ(Kelvo_ReadRecord(db(), kA, 3, buffer.data(), &type, &size), 1);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), Padded("first pump", 16));
  EXPECT_EQ(type, kPumpText);
  EXPECT_EQ(size, 16u);
}

// size is the capacity on entry and the field's size on return: 24 goes in, 16 comes out. The last
// 8 bytes of the buffer act as guards against copying up to the capacity.
TEST_P(FieldTest, ReadCopiesExactlyTheFieldSize) {
  char buffer[24];
  std::memset(buffer, '\x7f', sizeof buffer);
  uint32_t size = sizeof buffer;
  EXPECT_EQ(Kelvo_ReadRecord(db(), kA, 3, buffer, nullptr, &size), 1);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(std::string(buffer, 16), Padded("first pump", 16));
  EXPECT_EQ(std::string(buffer + 16, 8), std::string(8, '\x7f'));
}

TEST_P(FieldTest, ZeroSizeField) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  uint32_t type = 0;
  // No capacity is needed to copy nothing.
  EXPECT_EQ(Kelvo_ReadRecord(db(), kA, 4, buffer, &type, nullptr), 1);
  EXPECT_EQ(type, kPumpEmpty);
  EXPECT_EQ(std::string(buffer, 4), "xxxx");
  EXPECT_EQ(Kelvo_WriteRecord(db(), kA, 4, nullptr, kPumpEmpty, 0), 1);
  const State before = Capture(object());
  // One byte is already longer than a field of size 0, so the write is refused instead of being
  // cut to fit.
  EXPECT_EQ(Kelvo_WriteRecord(db(), kA, 4, "x", kPumpEmpty, 1), 0);
  EXPECT_EQ(Capture(object()), before);
}

// Both fields are 16 bytes wide, so the refused write can only come from the code. On reads type
// is output only: the 12345 passed in is ignored and overwritten.
TEST_P(FieldTest, ReadsDoNotLookAtTypesButWritesDo) {
  // Field 3 and field 2 of Pump have the same size; only the code differs.
  const State before = Capture(object());
  EXPECT_EQ(WriteString(db(), kA, 3, kPumpName, "wrong"), 0);
  EXPECT_EQ(Capture(object()), before);
  uint32_t type = 12345, size = 16;
  char buffer[16];
  EXPECT_EQ(Kelvo_ReadRecord(db(), kA, 3, buffer, &type, &size), 1);
  EXPECT_EQ(type, kPumpText);
}

// With no database the call fails before it stores anything, so type and size keep the caller's
// values. That differs from a buffer that is too small, where both are filled in.
TEST(FieldAccessTest, NullDatabaseIsRefused) {
  char buffer[16];
  uint32_t type = 1, size = sizeof buffer;
  EXPECT_EQ(Kelvo_ReadRecord(nullptr, kA, 3, buffer, &type, &size), 0);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(WriteString(nullptr, kA, 3, kPumpText, "x"), 0);
}

// ---- The field-7 rule ----------------------------------------------------------

struct ProxyCase {
  const char* name;
  RecordHandle handle;
  std::string fieldEight;  // written first when the type has a field 8
  uint32_t fieldEightType;
  uint32_t buildType;   // field 7's own type
  uint32_t loadedType;  // field 8's value
};

// GoogleTest names a suite after its fixture class, so the empty subclass gives these tests a
// suite of their own. It does not inherit the tests of FieldTest, and it needs its own
// instantiation below.
class FieldSevenTest : public FieldTest {};

// In loaded mode a read of field 7 reports field 8's value as the type, read as a little-endian
// number of at most four bytes: 05 01 gives 0x0105, which is 261. Where the type has no usable
// field 8 it reports 0. Build mode reports field 7's own code throughout.
TEST_P(FieldSevenTest, ReportsFieldEightOnlyWhenLoaded) {
  static const ProxyCase cases[] = {
      {"TwoByteFieldEight", kA, std::string("\x05\x01", 2), kPumpSource, kPumpProxy, 261},
      {"EightByteFieldEightCountsFirstFour", kD, "\x01\x02\x03\x04\x05\x06\x07\x08", 208, 207,
       0x04030201},
      {"NoSlotEight", kC, "", 0, 307, 0},
      {"EmptySlotEight", kE, "", 0, 407, 0},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Valve and Sparse have no field 8 to write to, so an empty value means the write is skipped.
    if (!c.fieldEight.empty()) {
      ASSERT_EQ(WriteBytes(db(), c.handle, 8, c.fieldEightType, c.fieldEight), 1);
    }
    char buffer[4] = {};
    uint32_t type = 0, size = sizeof buffer;
    EXPECT_EQ(Kelvo_ReadRecord(db(), c.handle, 7, buffer, &type, &size), 1);
    EXPECT_EQ(type, build() ? c.buildType : c.loadedType);
    EXPECT_EQ(size, 4u);
  }
}

// Only the reported type is borrowed from field 8. Size and capacity still follow field 7: a
// capacity of 2 would be enough for field 8 but is refused here, and the size comes back as 4.
TEST_P(FieldSevenTest, FieldSevensOwnDescriptorGovernsTheRest) {
  ASSERT_EQ(WriteBytes(db(), kA, 8, kPumpSource, std::string("\x05\x01", 2)), 1);
  char buffer[4] = {'x', 'x', 'x', 'x'};
  uint32_t type = 0, size = 2;
  EXPECT_EQ(Kelvo_ReadRecord(db(), kA, 7, buffer, &type, &size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(type, build() ? kPumpProxy : 261u);
  EXPECT_EQ(std::string(buffer, 4), "xxxx");
  EXPECT_EQ(ReadField(db(), kA, 7), "\x11\x22\x33\x44");
  // Field 8 itself reports its own type, and writes to 7 still test 7's type.
  type = 0;
  size = 2;
  EXPECT_EQ(Kelvo_ReadRecord(db(), kA, 8, buffer, &type, &size), 1);
  EXPECT_EQ(type, kPumpSource);
  EXPECT_EQ(WriteBytes(db(), kA, 7, kPumpProxy, "\x01\x02\x03\x04"), 1);
  // 261 is what a loaded read reports as field 7's type, but it cannot be passed back in a write;
  // that needs the field's own code, 107.
  EXPECT_EQ(WriteBytes(db(), kA, 7, 261, "\x01\x02\x03\x04"), 0);
}

// ---- Refusals ----------------------------------------------------------------

struct WriteRefusal {
  const char* name;
  RecordHandle handle;
  uint32_t fieldId;
  bool nullData;
  uint32_t type;
  uint32_t length;
};

// The plant has two groups, and Station has three records, so 0x00010003 names a missing group and
// 0x00040001 a missing record. Rows whose names end in FeedsNoIndex aim at fields 1 and 2, where a
// successful build-mode write would also add an index entry.
const WriteRefusal kWriteRefusals[] = {
    {"HandleZero", 0, 3, false, kPumpText, 4},
    {"GroupHalfZero", 0x00010000, 3, false, kPumpText, 4},
    {"RecordHalfZero", 0x00000001, 3, false, kPumpText, 4},
    {"GroupBeyondCount", 0x00010003, 3, false, kPumpText, 4},
    {"GroupMaximum", 0x0001FFFF, 3, false, kPumpText, 4},
    {"RecordBeyondCount", 0x00040001, 3, false, kPumpText, 4},
    {"RecordMaximum", 0xFFFF0001, 3, false, kPumpText, 4},
    {"FieldZero", kA, 0, false, 0, 0},
    {"FieldBeyondCount", kA, 9, false, 0, 0},
    {"FieldMaximum", kA, 0xFFFFFFFF, false, 0, 0},
    // An undefined slot holds type 0 and size 0: only its id tells it apart.
    {"UndefinedSlot", kA, 5, false, 0, 0},
    {"WrongType", kA, 3, false, kPumpText + 1, 4},
    {"TooLong", kA, 3, false, kPumpText, 17},
    {"NullDataWithLength", kA, 3, true, kPumpText, 1},
    {"NameTooLongFeedsNoIndex", kA, 2, false, kPumpName, 17},
    {"NameWrongTypeFeedsNoIndex", kA, 2, false, kPumpText, 4},
    {"IdWrongTypeFeedsNoIndex", kA, 1, false, 0, 4},
    {"IdOnTypeWithoutFieldOne", kD, 1, false, 101, 4},
};

struct ReadRefusal {
  const char* name;
  RecordHandle handle;
  uint32_t fieldId;
  bool nullBuffer;
  bool nullSize;
  uint32_t capacity;
  bool reports;  // size and type were already stored when the buffer failed
};

// Rows about the handle or field id have a buffer and capacity of 64 bytes, so the buffer cannot
// be the reason for refusal. Rows with reports set must all read field 3 of a Pump, since the test
// expects that field's code and size.
const ReadRefusal kReadRefusals[] = {
    {"HandleZero", 0, 3, false, false, 64, false},
    {"GroupHalfZero", 0x00010000, 3, false, false, 64, false},
    {"RecordHalfZero", 0x00000001, 3, false, false, 64, false},
    {"GroupBeyondCount", 0x00010003, 3, false, false, 64, false},
    {"GroupMaximum", 0x0001FFFF, 3, false, false, 64, false},
    {"RecordBeyondCount", 0x00040001, 3, false, false, 64, false},
    {"RecordMaximum", 0xFFFF0001, 3, false, false, 64, false},
    {"FieldZero", kA, 0, false, false, 64, false},
    {"FieldBeyondCount", kA, 9, false, false, 64, false},
    {"FieldMaximum", kA, 0xFFFFFFFF, false, false, 64, false},
    {"UndefinedSlot", kA, 5, false, false, 64, false},
    {"UndefinedSlotOnOtherType", kD, 1, false, false, 64, false},
    {"NullBuffer", kA, 3, true, false, 64, true},
    {"CapacityOneShort", kA, 3, false, false, 15, true},
    {"NullSizeIsNoCapacity", kA, 3, false, true, 0, true},
};

class FieldRefusalTest : public FieldTest {};

TEST_P(FieldRefusalTest, RefusedWriteChangesNothing) {
  // Longer than the largest length in the table, 17, so a write that was wrongly accepted would
  // still read within this string.
  const std::string data(64, 'w');
  for (const WriteRefusal& c : kWriteRefusals) {
    SCOPED_TRACE(c.name);
    const State before = Capture(object());
    EXPECT_EQ(Kelvo_WriteRecord(db(), c.handle, c.fieldId, c.nullData ? nullptr : data.data(),
                                c.type, c.length),
              0);
    EXPECT_EQ(Capture(object()), before);
  }
}

TEST_P(FieldRefusalTest, RefusedReadCopiesNothing) {
  const uint32_t kUntouched = 0xDEADBEEF;
  for (const ReadRefusal& c : kReadRefusals) {
    SCOPED_TRACE(c.name);
    const State before = Capture(object());
    std::vector<char> buffer(64, '\x5a');
    // The marker value shows whether type was stored at all; a stored 0 would be told apart from
    // no store.
    uint32_t type = kUntouched, size = c.capacity;
    EXPECT_EQ(Kelvo_ReadRecord(db(), c.handle, c.fieldId, c.nullBuffer ? nullptr : buffer.data(),
                               &type, c.nullSize ? nullptr : &size),
              0);
    EXPECT_EQ(buffer, std::vector<char>(64, '\x5a'));
    EXPECT_EQ(type, c.reports ? kPumpText : kUntouched);
    if (!c.nullSize) {
      EXPECT_EQ(size, c.reports ? 16u : c.capacity);
    }
    EXPECT_EQ(Capture(object()), before);
  }
}

// ---- Indexes -----------------------------------------------------------------

class BuildIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Reset(Kelvo_CreateDatabase(UniqueName("feed").c_str()));
    ASSERT_NO_FATAL_FAILURE(DefinePlant(db_.get()));
    // This fourth Pump has neither a name nor an id yet, so its first write to field 1 or 2 shows
    // up as a new index entry.
    fresh_ = Kelvo_CreateRecord(db_.get(), "Pump", "Station");
    ASSERT_EQ(fresh_, 0x00040001u);
  }
  DBHandle db() const { return db_.get(); }
  uint32_t names() const { return db_.object()->m_nameIndex.GetCount(); }
  uint32_t ids() const { return db_.object()->m_idIndex.GetCount(); }

  OwnedDb db_;
  RecordHandle fresh_ = 0;
};

// The length limits what is stored, not what is indexed. With length 3 the field holds "Pum" while
// the key is "Pumpkin", read up to its zero byte, so a build-mode name write needs a
// zero-terminated string whatever the length says.
TEST_F(BuildIndexTest, NameKeyIsTheWholeStringAtData) {
  const uint32_t before = names();
  ASSERT_EQ(Kelvo_WriteRecord(db(), fresh_, 2, "Pumpkin", kPumpName, 3), 1);
  EXPECT_EQ(ReadField(db(), fresh_, 2), Padded("Pum", 16));
  EXPECT_EQ(names(), before + 1);
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), "Pumpkin", 0), fresh_);
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), "Pum", 0), 0u);
}

// The same split for ids: length 2 stores only 78 56, but the key is taken from four bytes at
// data, giving 0x12345678. The caller must provide four readable bytes even for a shorter write.
TEST_F(BuildIndexTest, IdKeyIsTheFirstFourBytesAtData) {
  const uint32_t before = ids();
  ASSERT_EQ(Kelvo_WriteRecord(db(), fresh_, 1, "\x78\x56\x34\x12", 101, 2), 1);
  EXPECT_EQ(ReadField(db(), fresh_, 1), std::string("\x78\x56\0\0", 4));
  EXPECT_EQ(ids(), before + 1);
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), nullptr, 0x12345678), fresh_);
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), nullptr, 0x5678), 0u);
}

// Indexing depends on the data pointer, not on the length. The writes of "Ghost" and 7 store no
// bytes yet add a key each, while the null writes that follow add none, so both counts rise by
// exactly one.
TEST_F(BuildIndexTest, ZeroLengthWriteStillFeedsIndexButNullDataDoesNot) {
  const uint32_t namesBefore = names(), idsBefore = ids();
  ASSERT_EQ(Kelvo_WriteRecord(db(), fresh_, 2, "Ghost", kPumpName, 0), 1);
  ASSERT_EQ(Kelvo_WriteRecord(db(), fresh_, 1, "\x07\0\0\0", 101, 0), 1);
  EXPECT_EQ(ReadField(db(), fresh_, 2), std::string(16, '\0'));
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), "Ghost", 0), fresh_);
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), nullptr, 7), fresh_);
  ASSERT_EQ(Kelvo_WriteRecord(db(), fresh_, 2, nullptr, kPumpName, 0), 1);
  ASSERT_EQ(Kelvo_WriteRecord(db(), fresh_, 1, nullptr, 101, 0), 1);
  EXPECT_EQ(names(), namesBefore + 1);
  EXPECT_EQ(ids(), idsBefore + 1);
}

TEST_F(BuildIndexTest, OtherFieldsFeedNoIndex) {
  const uint32_t namesBefore = names(), idsBefore = ids();
  ASSERT_EQ(WriteString(db(), fresh_, 3, kPumpText, "Pumpkin"), 1);
  ASSERT_EQ(WriteBytes(db(), fresh_, 7, kPumpProxy, U32(77)), 1);
  EXPECT_EQ(names(), namesBefore);
  EXPECT_EQ(ids(), idsBefore);
}

class LoadedFieldTest : public FieldTest {};

// In loaded mode the indexes keep the keys they had at opening. After the rename, B is still found
// as "PumpB" although its field now reads "Renamed", and neither the new name nor the new id finds
// anything.
TEST_P(LoadedFieldTest, WritesFeedNoIndex) {
  const State before = Capture(object());
  ASSERT_EQ(WriteString(db(), kB, 2, kPumpName, "Renamed"), 1);
  ASSERT_EQ(WriteBytes(db(), kB, 1, 101, U32(4242)), 1);
  const State after = Capture(object());
  EXPECT_EQ(after.nameCount, before.nameCount);
  EXPECT_EQ(after.idCount, before.idCount);
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), "Renamed", 4242), 0u);
  EXPECT_EQ(Kelvo_GetRecordHandle(db(), "PumpB", 0), kB);
}

// ---- Records older than their type -----------------------------------------

// T1 was made when Tank had 12 bytes of body, T2 at 16, T3 at 20:
//   T1: 1 u32, 2 [8]          T2: 1 u32, 2 [8], 3 u32
//   then field 2 grows to 12, so 2 lies at 4..16 and 3 at 16..20.
class OldRecordTest : public FieldTest {
 protected:
  // Replaces the plant with its own database and does not call the base SetUp. Creating records
  // between the field changes is the point: each keeps the body size its type had at that moment.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    build_.Reset(Kelvo_CreateDatabase(UniqueName("old").c_str()));
    DBHandle b = build_.get();
    ASSERT_EQ(Kelvo_CreateField(b, "Tank", 1, 1, 4), 1u);
    ASSERT_EQ(Kelvo_CreateField(b, "Tank", 2, 2, 8), 2u);
    ASSERT_EQ(Kelvo_CreateRecord(b, "Tank", "Farm"), kT1);
    ASSERT_EQ(WriteString(b, kT1, 2, 2, "T1"), 1);
    ASSERT_EQ(WriteBytes(b, kT1, 1, 1, U32(0x01010101)), 1);
    ASSERT_EQ(Kelvo_CreateField(b, "Tank", 3, 3, 4), 3u);
    ASSERT_EQ(Kelvo_CreateRecord(b, "Tank", "Farm"), kT2);
    ASSERT_EQ(WriteString(b, kT2, 2, 2, "T2"), 1);
    ASSERT_EQ(WriteBytes(b, kT2, 3, 3, U32(0xCAFEBABE)), 1);
    // Creating field 2 again with a larger size moves field 3 from offset 12 to 16 for the whole
    // type, while the bytes already in T1 and T2 stay where they are.
    ASSERT_EQ(Kelvo_CreateField(b, "Tank", 2, 2, 12), 2u);
    ASSERT_EQ(Kelvo_CreateRecord(b, "Tank", "Farm"), kT3);
    ASSERT_EQ(WriteString(b, kT3, 2, 2, "T3"), 1);
    if (!build()) {
      loaded_.Reset(SaveAndOpen(b, dir_.File("old.kdb")));
      ASSERT_TRUE(loaded_);
    }
  }

  static constexpr RecordHandle kT1 = 0x00010001, kT2 = 0x00020001, kT3 = 0x00030001;
};

// Fields are found by the type's current layout but must fit the record's own body. For T2, field
// 2 now covers 4..16 and so returns its 8 name bytes plus the old field 3, while the new field 3
// at 16..20 lies past its 16-byte body.
TEST_P(OldRecordTest, FieldsBeyondARecordsBodyAreRefused) {
  struct Access {
    RecordHandle handle;
    uint32_t fieldId;
    std::string expected;  // kRefused when it lies beyond the body
  };
  const Access accesses[] = {
      {kT1, 1, U32(0x01010101)},
      {kT1, 2, kRefused},  // partly beyond: 4..16 of 12
      {kT1, 3, kRefused},  // wholly beyond
      // Within T2's own body, even though the layout moved under it.
      {kT2, 2, Padded("T2", 8) + U32(0xCAFEBABE)},
      {kT2, 3, kRefused},
      {kT3, 2, Padded("T3", 12)},
      {kT3, 3, U32(0)},
  };
  for (const Access& a : accesses) {
    SCOPED_TRACE(testing::Message() << std::hex << a.handle << " field " << a.fieldId);
    EXPECT_EQ(ReadField(db(), a.handle, a.fieldId), a.expected);
    if (a.expected != kRefused) continue;
    const State before = Capture(object());
    uint32_t type = 0xDEADBEEF, size = 0;
    EXPECT_EQ(Kelvo_ReadRecord(db(), a.handle, a.fieldId, nullptr, &type, &size), 0);
    EXPECT_EQ(type, 0xDEADBEEF);
    // The field id doubles as the type code, since Tank's codes equal its ids. One byte at offset
    // 4 would fit in T1, yet it is refused: the whole field has to lie in the body, not just the
    // bytes written.
    EXPECT_EQ(WriteBytes(db(), a.handle, a.fieldId, a.fieldId, "\xEE"), 0);
    EXPECT_EQ(Kelvo_WriteRecord(db(), a.handle, a.fieldId, nullptr, a.fieldId, 0), 0);
    EXPECT_EQ(Capture(object()), before);
  }
}

// ---- Loaded memory is untrusted ----------------------------------------------

// The record area, which any process of the user may write, is read once
// at open into a private view: damage done to it through one database
// shows in the next one opened on the area.
struct AreaDamage {
  const char* name;
  std::function<void(CRecordDatabase&)> apply;
  RecordHandle handle;
  uint32_t fieldId;
  RecordHandle intact;  // a record of the group that is still there
};

uint8_t* StationHead(CRecordDatabase& db) { return db.GroupBlock(0).data; }
CellHeader& Cell(CRecordDatabase& db, RecordHandle h) { return *CellOf(db, h); }

const AreaDamage kAreaDamages[] = {
    {"RecordCountBeyondOffsetList",
     [](CRecordDatabase& db) { StoreU32(StationHead(db) + 33, 0xFFFFFFFF); }, 0x00040001, 3, kC},
    {"RecordCountBelowHandle", [](CRecordDatabase& db) { StoreU32(StationHead(db) + 33, 1); }, kB,
     3, kA},
    // Station's records differ in type: each one's type word counts.
    {"TypeIndexZero", [](CRecordDatabase& db) { Cell(db, kA).typeIndex = 0; }, kA, 3, kC},
    {"TypeIndexBeyondTypes", [](CRecordDatabase& db) { Cell(db, kA).typeIndex = 5; }, kA, 3, kC},
    {"TypeIndexMaximum", [](CRecordDatabase& db) { Cell(db, kA).typeIndex = 0xFFFFFFFF; }, kA, 3,
     kC},
};

TEST_P(LoadedFieldTest, DamagedAreaIsReadOnceAtOpen) {
  for (const AreaDamage& d : kAreaDamages) {
    SCOPED_TRACE(d.name);
    OwnedDb through(Kelvo_OpenDatabase(dir_.File("plant.kdb").c_str()));
    ASSERT_TRUE(through);
    const std::string intact = ReadField(through.get(), d.handle, kPumpText);
    const State untouched = Capture(*through.object());
    const GroupEntry head = *through.object()->m_area.Group(0).entry;
    const CellHeader cell = Cell(*through.object(), kA);
    d.apply(*through.object());
    {
      OwnedDb reopened(Kelvo_OpenDatabase(dir_.File("plant.kdb").c_str()));
      ASSERT_TRUE(reopened);
      const State before = Capture(*reopened.object());
      EXPECT_EQ(ReadField(reopened.get(), d.handle, d.fieldId), kRefused);
      uint32_t type = 0xDEADBEEF, size = 0;
      EXPECT_EQ(Kelvo_ReadRecord(reopened.get(), d.handle, d.fieldId, nullptr, &type, &size), 0);
      EXPECT_EQ(type, 0xDEADBEEF);
      EXPECT_EQ(WriteBytes(reopened.get(), d.handle, d.fieldId, kPumpText, "x"), 0);
      EXPECT_EQ(Capture(*reopened.object()), before);
      // The other records of the group are there as before.
      EXPECT_EQ(ReadField(reopened.get(), d.intact, 2),
                ReadField(through.get(), d.intact, 2));
      EXPECT_NE(ReadField(reopened.get(), d.intact, 2), kRefused);
    }
    // What the first database read at its open still holds for it.
    EXPECT_EQ(ReadField(through.get(), d.handle, kPumpText), intact);
    *through.object()->m_area.Group(0).entry = head;
    Cell(*through.object(), kA) = cell;
    EXPECT_EQ(Capture(*through.object()), untouched);
  }
}

// The type blocks come from the opener's own file: a file whose blocks hold
// a field that does not fit its records gives a refusal for that field.
// Each case is a copy of the plant under another name (so that it fills an
// area of its own) with its Pump block patched.
const uint32_t kPumpSlot3 = 25 + 16 * 3;
const uint32_t kPumpSlot8 = 25 + 16 * 8;

struct TypeDamage {
  const char* name;
  uint32_t at;  // in the Pump block
  std::vector<uint32_t> words;
  uint32_t fieldId;
};

const TypeDamage kTypeDamages[] = {
    {"FieldCountBeyondSlots", 37, {0xFFFFFFFF}, 1000},
    {"FieldOffsetBeyondBody", kPumpSlot3 + 12, {0xFFFFFFF0}, 3},
    {"FieldOffsetPlusSizeWraps", kPumpSlot3 + 8, {0x20, 0xFFFFFFF0}, 3},
    {"FieldSizeMaximum", kPumpSlot3 + 8, {0xFFFFFFFF}, 3},
    {"FieldReachesIntoNextRecord", kPumpSlot3 + 8, {40}, 3},
};

// A copy of the saved plant whose Pump block has `words` at `at`.
std::string PatchedPlant(const TempDir& dir, const std::string& copy, uint32_t at,
                         const std::vector<uint32_t>& words) {
  std::ifstream in(dir.File("plant.kdb"), std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes[0] ^= 0x20;  // another database name: another record area
  const uint32_t typeTable = LoadU32(bytes.data() + 41);
  const uint32_t pump = typeTable + LoadU32(bytes.data() + typeTable + 8);
  for (std::size_t i = 0; i < words.size(); ++i) {
    StoreU32(&bytes[pump + at + 4 * i], words[i]);
  }
  const std::string path = dir.File(copy);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

TEST_P(LoadedFieldTest, DamagedTypeBlocksAreRefused) {
  for (const TypeDamage& d : kTypeDamages) {
    SCOPED_TRACE(d.name);
    OwnedDb db(Kelvo_OpenDatabase(PatchedPlant(dir_, std::string(d.name) + ".kdb", d.at,
                                               d.words)
                                      .c_str()));
    ASSERT_TRUE(db);
    const State before = Capture(*db.object());
    EXPECT_EQ(ReadField(db.get(), kA, d.fieldId), kRefused);
    uint32_t type = 0xDEADBEEF, size = 0;
    EXPECT_EQ(Kelvo_ReadRecord(db.get(), kA, d.fieldId, nullptr, &type, &size), 0);
    EXPECT_EQ(WriteBytes(db.get(), kA, d.fieldId, kPumpText, "x"), 0);
    EXPECT_EQ(Capture(*db.object()), before);
    // The rest of the record is there.
    EXPECT_EQ(ReadField(db.get(), kA, 2), Padded("PumpA", 16));
  }
}

TEST_P(LoadedFieldTest, FieldEightOutsideTheRecordReportsNoBytesOfIt) {
  struct Case {
    const char* name;
    uint32_t size, offset;
  };
  // Field 8 sits at 48..50, the end of A's body; B's cell follows.
  const Case cases[] = {
      {"OffsetBeyondBody", 2, 0xFFFFFFF0},
      {"OffsetPlusSizeWraps", 0x20, 0xFFFFFFF0},
      {"SizeReachesNextRecord", 4, 48},
      {"SizeMaximum", 0xFFFFFFFF, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedDb db(Kelvo_OpenDatabase(
        PatchedPlant(dir_, std::string(c.name) + ".kdb", kPumpSlot8 + 8, {c.size, c.offset})
            .c_str()));
    ASSERT_TRUE(db);
    char buffer[4] = {};
    uint32_t type = 0xDEADBEEF, size = sizeof buffer;
    EXPECT_EQ(Kelvo_ReadRecord(db.get(), kA, 7, buffer, &type, &size), 1);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(std::string(buffer, 4), "\x11\x22\x33\x44");
  }
}

const auto kBothModes = ::testing::Values(Mode::kBuild, Mode::kLoaded);
INSTANTIATE_TEST_SUITE_P(Modes, FieldTest, kBothModes, ModeParamName);
INSTANTIATE_TEST_SUITE_P(Modes, FieldSevenTest, kBothModes, ModeParamName);
INSTANTIATE_TEST_SUITE_P(Modes, FieldRefusalTest, kBothModes, ModeParamName);
INSTANTIATE_TEST_SUITE_P(Modes, OldRecordTest, kBothModes, ModeParamName);
// Loaded mode only: these tests reach into m_loadedGroups and m_loadedTypes or expect results that
// hold just for an opened database.
INSTANTIATE_TEST_SUITE_P(Modes, LoadedFieldTest, ::testing::Values(Mode::kLoaded),
                         ModeParamName);

}  // namespace
}  // namespace coretest
}  // namespace kelvo
