// Named shared sections: files in the user's own directory, mapped shared,
// whose lifetime the locks on them keep.
#include "frame/platform/posix/posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

namespace kelvo {
namespace platform {
namespace posix {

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
// library loaded and the listing compiled in) must change nothing. Each sweep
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

namespace {

std::mutex g_rootMutex;
std::string g_rootOverride;  // the test seam's; empty: /dev/shm

}  // namespace

std::string SectionRoot() {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  return g_rootOverride.empty() ? std::string("/dev/shm") : g_rootOverride;
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

}  // namespace posix

using namespace posix;

std::unique_ptr<SectionView> AcquireSection(const std::string& name, bool create,
                                            uint32_t size, const SectionFill* fill,
                                            bool* pCreated) {
  std::string object;
  if (!SectionObjectName(name, &object)) return nullptr;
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

std::string SectionDirectory() { return SectionRoot() + "/" + UserDirectoryName(); }

namespace sectionseam {

void SetRoot(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  g_rootOverride = dir;
}

}  // namespace sectionseam

}  // namespace platform
}  // namespace kelvo
