// POSIX implementation of the platform layer.
//
// Sections: a POSIX shared memory object per name, with the "gone with the
// last view" lifetime emulated by open file description (OFD) locks on the
// object itself:
//   byte 0  the gate, taken exclusively around every create, open and
//           release step, and held while a new section is filled;
//   byte 1  liveness, held shared by every view while it is mapped, taken
//           only once the section is complete.
// Under the gate, no holder of byte 1 means nobody maps the object: it is
// stale (its last holder released it or died) and counts as absent. The
// kernel drops both locks when a holder dies, which is what makes a killed
// process behave like one that released. OFD locks rather than classic
// fcntl locks because classic locks belong to the process: two views in one
// process would not see each other, and closing any descriptor of the object
// would drop them all.
//
// Limits: the locks guard against crashes, not against the user's own
// processes misbehaving; any of them may unlink, resize or scribble on an
// object. A child forked without exec shares its parent's lock descriptions,
// so a view must be released on one side of a fork only. OFD locks need
// Linux 3.15 or later.
//
// Files: flock on the descriptor stands in for Win32 sharing modes. flock
// locks belong to the open file description too, so two opens in one
// process conflict just as two processes do.

#include "frame/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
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

const off_t kGateByte = 0;
const off_t kLiveByte = 1;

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

class GateLock {
 public:
  explicit GateLock(int fd)
      : fd_(fd), held_(LockByte(fd, F_OFD_SETLKW, F_WRLCK, kGateByte)) {}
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

// "/kelvo.<euid>.<name>" with every byte outside [A-Za-z0-9._-] written as
// %XX: injective, free of '/', and the same in every process of the user.
bool SectionObjectName(const std::string& name, std::string* pObject) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string object = "/kelvo." + std::to_string(geteuid()) + ".";
  for (unsigned char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (plain) {
      object += char(c);
    } else {
      object += '%';
      object += kDigits[c >> 4];
      object += kDigits[c & 15];
    }
    if (object.size() - 1 > NAME_MAX) return false;
  }
  *pObject = std::move(object);
  return true;
}

// Whether `object` still names the memory behind `fd`: a releaser may have
// unlinked it, and someone may have created a new one, since we opened it.
bool NameRefersTo(const std::string& object, int fd) {
  UniqueFd named(RetryOnEintr(
      [&] { return ::shm_open(object.c_str(), O_RDONLY | O_CLOEXEC, 0); }));
  if (!named.valid()) return false;
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::fstat(named.get(), &b) == 0 && SameInode(a, b);
}

// Call with the gate held.
void Remove(const std::string& object, int fd) {
  // Emptying first frees the memory even if a stray descriptor survives.
  RetryOnEintr([&] { return ::ftruncate(fd, 0); });
  if (NameRefersTo(object, fd)) ::shm_unlink(object.c_str());
}

class PosixSectionView final : public SectionView {
 public:
  PosixSectionView(std::string object, UniqueFd fd, void* base, std::size_t size)
      : object_(std::move(object)),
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
    GateLock gate(fd_.get());
    ::munmap(base_, size_);
    LockByte(fd_.get(), F_OFD_SETLK, F_UNLCK, kLiveByte);
    bool live = true;
    if (gate.held() && ProbeLive(fd_.get(), &live) && !live &&
        NameRefersTo(object_, fd_.get()))
      ::shm_unlink(object_.c_str());
  }

  PosixSectionView(const PosixSectionView&) = delete;
  PosixSectionView& operator=(const PosixSectionView&) = delete;

  void* base() const override { return base_; }
  std::size_t size() const override { return size_; }

 private:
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

// Attaches to a live section; call with the gate held.
std::unique_ptr<SectionView> Attach(std::string object, UniqueFd fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_size <= 0 ||
      uint64_t(st.st_size) > std::numeric_limits<std::size_t>::max())
    return nullptr;
  std::size_t size = std::size_t(st.st_size);
  if (!LockByte(fd.get(), F_OFD_SETLK, F_RDLCK, kLiveByte)) return nullptr;
  void* base = MapShared(fd.get(), size);
  if (base == nullptr) {
    LockByte(fd.get(), F_OFD_SETLK, F_UNLCK, kLiveByte);
    return nullptr;
  }
  return std::unique_ptr<SectionView>(
      new PosixSectionView(std::move(object), std::move(fd), base, size));
}

// Turns a stale or brand-new object into a fresh section; call with the gate
// held. Nothing is visible to others until the liveness byte is taken, so a
// creator that dies anywhere in here leaves a stale object behind.
std::unique_ptr<SectionView> Build(std::string object, UniqueFd fd,
                                   uint32_t size, const SectionFill* fill) {
  if (RetryOnEintr([&] { return ::ftruncate(fd.get(), 0); }) != 0) {
    Remove(object, fd.get());
    return nullptr;
  }
  // Reserving the pages now turns a full /dev/shm into a failure here
  // instead of a SIGBUS on first touch.
  int error;
  do {
    error = ::posix_fallocate(fd.get(), 0, off_t(size));
  } while (error == EINTR);
  void* base = error == 0 ? MapShared(fd.get(), size) : nullptr;
  if (base == nullptr) {
    Remove(object, fd.get());
    return nullptr;
  }
  bool filled = true;
  if (fill && *fill) {
    try {
      filled = (*fill)(base, size);
    } catch (...) {
      ::munmap(base, size);
      Remove(object, fd.get());
      throw;
    }
  }
  if (!filled || !LockByte(fd.get(), F_OFD_SETLK, F_RDLCK, kLiveByte)) {
    ::munmap(base, size);
    Remove(object, fd.get());
    return nullptr;
  }
  return std::unique_ptr<SectionView>(
      new PosixSectionView(std::move(object), std::move(fd), base, size));
}

std::unique_ptr<SectionView> Acquire(const std::string& name, bool create,
                                     uint32_t size, const SectionFill* fill,
                                     bool* pCreated) {
  if (pCreated) *pCreated = false;
  std::string object;
  if (!SectionObjectName(name, &object)) return nullptr;
  if (create && size == 0) return nullptr;
  // Each retry means another process removed or replaced the object between
  // our shm_open and our gate, i.e. made progress; the bound only guards
  // against a pathological storm.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
    UniqueFd fd(RetryOnEintr([&] { return ::shm_open(object.c_str(), flags, 0600); }));
    if (!fd.valid()) return nullptr;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != geteuid()) return nullptr;
    // The umask may have taken bits our other processes need.
    if ((st.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return nullptr;

    GateLock gate(fd.get());
    if (!gate.held()) return nullptr;
    if (!NameRefersTo(object, fd.get())) continue;
    bool live = false;
    if (!ProbeLive(fd.get(), &live)) return nullptr;
    if (live) return Attach(std::move(object), std::move(fd));
    if (!create) {
      // Stale: its last holder is gone. Removing it spares the next creator
      // the reset and keeps /dev/shm clean.
      Remove(object, fd.get());
      return nullptr;
    }
    std::unique_ptr<SectionView> view = Build(std::move(object), std::move(fd), size, fill);
    if (view && pCreated) *pCreated = true;
    return view;
  }
  return nullptr;
}

// Removes this user's stale objects of any name. A holder that was killed
// leaves its object behind, and a record area's name is never used again
// once its file is saved anew, so without this the memory would stay taken
// until reboot. Gates are only tried, never waited for: a busy gate belongs
// to someone making progress on that object.
void SweepStaleSections() {
  const std::string prefix = "kelvo." + std::to_string(geteuid()) + ".";
  DIR* dir = ::opendir("/dev/shm");
  if (dir == nullptr) return;
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    std::string object = std::string("/") + entry->d_name;
    UniqueFd fd(RetryOnEintr(
        [&] { return ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0); }));
    struct stat st;
    // An empty object is a creator between its shm_open and its gate: it
    // holds no memory, and the creator's own checks deal with it.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() ||
        st.st_size == 0) {
      continue;
    }
    if (!LockByte(fd.get(), F_OFD_SETLK, F_WRLCK, kGateByte)) continue;
    bool live = true;
    if (NameRefersTo(object, fd.get()) && ProbeLive(fd.get(), &live) && !live) {
      Remove(object, fd.get());
    }
    LockByte(fd.get(), F_OFD_SETLK, F_UNLCK, kGateByte);
  }
  ::closedir(dir);
}

}  // namespace

// ---- Interface -----------------------------------------------------------------

std::unique_ptr<SectionView> CreateSection(const std::string& name, uint32_t size,
                                           const SectionFill& fill, bool* pCreated) {
  SweepStaleSections();
  return Acquire(name, true, size, &fill, pCreated);
}

std::unique_ptr<SectionView> OpenSection(const std::string& name) {
  return Acquire(name, false, 0, nullptr, nullptr);
}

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

// ---- Processes -------------------------------------------------------------------
//
// The id is cached, for writers ask for it on every field write, and
// refreshed in a forked child, which would otherwise write under its
// parent's id and be taken for dead when the parent ends.

namespace {

std::atomic<uint32_t> g_processId{0};

void RefreshProcessId() {
  g_processId.store(static_cast<uint32_t>(::getpid()), std::memory_order_relaxed);
}

}  // namespace

uint32_t CurrentProcessId() {
  uint32_t id = g_processId.load(std::memory_order_relaxed);
  if (id != 0) return id;
  static const int registered = ::pthread_atfork(nullptr, nullptr, RefreshProcessId);
  static_cast<void>(registered);
  RefreshProcessId();
  return g_processId.load(std::memory_order_relaxed);
}

bool ProcessAlive(uint32_t id) {
  if (id == 0 || id > uint32_t(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(pid_t(id), 0) != 0 && errno == ESRCH) return false;
  // A killed process stays a zombie until its parent reaps it; it holds
  // nothing any more. Its state is the letter after the ") " that closes
  // the command name in /proc/<id>/stat.
  UniqueFd fd(RetryOnEintr([&] {
    return ::open(("/proc/" + std::to_string(id) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  }));
  if (!fd.valid()) return true;
  char text[512];
  ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), text, sizeof text - 1); });
  if (n <= 0) return true;
  text[n] = 0;
  const char* close = std::strrchr(text, ')');
  if (close == nullptr || close[1] != ' ') return true;
  return close[2] != 'Z' && close[2] != 'X';
}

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
