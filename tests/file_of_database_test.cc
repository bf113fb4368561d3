// Kelvo_IsFileOfDatabase: whether a path still names the file an open
// database came from (or a copy sharing its area), through every way a file
// is replaced under a long-lived open: saved anew, renamed over, removed,
// copied, touched, and replaced by another file of the same name and second.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/kelvo.h"
#include "store/format.h"
#include "support/file_bytes.h"
#include "support/owned_db.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testsupport::OwnedDb;
using testsupport::ReadBytes;
using testsupport::TempDir;

// A database of `records` pumps (ID, name, speed) saved to `path`.
void SavePumps(const std::string& name, const std::string& path, uint32_t records) {
  OwnedDb db(Kelvo_CreateDatabase(name.c_str()));
  ASSERT_TRUE(db);
  ASSERT_EQ(Kelvo_CreateField(db.get(), "Pump", 1, 1, 4), 1u);
  ASSERT_EQ(Kelvo_CreateField(db.get(), "Pump", 2, 2, 24), 2u);
  ASSERT_EQ(Kelvo_CreateField(db.get(), "Pump", 3, 3, 4), 3u);
  for (uint32_t id = 1; id <= records; ++id) {
    const RecordHandle h = Kelvo_CreateRecord(db.get(), "Pump", "Line");
    const std::string pump = "P-" + std::to_string(id);
    ASSERT_EQ(Kelvo_WriteRecord(db.get(), h, 1, &id, 1, 4), 1);
    ASSERT_EQ(Kelvo_WriteRecord(db.get(), h, 2, pump.c_str(), 2, uint32_t(pump.size() + 1)), 1);
  }
  ASSERT_EQ(Kelvo_SaveDatabase(db.get(), path.c_str()), 1);
}

uint32_t StampAt(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  return bytes.size() >= kHeaderSize ? LoadU32(bytes.data() + kHeaderTimeStamp) : 0;
}

// Gives the file the save stamp `stamp` (written in place, before any open),
// so that a save made now gets a stamp of its own without waiting for the
// clock, or so that two files look saved in the same second.
void Restamp(const std::string& path, uint32_t stamp) {
  std::vector<uint8_t> bytes = ReadBytes(path);
  ASSERT_GE(bytes.size(), kHeaderSize);
  StoreU32(bytes.data() + kHeaderTimeStamp, stamp);
  testsupport::WriteBytes(path, bytes);
}

void CopyBytes(const std::string& from, const std::string& to) {
  const std::vector<uint8_t> bytes = ReadBytes(from);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good());
}

// Moves `from` over `to`; saved files are read-only, which Windows will not
// rename over.
void MoveOver(const std::string& from, const std::string& to) {
  std::error_code ignored;
  fs::permissions(to, fs::perms::owner_write, fs::perm_options::add, ignored);
  std::error_code error;
  fs::rename(from, to, error);
  ASSERT_FALSE(error) << error.message();
}

// A file saved, given a save stamp in the past, and opened.
struct Scene {
  Scene() {
    name = testsupport::UniqueDatabaseName("fod-");
    path = File("plant.kelvo");
    SavePumps(name, path, 3);
    stamp = StampAt(path) - 100;
    Restamp(path, stamp);
    db.Reset(Kelvo_OpenDatabase(path.c_str()));
  }
  std::string File(const std::string& file) const {
    return (fs::path(dir.path()) / file).string();
  }
  int Is(const std::string& asked) const {
    return Kelvo_IsFileOfDatabase(db.get(), asked.c_str());
  }

  TempDir dir;
  std::string name, path;
  uint32_t stamp = 0;
  OwnedDb db;
};

class FileOfDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s_.dir.ok());
    ASSERT_TRUE(s_.db);
  }
  Scene s_;
};

TEST(FileOfDatabaseCases, FollowsWhatThePathNames) {
  struct Case {
    const char* what;
    // Changes the files; gives the path to ask about.
    std::function<std::string(Scene&)> change;
    int expected;
  };
  const std::vector<Case> cases = {
      {"the file as opened", [](Scene& s) { return s.path; }, 1},
      {"a copy at another path",
       [](Scene& s) {
         CopyBytes(s.path, s.File("copy.kelvo"));
         return s.File("copy.kelvo");
       },
       1},
      {"a copy moved over the file",
       [](Scene& s) {
         CopyBytes(s.path, s.File("copy.kelvo"));
         MoveOver(s.File("copy.kelvo"), s.path);
         return s.path;
       },
       1},
      {"the file touched (its mode changed)",
       [](Scene& s) {
         fs::permissions(s.path, fs::perms::owner_write, fs::perm_options::add);
         return s.path;
       },
       1},
      {"saved anew",
       [](Scene& s) {
         SavePumps(s.name, s.path, 3);
         return s.path;
       },
       0},
      {"renamed over by another database",
       [](Scene& s) {
         SavePumps(testsupport::UniqueDatabaseName("fod-other-"), s.File("other.kelvo"), 3);
         MoveOver(s.File("other.kelvo"), s.path);
         return s.path;
       },
       0},
      {"renamed over by a file of the same name and save second, another layout",
       [](Scene& s) {
         SavePumps(s.name, s.File("other.kelvo"), 4);
         Restamp(s.File("other.kelvo"), s.stamp);
         MoveOver(s.File("other.kelvo"), s.path);
         return s.path;
       },
       0},
      {"removed",
       [](Scene& s) {
         fs::permissions(s.path, fs::perms::owner_write, fs::perm_options::add);
         fs::remove(s.path);
         return s.path;
       },
       0},
      {"a directory", [](Scene& s) { return s.dir.path(); }, 0},
      {"a path naming nothing", [](Scene& s) { return s.File("none.kelvo"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    ASSERT_TRUE(s.db);
    ASSERT_EQ(s.Is(s.path), 1);
    const std::string asked = c.change(s);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(s.Is(asked), c.expected);
    // The same answer while nothing moves, from the stamp it remembered.
    EXPECT_EQ(s.Is(asked), c.expected);
  }
}

TEST_F(FileOfDatabase, ACopyStillSharesAfterTheOriginalIsRemoved) {
  CopyBytes(s_.path, s_.File("copy.kelvo"));
  EXPECT_EQ(s_.Is(s_.File("copy.kelvo")), 1);
  fs::permissions(s_.path, fs::perms::owner_write, fs::perm_options::add);
  fs::remove(s_.path);
  EXPECT_EQ(s_.Is(s_.path), 0);
  EXPECT_EQ(s_.Is(s_.File("copy.kelvo")), 1);
  // And a new open of the copy does share the area: a write shows there.
  OwnedDb other(Kelvo_OpenDatabase(s_.File("copy.kelvo").c_str()));
  ASSERT_TRUE(other);
  const RecordHandle h = Kelvo_GetRecordHandle(s_.db.get(), "p-2", 0);
  const uint32_t speed = 1450;
  ASSERT_EQ(Kelvo_WriteRecord(s_.db.get(), h, 3, &speed, 3, 4), 1);
  uint32_t seen = 0, size = 4;
  ASSERT_EQ(Kelvo_ReadRecord(other.get(), h, 3, &seen, nullptr, &size), 1);
  EXPECT_EQ(seen, speed);
}

TEST_F(FileOfDatabase, BadArgumentsGiveZero) {
  EXPECT_EQ(Kelvo_IsFileOfDatabase(s_.db.get(), nullptr), 0);
  EXPECT_EQ(Kelvo_IsFileOfDatabase(nullptr, s_.path.c_str()), 0);
  EXPECT_EQ(s_.Is(""), 0);
  OwnedDb build(Kelvo_CreateDatabase(s_.name.c_str()));
  ASSERT_TRUE(build);
  EXPECT_EQ(Kelvo_IsFileOfDatabase(build.get(), s_.path.c_str()), 0);
  DBHandle closed = Kelvo_OpenDatabase(s_.path.c_str());
  ASSERT_NE(closed, nullptr);
  DBHandle copy = closed;
  ASSERT_EQ(Kelvo_CloseDatabase(&closed), 1);
  EXPECT_EQ(Kelvo_IsFileOfDatabase(copy, s_.path.c_str()), 0);
  EXPECT_EQ(s_.Is(s_.path), 1);
}

// Threads asking at once about two paths that both share the area, so that
// each look moves the remembered stamp: every answer is still 1.
using FileOfDatabaseThreadTest = FileOfDatabase;

TEST_F(FileOfDatabaseThreadTest, ManyAskAtOnce) {
  CopyBytes(s_.path, s_.File("copy.kelvo"));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string mine = t % 2 ? s_.path : s_.File("copy.kelvo");
      for (int i = 0; i < 200; ++i) wrong += s_.Is(mine) != 1;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kelvo
