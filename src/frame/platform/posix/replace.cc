// Replacing a file: a new file renamed over the target where that keeps
// everything its users rely on, a rewrite in place where it would not.
#include "frame/platform/posix/posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

namespace kelvo {
namespace platform {
namespace posix {

// A save either writes a new file beside the target and renames it over the
// target, or, where a rename would lose something the file's users rely on,
// rewrites the target itself. See CreateReplacement in platform.h for when
// each is taken and what each promises after a crash.

namespace {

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

}  // namespace

}  // namespace posix

using namespace posix;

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

}  // namespace platform
}  // namespace kelvo
