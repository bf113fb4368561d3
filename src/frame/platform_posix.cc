// POSIX implementation of the platform layer.
//
// Sections: files in a directory of the user's own, mapped shared; why
// there, and how their lifetime is kept, is told where they are made below.
//
// Files: flock on the descriptor stands in for Win32 sharing modes. flock
// locks belong to the open file description too, so two opens in one
// process conflict just as two processes do.

#include "frame/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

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

uint64_t RandomBits() {
  static std::atomic<uint64_t> sequence{0};
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
  x ^= uint64_t(getpid()) << 40;
  x += sequence.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15u;
  // splitmix64 finaliser: uniqueness comes from O_EXCL, this only spreads
  // the bits so that names from near-simultaneous calls rarely collide.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

std::string Hex16(uint64_t v) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[i] = kDigits[v & 15];
  return s;
}

// ---- Fault seam ----------------------------------------------------------------

std::atomic<int> g_operationCount{0};
std::atomic<int> g_failAt{0};

// Counts one failable operation; true when it is the one chosen to fail.
bool InjectFault() {
  int n = g_operationCount.fetch_add(1, std::memory_order_relaxed) + 1;
  int failAt = g_failAt.load(std::memory_order_relaxed);
  if (failAt == 0 || n != failAt) return false;
  errno = EIO;
  return true;
}

// ---- Files ---------------------------------------------------------------------

class PosixFile final : public File {
 public:
  explicit PosixFile(UniqueFd fd) : fd_(std::move(fd)) {}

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
    if (InjectFault()) return false;
    if (!FitsOffset(position_) || !FitsOffset(position_ + n) || position_ + n < n)
      return false;
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      std::size_t chunk = n > std::size_t(SSIZE_MAX) ? std::size_t(SSIZE_MAX) : n;
      ssize_t put = RetryOnEintr(
          [&] { return ::pwrite(fd_.get(), p, chunk, off_t(position_)); });
      if (put <= 0) {
        if (put == 0) errno = ENOSPC;
        return false;
      }
      p += put;
      n -= std::size_t(put);
      position_ += uint64_t(put);
    }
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
    if (InjectFault()) return false;
    if (!FitsOffset(length)) return false;
    return RetryOnEintr([&] { return ::ftruncate(fd_.get(), off_t(length)); }) == 0;
  }

  bool Sync() override {
    if (InjectFault()) return false;
    return RetryOnEintr([&] { return ::fsync(fd_.get()); }) == 0;
  }

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  uint64_t position_ = 0;
};

bool LockFile(int fd, int operation) {
  return RetryOnEintr([&] { return ::flock(fd, operation | LOCK_NB); }) == 0;
}

// ---- Replacement ---------------------------------------------------------------

struct PathParts {
  std::string dir;
  std::string base;
};

bool SplitPath(const std::string& path, PathParts* pParts) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    pParts->dir = ".";
    pParts->base = path;
  } else {
    pParts->dir = slash == 0 ? "/" : path.substr(0, slash);
    pParts->base = path.substr(slash + 1);
  }
  const std::string& b = pParts->base;
  return !b.empty() && b != "." && b != "..";
}

bool ReadLink(const std::string& path, std::string* pTarget) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), &buf[0], buf.size());
    if (n < 0) return false;
    if (std::size_t(n) < buf.size()) {
      buf.resize(std::size_t(n));
      *pTarget = std::move(buf);
      return true;
    }
    if (buf.size() > 65536) {
      errno = ENAMETOOLONG;
      return false;
    }
    buf.resize(buf.size() * 2);
  }
}

// Follows symbolic links to the file that `path` finally names, which may not
// exist yet (a dangling link names the file to create). Directory components
// are left to the kernel: the rename goes through the same path either way.
bool ResolveFinalTarget(const std::string& path, std::string* pTarget) {
  const int kMaxHops = 40;  // the kernel's own limit
  std::string current = path;
  for (int hop = 0;; ++hop) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      break;
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (hop == kMaxHops) {
      errno = ELOOP;
      return false;
    }
    std::string link;
    if (!ReadLink(current, &link) || link.empty()) return false;
    if (link[0] == '/') {
      current = std::move(link);
    } else {
      PathParts parts;
      SplitPath(current, &parts);
      current = (parts.dir == "/" ? "/" : parts.dir + "/") + link;
    }
  }
  *pTarget = std::move(current);
  return true;
}

bool SyncDirectory(const std::string& dir) {
  UniqueFd fd(RetryOnEintr([&] {
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }));
  if (!fd.valid()) return false;
  if (RetryOnEintr([&] { return ::fsync(fd.get()); }) == 0) return true;
  // Some file systems cannot sync a directory and say so; nothing is lost.
  return errno == EINVAL;
}

// A hidden name in `dir` for a file beside `base`: ".<base>.<random><suffix>",
// with `base` shortened so that the name stays within NAME_MAX.
std::string HiddenName(const PathParts& parts, const char* suffix) {
  std::size_t room = NAME_MAX - 2 - 16 - std::strlen(suffix);
  std::string name = parts.dir == "/" ? "/" : parts.dir + "/";
  name += '.';
  name.append(parts.base, 0, room);
  name += '.';
  name += Hex16(RandomBits());
  name += suffix;
  return name;
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class PosixReplacement final : public ReplacementFile {
 public:
  PosixReplacement(UniqueFd fd, std::string target, PathParts parts,
                   std::string temp)
      : file_(std::move(fd)),
        target_(std::move(target)),
        parts_(std::move(parts)),
        temp_(std::move(temp)) {}

  ~PosixReplacement() override {
    if (state_ == State::kPending) ::unlink(temp_.c_str());
  }

  File& file() override { return file_; }
  const std::string& tempPath() const override { return temp_; }

  bool Commit() override {
    if (state_ != State::kPending) return false;
    if (!file_.Sync()) return false;
    struct stat own;
    if (::fstat(file_.fd(), &own) != 0) return false;
    mode_t readOnly = own.st_mode & 07777 & ~mode_t(0222);
    if (InjectFault() ||
        RetryOnEintr([&] { return ::fchmod(file_.fd(), readOnly); }) != 0)
      return false;

    // The rename cannot be undone once the old file is unlinked, and the
    // directory sync after it can still fail; a second name for the old file
    // lets a failed commit put it back. A crash before that name is removed
    // leaves it behind as a hidden ".old" file.
    struct stat before;
    bool existed = ::lstat(target_.c_str(), &before) == 0;
    std::string backup;
    if (existed) backup = LinkBackup();

    if (InjectFault() || RetryOnEintr([&] {
          return ::rename(temp_.c_str(), target_.c_str());
        }) != 0) {
      if (!backup.empty()) ::unlink(backup.c_str());
      return false;
    }
    // The temporary name is free now; never unlink it again.
    state_ = State::kFailed;

    if (InjectFault() || !SyncDirectory(parts_.dir)) {
      RollBack(existed, backup, own);
      return false;
    }
    if (!backup.empty()) ::unlink(backup.c_str());
    state_ = State::kCommitted;
    return true;
  }

 private:
  enum class State { kPending, kCommitted, kFailed };

  // Empty when no second name could be made (a file system without hard
  // links): the commit then works without a way back.
  std::string LinkBackup() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = HiddenName(parts_, ".old");
      if (::link(target_.c_str(), name.c_str()) == 0) return name;
      if (errno != EEXIST) break;
    }
    return std::string();
  }

  void RollBack(bool existed, const std::string& backup, const struct stat& own) {
    // Only undo our own rename, not a file someone put there since.
    struct stat now;
    if (::lstat(target_.c_str(), &now) != 0 || !SameInode(now, own)) {
      if (!backup.empty()) ::unlink(backup.c_str());
      return;
    }
    bool undone = false;
    if (!backup.empty()) {
      undone = ::rename(backup.c_str(), target_.c_str()) == 0;
      if (!undone) ::unlink(backup.c_str());
    } else if (!existed) {
      undone = ::unlink(target_.c_str()) == 0;
    }
    if (undone) SyncDirectory(parts_.dir);
  }

  PosixFile file_;
  std::string target_;
  PathParts parts_;
  std::string temp_;
  State state_ = State::kPending;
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
// library load in every process, and at a create or open once the process
// has not swept for kSweepIntervalMs. Each sweep reads at most kSweepEntries
// names and examines at most kSweepOpens files, resuming where the previous
// one stopped, so its cost does not grow with what the user keeps; it only
// ever reads the user's own directory. `kelvo gc` lists and removes stale
// sections without these bounds.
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
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  lock.l_pid = 0;  // required for OFD locks
  return RetryOnEintr([&] { return ::fcntl(fd, command, &lock); }) == 0;
}

// Whether any other open file description holds the liveness byte.
bool ProbeLive(int fd, bool* pLive) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLiveByte;
  lock.l_len = 1;
  lock.l_pid = 0;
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

std::string UserDirectoryName() { return "kelvo-" + std::to_string(::geteuid()); }

enum class Place { kOk, kAbsent, kRefused };

// The user's directory under `root`, made when absent and `make` is set, and
// verified: a directory, not reached through a link, the user's own, closed
// to everyone else.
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
// and removes it when stale and `remove` is set. False when the name is gone
// or is nothing of ours.
bool Examine(int dir, const std::string& object, bool remove, SectionEntry* pEntry) {
  UniqueFd fd(RetryOnEintr([&] {
    return ::openat(dir, object.c_str(),
                    O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  }));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid()) {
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
    Remove(dir, object, fd.get());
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
    Examine(dir.get(), entry->d_name, true, &ignored);
  }
  g_sweepResume.store(atEnd ? 0 : ::telldir(listing));
  ::closedir(listing);
}

// A process that opens one database and keeps it would otherwise never
// reclaim what a killed process left behind. Bounded, never waits, and
// nothing escapes a static constructor.
struct SweepAtLoad {
  SweepAtLoad() noexcept {
    try {
      SweepStaleSections();
    } catch (...) {
    }
  }
} g_sweepAtLoad;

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
    if (Examine(dir, entry->d_name, removeStale, &section)) pEntries->push_back(std::move(section));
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
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SetError(pError, FileError::kOther);
    return nullptr;
  }
  if (!LockFile(fd.get(), lock)) {
    SetError(pError, ErrorFromErrno(errno));
    return nullptr;
  }
  if (mode == FileMode::kWriteDenyRead &&
      RetryOnEintr([&] { return ::ftruncate(fd.get(), 0); }) != 0) {
    SetError(pError, FileError::kOther);
    return nullptr;
  }
  return std::unique_ptr<File>(new PosixFile(std::move(fd)));
}

// Removes the hidden files that earlier replacements of `parts` left when
// their process was killed: a temporary that nobody holds locked any more,
// and a backup name older than any commit takes. Each would otherwise keep a
// database's worth of disk forever.
void SweepLeftovers(const PathParts& parts) {
  std::string prefix = HiddenName(parts, "");
  prefix = prefix.substr(prefix.rfind('/') + 1);
  prefix.resize(prefix.size() - 16);  // ".<base>." without the random part
  DIR* dir = ::opendir(parts.dir.c_str());
  if (dir == nullptr) return;
  time_t now = ::time(nullptr);
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() != prefix.size() + 20 || name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    std::string suffix = name.substr(prefix.size() + 16);
    bool temp = suffix == ".tmp";
    if (!temp && suffix != ".old") continue;
    std::string path = (parts.dir == "/" ? "/" : parts.dir + "/") + name;
    UniqueFd fd(RetryOnEintr([&] {
      return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    }));
    struct stat st, named;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!temp && now - st.st_ctime < 60) continue;
    // A temporary still being written is held locked by its writer.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::lstat(path.c_str(), &named) == 0 && SameInode(st, named)) ::unlink(path.c_str());
  }
  ::closedir(dir);
}

std::unique_ptr<ReplacementFile> CreateReplacement(const std::string& path) {
  if (!UsablePath(path)) return nullptr;
  std::string target;
  PathParts parts;
  if (!ResolveFinalTarget(path, &target) || !SplitPath(target, &parts)) return nullptr;

  struct stat st;
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return nullptr;
  // An existing file's permissions are kept exactly, so the umask that
  // filters the open's mode is undone by fchmod; a new file gets the
  // defaults, which is the umask-filtered 0666.
  mode_t openMode = exists ? (st.st_mode & 0777) : 0666;

  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = HiddenName(parts, ".tmp");
    UniqueFd fd(RetryOnEintr([&] {
      return ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                    openMode);
    }));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    if ((exists && RetryOnEintr([&] { return ::fchmod(fd.get(), openMode); }) != 0) ||
        !LockFile(fd.get(), LOCK_EX)) {
      ::unlink(temp.c_str());
      return nullptr;
    }
    SweepLeftovers(parts);
    return std::unique_ptr<ReplacementFile>(new PosixReplacement(
        std::move(fd), std::move(target), std::move(parts), std::move(temp)));
  }
  return nullptr;
}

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

namespace fault {

void FailOperation(int n) {
  g_failAt.store(0, std::memory_order_relaxed);
  g_operationCount.store(0, std::memory_order_relaxed);
  g_failAt.store(n < 0 ? 0 : n, std::memory_order_relaxed);
}

int OperationCount() { return g_operationCount.load(std::memory_order_relaxed); }

}  // namespace fault
}  // namespace platform
}  // namespace kelvo
