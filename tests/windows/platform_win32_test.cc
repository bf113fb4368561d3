// What the Windows platform file adds: sharing modes, the read-only and
// hidden attributes of saved files, named mappings that go with their last
// handle, and a replacement that leaves the old file whole when it fails.
#include "frame/platform.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/kelvo.h"
#include "support/child_process.h"
#include "support/owned_db.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace {

using platform::FileError;
using platform::FileMode;
using testsupport::OwnedDb;
using testsupport::TempDir;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

DWORD Attributes(const std::string& path) { return ::GetFileAttributesA(path.c_str()); }

// A build-mode database of one record whose name field holds `name`.
DBHandle OneRecord(const std::string& name) {
  DBHandle db = Kelvo_CreateDatabase(testsupport::UniqueDatabaseName("w").c_str());
  if (db == nullptr) return nullptr;
  RecordHandle h = 0;
  if (Kelvo_CreateField(db, "Item", 2, 2, 33) != 2 || (h = Kelvo_CreateRecord(db, "Item", "G")) == 0 ||
      Kelvo_WriteRecord(db, h, 2, name.c_str(), 2, uint32_t(name.size() + 1)) != 1)
    Kelvo_CloseDatabase(&db);
  return db;
}

// ---- Sharing modes -------------------------------------------------------------

struct SharingCase {
  const char* label;
  FileMode first, second;
  bool secondOpens;
};

class SharingTest : public ::testing::TestWithParam<SharingCase> {};

TEST_P(SharingTest, SecondOpenFollowsTheFirstOnesSharing) {
  const SharingCase& c = GetParam();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "f";
  { std::ofstream(path, std::ios::binary) << "content"; }
  FileError error = FileError::kNone;
  auto first = platform::OpenFile(path, c.first, &error);
  ASSERT_TRUE(first) << int(error);
  auto second = platform::OpenFile(path, c.second, &error);
  EXPECT_EQ(bool(second), c.secondOpens);
  if (!c.secondOpens) {
    EXPECT_EQ(error, FileError::kBusy);
  }
  first.reset();
  second.reset();
  // A refused writer truncated nothing.
  if (!c.secondOpens && c.first != FileMode::kWriteDenyRead) {
    EXPECT_EQ(Bytes(path), "content");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SharingTest,
    ::testing::Values(
        SharingCase{"readers_share", FileMode::kReadDenyWrite, FileMode::kReadDenyWrite, true},
        SharingCase{"reader_keeps_writer_out", FileMode::kReadDenyWrite, FileMode::kWriteDenyRead, false},
        SharingCase{"writer_keeps_reader_out", FileMode::kWriteDenyRead, FileMode::kReadDenyWrite, false},
        SharingCase{"exclusive_keeps_reader_out", FileMode::kReadExclusive, FileMode::kReadDenyWrite, false},
        SharingCase{"reader_keeps_exclusive_out", FileMode::kReadDenyWrite, FileMode::kReadExclusive, false},
        SharingCase{"holder_keeps_reader_out", FileMode::kHoldDenyRead, FileMode::kReadDenyWrite, false},
        SharingCase{"holder_keeps_exclusive_out", FileMode::kHoldDenyRead, FileMode::kReadExclusive, false}),
    [](const ::testing::TestParamInfo<SharingCase>& info) { return std::string(info.param.label); });

TEST(SharingTest, MissingFileIsNotFound) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  FileError error = FileError::kNone;
  EXPECT_FALSE(platform::OpenFile(dir / "none", FileMode::kReadDenyWrite, &error));
  EXPECT_EQ(error, FileError::kNotFound);
  EXPECT_FALSE(platform::OpenFile(dir.path(), FileMode::kReadDenyWrite, &error));
}

// ---- Attributes of saved files ---------------------------------------------------

TEST(SavedAttributesTest, SaveAndSaveOverSetReadOnlyAndHiddenAndKeepOtherBits) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "db.kelvo";
  OwnedDb first(OneRecord("first"));
  ASSERT_TRUE(first);
  ASSERT_EQ(Kelvo_SaveDatabase(first.get(), path.c_str()), 1);
  DWORD a = Attributes(path);
  ASSERT_NE(a, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(a & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(a & FILE_ATTRIBUTE_HIDDEN);
  bool readOnly = false;
  ASSERT_TRUE(platform::IsReadOnly(path, &readOnly));
  EXPECT_TRUE(readOnly);

  ASSERT_TRUE(::SetFileAttributesA(path.c_str(), a | FILE_ATTRIBUTE_SYSTEM));
  const bool systemKept = Attributes(path) & FILE_ATTRIBUTE_SYSTEM;  // where the host keeps it
  OwnedDb second(OneRecord("second"));
  ASSERT_TRUE(second);
  ASSERT_EQ(Kelvo_SaveDatabase(second.get(), path.c_str()), 1);
  a = Attributes(path);
  EXPECT_TRUE(a & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(a & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(bool(a & FILE_ATTRIBUTE_SYSTEM), systemKept);
  EXPECT_NE(Bytes(path).find("second"), std::string::npos);
  // Nothing is left beside the file.
  EXPECT_EQ(dir.Entries(), std::set<std::string>({"db.kelvo"}));
}

// A reader that keeps the file open: the save's move over it is refused
// (on some systems) or goes ahead (where delete sharing allows it). Either
// way the file is one whole database and the reader still reads the old.
TEST(SavedAttributesTest, SaveWhileTheFileIsReadLeavesOneWholeFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "db.kelvo";
  OwnedDb old(OneRecord("old"));
  OwnedDb next(OneRecord("next"));
  ASSERT_TRUE(old && next);
  ASSERT_EQ(Kelvo_SaveDatabase(old.get(), path.c_str()), 1);
  const std::string oldBytes = Bytes(path);
  auto reader = platform::OpenFile(path, FileMode::kReadDenyWrite, nullptr);
  ASSERT_TRUE(reader);
  const int saved = Kelvo_SaveDatabase(next.get(), path.c_str());
  std::string seen(oldBytes.size(), '\0');
  std::size_t got = 0;
  ASSERT_TRUE(reader->Read(&seen[0], seen.size(), &got));
  EXPECT_EQ(got, oldBytes.size());
  EXPECT_TRUE(seen == oldBytes);
  reader.reset();
  const std::string now = Bytes(path);
  EXPECT_NE(now.find(saved ? "next" : "old"), std::string::npos) << "saved " << saved;
  OwnedDb opened(Kelvo_OpenDatabase(path.c_str()));
  EXPECT_TRUE(opened);
  std::printf("save while read: %s\n", saved ? "replaced the file" : "refused");
}

TEST(SavedAttributesTest, SetReadOnlyTogglesOnlyThatBit) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "f";
  { std::ofstream(path) << "x"; }
  ASSERT_TRUE(::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(platform::SetReadOnly(path, true));
  EXPECT_EQ(Attributes(path) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(platform::SetReadOnly(path, false));
  EXPECT_EQ(Attributes(path) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            DWORD(FILE_ATTRIBUTE_HIDDEN));
  EXPECT_FALSE(platform::SetReadOnly(dir / "none", true));
}

// Every counted step of a save over an existing read-only, hidden file
// made to fail: the old content and its attributes stay, no slot is left.
TEST(SavedAttributesTest, EveryFailedStepLeavesTheOldFileAsItWas) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "db.kelvo";
  OwnedDb old(OneRecord("old"));
  ASSERT_TRUE(old);
  ASSERT_EQ(Kelvo_SaveDatabase(old.get(), path.c_str()), 1);
  const DWORD oldAttributes = Attributes(path);
  OwnedDb next(OneRecord("next"));
  ASSERT_TRUE(next);
  platform::fault::FailOperation(0);
  ASSERT_EQ(Kelvo_SaveDatabase(next.get(), path.c_str()), 1);
  const int steps = platform::fault::OperationCount();
  ASSERT_GT(steps, 2);
  ASSERT_EQ(Kelvo_SaveDatabase(old.get(), path.c_str()), 1);
  const std::string restored = Bytes(path);
  for (int n = 1; n <= steps; ++n) {
    SCOPED_TRACE("failing step " + std::to_string(n));
    platform::fault::FailOperation(n);
    EXPECT_EQ(Kelvo_SaveDatabase(next.get(), path.c_str()), 0);
    platform::fault::FailOperation(0);
    EXPECT_EQ(Bytes(path).size(), restored.size());
    EXPECT_TRUE(Bytes(path) == restored);
    EXPECT_EQ(Attributes(path), oldAttributes);
    EXPECT_EQ(dir.Entries(), std::set<std::string>({"db.kelvo"}));
  }
}

// The order of what a save makes durable: the new file flushed and given
// its attributes before it is moved over the old one (whose read-only bit
// is cleared just for the move).
TEST(SavedAttributesTest, NewFileIsFlushedBeforeItIsMoved) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "db.kelvo";
  OwnedDb old(OneRecord("old"));
  ASSERT_TRUE(old);
  ASSERT_EQ(Kelvo_SaveDatabase(old.get(), path.c_str()), 1);
  platform::fault::TraceOperations(true);
  ASSERT_EQ(Kelvo_SaveDatabase(old.get(), path.c_str()), 1);
  std::vector<std::string> steps;
  for (const std::string& step : platform::fault::TracedOperations()) {
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  }
  platform::fault::TraceOperations(false);
  EXPECT_EQ(steps, (std::vector<std::string>{"new file write", "new file sync",
                                             "new file attributes", "file attributes",
                                             "rename"}));
}

// Names that answer like files but are none: a device, a pipe, a
// directory. Nothing is written to them or beside them, and an open of
// them fails at once.
TEST(SavedAttributesTest, DevicesPipesAndDirectoriesGetNothingWritten) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string pipe =
      "\\\\.\\pipe\\" + testsupport::UniqueDatabaseName("kelvo-test-pipe");
  HANDLE server = ::CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096,
                                     4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  OwnedDb db(OneRecord("target"));
  ASSERT_TRUE(db);
  for (const std::string& target : {std::string("NUL"), pipe, dir.path()}) {
    SCOPED_TRACE(target);
    platform::fault::TraceOperations(true);
    EXPECT_EQ(Kelvo_SaveDatabase(db.get(), target.c_str()), 0);
    EXPECT_EQ(platform::fault::TracedOperations(), std::vector<std::string>{});
    platform::fault::TraceOperations(false);
    OwnedDb opened(Kelvo_OpenDatabase(target.c_str()));
    EXPECT_FALSE(opened);
  }
  EXPECT_EQ(dir.Entries(), std::set<std::string>{});
  ::CloseHandle(server);
}

// What a killed save left beside the file goes with the next open; a slot
// of a saver that is still running stays.
TEST(SavedAttributesTest, CleanUpRemovesOnlySlotsOfEndedSavers) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "db.kelvo";
  { std::ofstream(path) << "x"; }
  testsupport::Child ended("kelvo_child", {"hold"});
  ASSERT_TRUE(ended.started());
  const uint32_t endedId = uint32_t(ended.pid());
  ended.Kill();
  auto slot = [](uint32_t id) {
    char name[64];
    std::snprintf(name, sizeof name, ".db.kelvo.kelvo-%08x-%08x", unsigned(id), 7u);
    return std::string(name);
  };
  const std::string dead = slot(endedId), live = slot(platform::CurrentProcessId());
  { std::ofstream(dir / dead) << "half"; }
  { std::ofstream(dir / live) << "half"; }
  platform::CleanUpAfterSaves(path);
  EXPECT_EQ(dir.Entries(), std::set<std::string>({"db.kelvo", live}));
}

// ---- Named mappings ----------------------------------------------------------------

TEST(MappingTest, SectionGoesWithItsLastViewAndARefusedFillLeavesNothing) {
  const std::string name = testsupport::ProcessUniqueName("mapping");
  bool created = false;
  auto view = platform::CreateSection(name, 100, nullptr, &created);
  ASSERT_TRUE(view);
  EXPECT_TRUE(created);
  EXPECT_EQ(view->size(), 100u);
  std::memcpy(view->base(), "shared", 7);
  {
    auto again = platform::CreateSection(name, 5000, nullptr, &created);
    ASSERT_TRUE(again);
    EXPECT_FALSE(created);
    EXPECT_EQ(again->size(), 100u);  // the size it was created with
    EXPECT_STREQ(static_cast<const char*>(again->base()), "shared");
  }
  view.reset();
  EXPECT_FALSE(platform::OpenSection(name));

  auto refused = platform::CreateSection(name, 64, [](void*, std::size_t) { return false; }, &created);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(platform::OpenSection(name));
  // Names that would leave the namespace or alias another name stay apart.
  auto slash = platform::CreateSection(name + "\\x", 64, nullptr, nullptr);
  ASSERT_TRUE(slash);
  EXPECT_FALSE(platform::OpenSection(name + "%5cx"));
  EXPECT_FALSE(platform::OpenSection(""));
}

// A database opened here and in a second process shares its records; once
// both have closed it, the next open starts afresh from the file.
TEST(MappingTest, AnotherProcessSharesTheRecordsUntilTheLastCloses) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "shared.kelvo";
  testsupport::Child builder("kelvo_child", {"build", testsupport::UniqueDatabaseName("x"), "3",
                                             "save", path});
  ASSERT_TRUE(builder.started());
  EXPECT_EQ(builder.ReadLines(2), "built 1");
  ASSERT_TRUE(builder.Finish());

  testsupport::Child child("kelvo_child", {"open", path, "write", "item2", "3", "777", "hold"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLines(2), "opened ok");
  {
    OwnedDb db(Kelvo_OpenDatabase(path.c_str()));
    ASSERT_TRUE(db);
    RecordHandle h = Kelvo_GetRecordHandle(db.get(), "item2", 0);
    uint32_t value = 0, type = 0, size = sizeof value;
    ASSERT_EQ(Kelvo_ReadRecord(db.get(), h, 3, &value, &type, &size), 1);
    EXPECT_EQ(value, 777u);
  }
  EXPECT_TRUE(child.Finish());
  OwnedDb fresh(Kelvo_OpenDatabase(path.c_str()));
  ASSERT_TRUE(fresh);
  RecordHandle h = Kelvo_GetRecordHandle(fresh.get(), "item2", 0);
  uint32_t value = 0, type = 0, size = sizeof value;
  ASSERT_EQ(Kelvo_ReadRecord(fresh.get(), h, 3, &value, &type, &size), 1);
  EXPECT_EQ(value, 20u);  // the file's value
}

TEST(ProcessTest, WriterLivenessOfThisProcessAChildAndAnEndedOne) {
  EXPECT_EQ(platform::CurrentProcessId(), uint32_t(::GetCurrentProcessId()));
  EXPECT_TRUE(platform::WriterAlive(platform::CurrentProcessId()));
  EXPECT_FALSE(platform::WriterAlive(0));
  testsupport::Child child("kelvo_child", {"hold"});
  ASSERT_TRUE(child.started());
  const uint32_t id = uint32_t(child.pid());
  EXPECT_TRUE(platform::WriterAlive(id));
  child.Kill();
  EXPECT_FALSE(platform::WriterAlive(id));
}

}  // namespace
}  // namespace kelvo
