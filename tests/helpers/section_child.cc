// A second process for the platform tests. Runs the commands on its command
// line in order and prints one line per result, so that the test can follow
// along on the pipe:
//
//   create NAME SIZE                   created 1 | created 0 | fail
//   fill NAME SIZE COUNTER MS VERDICT  create whose fill appends a byte to the
//                                      file COUNTER, marks byte 0 with 0xF1,
//                                      prints "filling", sleeps MS ms, marks
//                                      the last byte with 0xF2 and returns
//                                      VERDICT ("ok" or "refuse"); then
//                                      prints like create
//   open NAME                          opened | fail
//   size                               the newest view's size
//   write OFFSET BYTE                  ok | range        (newest view)
//   read OFFSET                        the byte in decimal | range
//   add OFFSET                         atomic 32-bit increment: ok | range
//   release                            drops the newest view: released
//   file MODE PATH                     opens and keeps a file (MODE: write,
//                                      read, exclusive, hold):
//                                      ok | busy | notfound | other
//   churn NAME TRUTH N                 N rounds of create-or-open and release,
//                                      checking against the file TRUTH that no
//                                      two live views see different sections
//                                      and that no create is refused before
//                                      the gate's longest wait:
//                                      churned VIOLATIONS ATTACHES
//   fds PREFIX                         count of own descriptors whose target
//                                      starts with PREFIX
//   root DIR                           sections live under DIR from now on
//   as UID                             drops to user and group UID: uid UID | fail
//   register                           registers this process as a writer:
//                                      registered | fail
//   fork                               a child forked without exec that waits
//                                      until killed: forked PID
//   spawn-as-pid PID UID               a process of id PID (if free) that drops
//                                      to UID and waits until killed, as
//                                      another user who makes processes until
//                                      one has a dead writer's id: pid PID |
//                                      taken | fail
//   plant KIND PATH TARGET             makes PATH as KIND: file (empty, 0600),
//                                      data (4096 bytes, 0666), dir (0700),
//                                      opendir (0777), fifo, link (to TARGET;
//                                      "-" for the others): planted | fail
//   await                              reads one line from stdin: go
//   hold                               waits for stdin to close: eof
//   exit                               ends normally, releasing everything
//   kill-self                          raises SIGKILL
#include <dirent.h>
#include <linux/sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/platform.h"
#include "../support/child_io.h"

namespace {

using kelvo::platform::File;
using kelvo::platform::FileError;
using kelvo::platform::FileMode;
using kelvo::platform::SectionView;
using kelvo::testsupport::Refusals;

void Say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool AppendByte(const char* path) {
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, "x", 1) == 1;
  ::close(fd);
  return ok;
}

int CountFds(const std::string& prefix) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strncmp(target, prefix.c_str(), prefix.size()) == 0) ++count;
  }
  ::closedir(dir);
  return count;
}

// Each section made by churn carries a nonzero id in its first 8 bytes. The
// truth file records the id that the processes holding views right now are
// on, and how many they are; a view on another id while that count is
// nonzero means two live sections of one name.
struct Truth {
  uint64_t id;
  uint64_t holders;
};

std::string Churn(const std::string& name, const std::string& truthPath, int rounds) {
  int fd = ::open(truthPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return "no-truth";
  void* map = ::mmap(nullptr, sizeof(Truth), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return "no-truth";
  Truth* truth = static_cast<Truth*>(map);
  uint64_t sequence = 0;
  int violations = 0, attaches = 0;
  // Less the millisecond by which the library's clock readings round down.
  Refusals creates(std::chrono::milliseconds(kelvo::platform::kGateWaitMs - 1));
  for (int i = 0; i < rounds; ++i) {
    kelvo::platform::SectionFill fill = [&](void* base, std::size_t) {
      uint64_t id = (uint64_t(::getpid()) << 32) | ++sequence;
      std::memcpy(base, &id, sizeof id);
      return true;
    };
    creates.Start();
    std::unique_ptr<SectionView> view =
        i % 3 == 0 ? kelvo::platform::OpenSection(name)
                   : kelvo::platform::CreateSection(name, 4096, fill, nullptr);
    if (!view) {
      if (i % 3 != 0) creates.Count();
      continue;
    }
    ++attaches;
    uint64_t id;
    std::memcpy(&id, view->base(), sizeof id);
    ::flock(fd, LOCK_EX);
    if (id == 0 || (truth->holders != 0 && truth->id != id)) ++violations;
    if (truth->holders++ == 0) truth->id = id;
    ::flock(fd, LOCK_UN);
    std::this_thread::yield();
    ::flock(fd, LOCK_EX);
    --truth->holders;
    ::flock(fd, LOCK_UN);
    view.reset();
  }
  ::munmap(map, sizeof(Truth));
  ::close(fd);
  violations += int(creates.early);
  return "churned " + std::to_string(violations) + " " + std::to_string(attaches);
}

std::string FileResult(const std::string& mode, const std::string& path,
                       std::vector<std::unique_ptr<File>>* pFiles) {
  FileMode m;
  if (mode == "write") m = FileMode::kWriteDenyRead;
  else if (mode == "read") m = FileMode::kReadDenyWrite;
  else if (mode == "exclusive") m = FileMode::kReadExclusive;
  else if (mode == "hold") m = FileMode::kHoldDenyRead;
  else return "bad-mode";
  FileError error = FileError::kNone;
  std::unique_ptr<File> file = kelvo::platform::OpenFile(path, m, &error);
  if (file) {
    pFiles->push_back(std::move(file));
    return "ok";
  }
  switch (error) {
    case FileError::kBusy: return "busy";
    case FileError::kNotFound: return "notfound";
    default: return "other";
  }
}

bool Plant(const std::string& kind, const std::string& path, const std::string& target) {
  if (kind == "file" || kind == "data") {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = kind == "file" || (::fchmod(fd, 0666) == 0 && ::ftruncate(fd, 4096) == 0);
    ::close(fd);
    return ok;
  }
  if (kind == "dir" || kind == "opendir") {
    return ::mkdir(path.c_str(), 0700) == 0 &&
           (kind == "dir" || ::chmod(path.c_str(), 0777) == 0);
  }
  if (kind == "fifo") return ::mkfifo(path.c_str(), 0666) == 0;
  if (kind == "link") return ::symlink(target.c_str(), path.c_str()) == 0;
  return false;
}

// In a child: waits until killed, or until its parent ends (killed as it
// may be, it cannot take its children with it).
[[noreturn]] void WaitForParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  for (;;) ::pause();
}

// A process with exactly the id `pid`, made with clone3's set_tid (root
// only), that becomes `uid` and waits; -1 when the id is taken, -2 when it
// cannot be made here.
pid_t SpawnAsPid(pid_t pid, uid_t uid) {
  struct clone_args args = {};
  args.exit_signal = SIGCHLD;
  args.set_tid = uint64_t(uintptr_t(&pid));
  args.set_tid_size = 1;
  const pid_t parent = ::getpid();
  long made = ::syscall(SYS_clone3, &args, sizeof args);
  if (made == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(uid)) != 0 || ::setuid(uid) != 0) {
      ::_exit(1);
    }
    WaitForParent(parent);
  }
  if (made < 0) return errno == EEXIST ? -1 : -2;
  return pid_t(made);
}

bool BecomeUser(const std::string& id) {
  uid_t uid = uid_t(std::strtoul(id.c_str(), nullptr, 10));
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid_t(uid)) == 0 && ::setuid(uid) == 0 &&
         ::geteuid() == uid;
}

}  // namespace

std::vector<pid_t> g_children;

void KillChildren() {
  for (pid_t child : g_children) ::kill(child, SIGKILL);
}

int main(int argc, char** argv) {
  std::atexit(KillChildren);
  std::vector<std::unique_ptr<SectionView>> views;
  std::vector<std::unique_ptr<File>> files;
  auto arg = [&](int i) -> std::string {
    if (i >= argc) {
      Say("missing-argument");
      std::exit(2);
    }
    return argv[i];
  };
  // Byte access to the newest view, bounds-checked so a test mistake shows
  // up as "range" rather than a crash.
  auto byteAt = [&](const std::string& offset) -> unsigned char* {
    if (views.empty()) return nullptr;
    std::size_t off = std::strtoull(offset.c_str(), nullptr, 10);
    if (off >= views.back()->size()) return nullptr;
    return static_cast<unsigned char*>(views.back()->base()) + off;
  };

  for (int i = 1; i < argc; ++i) {
    std::string command = argv[i];
    if (command == "create" || command == "fill") {
      std::string name = arg(++i);
      uint32_t size = uint32_t(std::strtoul(arg(++i).c_str(), nullptr, 10));
      kelvo::platform::SectionFill fill;
      if (command == "fill") {
        std::string counter = arg(++i);
        int ms = std::atoi(arg(++i).c_str());
        bool verdict = arg(++i) == "ok";
        fill = [=](void* base, std::size_t n) {
          unsigned char* p = static_cast<unsigned char*>(base);
          if (!AppendByte(counter.c_str())) return false;
          p[0] = 0xF1;
          Say("filling");
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          p[n - 1] = 0xF2;
          return verdict;
        };
      }
      bool created = false;
      auto view = kelvo::platform::CreateSection(name, size, fill, &created);
      if (!view) {
        Say("fail");
        continue;
      }
      views.push_back(std::move(view));
      Say(created ? "created 1" : "created 0");
    } else if (command == "open") {
      auto view = kelvo::platform::OpenSection(arg(++i));
      bool opened = view != nullptr;
      if (opened) views.push_back(std::move(view));
      Say(opened ? "opened" : "fail");
    } else if (command == "size") {
      Say(views.empty() ? "none" : std::to_string(views.back()->size()));
    } else if (command == "write") {
      unsigned char* p = byteAt(arg(++i));
      int value = std::atoi(arg(++i).c_str());
      if (p) *p = static_cast<unsigned char>(value);
      Say(p ? "ok" : "range");
    } else if (command == "read") {
      unsigned char* p = byteAt(arg(++i));
      Say(p ? std::to_string(*p) : "range");
    } else if (command == "add") {
      std::string offset = arg(++i);
      unsigned char* p = byteAt(offset);
      bool fits = p && (std::strtoull(offset.c_str(), nullptr, 10) + 4 <= views.back()->size()) &&
                  reinterpret_cast<uintptr_t>(p) % 4 == 0;
      if (fits) __atomic_fetch_add(reinterpret_cast<uint32_t*>(p), 1u, __ATOMIC_SEQ_CST);
      Say(fits ? "ok" : "range");
    } else if (command == "release") {
      if (!views.empty()) views.pop_back();
      Say("released");
    } else if (command == "file") {
      std::string mode = arg(++i);
      std::string path = arg(++i);
      Say(FileResult(mode, path, &files));
    } else if (command == "churn") {
      std::string name = arg(++i);
      std::string truth = arg(++i);
      Say(Churn(name, truth, std::atoi(arg(++i).c_str())));
    } else if (command == "fds") {
      Say(std::to_string(CountFds(arg(++i))));
    } else if (command == "root") {
      kelvo::platform::sectionseam::SetRoot(arg(++i));
    } else if (command == "as") {
      std::string id = arg(++i);
      Say(BecomeUser(id) ? "uid " + id : "fail");
    } else if (command == "register") {
      Say(kelvo::platform::RegisterWriter() ? "registered" : "fail");
    } else if (command == "fork") {
      // Told once the child runs: what fork() does for it is done then.
      int ready[2];
      if (::pipe(ready) != 0) {
        Say("fail");
        continue;
      }
      const pid_t parent = ::getpid();
      pid_t child = ::fork();
      if (child == 0) {
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        WaitForParent(parent);
      }
      char c;
      ::close(ready[1]);
      if (::read(ready[0], &c, 1) != 1) child = -1;
      ::close(ready[0]);
      g_children.push_back(child);
      Say("forked " + std::to_string(child));
    } else if (command == "spawn-as-pid") {
      pid_t wanted = pid_t(std::strtol(arg(++i).c_str(), nullptr, 10));
      uid_t uid = uid_t(std::strtoul(arg(++i).c_str(), nullptr, 10));
      pid_t made = SpawnAsPid(wanted, uid);
      if (made > 0) g_children.push_back(made);
      Say(made > 0 ? "pid " + std::to_string(made) : made == -1 ? "taken" : "fail");
    } else if (command == "plant") {
      std::string kind = arg(++i);
      std::string path = arg(++i);
      Say(Plant(kind, path, arg(++i)) ? "planted" : "fail");
    } else if (command == "await") {
      int c;
      while ((c = std::getchar()) != EOF && c != '\n') {
      }
      Say("go");
    } else if (command == "hold") {
      while (std::getchar() != EOF) {
      }
      Say("eof");
    } else if (command == "exit") {
      return 0;
    } else if (command == "kill-self") {
      ::raise(SIGKILL);
    } else {
      Say("bad-command " + command);
      return 2;
    }
  }
  return 0;
}
