// A process for the replacement tests: saves or copies over a target as the
// user it is told to become, holds locks as a reader would, plants links,
// and mounts a file on another. Runs the commands on its command line in
// order, one line of output per command, flushed.
//
//   drop UID                  becomes UID (group too): ok | fail
//   write save|copy TARGET SCRATCH COUNT
//                             builds a database of COUNT records under a new
//                             name; "save" saves it to TARGET, "copy" saves it
//                             to SCRATCH, opens and advertises it there and
//                             copies it to TARGET: "<name> 1" | "<name> 0"
//   writeloop save|copy TARGET SCRATCH N
//                             N writes as above of one database: the number
//                             that succeeded and the number refused only
//                             after waiting out the longest wait for a
//                             section that others keep busy (which a busy
//                             machine makes them do)
//   openloop PATH N           N opens and closes: the same two numbers
//   shared PATH               Kelvo_IsSharedDatabase: 1 | 0
//   savetime PATH             Kelvo_GetLastDBSaveTime(0, PATH)
//   open PATH                 opened | fail (and closes it again)
//   lock PATH                 a reader's shared flock, as `flock -s` takes it:
//                             locked | fail; held until stdin closes
//   lock-exclusive PATH       the same with an exclusive flock (`flock -x`),
//                             which a reader may take too
//   lock-first-byte PATH      a classic read lock on the file's first byte,
//                             as any reader may take it: locked | fail
//   hold-read PATH MS         a reader of this library (a shared open of the
//                             platform layer) that waits until a rewrite in
//                             place is announced, then holds the file MS ms
//                             more and reads it: "read <database name>"
//   open-announced PATH       waits until a rewrite in place is announced,
//                             then opens PATH: "opened <record count>" | fail
//   undo-root DIR             copies of old content go under DIR: ok
//   tmpfs DIR KB              in a mount namespace of its own, a tmpfs of KB
//                             KiB mounted on DIR: ok | unsupported
//   link FROM TO              a hard link: ok | fail
//   mkdir PATH MODE           a directory of that (octal) mode: ok | fail
//   touch PATH                an empty file, 0600: ok | fail
//   fill PATH                 writes PATH until the disk is full: filled
//   free PATH BYTES           PATH made BYTES shorter: ok | fail
//   records PATH              opens PATH: the record count | fail
//   entries DIR               the names in DIR, sorted, on one line
//   mtime PATH                the last change of PATH's content, in ns
//   symlink TEXT LINK         ok | fail
//   kill-at N                 the Nth failable file operation from now kills
//                             this process (0: none, and counting starts):
//                             armed
//   count                     failable file operations since kill-at
//   bind FILE ONTO            in a mount namespace of its own, FILE mounted
//                             on ONTO: ok | unsupported
//   hold                      waits for stdin to close: eof
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "frame/platform.h"
#include "kelvo/kelvo.h"
#include "../support/child_io.h"

namespace {

void Say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int g_serial = 0;

// The calls of a loop that succeeded, and those refused only after the
// longest wait for a section (less the millisecond by which the library's
// clock readings round down).
class Outcomes {
 public:
  void Start() { refused_.Start(); }
  void Count(bool ok) {
    if (ok) {
      ++ok_;
    } else {
      refused_.Count();
    }
  }
  std::string Text() const { return std::to_string(ok_) + " " + std::to_string(refused_.late); }

 private:
  kelvo::testsupport::Refusals refused_{
      std::chrono::milliseconds(kelvo::platform::kGateWaitMs - 1)};
  int ok_ = 0;
};

std::string NewName() {
  return "rp" + std::to_string(::getpid()) + "_" + std::to_string(++g_serial);
}

DBHandle Build(const std::string& name, uint32_t count) {
  DBHandle db = Kelvo_CreateDatabase(name.c_str());
  if (db == nullptr || Kelvo_CreateField(db, "Item", 1, 1, 4) != 1 ||
      Kelvo_CreateField(db, "Item", 2, 2, 33) != 2) {
    return db;
  }
  for (uint32_t i = 1; i <= count; ++i) {
    RecordHandle h = Kelvo_CreateRecord(db, "Item", "G");
    std::string item = "item" + std::to_string(i);
    Kelvo_WriteRecord(db, h, 1, &i, 1, 4);
    Kelvo_WriteRecord(db, h, 2, item.c_str(), 2, uint32_t(item.size() + 1));
  }
  return db;
}

// One write of `db` (named `name`) to `target`, as a save or a copy.
int WriteOnce(bool copy, DBHandle db, const std::string& name, const std::string& target,
              const std::string& scratch) {
  if (!copy) return Kelvo_SaveDatabase(db, target.c_str());
  std::string source = scratch + "/" + name + ".src";
  if (Kelvo_SaveDatabase(db, source.c_str()) != 1) return 0;
  DBHandle loaded = Kelvo_OpenDatabase(source.c_str());
  int result = 0;
  if (loaded != nullptr &&
      Kelvo_CreateDBFileMappingInfo(name.c_str(), Kelvo_GetLastDBSaveTime(1, nullptr),
                                    source.c_str()) == 1) {
    result = Kelvo_CreateDBFileFromMapping(name.c_str(), target.c_str());
  }
  Kelvo_CloseDatabase(&loaded);
  return result;
}

bool Drop(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// Until another process write-locks the first byte of the file at `fd`, as
// a rewrite in place announces itself; false after half a minute.
bool AwaitRewrite(int fd) {
  for (int i = 0; i < 30000; ++i) {
    struct flock probe = {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_WRLCK) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::string DatabaseName(kelvo::platform::File& file) {
  std::vector<char> header(33, 0);
  std::size_t got = 0;
  if (!file.Seek(0) || !file.Read(header.data(), header.size(), &got) || got != header.size()) {
    return "unreadable";
  }
  return std::string(header.data(), strnlen(header.data(), header.size()));
}

bool Tmpfs(const std::string& dir, const std::string& kb) {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("kelvo-test", dir.c_str(), "tmpfs", 0, ("size=" + kb + "k").c_str()) == 0;
}

bool Fill(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const char kZeros[4096] = {};
  while (::write(fd, kZeros, sizeof kZeros) > 0) {
  }
  while (::write(fd, kZeros, 1) > 0) {
  }
  ::close(fd);
  return true;
}

bool Bind(const std::string& file, const std::string& onto) {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(file.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int held = -1;
  for (int i = 1; i < argc;) {
    std::string cmd = argv[i];
    auto arg = [&](int k) -> std::string { return i + k < argc ? argv[i + k] : ""; };
    if (cmd == "drop") {
      Say(Drop(uid_t(std::atoi(arg(1).c_str()))) ? "ok" : "fail");
      i += 2;
    } else if (cmd == "write" || cmd == "writeloop") {
      bool copy = arg(1) == "copy";
      std::string name = NewName();
      bool loop = cmd == "writeloop";
      int n = std::atoi(arg(4).c_str());
      DBHandle db = Build(name, loop ? 20 : uint32_t(n));
      if (loop) {
        Outcomes writes;
        for (int k = 0; k < n; ++k) {
          writes.Start();
          writes.Count(WriteOnce(copy, db, name, arg(2), arg(3)) == 1);
        }
        Say(writes.Text());
      } else {
        Say(name + " " + std::to_string(WriteOnce(copy, db, name, arg(2), arg(3))));
      }
      Kelvo_CloseDatabase(&db);
      i += 5;
    } else if (cmd == "openloop") {
      Outcomes opens;
      for (int k = 0, n = std::atoi(arg(2).c_str()); k < n; ++k) {
        opens.Start();
        DBHandle db = Kelvo_OpenDatabase(arg(1).c_str());
        opens.Count(db != nullptr);
        Kelvo_CloseDatabase(&db);
      }
      Say(opens.Text());
      i += 3;
    } else if (cmd == "shared") {
      Say(std::to_string(Kelvo_IsSharedDatabase(arg(1).c_str())));
      i += 2;
    } else if (cmd == "savetime") {
      Say(std::to_string(Kelvo_GetLastDBSaveTime(0, arg(1).c_str())));
      i += 2;
    } else if (cmd == "open") {
      DBHandle db = Kelvo_OpenDatabase(arg(1).c_str());
      Say(db != nullptr ? "opened" : "fail");
      Kelvo_CloseDatabase(&db);
      i += 2;
    } else if (cmd == "lock") {
      held = ::open(arg(1).c_str(), O_RDONLY | O_CLOEXEC);
      Say(held >= 0 && ::flock(held, LOCK_SH) == 0 ? "locked" : "fail");
      i += 2;
    } else if (cmd == "lock-exclusive") {
      held = ::open(arg(1).c_str(), O_RDONLY | O_CLOEXEC);
      Say(held >= 0 && ::flock(held, LOCK_EX) == 0 ? "locked" : "fail");
      i += 2;
    } else if (cmd == "lock-first-byte") {
      held = ::open(arg(1).c_str(), O_RDONLY | O_CLOEXEC);
      struct flock lock = {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 0;
      lock.l_len = 1;
      Say(held >= 0 && ::fcntl(held, F_SETLK, &lock) == 0 ? "locked" : "fail");
      i += 2;
    } else if (cmd == "hold-read") {
      auto file = kelvo::platform::OpenFile(arg(1), kelvo::platform::FileMode::kReadDenyWrite,
                                            nullptr);
      int probe = ::open(arg(1).c_str(), O_RDONLY | O_CLOEXEC);
      Say(file ? "holding" : "fail");
      if (file && AwaitRewrite(probe)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg(2).c_str())));
        Say("read " + DatabaseName(*file));
      } else {
        Say("never-announced");
      }
      if (probe >= 0) ::close(probe);
      i += 3;
    } else if (cmd == "open-announced") {
      int probe = ::open(arg(1).c_str(), O_RDONLY | O_CLOEXEC);
      Say("watching");
      if (AwaitRewrite(probe)) {
        DBHandle db = Kelvo_OpenDatabase(arg(1).c_str());
        Say(db != nullptr ? "opened " + std::to_string(Kelvo_GetRecordCount(db)) : "fail");
        Kelvo_CloseDatabase(&db);
      } else {
        Say("never-announced");
      }
      if (probe >= 0) ::close(probe);
      i += 2;
    } else if (cmd == "undo-root") {
      kelvo::platform::replaceseam::SetUndoRoot(arg(1));
      Say("ok");
      i += 2;
    } else if (cmd == "tmpfs") {
      Say(Tmpfs(arg(1), arg(2)) ? "ok" : "unsupported");
      i += 3;
    } else if (cmd == "mkdir") {
      mode_t mode = mode_t(std::strtoul(arg(2).c_str(), nullptr, 8));
      Say(::mkdir(arg(1).c_str(), mode) == 0 && ::chmod(arg(1).c_str(), mode) == 0 ? "ok"
                                                                                 : "fail");
      i += 3;
    } else if (cmd == "touch") {
      int fd = ::open(arg(1).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      Say(fd >= 0 ? "ok" : "fail");
      if (fd >= 0) ::close(fd);
      i += 2;
    } else if (cmd == "link") {
      Say(::link(arg(1).c_str(), arg(2).c_str()) == 0 ? "ok" : "fail");
      i += 3;
    } else if (cmd == "fill") {
      Say(Fill(arg(1)) ? "filled" : "fail");
      i += 2;
    } else if (cmd == "free") {
      struct stat st;
      off_t less = off_t(std::atoll(arg(2).c_str()));
      Say(::stat(arg(1).c_str(), &st) == 0 && st.st_size >= less &&
                  ::truncate(arg(1).c_str(), st.st_size - less) == 0
              ? "ok"
              : "fail");
      i += 3;
    } else if (cmd == "entries") {
      std::set<std::string> names;
      if (DIR* dir = ::opendir(arg(1).c_str())) {
        while (const dirent* e = ::readdir(dir)) {
          if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.insert(e->d_name);
          }
        }
        ::closedir(dir);
      }
      std::string line;
      for (const std::string& name : names) line += (line.empty() ? "" : " ") + name;
      Say(line);
      i += 2;
    } else if (cmd == "mtime") {
      struct stat st;
      Say(::stat(arg(1).c_str(), &st) == 0
              ? std::to_string(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec)
              : "fail");
      i += 2;
    } else if (cmd == "records") {
      DBHandle db = Kelvo_OpenDatabase(arg(1).c_str());
      Say(db != nullptr ? std::to_string(Kelvo_GetRecordCount(db)) : "fail");
      Kelvo_CloseDatabase(&db);
      i += 2;
    } else if (cmd == "symlink") {
      Say(::symlink(arg(1).c_str(), arg(2).c_str()) == 0 ? "ok" : "fail");
      i += 3;
    } else if (cmd == "kill-at") {
      kelvo::platform::fault::KillAtOperation(std::atoi(arg(1).c_str()));
      Say("armed");
      i += 2;
    } else if (cmd == "count") {
      Say(std::to_string(kelvo::platform::fault::OperationCount()));
      i += 1;
    } else if (cmd == "bind") {
      Say(Bind(arg(1), arg(2)) ? "ok" : "unsupported");
      i += 3;
    } else if (cmd == "hold") {
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      Say("eof");
      i += 1;
    } else {
      Say("unknown " + cmd);
      return 2;
    }
  }
  if (held >= 0) {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  return 0;
}
