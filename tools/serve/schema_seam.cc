#include "schema_seam.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>

namespace kelvo_tool {
namespace serve {

namespace {

int64_t Ns(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

std::string SchemaPathBeside(const std::string& databasePath) {
  return databasePath + ".schema.json";
}

Schema Schema::LoadFor(const std::string& databasePath, const std::string& explicitPath) {
  Schema s;
  std::string path = explicitPath;
  if (path.empty()) {
    struct stat st;
    const std::string beside = SchemaPathBeside(databasePath);
    if (::stat(beside.c_str(), &st) == 0) path = beside;
  }
  if (!path.empty()) {
    s.types_ = codec::Types::Load(path);
    s.foundAt_ = path;
  }
  return s;
}

FieldMeta Schema::Meta(std::string_view, uint32_t, uint32_t) const { return FieldMeta(); }

bool WriteFields(DBHandle db, RecordHandle record, const std::vector<FieldBytes>& fields) {
  for (const FieldBytes& f : fields) {
    if (!Kelvo_WriteRecord(db, record, f.id, f.bytes.data(), f.code,
                           static_cast<uint32_t>(f.bytes.size()))) {
      return false;
    }
  }
  return true;
}

bool DatabaseName(DBHandle, const std::string& path, std::string* name) {
  char header[33] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(header, sizeof header)) return false;
  const std::size_t length = strnlen(header, sizeof header);
  if (length == sizeof header) return false;
  *name = std::string(header, length);
  return true;
}

FileIdentity::FileIdentity(DBHandle db, const std::string& path) : db_(db), path_(path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = st.st_size;
  mtimeNs_ = Ns(st.st_mtim);
  ctimeNs_ = Ns(st.st_ctim);
  known_ = true;
}

bool FileIdentity::Same() const {
  struct stat st;
  if (!known_ || ::stat(path_.c_str(), &st) != 0) return false;
  return st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_ &&
         Ns(st.st_mtim) == mtimeNs_ && Ns(st.st_ctim) == ctimeNs_;
}

}  // namespace serve
}  // namespace kelvo_tool
