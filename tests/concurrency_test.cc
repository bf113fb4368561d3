// Many real processes on one database file at once: opening it at the same
// moment, writing their own fields, and racing to create its record area.
// Every process is a stress_child; each reports what it saw of the others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/kelvo.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace {

namespace fs = std::filesystem;

using kelvo::testsupport::StressChild;
using kelvo::testsupport::TempDir;
using kelvo::testsupport::UniqueDatabaseName;


int SaveGrid(const std::string& path, const std::string& name, uint32_t records, uint32_t fields) {
  StressChild child({"save", path, name, std::to_string(records), std::to_string(fields), "0"});
  std::string line = child.ReadLine();
  child.Finish();
  return line == "saved 1" ? 1 : 0;
}

using Children = std::vector<std::unique_ptr<StressChild>>;

// Lets every child past its "await" at once, after all of them got there.
void ReleaseTogether(Children& children) {
  for (auto& child : children) ASSERT_EQ(child->ReadLine(), "waiting");
  for (auto& child : children) child->Send("go\n");
}

const uint32_t kFirstValueField = 3;

// The value stress_child's writer K stores as its I-th write.
uint32_t WriterValue(uint32_t k, uint32_t i) { return (k + 1) << 24 | i; }

TEST(ConcurrentWritersTest, EightProcessesLoseNoneOfEachOthersWrites) {
  const uint32_t kWriters = 8, kWrites = 10000, kFields = 10;
  TempDir dir;
  std::string path = dir / "writers.kelvo";
  ASSERT_EQ(SaveGrid(path, UniqueDatabaseName("concur-"), 64, kFields), 1);

  Children children;
  for (uint32_t k = 0; k < kWriters; ++k) {
    children.emplace_back(new StressChild(
        {"await", "open", path, "groups", "writer", std::to_string(k), std::to_string(kWrites),
         std::to_string(kFields), "await", "verify", std::to_string(kWriters),
         std::to_string(kWrites), std::to_string(kFields), "hold"}));
    ASSERT_TRUE(children.back()->started());
  }
  ASSERT_NO_FATAL_FAILURE(ReleaseTogether(children));
  for (auto& child : children) {
    ASSERT_EQ(child->ReadLine(), "opened");
    ASSERT_EQ(child->ReadLine(), "groups 1") << "every opener gets the records";
    EXPECT_EQ(child->ReadLine(), "wrote 0") << "a write was not read back at once";
  }
  // Every writer is done and still holds the area: each now reads all the
  // others' final values, and so does this process.
  ASSERT_NO_FATAL_FAILURE(ReleaseTogether(children));
  for (auto& child : children) EXPECT_EQ(child->ReadLine(), "verified 0");

  DBHandle db = Kelvo_OpenDatabase(path.c_str());
  ASSERT_NE(db, nullptr);
  for (uint32_t k = 0; k < kWriters; ++k) {
    RecordHandle h = Kelvo_GetRecordHandle(db, ("c" + std::to_string(k)).c_str(), 0);
    for (uint32_t j = 0; j < kFields; ++j) {
      uint32_t last = (kWrites - 1 - j) / kFields * kFields + j;
      uint32_t value = 0, size = 4;
      ASSERT_EQ(Kelvo_ReadRecord(db, h, kFirstValueField + j, &value, nullptr, &size), 1);
      EXPECT_EQ(value, WriterValue(k, last)) << "writer " << k << ", field " << j;
    }
  }
  EXPECT_EQ(Kelvo_CloseDatabase(&db), 1);
  for (auto& child : children) EXPECT_TRUE(child->Finish());
  EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 0);
}

TEST(RacingOpenersTest, SixteenProcessesEndOnOneAreaWithGroups) {
  const uint32_t kOpeners = 16, kRounds = 20;
  TempDir dir;
  std::string path = dir / "race.kelvo";
  ASSERT_EQ(SaveGrid(path, UniqueDatabaseName("concur-"), kOpeners, 1), 1);

  // Each round starts with no area: all openers race to create it, each
  // writes its own record, and each must then see all the others' values.
  auto value = [](uint32_t round, uint32_t k) { return (round + 1) * 1000 + k; };
  Children children;
  for (uint32_t k = 0; k < kOpeners; ++k) {
    std::vector<std::string> commands;
    for (uint32_t round = 0; round < kRounds; ++round) {
      std::vector<std::string> one = {"await",
                                      "open",
                                      path,
                                      "groups",
                                      "write",
                                      std::to_string(k),
                                      "3",
                                      std::to_string(value(round, k)),
                                      "await",
                                      "readall",
                                      std::to_string(kOpeners),
                                      "3",
                                      "close"};
      commands.insert(commands.end(), one.begin(), one.end());
    }
    children.emplace_back(new StressChild(commands));
    ASSERT_TRUE(children.back()->started());
  }
  for (uint32_t round = 0; round < kRounds; ++round) {
    ASSERT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 0) << "round " << round;
    ASSERT_NO_FATAL_FAILURE(ReleaseTogether(children));
    for (auto& child : children) {
      ASSERT_EQ(child->ReadLine(), "opened") << "round " << round;
      EXPECT_EQ(child->ReadLine(), "groups 1")
          << "round " << round << ": a database without groups";
      EXPECT_EQ(child->ReadLine(), "ok");
    }
    ASSERT_NO_FATAL_FAILURE(ReleaseTogether(children));
    std::string expected = "values";
    for (uint32_t k = 0; k < kOpeners; ++k) expected += " " + std::to_string(value(round, k));
    for (uint32_t k = 0; k < kOpeners; ++k) {
      EXPECT_EQ(children[k]->ReadLine(), expected) << "round " << round << ", opener " << k;
      EXPECT_EQ(children[k]->ReadLine(), "closed");
    }
  }
  for (auto& child : children) EXPECT_TRUE(child->Finish());
  EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 0);
}

// Openers of a path that a save keeps replacing get the old database or the
// new one, whole, or are refused while the save holds the file: never a
// file in between. By rename, and in place (the file has a second name).
class SaveWhileOpeningTest : public ::testing::TestWithParam<bool> {};

TEST_P(SaveWhileOpeningTest, OpenersSeeTheOldOrTheNewDatabaseNeverAMix) {
  const uint32_t kRecords = 20000, kFields = 4, kReaders = 4;
  TempDir dir;
  std::string path = dir / "replaced.kelvo";
  std::string name = UniqueDatabaseName("concur-");
  ASSERT_EQ(SaveGrid(path, name, kRecords, kFields), 1);
  if (GetParam()) {
    ASSERT_EQ(::link(path.c_str(), (dir / "second-name").c_str()), 0);
  }

  StressChild saver(
      {"saveloop", path, name, std::to_string(kRecords), std::to_string(kFields), "1"});
  std::string ready = saver.ReadLine();
  ASSERT_EQ(ready.compare(0, 6, "ready "), 0) << ready;
  Children readers;
  for (uint32_t r = 0; r < kReaders; ++r) {
    readers.emplace_back(new StressChild({"openloop", path, std::to_string(kRecords), "1500"}));
    ASSERT_EQ(readers.back()->ReadLine(), "ready");
  }
  for (auto& reader : readers) {
    std::string line = reader->ReadLine();
    unsigned ok = 0, refused = 0, bad = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "opens %u %u %u", &ok, &refused, &bad), 3) << line;
    EXPECT_EQ(bad, 0u) << line;
    EXPECT_GT(ok, 0u) << line;
    EXPECT_TRUE(reader->Finish());
  }
  saver.Kill();
  DBHandle db = Kelvo_OpenDatabase(path.c_str());
  EXPECT_NE(db, nullptr);
  EXPECT_EQ(Kelvo_GetRecordCount(db), kRecords);
  Kelvo_CloseDatabase(&db);
}

INSTANTIATE_TEST_SUITE_P(Ways, SaveWhileOpeningTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "in_place" : "by_rename");
                         });

}  // namespace
