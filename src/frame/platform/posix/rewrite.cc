// Rewriting a file in place, where no rename can replace it faithfully:
// the old content is first copied aside, in a place only this user
// controls, and put back after a failed rewrite or, by the next save or
// open, after a killed one.
#include "frame/platform/posix/posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace kelvo {
namespace platform {
namespace posix {

namespace {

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

// The old content, kept while the file is rewritten, in a place only this
// user controls: beside the file when its directory is the user's alone,
// else in the user's own directory under /var/tmp (which outlives a
// reboot). Its maker keeps kUndoLiveByte write-locked until it is done, so
// a copy found unlocked is a killed rewrite's, and a complete one is put
// back. Nothing in it is taken on trust: not its place (another user can
// plant anything beside a file of theirs, or put a name in a shared
// directory first), not its owner, not its mode. So a copy is looked for
// only in this user's places, used only when it is this user's own regular
// file with one link, and put back only when it names the file (device,
// inode and the inode's generation) and its bytes match its checksum; the
// file keeps its own mode.
//   "KLVUNDO2", u32 complete, u32 generation, u64 checksum, u64 dev, u64 ino,
//   u64 length, then the bytes
// The mark (complete and checksum) is written once the bytes are synced. A
// generation of 0 is none known (earlier builds wrote 0 there).
const char kUndoMagic[8] = {'K', 'L', 'V', 'U', 'N', 'D', 'O', '2'};
const std::size_t kUndoHeader = 48;
const uint64_t kUndoMarkAt = 8;
const std::size_t kUndoMarkSize = 16;
const off_t kUndoLiveByte = 0;

struct UndoHeader {
  uint32_t complete = 0, generation = 0;
  uint64_t checksum = 0, dev = 0, ino = 0, length = 0;
};

// The number a file system draws for each new inode (ext4, XFS, Btrfs), so
// that a file that was merely given a freed inode number, which comes soon,
// is told from the file that had it; 0 where none is told.
uint32_t InodeGeneration(int fd) {
#ifdef FS_IOC_GETVERSION
  long generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) return uint32_t(generation);
#endif
  return 0;
}

void EncodeUndo(const UndoHeader& h, char* out) {
  std::memset(out, 0, kUndoHeader);
  std::memcpy(out, kUndoMagic, 8);
  std::memcpy(out + 8, &h.complete, 4);
  std::memcpy(out + 12, &h.generation, 4);
  std::memcpy(out + 16, &h.checksum, 8);
  std::memcpy(out + 24, &h.dev, 8);
  std::memcpy(out + 32, &h.ino, 8);
  std::memcpy(out + 40, &h.length, 8);
}

bool DecodeUndo(const char* in, UndoHeader* h) {
  if (std::memcmp(in, kUndoMagic, 8) != 0) return false;
  std::memcpy(&h->complete, in + 8, 4);
  std::memcpy(&h->generation, in + 12, 4);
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

// The copy's name beside the file, which only the file's name gives.
std::string UndoSideName(const Target& t) { return SideName(t.base, ".kelvo-undo"); }

// Where the copy of `t` goes, best first: beside the file, and the user's
// directory under /var/tmp (made when absent and `make` is set).
std::vector<UndoPlace> UndoPlaces(const Target& t, bool make) {
  std::vector<UndoPlace> places;
  if (t.located && OwnDirectory(t.dirSt)) {
    UniqueFd dir(RetryOnEintr([&] { return ::fcntl(t.dir.get(), F_DUPFD_CLOEXEC, 0); }));
    places.push_back(UndoPlace{std::move(dir), UndoSideName(t)});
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
  if (st.st_size < off_t(kUndoHeader) || !ReadAllAt(fd, header, sizeof header, 0) ||
      !DecodeUndo(header, h) || h->complete != 1 || h->dev != uint64_t(t.st.st_dev) ||
      h->ino != uint64_t(t.st.st_ino)) {
    return false;
  }
  const uint32_t generation = h->generation != 0 ? InodeGeneration(t.file.get()) : 0;
  return generation == 0 || generation == h->generation;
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
    h.generation = InodeGeneration(t.file.get());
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

}  // namespace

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
  if (::fstatat(t.dir.get(), UndoSideName(t).c_str(), &st,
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

}  // namespace posix

using namespace posix;

namespace replaceseam {

void SetUndoRoot(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_undoRootMutex);
  g_undoRoot = dir;
}

}  // namespace replaceseam

}  // namespace platform
}  // namespace kelvo
