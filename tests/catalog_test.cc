// Groups by number, record types and their fields, asked of a database in
// either mode: the answers, the refusals, name buffers cleared and never
// overrun, and damaged files and record areas that must give 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "store/format.h"

namespace kelvo {
namespace coretest {
namespace {

struct FieldRow {
  const char* type;
  uint32_t id, code, size;
};

// Pump is defined in id order; Sparse out of order, with gaps and a field of
// 0 bytes; Bare has no field at all.
const FieldRow kFields[] = {
    {"Pump", 1, 1, 4},    {"Pump", 2, 2, 24},     {"Pump", 3, 3, 4},   {"Pump", 7, 77, 4},
    {"Pump", 8, 8, 2},    {"Sparse", 9, 90, 8},   {"Sparse", 5, 50, 0}, {"Sparse", 2, 2, 16},
    {"Bare", 0, 0, 0},
};

// What each type defines, by type number: id -> {code, size, offset}.
struct Defined {
  uint32_t code, size, offset;
  bool operator==(const Defined& o) const {
    return code == o.code && size == o.size && offset == o.offset;
  }
};
struct TypeRow {
  const char* name;
  uint32_t maxFieldId;
  std::map<uint32_t, Defined> fields;
};
const TypeRow kTypes[] = {
    {"Pump",
     8,
     {{1, {1, 4, 0}}, {2, {2, 24, 4}}, {3, {3, 4, 28}}, {7, {77, 4, 32}}, {8, {8, 2, 36}}}},
    {"Sparse", 9, {{2, {2, 16, 0}}, {5, {50, 0, 16}}, {9, {90, 8, 16}}}},
    {"Bare", 0, {}},
};

const std::string kLongGroup(32, 'g');
// Groups in the order their first record creates them: numbers 1, 2, 3.
const std::vector<std::string> kGroups = {"Line1", "Line2", kLongGroup};

void PrintTo(const Defined& d, std::ostream* os) {
  *os << "{code " << d.code << ", size " << d.size << ", offset " << d.offset << "}";
}

void DefineAndFill(DBHandle db) {
  for (const FieldRow& f : kFields) {
    ASSERT_EQ(Kelvo_CreateField(db, f.type, f.id, f.code, f.size), f.id) << f.type << " " << f.id;
  }
  // Two lines with the same pump names (saved without complaint), and a
  // sparse record in the third group.
  for (const std::string& group : {kGroups[0], kGroups[1]}) {
    for (const char* pump : {"Pump-A", "Pump-B"}) {
      RecordHandle h = Kelvo_CreateRecord(db, "Pump", group.c_str());
      ASSERT_NE(h, 0u);
      ASSERT_EQ(WriteString(db, h, 2, 2, pump), 1);
    }
  }
  RecordHandle sparse = Kelvo_CreateRecord(db, "Sparse", kLongGroup.c_str());
  ASSERT_EQ(sparse, MakeHandle(1, 3));
  ASSERT_EQ(WriteString(db, sparse, 2, 2, "S-1"), 1);
}

class CatalogTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    build_.Reset(Kelvo_CreateDatabase(UniqueName("intro").c_str()));
    ASSERT_TRUE(build_);
    ASSERT_NO_FATAL_FAILURE(DefineAndFill(build_.get()));
    if (GetParam() == Mode::kLoaded) {
      loaded_.Reset(SaveAndOpen(build_.get(), dir_.File("intro.kelvo")));
      ASSERT_TRUE(loaded_);
    }
  }
  DBHandle db() const { return GetParam() == Mode::kBuild ? build_.get() : loaded_.get(); }

  TempDir dir_;
  OwnedDb build_;
  OwnedDb loaded_;
};

std::string ModeParamName(const ::testing::TestParamInfo<Mode>& info) {
  return ModeName(info.param);
}

// A name call into a buffer of `size` bytes followed by guard bytes: the
// result, the buffer's text, and whether everything past `size` was left
// alone and, on a refusal, everything inside it cleared.
struct NameResult {
  int result;
  std::string text;
  bool bufferKept;
};
template <class Call>
NameResult CallWithBuffer(uint32_t size, Call call) {
  std::vector<char> buffer(size + 16, '\x5a');
  NameResult r;
  r.result = call(buffer.data(), size);
  r.text = std::string(buffer.data(), strnlen(buffer.data(), size));
  r.bufferKept = true;
  for (std::size_t i = size; i < buffer.size(); ++i) r.bufferKept &= buffer[i] == '\x5a';
  for (uint32_t i = r.result ? uint32_t(r.text.size()) : 0; i < size; ++i) {
    r.bufferKept &= buffer[i] == 0;
  }
  return r;
}

std::string GroupNameOf(DBHandle db, uint32_t group, uint32_t size = 33) {
  NameResult r = CallWithBuffer(size, [&](char* b, uint32_t n) {
    return Kelvo_GetGroupNameOf(db, group, b, n);
  });
  EXPECT_TRUE(r.bufferKept) << "group " << group;
  return r.result ? r.text : kRefused;
}

std::string TypeName(DBHandle db, uint32_t type, uint32_t size = 33) {
  NameResult r = CallWithBuffer(size, [&](char* b, uint32_t n) {
    return Kelvo_GetTypeName(db, type, b, n);
  });
  EXPECT_TRUE(r.bufferKept) << "type " << type;
  return r.result ? r.text : kRefused;
}

// Every field id the type could name, with its answer; undefined ones are
// left out.
std::map<uint32_t, Defined> FieldsOf(DBHandle db, uint32_t type) {
  std::map<uint32_t, Defined> fields;
  uint32_t limit = Kelvo_GetMaxFieldID(db, type);
  for (uint32_t id = 0; id <= limit + 2; ++id) {
    Defined d = {7, 7, 7};
    if (Kelvo_GetFieldInfo(db, type, id, &d.code, &d.size, &d.offset)) {
      fields[id] = d;
    } else {
      EXPECT_EQ(d, (Defined{0, 0, 0})) << "type " << type << " field " << id << " not cleared";
    }
  }
  return fields;
}

TEST_P(CatalogTest, TypesAndTheirFieldsByNumber) {
  ASSERT_EQ(Kelvo_GetTypeCount(db()), std::size(kTypes));
  for (uint32_t t = 1; t <= std::size(kTypes); ++t) {
    const TypeRow& expected = kTypes[t - 1];
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(TypeName(db(), t), expected.name);
    EXPECT_EQ(Kelvo_GetMaxFieldID(db(), t), expected.maxFieldId);
    EXPECT_EQ(FieldsOf(db(), t), expected.fields);
  }
  for (uint32_t t : {0u, 4u, 0xFFFFFFFFu}) {
    EXPECT_EQ(TypeName(db(), t), kRefused) << t;
    EXPECT_EQ(Kelvo_GetMaxFieldID(db(), t), 0u) << t;
    EXPECT_EQ(Kelvo_GetFieldInfo(db(), t, 1, nullptr, nullptr, nullptr), 0) << t;
  }
  // Any of the three answers may be left out.
  uint32_t size = 0;
  EXPECT_EQ(Kelvo_GetFieldInfo(db(), 1, 2, nullptr, &size, nullptr), 1);
  EXPECT_EQ(size, 24u);
}

TEST_P(CatalogTest, GroupsByNameAndByNumber) {
  for (uint32_t g = 1; g <= kGroups.size(); ++g) {
    EXPECT_EQ(Kelvo_GetGroupNumber(db(), kGroups[g - 1].c_str()), g);
    EXPECT_EQ(GroupNameOf(db(), g), kGroups[g - 1]);
  }
  // Group names match exactly, whole and in letter case.
  for (const std::string& name :
       std::vector<std::string>{"line1", "Line", "Line12", "", std::string(33, 'g')}) {
    EXPECT_EQ(Kelvo_GetGroupNumber(db(), name.c_str()), 0u) << name;
  }
  EXPECT_EQ(Kelvo_GetGroupNumber(db(), nullptr), 0u);
  for (uint32_t g : {0u, 4u, 0x10001u, 0xFFFFFFFFu}) EXPECT_EQ(GroupNameOf(db(), g), kRefused) << g;
}

TEST_P(CatalogTest, NamesFitTheBufferWithTheirZeroOrClearIt) {
  struct Case {
    uint32_t size;
    bool fits;
  };
  // "Line1" takes 6 bytes with its zero; the 32-character name 33.
  for (const Case& c : {Case{0, false}, Case{1, false}, Case{5, false}, Case{6, true},
                        Case{33, true}, Case{100, true}}) {
    EXPECT_EQ(GroupNameOf(db(), 1, c.size), c.fits ? "Line1" : kRefused) << c.size;
    EXPECT_EQ(TypeName(db(), 1, c.size), c.size >= 5 ? "Pump" : kRefused) << c.size;
  }
  EXPECT_EQ(GroupNameOf(db(), 3, 32), kRefused);
  EXPECT_EQ(GroupNameOf(db(), 3, 33), kLongGroup);
  EXPECT_EQ(Kelvo_GetGroupNameOf(db(), 1, nullptr, 33), 0);
  EXPECT_EQ(Kelvo_GetTypeName(db(), 1, nullptr, 33), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, CatalogTest, ::testing::Values(Mode::kBuild, Mode::kLoaded),
                         ModeParamName);

TEST(CatalogHandleTest, ABadHandleGetsZeroAndClearedAnswers) {
  DBHandle closed = Kelvo_CreateDatabase(UniqueName("intro-closed").c_str());
  ASSERT_EQ(Kelvo_CreateField(closed, "T", 1, 1, 4), 1u);
  DBHandle kept = closed;
  ASSERT_EQ(Kelvo_CloseDatabase(&closed), 1);
  for (DBHandle db : {DBHandle(nullptr), kept, reinterpret_cast<DBHandle>(uintptr_t(0x12345))}) {
    EXPECT_EQ(Kelvo_GetGroupNumber(db, "G"), 0u);
    EXPECT_EQ(GroupNameOf(db, 1), kRefused);
    EXPECT_EQ(Kelvo_GetTypeCount(db), 0u);
    EXPECT_EQ(TypeName(db, 1), kRefused);
    EXPECT_EQ(Kelvo_GetMaxFieldID(db, 1), 0u);
    uint32_t code = 9, size = 9, offset = 9;
    EXPECT_EQ(Kelvo_GetFieldInfo(db, 1, 1, &code, &size, &offset), 0);
    EXPECT_EQ(code + size + offset, 0u);
  }
}

// ---- Damaged files and areas ------------------------------------------------

// Where block `i` of the packed table whose offset the header holds at
// `headerField` starts in the file.
uint32_t BlockStart(const std::string& file, uint32_t headerField, uint32_t i) {
  uint32_t table = LoadU32(file.data() + headerField);
  return table + LoadU32(file.data() + table + kTableHeaderSize + 4 * i);
}

class DamagedCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    OwnedDb build(Kelvo_CreateDatabase(UniqueName("intro-damaged").c_str()));
    ASSERT_TRUE(build);
    ASSERT_NO_FATAL_FAILURE(DefineAndFill(build.get()));
    ASSERT_EQ(Kelvo_SaveDatabase(build.get(), dir_.File("saved.kelvo").c_str()), 1);
    std::ifstream in(dir_.File("saved.kelvo"), std::ios::binary);
    file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_GT(file_.size(), kHeaderSize);
  }

  // Opens the patched bytes as a file of their own (the saved one is
  // read-only, and hidden on Windows).
  DBHandle Open(const std::string& bytes) {
    std::string path = dir_.File("damaged" + std::to_string(++opened_) + ".kelvo");
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return Kelvo_OpenDatabase(path.c_str());
  }

  TempDir dir_;
  std::string file_;
  int opened_ = 0;
};

TEST_F(DamagedCatalogTest, NamesWithoutZeroAndCountsPastTheBlockGiveZero) {
  std::string bytes = file_;
  const uint32_t pump = BlockStart(bytes, kHeaderTypeTableOffset, 0);
  bytes.replace(pump, kNameBytes, std::string(kNameBytes, 'T'));
  StoreU32(&bytes[pump + kTypeFieldCount], 0xFFFFFFFF);
  // Field 3's slot claims to be field 4's.
  StoreU32(&bytes[pump + FieldDescOffset(3) + kDescId], 4);
  const uint32_t line2 = BlockStart(bytes, kHeaderGroupTableOffset, 1);
  bytes.replace(line2, kNameBytes, std::string(kNameBytes, 'x'));

  OwnedDb db(Open(bytes));
  ASSERT_TRUE(db);
  EXPECT_EQ(TypeName(db.get(), 1), kRefused);
  // The count is believed as far as the block has slots: 8 of them.
  EXPECT_EQ(Kelvo_GetMaxFieldID(db.get(), 1), 8u);
  std::map<uint32_t, Defined> fields = kTypes[0].fields;
  fields.erase(3);
  EXPECT_EQ(FieldsOf(db.get(), 1), fields);
  EXPECT_EQ(Kelvo_GetFieldInfo(db.get(), 1, 0xFFFFFFFF, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(TypeName(db.get(), 2), "Sparse");

  EXPECT_EQ(GroupNameOf(db.get(), 2), kRefused);
  EXPECT_EQ(Kelvo_GetGroupNumber(db.get(), "Line2"), 0u);
  EXPECT_EQ(Kelvo_GetGroupNumber(db.get(), std::string(32, 'x').c_str()), 0u);
  EXPECT_EQ(Kelvo_GetGroupNumber(db.get(), kLongGroup.c_str()), 3u);
}

TEST_F(DamagedCatalogTest, ATypeBlockShorterThanItsHeaderDescribesNothing) {
  std::string bytes = file_;
  // Type 2 starts 20 bytes into type 1, which keeps only those 20.
  const uint32_t table = LoadU32(bytes.data() + kHeaderTypeTableOffset);
  const uint32_t first = LoadU32(bytes.data() + table + kTableHeaderSize);
  StoreU32(&bytes[table + kTableHeaderSize + 4], first + 20);

  OwnedDb db(Open(bytes));
  ASSERT_TRUE(db);
  EXPECT_EQ(Kelvo_GetTypeCount(db.get()), 3u);
  EXPECT_EQ(TypeName(db.get(), 1), kRefused);
  EXPECT_EQ(Kelvo_GetMaxFieldID(db.get(), 1), 0u);
  EXPECT_TRUE(FieldsOf(db.get(), 1).empty());
  // What type 2's bytes now say is garbage, but read within its block.
  FieldsOf(db.get(), 2);
  EXPECT_EQ(TypeName(db.get(), 3), "Bare");
}

TEST_F(DamagedCatalogTest, AGroupNameChangedInTheAreaIsReadOnceAndBounded) {
  OwnedDb db(Open(file_));
  ASSERT_TRUE(db);
  // Any process of the user may write the shared group names.
  uint8_t* name = FromHandle(db.get())->GroupBlock(0).data;
  std::memset(name, 'x', kNameBytes);
  EXPECT_EQ(GroupNameOf(db.get(), 1), kRefused);
  EXPECT_EQ(Kelvo_GetGroupNumber(db.get(), "Line1"), 0u);
  std::memcpy(name, "Line9", 6);
  EXPECT_EQ(GroupNameOf(db.get(), 1), "Line9");
  EXPECT_EQ(Kelvo_GetGroupNumber(db.get(), "Line9"), 1u);
  EXPECT_EQ(Kelvo_GetGroupNumber(db.get(), "Line2"), 2u);
}

}  // namespace
}  // namespace coretest
}  // namespace kelvo
