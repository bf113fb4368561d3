// Why an open or a save failed, as far as a caller can tell from outside the
// library (see kelvo.hpp). The C interface answers 0 and no more; once it
// has, kelvo::Database and kelvo::Builder look at what any process may look
// at: the path and its directories, the file's kind, permissions and lock,
// its first and last bytes, and the user's section directory. Each cause
// comes with what to do next.
#ifndef KELVO_DIAGNOSE_HPP_
#define KELVO_DIAGNOSE_HPP_

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include "error.hpp"

namespace kelvo {
namespace detail {

struct Diagnosis {
  Reason reason = Reason::refused;
  std::string why;  // the cause, then what to do
  // Nothing outside the library tells why: the file passes every look
  // from outside (a tool that reads the whole file may tell more).
  bool unexplained = false;
};

namespace diagnose {

inline std::string Octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777u);
  return text;
}

// "owner uid 0, mode 0600": what decides who may use a file or directory.
inline std::string Owner(const struct stat& st) {
  return "owner uid " + std::to_string(st.st_uid) + ", mode " + Octal(unsigned(st.st_mode));
}

inline std::string User() {
#ifdef _WIN32
  return "this user";
#else
  return "this user (uid " + std::to_string(::geteuid()) + ")";
#endif
}

// The directory a path's last component lies in ("." for a bare name).
inline std::string Parent(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
#ifdef _WIN32
  std::size_t back = path.find_last_of('\\');
  if (back != std::string::npos && (slash == std::string::npos || back > slash)) slash = back;
#endif
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

inline const char* KindOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "a directory";
#ifdef S_ISFIFO
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
#endif
#ifdef S_ISSOCK
  if (S_ISSOCK(st.st_mode)) return "a socket";
#endif
  if (S_ISCHR(st.st_mode)) return "a device";
#ifdef S_ISBLK
  if (S_ISBLK(st.st_mode)) return "a device";
#endif
  return nullptr;  // a regular file
}

// Why stat(path) failed with `error`: which directory is missing or shut.
inline Diagnosis PathFault(const std::string& path, int error) {
  const std::string parent = Parent(path);
  struct stat st;
  switch (error) {
    case ENOENT:
      if (::stat(parent.c_str(), &st) != 0) {
        if (errno == ENOENT) {
          return {Reason::not_found,
                  "no such file: its directory " + parent + " does not exist either; check the path"};
        }
        return PathFault(parent, errno);
      }
      return {Reason::not_found, "no such file; check the path"};
    case ENOTDIR:
      return {Reason::not_found, "no such file: a part of the path is a file, not a directory"};
    case EACCES: {
      // The first directory on the way that may not be entered.
      for (std::size_t at = path.find('/', 1); at != std::string::npos;
           at = path.find('/', at + 1)) {
        const std::string dir = path.substr(0, at);
#ifndef _WIN32
        if (::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) != 0) {
          std::string owner = ::stat(dir.c_str(), &st) == 0 ? " (" + Owner(st) + ")" : "";
          return {Reason::permission_denied,
                  "permission denied: " + User() + " may not enter the directory " + dir + owner +
                      "; ask its owner for access, or run as a user who has it"};
        }
#endif
      }
      return {Reason::permission_denied,
              "permission denied: " + User() + " may not enter a directory on the path"};
    }
    default:
      return {Reason::refused, std::strerror(error)};
  }
}

inline std::uint32_t Word(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// The first bytes and the last of a file of `size` bytes (*read: both were
// read), and whether another process holds it locked. False, with errno,
// when it cannot be opened for reading.
inline bool ReadEnds(const std::string& path, std::uint64_t size, unsigned char (&head)[53],
                     unsigned char (&trailer)[8], bool* locked, bool* read) {
  const bool fits = size >= sizeof head + sizeof trailer;
#ifndef _WIN32
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  // A rewrite in place holds the file locked for as long as it writes.
  *locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  *read = fits && ::pread(fd, head, sizeof head, 0) == ssize_t(sizeof head) &&
          ::pread(fd, trailer, sizeof trailer, off_t(size - sizeof trailer)) ==
              ssize_t(sizeof trailer);
  ::close(fd);
#else
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  *locked = false;
  *read = fits && std::fread(head, 1, sizeof head, file) == sizeof head &&
          std::fseek(file, -long(sizeof trailer), SEEK_END) == 0 &&
          std::fread(trailer, 1, sizeof trailer, file) == sizeof trailer;
  std::fclose(file);
#endif
  return true;
}

}  // namespace diagnose

// After a refused open of `path`: the first cause that a look from outside
// finds, in the order a reader meets them.
inline Diagnosis DiagnoseOpen(std::string_view given) {
  using namespace diagnose;
  if (given.empty()) return {Reason::refused, "the path is empty"};
  if (HasZero(given)) return {Reason::refused, "the path holds a zero byte"};
  const std::string path(given);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathFault(path, errno);
  if (const char* kind = KindOf(st)) {
    return {Reason::not_a_file, std::string("it is ") + kind +
                                    ", not a database file; give the path of a saved file"};
  }
  // The header (name, stamp, offsets) and the trailer, whose last word is
  // the file's length.
  unsigned char head[53] = {}, trailer[8] = {};
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  bool locked = false, read = false;
  if (!ReadEnds(path, size, head, trailer, &locked, &read)) {
    if (errno == EACCES || errno == EPERM) {
      return {Reason::permission_denied, "permission denied: " + User() + " may not read it (" +
                                             Owner(st) + "); ask its owner for access"};
    }
    return {Reason::refused, std::string("it cannot be read: ") + std::strerror(errno)};
  }
  if (locked) {
    return {Reason::busy, "another process holds it locked: it is being saved in place; "
                          "try again once the save is done"};
  }
  if (size < sizeof head + sizeof trailer) {
    return {Reason::not_a_database, "it is not a database file: " + std::to_string(size) +
                                        " bytes, fewer than any database file has"};
  }
  if (!read) return {Reason::refused, "it cannot be read to its end"};
  if (Word(trailer + 4) != size) {
    return {Reason::not_a_database,
            "it is not a database file: its last 4 bytes do not give its length (" +
                std::to_string(size) + " bytes), as a database file's do; a file cut short by "
                "a copy or a download that stopped looks like this too"};
  }
  const std::string name = SlotText(reinterpret_cast<const char*>(head), kNameSlot);
  for (unsigned at = 37; at < 53; at += 4) {
    if (Word(head + at) >= size) {
      return {Reason::damaged,
              "it is damaged: its header points past its end; kelvo check " + path +
                  " tells more; save it anew from its source, or use a copy"};
    }
  }
#ifndef _WIN32
  // Every process of a user keeps its shared sections in a directory of
  // the user's own (kelvo.h, convention 8); when another user has taken its
  // path, nothing of this user's can be opened.
  const std::string sections = "/dev/shm/kelvo-" + std::to_string(::geteuid());
  if (::lstat(sections.c_str(), &st) == 0 &&
      (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
    const std::string what = S_ISLNK(st.st_mode)  ? "a symbolic link"
                             : !S_ISDIR(st.st_mode) ? "no directory"
                             : st.st_uid != ::geteuid()
                                 ? "another user's directory (" + Owner(st) + ")"
                                 : "open to other users (mode " + Octal(unsigned(st.st_mode)) + ")";
    return {Reason::sections_unusable,
            "no shared section can be made: " + sections + ", where " + User() +
                " keeps them, is " + what + "; have it removed (its owner or root: rm -r " +
                sections + "), and the next open makes it anew"};
  }
#endif
  return {Reason::refused,
          "the library refuses it, though it looks like a database file (of database " +
              Quote(name) + "): its tables may be damaged (kelvo check " + path +
              " tells), or its records could not be placed in shared memory (another file of "
              "that name saved in the same second is loaded now, or memory ran out)",
          true};
}

// After a refused save to `path`: the same look at the target and its
// directory; `bytes`, when known, is what the file needs on its file system.
inline Diagnosis DiagnoseSave(std::string_view given, std::uint64_t bytes = 0) {
  using namespace diagnose;
  if (given.empty()) return {Reason::refused, "the path is empty"};
  if (HasZero(given)) return {Reason::refused, "the path holds a zero byte"};
  const std::string path(given), parent = Parent(path);
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return PathFault(path, errno);
  if (exists) {
    if (const char* kind = KindOf(st)) {
      return {Reason::not_a_file, std::string("it is ") + kind + ", which a save does not replace"};
    }
  }
  struct stat dir;
  if (::stat(parent.c_str(), &dir) != 0) {
    Diagnosis d = PathFault(parent, errno);
    if (d.reason == Reason::not_found) d.why = "its directory " + parent + " does not exist";
    return d;
  }
  if (!S_ISDIR(dir.st_mode)) {
    return {Reason::not_found, parent + " is not a directory"};
  }
#ifndef _WIN32
  // A save writes a new file beside the old one, or rewrites the old one.
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0 &&
      (!exists || ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)) {
    return {Reason::permission_denied, "permission denied: " + User() +
                                           " may not create files in " + parent + " (" +
                                           Owner(dir) + ")" +
                                           (exists ? " nor write the file" : "")};
  }
  struct statvfs fs;
  if (::statvfs(parent.c_str(), &fs) == 0) {
    if (fs.f_flag & ST_RDONLY) return {Reason::refused, parent + " is on a read-only file system"};
    const std::uint64_t free = std::uint64_t(fs.f_bavail) * fs.f_frsize;
    if (free == 0 || free < bytes) {
      return {Reason::refused, "the file system of " + parent + " is full (" +
                                   std::to_string(free) + " bytes free" +
                                   (bytes ? ", the file needs " + std::to_string(bytes) : "") +
                                   ")"};
    }
  }
#else
  static_cast<void>(bytes);  // no statvfs: the space is not looked at
#endif
  return {Reason::refused,
          "the library refuses it: in a directory where others may create files, a link or "
          "a file of another user on the path is neither followed nor replaced (kelvo.h, "
          "Kelvo_SaveDatabase); or memory ran out",
          true};
}

}  // namespace detail
}  // namespace kelvo

#endif  // KELVO_DIAGNOSE_HPP_
