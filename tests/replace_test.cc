// Replacing a saved or copied file: over the file the way its users keep it
// (owner, group, mode bits, extended attributes, links, mounts), never
// through another user's link, not held off by readers, and nothing left
// behind by a save that was killed. Every case runs for Kelvo_SaveDatabase
// and for Kelvo_CreateDBFileFromMapping, written by a separate process that
// becomes another user where the case needs one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frame/platform.h"
#include "kelvo/kelvo.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/replace_child.h"
#include "support/temp_dir.h"

namespace kelvo {
namespace {

using testsupport::As;
using testsupport::IsRoot;
using testsupport::Leftovers;
using testsupport::ReadWholeFile;
using testsupport::SaveOld;
using testsupport::StatOf;
using testsupport::TempDir;
using Child = testsupport::ReplaceChild;

const uid_t kOther = testsupport::kOtherUser;
const int kSelf = -1;  // the writer stays the test's own user

// The database name in a file's header, or "" when it is no database file.
std::string DatabaseNameOf(const std::string& path) {
  std::string bytes = ReadWholeFile(path);
  if (bytes.size() < 93) return "";
  return std::string(bytes.c_str());
}

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  ::close(fd);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

enum class Op { kSave, kCopy };

const char* OpWord(Op op) { return op == Op::kSave ? "save" : "copy"; }

// What one case sets up and expects.
struct Scene {
  std::string target;        // the path the writer is given
  std::string real;          // the file that gets the new content
  std::string scratch;       // where a copy's source goes (writable by the writer)
  int writer = kSelf;        // a uid to become, or kSelf
  std::vector<std::string> before;  // a command the writer runs first: ok | unsupported
  int writes = 1;            // a re-save must work as well as the first
  bool written = true;       // false: the write is refused and `real` kept as it was
  int inPlace = -1;          // 1: same inode afterwards, 0: a new one, -1: either
  bool readOnly = true;      // false: the writer may not change the mode, which stays
  std::string skip;          // set by the setup: why this case cannot run here
  std::function<void(Scene&)> check;  // more to check after the writes
};

// The writer process: runs `before`, then the writes; gives each result.
std::vector<int> RunWriter(const Scene& s, Op op, std::string* pName, std::string* pSkip) {
  std::vector<std::string> args;
  if (s.writer != kSelf) args.insert(args.end(), {"drop", std::to_string(s.writer)});
  args.insert(args.end(), s.before.begin(), s.before.end());
  for (int i = 0; i < s.writes; ++i) {
    args.insert(args.end(), {"write", OpWord(op), s.target, s.scratch, "5"});
  }
  Child child(args);
  std::vector<int> results;
  if (s.writer != kSelf && child.ReadLine() != "ok") {
    ADD_FAILURE() << "the writer could not become uid " << s.writer;
    return results;
  }
  if (!s.before.empty()) {
    std::string line = child.ReadLine();
    if (line == "unsupported") {
      *pSkip = "not possible here: " + s.before[0];
      return results;
    }
    EXPECT_EQ(line, "ok") << s.before[0];
  }
  for (int i = 0; i < s.writes; ++i) {
    std::string line = child.ReadLine();
    std::size_t space = line.find(' ');
    if (space == std::string::npos) break;
    *pName = line.substr(0, space);
    results.push_back(std::atoi(line.c_str() + space + 1));
  }
  EXPECT_TRUE(child.Finish());
  return results;
}

// ---- The cases ------------------------------------------------------------------

struct Case {
  const char* name;
  std::function<void(const TempDir&, Scene&)> setup;
};

// A directory every user may enter, and a scratch directory every user may
// write, so that a writer of another user reaches the files of the case.
void OpenUp(const TempDir& dir, Scene& s) {
  ::chmod(dir.path().c_str(), 0755);
  ::mkdir(dir.File("scratch").c_str(), 0777);
  ::chmod(dir.File("scratch").c_str(), 0777);
  s.scratch = dir.File("scratch");
}

bool NeedRoot(Scene& s) {
  if (!IsRoot()) s.skip = "needs root to act as a second user";
  return IsRoot();
}

// The case's file, made read-only and held by a reader (another user's
// where possible) through `lock`, a replace_child command; with `inPlace`
// the file has a second name, so that it is rewritten in place.
void HeldByAReader(const TempDir& dir, Scene& s, const std::string& lock, bool inPlace) {
  OpenUp(dir, s);
  s.target = s.real = dir / "db.kelvo";
  SaveOld(s.target);
  ::chmod(s.target.c_str(), 0444);
  if (inPlace) {
    ASSERT_EQ(::link(s.target.c_str(), (dir / "second-name").c_str()), 0);
  }
  s.inPlace = inPlace ? 1 : 0;
  auto reader = std::make_shared<Child>(As(kOther, {lock, s.target}));
  ASSERT_EQ(reader->ReadLines(IsRoot() ? 2 : 1), IsRoot() ? "ok locked" : "locked");
  s.check = [reader](Scene&) { EXPECT_TRUE(reader->Finish()); };
}

// The library's readers read the file while it is held.
void ReadWhileHeld(const Scene& s) {
  DBHandle loaded = Kelvo_OpenDatabase(s.target.c_str());
  EXPECT_NE(loaded, nullptr) << "an open reads what it may read";
  EXPECT_EQ(Kelvo_IsSharedDatabase(s.target.c_str()), 1);
  EXPECT_NE(Kelvo_GetLastDBSaveTime(0, s.target.c_str()), 0u);
  Kelvo_CloseDatabase(&loaded);
}

// A sticky world-writable directory "shared", a directory "private" of the
// test's own, and another user's link shared/evil to it.
void PlantDirectoryLink(const TempDir& dir, Scene& s) {
  OpenUp(dir, s);
  ::mkdir(dir.File("shared").c_str(), 01777);
  ::chmod(dir.File("shared").c_str(), 01777);
  ::mkdir(dir.File("private").c_str(), 0700);
  Child b({"drop", std::to_string(kOther), "symlink", dir / "private", dir / "shared/evil"});
  ASSERT_EQ(b.ReadLines(2), "ok ok");
  s.real = dir / "private/db.kelvo";
  s.written = false;
}

const Case kCases[] = {
    {"link_planted_by_another_user_in_a_sticky_directory",
     [](const TempDir& dir, Scene& s) {
       if (!NeedRoot(s)) return;
       OpenUp(dir, s);
       ::mkdir(dir.File("shared").c_str(), 01777);
       ::chmod(dir.File("shared").c_str(), 01777);
       WriteText(dir / "notes.txt", "my notes\n", 0644);
       s.target = dir / "shared/report.kelvo";
       s.real = dir / "notes.txt";
       Child b({"drop", std::to_string(kOther), "symlink", s.real, s.target});
       ASSERT_EQ(b.ReadLines(2), "ok ok");
       s.written = false;
       s.check = [](Scene& s) {
         EXPECT_EQ(ReadWholeFile(s.real), "my notes\n");
         EXPECT_TRUE(S_ISLNK(StatOf(s.target, false).st_mode)) << "the link stays";
       };
     }},
    {"dangling_link_planted_by_another_user_in_a_sticky_directory",
     [](const TempDir& dir, Scene& s) {
       if (!NeedRoot(s)) return;
       OpenUp(dir, s);
       ::mkdir(dir.File("shared").c_str(), 01777);
       ::chmod(dir.File("shared").c_str(), 01777);
       s.target = dir / "shared/report.kelvo";
       s.real = dir / "planted.kelvo";
       Child b({"drop", std::to_string(kOther), "symlink", s.real, s.target});
       ASSERT_EQ(b.ReadLines(2), "ok ok");
       s.written = false;
       s.check = [](Scene& s) {
         EXPECT_EQ(StatOf(s.real).st_ino, 0u) << "nothing is made where the link points";
       };
     }},
    {"own_link_leading_to_a_link_planted_by_another_user",
     [](const TempDir& dir, Scene& s) {
       if (!NeedRoot(s)) return;
       OpenUp(dir, s);
       ::mkdir(dir.File("shared").c_str(), 01777);
       ::chmod(dir.File("shared").c_str(), 01777);
       WriteText(dir / "notes.txt", "my notes\n", 0644);
       s.real = dir / "notes.txt";
       Child b({"drop", std::to_string(kOther), "symlink", s.real, dir / "shared/report.kelvo"});
       ASSERT_EQ(b.ReadLines(2), "ok ok");
       s.target = dir / "mine.kelvo";
       ASSERT_EQ(::symlink("shared/report.kelvo", s.target.c_str()), 0);
       s.written = false;
       s.check = [](Scene& s) { EXPECT_EQ(ReadWholeFile(s.real), "my notes\n"); };
     }},
    // Every component of the path, not only the last, follows the rule.
    {"another_users_link_to_a_directory_in_a_sticky_directory",
     [](const TempDir& dir, Scene& s) {
       if (!NeedRoot(s)) return;
       PlantDirectoryLink(dir, s);
       s.target = dir / "shared/evil/db.kelvo";
       s.check = [&dir](Scene& s) {
         EXPECT_EQ(StatOf(s.real).st_ino, 0u) << "nothing is made through the link";
         EXPECT_EQ(dir.Entries("private"), std::set<std::string>{});
       };
     }},
    {"another_users_link_to_a_directory_holding_the_file",
     [](const TempDir& dir, Scene& s) {
       if (!NeedRoot(s)) return;
       PlantDirectoryLink(dir, s);
       SaveOld(s.real);
       s.target = dir / "shared/evil/db.kelvo";
     }},
    {"own_link_whose_text_passes_another_users_directory_link",
     [](const TempDir& dir, Scene& s) {
       if (!NeedRoot(s)) return;
       PlantDirectoryLink(dir, s);
       SaveOld(s.real);
       s.target = dir / "mine.kelvo";
       ASSERT_EQ(::symlink("shared/evil/db.kelvo", s.target.c_str()), 0);
     }},
    {"own_links_to_directories_are_followed",
     [](const TempDir& dir, Scene& s) {
       ::mkdir(dir.File("data").c_str(), 0755);
       ::mkdir(dir.File("links").c_str(), 0755);
       s.real = dir / "data/db.kelvo";
       SaveOld(s.real);
       ASSERT_EQ(::symlink("../data", dir.File("links/data").c_str()), 0);
       ASSERT_EQ(::symlink("links/data", dir.File("chain").c_str()), 0);
       // ".." after a link leaves what the link names, as the kernel does.
       s.target = dir / "chain/../data/./db.kelvo";
       s.inPlace = 0;
     }},
    {"own_link_is_followed_and_kept",
     [](const TempDir& dir, Scene& s) {
       s.real = dir / "real.kelvo";
       s.target = dir / "link.kelvo";
       SaveOld(s.real);
       ASSERT_EQ(::symlink("real.kelvo", s.target.c_str()), 0);
       s.inPlace = 0;
       s.check = [](Scene& s) { EXPECT_TRUE(S_ISLNK(StatOf(s.target, false).st_mode)); };
     }},
    // Any user who may read a file can lock it, `flock -s` or `flock -x`, or
    // a byte of it; no such lock stops an open or a save, it only delays
    // them a little.
    {"reader_holds_a_shared_lock",
     [](const TempDir& dir, Scene& s) {
       HeldByAReader(dir, s, "lock", false);
       if (!::testing::Test::HasFatalFailure()) ReadWhileHeld(s);
     }},
    {"reader_holds_a_shared_lock_on_a_file_rewritten_in_place",
     [](const TempDir& dir, Scene& s) {
       HeldByAReader(dir, s, "lock", true);
       s.writes = 2;  // the lock delays each rewrite a little, and no more
     }},
    {"reader_holds_an_exclusive_lock",
     [](const TempDir& dir, Scene& s) {
       HeldByAReader(dir, s, "lock-exclusive", false);
       if (!::testing::Test::HasFatalFailure()) ReadWhileHeld(s);
     }},
    {"reader_holds_an_exclusive_lock_on_a_file_rewritten_in_place",
     [](const TempDir& dir, Scene& s) { HeldByAReader(dir, s, "lock-exclusive", true); }},
    {"reader_holds_a_read_lock_on_the_first_byte_of_a_file_rewritten_in_place",
     [](const TempDir& dir, Scene& s) { HeldByAReader(dir, s, "lock-first-byte", true); }},
    {"path_a_few_bytes_short_of_PATH_MAX",
     [](const TempDir& dir, Scene& s) {
       std::string path = dir.path();
       const std::size_t kWant = PATH_MAX - 1 - 3;  // strlen of the longest path, less 3
       while (path.size() + 1 + 200 + 1 + 20 < kWant) {
         path += "/" + std::string(200, 'd');
         ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
       }
       path += "/" + std::string(kWant - path.size() - 1, 'f');
       ASSERT_EQ(path.size(), kWant);
       s.target = s.real = path;
       SaveOld(path);
       s.writes = 2;
     }},
    {"bind_mounted_file",
     [](const TempDir& dir, Scene& s) {
       if (!IsRoot()) {
         s.skip = "needs root for a mount namespace";
         return;
       }
       s.real = dir / "host.kelvo";
       SaveOld(s.real);
       ::mkdir(dir.File("volume").c_str(), 0755);
       s.target = dir / "volume/db.kelvo";
       WriteText(s.target, "", 0644);
       s.before = {"bind", s.real, s.target};
       s.scratch = dir.path();
       s.writes = 2;
       s.inPlace = 1;
     }},
    {"own_file_in_a_directory_its_user_cannot_write",
     [](const TempDir& dir, Scene& s) {
       if (!NeedRoot(s)) return;
       OpenUp(dir, s);
       std::string ro = dir / "readonly-dir";
       ::mkdir(ro.c_str(), 0755);
       s.target = s.real = ro + "/db.kelvo";
       SaveOld(s.target);
       ASSERT_EQ(::chown(s.target.c_str(), kOther, kOther), 0);
       ASSERT_EQ(::chmod(s.target.c_str(), 0444), 0);
       ASSERT_EQ(::chown(ro.c_str(), kOther, kOther), 0);
       ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
       s.writer = kOther;
       s.writes = 2;
       s.inPlace = 1;
       s.check = [](Scene& s) {
         EXPECT_EQ(StatOf(s.real).st_mode & 07777, 0444u);
         EXPECT_EQ(StatOf(s.real).st_uid, kOther);
       };
     }},
    {"another_users_file_saved_over_by_root",
     [](const TempDir& dir, Scene& s) {
       if (!NeedRoot(s)) return;
       OpenUp(dir, s);
       s.target = s.real = dir / "theirs.kelvo";
       SaveOld(s.target);
       ASSERT_EQ(::chown(s.target.c_str(), kOther, kOther), 0);
       ASSERT_EQ(::chmod(s.target.c_str(), 0440), 0);
       s.inPlace = 0;
       s.check = [](Scene& s) {
         struct stat st = StatOf(s.real);
         EXPECT_EQ(st.st_uid, kOther);
         EXPECT_EQ(st.st_gid, kOther);
         EXPECT_EQ(st.st_mode & 07777, 0440u);
         Child user({"drop", std::to_string(kOther), "open", s.real});
         EXPECT_EQ(user.ReadLines(2), "ok opened") << "its user can still open it";
       };
     }},
    {"another_users_file_its_group_may_write",
     [](const TempDir& dir, Scene& s) {
       if (!NeedRoot(s)) return;
       OpenUp(dir, s);
       s.target = s.real = dir / "team.kelvo";
       SaveOld(s.target);
       ASSERT_EQ(::chown(s.target.c_str(), 0, kOther), 0);
       ASSERT_EQ(::chmod(s.target.c_str(), 0664), 0);
       s.writer = kOther;  // in the file's group, not its owner
       s.inPlace = 1;
       s.readOnly = false;
       s.check = [](Scene& s) {
         EXPECT_EQ(StatOf(s.real).st_uid, 0u);
         EXPECT_EQ(StatOf(s.real).st_gid, kOther);
       };
     }},
    {"extended_attributes_and_acl_kept",
     [](const TempDir& dir, Scene& s) {
       s.target = s.real = dir / "tagged.kelvo";
       SaveOld(s.target);
       if (::setxattr(s.target.c_str(), "user.kelvo.origin", "lab", 3, 0) != 0) {
         s.skip = "the file system here has no user extended attributes";
         return;
       }
       // An access ACL, where the tools are installed.
       bool acl = std::system(("setfacl -m u:65534:r '" + s.target + "' 2>/dev/null").c_str()) == 0;
       s.inPlace = 0;
       s.check = [acl](Scene& s) {
         char value[16] = {};
         EXPECT_EQ(::getxattr(s.real.c_str(), "user.kelvo.origin", value, sizeof value), 3);
         EXPECT_STREQ(value, "lab");
         if (acl) {
           EXPECT_GT(::getxattr(s.real.c_str(), "system.posix_acl_access", nullptr, 0), 0)
               << "the ACL is kept";
         }
       };
     }},
    {"hard_link_sees_the_new_content",
     [](const TempDir& dir, Scene& s) {
       s.target = s.real = dir / "db.kelvo";
       SaveOld(s.target);
       ASSERT_EQ(::link(s.target.c_str(), (dir / "other-name.kelvo").c_str()), 0);
       s.inPlace = 1;
       s.check = [&dir](Scene& s) {
         EXPECT_EQ(ReadWholeFile(dir / "other-name.kelvo"), ReadWholeFile(s.real));
       };
     }},
    {"set_id_and_sticky_bits_kept",
     [](const TempDir& dir, Scene& s) {
       s.target = s.real = dir / "db.kelvo";
       SaveOld(s.target);
       ASSERT_EQ(::chmod(s.target.c_str(), 07754), 0);
       s.inPlace = 0;
       s.check = [](Scene& s) { EXPECT_EQ(StatOf(s.real).st_mode & 07777, 07554u); };
     }},
};

class ReplaceCaseTest : public ::testing::TestWithParam<std::tuple<int, Op>> {};

TEST_P(ReplaceCaseTest, WritesOverTheFileAsItsUsersKeepIt) {
  const Case& c = kCases[std::get<0>(GetParam())];
  const Op op = std::get<1>(GetParam());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Scene s;
  s.scratch = dir.path();
  c.setup(dir, s);
  if (HasFatalFailure()) return;
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  const struct stat before = StatOf(s.real);
  const std::string oldBytes = ReadWholeFile(s.real);

  std::string name, skip;
  std::vector<int> results = RunWriter(s, op, &name, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(results.size(), std::size_t(s.writes));
  for (int r : results) EXPECT_EQ(r, s.written ? 1 : 0);
  if (s.written) {
    EXPECT_EQ(DatabaseNameOf(s.real), name) << "the file holds the new database";
    if (s.readOnly) {
      EXPECT_EQ(StatOf(s.real).st_mode & 0222, 0u) << "and is read-only";
    } else {
      EXPECT_EQ(StatOf(s.real).st_mode & 07777, before.st_mode & 07777);
    }
    if (s.inPlace >= 0) {
      EXPECT_EQ(StatOf(s.real).st_ino == before.st_ino, s.inPlace == 1)
          << (s.inPlace ? "rewritten in place" : "replaced by a rename");
    }
    DBHandle db = Kelvo_OpenDatabase(s.real.c_str());
    EXPECT_NE(db, nullptr);
    EXPECT_EQ(Kelvo_GetRecordCount(db), 5u);
    Kelvo_CloseDatabase(&db);
  } else {
    EXPECT_EQ(ReadWholeFile(s.real), oldBytes);
  }
  std::string realDir = s.real.substr(0, s.real.rfind('/'));
  EXPECT_EQ(Leftovers(realDir), std::vector<std::string>{}) << "nothing left beside the file";
  if (s.check) s.check(s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceCaseTest,
    ::testing::Combine(::testing::Range(0, int(sizeof kCases / sizeof kCases[0])),
                       ::testing::Values(Op::kSave, Op::kCopy)),
    [](const ::testing::TestParamInfo<std::tuple<int, Op>>& info) {
      return std::string(kCases[std::get<0>(info.param)].name) + "_" +
             OpWord(std::get<1>(info.param));
    });

// The copy reads its source, and the sharing readers read a file, as an
// open does: another user's shared lock on the source holds none of them up.
TEST(SharedLockTest, CopyAndSharingReadersPassAnotherUsersSharedLock) {
  TempDir dir;
  Scene unused;
  OpenUp(dir, unused);
  const std::string source = dir / "source.kelvo", dest = dir / "dest.kelvo";
  const std::string name = SaveOld(source, 7);
  Child reader(As(kOther, {"lock", source}));
  ASSERT_EQ(reader.ReadLines(IsRoot() ? 2 : 1), IsRoot() ? "ok locked" : "locked");
  DBHandle loaded = Kelvo_OpenDatabase(source.c_str());
  ASSERT_NE(loaded, nullptr);
  const uint32_t stamp = Kelvo_GetLastDBSaveTime(0, source.c_str());
  EXPECT_NE(stamp, 0u);
  EXPECT_EQ(Kelvo_IsSharedDatabase(source.c_str()), 1);
  ASSERT_EQ(Kelvo_CreateDBFileMappingInfo(name.c_str(), stamp, source.c_str()), 1);
  EXPECT_EQ(Kelvo_CreateDBFileFromMapping(name.c_str(), dest.c_str()), 1);
  EXPECT_EQ(ReadWholeFile(dest), ReadWholeFile(source));
  Kelvo_CloseDatabase(&loaded);
  EXPECT_TRUE(reader.Finish());
}

// ---- Steady traffic --------------------------------------------------------------

struct Traffic {
  Op op;
  bool inPlace;  // a second link makes every write a rewrite in place
};

std::string TrafficName(const ::testing::TestParamInfo<Traffic>& info) {
  return std::string(OpWord(info.param.op)) + (info.param.inPlace ? "_in_place" : "_by_rename");
}

class SteadyTrafficTest : public ::testing::TestWithParam<Traffic> {};

// Eight processes open the file in a loop while another writes it in a loop:
// both sides get through. By rename, neither side ever waits for the other.
TEST_P(SteadyTrafficTest, OpenersAndAWriterBothGetThrough) {
  const int kOpeners = 8, kOpens = 400, kWrites = 100;
  TempDir dir;
  const std::string target = dir / "busy.kelvo";
  SaveOld(target);
  if (GetParam().inPlace) {
    ASSERT_EQ(::link(target.c_str(), (dir / "second-name").c_str()), 0);
  }
  std::vector<std::unique_ptr<Child>> openers;
  for (int i = 0; i < kOpeners; ++i) {
    openers.emplace_back(new Child({"openloop", target, std::to_string(kOpens)}));
  }
  Child writer({"writeloop", OpWord(GetParam().op), target, dir.path(), std::to_string(kWrites)});
  // Calls refused only after the longest wait for a section lost its gate
  // to other processes that long, which a busy machine lets happen: neither
  // side held the other up.
  int writes = 0, writesWaitedOut = 0;
  std::istringstream(writer.ReadLine()) >> writes >> writesWaitedOut;
  int opens = 0, opensWaitedOut = 0, openersThrough = 0;
  for (auto& o : openers) {
    int n = 0, late = 0;
    std::istringstream(o->ReadLine()) >> n >> late;
    opens += n;
    opensWaitedOut += late;
    openersThrough += n > 0;
  }
  RecordProperty("writes", writes);
  RecordProperty("opens", opens);
  EXPECT_GT(writes, 0) << "openers starved the writer";
  EXPECT_EQ(openersThrough, kOpeners) << "the writer starved an opener";
  if (!GetParam().inPlace) {
    EXPECT_EQ(writes + writesWaitedOut, kWrites) << writesWaitedOut << " waited out";
    EXPECT_EQ(opens + opensWaitedOut, kOpeners * kOpens) << opensWaitedOut << " waited out";
  }
  EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Paths, SteadyTrafficTest,
                         ::testing::Values(Traffic{Op::kSave, false}, Traffic{Op::kSave, true},
                                           Traffic{Op::kCopy, false}, Traffic{Op::kCopy, true}),
                         TrafficName);

// ---- A writer killed midway --------------------------------------------------------

enum class Keep { kByRename, kInPlaceBeside, kInPlaceElsewhere };

struct Killed {
  Op op;
  Keep keep;
};

class KilledWriterTest : public ::testing::TestWithParam<std::tuple<Op, Keep>> {};

std::string KilledName(const ::testing::TestParamInfo<std::tuple<Op, Keep>>& info) {
  static const char* const kKeep[] = {"by_rename", "in_place_copy_beside",
                                      "in_place_copy_in_var_tmp"};
  return std::string(OpWord(std::get<0>(info.param))) + "_" + kKeep[int(std::get<1>(info.param))];
}

// A writer killed while it puts the new content in place leaves its new
// file beside the target (by rename), or a half-rewritten target and the
// copy of its old content, beside it or, where the directory is not the
// writer's own, in its directory under /var/tmp (in place). The next open
// (of the writer's user, for a copy) puts everything right: the old file,
// whole, and nothing left over.
TEST_P(KilledWriterTest, NextOpenLeavesTheOldFileAndNothingElse) {
  const Killed p{std::get<0>(GetParam()), std::get<1>(GetParam())};
  const bool elsewhere = p.keep == Keep::kInPlaceElsewhere;
  if (elsewhere && !IsRoot()) GTEST_SKIP() << "needs root to act as a second user";
  TempDir twin, dir;
  std::string paths[2];
  std::vector<std::string> drop;
  if (elsewhere) drop = {"drop", std::to_string(kOther)};
  for (int i = 0; i < 2; ++i) {
    const TempDir& d = i == 0 ? twin : dir;
    Scene unused;
    OpenUp(d, unused);
    std::string home = d / "home";
    ::mkdir(home.c_str(), 0755);
    paths[i] = home + "/db.kelvo";
    SaveOld(paths[i], 50);
    if (p.keep == Keep::kInPlaceBeside) {
      ASSERT_EQ(::link(paths[i].c_str(), (paths[i] + ".link").c_str()), 0);
    }
    if (elsewhere) {
      ASSERT_EQ(::chown(paths[i].c_str(), kOther, kOther), 0);
      ASSERT_EQ(::chown(home.c_str(), kOther, kOther), 0);
      ASSERT_EQ(::chmod(home.c_str(), 0555), 0);
    }
  }
  const std::string old = ReadWholeFile(paths[1]);
  const mode_t oldMode = StatOf(paths[1]).st_mode & 07777;
  const struct stat oldStat = StatOf(paths[1]);
  const std::string copyElsewhere = "/var/tmp/kelvo-" + std::to_string(kOther) + "/undo-" +
                                    std::to_string(oldStat.st_dev) + "-" +
                                    std::to_string(oldStat.st_ino);
  auto leftovers = [&] {
    std::vector<std::string> found = Leftovers(dir / "home");
    if (StatOf(copyElsewhere, false).st_ino != 0) found.push_back(copyElsewhere);
    return found;
  };

  // The same steps in a twin directory tell how many failable operations
  // the write takes; the kill comes three before the end, in the middle of
  // putting the new content in place.
  std::vector<std::string> args = drop;
  args.insert(args.end(), {"kill-at", "0", "write", OpWord(p.op), paths[0],
                           twin.File("scratch"), "5", "count"});
  Child counter(args);
  if (elsewhere) {
    ASSERT_EQ(counter.ReadLine(), "ok");
  }
  ASSERT_EQ(counter.ReadLine(), "armed");
  std::string written = counter.ReadLine();
  ASSERT_EQ(written.substr(written.find(' ')), " 1");
  const int steps = std::atoi(counter.ReadLine().c_str());
  ASSERT_GT(steps, 3);
  EXPECT_TRUE(counter.Finish());

  args = drop;
  args.insert(args.end(), {"kill-at", std::to_string(steps - 3), "write", OpWord(p.op),
                           paths[1], dir.File("scratch"), "5"});
  Child victim(args);
  if (elsewhere) {
    ASSERT_EQ(victim.ReadLine(), "ok");
  }
  ASSERT_EQ(victim.ReadLine(), "armed");
  EXPECT_EQ(victim.ReadLine(), "<eof>") << "killed before it could answer";
  int status = victim.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_NE(leftovers(), std::vector<std::string>{}) << "the kill left something";
  if (p.keep != Keep::kByRename) {
    EXPECT_NE(ReadWholeFile(paths[1]), old) << "killed midway";
  }

  // Only the user whose save was killed trusts its copy: the next open of
  // that user's.
  if (elsewhere) {
    Child opener(As(kOther, {"open", paths[1]}));
    EXPECT_EQ(opener.ReadLines(2), "ok opened");
  }
  DBHandle db = Kelvo_OpenDatabase(paths[1].c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Kelvo_GetRecordCount(db), 50u);
  Kelvo_CloseDatabase(&db);
  EXPECT_EQ(ReadWholeFile(paths[1]), old);
  EXPECT_EQ(StatOf(paths[1]).st_mode & 07777, oldMode);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Paths, KilledWriterTest,
    ::testing::Combine(::testing::Values(Op::kSave, Op::kCopy),
                       ::testing::Values(Keep::kByRename, Keep::kInPlaceBeside,
                                         Keep::kInPlaceElsewhere)),
    KilledName);

// ---- The platform's replacement itself -----------------------------------------

class PlatformReplacementTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::fault::FailOperation(0); }
  std::set<std::string> Entries() const { return dir_.Entries(); }
  TempDir dir_;
};

TEST_F(PlatformReplacementTest, RenameLeavesTheFileReadOnlyAndNothingBeside) {
  std::string target = dir_ / "data.db";
  WriteText(target, "old content", 0640);
  auto r = platform::CreateReplacement(target);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->inPlace());
  ASSERT_TRUE(r->file().Write("new", 3));
  EXPECT_EQ(ReadWholeFile(target), "old content");
  ASSERT_TRUE(r->Commit());
  EXPECT_EQ(ReadWholeFile(target), "new");
  EXPECT_EQ(StatOf(target).st_mode & 07777, 0440u);
  EXPECT_EQ(Entries(), std::set<std::string>{"data.db"});
  EXPECT_FALSE(r->Commit());
  // The new file is not held against readers, not even before the
  // replacement goes.
  EXPECT_TRUE(platform::OpenFile(target, platform::FileMode::kReadDenyWrite, nullptr));
}

TEST_F(PlatformReplacementTest, NewFileGetsDefaultPermissions) {
  std::string target = dir_ / "fresh.db";
  ::mode_t old = ::umask(027);
  auto r = platform::CreateReplacement(target);
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(Entries().count("fresh.db"), 0u);
  ASSERT_TRUE(r->Commit());
  EXPECT_EQ(StatOf(target).st_mode & 07777, 0440u);
}

// The slot name of a file with the longest name there is still fits.
TEST_F(PlatformReplacementTest, LongestFileNameStillGetsASlot) {
  std::string target = dir_ / std::string(NAME_MAX, 'n');
  WriteText(target, "old");
  auto r = platform::CreateReplacement(target);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->inPlace());
  std::set<std::string> during = Entries();
  ASSERT_EQ(during.size(), 2u);
  for (const std::string& name : during) EXPECT_LE(name.size(), std::size_t(NAME_MAX));
  ASSERT_TRUE(r->file().Write("new", 3));
  ASSERT_TRUE(r->Commit());
  EXPECT_EQ(ReadWholeFile(target), "new");
  EXPECT_EQ(Entries().size(), 1u);
}

TEST_F(PlatformReplacementTest, UncommittedReplacementLeavesNothing) {
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "by rename");
    TempDir dir;
    std::string target = dir / "data.db";
    WriteText(target, "old content");
    if (inPlace) {
      ASSERT_EQ(::link(target.c_str(), (dir / "link").c_str()), 0);
    }
    const std::set<std::string> before = dir.Entries();
    {
      auto r = platform::CreateReplacement(target);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->inPlace(), inPlace);
      ASSERT_TRUE(r->file().Write("new", 3));
    }
    EXPECT_EQ(ReadWholeFile(target), "old content");
    EXPECT_EQ(StatOf(target).st_mode & 07777, 0644u);
    EXPECT_EQ(dir.Entries(), before);
  }
  { ASSERT_TRUE(platform::CreateReplacement(dir_ / "never.db")); }
  EXPECT_EQ(Entries(), std::set<std::string>{});
}

// A writer killed before its rename leaves its new file in a slot; the next
// replacement or open of the same file removes it, but never a slot that a
// live writer still needs, nor another file's.
TEST_F(PlatformReplacementTest, AbandonedSlotsAreRemovedLiveOnesKept) {
  for (bool byOpen : {false, true}) {
    SCOPED_TRACE(byOpen ? "by the next open" : "by the next replacement");
    TempDir dir;
    std::string target = dir / "data.db";
    WriteText(target, "old content");
    WriteText(dir / ".data.db.kelvo-3", "stale");
    WriteText(dir / ".other.db.kelvo-1", "not ours");
    WriteText(dir / ".data.db.kelvo-5", "being written");
    int live = ::open((dir / ".data.db.kelvo-5").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(live, 0);
    struct flock mark = {};
    mark.l_type = F_WRLCK;
    mark.l_start = 2;  // the byte a writer marks its slot on
    mark.l_len = 1;
    ASSERT_EQ(::fcntl(live, F_OFD_SETLK, &mark), 0);
    std::unique_ptr<platform::ReplacementFile> r;
    if (byOpen) {
      platform::CleanUpAfterSaves(target);
    } else {
      r = platform::CreateReplacement(target);
      ASSERT_TRUE(r);
    }
    std::set<std::string> left = dir.Entries();
    EXPECT_EQ(left.count(".data.db.kelvo-3"), 0u);
    EXPECT_EQ(left.count(".data.db.kelvo-5"), 1u);
    EXPECT_EQ(left.count(".other.db.kelvo-1"), 1u);
    ::close(live);
  }
}

TEST_F(PlatformReplacementTest, LinksFollowedWhereTheKernelWouldAndKept) {
  ::mkdir((dir_ / "data").c_str(), 0755);
  ::mkdir((dir_ / "links").c_str(), 0755);
  WriteText(dir_ / "data/real.db", "old");
  ASSERT_EQ(::symlink("../data/real.db", (dir_ / "links/relative").c_str()), 0);
  ASSERT_EQ(::symlink("relative", (dir_ / "links/chain").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "data/real.db").c_str(), (dir_ / "absolute").c_str()), 0);
  ASSERT_EQ(::symlink("../data/new.db", (dir_ / "links/dangling").c_str()), 0);
  struct Case {
    const char* link;
    const char* target;
  };
  const Case kLinks[] = {{"links/relative", "data/real.db"},
                         {"links/chain", "data/real.db"},
                         {"absolute", "data/real.db"},
                         {"links/dangling", "data/new.db"}};
  for (const Case& c : kLinks) {
    SCOPED_TRACE(c.link);
    auto r = platform::CreateReplacement(dir_ / c.link);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->inPlace()) << "replaced in the directory of the file itself";
    ASSERT_TRUE(r->file().Write(c.link, std::strlen(c.link)));
    ASSERT_TRUE(r->Commit());
    EXPECT_EQ(ReadWholeFile(dir_ / c.target), c.link);
    EXPECT_TRUE(S_ISLNK(StatOf(dir_ / c.link, false).st_mode));
  }
  EXPECT_EQ(dir_.Entries("data"), (std::set<std::string>{"new.db", "real.db"}));

  ASSERT_EQ(::symlink("loop-b", (dir_ / "loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", (dir_ / "loop-b").c_str()), 0);
  EXPECT_FALSE(platform::CreateReplacement(dir_ / "loop-a"));
  EXPECT_FALSE(platform::CreateReplacement(dir_.path()));
  EXPECT_FALSE(platform::CreateReplacement(dir_.path() + "/"));
  // A dangling link that fails to be written leaves nothing where it points.
  ASSERT_EQ(::symlink("../data/never.db", (dir_ / "links/never").c_str()), 0);
  { ASSERT_TRUE(platform::CreateReplacement(dir_ / "links/never")); }
  EXPECT_EQ(StatOf(dir_ / "data/never.db").st_ino, 0u);
}

// Every counted operation fails in turn, on both ways of replacing. By
// rename the old file stays untouched; in place it is put back from its
// copy, except that a failure of the very last step (making the removal of
// the copy durable) leaves the new content, complete.
TEST_F(PlatformReplacementTest, FailureAtAnyStepLeavesTheOldFileOrTheNew) {
  enum Kind { kReplace, kCreate, kInPlace };
  for (Kind kind : {kReplace, kCreate, kInPlace}) {
    SCOPED_TRACE(kind == kReplace ? "replacing" : kind == kCreate ? "creating" : "in place");
    TempDir dir;
    std::string target = dir / "data.db";
    auto attempt = [&] {
      ::unlink(target.c_str());
      if (kind != kCreate) WriteText(target, "old content", 0444);
      if (kind == kInPlace) {
        ::unlink((dir / "link").c_str());
        ::link(target.c_str(), (dir / "link").c_str());
      }
      auto r = platform::CreateReplacement(target);
      return r && r->inPlace() == (kind == kInPlace) && r->file().Write("new", 3) &&
             r->Commit();
    };
    platform::fault::FailOperation(0);
    ASSERT_TRUE(attempt());
    const std::set<std::string> entries = dir.Entries();
    int count = platform::fault::OperationCount();
    if (kind != kInPlace) {
      EXPECT_EQ(count, 5) << "the write, then sync, chmod, rename, directory sync";
    }
    for (int n = 1; n <= count; ++n) {
      SCOPED_TRACE(n);
      platform::fault::FailOperation(n);
      EXPECT_FALSE(attempt());
      EXPECT_EQ(platform::fault::OperationCount(), n) << "nothing ran past the failure";
      platform::fault::FailOperation(0);
      EXPECT_EQ(dir.Entries(), kind == kCreate ? std::set<std::string>{} : entries);
      if (kind == kCreate) continue;
      std::string now = ReadWholeFile(target);
      if (kind == kInPlace && n == count) {
        EXPECT_EQ(now, "new");
        EXPECT_EQ(StatOf(target).st_mode & 07777, 0444u);
      } else {
        EXPECT_EQ(now, "old content");
        EXPECT_EQ(StatOf(target).st_mode & 07777, 0444u);
      }
    }
  }
}

}  // namespace
}  // namespace kelvo
