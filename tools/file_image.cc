#include "file_image.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "analyser.h"

namespace kelvo_tool {

using namespace kelvo;

const FieldInfo* TypeInfo::Field(uint32_t id) const {
  for (const FieldInfo& f : fields) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

bool FileImage::Clean() const {
  for (const Problem& p : problems) {
    if (!p.warning) return false;
  }
  return isDatabase;
}

const TypeInfo* FileImage::TypeOf(const RecordInfo& record) const {
  if (record.typeIndex == 0 || record.typeIndex > types.size()) return nullptr;
  return &types[record.typeIndex - 1];
}

const RecordInfo* FileImage::Record(uint32_t handle) const {
  uint32_t g = HandleGroup(handle), r = HandleRecord(handle);
  if (g == 0 || r == 0 || g > groups.size()) return nullptr;
  const GroupBlock& group = groups[g - 1];
  return r <= group.records.size() ? &group.records[r - 1] : nullptr;
}

const GroupBlock* FileImage::Group(const std::string& groupName) const {
  for (const GroupBlock& g : groups) {
    if (g.name == groupName) return &g;
  }
  return nullptr;
}

bool FileImage::FieldBytes(const RecordInfo& record, const FieldInfo& field,
                           std::vector<uint8_t>* out) const {
  if (uint64_t(field.offset) + field.size > record.bodySize) return false;
  const uint8_t* p = bytes.data() + record.fileOffset + kRecordTypeIndexSize + field.offset;
  out->assign(p, p + field.size);
  return true;
}

bool LoadFileImage(const std::string& path, FileImage* image, std::string* error) {
  image->path = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file";
    ::close(fd);
    return false;
  }
  image->bytes.clear();
  uint8_t chunk[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    image->bytes.insert(image->bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  AnalyseImage(image);
  return true;
}

void AnalyseImage(FileImage* image) {
  FileImage fresh;
  fresh.path = image->path;
  fresh.bytes.swap(image->bytes);
  *image = std::move(fresh);
  analyser::Analyser(image).Run();
}

int CompareNameKeys(const std::string& a, const std::string& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i <= n; ++i) {
    unsigned ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
    if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

std::string RecordAreaName(const std::string& name, uint32_t timeStamp) {
  return "<" + name + "@" + std::to_string(static_cast<int32_t>(timeStamp)) + ">";
}

}  // namespace kelvo_tool
