// Directories of the user's own, under roots that every user may write:
// sections and the writer registry live in one under /dev/shm, copies of
// old content in one under /var/tmp.
#include "frame/platform/posix/posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kelvo {
namespace platform {
namespace posix {

// <root>/kelvo-<euid>: where nobody else can create, rename or link a name.

std::string UserDirectoryName() { return "kelvo-" + std::to_string(::geteuid()); }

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

}  // namespace posix

}  // namespace platform
}  // namespace kelvo
