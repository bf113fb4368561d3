// What a new file renamed over a target must take over to keep what the
// file's users rely on: one name, the owner and group, extended attributes
// (ACLs included), and no mount of its own.
#include "frame/platform/posix/posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvo {
namespace platform {
namespace posix {

namespace {

bool ListXattrs(int fd, std::vector<std::string>* pNames) {
  pNames->clear();
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n < 0) return errno == ENOTSUP;  // no extended attributes here at all
    std::string buf(std::size_t(n), '\0');
    if (n > 0) n = ::flistxattr(fd, &buf[0], buf.size());
    if (n < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (n < 0) return false;
    for (std::size_t at = 0; at < std::size_t(n);) {
      std::size_t end = buf.find('\0', at);
      if (end == std::string::npos) end = std::size_t(n);
      if (end > at) pNames->push_back(buf.substr(at, end - at));
      at = end + 1;
    }
    return true;
  }
  return false;
}

bool GetXattr(int fd, const std::string& name, std::string* pValue) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (n < 0) return false;
    pValue->assign(std::size_t(n), '\0');
    if (n > 0) n = ::fgetxattr(fd, name.c_str(), &(*pValue)[0], pValue->size());
    if (n >= 0) {
      pValue->resize(std::size_t(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

// Makes the extended attributes of `to` (ACLs included) those of `from`.
// False when one cannot be carried over.
bool CopyXattrs(int from, int to) {
  std::vector<std::string> names, present;
  if (!ListXattrs(from, &names) || !ListXattrs(to, &present)) return false;
  for (const std::string& name : present) {
    // Inherited from the directory (a default ACL) but not on the old file.
    if (std::find(names.begin(), names.end(), name) == names.end() &&
        ::fremovexattr(to, name.c_str()) != 0) {
      return false;
    }
  }
  for (const std::string& name : names) {
    std::string value, current;
    if (!GetXattr(from, name, &value)) return false;
    // A label the system gave the new file already (security.*) may not be
    // ours to set, but then it need not be.
    if (GetXattr(to, name, &current) && current == value) continue;
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  return true;
}

// A file mounted on its own (a bind-mounted file): no rename replaces it.
bool IsMountPoint(const Target& t) {
  if (t.st.st_dev != t.dirSt.st_dev) return true;
  struct statx file = {}, dir = {};
  if (::statx(t.file.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &file) != 0) return false;
  if ((file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
      (file.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    return true;
  }
  return ::statx(t.dir.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &dir) == 0 &&
         (file.stx_mask & dir.stx_mask & STATX_MNT_ID) && file.stx_mnt_id != dir.stx_mnt_id;
}

}  // namespace

// Whether a new file renamed over the target keeps what matters: only one
// name to replace, a rename the directory allows, and the owner, group and
// extended attributes carried over to `temp` (done here). The mode is set
// at commit and checked there.
bool CarryOver(const Target& t, int temp) {
  if (!t.exists) return true;
  if (t.st.st_nlink != 1 || IsMountPoint(t)) return false;
  // A sticky directory lets only the file's or the directory's owner
  // rename over the file.
  uid_t me = ::geteuid();
  if ((t.dirSt.st_mode & S_ISVTX) && me != 0 && t.st.st_uid != me && t.dirSt.st_uid != me) {
    return false;
  }
  struct stat own;
  if (::fstat(temp, &own) != 0) return false;
  if ((own.st_uid != t.st.st_uid || own.st_gid != t.st.st_gid) &&
      ::fchown(temp, t.st.st_uid, t.st.st_gid) != 0) {
    return false;
  }
  return CopyXattrs(t.file.get(), temp);
}

}  // namespace posix

}  // namespace platform
}  // namespace kelvo
