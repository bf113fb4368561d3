// Where sections live, and what another user, a stopped process or a killed
// one can do to them, tried with real processes. Most cases move the
// sections' root to a directory of their own (the test seam), which stands in
// for /dev/shm: world-writable and sticky, so that a second user can plant
// things there without disturbing other tests of this user.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/platform.h"
#include "kelvo/kelvo.h"
#include "support/sections.h"
#include "support/temp_dir.h"

namespace kelvo {
namespace platform {
namespace {

namespace fs = std::filesystem;

using Child = testsupport::SectionChild;
using testsupport::Bytes;
using testsupport::Create;
using testsupport::TempDir;

const char kOtherUser[] = "65534";

std::string UniqueName(const std::string& tag) { return testsupport::UniqueSectionName(tag); }

// A root of sections of its own for one test, removed with all in it.
class IsolatedRoot {
 public:
  IsolatedRoot() {
    std::string pattern = "/dev/shm/kelvo-root-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) return;
    path_ = pattern;
    ::chmod(path_.c_str(), 01777);
    sectionseam::SetRoot(path_);
    sectionseam::ResetSweep();
  }
  ~IsolatedRoot() {
    sectionseam::SetRoot("");
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  IsolatedRoot(const IsolatedRoot&) = delete;
  IsolatedRoot& operator=(const IsolatedRoot&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // The user's directory in this root.
  std::string Place() const { return path_ + "/kelvo-" + std::to_string(::geteuid()); }
  // A section_child whose sections live here.
  std::vector<std::string> Commands(std::vector<std::string> commands) const {
    commands.insert(commands.begin(), {"root", path_});
    return commands;
  }

 private:
  std::string path_;
};

int CountEntries(const std::string& dir) {
  std::error_code error;
  int n = 0;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) ++n;
  return n;
}

// A saved database with one record, ID 7, named "r".
std::string SaveOneRecord(const TempDir& dir, const std::string& dbName) {
  DBHandle db = Kelvo_CreateDatabase(dbName.c_str());
  uint32_t id = 7;
  RecordHandle record = 0;
  bool built = db && Kelvo_CreateField(db, "T", 1, 1, 4) == 1 &&
               Kelvo_CreateField(db, "T", 2, 2, 16) == 2 &&
               (record = Kelvo_CreateRecord(db, "T", "G")) != 0 &&
               Kelvo_WriteRecord(db, record, 1, &id, 1, 4) == 1 &&
               Kelvo_WriteRecord(db, record, 2, "r", 2, 2) == 1;
  std::string path = dir / "one.kelvo";
  bool saved = built && Kelvo_SaveDatabase(db, path.c_str()) == 1;
  Kelvo_CloseDatabase(&db);
  return saved ? path : std::string();
}

// ---- Squatting --------------------------------------------------------------------

// What a second user leaves at (or tries inside) the path of the victim's
// directory. Whatever it is, the victim either works on its own directory
// or fails; it never gets an empty database, nor a section in anything the
// other user made or pointed at.
struct SquatCase {
  const char* label;
  std::vector<std::string> plants;  // section_child commands after "as"
  bool victimFirst;                 // the victim's directory exists already
};

void PrintTo(const SquatCase& c, std::ostream* os) { *os << c.label; }

class PlatformSectionSquatTest : public ::testing::TestWithParam<SquatCase> {};

// In the plants, ROOT stands for the root and PLACE for the victim's
// directory in it.
std::string Expand(std::string s, const IsolatedRoot& root) {
  for (const char* key : {"PLACE", "ROOT"}) {
    std::size_t at = s.find(key);
    if (at != std::string::npos) {
      s.replace(at, std::strlen(key), key[0] == 'P' ? root.Place() : root.path());
    }
  }
  return s;
}

TEST_P(PlatformSectionSquatTest, VictimWorksOnItsOwnOrFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second user";
  const SquatCase& c = GetParam();
  IsolatedRoot root;
  ASSERT_TRUE(root.ok());
  TempDir files;
  std::string dbPath = SaveOneRecord(files, testsupport::UniqueDatabaseName("Sq"));
  ASSERT_FALSE(dbPath.empty());
  // A directory of the victim's own that a link may point at.
  ASSERT_EQ(::mkdir((root.path() + "/victims").c_str(), 0700), 0);

  std::string name = UniqueName("squat");
  std::unique_ptr<SectionView> early;
  if (c.victimFirst) {
    early = Create(name, 4096);
    ASSERT_TRUE(early);
    Bytes(early)[0] = 42;
  }
  std::vector<std::string> commands = {"as", kOtherUser};
  for (const std::string& plant : c.plants) commands.push_back(Expand(plant, root));
  Child squatter(commands);
  ASSERT_TRUE(squatter.started());
  ASSERT_EQ(squatter.ReadLine(), std::string("uid ") + kOtherUser);
  // Planting into the victim's directory must fail; planting its path
  // before the victim has it succeeds.
  for (std::size_t i = 2; i < commands.size(); i += 4) {
    EXPECT_EQ(squatter.ReadLine(), c.victimFirst ? "fail" : "planted") << commands[i + 2];
  }
  EXPECT_TRUE(squatter.Finish());

  std::unique_ptr<SectionView> created = Create(name, 4096);
  std::unique_ptr<SectionView> opened = OpenSection(name);
  DBHandle db = Kelvo_OpenDatabase(dbPath.c_str());
  // Advertising the file: its location section stays until unload.
  std::string advertised = testsupport::UniqueDatabaseName("Adv");
  EXPECT_EQ(Kelvo_CreateDBFileMappingInfo(advertised.c_str(), 1, dbPath.c_str()),
            c.victimFirst ? 1 : 0);
  if (c.victimFirst) {
    ASSERT_TRUE(created);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened)[0], 42);
    ASSERT_NE(db, nullptr);
    uint32_t id = 0, size = 4;
    RecordHandle record = Kelvo_GetRecordHandle(db, "r", 0);
    EXPECT_EQ(Kelvo_ReadRecord(db, record, 1, &id, nullptr, &size), 1);
    EXPECT_EQ(id, 7u);
    Kelvo_CloseDatabase(&db);
  } else {
    EXPECT_FALSE(created);
    EXPECT_FALSE(opened);
    EXPECT_EQ(db, nullptr) << "a database without its records";
    if (db != nullptr) Kelvo_CloseDatabase(&db);
  }
  // Nothing of the victim's went into what the other user made or named.
  EXPECT_EQ(CountEntries(root.path() + "/victims"), 0);
  EXPECT_EQ(CountEntries(root.path() + "/theirs"), 0);
  EXPECT_FALSE(fs::exists(root.path() + "/nowhere"));
  if (!c.victimFirst && fs::is_directory(root.Place())) {
    EXPECT_EQ(CountEntries(root.Place()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlatformSectionSquatTest,
    ::testing::Values(
        SquatCase{"EmptyFile", {"plant", "file", "PLACE", "-"}, false},
        SquatCase{"FileWithData", {"plant", "data", "PLACE", "-"}, false},
        SquatCase{"TheirDirectory", {"plant", "dir", "PLACE", "-"}, false},
        SquatCase{"TheirOpenDirectory", {"plant", "opendir", "PLACE", "-"}, false},
        SquatCase{"Fifo", {"plant", "fifo", "PLACE", "-"}, false},
        SquatCase{"LinkToTheirOpenDirectory",
                  {"plant", "opendir", "ROOT/theirs", "-", "plant", "link", "PLACE", "ROOT/theirs"},
                  false},
        SquatCase{"LinkToAVictimsDirectory", {"plant", "link", "PLACE", "ROOT/victims"}, false},
        SquatCase{"DanglingLink", {"plant", "link", "PLACE", "ROOT/nowhere"}, false},
        SquatCase{"IntoTheVictimsDirectory",
                  {"plant", "data", "PLACE/planted", "-", "plant", "dir", "PLACE", "-"}, true}),
    [](const ::testing::TestParamInfo<SquatCase>& info) {
      return std::string(info.param.label);
    });

// The user's own directory, but open to others (a chmod or a umask did it):
// others could then plant, replace or link names in it, so it is refused as
// another user's would be.
class PlatformSectionOpenDirectoryTest : public ::testing::TestWithParam<mode_t> {};

TEST_P(PlatformSectionOpenDirectoryTest, CreateOpenAndDatabaseOpenFail) {
  IsolatedRoot root;
  ASSERT_TRUE(root.ok());
  TempDir files;
  std::string dbPath = SaveOneRecord(files, testsupport::UniqueDatabaseName("Mode"));
  ASSERT_FALSE(dbPath.empty());
  ASSERT_EQ(::mkdir(root.Place().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(root.Place().c_str(), GetParam()), 0);

  std::string name = UniqueName("open-dir");
  EXPECT_FALSE(Create(name, 4096));
  EXPECT_FALSE(OpenSection(name));
  DBHandle db = Kelvo_OpenDatabase(dbPath.c_str());
  EXPECT_EQ(db, nullptr) << "a database without its records";
  Kelvo_CloseDatabase(&db);
  EXPECT_EQ(CountEntries(root.Place()), 0);
  struct stat st;
  ASSERT_EQ(::stat(root.Place().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, GetParam()) << "refused, not repaired behind the user's back";
  std::vector<SectionEntry> entries;
  EXPECT_FALSE(ListSections(false, &entries));
}

INSTANTIATE_TEST_SUITE_P(Modes, PlatformSectionOpenDirectoryTest,
                         ::testing::Values(0755, 0770, 0707, 0701),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                           char octal[16];
                           std::snprintf(octal, sizeof octal, "mode_%o", unsigned(info.param));
                           return std::string(octal);
                         });

// ---- Bounded sweeping ---------------------------------------------------------------

// Clutter that must not cost a sweep anything: whatever others keep beside
// the user's directory is never opened, and what the user keeps inside it
// is looked at a bounded number at a time.
struct ClutterCase {
  const char* label;
  int count;
  bool inside;      // in the user's directory, as its own empty leftovers
  bool foreign;     // owned by another user (when running as root)
  const char* stem;  // file names: stem + number; EUID stands for the euid
};

void PrintTo(const ClutterCase& c, std::ostream* os) { *os << c.label; }

class PlatformSectionSweepTest : public ::testing::TestWithParam<ClutterCase> {};

TEST_P(PlatformSectionSweepTest, SweepWorkStaysBounded) {
  const ClutterCase& c = GetParam();
  IsolatedRoot root;
  ASSERT_TRUE(root.ok());
  std::string name = UniqueName("cluttered");
  ASSERT_TRUE(Create(name, 4096));  // makes the user's directory
  std::string stem = c.stem;
  std::size_t at = stem.find("EUID");
  if (at != std::string::npos) stem.replace(at, 4, std::to_string(::geteuid()));
  std::string dir = c.inside ? root.Place() : root.path();
  // Creators' files, empty but young: no sweep may take them, and they must
  // not hold it up. Made before and after the leftovers, so that whichever
  // way the directory lists, more of them come first than a sweep examines.
  const int kYoungBatch = 2 * kSweepOpens, kYoung = 2 * kYoungBatch;
  auto makeYoung = [&](int first) {
    for (int i = first; c.inside && i < first + kYoungBatch; ++i) {
      std::string young = dir + "/young." + std::to_string(i);
      ::close(::open(young.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    }
  };
  makeYoung(0);
  bool chown = c.foreign && ::geteuid() == 0;
  // Older than any creator could be, so that a sweep may take them.
  const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (int i = 0; i < c.count; ++i) {
    std::string path = dir + "/" + stem + std::to_string(i);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    bool ok = (!chown || ::fchown(fd, 65534, 65534) == 0) &&
              (!c.inside || ::futimens(fd, old) == 0);
    ::close(fd);
    ASSERT_TRUE(ok) << path;
  }
  makeYoung(kYoungBatch);

  if (!c.inside) {
    sectionseam::ResetSweep();
    bool created = false;
    auto view = Create(name, 4096, &created);
    ASSERT_TRUE(view);
    EXPECT_TRUE(created);
    EXPECT_TRUE(OpenSection(name));
    EXPECT_EQ(sectionseam::SweepOpenCount(), 0);
    EXPECT_EQ(CountEntries(dir), c.count + 1);
    return;
  }
  // Each sweep goes on where the last one stopped, so the leftovers all go
  // in about as many sweeps as the bound needs, and no sooner.
  const int needed = (c.count + kYoung + kSweepOpens - 1) / kSweepOpens;
  sectionseam::ResetSweep();
  int sweeps = 0;
  while (CountEntries(dir) > kYoung && sweeps <= 2 * needed + 2) {
    sectionseam::ResetSweep(false);
    EXPECT_FALSE(OpenSection(UniqueName("absent")));
    EXPECT_GT(sectionseam::SweepOpenCount(), 0);
    EXPECT_LE(sectionseam::SweepOpenCount(), kSweepOpens);
    ++sweeps;
  }
  EXPECT_GE(sweeps, c.count / kSweepOpens);
  EXPECT_LE(sweeps, 2 * needed + 2);
  EXPECT_EQ(CountEntries(dir), kYoung) << "every young file stays";
}

INSTANTIATE_TEST_SUITE_P(
    Clutter, PlatformSectionSweepTest,
    ::testing::Values(
        ClutterCase{"ForeignObjectsBeside", 50000, false, true, "obj."},
        ClutterCase{"SamePrefixJunkBeside", 200000, false, true, "kelvo.EUID.junk"},
        ClutterCase{"LookalikeDirectoryNames", 2000, false, true, "kelvo-EUID"},
        ClutterCase{"OwnEmptyLeftoversInside", 5000, true, false, "leftover."}),
    [](const ::testing::TestParamInfo<ClutterCase>& info) {
      return std::string(info.param.label);
    });

// ---- No unbounded waits ---------------------------------------------------------------

// A filler stopped halfway keeps the gate; everyone else gives up after
// the bound instead of waiting for it.
struct WaiterCase {
  const char* label;
  std::vector<std::string> commands;  // the name goes after the first
};

void PrintTo(const WaiterCase& c, std::ostream* os) { *os << c.label; }

class PlatformSectionStallTest : public ::testing::TestWithParam<WaiterCase> {};

TEST_P(PlatformSectionStallTest, StoppedFillerMakesOthersFailNotHang) {
  IsolatedRoot root;
  ASSERT_TRUE(root.ok());
  TempDir dir;
  std::string name = UniqueName("stopped");
  Child filler(root.Commands({"fill", name, "4096", dir / "fills", "60000", "ok"}));
  ASSERT_TRUE(filler.started());
  ASSERT_EQ(filler.ReadLine(), "filling");
  ASSERT_TRUE(filler.Stop());

  std::vector<std::string> commands = GetParam().commands;
  commands.insert(commands.begin() + 1, name);
  Child waiter(root.Commands(commands));
  ASSERT_TRUE(waiter.started());
  EXPECT_EQ(waiter.ReadLine(10 * kGateWaitMs), "fail");
  EXPECT_TRUE(waiter.Finish());

  filler.Kill();
  bool created = false;
  auto fresh = Create(name, 4096, &created);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(created);
}

INSTANTIATE_TEST_SUITE_P(
    Waiters, PlatformSectionStallTest,
    ::testing::Values(WaiterCase{"Opener", {"open"}}, WaiterCase{"Creator", {"create", "4096"}}),
    [](const ::testing::TestParamInfo<WaiterCase>& info) {
      return std::string(info.param.label);
    });

// The gate byte held from outside, as an opener stopped in its attach step
// would hold it: releasing and exiting go on regardless.
TEST(PlatformSectionTest, ReleaseAndExitNeverWaitForTheGate) {
  IsolatedRoot root;
  ASSERT_TRUE(root.ok());
  std::string name = UniqueName("gated");
  Child releaser(root.Commands({"create", name, "4096", "await", "release", "hold"}));
  ASSERT_EQ(releaser.ReadLine(), "created 1");
  Child exiter(root.Commands({"open", name, "await", "exit"}));
  ASSERT_EQ(exiter.ReadLine(), "opened");

  int gate = ::open((root.Place() + "/" + name).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(gate, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(gate, F_OFD_SETLK, &lock), 0);

  releaser.Go();
  EXPECT_EQ(releaser.ReadLine(), "go");
  EXPECT_EQ(releaser.ReadLine(), "released");
  exiter.Go();
  EXPECT_EQ(exiter.ReadLine(), "go");
  EXPECT_EQ(exiter.ReadLine(), "<eof>");
  EXPECT_TRUE(exiter.Finish());
  ::close(gate);

  // Nobody maps it any more: it counts as absent, and the open removes it.
  EXPECT_FALSE(OpenSection(name));
  EXPECT_FALSE(fs::exists(root.Place() + "/" + name));
  EXPECT_TRUE(releaser.Finish());
}

// ---- A killed last holder -----------------------------------------------------------------

#ifdef KELVO_TOOL
// The kelvo command's exit status and output (stdout and stderr), run as
// `uid` when one is given.
int RunTool(const std::string& args, std::string* pOut, int uid = -1) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(uid)) != 0 ||
                     ::setuid(uid_t(uid)) != 0)) {
      ::_exit(126);
    }
    ::execl("/bin/sh", "sh", "-c", (std::string(KELVO_TOOL) + " " + args).c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  char chunk[4096];
  pOut->clear();
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) {
    pOut->append(chunk, std::size_t(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// For as long as it lives, this process and the children it starts see a
// /dev/shm of their own (a fresh tmpfs in a mount namespace of its own): the
// user's real section directory, with nobody else's sections in it. What
// runs before main (the sweep when the library is loaded) cannot be pointed
// at another root by the test seam; on the shared directory another
// process of the user may sweep first, or hold more sections than one
// bounded sweep examines.
class PrivateShm {
 public:
  PrivateShm() {
    outside_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (outside_ < 0 || ::unshare(CLONE_NEWNS) != 0) return;
    entered_ = true;
    ok_ = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount("kelvo-test", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
  }
  ~PrivateShm() {
    if (entered_) ::setns(outside_, CLONE_NEWNS);
    if (outside_ >= 0) ::close(outside_);
  }
  PrivateShm(const PrivateShm&) = delete;
  PrivateShm& operator=(const PrivateShm&) = delete;

  bool ok() const { return ok_; }

 private:
  int outside_ = -1;
  bool entered_ = false, ok_ = false;
};

// What reclaims the record area of a holder that was killed.
struct ReclaimCase {
  const char* label;
  bool isolated;  // on a root of the test's own, else on a private /dev/shm
  std::function<void()> reclaim;
};

void PrintTo(const ReclaimCase& c, std::ostream* os) { *os << c.label; }

class PlatformSectionReclaimTest : public ::testing::TestWithParam<ReclaimCase> {};

TEST_P(PlatformSectionReclaimTest, KilledLastHoldersAreaIsReclaimed) {
  const ReclaimCase& c = GetParam();
  std::unique_ptr<IsolatedRoot> root;
  std::unique_ptr<PrivateShm> shm;
  if (c.isolated) {
    root.reset(new IsolatedRoot);
    ASSERT_TRUE(root->ok());
  } else {
    shm.reset(new PrivateShm);
    if (!shm->ok()) GTEST_SKIP() << "needs a mount namespace of its own (root)";
  }
  std::string name = UniqueName("killed");
  std::string path = SectionDirectory() + "/" + name;
  std::vector<std::string> commands = {"create", name, "1048576", "kill-self"};
  Child holder(root ? root->Commands(commands) : commands);
  ASSERT_EQ(holder.ReadLine(), "created 1");
  int status = holder.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(path)) << "nothing could release it";

  c.reclaim();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(OpenSection(name));
}

std::vector<ReclaimCase> ReclaimCases() {
  std::vector<ReclaimCase> cases = {
      {"NextOpenInAnotherProcess", true,
       [] {
         sectionseam::ResetSweep();
         EXPECT_FALSE(OpenSection(UniqueName("other")));
       }},
      {"NextCreateInAnotherProcess", true,
       [] {
         sectionseam::ResetSweep();
         EXPECT_TRUE(Create(UniqueName("other"), 4096));
       }},
      // A process that opens one database and keeps it sweeps at that open.
      {"FirstOpenOfAFreshProcess", true,
       [] {
         std::string dir = SectionDirectory();
         Child fresh({"root", dir.substr(0, dir.rfind('/')), "open", UniqueName("other")});
         EXPECT_EQ(fresh.ReadLine(), "fail");
         EXPECT_TRUE(fresh.Finish());
       }},
  };
#ifdef KELVO_TOOL
  cases.push_back({"KelvoGc", false, [] {
                     std::string out;
                     EXPECT_EQ(RunTool("gc", &out), 0) << out;
                   }});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Ways, PlatformSectionReclaimTest, ::testing::ValuesIn(ReclaimCases()),
                         [](const ::testing::TestParamInfo<ReclaimCase>& info) {
                           return std::string(info.param.label);
                         });

// ---- Threads ------------------------------------------------------------------------------

// Sweeps, creates and opens from several threads at once share only the
// sweep's bookkeeping and the root; each thread's sections stay its own.
TEST(PlatformSectionThreadTest, ThreadsCreateOpenAndSweepAtOnce) {
  IsolatedRoot root;
  ASSERT_TRUE(root.ok());
  const int kThreads = 4, kRounds = 200;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string name = "thread." + std::to_string(::getpid()) + "." + std::to_string(t);
        bool created = false;
        auto view = Create(name, 4096, &created);
        if (!view || !created) {
          ++failures[t];
          continue;
        }
        Bytes(view)[0] = uint8_t(t + 1);
        auto again = OpenSection(name);
        if (!again || Bytes(again)[0] != uint8_t(t + 1)) ++failures[t];
        if (i % 10 == 0) sectionseam::ResetSweep(t % 2 == 0);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(CountEntries(root.Place()), 0);
}

// ---- Listing ----------------------------------------------------------------------------

// A file of `size` bytes at `path`, optionally owned by another user.
void PlantFile(const std::string& path, off_t size, bool foreign = false) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  bool ok = (!foreign || ::fchown(fd, 65534, 65534) == 0) && ::ftruncate(fd, size) == 0;
  ::close(fd);
  ASSERT_TRUE(ok) << path;
}

// The liveness byte held shared, as a view of an earlier build holds it.
int HoldLive(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 1;
  lock.l_len = 1;
  if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(PlatformSectionTest, ListingShowsLiveAndRemovesOnlyStaleSections) {
  IsolatedRoot root;
  ASSERT_TRUE(root.ok());
  struct Expected {
    std::string name;
    bool earlierBuild;
    uint64_t size;
    SectionEntry::State state;  // when listing only; removing turns kStale into kRemoved
  };
  const std::vector<Expected> expected = {
      {UniqueName("listed/live"), false, 8192, SectionEntry::State::kLive},
      {UniqueName("listed-stale"), false, 4096, SectionEntry::State::kStale},
      {UniqueName("earlier-live"), true, 4096, SectionEntry::State::kLive},
      {UniqueName("earlier-stale"), true, 4096, SectionEntry::State::kStale},
  };
  Child holder(root.Commands({"create", expected[0].name, "8192", "hold"}));
  ASSERT_EQ(holder.ReadLine(), "created 1");
  Child killed(root.Commands({"create", expected[1].name, "4096", "kill-self"}));
  ASSERT_EQ(killed.ReadLine(), "created 1");
  killed.Wait();
  const std::string flat = root.path() + "/kelvo." + std::to_string(::geteuid()) + ".";
  PlantFile(flat + expected[2].name, 4096);
  PlantFile(flat + expected[3].name, 4096);
  int liveEarlier = HoldLive(flat + expected[2].name);
  ASSERT_GE(liveEarlier, 0);
  // Not listed, and left alone: a name this layer never makes, another
  // user's object under the user's old prefix, a link there.
  // A hard link under an earlier build's name to a file of the user's that is
  // no section (as another user may plant one where fs.protected_hardlinks
  // is off).
  std::vector<std::string> untouched = {root.Place() + "/odd%zz", flat + "linked",
                                        flat + UniqueName("hard-linked")};
  PlantFile(untouched[0], 0);
  ASSERT_EQ(::symlink((flat + expected[3].name).c_str(), untouched[1].c_str()), 0);
  const std::string precious = root.path() + "/precious";
  PlantFile(precious, 4096);
  ASSERT_EQ(::link(precious.c_str(), untouched[2].c_str()), 0);
  // What is not certainly a section is unlinked, never emptied: a holder of
  // it keeps its bytes.
  int earlierStale = ::open((flat + expected[3].name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(earlierStale, 0);
  if (::geteuid() == 0) {
    untouched.push_back(flat + "theirs");
    PlantFile(untouched.back(), 4096, true);
  }

  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove);
    std::vector<SectionEntry> entries;
    ASSERT_TRUE(ListSections(remove, &entries));
    ASSERT_EQ(entries.size(), expected.size());
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.name);
      auto found = std::find_if(entries.begin(), entries.end(),
                                [&](const SectionEntry& s) { return s.name == e.name; });
      ASSERT_NE(found, entries.end());
      EXPECT_EQ(found->earlierBuild, e.earlierBuild);
      EXPECT_EQ(found->size, e.size);
      bool removes = remove && e.state == SectionEntry::State::kStale;
      EXPECT_EQ(found->state, removes ? SectionEntry::State::kRemoved : e.state);
    }
  }
  std::vector<SectionEntry> entries;
  ASSERT_TRUE(ListSections(false, &entries));
  EXPECT_EQ(entries.size(), 2u) << "only the live ones are left";
  for (const std::string& path : untouched) {
    EXPECT_NE(fs::symlink_status(path).type(), fs::file_type::not_found) << path;
  }
  EXPECT_EQ(fs::file_size(precious), 4096u) << "a file of two names is left alone";
  struct stat held;
  ASSERT_EQ(::fstat(earlierStale, &held), 0);
  EXPECT_EQ(held.st_nlink, 0u);
  EXPECT_EQ(held.st_size, 4096) << "unlinked, not emptied";
  ::close(earlierStale);
  ::close(liveEarlier);
  EXPECT_TRUE(holder.Finish());
}

#ifdef KELVO_TOOL
TEST(PlatformSectionTest, KelvoGcListsLiveSectionsAndKeepsThem) {
  std::string live = UniqueName("gc-live");
  Child holder({"create", live, "4096", "hold"});
  ASSERT_EQ(holder.ReadLine(), "created 1");
  std::string out;
  ASSERT_EQ(RunTool("gc --dry-run", &out), 0) << out;
  EXPECT_NE(out.find("live"), std::string::npos) << out;
  EXPECT_NE(out.find(live), std::string::npos) << out;
  ASSERT_EQ(RunTool("gc --dry-run --json", &out), 0) << out;
  EXPECT_NE(out.find("\"name\": \"" + live + "\""), std::string::npos) << out;
  ASSERT_EQ(RunTool("gc", &out), 0) << out;
  EXPECT_TRUE(OpenSection(live));
  EXPECT_TRUE(holder.Finish());
}

// A user of its own (no other test, and no process of the machine's users,
// works on its directory): what a dry run changes shows.
class QuietUser {
 public:
  QuietUser() : uid_(200000 + int(::getpid() % 100000)) { Clear(); }
  ~QuietUser() { Clear(); }
  int uid() const { return uid_; }
  std::string Place() const { return "/dev/shm/kelvo-" + std::to_string(uid_); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(Place(), error), end; !error && it != end; it.increment(error)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  void Clear() {
    std::error_code ignored;
    fs::remove_all(Place(), ignored);
  }
  int uid_;
};

TEST(PlatformSectionTest, KelvoGcDryRunRemovesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  QuietUser user;
  std::string stale = UniqueName("gc-stale");
  Child killed({"as", std::to_string(user.uid()), "create", stale, "4096", "kill-self"});
  ASSERT_EQ(killed.ReadLine(), "uid " + std::to_string(user.uid()));
  ASSERT_EQ(killed.ReadLine(), "created 1");
  killed.Wait();
  const std::vector<std::string> before = user.Entries();
  ASSERT_NE(std::find(before.begin(), before.end(), stale), before.end());

  std::string out;
  ASSERT_EQ(RunTool("gc --dry-run", &out, user.uid()), 0) << out;
  EXPECT_NE(out.find("stale"), std::string::npos) << out;
  EXPECT_NE(out.find(stale), std::string::npos) << out;
  EXPECT_NE(out.find("1 stale, kept (dry run)"), std::string::npos) << out;
  EXPECT_EQ(user.Entries(), before) << "a dry run changes nothing";
  ASSERT_EQ(RunTool("gc --dry-run --json", &out, user.uid()), 0) << out;
  EXPECT_EQ(user.Entries(), before);

  ASSERT_EQ(RunTool("gc", &out, user.uid()), 0) << out;
  EXPECT_NE(out.find("1 removed"), std::string::npos) << out;
  const std::vector<std::string> after = user.Entries();
  EXPECT_EQ(std::find(after.begin(), after.end(), stale), after.end());
}

// In /dev/shm, where anyone makes names, a hard link to a file of root's
// under an earlier build's section name: gc as root leaves the file whole.
TEST(PlatformSectionTest, KelvoGcLeavesAFileOfTwoNamesWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "a hard link to root's file needs root here";
  const std::string precious = "/dev/shm/" + UniqueName("precious");
  PlantFile(precious, 4096);
  const std::string linked = "/dev/shm/kelvo.0." + UniqueName("linked");
  ASSERT_EQ(::link(precious.c_str(), linked.c_str()), 0);
  std::string out;
  EXPECT_EQ(RunTool("gc", &out), 0) << out;
  EXPECT_EQ(out.find(linked.substr(std::strlen("/dev/shm/kelvo.0."))), std::string::npos) << out;
  EXPECT_EQ(fs::file_size(precious), 4096u);
  EXPECT_TRUE(fs::exists(linked));
  ::unlink(linked.c_str());
  ::unlink(precious.c_str());
}
#endif

}  // namespace
}  // namespace platform
}  // namespace kelvo
