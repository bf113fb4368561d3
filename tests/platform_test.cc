// The platform layer against real processes: every cross-process case runs
// the section_child helper, since one process's memory proves nothing about
// what another sees.
#include "frame/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kelvo {
namespace platform {
namespace {

namespace fs = std::filesystem;

// Section names are per user, so parallel test runs must not share one.
std::string UniqueName(const std::string& tag) {
  static int sequence = 0;
  return "kelvo-test." + std::to_string(::getpid()) + "." +
         std::to_string(++sequence) + "." + tag;
}

// A section_child process driven over its stdin and stdout.
class Child {
 public:
  explicit Child(const std::vector<std::string>& commands) {
    ::signal(SIGPIPE, SIG_IGN);
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
      ::close(toChild[0]);
      ::close(toChild[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::string program = std::string(KELVO_HELPER_DIR) + "/section_child";
    std::vector<std::string> args = commands;
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
  }

  ~Child() {
    CloseInput();
    if (pid_ > 0) Kill();
    if (out_ >= 0) ::close(out_);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // The next line the child printed, "<eof>" when it is gone, "<timeout>"
  // when it hangs (so a broken lock shows as a failure, not a stuck run).
  std::string ReadLine(int timeoutMs = 30000) {
    for (;;) {
      std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p = {out_, POLLIN, 0};
      int ready = ::poll(&p, 1, timeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return "<timeout>";
      char chunk[256];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "<eof>";
      buffer_.append(chunk, std::size_t(n));
    }
  }

  // Skips progress lines such as "filling" up to the next one with `prefix`.
  std::string ReadLineStartingWith(const std::string& prefix) {
    for (;;) {
      std::string line = ReadLine();
      if (line.compare(0, prefix.size(), prefix) == 0 || line[0] == '<') return line;
    }
  }

  void Send(const std::string& line) {
    if (in_ >= 0) (void)!::write(in_, line.data(), line.size());
  }

  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Exit status as from waitpid.
  int Wait() {
    int status = -1;
    if (pid_ > 0) {
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return status;
  }

  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Wait();
  }

  // Closes stdin (ending a "hold") and expects a clean exit.
  bool Finish() {
    CloseInput();
    int status = Wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kelvo-platform-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  std::set<std::string> Entries(const std::string& sub = "") const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(sub.empty() ? path_ : path_ + "/" + sub))
      names.insert(e.path().filename().string());
    return names;
  }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  ::unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t Permissions(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

uint8_t* Bytes(const std::unique_ptr<SectionView>& view) {
  return static_cast<uint8_t*>(view->base());
}

bool AllZero(const void* base, std::size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(base);
  for (std::size_t i = 0; i < size; ++i)
    if (p[i] != 0) return false;
  return true;
}

std::unique_ptr<SectionView> Create(const std::string& name, uint32_t size,
                                    bool* pCreated = nullptr) {
  return CreateSection(name, size, nullptr, pCreated);
}

// ---- Sections ------------------------------------------------------------------

TEST(SectionTest, TwoViewsInOneProcessAreOneMemory) {
  std::string name = UniqueName("two-views");
  bool created = false;
  auto a = Create(name, 4096, &created);
  ASSERT_TRUE(a);
  EXPECT_TRUE(created);
  EXPECT_EQ(a->size(), 4096u);
  EXPECT_TRUE(AllZero(a->base(), a->size()));
  auto b = OpenSection(name);
  ASSERT_TRUE(b);
  EXPECT_NE(a->base(), b->base());
  Bytes(a)[10] = 42;
  EXPECT_EQ(Bytes(b)[10], 42);
  Bytes(b)[4095] = 7;
  EXPECT_EQ(Bytes(a)[4095], 7);
}

TEST(SectionTest, SecondProcessSeesWrites) {
  std::string name = UniqueName("cross");
  auto view = Create(name, 4096);
  ASSERT_TRUE(view);
  Bytes(view)[5] = 123;
  Child child({"open", name, "read", "5", "write", "6", "77", "hold"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLine(), "opened");
  EXPECT_EQ(child.ReadLine(), "123");
  EXPECT_EQ(child.ReadLine(), "ok");
  EXPECT_EQ(Bytes(view)[6], 77);
  EXPECT_TRUE(child.Finish());
}

TEST(SectionTest, OpenOfUnknownNameFails) {
  EXPECT_FALSE(OpenSection(UniqueName("never-created")));
}

enum class LastHolder { kReleasedHere, kChildExited, kChildKilled, kChildKilledItself };

class SectionLastHolderTest : public ::testing::TestWithParam<LastHolder> {};

TEST_P(SectionLastHolderTest, SectionIsGoneWithItsLastHolder) {
  std::string name = UniqueName("last-holder");
  if (GetParam() == LastHolder::kReleasedHere) {
    auto view = Create(name, 4096);
    ASSERT_TRUE(view);
    Bytes(view)[7] = 99;
  } else {
    std::vector<std::string> commands = {"create", name, "4096", "write", "7", "99"};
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

INSTANTIATE_TEST_SUITE_P(Ways, SectionLastHolderTest,
                         ::testing::Values(LastHolder::kReleasedHere,
                                           LastHolder::kChildExited,
                                           LastHolder::kChildKilled,
                                           LastHolder::kChildKilledItself));

TEST(SectionTest, SectionLivesWhileAnyHolderLives) {
  std::string name = UniqueName("any-holder");
  auto view = Create(name, 4096);
  ASSERT_TRUE(view);
  Bytes(view)[1] = 11;
  Child child({"open", name, "hold"});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.ReadLine(), "opened");
  view.reset();  // the child is now the only holder

  auto again = OpenSection(name);
  ASSERT_TRUE(again);
  EXPECT_EQ(Bytes(again)[1], 11);
  again.reset();
  child.Kill();
  EXPECT_FALSE(OpenSection(name));
}

TEST(SectionTest, CreateOfLiveNameAttachesWithItsSize) {
  std::string name = UniqueName("attach");
  auto first = Create(name, 4096);
  ASSERT_TRUE(first);
  Bytes(first)[5] = 55;

  int fills = 0;
  bool created = true;
  auto second = CreateSection(
      name, 65536, [&](void*, std::size_t) { return ++fills, true; }, &created);
  ASSERT_TRUE(second);
  EXPECT_FALSE(created);
  EXPECT_EQ(fills, 0);
  EXPECT_EQ(second->size(), 4096u);
  EXPECT_EQ(Bytes(second)[5], 55);

  Child child({"create", name, "65536", "size", "read", "5"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLine(), "created 0");
  EXPECT_EQ(child.ReadLine(), "4096");
  EXPECT_EQ(child.ReadLine(), "55");
  EXPECT_TRUE(child.Finish());
}

TEST(SectionTest, RefusedOrThrowingFillLeavesNothing) {
  std::string name = UniqueName("refused");
  bool created = true;
  auto refused = CreateSection(
      name, 4096,
      [](void* base, std::size_t size) {
        std::memset(base, 0xEE, size);
        return false;
      },
      &created);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(created);
  EXPECT_FALSE(OpenSection(name));
  {
    Child child({"open", name});
    EXPECT_EQ(child.ReadLine(), "fail");
  }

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

TEST(SectionTest, RacingCreatorsEndOnOneSectionFilledOnce) {
  const int kProcesses = 8;
  TempDir dir;
  std::string counter = dir / "fills";
  std::string name = UniqueName("race");
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.emplace_back(new Child(
        {"await", "fill", name, "4096", counter, "100", "ok", "add", "16", "hold"}));
    ASSERT_TRUE(children.back()->started());
  }
  for (auto& c : children) c->Send("go\n");
  int creators = 0;
  for (auto& c : children) {
    EXPECT_EQ(c->ReadLine(), "go");
    std::string result = c->ReadLineStartingWith("created");
    EXPECT_TRUE(result == "created 1" || result == "created 0") << result;
    creators += result == "created 1";
    EXPECT_EQ(c->ReadLine(), "ok");
  }
  EXPECT_EQ(creators, 1);
  EXPECT_EQ(ReadWholeFile(counter), "x");

  auto view = OpenSection(name);
  ASSERT_TRUE(view);
  uint32_t attached;
  std::memcpy(&attached, Bytes(view) + 16, sizeof attached);
  EXPECT_EQ(attached, uint32_t(kProcesses));
  EXPECT_EQ(Bytes(view)[0], 0xF1);
  EXPECT_EQ(Bytes(view)[4095], 0xF2);
  view.reset();

  for (auto& c : children) {
    EXPECT_EQ(c->ReadLine(), "<timeout>" == std::string() ? "" : c->ReadLine(0) == "" ? "" : "");
  }
}

}  // namespace
}  // namespace platform
}  // namespace kelvo
