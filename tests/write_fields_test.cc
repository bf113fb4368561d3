// Kelvo_WriteFields: several fields of one record as one write, in both
// modes; every refusal changes nothing; a reader in another process never
// sees part of such a write. And Kelvo_GetDatabaseName.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/kelvo.h"
#include "support/child_process.h"
#include "support/owned_db.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace {

using testsupport::Child;
using testsupport::OwnedDb;
using testsupport::TempDir;
using testsupport::UniqueDatabaseName;

// Type "Pump": 1 the ID (u32), 2 the name (16 bytes), 3 to 5 u32 values of
// type code 3, 6 eight bytes of type code 4.
const uint32_t kValue = 3, kWide = 4;

void DefinePump(DBHandle db) {
  ASSERT_EQ(Kelvo_CreateField(db, "Pump", 1, 1, 4), 1u);
  ASSERT_EQ(Kelvo_CreateField(db, "Pump", 2, 2, 16), 2u);
  for (uint32_t f = 3; f <= 5; ++f) ASSERT_EQ(Kelvo_CreateField(db, "Pump", f, kValue, 4), f);
  ASSERT_EQ(Kelvo_CreateField(db, "Pump", 6, kWide, 8), 6u);
}

// The record's whole body, as one moment left it.
std::vector<uint8_t> Body(DBHandle db, RecordHandle h, uint64_t* version = nullptr) {
  std::vector<uint8_t> body(64);
  uint32_t size = 64;
  uint64_t v = 0;
  if (!Kelvo_ReadRecordSnapshot(db, h, body.data(), &size, &v)) return {};
  body.resize(size);
  if (version) *version = v;
  return body;
}

uint32_t U32At(const std::vector<uint8_t>& body, std::size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, body.data() + offset, 4);
  return v;
}

// Offsets of the fields in a Pump's body.
const std::size_t kAt3 = 20, kAt4 = 24, kAt5 = 28, kAt6 = 32;

class WriteFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.File("pumps.kelvo");
    name_ = UniqueDatabaseName("w", "fields");
    OwnedDb build(Kelvo_CreateDatabase(name_.c_str()));
    ASSERT_TRUE(build);
    DefinePump(build.get());
    for (uint32_t i = 1; i <= 2; ++i) {
      RecordHandle h = Kelvo_CreateRecord(build.get(), "Pump", "Intake");
      ASSERT_NE(h, 0u);
      std::string name = "P-" + std::to_string(i);
      ASSERT_EQ(Kelvo_WriteRecord(build.get(), h, 1, &i, 1, 4), 1);
      ASSERT_EQ(Kelvo_WriteRecord(build.get(), h, 2, name.c_str(), 2, uint32_t(name.size() + 1)),
                1);
      const uint32_t start = 100 * i;
      ASSERT_EQ(Kelvo_WriteRecord(build.get(), h, 3, &start, kValue, 4), 1);
      handles_.push_back(h);
    }
    ASSERT_EQ(Kelvo_SaveDatabase(build.get(), path_.c_str()), 1);
  }

  TempDir dir_;
  std::string path_, name_;
  std::vector<RecordHandle> handles_;
};

TEST_F(WriteFieldsTest, LoadedWriteIsOneVersionOneTimeOneChange) {
  OwnedDb db(Kelvo_OpenDatabase(path_.c_str()));
  ASSERT_TRUE(db);
  const RecordHandle h = handles_[0];
  uint64_t group = 0, before = 0, version = 0, time = 0;
  ASSERT_EQ(Kelvo_GetGroupVersion(db.get(), 1, &group), 1);
  ASSERT_EQ(Kelvo_GetRecordVersion(db.get(), h, &before, &time), 1);
  ASSERT_EQ(time, 0u);

  const uint32_t three = 1450, four = 7;
  const uint16_t five = 0xBEEF;  // a shorter write: the rest of field 5 becomes zero
  const KelvoFieldValue fields[] = {
      {4, kValue, 4, &four}, {3, kValue, 4, &three}, {5, kValue, 2, &five}};
  ASSERT_EQ(Kelvo_WriteFields(db.get(), h, fields, 3), 1);

  const std::vector<uint8_t> body = Body(db.get(), h, &version);
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(U32At(body, kAt3), 1450u);
  EXPECT_EQ(U32At(body, kAt4), 7u);
  EXPECT_EQ(U32At(body, kAt5), 0xBEEFu);
  EXPECT_EQ(version, before + 1) << "one write, one version step";
  ASSERT_EQ(Kelvo_GetRecordVersion(db.get(), h, &version, &time), 1);
  EXPECT_NE(time, 0u);
  uint64_t groupAfter = 0;
  ASSERT_EQ(Kelvo_GetGroupVersion(db.get(), 1, &groupAfter), 1);
  EXPECT_NE(groupAfter, group) << "the change feed was not told";
  uint64_t other = 0;
  ASSERT_EQ(Kelvo_GetRecordVersion(db.get(), handles_[1], &other, nullptr), 1);
  EXPECT_EQ(other, 0u) << "another record was counted as written";
}

// Each call is refused as a whole: the record's bytes, its version and the
// group's change version stay as they were, in either mode.
TEST_F(WriteFieldsTest, AnyFieldRefusedRefusesTheWholeCallInBothModes) {
  const uint32_t v = 9;
  const uint64_t wide = 1;
  struct Case {
    const char* what;
    std::vector<KelvoFieldValue> fields;
    RecordHandle handle;  // 0: the first record
  };
  const Case cases[] = {
      {"a wrong type code", {{3, kValue, 4, &v}, {4, kWide, 4, &v}}, 0},
      {"longer than the field", {{3, kValue, 4, &v}, {5, kValue, 5, &wide}}, 0},
      {"a field the type lacks", {{3, kValue, 4, &v}, {7, kValue, 4, &v}}, 0},
      {"field 0", {{0, kValue, 4, &v}, {3, kValue, 4, &v}}, 0},
      {"a field given twice", {{3, kValue, 4, &v}, {4, kValue, 4, &v}, {3, kValue, 4, &v}}, 0},
      {"no data for a length", {{3, kValue, 4, &v}, {4, kValue, 4, nullptr}}, 0},
      {"no such record", {{3, kValue, 4, &v}}, 0x00090001},
      {"no fields", {}, 0},
  };
  for (bool loaded : {false, true}) {
    OwnedDb db(loaded ? Kelvo_OpenDatabase(path_.c_str()) : Kelvo_CreateDatabase("Build"));
    ASSERT_TRUE(db);
    RecordHandle first = handles_[0];
    if (!loaded) {
      DefinePump(db.get());
      first = Kelvo_CreateRecord(db.get(), "Pump", "G");
      ASSERT_NE(first, 0u);
    }
    uint64_t group = 0;
    if (loaded) {
      ASSERT_EQ(Kelvo_GetGroupVersion(db.get(), 1, &group), 1);
    }
    uint64_t version = 0;
    const std::vector<uint8_t> before = Body(db.get(), first, &version);
    ASSERT_FALSE(before.empty());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (loaded ? ", loaded" : ", build mode"));
      EXPECT_EQ(Kelvo_WriteFields(db.get(), c.handle ? c.handle : first, c.fields.data(),
                                  uint32_t(c.fields.size())),
                0);
      uint64_t now = 0;
      EXPECT_EQ(Body(db.get(), first, &now), before);
      EXPECT_EQ(now, version);
      if (loaded) {
        uint64_t groupNow = 0;
        ASSERT_EQ(Kelvo_GetGroupVersion(db.get(), 1, &groupNow), 1);
        EXPECT_EQ(groupNow, group) << "a refused call was noted as a change";
      }
    }
    const KelvoFieldValue one{3, kValue, 4, &v};
    EXPECT_EQ(Kelvo_WriteFields(db.get(), first, nullptr, 1), 0);
    EXPECT_EQ(Kelvo_WriteFields(nullptr, first, &one, 1), 0);
    EXPECT_EQ(Body(db.get(), first), before);
  }
}

// Build mode keeps each field's bytes past its length and feeds the indexes
// from fields 1 and 2, as single writes do: the saved file finds the record
// by both keys.
TEST_F(WriteFieldsTest, BuildModeKeepsTheRestAndFeedsTheIndexes) {
  const std::string name = UniqueDatabaseName("w", "build");
  const std::string path = dir_.File("built.kelvo");
  {
    OwnedDb db(Kelvo_CreateDatabase(name.c_str()));
    ASSERT_TRUE(db);
    DefinePump(db.get());
    const RecordHandle h = Kelvo_CreateRecord(db.get(), "Pump", "G");
    const uint64_t all = ~uint64_t(0);
    ASSERT_EQ(Kelvo_WriteRecord(db.get(), h, 6, &all, kWide, 8), 1);
    const uint32_t id = 4242, speed = 1480;
    const uint16_t low = 0;
    const KelvoFieldValue fields[] = {{2, 2, 7, "Tür 3"},  // 6 bytes and the zero
                                      {1, 1, 4, &id},
                                      {3, kValue, 4, &speed},
                                      {6, kWide, 2, &low}};
    ASSERT_EQ(Kelvo_WriteFields(db.get(), h, fields, 4), 1);
    const std::vector<uint8_t> body = Body(db.get(), h);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(U32At(body, kAt3), 1480u);
    EXPECT_EQ(std::vector<uint8_t>(body.begin() + kAt6, body.end()),
              std::vector<uint8_t>({0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
    ASSERT_EQ(Kelvo_SaveDatabase(db.get(), path.c_str()), 1);
  }
  OwnedDb loaded(Kelvo_OpenDatabase(path.c_str()));
  ASSERT_TRUE(loaded);
  const RecordHandle byName = Kelvo_GetRecordHandle(loaded.get(), "tür 3", 0);
  EXPECT_NE(byName, 0u);
  EXPECT_EQ(Kelvo_GetRecordHandle(loaded.get(), nullptr, 4242), byName);
}

// Loaded writes of fields 1 and 2 change the bytes only: the saved keys
// still find the record, the new ones nothing.
TEST_F(WriteFieldsTest, LoadedKeysStayTheSavedOnes) {
  OwnedDb db(Kelvo_OpenDatabase(path_.c_str()));
  ASSERT_TRUE(db);
  const uint32_t id = 77;
  const KelvoFieldValue fields[] = {{1, 1, 4, &id}, {2, 2, 4, "Q-1"}};
  ASSERT_EQ(Kelvo_WriteFields(db.get(), handles_[0], fields, 2), 1);
  EXPECT_EQ(Kelvo_GetRecordHandle(db.get(), "P-1", 0), handles_[0]);
  EXPECT_EQ(Kelvo_GetRecordHandle(db.get(), nullptr, 1), handles_[0]);
  EXPECT_EQ(Kelvo_GetRecordHandle(db.get(), "Q-1", 77), 0u);
}

// Another process writes fields 3 to 5 together, each write giving all
// three its own count; every snapshot read here meanwhile must show them
// equal to each other and to the version (one step per write). Three
// single writes per round would show mixed rounds and three steps each.
TEST_F(WriteFieldsTest, ReaderInAnotherProcessNeverSeesPartOfAWrite) {
  OwnedDb db(Kelvo_OpenDatabase(path_.c_str()));
  ASSERT_TRUE(db);
  const RecordHandle h = handles_[1];
  const uint32_t zero = 0;
  const KelvoFieldValue clear[] = {{3, kValue, 4, &zero}};
  ASSERT_EQ(Kelvo_WriteFields(db.get(), h, clear, 1), 1);  // now version 1, fields 0 0 0
  ASSERT_EQ(Body(db.get(), h)[kAt3], 0);
  const uint64_t kWrites = 200000;
  Child writer("fields_child",
               {"write", path_, std::to_string(h), std::to_string(kWrites), "3", "4", "5"});
  ASSERT_EQ(writer.ReadLine(), "writing");
  uint64_t reads = 0, mixed = 0, versions = 0, last = 0;
  std::string firstMixed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (last < kWrites + 1 && std::chrono::steady_clock::now() < deadline) {
    uint64_t version = 0;
    const std::vector<uint8_t> body = Body(db.get(), h, &version);
    if (body.empty()) continue;  // held past the longest wait: a busy machine
    ++reads;
    const uint32_t a = U32At(body, kAt3), b = U32At(body, kAt4), c = U32At(body, kAt5);
    // Version 1 is the clearing write; the writer's n-th write is version n + 1.
    if (a != b || b != c || a + 1 != version) {
      if (mixed++ == 0) {
        firstMixed = std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) +
                     " at version " + std::to_string(version);
      }
    }
    versions += version != last;
    last = version;
  }
  EXPECT_EQ(writer.ReadLine(), "wrote " + std::to_string(kWrites) + " 0");
  EXPECT_TRUE(writer.Finish());
  EXPECT_EQ(mixed, 0u) << "of " << reads << " reads; the first: " << firstMixed;
  EXPECT_EQ(last, kWrites + 1) << "the reads ended before the writer did";
  EXPECT_GT(versions, 1u) << "no read fell between the writes";
}

// A writer stopped inside the call, its first field written, holds the
// record: readers wait and give up rather than see the half-made write.
TEST_F(WriteFieldsTest, WriterStoppedInsideTheCallShowsNothingOfIt) {
  OwnedDb db(Kelvo_OpenDatabase(path_.c_str()));
  ASSERT_TRUE(db);
  const RecordHandle h = handles_[0];
  Child paused("fields_child", {"pause", path_, std::to_string(h), "99", "3", "4", "5"});
  ASSERT_EQ(paused.ReadLine(), "paused");
  // Field 3, the first written, is not to be seen either.
  uint32_t value = 0, size = 4;
  EXPECT_EQ(Kelvo_ReadRecord(db.get(), h, 3, &value, nullptr, &size), 0);
  paused.Kill();
  EXPECT_FALSE(Body(db.get(), h).empty()) << "the dead writer's record stays held";
}

TEST(DatabaseNameTest, BothModesAndBufferSizes) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string name = UniqueDatabaseName("w", "name");
  const std::string path = dir.File("named.kelvo");
  OwnedDb build(Kelvo_CreateDatabase(name.c_str()));
  ASSERT_TRUE(build);
  ASSERT_EQ(Kelvo_CreateField(build.get(), "T", 2, 2, 8), 2u);
  const RecordHandle h = Kelvo_CreateRecord(build.get(), "T", "G");
  ASSERT_EQ(Kelvo_WriteRecord(build.get(), h, 2, "r", 2, 2), 1);
  ASSERT_EQ(Kelvo_SaveDatabase(build.get(), path.c_str()), 1);
  OwnedDb loaded(Kelvo_OpenDatabase(path.c_str()));
  ASSERT_TRUE(loaded);
  for (DBHandle db : {build.get(), loaded.get()}) {
    char buffer[40];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(Kelvo_GetDatabaseName(db, buffer, sizeof buffer), 1);
    EXPECT_EQ(std::string(buffer), name);
    // Too small by the zero: cleared, and nothing past the size touched.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(Kelvo_GetDatabaseName(db, buffer, uint32_t(name.size())), 0);
    EXPECT_EQ(std::string(buffer, name.size()), std::string(name.size(), '\0'));
    EXPECT_EQ(buffer[name.size()], 'x');
    EXPECT_EQ(Kelvo_GetDatabaseName(db, nullptr, 40), 0);
  }
  char buffer[33];
  EXPECT_EQ(Kelvo_GetDatabaseName(nullptr, buffer, sizeof buffer), 0);
}

}  // namespace
}  // namespace kelvo
