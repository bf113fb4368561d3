// What the POSIX rooms of the platform layer share: helpers every room
// uses, and what each room offers the others, under the room's name. Only
// the files of this folder include it; the rest of the library sees
// frame/platform.h alone.
//
// Sections: files in a directory of the user's own, mapped shared; why
// there, and how their lifetime is kept, is told in sections.cc.
//
// Files: flock on the descriptor stands in for Win32 sharing modes. flock
// locks belong to the open file description too, so two opens in one
// process conflict just as two processes do. Single-byte OFD locks on the
// same files, which never conflict with flock, coordinate rewrites in place
// with their readers and mark files beside a target that are still in use
// (see locks.cc). Replacing a file relies on Linux: O_PATH,
// /proc/self/fd to open a file we hold again for writing, statx mount ids,
// memfd_create, fallocate, fstatfs magic numbers.
//
// Processes: a classic (per-process) lock per writer in the user's section
// directory tells a live writer from a dead one (see processes.cc).
#ifndef KELVO_FRAME_PLATFORM_POSIX_POSIX_H_
#define KELVO_FRAME_PLATFORM_POSIX_POSIX_H_

#include "frame/platform/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace kelvo {
namespace platform {
namespace posix {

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
inline bool UsablePath(const std::string& path) {
  return !path.empty() && path.find('\0') == std::string::npos;
}

inline bool FitsOffset(uint64_t v) {
  return v <= static_cast<uint64_t>(std::numeric_limits<off_t>::max());
}

// An open file description lock request on one byte: sections and saves
// both coordinate through such bytes.
inline struct flock OneByteLock(short type, off_t byte) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  lock.l_pid = 0;  // required for OFD locks
  return lock;
}

inline bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

inline int64_t MonotonicMs() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const int kFileFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// FNV-1a over a stream of bytes: the checksum of a copy of old content, and
// the hash that shortens a long name beside a file. Its offset basis lacks
// the last digit of FNV's own; copies and names already on disk depend on
// it, so it stays.
class Checksum {
 public:
  void Add(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) hash_ = (hash_ ^ uint8_t(p[i])) * 1099511628211u;
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 1469598103934665603u;
};

// ---- user_dirs.cc: directories of the user's own ---------------------------

std::string UserDirectoryName();

enum class Place { kOk, kAbsent, kRefused };

Place OpenUserDirectory(const std::string& root, bool make, UniqueFd* pDir);

// ---- files.cc: files, whole transfers, the fault seam's acting half ----------

bool InjectFault(const char* step);
bool WriteAllAt(int fd, const void* buf, std::size_t n, uint64_t at);
bool ReadAllAt(int fd, void* buf, std::size_t n, uint64_t at);
bool SyncDirectory(int dir);
bool CountedSyncDirectory(int dir, const char* step);
bool CountedChmod(int fd, mode_t mode, const char* step);
bool CountedTruncate(int fd, uint64_t length, const char* step);

class PosixFile final : public File {
 public:
  // `role` names the file's failable operations for the fault seam.
  PosixFile(UniqueFd fd, const std::string& role);

  bool Read(void* buf, std::size_t n, std::size_t* pGot) override;
  bool Write(const void* buf, std::size_t n) override;
  bool Seek(uint64_t pos) override;
  uint64_t Position() const override { return position_; }
  bool Length(uint64_t* pLength) override;
  bool SetLength(uint64_t length) override;
  bool Sync() override;
  bool Stamp(FileStamp* pStamp) override;

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  FileSteps steps_;
  uint64_t position_ = 0;
};

// ---- paths.cc: the target of a save, found under the path rule --------------

// The file a save or copy is to replace, found the way the kernel finds it,
// under the path rule (paths.cc).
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

bool OnPseudoFileSystem(int fd);
bool OpenTarget(const std::string& path, bool create, Target* t);

// ---- locks.cc: byte-range locks, and how readers and rewriters share a file --

// Open file description (OFD) locks on single bytes of a file, apart from
// the flock that readers and writers share it by, so they never get in a
// reader's way:
//   kIntentByte  see locks.cc;
//   kWaitByte    likewise;
//   kSlotByte    held by whoever still needs a file in a slot beside the
//                target: write-locked by the maker of a new file until it
//                is renamed, read-locked on the old file while a second name
//                for it is kept. The clean-up only looks, never locks.
const off_t kIntentByte = 0;
const off_t kWaitByte = 1;
const off_t kSlotByte = 2;

bool SetByteLock(int fd, short type, off_t byte);
short ConflictingLock(int fd, short type, off_t byte);
bool ByteLockedByOthers(int fd, short type, off_t byte);
bool LockFile(int fd, int operation);
bool LockForReading(int fd);

// Held by a rewriter: the intent, exclusive among rewriters of every user,
// or leave to go on without it where only a reader's lock keeps it off.
// Exclude() then keeps readers out, waiting for them a bounded time.
class RewriteLock {
 public:
  explicit RewriteLock(int fd);
  ~RewriteLock();
  RewriteLock(const RewriteLock&) = delete;
  RewriteLock& operator=(const RewriteLock&) = delete;
  bool held() const { return intent_ || passed_; }

  void Exclude();

 private:
  int fd_;
  bool intent_ = false;
  bool passed_ = false;
  bool excluded_ = false;
};

// ---- slots.cc: names beside the target ------------------------------------------

std::string SideName(const std::string& base, const std::string& suffix);
void SweepSlots(const Target& t);
UniqueFd CreateSlotFile(const Target& t, mode_t mode, std::string* pName);
std::string LinkSlot(const Target& t);

// ---- carry_over.cc: what a new file must take over from the one it replaces --

bool CarryOver(const Target& t, int temp);

inline mode_t ReadOnlyMode(mode_t mode) { return mode & 07777 & ~mode_t(0222); }

// ---- rewrite.cc: rewriting in place, with its copy of the old content -------

bool RewriteInPlace(const Target& t, int staging, uint64_t length);
void RecoverInterruptedRewrite(const Target& t);

// ---- sections.cc: where sections live, their gate and liveness --------------

const off_t kGateByte = 0;
const off_t kLiveByte = 1;

bool LockByte(int fd, int command, short type, off_t byte);
bool ProbeLive(int fd, bool* pLive);
bool TakeGate(int fd, int64_t deadlineMs);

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

std::string SectionRoot();
bool SectionNameOf(const std::string& object, std::string* pName);
bool NameRefersTo(int dir, const std::string& object, int fd);
void Remove(int dir, const std::string& object, int fd);

// ---- sweep.cc: finding and removing stale sections --------------------------

void SweepStaleSections();

}  // namespace posix
}  // namespace platform
}  // namespace kelvo

#endif  // KELVO_FRAME_PLATFORM_POSIX_POSIX_H_
