// Locks: single-byte OFD locks beside the flock that readers and writers
// share a file by, and the protocol that readers and rewriters in place
// keep through them.
#include "frame/platform/posix/posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>

namespace kelvo {
namespace platform {
namespace posix {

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

bool LockFile(int fd, int operation) {
  return RetryOnEintr([&] { return ::flock(fd, operation | LOCK_NB); }) == 0;
}

namespace {

void PauseMs(int ms) {
  timespec pause = {ms / 1000, long(ms % 1000) * 1000000};
  ::nanosleep(&pause, nullptr);
}

// ---- Readers and rewrites in place ----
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
// still kept apart by their copies of the old content (rewrite.cc); rewriters of
// two users at the same moment are not.
const int kYieldMs = 500;  // a rewriter lets waiting readers in

bool RewriteAnnounced(int fd) { return ByteLockedByOthers(fd, F_RDLCK, kIntentByte); }

}  // namespace

// A reader's shared flock. While a rewrite is announced it waits, at most
// kRewriteWaitMs, then fails; an exclusive flock with no rewrite announced is
// a reader's (or an exclusive open's), waited for kForeignLockWaitMs, and then
// the file is read without the lock.
bool LockForReading(int fd) {
  const int64_t start = MonotonicMs();
  bool waiting = false, ok = false;
  for (;;) {
    if (!RewriteAnnounced(fd)) {
      if (LockFile(fd, LOCK_SH)) {
        ok = true;
        break;
      }
      if (errno != EWOULDBLOCK) break;
      if (!RewriteAnnounced(fd) && MonotonicMs() - start >= kForeignLockWaitMs) {
        ok = true;
        break;
      }
    }
    if (MonotonicMs() - start >= kRewriteWaitMs) {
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

RewriteLock::RewriteLock(int fd) : fd_(fd) {
  int64_t start = MonotonicMs();
  while (ByteLockedByOthers(fd, F_WRLCK, kWaitByte) && MonotonicMs() - start < kYieldMs) PauseMs(1);
  start = MonotonicMs();
  while (!(intent_ = SetByteLock(fd, F_WRLCK, kIntentByte))) {
    if (errno != EAGAIN && errno != EACCES) return;
    const int64_t waited = MonotonicMs() - start;
    if (ConflictingLock(fd, F_WRLCK, kIntentByte) == F_RDLCK && waited >= kReaderLockWaitMs) {
      passed_ = true;
      return;
    }
    if (waited >= kRewriteWaitMs) return;
    PauseMs(2);
  }
}

RewriteLock::~RewriteLock() {
  if (excluded_) ::flock(fd_, LOCK_UN);
  if (intent_) SetByteLock(fd_, F_UNLCK, kIntentByte);
}

void RewriteLock::Exclude() {
  const int64_t start = MonotonicMs();
  while (!excluded_ && !(excluded_ = LockFile(fd_, LOCK_EX))) {
    if (errno != EWOULDBLOCK || MonotonicMs() - start >= kReaderLockWaitMs) return;
    PauseMs(1);
  }
}

}  // namespace posix

}  // namespace platform
}  // namespace kelvo
