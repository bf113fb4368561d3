// Files: opening one under the sharing rules, reading and writing it, its
// attributes; and the fault seam's acting half, which every room that
// writes a file counts its failable steps through.
#include "frame/platform/posix/posix.h"

#include "frame/platform/fault_seam.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

namespace kelvo {
namespace platform {
namespace posix {

namespace {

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

}  // namespace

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

// ---- Files ---------------------------------------------------------------------

PosixFile::PosixFile(UniqueFd fd, const std::string& role)
    : fd_(std::move(fd)), steps_(role) {}

bool PosixFile::Read(void* buf, std::size_t n, std::size_t* pGot) {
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

bool PosixFile::Write(const void* buf, std::size_t n) {
  if (InjectFault(steps_.write.c_str())) return false;
  if (!FitsOffset(position_) || !FitsOffset(position_ + n) || position_ + n < n)
    return false;
  if (!WriteAllAt(fd_.get(), buf, n, position_)) return false;
  position_ += n;
  return true;
}

bool PosixFile::Seek(uint64_t pos) {
  if (!FitsOffset(pos)) return false;
  position_ = pos;
  return true;
}

bool PosixFile::Length(uint64_t* pLength) {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return false;
  *pLength = uint64_t(st.st_size);
  return true;
}

bool PosixFile::SetLength(uint64_t length) {
  if (InjectFault(steps_.truncate.c_str())) return false;
  if (!FitsOffset(length)) return false;
  return RetryOnEintr([&] { return ::ftruncate(fd_.get(), off_t(length)); }) == 0;
}

bool PosixFile::Sync() {
  if (InjectFault(steps_.sync.c_str())) return false;
  return RetryOnEintr([&] { return ::fsync(fd_.get()); }) == 0;
}

namespace {

bool StampOf(const struct stat& st, FileStamp* pStamp) {
  if (st.st_ctim.tv_sec < 0) return false;
  pStamp->device = uint64_t(st.st_dev);
  pStamp->inode = uint64_t(st.st_ino);
  pStamp->changeNs = uint64_t(st.st_ctim.tv_sec) * 1000000000u + uint64_t(st.st_ctim.tv_nsec);
  pStamp->length = uint64_t(st.st_size);
  return true;
}

}  // namespace

bool PosixFile::Stamp(FileStamp* pStamp) {
  struct stat st;
  return ::fstat(fd_.get(), &st) == 0 && StampOf(st, pStamp);
}

}  // namespace posix

using namespace posix;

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

bool SameFile(const std::string& a, const std::string& b) {
  if (!UsablePath(a) || !UsablePath(b)) return false;
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && SameInode(sa, sb);
}

bool PathStamp(const std::string& path, FileStamp* pStamp) {
  struct stat st;
  return UsablePath(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         StampOf(st, pStamp);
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

}  // namespace platform
}  // namespace kelvo
