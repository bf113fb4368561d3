// POSIX implementation of the platform layer.
//
// Sections: files in a directory of the user's own, mapped shared; why
// there, and how their lifetime is kept, is told where they are made below.
//
// Files: flock on the descriptor stands in for Win32 sharing modes. flock
// locks belong to the open file description too, so two opens in one
// process conflict just as two processes do. Single-byte OFD locks on the
// same files, which never conflict with flock, coordinate rewrites in place
// with their readers and mark files beside a target that are still in use
// (see "Byte-range locks" below). Replacing a file relies on Linux: O_PATH,
// /proc/self/fd to open a file we hold again for writing, statx mount ids,
// memfd_create, fallocate, fstatfs magic numbers.
//
// Processes: a classic (per-process) lock per writer in the user's section
// directory tells a live writer from a dead one (see "Processes" below).

#include "frame/platform.h"
#include "frame/fault_seam.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace kelvo {
namespace platform {
namespace {

// ---- Common helpers ----------------------------------------------------------

template <class F>
auto RetryOnEintr(F call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // close is not retried: Linux releases the descriptor even on EINTR.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A path with an embedded zero byte would silently name a shorter path.
bool UsablePath(const std::string& path) {
  return !path.empty() && path.find('\0') == std::string::npos;
}

bool FitsOffset(uint64_t v) {
  return v <= static_cast<uint64_t>(std::numeric_limits<off_t>::max());
}

FileError ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return FileError::kNotFound;
    case EWOULDBLOCK:
      return FileError::kBusy;
    default:
      return FileError::kOther;
  }
}

void SetError(FileError* pError, FileError error) {
  if (pError) *pError = error;
}

std::string Hex16(uint64_t v) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[i] = kDigits[v & 15];
  return s;
}

// An open file description lock request on one byte: sections and saves
// both coordinate through such bytes.
struct flock OneByteLock(short type, off_t byte) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  lock.l_pid = 0;  // required for OFD locks
  return lock;
}

// ---- Directories of the user's own ----------------------------------------------
//
// <root>/kelvo-<euid>: where nobody else can create, rename or link a name.

std::string UserDirectoryName() { return "kelvo-" + std::to_string(::geteuid()); }

enum class Place { kOk, kAbsent, kRefused };

// The user's directory under `root`, made when absent and `make` is set, and
// verified: a directory, not reached through a link, the user's own, closed
// to everyone else. Sections live in the one under /dev/shm, copies of old
// content in the one under /var/tmp. Both roots are world-writable, so
// another user may have taken the path first: anything there but a
// directory of the user's own is refused, never used.
Place OpenUserDirectory(const std::string& root, bool make, UniqueFd* pDir) {
  UniqueFd rootFd(RetryOnEintr(
      [&] { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!rootFd.valid()) return make ? Place::kRefused : Place::kAbsent;
  const std::string name = UserDirectoryName();
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd dir(RetryOnEintr([&] {
      return ::openat(rootFd.get(), name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    if (dir.valid()) {
      struct stat st;
      if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return Place::kRefused;
      }
      // A umask may have taken the owner's own bits at mkdir.
      if ((st.st_mode & 0700) != 0700 && ::fchmod(dir.get(), 0700) != 0) return Place::kRefused;
      *pDir = std::move(dir);
      return Place::kOk;
    }
    // A link (ELOOP), a file (ENOTDIR), or a directory we may not enter.
    if (errno != ENOENT) return Place::kRefused;
    if (!make) return Place::kAbsent;
    if (::mkdirat(rootFd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      return Place::kRefused;
    }
  }
  return Place::kRefused;
}

// ---- Fault seam ----------------------------------------------------------------

// Counts one failable operation; true when it is the one chosen to fail.
bool InjectFault(const char* step) {
  switch (fault::Count(step)) {
    case fault::Outcome::kKill:
      ::raise(SIGKILL);
      return true;
    case fault::Outcome::kFail:
      errno = EIO;
      return true;
    case fault::Outcome::kProceed:
      break;
  }
  return false;
}

// Whole transfers at an offset: a short count is not an error of its own,
// only a reason to go on.
bool WriteAllAt(int fd, const void* buf, std::size_t n, uint64_t at) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    std::size_t chunk = std::min(n, std::size_t(SSIZE_MAX));
    ssize_t put = RetryOnEintr([&] { return ::pwrite(fd, p, chunk, off_t(at)); });
    if (put <= 0) {
      if (put == 0) errno = ENOSPC;
      return false;
    }
    p += put;
    n -= std::size_t(put);
    at += uint64_t(put);
  }
  return true;
}

bool ReadAllAt(int fd, void* buf, std::size_t n, uint64_t at) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    std::size_t chunk = std::min(n, std::size_t(SSIZE_MAX));
    ssize_t got = RetryOnEintr([&] { return ::pread(fd, p, chunk, off_t(at)); });
    if (got <= 0) {
      if (got == 0) errno = EIO;  // shorter than it said
      return false;
    }
    p += got;
    n -= std::size_t(got);
    at += uint64_t(got);
  }
  return true;
}

// ---- Files ---------------------------------------------------------------------

class PosixFile final : public File {
 public:
  // `role` names the file's failable operations for the fault seam.
  PosixFile(UniqueFd fd, const std::string& role)
      : fd_(std::move(fd)),
        writeStep_(role + " write"),
        truncateStep_(role + " truncate"),
        syncStep_(role + " sync") {}

  bool Read(void* buf, std::size_t n, std::size_t* pGot) override {
    if (pGot) *pGot = 0;
    if (n == 0) return true;
    if (!FitsOffset(position_)) return false;
    if (n > std::size_t(SSIZE_MAX)) n = SSIZE_MAX;
    ssize_t got = RetryOnEintr(
        [&] { return ::pread(fd_.get(), buf, n, off_t(position_)); });
    if (got < 0) return false;
    position_ += uint64_t(got);
    if (pGot) *pGot = std::size_t(got);
    return true;
  }

  bool Write(const void* buf, std::size_t n) override {
    if (InjectFault(writeStep_.c_str())) return false;
    if (!FitsOffset(position_) || !FitsOffset(position_ + n) || position_ + n < n)
      return false;
    if (!WriteAllAt(fd_.get(), buf, n, position_)) return false;
    position_ += n;
    return true;
  }

  bool Seek(uint64_t pos) override {
    if (!FitsOffset(pos)) return false;
    position_ = pos;
    return true;
  }

  uint64_t Position() const override { return position_; }

  bool Length(uint64_t* pLength) override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return false;
    *pLength = uint64_t(st.st_size);
    return true;
  }

  bool SetLength(uint64_t length) override {
    if (InjectFault(truncateStep_.c_str())) return false;
    if (!FitsOffset(length)) return false;
    return RetryOnEintr([&] { return ::ftruncate(fd_.get(), off_t(length)); }) == 0;
  }

  bool Sync() override {
    if (InjectFault(syncStep_.c_str())) return false;
    return RetryOnEintr([&] { return ::fsync(fd_.get()); }) == 0;
  }

  bool Stamp(FileStamp* pStamp) override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0 || st.st_ctim.tv_sec < 0) return false;
    pStamp->device = uint64_t(st.st_dev);
    pStamp->inode = uint64_t(st.st_ino);
    pStamp->changeNs = uint64_t(st.st_ctim.tv_sec) * 1000000000u + uint64_t(st.st_ctim.tv_nsec);
    pStamp->length = uint64_t(st.st_size);
    return true;
  }

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string writeStep_, truncateStep_, syncStep_;
  uint64_t position_ = 0;
};

bool LockFile(int fd, int operation) {
  return RetryOnEintr([&] { return ::flock(fd, operation | LOCK_NB); }) == 0;
}

// ---- Replacement ---------------------------------------------------------------
//
// A save either writes a new file beside the target and renames it over the
// target, or, where a rename would lose something the file's users rely on,
// rewrites the target itself. See CreateReplacement in platform.h for when
// each is taken and what each promises after a crash.

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int64_t NowMs() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void PauseMs(int ms) {
  timespec pause = {ms / 1000, long(ms % 1000) * 1000000};
  ::nanosleep(&pause, nullptr);
}

// fsync of a directory; some file systems cannot, and say so, and a
// directory we may only search cannot be opened for it: nothing is lost then.
bool SyncDirectory(int dir) {
  if (RetryOnEintr([&] { return ::fsync(dir); }) == 0) return true;
  return errno == EINVAL || errno == EBADF;
}

// Counted by the fault seam, like the writes and syncs of a File.
bool CountedSyncDirectory(int dir, const char* step) {
  return !InjectFault(step) && SyncDirectory(dir);
}
bool CountedChmod(int fd, mode_t mode, const char* step) {
  return !InjectFault(step) && RetryOnEintr([&] { return ::fchmod(fd, mode); }) == 0;
}
bool CountedTruncate(int fd, uint64_t length, const char* step) {
  return !InjectFault(step) && RetryOnEintr([&] { return ::ftruncate(fd, off_t(length)); }) == 0;
}

// FNV-1a over a stream of bytes: the checksum of a copy of old content.
class Checksum {
 public:
  void Add(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) hash_ = (hash_ ^ uint8_t(p[i])) * 1099511628211u;
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 1469598103934665603u;
};

// Copies `length` bytes at offset `fromAt` of `from` to offset `toAt` of
// `to`; with a `step`, each piece is a failable write of the fault seam.
// The bytes go into *pSum too, when given.
bool CopyBytes(int from, uint64_t fromAt, uint64_t length, int to, uint64_t toAt,
               const char* step, Checksum* pSum = nullptr) {
  std::vector<char> chunk(std::size_t(std::min<uint64_t>(length, 1 << 20)));
  for (uint64_t done = 0; done < length;) {
    std::size_t n = std::size_t(std::min<uint64_t>(chunk.size(), length - done));
    if (!ReadAllAt(from, chunk.data(), n, fromAt + done)) return false;
    if (step && InjectFault(step)) return false;
    if (pSum) pSum->Add(chunk.data(), n);
    if (!WriteAllAt(to, chunk.data(), n, toAt + done)) return false;
    done += n;
  }
  return true;
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// ---- Links and the kernel's protection rules ----

bool StickyWorldWritable(const struct stat& dir) {
  return (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

// The rule of fs.protected_symlinks, applied whatever the system's setting:
// in a sticky world-writable directory, only a link of our own or of the
// directory's owner is followed.
bool MayFollowLink(const struct stat& dir, const struct stat& link) {
  return !StickyWorldWritable(dir) || link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

// The rule of fs.protected_regular: there, a file that neither we nor the
// directory's owner own is not written by a create-or-replace.
bool MayReplaceFile(const struct stat& dir, const struct stat& file) {
  return !StickyWorldWritable(dir) || file.st_uid == ::geteuid() || file.st_uid == dir.st_uid;
}

UniqueFd OpenDirectory(int at, const char* path) {
  UniqueFd fd(RetryOnEintr(
      [&] { return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  // A directory we may search but not list still holds files we can save.
  if (!fd.valid() && errno == EACCES) {
    fd = UniqueFd(RetryOnEintr(
        [&] { return ::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  }
  return fd;
}

// ---- Paths ----
//
// The kernel applies fs.protected_symlinks (when it is set at all) to the
// last component of a path only: another user's link to a directory in /tmp
// would take a save of /tmp/link/x anywhere. So a save's path is walked one
// component at a time, each opened without following links (O_PATH |
// O_NOFOLLOW), and every link met on the way, in a directory or at the end
// or inside what another link holds, passes the same rule before its text is
// walked in turn. ".." is the kernel's, from wherever the walk stands, as it
// is for the kernel after a link.

std::vector<std::string> PathComponents(const std::string& path) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

class PathWalk {
 public:
  // Walks every component of `path` but the last, from *pDir (the working
  // directory when it holds none; the root for an absolute path), and
  // leaves in *pDir the directory that holds the last component, named in
  // *pLast. False (errno set) when a component is missing, is no directory,
  // or is a link that may not be followed.
  bool ToParent(const std::string& path, UniqueFd* pDir, std::string* pLast) {
    std::vector<std::string> parts = PathComponents(path);
    if (!UsablePath(path) || parts.empty() || path.back() == '/' || parts.back() == "." ||
        parts.back() == "..") {
      errno = path.empty() ? ENOENT : EISDIR;
      return false;
    }
    *pLast = parts.back();
    parts.pop_back();
    UniqueFd dir;
    if (path[0] == '/' || !pDir->valid()) {
      dir = OpenPathFd(AT_FDCWD, path[0] == '/' ? "/" : ".");
    } else {
      dir = UniqueFd(RetryOnEintr([&] { return ::fcntl(pDir->get(), F_DUPFD_CLOEXEC, 0); }));
    }
    std::vector<std::string> pending(parts.rbegin(), parts.rend());  // a stack
    while (dir.valid() && !pending.empty()) {
      std::string part = std::move(pending.back());
      pending.pop_back();
      if (part == ".") continue;
      // A directory is asked for as one, so that an automount point there
      // is mounted; a link is then opened as itself.
      UniqueFd next(RetryOnEintr([&] {
        return ::openat(dir.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
      }));
      if (!next.valid() && errno == ENOTDIR) next = OpenPathFd(dir.get(), part.c_str());
      struct stat st;
      if (!next.valid() || ::fstat(next.get(), &st) != 0) return false;
      if (S_ISDIR(st.st_mode)) {
        dir = std::move(next);
        continue;
      }
      if (!S_ISLNK(st.st_mode)) {
        errno = ENOTDIR;
        return false;
      }
      std::string text;
      if (!Follow(dir.get(), next.get(), st, &text)) return false;
      if (text[0] == '/') dir = OpenPathFd(AT_FDCWD, "/");
      std::vector<std::string> more = PathComponents(text);
      pending.insert(pending.end(), more.rbegin(), more.rend());
    }
    if (!dir.valid()) return false;
    *pDir = std::move(dir);
    return true;
  }

  // The text of the link `link` (opened by OpenPathFd, with its stat in
  // `st`) in directory `dir`, when the rule lets us follow it.
  bool Follow(int dir, int link, const struct stat& st, std::string* pText) {
    struct stat dirSt;
    if (::fstat(dir, &dirSt) != 0) return false;
    const int kMaxLinks = 40;  // the kernel's own limit
    if (++hops_ > kMaxLinks || !MayFollowLink(dirSt, st)) {
      errno = hops_ > kMaxLinks ? ELOOP : EACCES;
      return false;
    }
    std::string buf(PATH_MAX + 1, '\0');
    ssize_t n = ::readlinkat(link, "", &buf[0], buf.size());
    if (n <= 0 || std::size_t(n) >= buf.size()) {
      if (n == 0) errno = ENOENT;
      return false;
    }
    buf.resize(std::size_t(n));
    *pText = std::move(buf);
    planted_ = planted_ || StickyWorldWritable(dirSt);
    return true;
  }

  // Whether a link was followed in a directory others may write.
  bool planted() const { return planted_; }

  // `name` in `dir` itself, never what a link there names.
  static UniqueFd OpenPathFd(int dir, const char* name) {
    return UniqueFd(RetryOnEintr(
        [&] { return ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
  }

 private:
  int hops_ = 0;
  bool planted_ = false;
};

// ---- File systems that hold no files ----
//
// procfs, sysfs and their kin show their entries as regular files, take
// writes as commands and refuse renames, so a save there would fall back to
// rewriting "in place" whatever the entry stands for. Nothing is written on
// them, and nothing read from them is taken for a database. (devtmpfs is a
// tmpfs to fstatfs; what lives there is devices, refused as not regular.)
bool OnPseudoFileSystem(int fd) {
  static const unsigned long kMagics[] = {
      0x9fa0,      // procfs
      0x62656572,  // sysfs
      0x27e0eb,    // cgroup
      0x63677270,  // cgroup2
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0xf97cff8c,  // selinuxfs
      0x43415d53,  // smackfs
      0x6165676c,  // pstore
      0xcafe4a11,  // bpffs
      0x62656570,  // configfs
      0xde5e81e4,  // efivarfs
      0x1cd1,      // devpts
      0x65735543,  // fusectl
      0x42494e4d,  // binfmt_misc
      0x6e736673,  // nsfs
      0x19800202,  // mqueue
  };
  struct statfs fsInfo;
  if (RetryOnEintr([&] { return ::fstatfs(fd, &fsInfo); }) != 0) return false;
  for (unsigned long magic : kMagics) {
    if ((unsigned long)(fsInfo.f_type) == magic) return true;
  }
  return false;
}

// ---- The target of a save ----

// The file a save or copy is to replace, found the way the kernel finds it,
// under the rules above.
struct Target {
  UniqueFd dir;         // the directory whose entry `base` is the file
  struct stat dirSt = {};
  std::string base;
  bool located = false; // dir/base names the file (renaming over it is possible)
  bool exists = false;
  bool created = false; // made empty here through a dangling link
  UniqueFd file;        // read-only, when it exists
  struct stat st = {};
};

const int kFileFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The directory `at` opened for syncing where we may read it.
UniqueFd ReopenDirectory(const UniqueFd& at) {
  UniqueFd dir = OpenDirectory(at.get(), ".");
  if (dir.valid()) return dir;
  return UniqueFd(RetryOnEintr([&] { return ::fcntl(at.get(), F_DUPFD_CLOEXEC, 0); }));
}

// Opens the file `path` names for a save or copy (`create`: a missing file,
// or one a dangling link names, is to be made) or for a clean-up, walking the
// path as above. Where a followed link lived in a sticky world-writable
// directory, a dangling link is not followed at all. False when the target
// may not or cannot be written.
bool OpenTarget(const std::string& path, bool create, Target* t) {
  PathWalk walk;
  UniqueFd dir;
  std::string name;
  if (!walk.ToParent(path, &dir, &name)) return false;
  for (bool followed = false;; followed = true) {
    struct stat dirSt, entry;
    if (::fstat(dir.get(), &dirSt) != 0) return false;
    if (OnPseudoFileSystem(dir.get())) {
      errno = EACCES;
      return false;
    }
    UniqueFd node = PathWalk::OpenPathFd(dir.get(), name.c_str());
    if (!node.valid()) {
      if (errno != ENOENT || (followed && (!create || walk.planted()))) return false;
      t->dir = ReopenDirectory(dir);
      t->dirSt = dirSt;
      t->base = std::move(name);
      t->located = true;
      if (!followed) return true;  // a new file, made by the rename
      // What a link names: made now, so that the link keeps naming it.
      t->file = UniqueFd(RetryOnEintr([&] {
        return ::openat(t->dir.get(), t->base.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | kFileFlags, 0666);
      }));
      t->created = t->file.valid() && ::fstat(t->file.get(), &t->st) == 0;
      return t->created;
    }
    if (::fstat(node.get(), &entry) != 0) return false;
    if (!S_ISLNK(entry.st_mode)) {
      if (!S_ISREG(entry.st_mode) || !MayReplaceFile(dirSt, entry)) {
        errno = EACCES;
        return false;
      }
      t->file = UniqueFd(RetryOnEintr([&] {
        return ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | kFileFlags);
      }));
      if (!t->file.valid() || ::fstat(t->file.get(), &t->st) != 0 || !SameInode(t->st, entry) ||
          OnPseudoFileSystem(t->file.get())) {
        return false;
      }
      t->dir = ReopenDirectory(dir);
      t->dirSt = dirSt;
      t->base = std::move(name);
      t->exists = true;
      t->located = true;
      return true;
    }
    // The link's text from its own directory, walked like the path.
    std::string text;
    if (!walk.Follow(dir.get(), node.get(), entry, &text) || !walk.ToParent(text, &dir, &name)) {
      return false;
    }
  }
}

// ---- Byte-range locks ----
//
// Open file description (OFD) locks on single bytes of a file, apart from
// the flock that readers and writers share it by, so they never get in a
// reader's way:
//   kIntentByte  see "Rewriting in place" below;
//   kWaitByte    likewise;
//   kSlotByte    held by whoever still needs a file in a slot beside the
//                target: write-locked by the maker of a new file until it
//                is renamed, read-locked on the old file while a second name
//                for it is kept. The clean-up only looks, never locks.
const off_t kIntentByte = 0;
const off_t kWaitByte = 1;
const off_t kSlotByte = 2;

bool SetByteLock(int fd, short type, off_t byte) {
  struct flock lock = OneByteLock(type, byte);
  return RetryOnEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) == 0;
}

// The type of a lock that another open file description (or process) holds
// on `byte` and that keeps `type` off it; F_UNLCK for none.
short ConflictingLock(int fd, short type, off_t byte) {
  struct flock lock = OneByteLock(type, byte);
  if (RetryOnEintr([&] { return ::fcntl(fd, F_OFD_GETLK, &lock); }) != 0) return F_UNLCK;
  return lock.l_type;
}

bool ByteLockedByOthers(int fd, short type, off_t byte) {
  return ConflictingLock(fd, type, byte) != F_UNLCK;
}

// ---- Names beside the target ----

// A name in the target's directory derived from the target's name alone, so
// that whoever opens or saves the file finds what a killed save left: the
// target's name with `suffix`, hidden, and shortened (with a hash of the
// whole name) when it would not fit.
std::string SideName(const std::string& base, const std::string& suffix) {
  std::size_t room = NAME_MAX - 1 - suffix.size();
  std::string name = ".";
  if (base.size() <= room) {
    name += base;
  } else {
    uint64_t h = 1469598103934665603u;  // FNV-1a
    for (unsigned char c : base) h = (h ^ c) * 1099511628211u;
    name.append(base, 0, room - 17);
    name += '~';
    name += Hex16(h);
  }
  return name + suffix;
}

// Replacements in progress take numbered slots; a handful of concurrent
// saves of one file is plenty, and the clean-up then looks at a few names
// instead of reading the directory.
const int kSlots = 8;

std::string SlotName(const std::string& base, int slot) {
  return SideName(base, ".kelvo-" + std::to_string(slot));
}

// Removes the slot file `name` when nobody needs it any more.
void RemoveIfAbandoned(int dir, const std::string& name) {
  UniqueFd fd(RetryOnEintr(
      [&] { return ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | kFileFlags); }));
  struct stat st, named;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (ByteLockedByOthers(fd.get(), F_WRLCK, kSlotByte)) return;
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(st, named)) {
    ::unlinkat(dir, name.c_str(), 0);
  }
}

void SweepSlots(const Target& t) {
  for (int slot = 0; slot < kSlots; ++slot) {
    std::string name = SlotName(t.base, slot);
    struct stat st;
    if (::fstatat(t.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      RemoveIfAbandoned(t.dir.get(), name);
    }
  }
}

// A new file in a free slot, opened for writing and marked as needed.
UniqueFd CreateSlotFile(const Target& t, mode_t mode, std::string* pName) {
  for (int slot = 0; slot < kSlots; ++slot) {
    std::string name = SlotName(t.base, slot);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UniqueFd fd(RetryOnEintr([&] {
        return ::openat(t.dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | kFileFlags, mode);
      }));
      if (fd.valid()) {
        if (!SetByteLock(fd.get(), F_WRLCK, kSlotByte)) {
          ::unlinkat(t.dir.get(), name.c_str(), 0);
          return UniqueFd();
        }
        *pName = name;
        return fd;
      }
      if (errno != EEXIST) return UniqueFd();
      RemoveIfAbandoned(t.dir.get(), name);
    }
  }
  errno = EBUSY;
  return UniqueFd();
}

// A second name for the existing file, in a free slot, so that a failed
// commit can put it back after the rename.
std::string LinkSlot(const Target& t) {
  for (int slot = 0; slot < kSlots; ++slot) {
    std::string name = SlotName(t.base, slot);
    if (::linkat(t.dir.get(), t.base.c_str(), t.dir.get(), name.c_str(), 0) == 0) return name;
    if (errno != EEXIST) break;
  }
  return std::string();
}

// ---- Carrying the file's properties over to its replacement ----

bool ListXattrs(int fd, std::vector<std::string>* pNames) {
  pNames->clear();
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n < 0) return errno == ENOTSUP;  // no extended attributes here at all
    std::string buf(std::size_t(n), '\0');
    if (n > 0) n = ::flistxattr(fd, &buf[0], buf.size());
    if (n < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (n < 0) return false;
    for (std::size_t at = 0; at < std::size_t(n);) {
      std::size_t end = buf.find('\0', at);
      if (end == std::string::npos) end = std::size_t(n);
      if (end > at) pNames->push_back(buf.substr(at, end - at));
      at = end + 1;
    }
    return true;
  }
  return false;
}

bool GetXattr(int fd, const std::string& name, std::string* pValue) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (n < 0) return false;
    pValue->assign(std::size_t(n), '\0');
    if (n > 0) n = ::fgetxattr(fd, name.c_str(), &(*pValue)[0], pValue->size());
    if (n >= 0) {
      pValue->resize(std::size_t(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

// Makes the extended attributes of `to` (ACLs included) those of `from`.
// False when one cannot be carried over.
bool CopyXattrs(int from, int to) {
  std::vector<std::string> names, present;
  if (!ListXattrs(from, &names) || !ListXattrs(to, &present)) return false;
  for (const std::string& name : present) {
    // Inherited from the directory (a default ACL) but not on the old file.
    if (std::find(names.begin(), names.end(), name) == names.end() &&
        ::fremovexattr(to, name.c_str()) != 0) {
      return false;
    }
  }
  for (const std::string& name : names) {
    std::string value, current;
    if (!GetXattr(from, name, &value)) return false;
    // A label the system gave the new file already (security.*) may not be
    // ours to set, but then it need not be.
    if (GetXattr(to, name, &current) && current == value) continue;
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  return true;
}


// A file mounted on its own (a bind-mounted file): no rename replaces it.
bool IsMountPoint(const Target& t) {
  if (t.st.st_dev != t.dirSt.st_dev) return true;
  struct statx file = {}, dir = {};
  if (::statx(t.file.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &file) != 0) return false;
  if ((file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
      (file.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    return true;
  }
  return ::statx(t.dir.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &dir) == 0 &&
         (file.stx_mask & dir.stx_mask & STATX_MNT_ID) && file.stx_mnt_id != dir.stx_mnt_id;
}

// Whether a new file renamed over the target keeps what matters: only one
// name to replace, a rename the directory allows, and the owner, group and
// extended attributes carried over to `temp` (done here). The mode is set
// at commit and checked there.
bool CarryOver(const Target& t, int temp) {
  if (!t.exists) return true;
  if (t.st.st_nlink != 1 || IsMountPoint(t)) return false;
  // A sticky directory lets only the file's or the directory's owner
  // rename over the file.
  uid_t me = ::geteuid();
  if ((t.dirSt.st_mode & S_ISVTX) && me != 0 && t.st.st_uid != me && t.dirSt.st_uid != me) {
    return false;
  }
  struct stat own;
  if (::fstat(temp, &own) != 0) return false;
  if ((own.st_uid != t.st.st_uid || own.st_gid != t.st.st_gid) &&
      ::fchown(temp, t.st.st_uid, t.st.st_gid) != 0) {
    return false;
  }
  return CopyXattrs(t.file.get(), temp);
}

mode_t ReadOnlyMode(mode_t mode) { return mode & 07777 & ~mode_t(0222); }

// ---- Rewriting in place ----
//
// Byte-range (OFD) locks on the target announce a rewrite, beside the flock
// that keeps readers out while it lasts:
//   kIntentByte  write-locked by a rewriter from before it waits for the
//                readers until it is done; it needs write access, so a user
//                who may only read the file cannot take it;
//   kWaitByte    read-locked by each reader that waits for a rewrite.
// A rewriter lets waiting readers in before it starts, and new readers hold
// back while a rewriter waits, so neither side starves the other.
//
// Any user who may read the file can take a shared or exclusive flock on it,
// and a read lock on any byte, so no such lock may decide anything: every
// wait for one is bounded, and the waiter then goes ahead (platform.h gives
// the bounds). A read lock on kIntentByte is never a rewriter's, and while
// one is held no rewriter can hold the intent either: a rewriter that meets
// one only waits for it kReaderLockWaitMs. Rewriters of one user are then
// still kept apart by their copies of the old content (below); rewriters of
// two users at the same moment are not.
const int kYieldMs = 500;  // a rewriter lets waiting readers in

bool RewriteAnnounced(int fd) { return ByteLockedByOthers(fd, F_RDLCK, kIntentByte); }

// A reader's shared flock. While a rewrite is announced it waits, at most
// kRewriteWaitMs, then fails; an exclusive flock with no rewrite announced is
// a reader's (or an exclusive open's), waited for kForeignLockWaitMs, and then
// the file is read without the lock.
bool LockForReading(int fd) {
  const int64_t start = NowMs();
  bool waiting = false, ok = false;
  for (;;) {
    if (!RewriteAnnounced(fd)) {
      if (LockFile(fd, LOCK_SH)) {
        ok = true;
        break;
      }
      if (errno != EWOULDBLOCK) break;
      if (!RewriteAnnounced(fd) && NowMs() - start >= kForeignLockWaitMs) {
        ok = true;
        break;
      }
    }
    if (NowMs() - start >= kRewriteWaitMs) {
      errno = EWOULDBLOCK;
      break;
    }
    if (!waiting) waiting = SetByteLock(fd, F_RDLCK, kWaitByte);
    PauseMs(1);
  }
  int error = errno;
  if (waiting) SetByteLock(fd, F_UNLCK, kWaitByte);
  errno = error;
  return ok;
}

// Held by a rewriter: the intent, exclusive among rewriters of every user,
// or leave to go on without it where only a reader's lock keeps it off.
// Exclude() then keeps readers out, waiting for them a bounded time.
class RewriteLock {
 public:
  explicit RewriteLock(int fd) : fd_(fd) {
    int64_t start = NowMs();
    while (ByteLockedByOthers(fd, F_WRLCK, kWaitByte) && NowMs() - start < kYieldMs) PauseMs(1);
    start = NowMs();
    while (!(intent_ = SetByteLock(fd, F_WRLCK, kIntentByte))) {
      if (errno != EAGAIN && errno != EACCES) return;
      const int64_t waited = NowMs() - start;
      if (ConflictingLock(fd, F_WRLCK, kIntentByte) == F_RDLCK && waited >= kReaderLockWaitMs) {
        passed_ = true;
        return;
      }
      if (waited >= kRewriteWaitMs) return;
      PauseMs(2);
    }
  }
  ~RewriteLock() {
    if (excluded_) ::flock(fd_, LOCK_UN);
    if (intent_) SetByteLock(fd_, F_UNLCK, kIntentByte);
  }
  RewriteLock(const RewriteLock&) = delete;
  RewriteLock& operator=(const RewriteLock&) = delete;
  bool held() const { return intent_ || passed_; }

  void Exclude() {
    const int64_t start = NowMs();
    while (!excluded_ && !(excluded_ = LockFile(fd_, LOCK_EX))) {
      if (errno != EWOULDBLOCK || NowMs() - start >= kReaderLockWaitMs) return;
      PauseMs(1);
    }
  }

 private:
  int fd_;
  bool intent_ = false;
  bool passed_ = false;
  bool excluded_ = false;
};

// The old content, kept while the file is rewritten, in a place only this
// user controls: beside the file when its directory is the user's alone,
// else in the user's own directory under /var/tmp (which outlives a
// reboot). Its maker keeps kUndoLiveByte write-locked until it is done, so
// a copy found unlocked is a killed rewrite's, and a complete one is put
// back. Nothing in it is taken on trust: not its place (another user can
// plant anything beside a file of theirs, or put a name in a shared
// directory first), not its owner, not its mode. So a copy is looked for
// only in this user's places, used only when it is this user's own regular
// file with one link, and put back only when it names the file (device and
// inode) and its bytes match its checksum; the file keeps its own mode.
//   "KLVUNDO2", u32 complete, u32 0, u64 checksum, u64 dev, u64 ino,
//   u64 length, then the bytes
// The mark (complete and checksum) is written once the bytes are synced.
const char kUndoMagic[8] = {'K', 'L', 'V', 'U', 'N', 'D', 'O', '2'};
const std::size_t kUndoHeader = 48;
const uint64_t kUndoMarkAt = 8;
const std::size_t kUndoMarkSize = 16;
const off_t kUndoLiveByte = 0;

struct UndoHeader {
  uint32_t complete = 0;
  uint64_t checksum = 0, dev = 0, ino = 0, length = 0;
};

void EncodeUndo(const UndoHeader& h, char* out) {
  std::memset(out, 0, kUndoHeader);
  std::memcpy(out, kUndoMagic, 8);
  std::memcpy(out + 8, &h.complete, 4);
  std::memcpy(out + 16, &h.checksum, 8);
  std::memcpy(out + 24, &h.dev, 8);
  std::memcpy(out + 32, &h.ino, 8);
  std::memcpy(out + 40, &h.length, 8);
}

bool DecodeUndo(const char* in, UndoHeader* h) {
  if (std::memcmp(in, kUndoMagic, 8) != 0) return false;
  std::memcpy(&h->complete, in + 8, 4);
  std::memcpy(&h->checksum, in + 16, 8);
  std::memcpy(&h->dev, in + 24, 8);
  std::memcpy(&h->ino, in + 32, 8);
  std::memcpy(&h->length, in + 40, 8);
  return true;
}

std::mutex g_undoRootMutex;
std::string g_undoRoot;  // the test seam's; empty: /var/tmp

std::string UndoRoot() {
  std::lock_guard<std::mutex> lock(g_undoRootMutex);
  return g_undoRoot.empty() ? std::string("/var/tmp") : g_undoRoot;
}

// Only this user may make, rename or remove names in the directory: its
// own, and writable by nobody else (an ACL that lets others write shows in
// the group bits).
bool OwnDirectory(const struct stat& dir) {
  return dir.st_uid == ::geteuid() && (dir.st_mode & 022) == 0;
}

struct UndoPlace {
  UniqueFd dir;
  std::string name;
};

// The copy's name in the user's directory under /var/tmp: the file's
// identity, which outlives any name the file has.
std::string UndoName(const Target& t) {
  return "undo-" + std::to_string(uint64_t(t.st.st_dev)) + "-" +
         std::to_string(uint64_t(t.st.st_ino));
}

// Where the copy of `t` goes, best first: beside the file, and the user's
// directory under /var/tmp (made when absent and `make` is set).
std::vector<UndoPlace> UndoPlaces(const Target& t, bool make) {
  std::vector<UndoPlace> places;
  if (t.located && OwnDirectory(t.dirSt)) {
    UniqueFd dir(RetryOnEintr([&] { return ::fcntl(t.dir.get(), F_DUPFD_CLOEXEC, 0); }));
    places.push_back(UndoPlace{std::move(dir), SideName(t.base, ".kelvo-undo")});
  }
  UniqueFd own;
  if (OpenUserDirectory(UndoRoot(), make, &own) == Place::kOk) {
    places.push_back(UndoPlace{std::move(own), UndoName(t)});
  }
  return places;
}

// Whether `fd` is a copy this user made: its own regular file, one link.
bool OwnCopyFile(int fd, struct stat* pSt) {
  return ::fstat(fd, pSt) == 0 && S_ISREG(pSt->st_mode) && pSt->st_nlink == 1 &&
         pSt->st_uid == ::geteuid();
}

// Whether the copy `fd` is marked complete and names `t`'s file.
bool CompleteCopyOf(int fd, const struct stat& st, const Target& t, UndoHeader* h) {
  char header[kUndoHeader];
  return st.st_size >= off_t(kUndoHeader) && ReadAllAt(fd, header, sizeof header, 0) &&
         DecodeUndo(header, h) && h->complete == 1 && h->dev == uint64_t(t.st.st_dev) &&
         h->ino == uint64_t(t.st.st_ino);
}

// Whether the bytes of a complete copy are those its header describes.
bool CopyIntact(int fd, const struct stat& st, const UndoHeader& h) {
  if (h.length != uint64_t(st.st_size) - kUndoHeader) return false;
  Checksum sum;
  std::vector<char> chunk(std::size_t(std::min<uint64_t>(h.length, 1 << 20)));
  for (uint64_t done = 0; done < h.length;) {
    std::size_t n = std::size_t(std::min<uint64_t>(chunk.size(), h.length - done));
    if (!ReadAllAt(fd, chunk.data(), n, kUndoHeader + done)) return false;
    sum.Add(chunk.data(), n);
    done += n;
  }
  return sum.value() == h.checksum;
}

// Puts the `length` bytes of the copy `from` back into `to` and makes them
// durable. The mode is the file's own, never the copy's.
bool RestoreBytes(int from, uint64_t length, int to) {
  return CopyBytes(from, kUndoHeader, length, to, 0, nullptr) &&
         RetryOnEintr([&] { return ::ftruncate(to, off_t(length)); }) == 0 && ::fsync(to) == 0;
}

class UndoCopy {
 public:
  // Writes and syncs the copy of the first `length` bytes of `t` and marks
  // it complete. False when no place of this user's takes it or a step
  // fails: there is no copy then, and no rewrite may begin.
  bool Make(const Target& t, uint64_t length) {
    std::vector<UndoPlace> places = UndoPlaces(t, false);
    if (!TakePlace(&places)) {
      places = UndoPlaces(t, true);
      if (!TakePlace(&places)) return false;
    }
    UndoHeader h;
    h.dev = uint64_t(t.st.st_dev);
    h.ino = uint64_t(t.st.st_ino);
    h.length = length;
    char header[kUndoHeader];
    EncodeUndo(h, header);
    Checksum sum;
    bool ok = !InjectFault("copy write") && WriteAllAt(fd_.get(), header, sizeof header, 0) &&
              CopyBytes(t.file.get(), 0, length, fd_.get(), kUndoHeader, "copy write", &sum) &&
              !InjectFault("copy sync") && ::fsync(fd_.get()) == 0;
    if (ok) {
      h.complete = 1;
      h.checksum = sum.value();
      EncodeUndo(h, header);
      ok = !InjectFault("copy mark") &&
           WriteAllAt(fd_.get(), header + kUndoMarkAt, kUndoMarkSize, kUndoMarkAt) &&
           !InjectFault("copy sync") && ::fsync(fd_.get()) == 0 &&
           CountedSyncDirectory(place_.dir.get(), "copy directory sync");
    }
    length_ = length;
    if (!ok) {
      Drop(false);
      return false;
    }
    return true;
  }

  // Puts the old bytes back into `to`.
  bool Restore(int to) { return fd_.valid() && RestoreBytes(fd_.get(), length_, to); }

  // Removes the copy; with `counted`, a failable step of the fault seam.
  bool Drop(bool counted) {
    if (!fd_.valid()) return true;
    if ((counted && InjectFault("copy remove")) ||
        ::unlinkat(place_.dir.get(), place_.name.c_str(), 0) != 0) {
      return false;
    }
    fd_.Reset();
    return true;
  }

  // Makes the removal durable.
  bool SyncDrop() { return CountedSyncDirectory(place_.dir.get(), "copy directory sync"); }

 private:
  // A new copy in the first place that takes one, marked as in use.
  bool TakePlace(std::vector<UndoPlace>* pPlaces) {
    for (UndoPlace& place : *pPlaces) {
      if (!place.dir.valid()) continue;
      UniqueFd fd(RetryOnEintr([&] {
        return ::openat(place.dir.get(), place.name.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | kFileFlags, 0600);
      }));
      if (!fd.valid()) continue;  // not writable, or taken: the next place
      if (!SetByteLock(fd.get(), F_WRLCK, kUndoLiveByte)) {
        ::unlinkat(place.dir.get(), place.name.c_str(), 0);
        continue;
      }
      place_ = std::move(place);
      fd_ = std::move(fd);
      return true;
    }
    return false;
  }

  UndoPlace place_;
  UniqueFd fd_;
  uint64_t length_ = 0;
};

// Write access to the existing target: through a new open of the same file.
// A read-only file of ours is made writable only for the moment of that
// open (access is checked at open), so that a kill leaves its mode alone.
UniqueFd OpenForRewrite(const Target& t, bool counted) {
  std::string self = FdPath(t.file.get());
  UniqueFd fd(RetryOnEintr([&] { return ::open(self.c_str(), O_WRONLY | O_CLOEXEC); }));
  if (fd.valid() || errno != EACCES || t.st.st_uid != ::geteuid()) return fd;
  const mode_t mode = t.st.st_mode & 07777;
  if (counted ? !CountedChmod(t.file.get(), mode | S_IWUSR, "file chmod")
              : ::fchmod(t.file.get(), mode | S_IWUSR) != 0) {
    return UniqueFd();
  }
  fd = UniqueFd(RetryOnEintr([&] { return ::open(self.c_str(), O_WRONLY | O_CLOEXEC); }));
  int error = errno;
  ::fchmod(t.file.get(), mode);
  errno = error;
  return fd;
}

// Under the rewrite lock: puts back the content of a rewrite of `t` that
// was killed midway, from its complete copy in this user's places, and
// removes copies of ours that are no longer needed. Copies that are not
// this user's own are left alone, and so is a complete copy whose bytes do
// not match its checksum. False when a copy that should be put back could
// not be, or another rewrite of this user's is under way (EWOULDBLOCK).
bool ConsumeLeftCopies(const Target& t, int out, RewriteLock& lock, bool* pRestored) {
  *pRestored = false;
  for (UndoPlace& place : UndoPlaces(t, false)) {
    if (!place.dir.valid()) continue;
    UniqueFd fd(RetryOnEintr([&] {
      return ::openat(place.dir.get(), place.name.c_str(), O_RDWR | O_NOFOLLOW | kFileFlags);
    }));
    struct stat st;
    if (!fd.valid() || !OwnCopyFile(fd.get(), &st)) continue;
    if (!SetByteLock(fd.get(), F_WRLCK, kUndoLiveByte)) {
      errno = EWOULDBLOCK;
      return false;
    }
    UndoHeader h;
    if (CompleteCopyOf(fd.get(), st, t, &h)) {
      if (!CopyIntact(fd.get(), st, h)) continue;  // damaged: kept for someone to look at
      lock.Exclude();
      if (!RestoreBytes(fd.get(), h.length, out)) return false;
      *pRestored = true;
    }
    // Restored, never complete (the file was not touched yet), or the copy
    // of a file that has been replaced since: no longer needed.
    ::unlinkat(place.dir.get(), place.name.c_str(), 0);
    SyncDirectory(place.dir.get());
  }
  return true;
}

// Read-only with every other bit kept: writing cleared the set-id bits, and
// this puts them back. Only the owner (or root) may change the mode; a
// rewrite by another user who may write the file leaves the mode alone.
bool SetFinalMode(int fd, mode_t mode) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  uid_t me = ::geteuid();
  if (me != 0 && me != st.st_uid) return true;
  mode_t final = ReadOnlyMode(mode);
  return CountedChmod(fd, final, "file chmod") && ::fstat(fd, &st) == 0 &&
         (st.st_mode & 07777) == final;
}

// The mode the file had before a failed rewrite, where we may set it.
void PutModeBack(int fd, mode_t mode) {
  struct stat st;
  uid_t me = ::geteuid();
  if (::fstat(fd, &st) == 0 && (me == 0 || me == st.st_uid) && (st.st_mode & 07777) != mode) {
    ::fchmod(fd, mode);
  }
}

// Space for `length` bytes, taken before the file is touched, so that a
// full disk fails the save here rather than halfway through the rewrite.
// A file system that cannot reserve space goes without (the copy still
// puts the file back after a failed write).
bool ReserveSpace(int fd, uint64_t length) {
  if (InjectFault("file reserve")) return false;
  if (length == 0) return true;
  if (RetryOnEintr([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(length)); }) == 0) {
    return true;
  }
  return errno == EOPNOTSUPP || errno == ENOSYS;
}

// A database file says how long it is in its last 8 bytes; zeroed before
// the rewrite and written last, they make a rewrite cut short a file that
// opens refuse, never one taken for the old file or for a mix of both.
const uint64_t kEndBytes = 8;

// The file's end made zero, and the file as long as the new content when
// that is longer, before the content is written.
bool BlankEnd(int fd, uint64_t old, uint64_t length) {
  static const char kZeros[kEndBytes] = {};
  const uint64_t n = std::min(old, kEndBytes);
  return (n == 0 || (!InjectFault("file write") && WriteAllAt(fd, kZeros, n, old - n))) &&
         (length <= old || CountedTruncate(fd, length, "file truncate"));
}

// Rewrites the existing target with the `length` bytes of `staging`: the
// old content copied aside first (no copy, no rewrite), the space reserved,
// the new content written, cut to length and synced, the mode set
// read-only, then the copy dropped. A failure puts the old content back from
// the copy.
bool RewriteInPlace(const Target& t, int staging, uint64_t length) {
  UniqueFd out = OpenForRewrite(t, true);
  if (!out.valid()) return false;
  RewriteLock lock(out.get());
  if (!lock.held()) {
    errno = EWOULDBLOCK;
    return false;
  }
  bool restored = false;
  struct stat now = {};
  if (!ConsumeLeftCopies(t, out.get(), lock, &restored) || ::fstat(out.get(), &now) != 0) {
    return false;
  }
  const mode_t before = now.st_mode & 07777;
  const uint64_t old = uint64_t(now.st_size);
  UndoCopy undo;
  if (!undo.Make(t, old)) return false;
  if (!ReserveSpace(out.get(), length)) {
    int error = errno;
    undo.Drop(false);
    errno = error;
    return false;
  }
  lock.Exclude();
  const int fd = out.get();
  bool ok = BlankEnd(fd, old, length) && CopyBytes(staging, 0, length, fd, 0, "file write") &&
            (length >= old || CountedTruncate(fd, length, "file truncate")) &&
            !InjectFault("file sync") && ::fsync(fd) == 0 && SetFinalMode(fd, before) &&
            undo.Drop(true);
  if (!ok) {
    int error = errno;
    // Put back; if even that fails the copy stays, for the next save or
    // open of this user's to put back.
    if (undo.Restore(out.get())) {
      PutModeBack(out.get(), before);
      undo.Drop(false);
    }
    errno = error;
    return false;
  }
  return undo.SyncDrop();
}

// Puts back the content an in-place rewrite of this user's was killed in
// the middle of, if a copy of it is in this user's places and this process
// may write the file.
void RecoverInterruptedRewrite(const Target& t) {
  if (!t.exists) return;
  // Every open asks, so first a look by name alone; the places are checked
  // only when something is there.
  struct stat st;
  const std::string elsewhere = UndoRoot() + "/" + UserDirectoryName() + "/" + UndoName(t);
  if (::fstatat(t.dir.get(), SideName(t.base, ".kelvo-undo").c_str(), &st,
                AT_SYMLINK_NOFOLLOW) != 0 &&
      ::fstatat(AT_FDCWD, elsewhere.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return;
  }
  UniqueFd out = OpenForRewrite(t, false);
  if (!out.valid()) return;  // not ours to write: left for someone who may
  bool restored = false;
  RewriteLock lock(out.get());
  if (lock.held()) ConsumeLeftCopies(t, out.get(), lock, &restored);
}

// ---- The two kinds of replacement ----

// Removes the empty file made through a dangling link for a save that failed.
void RemoveCreated(const Target& t) {
  struct stat named;
  if (t.created && ::fstatat(t.dir.get(), t.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameInode(named, t.st) && named.st_size == 0) {
    ::unlinkat(t.dir.get(), t.base.c_str(), 0);
  }
}

// A new file in a slot beside the target, renamed over it at commit.
class RenameReplacement final : public ReplacementFile {
 public:
  // A new file's slot was created with the default mode (0666 less the
  // umask), which is what it keeps, read-only.
  RenameReplacement(Target target, UniqueFd fd, std::string slot, mode_t createdMode)
      : target_(std::move(target)),
        file_(std::move(fd), "new file"),
        slot_(std::move(slot)),
        createdMode_(createdMode) {}

  ~RenameReplacement() override {
    if (state_ == State::kPending) ::unlinkat(target_.dir.get(), slot_.c_str(), 0);
    if (state_ != State::kCommitted) RemoveCreated(target_);
  }

  File& file() override { return file_; }
  bool inPlace() const override { return inPlace_; }

  bool Commit() override {
    if (state_ != State::kPending) return false;
    if (!file_.Sync()) return false;
    mode_t final = ReadOnlyMode(target_.exists ? target_.st.st_mode : createdMode_);
    struct stat own;
    if (!CountedChmod(file_.fd(), final, "new file chmod") || ::fstat(file_.fd(), &own) != 0) {
      return false;
    }
    // Set-id bits the kernel would not let us set: the file keeps them only
    // if it is rewritten.
    if ((own.st_mode & 07777) != final) return FallBackToInPlace();

    // The rename cannot be undone once the old file is unlinked, and the
    // directory sync after it can still fail; a second name for the old file
    // lets a failed commit put it back. Marked as needed meanwhile.
    std::string backup;
    bool guarded = false;
    if (target_.exists) {
      guarded = SetByteLock(target_.file.get(), F_RDLCK, kSlotByte);
      if (guarded) backup = LinkSlot(target_);
    }
    const int dir = target_.dir.get();
    if (InjectFault("rename") ||
        RetryOnEintr([&] { return ::renameat(dir, slot_.c_str(), dir, target_.base.c_str()); }) != 0) {
      int error = errno;
      if (!backup.empty()) ::unlinkat(dir, backup.c_str(), 0);
      if (guarded) SetByteLock(target_.file.get(), F_UNLCK, kSlotByte);
      // A file mounted on its own or a directory that will not let us
      // rename: the file can still be rewritten.
      if (target_.exists && (error == EBUSY || error == EXDEV || error == EPERM)) {
        return FallBackToInPlace();
      }
      errno = error;
      return false;
    }
    // The slot name is the target's now; never unlink it again.
    state_ = State::kFailed;
    SetByteLock(file_.fd(), F_UNLCK, kSlotByte);
    if (!CountedSyncDirectory(dir, "directory sync")) {
      RollBack(backup, own);
      if (guarded) SetByteLock(target_.file.get(), F_UNLCK, kSlotByte);
      return false;
    }
    if (!backup.empty()) ::unlinkat(dir, backup.c_str(), 0);
    if (guarded) SetByteLock(target_.file.get(), F_UNLCK, kSlotByte);
    state_ = State::kCommitted;
    return true;
  }

 private:
  enum class State { kPending, kCommitted, kFailed };

  bool FallBackToInPlace() {
    inPlace_ = true;
    struct stat own;
    bool ok = ::fstat(file_.fd(), &own) == 0 &&
              RewriteInPlace(target_, file_.fd(), uint64_t(own.st_size));
    ::unlinkat(target_.dir.get(), slot_.c_str(), 0);
    state_ = ok ? State::kCommitted : State::kFailed;
    return ok;
  }

  void RollBack(const std::string& backup, const struct stat& own) {
    const int dir = target_.dir.get();
    // Only undo our own rename, not a file someone put there since.
    struct stat now;
    if (::fstatat(dir, target_.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameInode(now, own)) {
      if (!backup.empty()) ::unlinkat(dir, backup.c_str(), 0);
      return;
    }
    bool undone = false;
    if (!backup.empty()) {
      undone = ::renameat(dir, backup.c_str(), dir, target_.base.c_str()) == 0;
      if (!undone) ::unlinkat(dir, backup.c_str(), 0);
    } else if (!target_.exists) {
      undone = ::unlinkat(dir, target_.base.c_str(), 0) == 0;
    }
    if (undone) SyncDirectory(dir);
  }

  Target target_;
  PosixFile file_;
  std::string slot_;
  mode_t createdMode_;
  State state_ = State::kPending;
  bool inPlace_ = false;
};

// The new content staged in memory, copied over the target at commit.
class InPlaceReplacement final : public ReplacementFile {
 public:
  InPlaceReplacement(Target target, UniqueFd staging)
      : target_(std::move(target)), file_(std::move(staging), "staged") {}

  File& file() override { return file_; }
  bool inPlace() const override { return true; }

  bool Commit() override {
    if (done_) return false;
    done_ = true;
    uint64_t length = 0;
    return file_.Length(&length) && RewriteInPlace(target_, file_.fd(), length);
  }

 private:
  Target target_;
  PosixFile file_;
  bool done_ = false;
};

// ---- Sections ------------------------------------------------------------------
//
// Where sections live. Every process of one user must find the same file for
// a name, whatever its environment or login session: a daemon without
// XDG_RUNTIME_DIR and a login shell must share records, and /run/user/<uid>
// comes and goes with login sessions (its contents removed at the last
// logout), so choosing it for some processes or at some times would split
// them. The place is therefore worked out from the effective uid alone:
// <root>/kelvo-<euid>, root being /dev/shm (memory-backed on every Linux
// system; the test seam may move it). The directory is the user's own, 0700:
// nobody else can create, rename or link a name inside it, so no object in
// it can be planted. /dev/shm itself is world-writable, so another user can
// take the directory's path before the user ever made it; it is therefore
// opened without following links and checked (a directory, owned by the
// euid, no group or other bits) on every use, and anything else there makes
// every create and open fail: a clear failure rather than a silently empty
// database, and never a section of someone else's. The directory is never
// removed, so the path cannot be taken once the user has it (the sticky bit
// keeps others from renaming it). Earlier builds kept flat names directly in
// /dev/shm with another record area layout; sections of this build are never
// found under those names.
//
// Within the directory each section is a file, mapped shared, with the "gone
// with the last view" lifetime emulated by open file description (OFD) locks
// on the file itself:
//   byte 0  the gate, taken exclusively around every create, open and
//           release step, and held while a new section is filled;
//   byte 1  liveness, held shared by every view while it is mapped, taken
//           only once the section is complete.
// Under the gate, no holder of byte 1 means nobody maps the file: it is stale
// (its last holder released it or died) and counts as absent. The kernel
// drops both locks when a holder dies, which is what makes a killed process
// behave like one that released. OFD locks rather than classic fcntl locks
// because classic locks belong to the process: two views in one process
// would not see each other, and closing any descriptor of the file would
// drop them all.
//
// Waiting: the gate is polled, never waited for in the kernel, so a holder
// that is stopped or hung costs another creator or opener at most
// kGateWaitMs, after which it fails. A release only tries the gate once: if
// it is busy, whoever holds it decides on the file under it (an opener or
// creator finds it stale when this was the last view), or else the next
// sweep does. So a close or an exit never waits on another process.
//
// Reclaiming: POSIX tells nobody when a killed process's last mapping goes,
// so a stale file stays until a sweep of the user's directory removes it: at
// the first create or open of every process, and at a later one once the
// process has not swept for kSweepIntervalMs. Not at library load: a program
// that only lists the directory (`kelvo gc --dry-run`, which has the shared
// library loaded and this file compiled in) must change nothing. Each sweep
// reads at most kSweepEntries names and examines at most kSweepOpens files,
// resuming where the previous one stopped, so its cost does not grow with
// what the user keeps; it only ever reads the user's own directory. `kelvo
// gc` lists and removes stale sections without these bounds.
//
// Limits: the locks guard against crashes, not against the user's own
// processes misbehaving; any of them may unlink, resize or scribble on a
// file. A child forked without exec shares its parent's lock descriptions,
// so a view must be released on one side of a fork only. OFD locks need
// Linux 3.15 or later.

const off_t kGateByte = 0;
const off_t kLiveByte = 1;

int64_t MonotonicMs() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool LockByte(int fd, int command, short type, off_t byte) {
  struct flock lock = OneByteLock(type, byte);
  return RetryOnEintr([&] { return ::fcntl(fd, command, &lock); }) == 0;
}

// Whether any other open file description holds the liveness byte.
bool ProbeLive(int fd, bool* pLive) {
  struct flock lock = OneByteLock(F_WRLCK, kLiveByte);
  if (RetryOnEintr([&] { return ::fcntl(fd, F_OFD_GETLK, &lock); }) != 0)
    return false;
  *pLive = lock.l_type != F_UNLCK;
  return true;
}

// Tries the gate until the monotonic time `deadlineMs`; a deadline already
// past means one try.
bool TakeGate(int fd, int64_t deadlineMs) {
  long pauseUs = 100;
  for (;;) {
    if (LockByte(fd, F_OFD_SETLK, F_WRLCK, kGateByte)) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    int64_t left = deadlineMs - MonotonicMs();
    if (left <= 0) return false;
    pauseUs = std::min<long>({pauseUs * 2, 5000, long(left) * 1000});
    timespec pause = {0, pauseUs * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

class GateLock {
 public:
  GateLock(int fd, int64_t deadlineMs) : fd_(fd), held_(TakeGate(fd, deadlineMs)) {}
  // Unlocked explicitly rather than by closing: a forked child may share
  // the open file description and would otherwise keep the gate shut.
  ~GateLock() {
    if (held_) LockByte(fd_, F_OFD_SETLK, F_UNLCK, kGateByte);
  }
  GateLock(const GateLock&) = delete;
  GateLock& operator=(const GateLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_;
};

std::mutex g_rootMutex;
std::string g_rootOverride;  // the test seam's; empty: /dev/shm

std::string SectionRoot() {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  return g_rootOverride.empty() ? std::string("/dev/shm") : g_rootOverride;
}

bool PlainNameByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

// The file name of section `name`: every byte outside [A-Za-z0-9._-], and a
// leading '.', written as %XX. Injective, free of '/', never "." or "..",
// and the same in every process of the user.
bool SectionObjectName(const std::string& name, std::string* pObject) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (name.empty()) return false;
  std::string object;
  for (unsigned char c : name) {
    if (PlainNameByte(c) && !(object.empty() && c == '.')) {
      object += char(c);
    } else {
      object += '%';
      object += kDigits[c >> 4];
      object += kDigits[c & 15];
    }
    if (object.size() > NAME_MAX) return false;
  }
  *pObject = std::move(object);
  return true;
}

// The section name back from a file name; false for a name this layer did
// not make.
bool SectionNameOf(const std::string& object, std::string* pName) {
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string name;
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (object[i] != '%') {
      name += object[i];
      continue;
    }
    int high = i + 2 < object.size() ? digit(object[i + 1]) : -1;
    int low = i + 2 < object.size() ? digit(object[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    name += char(high * 16 + low);
    i += 2;
  }
  std::string again;
  if (!SectionObjectName(name, &again) || again != object) return false;
  *pName = std::move(name);
  return true;
}

// Whether `object` in `dir` still names the file behind `fd`: a releaser may
// have removed it, and someone may have made a new one, since we opened it.
bool NameRefersTo(int dir, const std::string& object, int fd) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 &&
         ::fstatat(dir, object.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(a, b);
}

// Call with the gate held.
void Remove(int dir, const std::string& object, int fd) {
  // Emptying first frees the memory even if a stray descriptor survives.
  RetryOnEintr([&] { return ::ftruncate(fd, 0); });
  if (NameRefersTo(dir, object, fd)) ::unlinkat(dir, object.c_str(), 0);
}

class PosixSectionView final : public SectionView {
 public:
  PosixSectionView(std::string root, std::string object, UniqueFd fd, void* base,
                   std::size_t size)
      : root_(std::move(root)),
        object_(std::move(object)),
        fd_(std::move(fd)),
        base_(base),
        size_(size),
        owner_(::getpid()) {}

  ~PosixSectionView() override {
    // A forked child shares this view's open file description, and with it
    // the locks: unlocking here would take the parent's liveness away. It
    // only drops its own mapping; the locks go with the parent's release.
    if (::getpid() != owner_) {
      ::munmap(base_, size_);
      return;
    }
    GateLock gate(fd_.get(), 0);  // one try: a release never waits
    ::munmap(base_, size_);
    LockByte(fd_.get(), F_OFD_SETLK, F_UNLCK, kLiveByte);
    bool live = true;
    UniqueFd dir;
    if (gate.held() && ProbeLive(fd_.get(), &live) && !live &&
        OpenUserDirectory(root_, false, &dir) == Place::kOk &&
        NameRefersTo(dir.get(), object_, fd_.get())) {
      ::unlinkat(dir.get(), object_.c_str(), 0);
    }
  }

  PosixSectionView(const PosixSectionView&) = delete;
  PosixSectionView& operator=(const PosixSectionView&) = delete;

  void* base() const override { return base_; }
  std::size_t size() const override { return size_; }

 private:
  std::string root_;
  std::string object_;
  UniqueFd fd_;
  void* base_;
  std::size_t size_;
  pid_t owner_;
};

void* MapShared(int fd, std::size_t size) {
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return base == MAP_FAILED ? nullptr : base;
}

// What Attach and Build work on: the file of one section, its gate held.
struct SectionFile {
  std::string root;
  int dir;
  std::string object;
  UniqueFd fd;
};

// Attaches to a live section.
std::unique_ptr<SectionView> Attach(SectionFile f) {
  struct stat st;
  if (::fstat(f.fd.get(), &st) != 0 || st.st_size <= 0 ||
      uint64_t(st.st_size) > std::numeric_limits<std::size_t>::max())
    return nullptr;
  std::size_t size = std::size_t(st.st_size);
  if (!LockByte(f.fd.get(), F_OFD_SETLK, F_RDLCK, kLiveByte)) return nullptr;
  void* base = MapShared(f.fd.get(), size);
  if (base == nullptr) {
    LockByte(f.fd.get(), F_OFD_SETLK, F_UNLCK, kLiveByte);
    return nullptr;
  }
  return std::unique_ptr<SectionView>(new PosixSectionView(
      std::move(f.root), std::move(f.object), std::move(f.fd), base, size));
}

// Turns a stale or brand-new file into a fresh section. Nothing is visible
// to others until the liveness byte is taken, so a creator that dies
// anywhere in here leaves a stale file behind.
std::unique_ptr<SectionView> Build(SectionFile f, uint32_t size, const SectionFill* fill) {
  int fd = f.fd.get();
  if (RetryOnEintr([&] { return ::ftruncate(fd, 0); }) != 0) {
    Remove(f.dir, f.object, fd);
    return nullptr;
  }
  // Reserving the pages now turns a full /dev/shm into a failure here
  // instead of a SIGBUS on first touch.
  int error;
  do {
    error = ::posix_fallocate(fd, 0, off_t(size));
  } while (error == EINTR);
  void* base = error == 0 ? MapShared(fd, size) : nullptr;
  if (base == nullptr) {
    Remove(f.dir, f.object, fd);
    return nullptr;
  }
  bool filled = true;
  if (fill && *fill) {
    try {
      filled = (*fill)(base, size);
    } catch (...) {
      ::munmap(base, size);
      Remove(f.dir, f.object, fd);
      throw;
    }
  }
  if (!filled || !LockByte(fd, F_OFD_SETLK, F_RDLCK, kLiveByte)) {
    ::munmap(base, size);
    Remove(f.dir, f.object, fd);
    return nullptr;
  }
  return std::unique_ptr<SectionView>(new PosixSectionView(
      std::move(f.root), std::move(f.object), std::move(f.fd), base, size));
}

// Looks at one file of the user's directory under a gate that is only tried,
// never waited for (a busy gate belongs to someone making progress on it),
// and removes it when stale and `remove` is set. Only the user's own regular
// files with one link are looked at: a name is all another user can plant
// in a shared directory, and a hard link to a file of ours under a section's
// name is still not a section. Outside the user's own directory (`owned`
// false) nothing is certainly a section, so a stale one is only unlinked,
// never emptied. False when the name is gone or is nothing of ours.
bool Examine(int dir, const std::string& object, bool owned, bool remove, SectionEntry* pEntry) {
  UniqueFd fd(RetryOnEintr([&] {
    return ::openat(dir, object.c_str(),
                    O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  }));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return false;
  }
  pEntry->size = uint64_t(st.st_size);
  GateLock gate(fd.get(), 0);
  bool live = true;
  if (!gate.held()) {
    pEntry->state = SectionEntry::State::kBusy;
  } else if (!NameRefersTo(dir, object, fd.get())) {
    return false;
  } else if (!ProbeLive(fd.get(), &live)) {
    pEntry->state = SectionEntry::State::kBusy;
  } else if (live) {
    pEntry->state = SectionEntry::State::kLive;
  } else if (st.st_size == 0 && ::time(nullptr) - st.st_mtime < kEmptyLeftoverSeconds) {
    // A creator between making the name and taking its gate. Removing it
    // would be safe (the creator sees the name gone and starts again) but
    // only makes it work twice.
    pEntry->state = SectionEntry::State::kYoung;
  } else if (remove) {
    if (owned) {
      Remove(dir, object, fd.get());
    } else if (NameRefersTo(dir, object, fd.get())) {
      ::unlinkat(dir, object.c_str(), 0);
    }
    pEntry->state = SectionEntry::State::kRemoved;
  } else {
    pEntry->state = SectionEntry::State::kStale;
  }
  return true;
}

// Whether a directory entry can be a section file at all.
bool MaybeSection(const dirent* entry) {
  return entry->d_name[0] != '.' && (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN);
}

const int64_t kNeverSwept = std::numeric_limits<int64_t>::min() / 2;
std::atomic<int64_t> g_lastSweepMs{kNeverSwept};
std::atomic<long> g_sweepResume{0};  // telldir position; 0: from the start
std::atomic<int> g_sweepOpens{0};

// One bounded sweep of the user's directory, unless this process swept less
// than kSweepIntervalMs ago. A name examined is removed when stale.
void SweepStaleSections() {
  int64_t now = MonotonicMs();
  int64_t last = g_lastSweepMs.load();
  if (now - last < kSweepIntervalMs || !g_lastSweepMs.compare_exchange_strong(last, now)) {
    return;
  }
  UniqueFd dir;
  if (OpenUserDirectory(SectionRoot(), false, &dir) != Place::kOk) return;
  DIR* listing = ::fdopendir(::dup(dir.get()));
  if (listing == nullptr) return;
  long resume = g_sweepResume.load();
  if (resume != 0) ::seekdir(listing, resume);
  int entries = 0, opens = 0;
  bool atEnd = false;
  while (entries < kSweepEntries && opens < kSweepOpens) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      atEnd = true;
      break;
    }
    ++entries;
    if (!MaybeSection(entry)) continue;
    ++opens;
    g_sweepOpens.fetch_add(1, std::memory_order_relaxed);
    SectionEntry ignored;
    Examine(dir.get(), entry->d_name, true, true, &ignored);
  }
  g_sweepResume.store(atEnd ? 0 : ::telldir(listing));
  ::closedir(listing);
}

std::unique_ptr<SectionView> Acquire(const std::string& name, bool create,
                                     uint32_t size, const SectionFill* fill,
                                     bool* pCreated) {
  if (pCreated) *pCreated = false;
  std::string object;
  if (!SectionObjectName(name, &object)) return nullptr;
  if (create && size == 0) return nullptr;
  SweepStaleSections();
  std::string root = SectionRoot();
  UniqueFd dir;
  if (OpenUserDirectory(root, create, &dir) != Place::kOk) return nullptr;
  const int64_t deadline = MonotonicMs() + kGateWaitMs;
  // Each retry means another process removed or replaced the file between
  // our open and our gate, i.e. made progress; the bound only guards
  // against a pathological storm.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
    UniqueFd fd(RetryOnEintr(
        [&] { return ::openat(dir.get(), object.c_str(), flags, 0600); }));
    if (!fd.valid()) return nullptr;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      return nullptr;
    // The umask may have taken bits our other processes need.
    if ((st.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return nullptr;

    GateLock gate(fd.get(), deadline);
    if (!gate.held()) return nullptr;
    if (!NameRefersTo(dir.get(), object, fd.get())) continue;
    bool live = false;
    if (!ProbeLive(fd.get(), &live)) return nullptr;
    SectionFile file{root, dir.get(), object, std::move(fd)};
    if (live) return Attach(std::move(file));
    if (!create) {
      // Stale: its last holder is gone. Removing it spares the next creator
      // the reset and frees the memory now.
      Remove(file.dir, file.object, file.fd.get());
      return nullptr;
    }
    std::unique_ptr<SectionView> view = Build(std::move(file), size, fill);
    if (view && pCreated) *pCreated = true;
    return view;
  }
  return nullptr;
}

}  // namespace

// ---- Interface -----------------------------------------------------------------

std::unique_ptr<SectionView> CreateSection(const std::string& name, uint32_t size,
                                           const SectionFill& fill, bool* pCreated) {
  return Acquire(name, true, size, &fill, pCreated);
}

std::unique_ptr<SectionView> OpenSection(const std::string& name) {
  return Acquire(name, false, 0, nullptr, nullptr);
}

namespace {

// The sections in `dir` whose file names start with `prefix`, the rest
// being an encoded section name.
bool ListDirectory(int dir, const std::string& prefix, bool earlierBuild, bool removeStale,
                   std::vector<SectionEntry>* pEntries) {
  DIR* listing = ::fdopendir(::dup(dir));
  if (listing == nullptr) return false;
  while (const dirent* entry = ::readdir(listing)) {
    SectionEntry section;
    section.earlierBuild = earlierBuild;
    if (!MaybeSection(entry) || std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0 ||
        !SectionNameOf(entry->d_name + prefix.size(), &section.name)) {
      continue;
    }
    if (Examine(dir, entry->d_name, !earlierBuild, removeStale, &section)) {
      pEntries->push_back(std::move(section));
    }
  }
  ::closedir(listing);
  return true;
}

}  // namespace

bool ListSections(bool removeStale, std::vector<SectionEntry>* pEntries) {
  pEntries->clear();
  std::string root = SectionRoot();
  UniqueFd dir;
  Place place = OpenUserDirectory(root, false, &dir);
  if (place == Place::kRefused) return false;
  if (place == Place::kOk && !ListDirectory(dir.get(), "", false, removeStale, pEntries)) {
    return false;
  }
  // Earlier builds kept "kelvo.<euid>.<name>" directly in the root, under
  // the same locks, and their killed holders' memory stays taken until
  // someone removes them. Anyone can make names there, so this runs only
  // when asked, never in a sweep; Examine opens without following links or
  // blocking and touches only the user's own regular files.
  UniqueFd rootFd(RetryOnEintr(
      [&] { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (rootFd.valid()) {
    ListDirectory(rootFd.get(), "kelvo." + std::to_string(::geteuid()) + ".", true, removeStale,
                  pEntries);
  }
  return true;
}

std::string SectionDirectory() { return SectionRoot() + "/" + UserDirectoryName(); }

namespace sectionseam {

void SetRoot(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  g_rootOverride = dir;
}

int SweepOpenCount() { return g_sweepOpens.load(); }

void ResetSweep(bool fromFirstName) {
  g_sweepOpens.store(0);
  if (fromFirstName) g_sweepResume.store(0);
  g_lastSweepMs.store(kNeverSwept);
}

}  // namespace sectionseam

std::unique_ptr<File> OpenFile(const std::string& path, FileMode mode,
                               FileError* pError) {
  SetError(pError, FileError::kNone);
  if (!UsablePath(path)) {
    SetError(pError, path.empty() ? FileError::kNotFound : FileError::kOther);
    return nullptr;
  }
  int flags = O_RDONLY;
  int lock = LOCK_EX;
  switch (mode) {
    case FileMode::kWriteDenyRead:
      // No O_TRUNC: a refused open must leave the other holder's file alone.
      flags = O_RDWR | O_CREAT;
      break;
    case FileMode::kReadDenyWrite:
      lock = LOCK_SH;
      break;
    case FileMode::kReadExclusive:
    case FileMode::kHoldDenyRead:
      break;
  }
  // O_NONBLOCK so that a FIFO planted at the path cannot hang the open; it
  // means nothing for the regular files accepted below.
  UniqueFd fd(RetryOnEintr([&] {
    return ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  }));
  if (!fd.valid()) {
    SetError(pError, ErrorFromErrno(errno));
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || OnPseudoFileSystem(fd.get())) {
    SetError(pError, FileError::kOther);
    return nullptr;
  }
  if (!(lock == LOCK_SH ? LockForReading(fd.get()) : LockFile(fd.get(), lock))) {
    SetError(pError, ErrorFromErrno(errno));
    return nullptr;
  }
  if (mode == FileMode::kWriteDenyRead &&
      RetryOnEintr([&] { return ::ftruncate(fd.get(), 0); }) != 0) {
    SetError(pError, FileError::kOther);
    return nullptr;
  }
  return std::unique_ptr<File>(new PosixFile(std::move(fd), "file"));
}

std::unique_ptr<ReplacementFile> CreateReplacement(const std::string& path) {
  Target t;
  if (!OpenTarget(path, true, &t)) return nullptr;
  if (t.exists) {
    RecoverInterruptedRewrite(t);
    if (::fstat(t.file.get(), &t.st) != 0) return nullptr;
  }
  if (t.located) {
    SweepSlots(t);
    std::string slot;
    UniqueFd fd = CreateSlotFile(t, t.exists ? 0600 : 0666, &slot);
    struct stat own;
    if (fd.valid() && ::fstat(fd.get(), &own) == 0 && CarryOver(t, fd.get())) {
      return std::unique_ptr<ReplacementFile>(new RenameReplacement(
          std::move(t), std::move(fd), std::move(slot), own.st_mode & 0777));
    }
    if (fd.valid()) ::unlinkat(t.dir.get(), slot.c_str(), 0);
  }
  // A new file needs a directory to make it in; an existing one that no
  // rename can replace faithfully is rewritten.
  if (!t.exists) {
    RemoveCreated(t);
    return nullptr;
  }
  UniqueFd staging(::memfd_create("kelvo-save", MFD_CLOEXEC));
  if (!staging.valid()) return nullptr;
  return std::unique_ptr<ReplacementFile>(new InPlaceReplacement(std::move(t), std::move(staging)));
}

void CleanUpAfterSaves(const std::string& path) {
  Target t;
  if (!OpenTarget(path, false, &t) || !t.exists) return;
  RecoverInterruptedRewrite(t);
  if (t.located) SweepSlots(t);
}

namespace replaceseam {

void SetUndoRoot(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_undoRootMutex);
  g_undoRoot = dir;
}

}  // namespace replaceseam

bool SameFile(const std::string& a, const std::string& b) {
  if (!UsablePath(a) || !UsablePath(b)) return false;
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && SameInode(sa, sb);
}

bool IsReadOnly(const std::string& path, bool* pReadOnly) {
  struct stat st;
  if (!UsablePath(path) || ::stat(path.c_str(), &st) != 0) return false;
  *pReadOnly = (st.st_mode & 0222) == 0;
  return true;
}

bool SetReadOnly(const std::string& path, bool readOnly) {
  struct stat st;
  if (!UsablePath(path) || ::stat(path.c_str(), &st) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  mode = readOnly ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
  return RetryOnEintr([&] { return ::chmod(path.c_str(), mode); }) == 0;
}

uint32_t UnixTime() { return static_cast<uint32_t>(::time(nullptr)); }

namespace {

// The vDSO's clock_gettime, called directly: glibc's wrapper around it
// costs about as much again (2 ns a call here), and the coarse clock is
// read on every loaded field write. Found once, as the library is loaded
// (an object already loaded: nothing is loaded or run); null where there
// is none, or where its timespec may not be the caller's (32-bit hosts).
using ClockFunction = int (*)(clockid_t, struct timespec*);

ClockFunction FindVdsoClock() {
#if defined(__x86_64__) || defined(__aarch64__)
  void* vdso = ::dlopen("linux-vdso.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (vdso == nullptr) return nullptr;
  void* found = ::dlsym(vdso, "__vdso_clock_gettime");
  if (found == nullptr) found = ::dlsym(vdso, "__kernel_clock_gettime");
  ::dlclose(vdso);
  return reinterpret_cast<ClockFunction>(found);
#else
  return nullptr;
#endif
}

const ClockFunction g_vdsoClock = FindVdsoClock();

}  // namespace

// The coarse clock is read from the vDSO without a system call; it advances
// once per kernel tick (1 to 10 ms, by CONFIG_HZ).
uint64_t CoarseRealTimeNs() {
  struct timespec now;
  const int failed = g_vdsoClock != nullptr ? g_vdsoClock(CLOCK_REALTIME_COARSE, &now)
                                            : ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (failed != 0 || now.tv_sec < 0) return 0;
  return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

const char* const kCoarseClockNote = "CLOCK_REALTIME_COARSE, one kernel tick (1-10 ms)";

// ---- Waiting on a shared word ----------------------------------------------------
//
// Not FUTEX_PRIVATE_FLAG: the word lies in a mapping other processes share,
// and only the shared form finds their waiters by the page's identity.

void WaitForWordChange(const uint32_t* word, uint32_t expected, uint32_t timeoutMs) {
  struct timespec timeout;
  timeout.tv_sec = time_t(timeoutMs / 1000);
  timeout.tv_nsec = long(timeoutMs % 1000) * 1000000L;
  // EINTR, EAGAIN (the word had changed) and ETIMEDOUT all send the caller
  // back to look at the word.
  ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

void WakeWordWaiters(uint32_t* word) {
  ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// An ELF destructor runs at dlclose, or at exit from _dl_fini, which the C
// runtime registered before main: after every atexit handler and static
// destructor of the program. The lowest priority runs first at load and
// last at unload.
// The kelvo tool compiles this file on its own for the section listing;
// its module is the shared library's, so it must not get hooks of its own.
#ifndef KELVO_PLATFORM_WITHOUT_LIBRARY_HOOKS
__attribute__((constructor(101))) static void LoadKelvo() { OnLibraryLoad(); }
__attribute__((destructor(101))) static void UnloadKelvo() { OnLibraryUnload(); }
#endif

// ---- Processes -------------------------------------------------------------------
//
// The id is cached, for writers ask for it on every field write, and
// refreshed in a forked child, which would otherwise write under its
// parent's id and be taken for dead when the parent ends.

namespace {

std::atomic<uint32_t> g_processId{0};

// The registry of writers (see RegisterWriter in platform.h): a descriptor
// of the user's .writers file, kept open for the life of the process (a
// classic lock goes with the first close of any descriptor of the file by
// its process, so it is never closed, and no other code here opens that
// file: sweeps and listings pass over names that begin with a dot), and the
// id it is locked for.
std::atomic<int> g_registryFd{-1};
std::atomic<uint32_t> g_registeredId{0};
std::mutex g_registryMutex;

const char kRegistryName[] = ".writers";

// A classic (per-process) write lock on the byte at `id`, or a look at
// whether another process holds one.
bool LockWriterByte(int fd, uint32_t id) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(id);
  lock.l_len = 1;
  return RetryOnEintr([&] { return ::fcntl(fd, F_SETLK, &lock); }) == 0;
}

bool WriterByteLocked(int fd, uint32_t id, bool* pLocked) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(id);
  lock.l_len = 1;
  if (RetryOnEintr([&] { return ::fcntl(fd, F_GETLK, &lock); }) != 0) return false;
  *pLocked = lock.l_type != F_UNLCK;
  return true;
}

void RefreshProcessId() {
  g_processId.store(static_cast<uint32_t>(::getpid()), std::memory_order_relaxed);
}

// In a forked child (only async-signal-safe calls here): its own id, and
// its own registration if its parent had one, for classic locks are not
// inherited.
void AfterFork() {
  RefreshProcessId();
  int fd = g_registryFd.load(std::memory_order_relaxed);
  if (fd >= 0 && g_registeredId.load(std::memory_order_relaxed) != 0) {
    uint32_t id = g_processId.load(std::memory_order_relaxed);
    g_registeredId.store(LockWriterByte(fd, id) ? id : 0, std::memory_order_relaxed);
  }
}

// The user's registry, opened once: always in /dev/shm, whatever root the
// section seam gives, so that every process of the user shares one.
int RegistryFd() {
  int fd = g_registryFd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  // Opened by one thread only: a second descriptor could never be closed.
  static std::mutex opening;
  std::lock_guard<std::mutex> lock(opening);
  fd = g_registryFd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  UniqueFd dir;
  if (OpenUserDirectory("/dev/shm", true, &dir) != Place::kOk) return -1;
  // Kept as opened, never duplicated and closed: closing any descriptor of
  // the file would drop the locks this process holds on it.
  fd = RetryOnEintr([&] {
    return ::openat(dir.get(), kRegistryName,
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  });
  struct stat st;
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  g_registryFd.store(fd, std::memory_order_release);
  return fd;
}

}  // namespace

uint32_t CurrentProcessId() {
  uint32_t id = g_processId.load(std::memory_order_relaxed);
  if (id != 0) return id;
  static const int registered = ::pthread_atfork(nullptr, nullptr, AfterFork);
  static_cast<void>(registered);
  RefreshProcessId();
  return g_processId.load(std::memory_order_relaxed);
}

bool RegisterWriter() {
  const uint32_t self = CurrentProcessId();
  if (g_registeredId.load(std::memory_order_acquire) == self) return true;
  std::lock_guard<std::mutex> lock(g_registryMutex);
  if (g_registeredId.load(std::memory_order_relaxed) == self) return true;
  int fd = RegistryFd();
  if (fd < 0 || !LockWriterByte(fd, self)) return false;
  g_registeredId.store(self, std::memory_order_release);
  return true;
}

namespace {

// Whether process `id` has certainly ended (gone, or a zombie: a killed
// process stays one until its parent reaps it, and holds nothing).
bool ProcessEnded(uint32_t id) {
  if (::kill(pid_t(id), 0) != 0 && errno == ESRCH) return true;
  // Its state is the letter after the ") " that closes the command name in
  // /proc/<id>/stat.
  UniqueFd fd(RetryOnEintr([&] {
    return ::open(("/proc/" + std::to_string(id) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  }));
  if (!fd.valid()) return false;
  char text[512];
  ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), text, sizeof text - 1); });
  if (n <= 0) return false;
  text[n] = 0;
  const char* close = std::strrchr(text, ')');
  return close != nullptr && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

}  // namespace

bool WriterAlive(uint32_t id) {
  if (id == 0 || id > uint32_t(std::numeric_limits<pid_t>::max())) return false;
  if (id == CurrentProcessId()) return true;
  int fd = RegistryFd();
  bool locked = false;
  if (fd >= 0 && WriterByteLocked(fd, id, &locked)) return locked;
  return !ProcessEnded(id);
}

}  // namespace platform
}  // namespace kelvo
