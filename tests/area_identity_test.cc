// Which files share a record area: those with one database name and save
// second and the same bytes outside their records (copies of one file),
// never two different files that happen to have one name and second.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/record_area.h"
#include "frame/module.h"
#include "kelvo/kelvo.h"
#include "store/file_identity.h"
#include "store/format.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/owned_db.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace {

using testsupport::Child;
using testsupport::OwnedDb;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::UniqueDatabaseName;

// The plant of two lines whose pumps share names (the library saves it):
// lines Line1 and Line2, each with pumps named as given, field 3 a speed.
void SavePlant(const std::string& name, const std::string& path,
               const std::vector<std::string>& pumps, uint32_t firstId) {
  OwnedDb db(Kelvo_CreateDatabase(name.c_str()));
  ASSERT_TRUE(db);
  ASSERT_EQ(Kelvo_CreateField(db.get(), "Pump", 1, 1, 4), 1u);
  ASSERT_EQ(Kelvo_CreateField(db.get(), "Pump", 2, 2, 24), 2u);
  ASSERT_EQ(Kelvo_CreateField(db.get(), "Pump", 3, 3, 4), 3u);
  uint32_t id = firstId;
  for (const char* line : {"Line1", "Line2"}) {
    for (const std::string& pump : pumps) {
      const RecordHandle h = Kelvo_CreateRecord(db.get(), "Pump", line);
      ASSERT_NE(h, 0u);
      ASSERT_EQ(Kelvo_WriteRecord(db.get(), h, 1, &id, 1, 4), 1);
      ASSERT_EQ(Kelvo_WriteRecord(db.get(), h, 2, pump.c_str(), 2, uint32_t(pump.size() + 1)), 1);
      const uint32_t speed = 1000 + id++;
      ASSERT_EQ(Kelvo_WriteRecord(db.get(), h, 3, &speed, 3, 4), 1);
    }
  }
  // Saved without a complete name index (names repeat), so the save
  // reports 0 and the file is written all the same.
  Kelvo_SaveDatabase(db.get(), path.c_str());
  ASSERT_NE(Kelvo_GetLastDBSaveTime(0, path.c_str()), 0u);
}

// Gives the file at `path` the save stamp of the one at `like`: two saves
// in the same second.
void SameSecond(const std::string& path, const std::string& like) {
  std::vector<uint8_t> bytes = ReadBytes(path);
  const std::vector<uint8_t> other = ReadBytes(like);
  ASSERT_GE(bytes.size(), kHeaderSize);
  std::memcpy(bytes.data() + kHeaderTimeStamp, other.data() + kHeaderTimeStamp, 4);
  testsupport::WriteBytes(path, bytes);
}

void CopyFile(const std::string& from, const std::string& to) {
  const std::vector<uint8_t> bytes = ReadBytes(from);
  std::ofstream out(to, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good());
}

// The stamp key of the file at `path` as an open sees it; 0 where the
// platform gives files no stamp.
uint64_t StampKeyOf(const std::string& path) {
  CFile file;
  platform::FileStamp stamp;
  return file.Open(path, CFile::modeReadDenyWrite) && file.Stamp(&stamp) ? StampKey(stamp) : 0;
}

uint64_t AreaKeyOf(const OwnedDb& db) {
  void* area = db.object()->m_pRecordArea;
  return AreaStampKey(area, Module().ViewSize(area));
}

uint32_t Speed(DBHandle db, RecordHandle h) {
  uint32_t speed = 0, size = 4;
  return Kelvo_ReadRecord(db, h, 3, &speed, nullptr, &size) ? speed : 0;
}

class AreaIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    name_ = UniqueDatabaseName("ident-");
    first_ = dir_ / "first.kelvo";
    ASSERT_NO_FATAL_FAILURE(SavePlant(name_, first_, {"Pump-A", "Pump-B"}, 1));
  }

  // A second file of the same name and second, `pumps` in it.
  std::string Other(const std::string& file, const std::vector<std::string>& pumps,
                    uint32_t firstId) {
    const std::string path = dir_ / file;
    SavePlant(name_, path, pumps, firstId);
    SameSecond(path, first_);
    EXPECT_EQ(Kelvo_GetLastDBSaveTime(0, path.c_str()), Kelvo_GetLastDBSaveTime(0, first_.c_str()));
    return path;
  }

  TempDir dir_;
  std::string name_, first_;
};

// Each variant has the first file's table layout, so that only what the
// area was filled from tells them apart.
TEST_F(AreaIdentity, OtherFileOfTheSameNameAndSecondIsRefused) {
  struct Case {
    const char* label;
    std::vector<std::string> pumps;
    uint32_t firstId;
  };
  const Case cases[] = {
      {"OtherNames", {"Pump-C", "Pump-D"}, 1},
      {"NamesSwapped", {"Pump-B", "Pump-A"}, 1},
      {"OtherIds", {"Pump-A", "Pump-B"}, 11},
      {"OneRecordLess", {"Pump-A"}, 1},
  };
  // The first file is held open by another process, as the user had it.
  Child holder("kelvo_child", {"open", first_, "hold"});
  ASSERT_EQ(holder.ReadLine(), "opened");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string other = Other(std::string(c.label) + ".kelvo", c.pumps, c.firstId);
    EXPECT_EQ(Kelvo_IsSharedDatabase(first_.c_str()), 1);
    EXPECT_EQ(Kelvo_IsSharedDatabase(other.c_str()), 0);
    OwnedDb db(Kelvo_OpenDatabase(other.c_str()));
    EXPECT_FALSE(db) << "attached to another file's records";
  }
  // The first file opens as ever, its records there.
  OwnedDb db(Kelvo_OpenDatabase(first_.c_str()));
  ASSERT_TRUE(db);
  EXPECT_EQ(Speed(db.get(), 0x00010001), 1001u);
  EXPECT_TRUE(holder.Finish());
}

// With the first file's area gone, the other file fills one of its own.
TEST_F(AreaIdentity, OtherFileOpensOnceTheAreaIsGone) {
  const std::string other = Other("other.kelvo", {"Pump-C", "Pump-D"}, 21);
  {
    OwnedDb first(Kelvo_OpenDatabase(first_.c_str()));
    ASSERT_TRUE(first);
    EXPECT_FALSE(OwnedDb(Kelvo_OpenDatabase(other.c_str())));
  }
  OwnedDb db(Kelvo_OpenDatabase(other.c_str()));
  ASSERT_TRUE(db);
  EXPECT_EQ(Speed(db.get(), Kelvo_GetRecordHandle(db.get(), "pump-c", 0)), 1021u);
  EXPECT_FALSE(OwnedDb(Kelvo_OpenDatabase(first_.c_str())));
}

// An area spares the hash to an opener of the file whose settled stamp it
// holds, and to no other: not to another file, nor to that file once
// rewritten in place; copies keep sharing whichever stamp it holds.
TEST_F(AreaIdentity, StampSparesTheHashOnlyForTheVeryFileUnchanged) {
  const std::string copy = dir_ / "copy.kelvo";
  ASSERT_NO_FATAL_FAILURE(CopyFile(first_, copy));
  const std::string other = Other("other.kelvo", {"Pump-C", "Pump-D"}, 1);
  const std::vector<uint8_t> firstBytes = ReadBytes(first_), otherBytes = ReadBytes(other);
  std::this_thread::sleep_for(std::chrono::nanoseconds(kStampSettleNs) +
                              std::chrono::milliseconds(100));
  const uint64_t firstKey = StampKeyOf(first_), copyKey = StampKeyOf(copy);
  const bool stamps = firstKey != 0;  // none on Windows: every open hashes there

  OwnedDb holder(Kelvo_OpenDatabase(first_.c_str()));
  ASSERT_TRUE(holder);
  if (stamps) {
    EXPECT_EQ(AreaKeyOf(holder), firstKey) << "the first opener's settled stamp";
  }
  struct Step {
    const char* label;
    std::string path;
    const std::vector<uint8_t>* rewrite;  // written over the file in place first
    bool attaches;
    uint64_t keyAfter;
  };
  const Step steps[] = {
      {"FirstAgain", first_, nullptr, true, firstKey},
      {"Other", other, nullptr, false, firstKey},
      {"Copy", copy, nullptr, true, copyKey},
      {"FirstAfterTheCopy", first_, nullptr, true, firstKey},
      {"FirstRewrittenAsOther", first_, &otherBytes, false, firstKey},
      // Equal again, but not settled: found by the hash, and not recorded.
      {"FirstRewrittenBack", first_, &firstBytes, true, firstKey},
  };
  uint32_t speed = 5000;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    if (step.rewrite != nullptr) {
      ASSERT_NO_FATAL_FAILURE(testsupport::WriteBytes(step.path, *step.rewrite));
    }
    EXPECT_EQ(Kelvo_IsSharedDatabase(step.path.c_str()), step.attaches ? 1 : 0);
    OwnedDb db(Kelvo_OpenDatabase(step.path.c_str()));
    EXPECT_EQ(bool(db), step.attaches);
    if (db) {
      EXPECT_EQ(Kelvo_GetRecordHandle(db.get(), nullptr, 3), 0x00010002u) << "its ID index";
      ASSERT_EQ(Kelvo_WriteRecord(db.get(), 0x00020002, 3, &++speed, 3, 4), 1);
      EXPECT_EQ(Speed(holder.get(), 0x00020002), speed) << "not the same records";
    }
    EXPECT_EQ(Speed(holder.get(), 0x00010001), 1001u) << "the area's users go on";
    if (stamps) {
      EXPECT_EQ(AreaKeyOf(holder), step.keyAfter);
    }
  }
}

// Copies of one file share: one at another path, and one made by
// Kelvo_CreateDBFileFromMapping.
TEST_F(AreaIdentity, CopiesOfOneFileShare) {
  OwnedDb first(Kelvo_OpenDatabase(first_.c_str()));
  ASSERT_TRUE(first);
  const std::string copy = dir_ / "copy.kelvo";
  {
    const std::vector<uint8_t> bytes = ReadBytes(first_);
    std::ofstream out(copy, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_TRUE(out.good());
  }
  ASSERT_EQ(Kelvo_CreateDBFileMappingInfo(name_.c_str(), Kelvo_GetLastDBSaveTime(0, first_.c_str()),
                                          first_.c_str()),
            1);
  const std::string mapped = dir_ / "mapped.kelvo";
  ASSERT_EQ(Kelvo_CreateDBFileFromMapping(name_.c_str(), mapped.c_str()), 1);
  for (const std::string& path : {copy, mapped}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 1);
    OwnedDb db(Kelvo_OpenDatabase(path.c_str()));
    ASSERT_TRUE(db);
    const uint32_t speed = 7000 + uint32_t(path.size());
    ASSERT_EQ(Kelvo_WriteRecord(db.get(), 0x00020002, 3, &speed, 3, 4), 1);
    EXPECT_EQ(Speed(first.get(), 0x00020002), speed) << "not the same records";
  }
}

}  // namespace
}  // namespace kelvo
