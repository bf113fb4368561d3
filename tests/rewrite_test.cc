// Rewriting a file in place: the copy of its old content (made only where
// the saver alone controls it, trusted only there), no rewrite without it,
// the space reserved first, the order of syncs, and readers and openers
// during a rewrite. Another user is a helper process dropped to uid 65534.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <system_error>
#include <set>
#include <string>
#include <vector>

#include "frame/platform.h"
#include "kelvo/kelvo.h"
#include "support/file_bytes.h"
#include "support/replace_child.h"
#include "support/temp_dir.h"

namespace kelvo {
namespace {

using testsupport::As;
using testsupport::IsRoot;
using testsupport::EntriesOf;
using testsupport::Leftovers;
using testsupport::ReadWholeFile;
using testsupport::SaveOld;
using testsupport::StatOf;
using testsupport::TempDir;
using Child = testsupport::ReplaceChild;

const uid_t kOther = testsupport::kOtherUser;

void WriteBytes(const std::string& path, const std::string& bytes, mode_t mode) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  ::close(fd);
}

void Put(std::string* out, const void* p, std::size_t n) {
  out->append(static_cast<const char*>(p), n);
}

// A copy of old content as the platform layer lays one out:
//   "KLVUNDO2", u32 complete, u32 generation, u64 checksum (FNV-1a of the
//   bytes), u64 dev, u64 ino, u64 length, the bytes
// (the generation: the inode's, 0 where the file system tells none, as
// earlier builds always wrote) or as earlier builds did, with a mode to
// restore:
//   "KLVUNDO1", u32 complete, u32 mode, u64 dev, u64 ino, u64 length, bytes
std::string CopyOf(const struct stat& file, const std::string& content, int layout,
                   uint32_t mode = 0, bool intact = true, uint32_t generation = 0) {
  uint64_t sum = 1469598103934665603u;
  for (unsigned char c : content) sum = (sum ^ c) * 1099511628211u;
  if (!intact) sum ^= 1;
  uint32_t complete = 1;
  uint64_t dev = file.st_dev, ino = file.st_ino, length = content.size();
  std::string out = layout == 1 ? "KLVUNDO1" : "KLVUNDO2";
  Put(&out, &complete, 4);
  Put(&out, layout == 1 ? &mode : &generation, 4);
  if (layout == 2) Put(&out, &sum, 8);
  Put(&out, &dev, 8);
  Put(&out, &ino, 8);
  Put(&out, &length, 8);
  return out + content;
}

uint32_t RecordsIn(const std::string& path) {
  DBHandle db = Kelvo_OpenDatabase(path.c_str());
  uint32_t n = db ? Kelvo_GetRecordCount(db) : 0;
  Kelvo_CloseDatabase(&db);
  return n;
}

// ---- Copies that are not the saver's ----------------------------------------------

// What lies beside a file when root opens it: a copy of old content that a
// killed rewrite might have left. The file belongs to the other user and
// to group root, as after `chown user` by root.
struct PlantCase {
  const char* name;
  bool theirDirectory;  // the file's directory is the other user's (else root's)
  int layout;           // of the copy: 1 (earlier builds), 2 (this one)
  bool theirCopy;       // the copy is the other user's file (else root's)
  bool intact;          // its bytes match its checksum
  bool putBack;
};

const PlantCase kPlants[] = {
    {"their_copy_in_the_earlier_layout_asking_for_setgid", true, 1, true, true, false},
    {"their_copy_in_this_layout", true, 2, true, true, false},
    {"roots_copy_in_a_directory_they_control", true, 2, false, true, false},
    {"their_copy_in_a_directory_of_roots", false, 2, true, true, false},
    {"roots_copy_whose_bytes_do_not_match", false, 2, false, false, false},
    {"roots_intact_copy_in_its_own_directory", false, 2, false, true, true},
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

class PlantedCopyTest : public ::testing::TestWithParam<PlantCase> {};

TEST_P(PlantedCopyTest, OnlyTheOpenersOwnCopyInItsOwnPlaceIsPutBack) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to act as a second user";
  const PlantCase& c = GetParam();
  TempDir top;
  ::chmod(top.path().c_str(), 0755);
  const std::string dir = top / "home";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string file = dir + "/db.kelvo";
  SaveOld(file, 3);
  const std::string other = top / "other.kelvo";
  SaveOld(other, 7);
  ASSERT_EQ(::chown(file.c_str(), kOther, 0), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  if (c.theirDirectory) {
    ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
  }
  const std::string before = ReadWholeFile(file);

  // An executable would do as well; another database shows a restore.
  const std::string copy = dir + "/.db.kelvo.kelvo-undo";
  WriteBytes(copy, CopyOf(StatOf(file), ReadWholeFile(other), c.layout, 02755, c.intact), 0600);
  if (c.theirCopy) {
    ASSERT_EQ(::chown(copy.c_str(), kOther, kOther), 0);
  }

  EXPECT_EQ(RecordsIn(file), c.putBack ? 7u : 3u);
  EXPECT_EQ(ReadWholeFile(file), c.putBack ? ReadWholeFile(other) : before);
  EXPECT_EQ(StatOf(file).st_mode & 07777, 0644u) << "the file keeps its own mode";
  EXPECT_EQ(StatOf(file).st_uid, kOther);
  EXPECT_EQ(StatOf(copy).st_ino != 0, !c.putBack) << "what is not ours is left alone";
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedCopyTest, ::testing::ValuesIn(kPlants),
                         [](const ::testing::TestParamInfo<PlantCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- No copy, no rewrite -------------------------------------------------------------

// Where copies go that cannot go beside their file, moved by the test seam
// to a world-writable sticky directory of the test's own.
class UndoRoot {
 public:
  UndoRoot() {
    ::chmod(dir_.path().c_str(), 01777);
    platform::replaceseam::SetUndoRoot(dir_.path());
  }
  ~UndoRoot() { platform::replaceseam::SetUndoRoot(""); }
  const TempDir& dir() const { return dir_; }
  std::string Place() const { return dir_ / ("kelvo-" + std::to_string(::geteuid())); }

 private:
  TempDir dir_;
};

// A database of `records` records, saved by this process over `path`.
int SaveHere(const std::string& path, int records) {
  DBHandle db = Kelvo_CreateDatabase("Here");
  Kelvo_CreateField(db, "Item", 1, 1, 4);
  Kelvo_CreateField(db, "Item", 2, 2, 33);
  for (int i = 1; i <= records; ++i) {
    RecordHandle h = Kelvo_CreateRecord(db, "Item", "G");
    std::string name = "item" + std::to_string(i);
    Kelvo_WriteRecord(db, h, 1, &i, 1, 4);
    Kelvo_WriteRecord(db, h, 2, name.c_str(), 2, uint32_t(name.size() + 1));
  }
  int saved = Kelvo_SaveDatabase(db, path.c_str());
  Kelvo_CloseDatabase(&db);
  return saved;
}

// A database file of root's, with a second name so that saves rewrite it
// in place, in a directory of the other user's: not root's alone, so no
// copy of it can go beside it.
std::string FileInTheirDirectory(const TempDir& top) {
  ::chmod(top.path().c_str(), 0755);
  const std::string dir = top / "theirs";
  EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
  EXPECT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
  const std::string file = dir + "/db.kelvo";
  SaveOld(file, 3);
  EXPECT_EQ(::link(file.c_str(), (dir + "/second-name").c_str()), 0);
  return file;
}

// What another user leaves at the saver's place for copies before the saver
// has it (PLACE; ROOT for the root of places). Whatever it is, the saver
// makes no copy there, and so rewrites nothing.
struct SquatCase {
  const char* name;
  std::vector<std::vector<std::string>> plant;  // replace_child commands, as the other user
};

void PrintTo(const SquatCase& c, std::ostream* os) { *os << c.name; }

class NoCopyTest : public ::testing::TestWithParam<SquatCase> {};

TEST_P(NoCopyTest, RewriteThatCannotFirstCopyTheFileFailsAndTouchesNothing) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to act as a second user";
  UndoRoot undo;
  TempDir top;
  const std::string file = FileInTheirDirectory(top);
  const std::string dir = file.substr(0, file.rfind('/'));
  const std::string victims = undo.dir() / "victims";
  ASSERT_EQ(::mkdir(victims.c_str(), 0700), 0);

  std::vector<std::string> plant = {"drop", std::to_string(kOther)};
  for (const std::vector<std::string>& command : GetParam().plant) {
    for (std::string word : command) {
      for (const char* key : {"PLACE", "ROOT"}) {
        std::size_t at = word.find(key);
        if (at != std::string::npos) {
          word.replace(at, std::strlen(key), key[0] == 'P' ? undo.Place() : undo.dir().path());
        }
      }
      plant.push_back(word);
    }
  }
  Child squatter(plant);
  EXPECT_EQ(squatter.ReadLine(), "ok");
  for (std::size_t i = 0; i < GetParam().plant.size(); ++i) EXPECT_EQ(squatter.ReadLine(), "ok");
  EXPECT_TRUE(squatter.Finish());
  const std::string before = ReadWholeFile(file);
  const struct stat st = StatOf(file);

  EXPECT_EQ(SaveHere(file, 5), 0);
  EXPECT_EQ(ReadWholeFile(file), before) << "no copy, no rewrite";
  EXPECT_EQ(StatOf(file).st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(StatOf(file).st_ino, st.st_ino);
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});
  EXPECT_EQ(EntriesOf(victims), std::set<std::string>{})
      << "nothing went where a link pointed";
}

INSTANTIATE_TEST_SUITE_P(
    Squats, NoCopyTest,
    ::testing::Values(SquatCase{"their_directory", {{"mkdir", "PLACE", "0700"}}},
                      SquatCase{"their_open_directory", {{"mkdir", "PLACE", "0777"}}},
                      SquatCase{"their_file", {{"touch", "PLACE"}}},
                      SquatCase{"link_to_a_directory_of_the_savers",
                                {{"symlink", "ROOT/victims", "PLACE"}}},
                      SquatCase{"link_to_their_directory",
                                {{"mkdir", "ROOT/theirs", "0777"},
                                 {"symlink", "ROOT/theirs", "PLACE"}}}),
    [](const ::testing::TestParamInfo<SquatCase>& info) {
      return std::string(info.param.name);
    });

// The same file saves in place once the place is the saver's: the copy is
// made there, used, and gone afterwards.
TEST(CopyPlaceTest, PlaceOfTheSaversOwnTakesTheCopyAndKeepsNothing) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to act as a second user";
  UndoRoot undo;
  TempDir top;
  const std::string file = FileInTheirDirectory(top);
  const std::string dir = file.substr(0, file.rfind('/'));
  const ino_t ino = StatOf(file).st_ino;
  EXPECT_EQ(SaveHere(file, 5), 1);
  EXPECT_EQ(StatOf(file).st_ino, ino) << "rewritten in place";
  EXPECT_EQ(RecordsIn(file), 5u);
  EXPECT_EQ(StatOf(undo.Place()).st_mode & 07777, 0700u);
  EXPECT_EQ(EntriesOf(undo.Place()), std::set<std::string>{});
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});
}

// A disk too full for the new content: the space is asked for before the
// file is touched, so the save fails with the file as it was, not even
// written and put back. In a tmpfs of a mount namespace of the helper's own.
TEST(CopyPlaceTest, FullDiskFailsTheRewriteBeforeTheFileIsTouched) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir top;
  const std::string dir = top / "small";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string file = dir + "/db.kelvo";
  Child child({"tmpfs", dir, "512",
               "write", "save", file, dir, "5",
               "link", file, dir + "/second-name",
               "fill", dir + "/pad",
               "free", dir + "/pad", "16384",
               "mtime", file,
               "write", "save", file, dir, "4000",
               "mtime", file,
               "records", file,
               "entries", dir});
  std::string mounted = child.ReadLine();
  if (mounted == "unsupported") GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(mounted, "ok");
  std::string first = child.ReadLine();
  EXPECT_EQ(first.substr(first.find(' ')), " 1") << first;
  EXPECT_EQ(child.ReadLines(3), "ok filled ok");
  const std::string before = child.ReadLine();
  std::string second = child.ReadLine();
  EXPECT_EQ(second.substr(second.find(' ')), " 0") << "there is no room for 4000 records";
  EXPECT_EQ(child.ReadLine(), before) << "the file was not written";
  EXPECT_EQ(child.ReadLine(), "5");
  EXPECT_EQ(child.ReadLine(), "db.kelvo pad second-name") << "and nothing is left beside it";
  EXPECT_TRUE(child.Finish());
}

// ---- The copy of a file replaced since --------------------------------------------

// The inode's generation, which a file system gives each new inode behind
// a number it reuses; 0 where it tells none.
uint32_t GenerationOf(const std::string& path) {
  long generation = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) generation = 0;
  if (fd >= 0) ::close(fd);
  return uint32_t(generation);
}

// A rewrite of db.kelvo was killed and left its copy beside it; then the
// user put another file in its place by rename. The copy names the old
// file, not this one: whatever meets it next drops it and puts nothing
// back, even when what came to look fails itself.
struct ReplacedCase {
  const char* name;
  std::function<void(const std::string& file)> act;
  uint32_t records;  // what the file then holds: 7, the replacement's
};

const ReplacedCase kReplaced[] = {
    {"opened",
     [](const std::string& file) {
       DBHandle db = Kelvo_OpenDatabase(file.c_str());
       EXPECT_NE(db, nullptr);
       Kelvo_CloseDatabase(&db);
     },
     7},
    {"saved_over", [](const std::string& file) { EXPECT_EQ(SaveHere(file, 5), 1); }, 5},
    {"saved_over_by_a_save_that_fails",
     [](const std::string& file) {
       platform::fault::FailOperation(1);
       EXPECT_EQ(SaveHere(file, 5), 0);
       platform::fault::FailOperation(0);
     },
     7},
};

void PrintTo(const ReplacedCase& c, std::ostream* os) { *os << c.name; }

class ReplacedSinceTest : public ::testing::TestWithParam<ReplacedCase> {};

TEST_P(ReplacedSinceTest, CopyOfTheOldFileIsDroppedAndNotPutBack) {
  TempDir dir;
  const std::string file = dir / "db.kelvo", copy = dir / ".db.kelvo.kelvo-undo";
  SaveOld(file, 3);
  WriteBytes(copy, CopyOf(StatOf(file), ReadWholeFile(file), 2), 0600);
  const std::string replacement = dir / "replacement.kelvo";
  SaveOld(replacement, 7);
  ASSERT_EQ(::rename(replacement.c_str(), file.c_str()), 0);

  GetParam().act(file);
  EXPECT_EQ(RecordsIn(file), GetParam().records);
  EXPECT_EQ(StatOf(copy, false).st_ino, 0u) << "the copy stays";
  EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Then, ReplacedSinceTest, ::testing::ValuesIn(kReplaced),
                         [](const ::testing::TestParamInfo<ReplacedCase>& info) {
                           return std::string(info.param.name);
                         });

// A copy kept in the user's own place names its file by device and inode
// number, and a file system hands a freed number to a new file soon: a copy
// left for a file that has gone since must not be put back over the next
// file of that number. The inode's generation tells them apart.
TEST(ReusedInodeTest, CopyOfAGoneFileIsNotPutBackOverTheNextFileOfItsNumber) {
  UndoRoot undo;
  ASSERT_EQ(::mkdir(undo.Place().c_str(), 0700), 0);
  TempDir dir;
  const std::string gone = dir / "gone.kelvo";
  SaveOld(gone, 3);
  const struct stat st = StatOf(gone);
  const uint32_t generation = GenerationOf(gone);
  if (generation == 0) GTEST_SKIP() << "this file system tells no inode generation";
  const std::string copy = undo.Place() + "/undo-" + std::to_string(uint64_t(st.st_dev)) + "-" +
                           std::to_string(uint64_t(st.st_ino));
  const std::string old = ReadWholeFile(gone);
  WriteBytes(copy, CopyOf(st, old, 2, 0, true, generation), 0600);
  const std::string replacement = dir / "replacement.kelvo";
  SaveOld(replacement, 7);
  const std::string bytes = ReadWholeFile(replacement);
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  std::string reused;
  for (int i = 0; i < 64 && reused.empty(); ++i) {
    const std::string candidate = dir / ("new" + std::to_string(i) + ".kelvo");
    WriteBytes(candidate, bytes, 0644);
    if (StatOf(candidate).st_ino == st.st_ino) reused = candidate;
  }
  if (reused.empty()) GTEST_SKIP() << "no new file got the freed inode number here";

  EXPECT_EQ(RecordsIn(reused), 7u);
  EXPECT_TRUE(ReadWholeFile(reused) == bytes) << "the gone file's bytes were put back";
  EXPECT_EQ(StatOf(copy, false).st_ino, 0u) << "the copy of the gone file stays";

  // While a copy that names the very file is put back.
  WriteBytes(copy, CopyOf(StatOf(reused), old, 2, 0, true, GenerationOf(reused)), 0600);
  EXPECT_EQ(RecordsIn(reused), 3u);
  EXPECT_EQ(StatOf(copy, false).st_ino, 0u);
}

// ---- The order of syncs and renames ----------------------------------------------------

// Only a power loss shows the order in which a save makes things durable:
// the new file synced before it is renamed; the copy of old content written,
// synced, marked complete and synced, its directory synced, the space
// reserved, all before the file is touched; the copy dropped only after the
// file is synced.
struct OrderCase {
  const char* name;
  bool inPlace;
  std::size_t oldBytes, newBytes;
  std::vector<std::string> steps;  // runs of one step told once
};

const std::vector<std::string> kRenameSteps = {"new file write", "new file sync",
                                               "new file chmod", "rename", "directory sync"};

const OrderCase kOrders[] = {
    {"by_rename_over_a_file", false, 100, 200, kRenameSteps},
    {"by_rename_to_a_new_file", false, 0, 200, kRenameSteps},
    {"in_place_growing",
     true,
     100,
     200,
     {"staged write", "copy write", "copy sync", "copy mark", "copy sync", "copy directory sync",
      "file reserve", "file write", "file truncate", "file write", "file sync", "file chmod",
      "copy remove", "copy directory sync"}},
    {"in_place_shrinking",
     true,
     200,
     100,
     {"staged write", "copy write", "copy sync", "copy mark", "copy sync", "copy directory sync",
      "file reserve", "file write", "file truncate", "file sync", "file chmod", "copy remove",
      "copy directory sync"}},
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class SyncOrderTest : public ::testing::TestWithParam<OrderCase> {
 protected:
  void TearDown() override { platform::fault::TraceOperations(false); }
};

TEST_P(SyncOrderTest, DurableStepsComeInTheirOrder) {
  const OrderCase& c = GetParam();
  TempDir dir;
  const std::string target = dir / "data.db";
  if (c.oldBytes > 0) WriteBytes(target, std::string(c.oldBytes, 'o'), 0644);
  if (c.inPlace) {
    ASSERT_EQ(::link(target.c_str(), (dir / "link").c_str()), 0);
  }
  platform::fault::TraceOperations(true);
  auto r = platform::CreateReplacement(target);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->inPlace(), c.inPlace);
  const std::string content(c.newBytes, 'n');
  ASSERT_TRUE(r->file().Write(content.data(), content.size()));
  ASSERT_TRUE(r->Commit());
  std::vector<std::string> steps;
  for (const std::string& step : platform::fault::TracedOperations()) {
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  }
  EXPECT_EQ(steps, c.steps);
  EXPECT_EQ(ReadWholeFile(target), content);
}

INSTANTIATE_TEST_SUITE_P(Ways, SyncOrderTest, ::testing::ValuesIn(kOrders),
                         [](const ::testing::TestParamInfo<OrderCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Readers and openers during a rewrite ------------------------------------------------

// A reader of this library that holds the file when a rewrite begins keeps
// it out until it lets go (about 300 ms here, well within the bound): what
// it reads meanwhile is the old file. An opener that comes while the
// rewrite is announced waits for it, and opens the new file; it is another
// user's where it can be, who may only read the file (an opener that may
// write it also looks for a killed rewrite to put right, and waits there).
TEST(RewriteReadersTest, RewriteWaitsForAReaderAndAnOpenerWaitsForTheRewrite) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string file = dir / "db.kelvo";
  const std::string old = SaveOld(file, 3);
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  ASSERT_EQ(::link(file.c_str(), (dir / "second-name").c_str()), 0);
  Child reader({"hold-read", file, "300"});
  ASSERT_EQ(reader.ReadLine(), "holding");
  Child opener(As(kOther, {"open-announced", file}));
  if (IsRoot()) {
    ASSERT_EQ(opener.ReadLine(), "ok");
  }
  ASSERT_EQ(opener.ReadLine(), "watching");
  const ino_t ino = StatOf(file).st_ino;

  Child writer({"write", "save", file, dir.path(), "5"});
  std::string saved = writer.ReadLine();
  EXPECT_EQ(saved.substr(saved.find(' ')), " 1") << saved;
  EXPECT_TRUE(writer.Finish());
  EXPECT_EQ(StatOf(file).st_ino, ino) << "rewritten in place";
  EXPECT_EQ(reader.ReadLine(), "read " + old) << "the reader saw the old file to the end";
  EXPECT_EQ(opener.ReadLine(), "opened 5") << "the opener waited for the new one";
  EXPECT_TRUE(reader.Finish());
  EXPECT_TRUE(opener.Finish());
}

}  // namespace
}  // namespace kelvo
