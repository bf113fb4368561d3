// One file format on every platform: a database saved here has, byte for
// byte, the content of a file stored with the sources (saved by the Linux
// build), time stamp aside, and that stored file opens here with its values.
// The Windows build runs this same file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

#include "kelvo/kelvo.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace {

using kelvo::testsupport::TempDir;

const char kFixture[] = KELVO_TEST_DATA_DIR "/format_fixture.kelvo";
const uint32_t kStampAt = 33;  // the header's time stamp
const uint32_t kText = 7, kId = 1, kNumber = 3;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Write(DBHandle db, RecordHandle h, uint32_t field, const void* data, uint32_t type,
           uint32_t length) {
  return Kelvo_WriteRecord(db, h, field, data, type, length) == 1;
}

// Two types, two groups, group information, every index: each table of the
// format has an entry.
DBHandle BuildFixture() {
  DBHandle db = Kelvo_CreateDatabase("Fixture");
  if (db == nullptr) return nullptr;
  bool ok = true;
  for (const char* type : {"Pump", "Valve"}) {
    ok = ok && Kelvo_CreateField(db, type, 1, kId, 4) == 1;
    ok = ok && Kelvo_CreateField(db, type, 2, kText, 16) == 2;
    ok = ok && Kelvo_CreateField(db, type, 3, kNumber, 8) == 3;
  }
  struct Row {
    const char* type;
    const char* group;
    const char* name;
    uint32_t id;
    int64_t value;
  } rows[] = {{"Pump", "Intake", "P-1", 11, -5},
              {"Valve", "Intake", "V-1", 12, 1} ,
              {"Pump", "Outlet", "P-2", 21, 1234567890123}};
  for (const Row& r : rows) {
    RecordHandle h = ok ? Kelvo_CreateRecord(db, r.type, r.group) : 0;
    ok = h != 0 && Write(db, h, 1, &r.id, kId, 4) &&
         Write(db, h, 2, r.name, kText, uint32_t(std::strlen(r.name) + 1)) &&
         Write(db, h, 3, &r.value, kNumber, 8);
  }
  ok = ok && Kelvo_WriteGroupInfo(db, 7, "Intake", "River side", 42) == 1;
  if (!ok) Kelvo_CloseDatabase(&db);
  return db;
}

TEST(FormatFixtureTest, SavedFileEqualsTheStoredOneButForItsTimeStamp) {
  const std::string fixture = Bytes(kFixture);
  ASSERT_GT(fixture.size(), kStampAt + 4u) << kFixture;
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  DBHandle db = BuildFixture();
  ASSERT_NE(db, nullptr);
  const std::string path = dir / "saved.kelvo";
  ASSERT_EQ(Kelvo_SaveDatabase(db, path.c_str()), 1);
  Kelvo_CloseDatabase(&db);
  std::string saved = Bytes(path);
  ASSERT_EQ(saved.size(), fixture.size());
  saved.replace(kStampAt, 4, fixture, kStampAt, 4);
  EXPECT_TRUE(saved == fixture) << "the saved file differs from " << kFixture;
}

TEST(FormatFixtureTest, StoredFileOpensWithItsValues) {
  // A copy, so that the record area is this test's own: its name carries
  // the file's stamp, which the copy keeps, so a unique stamp is written in.
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string bytes = Bytes(kFixture);
  ASSERT_GT(bytes.size(), kStampAt + 4u);
  const uint32_t stamp = uint32_t(std::hash<std::string>()(kelvo::testsupport::ProcessUniqueName("f")));
  std::memcpy(&bytes[kStampAt], &stamp, 4);  // little-endian hosts only
  const std::string path = dir / "copy.kelvo";
  { std::ofstream(path, std::ios::binary) << bytes; }
  DBHandle db = Kelvo_OpenDatabase(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Kelvo_GetRecordCount(db), 3u);
  EXPECT_EQ(Kelvo_GetGroupCount(db), 1u);  // group information entries
  RecordHandle h = Kelvo_GetRecordHandle(db, "p-2", 0);
  ASSERT_NE(h, 0u);
  int64_t value = 0;
  uint32_t type = 0, size = sizeof value;
  EXPECT_EQ(Kelvo_ReadRecord(db, h, 3, &value, &type, &size), 1);
  EXPECT_EQ(value, 1234567890123);
  EXPECT_EQ(type, kNumber);
  EXPECT_EQ(Kelvo_GetRecordID(db, "V-1"), 12u);
  int32_t groupId = 7;
  char name[33] = "Intake", text[33] = {};
  int32_t data = 0;
  EXPECT_EQ(Kelvo_ReadGroupInfo(db, &groupId, name, sizeof name, text, sizeof text, &data), 1);
  EXPECT_STREQ(text, "River side");
  EXPECT_EQ(data, 42);
  Kelvo_CloseDatabase(&db);
}

}  // namespace
