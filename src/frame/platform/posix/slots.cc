// Names beside the target of a save: the slots where new files are written
// before they are renamed over it, found again by whoever saves or opens
// the file next.
#include "frame/platform/posix/posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace kelvo {
namespace platform {
namespace posix {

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
    Checksum hash;
    hash.Add(base.data(), base.size());
    name.append(base, 0, room - 17);
    name += '~';
    name += Hex(hash.value(), 16);
  }
  return name + suffix;
}

namespace {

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

}  // namespace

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

}  // namespace posix

}  // namespace platform
}  // namespace kelvo
