// The saved file byte for byte, what a save reports and remembers, and that
// no failure of a save can cost the file that was there before.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/platform.h"
#include "store_fixture.h"

namespace kelvo {
namespace storetest {
namespace {

class SaveTest : public ::testing::Test {
 public:
  struct LastSave {
    uint32_t time;
    std::string path;
    bool operator==(const LastSave& o) const { return time == o.time && path == o.path; }
  };

 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    platform::fault::FailOperation(0);
  }
  void TearDown() override { platform::fault::FailOperation(0); }

  static LastSave Remembered() {
    return LastSave{Module().m_lastSaveTime, Module().m_strLastSavePath};
  }
  // Saves within one second share their stamp, so "unchanged" is checked
  // against values that no save can produce.
  static LastSave MarkRemembered() {
    Module().m_lastSaveTime = 1;
    Module().m_strLastSavePath = "<marker>";
    return Remembered();
  }

  TempDir dir_;
};

void PrintTo(const SaveTest::LastSave& s, std::ostream* os) {
  *os << "{" << s.time << ", \"" << s.path << "\"}";
}

// ---- The bytes of the file ------------------------------------------------------

TEST_F(SaveTest, EmptyDatabaseIsThe93ByteFile) {
  const std::string name = UniqueName("empty");
  OwnedDb db(Kelvo_CreateDatabase(name.c_str()));
  const std::string path = dir_.File("empty.db");
  const uint32_t before = static_cast<uint32_t>(::time(nullptr));
  ASSERT_EQ(Kelvo_SaveDatabase(db.get(), path.c_str()), 1);
  const uint32_t after = static_cast<uint32_t>(::time(nullptr));

  const std::string bytes = ReadWholeFile(path);
  const uint32_t stamp = StampOf(bytes);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  const std::string emptyTable = U32(8) + U32(0);
  const std::string expected = NameField(name) + U32(stamp) + U32(77) + U32(53) + U32(61) +
                               U32(69) + emptyTable + emptyTable + emptyTable + emptyTable +
                               U32(77) + U32(93);
  ASSERT_EQ(expected.size(), 93u);
  EXPECT_EQ(Hex(bytes), Hex(expected));
  // The hand-made files of the open tests start from this layout.
  FileParts parts;
  parts.name = name;
  parts.timeStamp = stamp;
  EXPECT_EQ(Hex(parts.Assemble()), Hex(expected));

  EXPECT_EQ(Remembered(), (LastSave{stamp, path}));
  EXPECT_EQ(Kelvo_GetLastDBSaveTime(1, nullptr), stamp);
  EXPECT_EQ(PermissionBits(path) & 0222, 0u) << "saved files are read-only";
}

// Two record types, two groups with records of both types, names that sort
// differently with case folding, IDs up to 0xFFFFFFFF and group information:
// every section is predicted here independently of the build streams.
TEST_F(SaveTest, WholeFileByteForByte) {
  const std::string name = UniqueName("whole");
  OwnedDb db(Kelvo_CreateDatabase(name.c_str()));
  ASSERT_TRUE(DefineItem(db.get()));
  ASSERT_EQ(Kelvo_CreateField(db.get(), "Note", 5, 9, 2), 5u);
  ASSERT_EQ(Kelvo_CreateField(db.get(), "Note", 2, kNameType, kNameBytes), 2u);

  const RecordHandle pump = AddItem(db.get(), "Plant", "Pump", 30, 0x01020304);
  const RecordHandle alpha = AddItem(db.get(), "Plant", "alpha", 7, 5);
  const RecordHandle beta = Kelvo_CreateRecord(db.get(), "Note", "Yard");
  ASSERT_EQ(Kelvo_WriteRecord(db.get(), beta, 2, "beta", kNameType, 5), 1);
  ASSERT_EQ(Kelvo_WriteRecord(db.get(), beta, 5, "\x12\x34", 9, 2), 1);
  const RecordHandle gamma = AddItem(db.get(), "Yard", "Gamma", 0xFFFFFFFF, 0);
  ASSERT_EQ(pump, MakeHandle(1, 1));
  ASSERT_EQ(alpha, MakeHandle(2, 1));
  ASSERT_EQ(beta, MakeHandle(1, 2));
  ASSERT_EQ(gamma, MakeHandle(2, 2));
  ASSERT_EQ(Kelvo_WriteGroupInfo(db.get(), 1, "Plant", "main plant", 100), 1);
  ASSERT_EQ(Kelvo_WriteGroupInfo(db.get(), 2, "Yard", "", -5), 1);

  const std::string path = dir_.File("whole.db");
  ASSERT_EQ(Kelvo_SaveDatabase(db.get(), path.c_str()), 1);
  const std::string bytes = ReadWholeFile(path);

  const std::string empty = U32(0) + U32(0) + U32(0) + U32(0);
  const std::string noteType = NameField("Note") + U32(35) + U32(5) + empty +
                               U32(2) + U32(kNameType) + U32(kNameBytes) + U32(0) + empty +
                               empty + U32(5) + U32(9) + U32(2) + U32(kNameBytes);
  const std::string plant = NameField("Plant") + U32(2) +
                            ItemRecord({"Pump", 30, 0x01020304}) + ItemRecord({"alpha", 7, 5});
  const std::string yard = NameField("Yard") + U32(2) + U32(2) + NameField("beta") +
                           "\x12\x34" + ItemRecord({"Gamma", 0xFFFFFFFF, 0});

  FileParts parts;
  parts.name = name;
  parts.timeStamp = StampOf(bytes);
  parts.types = PackTable({ItemTypeBlock(), noteType});
  parts.groups = PackTable({plant, yard});
  parts.offsets = PackTable({U32(37) + U32(37 + 45), U32(37) + U32(37 + 4 + 35)});
  // Names in folded order with 6-byte slots; IDs ascending, unsigned.
  parts.indexes = NameIndexRecord({{"alpha", alpha}, {"beta", beta}, {"Gamma", gamma},
                                   {"Pump", pump}}) +
                  IdIndexRecord({{7, alpha}, {30, pump}, {0xFFFFFFFF, gamma}});
  parts.groupInfo = GroupInfoTable({GroupInfoEntry("Plant", "main plant", 1, 100),
                                    GroupInfoEntry("Yard", "", 2, -5)});
  EXPECT_EQ(Hex(bytes), Hex(parts.Assemble()));
  EXPECT_EQ(At(bytes, 37), parts.IndexOffset());
  EXPECT_EQ(At(bytes, bytes.size() - 8), parts.GroupInfoOffset());
}

// An index without entries writes no record, and the file says so only by
// the distance between indexOffset and groupInfoOffset.
TEST_F(SaveTest, IndexSectionHoldsOnlyIndexesWithEntries) {
  struct Case {
    const char* label;
    uint32_t records;
    bool names;
    bool ids;
    int result;  // the name count matches only when every record is named
  };
  const Case cases[] = {
      {"NamesAndIds", 2, true, true, 1},
      {"NamesOnly", 2, true, false, 1},
      {"IdsOnly", 2, false, true, 0},
      {"NoRecords", 0, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OwnedDb db(Kelvo_CreateDatabase(UniqueName(c.label).c_str()));
    ASSERT_TRUE(DefineItem(db.get()));
    std::vector<std::pair<std::string, uint32_t>> names;
    std::vector<std::pair<uint32_t, uint32_t>> ids;
    for (uint32_t r = 1; r <= c.records; ++r) {
      std::string n = c.names ? "n" + std::to_string(r) : "";
      uint32_t id = c.ids ? 100 + r : 0;
      RecordHandle h = AddItem(db.get(), "G", n, id, r);
      ASSERT_NE(h, 0u);
      if (c.names) names.push_back({n, h});
      if (c.ids) ids.push_back({id, h});
    }
    const std::string path = dir_.File(std::string(c.label) + ".db");
    EXPECT_EQ(Kelvo_SaveDatabase(db.get(), path.c_str()), c.result);

    const std::string bytes = ReadWholeFile(path);
    ASSERT_GE(bytes.size(), 93u);
    EXPECT_EQ(At(bytes, bytes.size() - 4), bytes.size()) << "the file is complete";
    const uint32_t indexOffset = At(bytes, 37);
    const uint32_t groupInfoOffset = At(bytes, bytes.size() - 8);
    ASSERT_LE(indexOffset, groupInfoOffset);
    const std::string expected = (c.names ? NameIndexRecord(names) : "") +
                                 (c.ids ? IdIndexRecord(ids) : "");
    EXPECT_EQ(Hex(bytes.substr(indexOffset, groupInfoOffset - indexOffset)), Hex(expected));
  }
}

// Megabytes of blocks and index keys, so that the file is written in many
// pieces; the bytes are predicted from the items alone.
TEST_F(SaveTest, LargeFileByteForByte) {
  const uint32_t kCount = 30000;
  const std::string name = UniqueName("large");
  OwnedDb db(BuildItems(name, kCount));
  ASSERT_TRUE(db);
  const std::string path = dir_.File("large.db");
  ASSERT_EQ(Kelvo_SaveDatabase(db.get(), path.c_str()), 1);
  const std::string bytes = ReadWholeFile(path);
  ASSERT_GT(bytes.size(), 2u << 20);

  std::vector<ItemBytes> items;
  for (uint32_t i = 1; i <= kCount; ++i) items.push_back({"item" + std::to_string(i), i, 10 * i});
  FileParts parts = ItemFile(name, StampOf(bytes), items);
  parts.groupInfo = GroupInfoTable({});
  const std::string expected = parts.Assemble();
  ASSERT_EQ(bytes.size(), expected.size());
  // Hex of the first differing stretch only: the file is large.
  std::size_t diff = 0;
  while (diff < bytes.size() && bytes[diff] == expected[diff]) ++diff;
  EXPECT_EQ(diff, bytes.size()) << "first difference at " << diff << ": "
                                << Hex(bytes.substr(diff, 16)) << " instead of "
                                << Hex(expected.substr(diff, 16));
}

TEST_F(SaveTest, SavesOfOneDatabaseDifferOnlyInTimeStamp) {
  OwnedDb db(BuildItems(UniqueName("twice"), 3));
  ASSERT_TRUE(db);
  ASSERT_EQ(Kelvo_WriteGroupInfo(db.get(), 4, "G", "text", 9), 1);
  const std::string a = dir_.File("a.db"), b = dir_.File("b.db");
  ASSERT_EQ(Kelvo_SaveDatabase(db.get(), a.c_str()), 1);
  ASSERT_EQ(Kelvo_SaveDatabase(db.get(), b.c_str()), 1);
  std::string first = ReadWholeFile(a), second = ReadWholeFile(b);
  ASSERT_EQ(first.size(), second.size());
  Patch(&first, 33, 0);
  Patch(&second, 33, 0);
  EXPECT_EQ(Hex(first), Hex(second));
  // The database stays in build mode and can grow and be saved again.
  EXPECT_NE(AddItem(db.get(), "G", "item4", 4, 40), 0u);
  EXPECT_EQ(Kelvo_SaveDatabase(db.get(), a.c_str()), 1);
  EXPECT_GT(ReadWholeFile(a).size(), second.size());
}

// ---- What a save reports and remembers ---------------------------------------

TEST_F(SaveTest, ResultAndLastSaveFollowTheNameCount) {
  struct Case {
    const char* label;
    int unnamed;       // records without a name
    int namedTwice;    // records whose name is written a second time
    int result;
  };
  const Case cases[] = {
      {"EveryRecordNamedOnce", 0, 0, 1},
      {"OneRecordUnnamed", 1, 0, 0},
      {"OneNameWrittenTwice", 0, 1, 0},
  };
  OwnedDb earlier(BuildItems(UniqueName("earlier"), 1));
  ASSERT_TRUE(earlier);
  ASSERT_EQ(Kelvo_SaveDatabase(earlier.get(), dir_.File("earlier.db").c_str()), 1);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OwnedDb db(BuildItems(UniqueName("count"), 2));
    ASSERT_TRUE(db);
    for (int i = 0; i < c.unnamed; ++i) ASSERT_NE(AddItem(db.get(), "G", "", 50, 1), 0u);
    for (int i = 0; i < c.namedTwice; ++i) {
      RecordHandle h = Kelvo_GetRecordHandle(db.get(), "item1", 0);
      ASSERT_EQ(Kelvo_WriteRecord(db.get(), h, 2, "renamed", kNameType, 8), 1);
    }
    // The path is kept exactly as passed, not normalised.
    const std::string path = dir_.path() + "/./" + c.label + ".db";
    const LastSave before = MarkRemembered();
    EXPECT_EQ(Kelvo_SaveDatabase(db.get(), path.c_str()), c.result);

    const std::string bytes = ReadWholeFile(path);
    EXPECT_EQ(At(bytes, bytes.size() - 4), bytes.size()) << "the file is complete";
    EXPECT_EQ(PermissionBits(path) & 0222, 0u);
    if (c.result == 1) {
      EXPECT_EQ(Remembered(), (LastSave{StampOf(bytes), path}));
    } else {
      EXPECT_EQ(Remembered(), before);
      EXPECT_EQ(Kelvo_GetLastDBSaveTime(1, nullptr), before.time);
    }
    OwnedDb loaded(Kelvo_OpenDatabase(path.c_str()));
    ASSERT_TRUE(loaded) << "a file saved with result 0 opens all the same";
    EXPECT_EQ(EnumeratedRecords(loaded.get()), 2 + c.unnamed);
  }
}

TEST_F(SaveTest, RefusedSavesTouchNothing) {
  const std::string path = dir_.File("kept.db");
  OwnedDb build(BuildItems(UniqueName("kept"), 2));
  ASSERT_TRUE(build);
  ASSERT_EQ(Kelvo_SaveDatabase(build.get(), path.c_str()), 1);
  OwnedDb loaded(Kelvo_OpenDatabase(path.c_str()));
  ASSERT_TRUE(loaded);
  const std::string bytes = ReadWholeFile(path);
  const mode_t mode = PermissionBits(path);
  const LastSave before = MarkRemembered();

  struct Case {
    const char* label;
    DBHandle db;
    const char* path;
  };
  const Case cases[] = {
      {"NullDatabase", nullptr, path.c_str()},
      {"NullPath", build.get(), nullptr},
      {"EmptyPath", build.get(), ""},
      {"LoadedDatabase", loaded.get(), path.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Kelvo_SaveDatabase(c.db, c.path), 0);
    EXPECT_EQ(ReadWholeFile(path), bytes);
    EXPECT_EQ(PermissionBits(path), mode);
    EXPECT_EQ(Remembered(), before);
    EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"kept.db"});
  }
  EXPECT_EQ(Kelvo_SaveDatabase(build.get(), dir_.File("no/such/dir.db").c_str()), 0);
  EXPECT_EQ(Remembered(), before);
}

// ---- Replacing the previous file ---------------------------------------------

TEST_F(SaveTest, ReplacesReadOnlyFileKeepingItsOtherPermissions) {
  const std::string path = dir_.File("perm.db");
  OwnedDb first(BuildItems(UniqueName("perm1"), 1));
  OwnedDb second(BuildItems(UniqueName("perm2"), 4));
  ASSERT_EQ(Kelvo_SaveDatabase(first.get(), path.c_str()), 1);
  ASSERT_EQ(::chmod(path.c_str(), 0440), 0);

  ASSERT_EQ(Kelvo_SaveDatabase(second.get(), path.c_str()), 1);
  const std::string bytes = ReadWholeFile(path);
  EXPECT_EQ(bytes.substr(0, kNameBytes), NameField(second.object()->m_strName));
  EXPECT_EQ(PermissionBits(path), mode_t(0440));
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"perm.db"});

  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
  ASSERT_EQ(Kelvo_SaveDatabase(first.get(), path.c_str()), 1);
  EXPECT_EQ(PermissionBits(path), mode_t(0444));
}

// Every operation that can fail while the new file is written and put in
// place is made to fail once: the previous file, the directory and the
// remembered save must come out exactly as they were.
TEST_F(SaveTest, FailedStepLeavesPreviousFileAndNoTemporary) {
  const std::string path = dir_.File("prev.db");
  OwnedDb old(BuildItems(UniqueName("prev"), 2));
  // Large enough to be written in several pieces, each of which can fail.
  OwnedDb next(BuildItems(UniqueName("next"), 30000));
  ASSERT_EQ(Kelvo_SaveDatabase(old.get(), path.c_str()), 1);
  const std::string oldBytes = ReadWholeFile(path);
  const mode_t oldMode = PermissionBits(path);

  // How many failable steps a save over an existing file takes.
  TempDir scratch;
  ASSERT_EQ(Kelvo_SaveDatabase(old.get(), scratch.File("x.db").c_str()), 1);
  platform::fault::FailOperation(0);
  ASSERT_EQ(Kelvo_SaveDatabase(next.get(), scratch.File("x.db").c_str()), 1);
  const int steps = platform::fault::OperationCount();
  ASSERT_GE(steps, 3) << "write, sync and rename at least";

  const LastSave before = MarkRemembered();
  for (int n = 1; n <= steps; ++n) {
    SCOPED_TRACE("failing step " + std::to_string(n) + " of " + std::to_string(steps));
    platform::fault::FailOperation(n);
    EXPECT_EQ(Kelvo_SaveDatabase(next.get(), path.c_str()), 0);
    platform::fault::FailOperation(0);
    EXPECT_EQ(Hex(ReadWholeFile(path)), Hex(oldBytes));
    EXPECT_EQ(PermissionBits(path), oldMode);
    EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"prev.db"});
    EXPECT_EQ(Remembered(), before);
    OwnedDb check(Kelvo_OpenDatabase(path.c_str()));
    EXPECT_EQ(ReadValue(check.get(), "item2"), 20);
    EXPECT_EQ(ReadValue(check.get(), "item5"), -1);
  }
  // Where no file was, a failed save leaves none.
  const std::string fresh = dir_.File("fresh.db");
  for (int n = 1; n <= steps; ++n) {
    SCOPED_TRACE("new file, failing step " + std::to_string(n));
    platform::fault::FailOperation(n);
    EXPECT_EQ(Kelvo_SaveDatabase(next.get(), fresh.c_str()), 0);
    platform::fault::FailOperation(0);
    EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"prev.db"});
    EXPECT_EQ(Remembered(), before);
  }
  EXPECT_EQ(Kelvo_SaveDatabase(next.get(), path.c_str()), 1);
  EXPECT_NE(ReadWholeFile(path), oldBytes);
}

// A real short write: the child may not write more than 2048 bytes into any
// file, and its database needs more.
TEST_F(SaveTest, FileSizeLimitLeavesPreviousFile) {
  const std::string path = dir_.File("limit.db");
  OwnedDb old(BuildItems(UniqueName("limit"), 1));
  ASSERT_EQ(Kelvo_SaveDatabase(old.get(), path.c_str()), 1);
  const std::string oldBytes = ReadWholeFile(path);
  ASSERT_LT(oldBytes.size(), 2048u);

  Child child({"fsize", "2048", "build", UniqueName("big"), "100", "save", path,
               "savetime", "1", path, "save", dir_.File("new.db")});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLines(5), "limited built 0 0 0");
  EXPECT_TRUE(child.Finish());
  EXPECT_EQ(Hex(ReadWholeFile(path)), Hex(oldBytes));
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"limit.db"});
}

// An open in progress holds the file with writers denied. A save by rename
// leaves that reader its old file; one in place waits for it, briefly, and
// then goes ahead: a reader cannot hold a save off.
TEST_F(SaveTest, SaveSucceedsWhileFileIsBeingOpened) {
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place (a second link)" : "by rename");
    const std::string path = dir_.File(inPlace ? "busy-linked.db" : "busy.db");
    OwnedDb old(BuildItems(UniqueName("busy1"), 1));
    OwnedDb next(BuildItems(UniqueName("busy2"), 3));
    ASSERT_EQ(Kelvo_SaveDatabase(old.get(), path.c_str()), 1);
    if (inPlace) {
      ASSERT_EQ(::link(path.c_str(), (path + ".link").c_str()), 0);
    }
    const std::string oldBytes = ReadWholeFile(path);
    std::unique_ptr<platform::File> opener =
        platform::OpenFile(path, platform::FileMode::kReadDenyWrite, nullptr);
    ASSERT_TRUE(opener);
    EXPECT_EQ(Kelvo_SaveDatabase(next.get(), path.c_str()), 1);
    EXPECT_EQ(EnumeratedRecords(OwnedDb(Kelvo_OpenDatabase(path.c_str())).get()), 3);
    // The reader's descriptor shows the old file or the rewritten one.
    char head[kNameBytes] = {};
    std::size_t got = 0;
    ASSERT_TRUE(opener->Seek(0) && opener->Read(head, sizeof head, &got));
    EXPECT_EQ(std::string(head, got),
              inPlace ? NameField(next.object()->m_strName) : oldBytes.substr(0, kNameBytes));
  }
}

TEST_F(SaveTest, SymbolicLinkStaysAndItsTargetIsReplaced) {
  struct Case {
    const char* label;
    std::string link;
    std::string linkText;   // what the link holds
    std::string target;     // the file it finally names
    bool targetExists;
  };
  ASSERT_EQ(::mkdir(dir_.File("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.File("b").c_str(), 0755), 0);
  const Case cases[] = {
      {"RelativeInSameDirectory", dir_.File("a/link1.db"), "real1.db", dir_.File("a/real1.db"),
       true},
      {"IntoAnotherDirectory", dir_.File("a/link2.db"), "../b/real2.db",
       dir_.File("b/real2.db"), true},
      {"Absolute", dir_.File("a/link3.db"), dir_.File("b/real3.db"), dir_.File("b/real3.db"),
       true},
      {"Dangling", dir_.File("a/link4.db"), "real4.db", dir_.File("a/real4.db"), false},
  };
  OwnedDb old(BuildItems(UniqueName("linkold"), 1));
  OwnedDb next(BuildItems(UniqueName("linknew"), 2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.targetExists) {
      ASSERT_EQ(Kelvo_SaveDatabase(old.get(), c.target.c_str()), 1);
    }
    ASSERT_EQ(::symlink(c.linkText.c_str(), c.link.c_str()), 0);
    const std::vector<std::string> a = ListDir(dir_.File("a"));
    std::vector<std::string> b = ListDir(dir_.File("b"));

    ASSERT_EQ(Kelvo_SaveDatabase(next.get(), c.link.c_str()), 1);
    EXPECT_TRUE(IsSymlink(c.link));
    char text[4096] = {};
    ASSERT_GT(::readlink(c.link.c_str(), text, sizeof text - 1), 0);
    EXPECT_EQ(std::string(text), c.linkText);
    const std::string bytes = ReadWholeFile(c.target);
    EXPECT_EQ(bytes.substr(0, kNameBytes), NameField(next.object()->m_strName));
    EXPECT_EQ(PermissionBits(c.target) & 0222, 0u);
    EXPECT_EQ(Module().m_strLastSavePath, c.link);
    std::vector<std::string> expectedA = a;
    if (!c.targetExists) {
      expectedA.push_back("real4.db");
      std::sort(expectedA.begin(), expectedA.end());
    }
    EXPECT_EQ(ListDir(dir_.File("a")), expectedA) << "no temporary left, link kept";
    EXPECT_EQ(ListDir(dir_.File("b")), b);
  }
}

}  // namespace
}  // namespace storetest
}  // namespace kelvo
