// Telling whether a file's records are loaded, advertising a database file,
// copying the advertised file, and the last save time. "Another process"
// is always a kelvo_child.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/platform.h"
#include "store/format.h"
#include "store_fixture.h"

namespace kelvo {
namespace storetest {
namespace {

// Gives each test a directory of its own and switches injected faults off on both sides of it. The
// reset in TearDown matters when an ASSERT leaves a test early while a fault is still armed.
class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    platform::fault::FailOperation(0);
  }
  void TearDown() override { platform::fault::FailOperation(0); }

  // Saves a database of three items under a unique name to `file`.
  std::string Save(const std::string& file, std::string* pName = nullptr) {
    std::string name = UniqueName("share");
    OwnedDb db(BuildItems(name, 3));
    std::string path = dir_.File(file);
    // An empty string reports failure, because ASSERT macros cannot be used in a function that
    // returns a value; callers assert that the path is not empty.
    if (!db || Kelvo_SaveDatabase(db.get(), path.c_str()) != 1) return "";
    if (pName) *pName = name;
    return path;
  }

  // What a kelvo_child answers to "shared PATH".
  static std::string SharedElsewhere(const std::string& path) {
    // Asking a child shows that the answer comes from state shared between processes, not from
    // something this process remembers.
    Child child({"shared", path});
    return child.ReadLine();
  }

  TempDir dir_;
};

// A database name of exactly `length` characters, unique to this test.
std::string NameOfLength(std::size_t length) {
  // The exact length is the point: the tests below rely on 49 characters being accepted and 50
  // refused.
  std::string name = UniqueName("adv");
  name.resize(length, 'x');
  return name;
}

// ---- Kelvo_IsSharedDatabase ------------------------------------------------------

TEST_F(ShareTest, IsSharedFollowsTheOpenDatabases) {
  const std::string path = Save("a.db");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 0) << "saved, never opened";
  EXPECT_EQ(SharedElsewhere(path), "0");
  {
    OwnedDb first(Kelvo_OpenDatabase(path.c_str()));
    ASSERT_TRUE(first);
    EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 1);
    EXPECT_EQ(SharedElsewhere(path), "1");
    // A second database on the same file must keep the records loaded when the first one is
    // closed.
    OwnedDb second(Kelvo_OpenDatabase(path.c_str()));
    first.Reset();
    EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 1) << "one database still open";
  }
  // The closing brace above ended the second database, the last one open, so both processes must
  // now see 0.
  EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 0);
  EXPECT_EQ(SharedElsewhere(path), "0");

  // A null path and a missing file are answered like a file that is not loaded, with no separate
  // error value.
  EXPECT_EQ(Kelvo_IsSharedDatabase(nullptr), 0);
  EXPECT_EQ(Kelvo_IsSharedDatabase(dir_.File("missing.db").c_str()), 0);
}

// A file saved again gets a time stamp and so a record area of its own; the
// databases opened from the earlier file keep theirs.
TEST_F(ShareTest, SavingAgainHidesTheAreaUntilTheNewFileIsOpened) {
  const std::string name = UniqueName("resave");
  OwnedDb build(BuildItems(name, 2));
  const std::string path = dir_.File("resave.db");
  ASSERT_EQ(Kelvo_SaveDatabase(build.get(), path.c_str()), 1);
  OwnedDb old(Kelvo_OpenDatabase(path.c_str()));
  ASSERT_TRUE(old);
  // 4444 marks the old area. The file holds 10 for item1, so the reads at the end can tell the two
  // areas apart.
  ASSERT_EQ(WriteValue(old.get(), "item1", 4444), 1);
  ASSERT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 1);

  // The stamp is part of the record area's name. Saving again within the same second could give
  // the same stamp, and the new file would then lead to the old area.
  WaitPastSecond(StampOf(ReadWholeFile(path)));
  ASSERT_EQ(Kelvo_SaveDatabase(build.get(), path.c_str()), 1);
  // The old database is still open, but the path now leads to a file with another stamp, whose
  // area nobody has loaded.
  EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 0);
  EXPECT_EQ(SharedElsewhere(path), "0");

  // Opening the new file creates the area for its stamp, beside the old one that is still in use.
  OwnedDb fresh(Kelvo_OpenDatabase(path.c_str()));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 1);
  EXPECT_EQ(ReadValue(fresh.get(), "item1"), 10) << "a new area, filled from the new file";
  EXPECT_EQ(ReadValue(old.get(), "item1"), 4444) << "the old area lives on";
}

// All three file readers apply the trailer rule before anything else.
TEST_F(ShareTest, TrailerMismatchGivesZeroFromEveryFileReader) {
  std::string name;
  const std::string path = Save("good.db", &name);
  ASSERT_FALSE(path.empty());
  // The good file is kept loaded so that a 0 for the bad copy can only come from the trailer check
  // and not from a missing record area.
  OwnedDb live(Kelvo_OpenDatabase(path.c_str()));
  ASSERT_TRUE(live);
  const std::string bytes = ReadWholeFile(path);
  const uint32_t stamp = StampOf(bytes);
  const std::string bad = dir_.File("bad.db");
  // One added byte breaks the trailer rule while the name, stamp and records stay those of the
  // good file.
  ASSERT_TRUE(WriteFileBytes(bad, bytes + "x"));

  EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 1);
  EXPECT_EQ(Kelvo_IsSharedDatabase(bad.c_str()), 0);
  EXPECT_EQ(Kelvo_GetLastDBSaveTime(0, path.c_str()), stamp);
  EXPECT_EQ(Kelvo_GetLastDBSaveTime(0, bad.c_str()), 0u);
  // Advertising succeeds even for the bad file; it is the copy that reads the file and refuses it.
  ASSERT_EQ(Kelvo_CreateDBFileMappingInfo(name.c_str(), stamp, bad.c_str()), 1);
  EXPECT_EQ(Kelvo_CreateDBFileFromMapping(name.c_str(), dir_.File("copy.db").c_str()), 0);
  // The refusal must come before anything is created at the destination.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("copy.db")));
}

// ---- Kelvo_CreateDBFileMappingInfo ---------------------------------------------------

TEST_F(ShareTest, AdvertisementLimitsAndRecord) {
  const std::string base = dir_.path() + "/";
  // Each row sits on one side of a limit. The longest name has 49 characters and the longest path
  // 259, which leaves one byte for the terminating zero in the 260-byte path field. An empty path
  // is accepted, a null one is not.
  struct Case {
    const char* label;
    std::string name;
    std::string path;
    bool nullName, nullPath;
    int result;
  };
  const Case cases[] = {
      {"Name49", NameOfLength(49), base + "a.db", false, false, 1},
      {"Name50", NameOfLength(50), base + "a.db", false, false, 0},
      {"Path259", NameOfLength(20), base + std::string(259 - base.size(), 'p'), false, false, 1},
      {"Path260", NameOfLength(20), base + std::string(260 - base.size(), 'p'), false, false, 0},
      {"EmptyPath", NameOfLength(21), "", false, false, 1},
      {"NullName", "", base + "a.db", true, false, 0},
      {"NullPath", NameOfLength(22), "", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_LT(base.size(), 200u);
    const char* name = c.nullName ? nullptr : c.name.c_str();
    const char* path = c.nullPath ? nullptr : c.path.c_str();
    EXPECT_EQ(Kelvo_CreateDBFileMappingInfo(name, 0xA1B2C3D4, path), c.result);
    // Without a name there is no section to look up, so the result is all that can be checked.
    if (c.nullName) continue;
    std::unique_ptr<platform::SectionView> view =
        platform::OpenSection(LocationSectionName(c.name.c_str()));
    if (c.result == 0) {
      EXPECT_FALSE(view) << "a refused advertisement creates no section";
      continue;
    }
    ASSERT_TRUE(view);
    // The record is 264 bytes, 4 for the stamp and 260 for the path. The section may be larger, so
    // only that much is compared.
    ASSERT_GE(view->size(), 264u);
    // The four bytes of the stamp all differ, so a wrong byte order would show. Comparing the
    // padded path also proves that the rest of the field is zero.
    EXPECT_EQ(Hex(std::string(static_cast<const char*>(view->base()), 264)),
              Hex(U32(0xA1B2C3D4) + Padded(c.path, 260)));
  }
}

TEST_F(ShareTest, AdvertisingAgainOverwritesTheWholeRecord) {
  const std::string name = NameOfLength(30);
  // This path has more than 100 characters, so bytes of it would remain visible if the shorter one
  // were written without clearing the field.
  const std::string longPath = dir_.File(std::string(100, 'l'));
  ASSERT_EQ(Kelvo_CreateDBFileMappingInfo(name.c_str(), 1, longPath.c_str()), 1);
  // From another process, into the same section.
  Child child({"advertise", name, "2", "/short"});
  EXPECT_EQ(child.ReadLine(), "1");
  std::unique_ptr<platform::SectionView> view =
      platform::OpenSection(LocationSectionName(name.c_str()));
  ASSERT_TRUE(view);
  // "/short" takes 6 of the 260 bytes; the other 254 must be zero.
  EXPECT_EQ(Hex(std::string(static_cast<const char*>(view->base()), 264)),
            Hex(U32(2) + Padded("/short", 260)))
      << "no tail of the longer path is left";
  // The child has to end before the last check, so that the section no longer has the child to
  // keep it alive.
  EXPECT_TRUE(child.Finish());
  EXPECT_TRUE(platform::OpenSection(LocationSectionName(name.c_str())))
      << "this process's advertisement keeps the section";
}

// ---- Kelvo_CreateDBFileFromMapping ---------------------------------------------------

TEST_F(ShareTest, CopyFromAnotherProcessAttachesToTheLiveArea) {
  std::string name;
  const std::string path = Save("live.db", &name);
  ASSERT_FALSE(path.empty());
  // With 1 as the first argument the call returns the stamp of this process's latest save and
  // needs no path. It therefore has to follow Save before anything else is saved.
  const uint32_t stamp = Kelvo_GetLastDBSaveTime(1, nullptr);
  ASSERT_EQ(stamp, StampOf(ReadWholeFile(path)));
  OwnedDb live(Kelvo_OpenDatabase(path.c_str()));
  ASSERT_TRUE(live);
  // This value goes to the live records and not to the file, so a child that reads 3003 through
  // the copy must be attached to the same area.
  ASSERT_EQ(WriteValue(live.get(), "item3", 3003), 1);
  ASSERT_EQ(Kelvo_CreateDBFileMappingInfo(name.c_str(), stamp, path.c_str()), 1);

  const std::string copy = dir_.File("copy.db");
  // The child carries out its commands in order and prints a line for each of the first four: 1
  // for the copy, opened, the value 3003, and ok for the write. The hold keeps its database open
  // while this side checks.
  Child child({"copy", name, copy, "open", copy, "read", "item3", "3", "write", "item1", "3",
               "1001", "hold"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLines(4), "1 opened 3003 ok");
  EXPECT_EQ(ReadValue(live.get(), "item1"), 1001) << "written through the copy";

  const std::string bytes = ReadWholeFile(copy);
  // Neither 3003 nor 1001 may appear in the copy, since both were written to shared memory only.
  EXPECT_EQ(Hex(bytes), Hex(ReadWholeFile(path))) << "the saved file, not the live records";
  // The same name and stamp are what lead the copy to the area of the original.
  EXPECT_EQ(bytes.substr(0, kNameBytes), NameField(name));
  EXPECT_EQ(StampOf(bytes), stamp);
  // The copy carries no write permission for owner, group or others.
  EXPECT_EQ(PermissionBits(copy) & 0222, 0u);
  EXPECT_EQ(Kelvo_GetLastDBSaveTime(0, copy.c_str()), stamp);
  // The exact listing also shows that no temporary file was left.
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"copy.db", "live.db"}));
  EXPECT_TRUE(child.Finish());
}

TEST_F(ShareTest, CopyIsRefusedUnlessTheAdvertisedFileIsCurrentAndLoaded) {
  const std::string dest = dir_.File("dest.db");
  // Each row breaks one condition for a copy: an advertisement, a loaded file, a matching stamp, a
  // file unchanged since it was advertised, and a name within the limit. The other conditions
  // hold, so the refusal has one cause.
  struct Case {
    const char* label;
    int stampDelta;       // advertised stamp minus the file's
    bool loaded;          // the file is open somewhere
    bool savedAgain;      // the file is saved again after it was advertised
    bool advertise;
    bool longName;
  };
  const Case cases[] = {
      {"NeverAdvertised", 0, true, false, false, false},
      {"NotLoaded", 0, false, false, true, false},
      {"OtherStamp", 1, true, false, true, false},
      {"SavedAgainSinceAdvertised", 0, true, true, true, false},
      {"NameTooLong", 0, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = c.longName ? NameOfLength(50) : UniqueName(c.label);
    // The database gets at most the first 32 characters, while the advertisement below uses the
    // whole name.
    OwnedDb build(BuildItems(name.substr(0, 32), 2));
    const std::string path = dir_.File(std::string(c.label) + ".db");
    ASSERT_EQ(Kelvo_SaveDatabase(build.get(), path.c_str()), 1);
    const uint32_t stamp = StampOf(ReadWholeFile(path));
    // Stays open until the end of the round, except in the row that tests a file nobody has
    // loaded.
    OwnedDb live(c.loaded ? Kelvo_OpenDatabase(path.c_str()) : nullptr);
    if (c.advertise) {
      // The result is not checked here, because for the name of 50 characters the advertisement
      // itself is refused.
      Kelvo_CreateDBFileMappingInfo(name.c_str(), stamp + c.stampDelta, path.c_str());
    }
    if (c.savedAgain) {
      // The second save needs a later stamp, or the file would still match its advertisement.
      WaitPastSecond(stamp);
      ASSERT_EQ(Kelvo_SaveDatabase(build.get(), path.c_str()), 1);
      // With the new file loaded, the stamp is the only thing left that can cause the refusal.
      // This database closes with the block, so the check after it covers the new file when it is
      // not loaded.
      OwnedDb reopened(Kelvo_OpenDatabase(path.c_str()));
      EXPECT_EQ(Kelvo_CreateDBFileFromMapping(name.c_str(), dest.c_str()), 0)
          << "the new file is loaded, but it is not the advertised one";
    }
    EXPECT_EQ(Kelvo_CreateDBFileFromMapping(name.c_str(), dest.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(dest));
  }
  EXPECT_EQ(Kelvo_CreateDBFileFromMapping(nullptr, dest.c_str()), 0);
}

// Another process may leave anything in a section: a record area or a
// location record that is too small, or a path without its zero byte, is
// answered with 0 and never read past.
TEST_F(ShareTest, DamagedSectionsAreNotTrusted) {
  std::string name;
  const std::string path = Save("sect.db", &name);
  ASSERT_FALSE(path.empty());
  const std::string bytes = ReadWholeFile(path);
  const uint32_t stamp = StampOf(bytes);
  const std::string dest = dir_.File("dest.db");

  // A record area of the right name, with the table's first bytes, but
  // smaller than the table.
  std::unique_ptr<platform::SectionView> area =
      platform::CreateSection(RecordAreaName(name.c_str(), stamp), 8, nullptr, nullptr);
  ASSERT_TRUE(area);
  std::memcpy(area->base(), bytes.data() + At(bytes, 45), 8);
  // The name and the first bytes fit, so the size alone must decide; comparing the full table
  // would read past the section.
  EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 0);
  // The undersized area has to go before the file is opened below, since the real area has the
  // same name.
  area.reset();

  OwnedDb live(Kelvo_OpenDatabase(path.c_str()));
  ASSERT_TRUE(live);
  // 40 and 41 characters are within the limit, so the refusals below cannot come from the length
  // of the name.
  const std::string tiny = NameOfLength(40);
  std::unique_ptr<platform::SectionView> small =
      platform::CreateSection(LocationSectionName(tiny.c_str()), 8, nullptr, nullptr);
  ASSERT_TRUE(small);
  // The section holds 8 bytes where the record needs 264.
  EXPECT_EQ(Kelvo_CreateDBFileFromMapping(tiny.c_str(), dest.c_str()), 0);
  EXPECT_EQ(Kelvo_CreateDBFileMappingInfo(tiny.c_str(), stamp, path.c_str()), 0)
      << "a location section too small to hold the record";

  const std::string unterminated = NameOfLength(41);
  std::unique_ptr<platform::SectionView> record =
      platform::CreateSection(LocationSectionName(unterminated.c_str()), 264, nullptr, nullptr);
  ASSERT_TRUE(record);
  char* field = static_cast<char*>(record->base());
  // The stamp is right and the database is loaded, which leaves the missing zero byte as the only
  // reason to refuse.
  StoreU32(field, stamp);
  // Fills the path field to its last byte, so a search for the end of the string would run out of
  // the record.
  std::memset(field + 4, 'a', 260);
  EXPECT_EQ(Kelvo_CreateDBFileFromMapping(unterminated.c_str(), dest.c_str()), 0);
  // The same record with a real path in it is followed.
  std::memset(field + 4, 0, 260);
  // Copies no terminator; the zeros just written supply it.
  std::memcpy(field + 4, path.data(), path.size());
  // The counterpart to the refusal above: same section and same stamp, and only the path differs.
  EXPECT_EQ(Kelvo_CreateDBFileFromMapping(unterminated.c_str(), dest.c_str()), 1);
  EXPECT_EQ(ReadWholeFile(dest), bytes);
}

// "Already in place" means the same file. Only a path naming the advertised
// file itself is answered without a copy; one that differs in letter case
// names another file here and gets a real copy.
TEST_F(ShareTest, CopyToTheAdvertisedFileItselfCopiesNothing) {
  std::string name;
  const std::string path = Save("Same.db", &name);
  ASSERT_FALSE(path.empty());
  // A copy is refused unless the advertised file is loaded, so the database has to stay open
  // throughout.
  OwnedDb live(Kelvo_OpenDatabase(path.c_str()));
  ASSERT_TRUE(live);
  ASSERT_EQ(Kelvo_CreateDBFileMappingInfo(name.c_str(), StampOf(ReadWholeFile(path)),
                                          path.c_str()),
            1);
  // The hard link is a second name for the same file and the symbolic link leads to it, so
  // comparing path strings would miss both.
  ASSERT_EQ(::link(path.c_str(), dir_.File("hard.db").c_str()), 0);
  ASSERT_EQ(::symlink("Same.db", dir_.File("soft.db").c_str()), 0);
  const FileId id = IdOf(path);
  const std::string bytes = ReadWholeFile(path);
  // Taken after the links are made, so any file added or removed by the calls below shows up.
  const std::vector<std::string> files = ListDir(dir_.path());

  const std::string sameFile[] = {path, dir_.path() + "/./Same.db", dir_.File("hard.db"),
                                  dir_.File("soft.db")};
  for (const std::string& dest : sameFile) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(Kelvo_CreateDBFileFromMapping(name.c_str(), dest.c_str()), 1);
    EXPECT_TRUE(IdOf(path) == id) << "not replaced";
    // Writing a copy and renaming it over this name would turn the link into a regular file.
    EXPECT_TRUE(IsSymlink(dir_.File("soft.db")));
    EXPECT_EQ(ReadWholeFile(path), bytes);
    EXPECT_EQ(ListDir(dir_.path()), files);
  }

  // Differs from Same.db in one letter's case, which on a case-sensitive file system is another
  // file.
  const std::string otherCase = dir_.File("same.db");
  EXPECT_EQ(Kelvo_CreateDBFileFromMapping(name.c_str(), otherCase.c_str()), 1);
  EXPECT_FALSE(IdOf(otherCase) == id);
  EXPECT_EQ(ReadWholeFile(otherCase), bytes);
  EXPECT_EQ(PermissionBits(otherCase) & 0222, 0u);
}

// The copy is written like a save: whichever step fails, a file already at
// the destination stays as it was and no temporary is left.
TEST_F(ShareTest, FailedCopyLeavesTheDestinationAsItWas) {
  std::string name;
  const std::string path = Save("src.db", &name);
  ASSERT_FALSE(path.empty());
  OwnedDb live(Kelvo_OpenDatabase(path.c_str()));
  ASSERT_TRUE(live);
  ASSERT_EQ(Kelvo_CreateDBFileMappingInfo(name.c_str(), StampOf(ReadWholeFile(path)),
                                          path.c_str()),
            1);
  const std::string dest = dir_.File("dest.db");
  // The old content and the mode 0640 are easy to recognize, so any partial replacement is
  // noticed.
  ASSERT_TRUE(WriteFileBytes(dest, "not a database"));
  ASSERT_EQ(::chmod(dest.c_str(), 0640), 0);
  const std::vector<std::string> files = ListDir(dir_.path());

  // A rehearsal in a separate directory counts the steps of a successful copy without touching
  // dest. It also replaces an existing file, as the real copy does.
  TempDir scratch;
  platform::fault::FailOperation(0);
  ASSERT_TRUE(WriteFileBytes(scratch.File("x.db"), "old"));
  ASSERT_EQ(Kelvo_CreateDBFileFromMapping(name.c_str(), scratch.File("x.db").c_str()), 1);
  const int steps = platform::fault::OperationCount();
  // With a count of zero the loop below would pass without testing anything.
  ASSERT_GE(steps, 3);
  for (int n = 1; n <= steps; ++n) {
    SCOPED_TRACE("failing step " + std::to_string(n) + " of " + std::to_string(steps));
    // Steps count from 1, and 0 switches the fault off, so each round fails exactly one step of
    // the copy.
    platform::fault::FailOperation(n);
    EXPECT_EQ(Kelvo_CreateDBFileFromMapping(name.c_str(), dest.c_str()), 0);
    // Switched off before the checks, so the helpers that read the file and the directory run
    // without a fault.
    platform::fault::FailOperation(0);
    EXPECT_EQ(ReadWholeFile(dest), "not a database");
    EXPECT_EQ(PermissionBits(dest), mode_t(0640));
    EXPECT_EQ(ListDir(dir_.path()), files);
  }
  EXPECT_EQ(Kelvo_CreateDBFileFromMapping(name.c_str(), dir_.File("no/dir.db").c_str()), 0);
  // With no fault the same call succeeds, so the refusals in the loop came from the injected
  // failures.
  EXPECT_EQ(Kelvo_CreateDBFileFromMapping(name.c_str(), dest.c_str()), 1);
  EXPECT_EQ(ReadWholeFile(dest), ReadWholeFile(path));
  // The old mode 0640 without the write bits 0222 gives 0440.
  EXPECT_EQ(PermissionBits(dest), mode_t(0440)) << "read-only, other bits kept";
}

// ---- Kelvo_GetLastDBSaveTime -----------------------------------------------------------

TEST_F(ShareTest, LastSaveTimeRememberedPerProcess) {
  const std::string path = dir_.File("mine.db");
  // The commands run in order within one process: ask before any save, build one item, save, then
  // ask twice, the second time with a path that was never saved.
  Child child({"savetime", "1", path, "build", UniqueName("last"), "1", "save", path,
               "savetime", "1", path, "savetime", "1", "/elsewhere"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLine(), "0") << "a fresh process has saved nothing";
  EXPECT_EQ(child.ReadLines(2), "built 1");
  // Read only after the child has answered the save, so the file is complete.
  const std::string stamp = std::to_string(StampOf(ReadWholeFile(path)));
  EXPECT_EQ(child.ReadLine(), stamp);
  EXPECT_EQ(child.ReadLine(), stamp) << "whatever the path";
  EXPECT_TRUE(child.Finish());
}

TEST_F(ShareTest, LastSaveTimeOfAFileIsItsHeaderStamp) {
  const std::string name = UniqueName("stamp");
  // The file is put together by hand so that the stamp can be chosen. 0x80000001 has the top bit
  // set and would turn negative if it passed through a signed 32-bit value.
  FileParts parts = ItemFile(name, 0x80000001, {{"item1", 1, 10}});
  const std::string path = dir_.File("stamp.db");
  ASSERT_TRUE(WriteFileBytes(path, parts.Assemble()));
  const std::string notDb = dir_.File("short.db");
  ASSERT_TRUE(WriteFileBytes(notDb, "1234567"));

  EXPECT_EQ(Kelvo_GetLastDBSaveTime(0, path.c_str()), 0x80000001u);
  EXPECT_EQ(Kelvo_GetLastDBSaveTime(0, notDb.c_str()), 0u);
  EXPECT_EQ(Kelvo_GetLastDBSaveTime(0, dir_.File("missing.db").c_str()), 0u);
  // With 0 as the first argument the stamp comes from the file, so a null path has nothing to
  // read.
  EXPECT_EQ(Kelvo_GetLastDBSaveTime(0, nullptr), 0u);
  Child child({"savetime", "0", path});
  // 0x80000001 as an unsigned decimal; read as signed it would print as -2147483647.
  EXPECT_EQ(child.ReadLine(), "2147483649");
}

}  // namespace
}  // namespace storetest
}  // namespace kelvo
