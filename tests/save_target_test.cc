// Paths that hold no database file, and paths through another user's link:
// a save, a copy or `kelvo load` writes nothing there and leaves nothing
// behind (no copy of old content either), and returns at once.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "frame/platform.h"
#include "kelvo/kelvo.h"
#include "support/file_bytes.h"
#include "support/replace_child.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace {

using testsupport::IsRoot;
using testsupport::EntriesOf;
using testsupport::Leftovers;
using testsupport::ReadWholeFile;
using testsupport::StatOf;
using testsupport::TempDir;
using Child = testsupport::ReplaceChild;

// What a path holds, as far as a save could change it: its kind, and the
// bytes of a regular one.
std::string Look(const std::string& path) {
  // The text is compared before and after the call, so each kind is told apart by what a write
  // could alter in it.
  struct stat st = StatOf(path, false);
  // An inode number of 0 is taken to mean that no entry was found.
  if (st.st_ino == 0) return "nothing";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISCHR(st.st_mode)) return "device";
  // The entry count exposes a file created inside: "directory of 0" would turn into "directory of
  // 1".
  if (S_ISDIR(st.st_mode)) return "directory of " + std::to_string(EntriesOf(path).size());
  return "file: " + ReadWholeFile(path);
}

// The maker runs inside the test body, not at registration, so it gets that test's own directory
// and the pid of the process running it.
struct TargetCase {
  const char* name;
  // Makes the target in `dir` and gives its path ("" to skip, with the
  // reason in *pSkip).
  std::function<std::string(const TempDir& dir, std::string* pSkip)> make;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

// Seven targets, each run with both operations, give 14 tests. The names become part of the test
// names, so they must be unique and hold only letters, digits and underscores.
const TargetCase kTargets[] = {
    {"fifo",
     [](const TempDir& dir, std::string*) {
       ::mkfifo(dir.File("fifo.kelvo").c_str(), 0666);
       // Opening a fifo for writing normally blocks until a reader appears, and none ever does
       // here.
       return dir / "fifo.kelvo";
     }},
    {"socket",
     [](const TempDir& dir, std::string* pSkip) {
       sockaddr_un at = {};
       at.sun_family = AF_UNIX;
       std::string path = dir / "socket.kelvo";
       // With >= there is room for the terminating NUL that strcpy adds: if sun_path holds 108
       // bytes, a path of 107 fits and one of 108 is skipped.
       if (path.size() >= sizeof at.sun_path) {
         *pSkip = "the temporary directory's path is too long for a socket";
         return std::string();
       }
       std::strcpy(at.sun_path, path.c_str());
       // bind creates the entry in the file system and close does not remove it, so the path stays
       // a socket with nobody listening.
       int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
       ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
       ::close(s);
       return path;
     }},
    {"directory",
     [](const TempDir& dir, std::string*) {
       ::mkdir(dir.File("dir.kelvo").c_str(), 0755);
       return dir / "dir.kelvo";
     }},
    {"device", [](const TempDir&, std::string*) { return std::string("/dev/null"); }},
    // procfs shows its entries as regular files that take writes.
    {"procfs_entry",
     [](const TempDir&, std::string*) { return "/proc/" + std::to_string(::getpid()) + "/comm"; }},
    {"new_name_on_procfs",
     [](const TempDir&, std::string*) {
       // No such entry exists, so Look gives "nothing" before the call and must give it afterwards
       // too.
       return "/proc/" + std::to_string(::getpid()) + "/db.kelvo";
     }},
    {"new_name_on_sysfs",
     [](const TempDir&, std::string*) { return std::string("/sys/db.kelvo"); }},
};

enum class Op { kSave, kCopy };

void PrintTo(Op op, std::ostream* os) { *os << (op == Op::kSave ? "save" : "copy"); }

class NoDatabaseTargetTest : public ::testing::TestWithParam<std::tuple<TargetCase, Op>> {
 protected:
  void SetUp() override {
    ::chmod(undo_.path().c_str(), 01777);
    // Undo copies are directed to a directory of this test's own, which must still be empty at the
    // end.
    platform::replaceseam::SetUndoRoot(undo_.path());
  }
  void TearDown() override {
    // Runs even when an ASSERT has left the test body early, and before undo_ itself is destroyed.
    platform::replaceseam::SetUndoRoot("");
    platform::fault::TraceOperations(false);
  }
  TempDir undo_;
};

TEST_P(NoDatabaseTargetTest, NothingIsWrittenAndNothingLeftBehind) {
  const TargetCase& c = std::get<0>(GetParam());
  const Op op = std::get<1>(GetParam());
  TempDir dir;
  std::string skip;
  const std::string target = c.make(dir, &skip);
  // Skips before a database is created, so no handle is left open.
  if (target.empty()) GTEST_SKIP() << skip;
  const std::string before = Look(target);
  const std::string name = testsupport::UniqueDatabaseName("Target");

  DBHandle db = Kelvo_CreateDatabase(name.c_str());
  ASSERT_NE(db, nullptr);
  DBHandle loaded = nullptr;
  // A copy needs a mapping from the name to a saved file. The save comes first because the mapping
  // takes its time from the last save.
  if (op == Op::kCopy) {
    const std::string source = dir / "source.kelvo";
    ASSERT_EQ(Kelvo_SaveDatabase(db, source.c_str()), 1);
    loaded = Kelvo_OpenDatabase(source.c_str());
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(Kelvo_CreateDBFileMappingInfo(name.c_str(), Kelvo_GetLastDBSaveTime(1, nullptr),
                                            source.c_str()),
              1);
  }
  // Tracing starts only now, since the writes that made source.kelvo would otherwise be counted.
  platform::fault::TraceOperations(true);
  // No time is measured: a call that blocked on the fifo would show as a test that never ends.
  const int result = op == Op::kSave ? Kelvo_SaveDatabase(db, target.c_str())
                                     : Kelvo_CreateDBFileFromMapping(name.c_str(), target.c_str());
  const std::vector<std::string> steps = platform::fault::TracedOperations();
  platform::fault::TraceOperations(false);
  Kelvo_CloseDatabase(&loaded);
  Kelvo_CloseDatabase(&db);

  EXPECT_EQ(result, 0);
  // Look cannot reveal bytes written to /dev/null, so the trace has to.
  EXPECT_EQ(steps, std::vector<std::string>{}) << "not one byte written anywhere";
  EXPECT_EQ(Look(target), before);
  const std::string parent = target.substr(0, target.rfind('/'));
  // For a copy, source.kelvo lies in this directory as well and is not counted as a leftover.
  EXPECT_EQ(Leftovers(parent), std::vector<std::string>{});
  EXPECT_EQ(EntriesOf(undo_.path()), std::set<std::string>{}) << "no copy of anything";
}

INSTANTIATE_TEST_SUITE_P(
    Targets, NoDatabaseTargetTest,
    ::testing::Combine(::testing::ValuesIn(kTargets), ::testing::Values(Op::kSave, Op::kCopy)),
    [](const ::testing::TestParamInfo<std::tuple<TargetCase, Op>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Op::kSave ? "_save" : "_copy");
    });

#ifdef KELVO_TOOL
// The kelvo command's exit status, its output thrown away.
int RunTool(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // execv takes non-const pointers, hence the casts; the strings belong to args, which outlives
    // the call.
    std::vector<char*> argv{const_cast<char*>(KELVO_TOOL)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs the closing null pointer. It returns only on failure, and _exit then ends the
    // child with 127 without running the exit handlers inherited from the test process.
    argv.push_back(nullptr);
    ::execv(KELVO_TOOL, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal gives -1, which no exit status from 0 to 255 can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `kelvo load` saves through the library: its output path follows the same
// rule in every component.
TEST(LoadOutputTest, AnotherUsersLinkToADirectoryIsNotFollowed) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to act as a second user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  ::mkdir(dir.File("shared").c_str(), 01777);
  ::chmod(dir.File("shared").c_str(), 01777);
  ::mkdir(dir.File("private").c_str(), 0700);
  // The other user can create the link in the world-writable "shared" but cannot enter "private"
  // (mode 0700). Only the tool, running as root, could put a file there by following the link.
  Child planter({"drop", std::to_string(testsupport::kOtherUser), "symlink", dir / "private",
                 dir / "shared/evil"});
  // Waiting for both replies ensures that the link exists before the tool runs.
  ASSERT_EQ(planter.ReadLines(2), "ok ok");
  // The link is a directory in the middle of the path, not its last component.
  EXPECT_NE(RunTool({"load", KELVO_EXAMPLE_JSON, dir / "shared/evil/plant.kelvo"}), 0);
  EXPECT_EQ(EntriesOf(dir / "private"), std::set<std::string>{});
  // An own link is followed.
  ASSERT_EQ(::symlink("private", dir.File("mine").c_str()), 0);
  // The same load succeeds through root's own link, which shows that the refusal above came from
  // the link's owner and not from a tool that cannot run or a bad input file.
  EXPECT_EQ(RunTool({"load", KELVO_EXAMPLE_JSON, dir / "mine/plant.kelvo"}), 0);
  EXPECT_EQ(EntriesOf(dir / "private"), std::set<std::string>{"plant.kelvo"});
}
#endif

}  // namespace
}  // namespace kelvo
