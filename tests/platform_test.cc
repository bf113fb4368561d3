// The platform layer against real processes: every cross-process case runs
// the section_child helper, since one process's memory proves nothing about
// what another sees.
#include "frame/platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "support/sections.h"
#include "support/unique_name.h"

namespace kelvo {
namespace platform {
namespace {

namespace fs = std::filesystem;

using Child = testsupport::SectionChild;
using testsupport::AllZero;
using testsupport::Bytes;
using testsupport::Create;
using testsupport::SectionFilePath;
std::string UniqueName(const std::string& tag) { return testsupport::UniqueSectionName(tag); }

using testsupport::ReadWholeFile;
using testsupport::TempDir;

// Unlinking first gives every call a new inode, so a file still held open or linked elsewhere
// keeps its old bytes. The mode is set by chmod after the write, so the umask does not alter it
// and a read-only mode such as 0444 cannot block the write itself.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  ::unlink(path.c_str());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the chmod.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// On a failed stat the result is mode_t(-1), which no value masked with 07777 can equal, so a
// comparison with an expected mode fails instead of passing by accident.
mode_t Permissions(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

// ---- Sections ------------------------------------------------------------------

TEST(PlatformSectionTest, TwoViewsInOneProcessAreOneMemory) {
  std::string name = UniqueName("two-views");
  bool created = false;
  auto a = Create(name, 4096, &created);
  ASSERT_TRUE(a);
  EXPECT_TRUE(created);
  EXPECT_EQ(a->size(), 4096u);
  EXPECT_TRUE(AllZero(a->base(), a->size()));
  auto b = OpenSection(name);
  ASSERT_TRUE(b);
  // Different addresses show that there are two mappings, so the bytes compared below really
  // travel through shared memory and not through one pointer.
  EXPECT_NE(a->base(), b->base());
  Bytes(a)[10] = 42;
  EXPECT_EQ(Bytes(b)[10], 42);
  Bytes(b)[4095] = 7;
  EXPECT_EQ(Bytes(a)[4095], 7);
}

// The helper runs its commands in order and answers on its output, so each line read here also
// tells how far the child has come.
TEST(PlatformSectionTest, SecondProcessSeesWrites) {
  std::string name = UniqueName("cross");
  auto view = Create(name, 4096);
  ASSERT_TRUE(view);
  Bytes(view)[5] = 123;
  Child child({"open", name, "read", "5", "write", "6", "77", "hold"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLine(), "opened");
  EXPECT_EQ(child.ReadLine(), "123");
  // Reading this "ok" puts the child's write before the check of byte 6; without it the parent
  // could look too early.
  EXPECT_EQ(child.ReadLine(), "ok");
  EXPECT_EQ(Bytes(view)[6], 77);
  EXPECT_TRUE(child.Finish());
}

TEST(PlatformSectionTest, OpenOfUnknownNameFails) {
  EXPECT_FALSE(OpenSection(UniqueName("never-created")));
}

// The ways in which the only holder of a section can go: an orderly release in this process, or
// the end of a child by normal exit, by a kill from outside or by its own signal.
enum class LastHolder { kReleasedHere, kChildExited, kChildKilled, kChildKilledItself };

std::string LastHolderName(const ::testing::TestParamInfo<LastHolder>& info) {
  // Indexed by the enumerator's value, so the order must stay that of LastHolder.
  static const char* const kNames[] = {"ReleasedHere", "ChildExited", "ChildKilled",
                                       "ChildKilledItself"};
  return kNames[int(info.param)];
}

class PlatformSectionLastHolderTest : public ::testing::TestWithParam<LastHolder> {};

// Each branch leaves 99 in byte 7 of a section and then loses its only holder. The common tail
// demands that the name no longer opens and that creating it again gives new, zeroed memory, where
// a leftover 99 would show.
TEST_P(PlatformSectionLastHolderTest, SectionIsGoneWithItsLastHolder) {
  std::string name = UniqueName("last-holder");
  if (GetParam() == LastHolder::kReleasedHere) {
    auto view = Create(name, 4096);
    ASSERT_TRUE(view);
    Bytes(view)[7] = 99;
  } else {
    std::vector<std::string> commands = {"create", name, "4096", "write", "7", "99"};
    // With "hold" the child stays alive as holder until the parent finishes or kills it; with
    // "kill-self" it ends without any action of the parent.
    commands.push_back(GetParam() == LastHolder::kChildKilledItself ? "kill-self" : "hold");
    Child child(commands);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.ReadLine(), "created 1");
    EXPECT_EQ(child.ReadLine(), "ok");
    if (GetParam() == LastHolder::kChildExited) {
      EXPECT_TRUE(child.Finish());
    } else if (GetParam() == LastHolder::kChildKilled) {
      child.Kill();
    } else {
      // The raw wait status is checked for SIGKILL, since a child that exited normally would test
      // the orderly path a second time.
      int status = child.Wait();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
  }
  EXPECT_FALSE(OpenSection(name));
  bool created = false;
  auto fresh = Create(name, 4096, &created);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(created);
  EXPECT_TRUE(AllZero(fresh->base(), fresh->size()));
}

INSTANTIATE_TEST_SUITE_P(Ways, PlatformSectionLastHolderTest,
                         ::testing::Values(LastHolder::kReleasedHere,
                                           LastHolder::kChildExited,
                                           LastHolder::kChildKilled,
                                           LastHolder::kChildKilledItself),
                         LastHolderName);

TEST(PlatformSectionTest, ForkedChildReleasingItsCopyLeavesTheParentsSectionLive) {
  std::string name = UniqueName("forked");
  auto view = Create(name, 4096);
  ASSERT_TRUE(view);
  Bytes(view)[3] = 33;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Runs the release on the view inherited through fork, in a process that did not create the
    // section. The _exit that follows skips the test framework's and the parent's exit handlers,
    // which must not run twice.
    view.reset();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // A new process has to find the section by name. The parent's own mapping would stay readable
  // even if the child had removed the name, so reading through it would prove nothing.
  Child child({"open", name, "read", "3", "exit"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLine(), "opened");
  EXPECT_EQ(child.ReadLine(), "33");
  EXPECT_TRUE(child.Finish());
}

TEST(PlatformSectionTest, SectionLivesWhileAnyHolderLives) {
  std::string name = UniqueName("any-holder");
  auto view = Create(name, 4096);
  ASSERT_TRUE(view);
  Bytes(view)[1] = 11;
  Child child({"open", name, "hold"});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.ReadLine(), "opened");
  view.reset();  // the child is now the only holder

  // The creator has let go, so this open can succeed only through the child's hold, and the 11
  // must still be there.
  auto again = OpenSection(name);
  ASSERT_TRUE(again);
  EXPECT_EQ(Bytes(again)[1], 11);
  // Drops this process's view again, so that killing the child takes away the last holder.
  again.reset();
  child.Kill();
  EXPECT_FALSE(OpenSection(name));
}

TEST(PlatformSectionTest, CreateOfLiveNameAttachesWithItsSize) {
  std::string name = UniqueName("attach");
  auto first = Create(name, 4096);
  ASSERT_TRUE(first);
  Bytes(first)[5] = 55;

  // Counts calls of the fill: the lambda's comma expression adds one and then returns true, so a
  // wrongly run fill would succeed and be seen in the count.
  int fills = 0;
  // Starts as true, so that the false expected below must have been written by the call.
  bool created = true;
  auto second = CreateSection(
      name, 65536, [&](void*, std::size_t) { return ++fills, true; }, &created);
  ASSERT_TRUE(second);
  EXPECT_FALSE(created);
  EXPECT_EQ(fills, 0);
  // The 65536 asked for has no effect on a live section: the view has the 4096 bytes of the first
  // creation.
  EXPECT_EQ(second->size(), 4096u);
  EXPECT_EQ(Bytes(second)[5], 55);

  // The same from another process: "created 0" for attaching, then the size 4096 and the 55
  // written above.
  Child child({"create", name, "65536", "size", "read", "5"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLine(), "created 0");
  EXPECT_EQ(child.ReadLine(), "4096");
  EXPECT_EQ(child.ReadLine(), "55");
  EXPECT_TRUE(child.Finish());
}

TEST(PlatformSectionTest, RefusedOrThrowingFillLeavesNothing) {
  std::string name = UniqueName("refused");
  bool created = true;
  auto refused = CreateSection(
      name, 4096,
      [](void* base, std::size_t size) {
        // The fill dirties the whole section before it refuses, so memory that survived would show
        // as 0xEE in the zero check at the end.
        std::memset(base, 0xEE, size);
        return false;
      },
      &created);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(created);
  EXPECT_FALSE(OpenSection(name));
  {
    // Asks a second process too, because this one might fail for reasons of its own state.
    Child child({"open", name});
    EXPECT_EQ(child.ReadLine(), "fail");
  }

  // The exception must pass through CreateSection to the caller unchanged, and the half-made
  // section must go as it does after a refusal. This call also passes null for the created flag.
  EXPECT_THROW(CreateSection(name, 4096,
                             [](void* base, std::size_t size) -> bool {
                               std::memset(base, 0xEE, size);
                               throw std::runtime_error("fill");
                             },
                             nullptr),
               std::runtime_error);
  EXPECT_FALSE(OpenSection(name));

  auto fresh = Create(name, 4096, &created);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(created);
  EXPECT_TRUE(AllZero(fresh->base(), fresh->size()));
}

// Eight children wait at a start line and then create the same name together. Exactly one may
// report a creation, the fill may run once, and all eight must end up adding to the same counter
// in the section.
TEST(PlatformSectionTest, RacingCreatorsEndOnOneSectionFilledOnce) {
  const int kProcesses = 8;
  TempDir dir;
  std::string counter = dir / "fills";
  std::string name = UniqueName("race");
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kProcesses; ++i) {
    // "await" blocks the child until it is sent a line. After the creation "add" raises the number
    // at offset 16, and "hold" keeps the section alive for the parent's checks.
    children.emplace_back(new Child(
        {"await", "fill", name, "4096", counter, "100", "ok", "add", "16", "hold"}));
    ASSERT_TRUE(children.back()->started());
  }
  // Sent only after all children have started, so that process start-up time does not spread the
  // creators out.
  for (auto& c : children) c->Send("go\n");
  int creators = 0;
  for (auto& c : children) {
    EXPECT_EQ(c->ReadLine(), "go");
    // Skips whatever comes before the "created" line, since a child that runs the fill also
    // reports "filling" first.
    std::string result = c->ReadLineStartingWith("created");
    EXPECT_TRUE(result == "created 1" || result == "created 0") << result;
    creators += result == "created 1";
    EXPECT_EQ(c->ReadLine(), "ok");
  }
  EXPECT_EQ(creators, 1);
  // A single "x" stands for a single run of the fill, whichever process ran it.
  EXPECT_EQ(ReadWholeFile(counter), "x");

  auto view = OpenSection(name);
  ASSERT_TRUE(view);
  uint32_t attached;
  // The children add to a 32-bit number; memcpy reads it from the byte pointer without breaking
  // aliasing rules. Eight children on one section give 8, while a split name would leave fewer
  // here.
  std::memcpy(&attached, Bytes(view) + 16, sizeof attached);
  EXPECT_EQ(attached, uint32_t(kProcesses));
  // The fill's marks on the first and last byte: 0xF1 at 0 and 0xF2 at 4095 show that it ran to
  // the end.
  EXPECT_EQ(Bytes(view)[0], 0xF1);
  EXPECT_EQ(Bytes(view)[4095], 0xF2);
  // The parent lets go first, so the children are the last holders and the final open tests their
  // exit.
  view.reset();

  for (auto& c : children) {
    // End of input is what ends a "hold"; the child reports it as "eof" and then exits.
    c->CloseInput();
    EXPECT_EQ(c->ReadLine(), "eof");
    EXPECT_TRUE(c->Finish());
  }
  EXPECT_FALSE(OpenSection(name));
}

TEST(PlatformSectionTest, WaitersAttachToTheFilledSection) {
  TempDir dir;
  std::string counter = dir / "fills";
  std::string name = UniqueName("waiters");
  Child filler({"fill", name, "4096", counter, "1000", "ok", "hold"});
  ASSERT_TRUE(filler.started());
  // Once this line has come the fill is running, so the creator, the opener and this process all
  // arrive at an unfinished section.
  ASSERT_EQ(filler.ReadLine(), "filling");

  // Both come while the fill runs; neither may see it half done.
  Child creator({"create", name, "8192", "size", "read", "4095", "hold"});
  Child opener({"open", name, "read", "4095", "hold"});
  // Must wait for the fill in the child and then attach. The 0xF2 in the last byte would be
  // missing if the open returned early.
  auto view = OpenSection(name);
  ASSERT_TRUE(view);
  EXPECT_EQ(Bytes(view)[0], 0xF1);
  EXPECT_EQ(Bytes(view)[4095], 0xF2);

  EXPECT_EQ(filler.ReadLine(), "created 1");
  EXPECT_EQ(creator.ReadLine(), "created 0");
  EXPECT_EQ(creator.ReadLine(), "4096");
  // 242 is 0xF2 in decimal, the filler's mark on the last byte. The creator asked for 8192 bytes
  // but attached to the filler's 4096.
  EXPECT_EQ(creator.ReadLine(), "242");
  EXPECT_EQ(opener.ReadLine(), "opened");
  EXPECT_EQ(opener.ReadLine(), "242");
  EXPECT_EQ(ReadWholeFile(counter), "x");
  view.reset();
  EXPECT_TRUE(filler.Finish());
  EXPECT_TRUE(creator.Finish());
  EXPECT_TRUE(opener.Finish());
  EXPECT_FALSE(OpenSection(name));
}

// Whoever waits for the gate while the filler is killed must find nothing:
// an opener fails, a creator starts from zeroes.
struct KilledFillCase {
  // Serves both as the printed value and as the test's name suffix, so it must consist of
  // characters that gtest allows in names.
  const char* label;
  // The command word comes first and the section name is inserted behind it, so {"create", "4096",
  // ...} becomes {"create", name, "4096", ...}.
  std::vector<std::string> waiter;  // after the name
  std::vector<std::string> expected;
};

// gtest finds this by argument-dependent lookup and prints the label instead of the bytes of the
// struct.
void PrintTo(const KilledFillCase& c, std::ostream* os) { *os << c.label; }

class PlatformSectionKilledFillTest : public ::testing::TestWithParam<KilledFillCase> {};

// The filler is killed in mid-fill while a second process wants the same name. The waiter must not
// be given the abandoned section, and afterwards this process must be able to create the name
// anew.
TEST_P(PlatformSectionKilledFillTest, CreatorKilledDuringFillLeavesStaleSection) {
  TempDir dir;
  std::string counter = dir / "fills";
  std::string name = UniqueName("killed-fill");
  Child filler({"fill", name, "4096", counter, "60000", "ok"});
  ASSERT_TRUE(filler.started());
  ASSERT_EQ(filler.ReadLine(), "filling");

  std::vector<std::string> commands = GetParam().waiter;
  // Works on a copy, because the parameter is const and shared by the whole test.
  commands.insert(commands.begin() + 1, name);
  Child waiter(commands);
  ASSERT_TRUE(waiter.started());
  filler.Kill();
  // The expected lines are the same whether the waiter reached the gate before the kill or after
  // it, so the test does not depend on that timing.
  for (const std::string& line : GetParam().expected) EXPECT_EQ(waiter.ReadLine(), line);
  EXPECT_TRUE(waiter.Finish());

  // The waiter has exited by now, so a section that the "creator" case made has lost its only
  // holder as well.
  EXPECT_FALSE(OpenSection(name));
  bool sawZeroes = false;
  bool created = false;
  auto fresh = CreateSection(
      name, 4096,
      [&](void* base, std::size_t size) {
        // The zeroes are checked inside the fill, because that is where a creator first sees the
        // memory; a check after the call would come too late to tell old bytes from those the fill
        // wrote.
        sawZeroes = AllZero(base, size);
        static_cast<uint8_t*>(base)[0] = 1;
        return true;
      },
      &created);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(created);
  EXPECT_TRUE(sawZeroes);
  EXPECT_EQ(Bytes(fresh)[0], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Waiters, PlatformSectionKilledFillTest,
    ::testing::Values(KilledFillCase{"opener", {"open"}, {"fail"}},
                      KilledFillCase{"creator",
                                     {"create", "4096", "read", "0", "read", "4095"},
                                     {"created 1", "0", "0"}}),
    [](const ::testing::TestParamInfo<KilledFillCase>& info) {
      return std::string(info.param.label);
    });

// The truth file lets every churning process check that no two live views
// of the name ever see two different sections.
TEST(PlatformSectionTest, ReleasesRacingOpenersNeverSplitTheName) {
  TempDir dir;
  std::string truth = dir / "truth";
  WriteFile(truth, std::string(4096, '\0'));
  std::string name = UniqueName("churn");
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 4; ++i) {
    children.emplace_back(new Child({"churn", name, truth, "400"}));
    ASSERT_TRUE(children.back()->started());
  }
  for (auto& c : children) {
    // Rounds that lose the gate to the others cost what the machine makes
    // them cost.
    std::istringstream result(c->ReadLine(Child::kNoDeadline));
    std::string word;
    // A line that ends early leaves these starting values in place, and both fail the checks
    // below.
    int violations = -1, attaches = 0;
    result >> word >> violations >> attaches;
    EXPECT_EQ(word, "churned");
    EXPECT_EQ(violations, 0);
    // Zero violations mean something only if the child did attach during its rounds.
    EXPECT_GT(attaches, 0);
    EXPECT_TRUE(c->Finish());
  }
  EXPECT_FALSE(OpenSection(name));
}

// Pairs that a lossy encoding would map to one object.
TEST(PlatformSectionTest, NamesAreEncodedInjectively) {
  // For example, if "/" became "%2F" but "%" were left as it is, "a/b" and "a%2Fb" would both end
  // as "a%2Fb".
  const std::pair<const char*, const char*> kPairs[] = {
      {"a/b", "a%2Fb"}, {"a%b", "a%25b"}, {"..", "%2E%2E"},   {"a b", "a_b"},
      {"x", "x/"},      {"/x", "%2Fx"},   {"\xC3\xA9", "%C3%A9"}, {"a\\b", "a/b"},
  };
  // The unique prefix keeps runs apart, but it also means that no dot here leads a name; leading
  // dots are covered in BadRequestsFailCleanly.
  std::string base = UniqueName("inj");
  for (const auto& pair : kPairs) {
    std::string first = base + pair.first;
    std::string second = base + pair.second;
    SCOPED_TRACE(first + " vs " + second);
    bool created = false;
    auto a = Create(first, 4096, &created);
    ASSERT_TRUE(a);
    EXPECT_TRUE(created);
    Bytes(a)[0] = 1;
    auto b = Create(second, 4096, &created);
    ASSERT_TRUE(b);
    EXPECT_TRUE(created);
    EXPECT_EQ(Bytes(b)[0], 0);
    Bytes(b)[0] = 2;
    // Opened by name after the second section was written, so it shows what the first name leads
    // to now and not just what the old view maps.
    auto reopened = OpenSection(first);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(Bytes(reopened)[0], 1);
  }
}

TEST(PlatformSectionTest, NamesCannotLeaveTheNamespace) {
  std::string tag = UniqueName("escape");
  // Three ways out of a directory: climbing from the start, an absolute path, and climbing after a
  // harmless first part. Such names are legal and must succeed as plain files inside the
  // directory.
  const std::string kNames[] = {"../../../../../tmp/" + tag, "/tmp/" + tag,
                                tag + "/../../../../tmp/x"};
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    auto view = Create(name, 4096);
    ASSERT_TRUE(view);
    EXPECT_FALSE(fs::exists("/tmp/" + tag));
    // Exactly one file, directly in the user's directory.
    int found = 0;
    for (const auto& e : fs::recursive_directory_iterator(SectionDirectory())) {
      // Other tests and processes may have sections here, so only entries that carry this test's
      // tag count.
      if (e.path().filename().string().find(tag) == std::string::npos) continue;
      ++found;
      EXPECT_EQ(e.path().parent_path(), fs::path(SectionDirectory()));
    }
    EXPECT_EQ(found, 1);
  }
}

TEST(PlatformSectionTest, BadRequestsFailCleanly) {
  std::string base = UniqueName("long");
  // The encoded name is the whole file name.
  std::size_t room = NAME_MAX;
  ASSERT_LT(base.size(), room);
  // Pads the name to exactly NAME_MAX bytes, which must still work; one more "a" must fail both
  // for creating and for opening.
  std::string longest = base + std::string(room - base.size(), 'a');
  EXPECT_TRUE(Create(longest, 4096));
  EXPECT_FALSE(Create(longest + "a", 4096));
  EXPECT_FALSE(OpenSection(longest + "a"));
  // Escaping triples a byte, so a name can fit as bytes and not encoded.
  EXPECT_FALSE(Create(base + std::string(90, '/'), 4096));
  // With 90 slashes the escapes alone take 270 bytes, over the 255 of NAME_MAX. The same number of
  // plain letters fits, which shows that the limit applies to the encoded length.
  EXPECT_TRUE(Create(base + std::string(90, 'b'), 4096));
  EXPECT_FALSE(Create(std::string(300, 'c'), 4096));
  EXPECT_FALSE(OpenSection(std::string(100000, '%')));
  EXPECT_FALSE(Create(base + "zero", 0));
  EXPECT_FALSE(Create("", 4096));
  // Never the directory itself or its parent, never a hidden file.
  const std::pair<const char*, const char*> kDotted[] = {
      {".", "%2E"}, {"..", "%2E."}, {".hidden", "%2Ehidden"}};
  // Only the leading dot is escaped: ".." is stored as "%2E.", which is neither the parent
  // directory nor a hidden file.
  for (const auto& dotted : kDotted) {
    SCOPED_TRACE(dotted.first);
    auto view = Create(dotted.first, 4096);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->size(), 4096u);
    EXPECT_TRUE(fs::is_regular_file(SectionFilePath(dotted.second)));
  }
}


// Checks the exact modes under two extreme umasks, then that a program started by this process
// gets no descriptor of a section or an open file.
TEST(PlatformSectionTest, SectionsArePrivateAndNotInherited) {
  std::string name = UniqueName("private");
  std::unique_ptr<SectionView> view;
  // Neither a lax umask nor one that takes the owner's bits may show.
  for (::mode_t mask : {0000, 0277}) {
    SCOPED_TRACE(mask);
    ::mode_t old = ::umask(mask);
    // A plain creation with 0600 under umask 0277 would end as 0400, so the exact modes below hold
    // only if the umask has no say in them. The old mask is put back before any assertion can
    // leave the test.
    view = Create(name, 4096);
    ::umask(old);
    ASSERT_TRUE(view);
    EXPECT_EQ(Permissions(SectionFilePath(name)), mode_t(0600));
    EXPECT_EQ(Permissions(SectionDirectory()), mode_t(0700));
    // Without this release the second round would attach to the section made under the first mask
    // and test nothing.
    view.reset();
  }
  // Section and file are both held while the child starts, so a descriptor without close-on-exec
  // would be counted by "fds" below.
  view = Create(name, 4096);

  TempDir dir;
  std::unique_ptr<File> file =
      OpenFile(dir / "held", FileMode::kWriteDenyRead, nullptr);
  ASSERT_TRUE(file);
  Child child({"fds", "/dev/shm/", "fds", dir.path()});
  EXPECT_EQ(child.ReadLine(), "0");
  EXPECT_EQ(child.ReadLine(), "0");
  EXPECT_TRUE(child.Finish());
}

TEST(PlatformSectionTest, ObjectOfAnotherUserIsRefused) {
  // Giving a file to another user takes root's rights.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a foreign object";
  std::string name = UniqueName("foreign");
  auto place = Create(UniqueName("place"), 4096);  // makes the user's directory
  ASSERT_TRUE(place);
  std::string path = SectionFilePath(name);
  // O_EXCL makes sure that the planted object is a new one and not an existing section.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  // Owned by another user before it has a size, so that no concurrent
  // sweep of stale sections can take it for one of ours.
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  EXPECT_FALSE(Create(name, 4096));
  EXPECT_FALSE(OpenSection(name));
  std::vector<SectionEntry> entries;
  // This listing is the sweep that the next check speaks of; it must succeed and still leave the
  // foreign file in place.
  EXPECT_TRUE(ListSections(true, &entries));
  EXPECT_TRUE(fs::exists(path)) << "a sweep must leave what is not ours";
  ::close(fd);
  ::unlink(path.c_str());
}

// ---- Files ---------------------------------------------------------------------

struct ModeInfo {
  FileMode mode;
  const char* arg;  // section_child's word for it
};

// The order is also that of the rows and columns of kSharing, since the tests use one index for
// both tables.
const ModeInfo kModes[] = {
    {FileMode::kWriteDenyRead, "write"},
    {FileMode::kReadDenyWrite, "read"},
    {FileMode::kReadExclusive, "exclusive"},
    {FileMode::kHoldDenyRead, "hold"},
};

// kSharing[first][second]: the result of opening `second` while `first` is
// held. Only readers that both deny writers share; and a reader is never
// kept from a file it may read: an exclusive lock that announces no rewrite
// only makes it wait (kForeignLockWaitMs).
const FileError B = FileError::kBusy, N = FileError::kNone;
// All four rows are alike: the mode of the second open decides. kSharing[0][1] is kNone, so a
// reader gets in beside a writer, while kSharing[1][0] is kBusy, so a writer is refused beside a
// reader.
const FileError kSharing[4][4] = {
    //           write read exclusive hold
    /* write */ {B, N, B, B},
    /* read  */ {B, N, B, B},
    /* excl. */ {B, N, B, B},
    /* hold  */ {B, N, B, B},
};

// Gives the word that the helper is expected to print for the same result; errors without a word
// of their own share "other".
const char* ChildWord(FileError e) {
  switch (e) {
    case FileError::kNone: return "ok";
    case FileError::kBusy: return "busy";
    case FileError::kNotFound: return "notfound";
    default: return "other";
  }
}

class PlatformFileTest : public ::testing::Test {
 protected:
  // The armed fault is global state, so a test that stops early must not leave it for the next
  // one. Zero arms nothing.
  void TearDown() override { fault::FailOperation(0); }
  TempDir dir_;
};

TEST_F(PlatformFileTest, SharingRulesHoldWithinOneProcess) {
  std::string path = dir_ / "shared";
  for (int first = 0; first < 4; ++first) {
    for (int second = 0; second < 4; ++second) {
      SCOPED_TRACE(std::string(kModes[first].arg) + " then " + kModes[second].arg);
      WriteFile(path, "content");
      // Starts as a value that a successful open must overwrite.
      FileError error = FileError::kOther;
      auto held = OpenFile(path, kModes[first].mode, &error);
      ASSERT_TRUE(held);
      EXPECT_EQ(error, FileError::kNone);
      auto other = OpenFile(path, kModes[second].mode, &error);
      EXPECT_EQ(error, kSharing[first][second]);
      EXPECT_EQ(other != nullptr, kSharing[first][second] == FileError::kNone);
      // Only the first open may have truncated: a refused writer must not.
      bool truncated = kModes[first].mode == FileMode::kWriteDenyRead;
      // "content" has 7 bytes. Only a first open for writing empties the file, so in the other
      // rows any size but 7 means that the second open changed it.
      EXPECT_EQ(fs::file_size(path), truncated ? 0u : 7u);
      held.reset();
      other.reset();
      // Both files are closed here, so every mode must succeed, also those that kSharing refuses
      // while another open exists.
      EXPECT_TRUE(OpenFile(path, kModes[second].mode, &error)) << "lock outlived close";
    }
  }
}

// Each pair runs twice with the roles exchanged: first the child holds and this process opens,
// then this process holds and the child opens.
TEST_F(PlatformFileTest, SharingRulesHoldBetweenProcesses) {
  std::string path = dir_ / "shared";
  for (int first = 0; first < 4; ++first) {
    for (int second = 0; second < 4; ++second) {
      SCOPED_TRACE(std::string(kModes[first].arg) + " then " + kModes[second].arg);
      WriteFile(path, "content");
      {
        Child holder({"file", kModes[first].arg, path, "hold"});
        // The "ok" shows that the child has its lock; opening earlier could find the file free.
        ASSERT_EQ(holder.ReadLine(), "ok");
        FileError error = FileError::kOther;
        auto other = OpenFile(path, kModes[second].mode, &error);
        EXPECT_EQ(error, kSharing[first][second]);
        EXPECT_TRUE(holder.Finish());
      }
      // The first half may have emptied the file, so the second half starts from a new one.
      WriteFile(path, "content");
      auto held = OpenFile(path, kModes[first].mode, nullptr);
      ASSERT_TRUE(held);
      Child opener({"file", kModes[second].arg, path});
      EXPECT_EQ(opener.ReadLine(), ChildWord(kSharing[first][second]));
      EXPECT_TRUE(opener.Finish());
    }
  }
}

// The fault: truncating at open (O_TRUNC) before the lock is checked wipes
// the file of the process that holds it.
TEST_F(PlatformFileTest, BusyWriterDoesNotTruncateAnotherProcessesFile) {
  std::string path = dir_ / "busy";
  WriteFile(path, "precious");
  Child reader({"file", "read", path, "hold"});
  ASSERT_EQ(reader.ReadLine(), "ok");
  FileError error = FileError::kNone;
  EXPECT_FALSE(OpenFile(path, FileMode::kWriteDenyRead, &error));
  EXPECT_EQ(error, FileError::kBusy);
  // The error code alone is not enough: a writer could report busy after it had already emptied
  // the file.
  EXPECT_EQ(ReadWholeFile(path), "precious");
  EXPECT_TRUE(reader.Finish());
}

TEST_F(PlatformFileTest, MissingAndUnusablePaths) {
  for (const ModeInfo& m : kModes) {
    SCOPED_TRACE(m.arg);
    std::string path = dir_ / (std::string("missing-") + m.arg);
    FileError error = FileError::kNone;
    auto file = OpenFile(path, m.mode, &error);
    // Opening for writing is the only mode that creates a missing file; the others must fail and
    // leave nothing behind.
    if (m.mode == FileMode::kWriteDenyRead) {
      EXPECT_TRUE(file);
      EXPECT_TRUE(fs::exists(path));
    } else {
      EXPECT_FALSE(file);
      EXPECT_EQ(error, FileError::kNotFound);
      EXPECT_FALSE(fs::exists(path));
    }
    error = FileError::kNone;
    // A missing parent directory is "not found" for the writing mode too, as only the file itself
    // is created.
    EXPECT_FALSE(OpenFile(dir_ / "no-dir/x", m.mode, &error));
    EXPECT_EQ(error, FileError::kNotFound);
    error = FileError::kNone;
    EXPECT_FALSE(OpenFile(dir_.path(), m.mode, &error));
    EXPECT_EQ(error, FileError::kOther);
    // A zero byte must not quietly cut the path short.
    WriteFile(dir_ / "cut", "keep");
    // The explicit length 8 keeps the zero byte and the tail in the string. If the path were cut
    // at the zero, the writing mode would open "cut" and empty it, which the next check would
    // show.
    EXPECT_FALSE(OpenFile(dir_ / std::string("cut\0tail", 8), m.mode, &error));
    EXPECT_EQ(ReadWholeFile(dir_ / "cut"), "keep");
  }
}

TEST_F(PlatformFileTest, ReadWriteSeekAndLength) {
  std::string path = dir_ / "rw";
  auto file = OpenFile(path, FileMode::kWriteDenyRead, nullptr);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("0123456789", 10));
  EXPECT_EQ(file->Position(), 10u);
  // Seeks past the end, from 10 to 14. The write then leaves a gap of four zero bytes at 10 to 13
  // and puts "x" at 14, which makes 15 bytes.
  ASSERT_TRUE(file->Seek(14));
  ASSERT_TRUE(file->Write("x", 1));
  uint64_t length = 0;
  ASSERT_TRUE(file->Length(&length));
  EXPECT_EQ(length, 15u);

  char buf[32];
  std::size_t got = 99;
  ASSERT_TRUE(file->Seek(4));
  // Asks for 32 bytes with only 15 - 4 = 11 left. A short read at the end of the file is a
  // success, and so is the next one, which gets 0.
  ASSERT_TRUE(file->Read(buf, sizeof buf, &got));
  ASSERT_EQ(got, 11u);
  EXPECT_EQ(std::string(buf, got), std::string("456789\0\0\0\0x", 11));
  EXPECT_EQ(file->Position(), 15u);
  ASSERT_TRUE(file->Read(buf, sizeof buf, &got));
  EXPECT_EQ(got, 0u);

  ASSERT_TRUE(file->SetLength(3));
  ASSERT_TRUE(file->Length(&length));
  EXPECT_EQ(length, 3u);
  EXPECT_TRUE(file->Sync());
  // The holder's mode is refused while the writer is open, so the file has to be closed first.
  file.reset();

  // Read access is what a holder gets.
  auto holder = OpenFile(path, FileMode::kHoldDenyRead, nullptr);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Read(buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "012");
  EXPECT_FALSE(holder->Write("z", 1));
}

TEST_F(PlatformFileTest, FaultSeamFailsTheChosenFileOperation) {
  std::string path = dir_ / "faults";
  auto file = OpenFile(path, FileMode::kWriteDenyRead, nullptr);
  ASSERT_TRUE(file);
  // Operations are counted from this call on and only the second one fails; the third write
  // succeeds again without disarming.
  fault::FailOperation(2);
  EXPECT_TRUE(file->Write("ab", 2));
  EXPECT_FALSE(file->Write("cd", 2));
  EXPECT_TRUE(file->Write("ef", 2));
  // The failed write counts as an operation too.
  EXPECT_EQ(fault::OperationCount(), 3);
  // The failed write left no bytes and did not move the position, so "ef" follows "ab" directly.
  EXPECT_EQ(ReadWholeFile(path), "abef");

  // Arming again restarts the count, so the very next operation is the one that fails, and the
  // file keeps its 4 bytes.
  fault::FailOperation(1);
  EXPECT_FALSE(file->SetLength(0));
  EXPECT_EQ(fs::file_size(path), 4u);
  fault::FailOperation(1);
  EXPECT_FALSE(file->Sync());
  EXPECT_TRUE(file->Sync());
  // Zero lets every operation through but still resets the count, which is why one SetLength gives
  // a count of 1.
  fault::FailOperation(0);
  EXPECT_TRUE(file->SetLength(0));
  EXPECT_EQ(fault::OperationCount(), 1);
}

TEST_F(PlatformFileTest, ReadOnlyAttributeRoundTrip) {
  struct Case {
    mode_t initial, readOnly, writable;
  };
  // Read-only clears all write bits, and writable gives back the owner's alone. So 0666 goes to
  // 0444 and returns as 0644, not as 0666, and 0020 goes to 0000 and then 0200.
  const Case kCases[] = {
      {0644, 0444, 0644}, {0666, 0444, 0644}, {0750, 0550, 0750},
      {0600, 0400, 0600}, {0444, 0444, 0644}, {0020, 0000, 0200},
  };
  std::string path = dir_ / "attr";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.initial);
    WriteFile(path, "x", c.initial);
    bool readOnly = true;
    ASSERT_TRUE(IsReadOnly(path, &readOnly));
    // Any write bit makes a file not read-only, even one that is not the owner's: 0020 counts as
    // writable.
    EXPECT_EQ(readOnly, (c.initial & 0222) == 0);
    ASSERT_TRUE(SetReadOnly(path, true));
    EXPECT_EQ(Permissions(path), c.readOnly);
    ASSERT_TRUE(IsReadOnly(path, &readOnly));
    EXPECT_TRUE(readOnly);
    ASSERT_TRUE(SetReadOnly(path, false));
    EXPECT_EQ(Permissions(path), c.writable);
    ASSERT_TRUE(IsReadOnly(path, &readOnly));
    EXPECT_FALSE(readOnly);
  }
  bool readOnly;
  EXPECT_FALSE(IsReadOnly(dir_ / "absent", &readOnly));
  EXPECT_FALSE(SetReadOnly(dir_ / "absent", true));
}

TEST_F(PlatformFileTest, SameFileComparesInodes) {
  WriteFile(dir_ / "a", "1");
  WriteFile(dir_ / "b", "1");
  ASSERT_EQ(::link((dir_ / "a").c_str(), (dir_ / "hard").c_str()), 0);
  // A relative target is resolved from the link's own directory, so "a" names the file beside it.
  ASSERT_EQ(::symlink("a", (dir_ / "soft").c_str()), 0);
  EXPECT_TRUE(SameFile(dir_ / "a", dir_ / "hard"));
  EXPECT_TRUE(SameFile(dir_ / "soft", dir_ / "a"));
  EXPECT_TRUE(SameFile(dir_ / "a", dir_.path() + "/./a"));
  // The contents are equal, so only the identity of the files can tell them apart.
  EXPECT_FALSE(SameFile(dir_ / "a", dir_ / "b"));
  // A path that cannot be looked up is the same as nothing, not even as itself.
  EXPECT_FALSE(SameFile(dir_ / "absent", dir_ / "absent"));
}

// What an open relies on to know a file unchanged: its stamp names the file
// (another file with the same bytes has another), stays as it is while the
// file is only read, and moves with every kind of change.
TEST_F(PlatformFileTest, StampNamesTheFileAndMovesWithEveryChange) {
  const std::string path = dir_ / "stamped", twin = dir_ / "twin";
  WriteFile(path, "0123456789");
  WriteFile(twin, "0123456789");
  // Uses EXPECT because ASSERT needs a function that returns void. Each call opens the path anew,
  // as an open that compares stamps would.
  auto stampOf = [](const std::string& p) {
    FileStamp stamp;
    std::unique_ptr<File> file = OpenFile(p, FileMode::kReadDenyWrite, nullptr);
    EXPECT_TRUE(file && file->Stamp(&stamp)) << p;
    return stamp;
  };
  const FileStamp first = stampOf(path);
  EXPECT_EQ(first.length, 10u);
  EXPECT_FALSE(stampOf(twin) == first) << "another file";
  {
    std::unique_ptr<File> file = OpenFile(path, FileMode::kReadDenyWrite, nullptr);
    ASSERT_TRUE(file);
    char bytes[10];
    std::size_t got = 0;
    ASSERT_TRUE(file->Read(bytes, sizeof bytes, &got));
    // The file is still held here; the second open succeeds because two readers that deny writers
    // may share.
    EXPECT_EQ(stampOf(path), first) << "reading changes nothing";
  }
  struct Case {
    const char* label;
    std::function<void()> change;
  };
  // The order matters: "Renamed" moves the link that "Linked" made. The first case writes ten
  // bytes over ten, so the length cannot give it away, and the last two touch only the inode's
  // names and not its data.
  const Case cases[] = {
      {"RewrittenInPlaceAlike", [&] { std::ofstream(path, std::ios::binary) << "9876543210"; }},
      {"Appended", [&] { std::ofstream(path, std::ios::binary | std::ios::app) << "x"; }},
      {"ModeChanged", [&] { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }},
      {"Linked", [&] { ASSERT_EQ(::link(path.c_str(), (dir_ / "link").c_str()), 0); }},
      {"Renamed", [&] { ASSERT_EQ(::rename((dir_ / "link").c_str(), (dir_ / "moved").c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const FileStamp before = stampOf(path);
    // Past the clock's tick, which a change time may share with the last.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    c.change();
    const FileStamp after = stampOf(path);
    // All changes act on the existing inode, so device and inode stay and only the change time can
    // reveal them. WriteFile would not do here, since it makes a new file.
    EXPECT_EQ(after.device, before.device);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_GT(after.changeNs, before.changeNs);
  }
}

// The write time's clock is the system's coarse real-time clock.
TEST(PlatformClockTest, CoarseClockIsTheSystemsCoarseRealTimeClock) {
  auto system = [] {
    struct timespec now;
    EXPECT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
  };
  for (int i = 0; i < 3; ++i) {
    const uint64_t before = system();
    const uint64_t ours = CoarseRealTimeNs();
    const uint64_t after = system();
    // The value is enclosed between two readings of the system's clock. A finer clock runs ahead
    // of the coarse one between ticks and would tend to break the upper bound.
    EXPECT_LE(before, ours);
    EXPECT_LE(ours, after);
    // Lets the coarse clock move on, so that the rounds do not all compare one tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

// The write time: never ahead of the coarse clock, and no more than a few
// of its ticks behind it once the keeping thread runs (here, with the
// machine's load, within 100 ms), in this process and in a forked child,
// where the parent's thread is not and the child keeps a clock of its own.
void ExpectWriteClockFollows() {
  for (int i = 0; i < 4; ++i) {
    const uint64_t before = CoarseRealTimeNs();
    const uint64_t written = WriteTimeNs();
    const uint64_t after = CoarseRealTimeNs();
    EXPECT_LE(written, after);
    // The 100 ms are added to the written time and not taken from the other side, which keeps the
    // unsigned arithmetic from wrapping below zero.
    EXPECT_GE(written + 100000000, before);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

TEST(PlatformClockTest, WriteTimeFollowsTheCoarseClock) {
  // Has the parent's clock in use before the fork, so the child inherits its state but not the
  // thread, as only the forking thread lives on in a child.
  ExpectWriteClockFollows();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Failures recorded in the child stay in its copy of the test state, so they reach the parent
    // only through the exit status.
    ExpectWriteClockFollows();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's write clock";
  // The fork must not have disturbed the parent's own clock.
  ExpectWriteClockFollows();
}

// Many writers read the word while the thread refreshes it.
TEST(PlatformClockThreadTest, WritersReadTheWordWhileItIsKept) {
  std::vector<std::thread> writers;
  // Written by several threads, hence atomic. It is set both for a time that falls back and for
  // one ahead of the clock, and it is checked once after the join.
  std::atomic<bool> behind{false};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      // The steady clock bounds the loop, so a change of the system's time cannot stretch or cut
      // it.
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      uint64_t last = 0;
      while (std::chrono::steady_clock::now() < end) {
        const uint64_t now = WriteTimeNs();
        // A step back of up to 100 ms is tolerated, and the first round passes because last is 0.
        // The word is read before the coarse clock, so a correct value cannot appear to be ahead.
        if (now + 100000000 < last || now > CoarseRealTimeNs()) behind = true;
        last = now;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_FALSE(behind);
}

}  // namespace
}  // namespace platform
}  // namespace kelvo
