// The target of a save: the file a path names, found one component at a
// time under the rule for links, and never on a file system that holds no
// files.
#include "frame/platform/posix/posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

namespace kelvo {
namespace platform {
namespace posix {

namespace {

// ---- Links and the kernel's protection rules ----

bool StickyWorldWritable(const struct stat& dir) {
  return (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

// The rule of fs.protected_symlinks, applied whatever the system's setting:
// in a sticky world-writable directory, only a link of our own or of the
// directory's owner is followed.
bool MayFollowLink(const struct stat& dir, const struct stat& link) {
  return !StickyWorldWritable(dir) || link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

// The rule of fs.protected_regular: there, a file that neither we nor the
// directory's owner own is not written by a create-or-replace.
bool MayReplaceFile(const struct stat& dir, const struct stat& file) {
  return !StickyWorldWritable(dir) || file.st_uid == ::geteuid() || file.st_uid == dir.st_uid;
}

UniqueFd OpenDirectory(int at, const char* path) {
  UniqueFd fd(RetryOnEintr(
      [&] { return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  // A directory we may search but not list still holds files we can save.
  if (!fd.valid() && errno == EACCES) {
    fd = UniqueFd(RetryOnEintr(
        [&] { return ::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  }
  return fd;
}

// ---- Paths ----
//
// The kernel applies fs.protected_symlinks (when it is set at all) to the
// last component of a path only: another user's link to a directory in /tmp
// would take a save of /tmp/link/x anywhere. So a save's path is walked one
// component at a time, each opened without following links (O_PATH |
// O_NOFOLLOW), and every link met on the way, in a directory or at the end
// or inside what another link holds, passes the same rule before its text is
// walked in turn. ".." is the kernel's, from wherever the walk stands, as it
// is for the kernel after a link.

std::vector<std::string> PathComponents(const std::string& path) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

class PathWalk {
 public:
  // Walks every component of `path` but the last, from *pDir (the working
  // directory when it holds none; the root for an absolute path), and
  // leaves in *pDir the directory that holds the last component, named in
  // *pLast. False (errno set) when a component is missing, is no directory,
  // or is a link that may not be followed.
  bool ToParent(const std::string& path, UniqueFd* pDir, std::string* pLast) {
    std::vector<std::string> parts = PathComponents(path);
    if (!UsablePath(path) || parts.empty() || path.back() == '/' || parts.back() == "." ||
        parts.back() == "..") {
      errno = path.empty() ? ENOENT : EISDIR;
      return false;
    }
    *pLast = parts.back();
    parts.pop_back();
    UniqueFd dir;
    if (path[0] == '/' || !pDir->valid()) {
      dir = OpenPathFd(AT_FDCWD, path[0] == '/' ? "/" : ".");
    } else {
      dir = UniqueFd(RetryOnEintr([&] { return ::fcntl(pDir->get(), F_DUPFD_CLOEXEC, 0); }));
    }
    std::vector<std::string> pending(parts.rbegin(), parts.rend());  // a stack
    while (dir.valid() && !pending.empty()) {
      std::string part = std::move(pending.back());
      pending.pop_back();
      if (part == ".") continue;
      // A directory is asked for as one, so that an automount point there
      // is mounted; a link is then opened as itself.
      UniqueFd next(RetryOnEintr([&] {
        return ::openat(dir.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
      }));
      if (!next.valid() && errno == ENOTDIR) next = OpenPathFd(dir.get(), part.c_str());
      struct stat st;
      if (!next.valid() || ::fstat(next.get(), &st) != 0) return false;
      if (S_ISDIR(st.st_mode)) {
        dir = std::move(next);
        continue;
      }
      if (!S_ISLNK(st.st_mode)) {
        errno = ENOTDIR;
        return false;
      }
      std::string text;
      if (!Follow(dir.get(), next.get(), st, &text)) return false;
      if (text[0] == '/') dir = OpenPathFd(AT_FDCWD, "/");
      std::vector<std::string> more = PathComponents(text);
      pending.insert(pending.end(), more.rbegin(), more.rend());
    }
    if (!dir.valid()) return false;
    *pDir = std::move(dir);
    return true;
  }

  // The text of the link `link` (opened by OpenPathFd, with its stat in
  // `st`) in directory `dir`, when the rule lets us follow it.
  bool Follow(int dir, int link, const struct stat& st, std::string* pText) {
    struct stat dirSt;
    if (::fstat(dir, &dirSt) != 0) return false;
    const int kMaxLinks = 40;  // the kernel's own limit
    if (++hops_ > kMaxLinks || !MayFollowLink(dirSt, st)) {
      errno = hops_ > kMaxLinks ? ELOOP : EACCES;
      return false;
    }
    std::string buf(PATH_MAX + 1, '\0');
    ssize_t n = ::readlinkat(link, "", &buf[0], buf.size());
    if (n <= 0 || std::size_t(n) >= buf.size()) {
      if (n == 0) errno = ENOENT;
      return false;
    }
    buf.resize(std::size_t(n));
    *pText = std::move(buf);
    planted_ = planted_ || StickyWorldWritable(dirSt);
    return true;
  }

  // Whether a link was followed in a directory others may write.
  bool planted() const { return planted_; }

  // `name` in `dir` itself, never what a link there names.
  static UniqueFd OpenPathFd(int dir, const char* name) {
    return UniqueFd(RetryOnEintr(
        [&] { return ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
  }

 private:
  int hops_ = 0;
  bool planted_ = false;
};

}  // namespace

// ---- File systems that hold no files ----
//
// procfs, sysfs and their kin show their entries as regular files, take
// writes as commands and refuse renames, so a save there would fall back to
// rewriting "in place" whatever the entry stands for. Nothing is written on
// them, and nothing read from them is taken for a database. (devtmpfs is a
// tmpfs to fstatfs; what lives there is devices, refused as not regular.)
bool OnPseudoFileSystem(int fd) {
  static const unsigned long kMagics[] = {
      0x9fa0,      // procfs
      0x62656572,  // sysfs
      0x27e0eb,    // cgroup
      0x63677270,  // cgroup2
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0xf97cff8c,  // selinuxfs
      0x43415d53,  // smackfs
      0x6165676c,  // pstore
      0xcafe4a11,  // bpffs
      0x62656570,  // configfs
      0xde5e81e4,  // efivarfs
      0x1cd1,      // devpts
      0x65735543,  // fusectl
      0x42494e4d,  // binfmt_misc
      0x6e736673,  // nsfs
      0x19800202,  // mqueue
  };
  struct statfs fsInfo;
  if (RetryOnEintr([&] { return ::fstatfs(fd, &fsInfo); }) != 0) return false;
  for (unsigned long magic : kMagics) {
    if ((unsigned long)(fsInfo.f_type) == magic) return true;
  }
  return false;
}

// ---- The target of a save ----

namespace {

// The directory `at` opened for syncing where we may read it.
UniqueFd ReopenDirectory(const UniqueFd& at) {
  UniqueFd dir = OpenDirectory(at.get(), ".");
  if (dir.valid()) return dir;
  return UniqueFd(RetryOnEintr([&] { return ::fcntl(at.get(), F_DUPFD_CLOEXEC, 0); }));
}

}  // namespace

// Opens the file `path` names for a save or copy (`create`: a missing file,
// or one a dangling link names, is to be made) or for a clean-up, walking the
// path as above. Where a followed link lived in a sticky world-writable
// directory, a dangling link is not followed at all. False when the target
// may not or cannot be written.
bool OpenTarget(const std::string& path, bool create, Target* t) {
  PathWalk walk;
  UniqueFd dir;
  std::string name;
  if (!walk.ToParent(path, &dir, &name)) return false;
  for (bool followed = false;; followed = true) {
    struct stat dirSt, entry;
    if (::fstat(dir.get(), &dirSt) != 0) return false;
    if (OnPseudoFileSystem(dir.get())) {
      errno = EACCES;
      return false;
    }
    UniqueFd node = PathWalk::OpenPathFd(dir.get(), name.c_str());
    if (!node.valid()) {
      if (errno != ENOENT || (followed && (!create || walk.planted()))) return false;
      t->dir = ReopenDirectory(dir);
      t->dirSt = dirSt;
      t->base = std::move(name);
      t->located = true;
      if (!followed) return true;  // a new file, made by the rename
      // What a link names: made now, so that the link keeps naming it.
      t->file = UniqueFd(RetryOnEintr([&] {
        return ::openat(t->dir.get(), t->base.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | kFileFlags, 0666);
      }));
      t->created = t->file.valid() && ::fstat(t->file.get(), &t->st) == 0;
      return t->created;
    }
    if (::fstat(node.get(), &entry) != 0) return false;
    if (!S_ISLNK(entry.st_mode)) {
      if (!S_ISREG(entry.st_mode) || !MayReplaceFile(dirSt, entry)) {
        errno = EACCES;
        return false;
      }
      t->file = UniqueFd(RetryOnEintr([&] {
        return ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | kFileFlags);
      }));
      if (!t->file.valid() || ::fstat(t->file.get(), &t->st) != 0 || !SameInode(t->st, entry) ||
          OnPseudoFileSystem(t->file.get())) {
        return false;
      }
      t->dir = ReopenDirectory(dir);
      t->dirSt = dirSt;
      t->base = std::move(name);
      t->exists = true;
      t->located = true;
      return true;
    }
    // The link's text from its own directory, walked like the path.
    std::string text;
    if (!walk.Follow(dir.get(), node.get(), entry, &text) || !walk.ToParent(text, &dir, &name)) {
      return false;
    }
  }
}

}  // namespace posix

}  // namespace platform
}  // namespace kelvo
