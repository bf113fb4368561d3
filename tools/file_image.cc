/*
 * Reads a whole file into memory, has the analysis build a description of it, and answers lookups
 * on the result. LoadDatabaseImage goes through LoadFileImage, which fills the byte buffer and
 * passes it to AnalyseImage; the Analyser run there reports what it finds through Count and Keep.
 * Type, group and record lookups give null for what does not exist, while the body, key and handle
 * readers compute an address straight from stored offsets, so their arguments must come from the
 * analysed image and lie in range.
 */
#include "file_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef O_CLOEXEC
#define O_CLOEXEC 0  // no exec on Windows
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0  // Windows opens no FIFO that could block
#endif

#include "analyser.h"
#include "kelvo/diagnose.hpp"

namespace kelvo_tool {

using namespace kelvo;

// Needs `fields` in ascending id order, as the slot table is sized from the last id. Ids 1 and 3
// give slots {0, 1, 0, 2}: id 3 finds fields[1], id 2 finds nothing.
void TypeInfo::Index() {
  shown.clear();
  zeroSize = overlapping = 0;
  uint32_t top = fields.empty() ? 0 : fields.back().id;
  slots_.assign(uint64_t(top) + 1, 0);
  uint64_t end = 0;
  for (uint32_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = fields[i];
    slots_[f.id] = i + 1;
    if (f.size == 0) {
      ++zeroSize;
    } else if (f.offset >= end) {
      // `end` moves only for a shown field. With 4-byte fields at offsets 0, 2 and 4, the second
      // starts before end 4 and counts as overlapping, and the third is still shown.
      shown.push_back(i);
      end = uint64_t(f.offset) + f.size;
    } else {
      ++overlapping;
    }
  }
}

// Finds the first shown field that ends beyond the body; its position is the count. For ends 4, 8,
// 16 and a body of 10, the probe at 8 moves lo to 2, the probe at 16 moves hi to 2, and the answer
// is 2.
std::size_t TypeInfo::ShownWithin(uint64_t bodySize) const {
  std::size_t lo = 0, hi = shown.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    const FieldInfo& f = fields[shown[mid]];
    if (uint64_t(f.offset) + f.size <= bodySize) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

const uint8_t* FileImage::Body(const RecordInfo& record) const {
  return bytes.data() + record.fileOffset + kRecordTypeIndexSize;
}

// Slots have a fixed width, so `i` must be below nameIndex.Entries(); it is not tested here.
std::string FileImage::NameKey(uint32_t i) const {
  const char* p = reinterpret_cast<const char*>(bytes.data() + nameIndex.keysAt +
                                                uint64_t(i) * nameIndex.keySize);
  const void* zero = std::memchr(p, 0, nameIndex.keySize);
  return std::string(p, zero ? static_cast<const char*>(zero) - p : nameIndex.keySize);
}

uint32_t FileImage::IdKey(uint32_t i) const {
  return analyser::LoadU32(bytes.data() + idIndex.keysAt + 4 * uint64_t(i));
}

uint32_t FileImage::IndexHandle(const IndexInfo& index, uint32_t i) const {
  return analyser::LoadU32(bytes.data() + index.handlesAt + 4 * uint64_t(i));
}

const TypeInfo* FileImage::TypeOf(const RecordInfo& record) const {
  if (record.typeIndex == 0 || record.typeIndex > types.size()) return nullptr;
  return &types[record.typeIndex - 1];
}

// Group and record numbers in a handle both count from 1, so a zero in either names no record.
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
  // Added in 64 bits: offset 0xFFFFFFFC plus size 8 would wrap to 4 in 32 bits and pass. On false,
  // `out` is left as it was.
  if (uint64_t(field.offset) + field.size > record.bodySize) return false;
  const uint8_t* p = Body(record) + field.offset;
  out->assign(p, p + field.size);
  return true;
}

bool LoadDatabaseImage(const std::string& path, FileImage* image, std::string* error) {
  if (!LoadFileImage(path, image, error)) return false;
  if (image->isDatabase) return true;
  *error = path + " is not a database file (" + image->problems.front().what + ")";
  return false;
}

bool LoadFileImage(const std::string& path, FileImage* image, std::string* error) {
  image->path = path;
  // Not blocking: a FIFO at the path would otherwise hold the open until
  // some writer came. Only a regular file is read.
  // Why it cannot be read is told as every command tells it.
  auto refused = [&] {
    *error = "cannot open " + path + ": " + kelvo::detail::DiagnoseOpen(path).why;
    return false;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_BINARY | O_NONBLOCK);
  if (fd < 0) return refused();
  struct stat st = {};
  // Asked of the open descriptor, not the path, so type and size belong to the file that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refused();
  }
  // Offsets in a database file are 32-bit: a larger file is none.
  if (uint64_t(st.st_size) > UINT32_MAX) {
    *error = path + " is larger than 4 GB, more than a database file can be";
    ::close(fd);
    return false;
  }
  // Read in one piece of the file's size: growing a buffer would cost up
  // to twice the file.
  image->bytes.assign(static_cast<std::size_t>(st.st_size), 0);
  std::size_t have = 0;
  while (have < image->bytes.size()) {
    // In steps, for the progress line.
    const std::size_t step = std::min<std::size_t>(image->bytes.size() - have, 64u << 20);
    if (image->onProgress) image->onProgress(false, have);
    ssize_t got = ::read(fd, image->bytes.data() + have, step);
    // An interrupted read moved nothing, so the same step is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    // The file ended before the size fstat gave; without this the loop would never finish.
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  image->bytes.resize(have);  // a file that shrank as it was read
  ::close(fd);
  AnalyseImage(image);
  return true;
}

namespace analyser {

// A kind is the source position passed in, and its number is its place in problemKinds. Null tells
// the caller that the limit is reached and no text is needed, though the totals still rise: 25
// problems of a kind leave count 25 and kept 20. The pointer goes into a vector, so use it before
// another Count can add a kind.
ProblemKind* Analyser::Count(bool warning, const char* file, int line) {
  auto found = kinds_.emplace(std::make_pair(file, line), uint32_t(im_.problemKinds.size()));
  if (found.second) {
    ProblemKind kind;
    kind.kind = found.first->second;
    kind.warning = warning;
    im_.problemKinds.push_back(kind);
  }
  ProblemKind& kind = im_.problemKinds[found.first->second];
  (warning ? im_.warnings : im_.errors)++;
  kind.count++;
  return im_.onProblem || kind.kept < kProblemsKeptPerKind ? &kind : nullptr;
}

void Analyser::Keep(ProblemKind* kind, uint64_t offset, std::string what) {
  // Raised for problems handed to the callback too, so those do not show up as omitted.
  kind->kept++;
  Problem problem{offset, std::move(what), kind->warning, kind->kind};
  if (im_.onProblem) {
    im_.onProblem(problem);
  } else {
    im_.problems.push_back(std::move(problem));
  }
}

}  // namespace analyser

void AnalyseImage(FileImage* image) {
  // Only the path, the callbacks and the bytes are carried over, so results of an earlier analysis
  // cannot mix with the new ones.
  FileImage fresh;
  fresh.path = image->path;
  fresh.onProblem = std::move(image->onProblem);
  fresh.onProgress = std::move(image->onProgress);
  fresh.bytes.swap(image->bytes);
  *image = std::move(fresh);
  analyser::Analyser(image).Run();
}

int CompareNameKeys(const std::string& a, const std::string& b) {
  std::size_t n = std::min(a.size(), b.size());
  // Runs one place past the shorter key, where its end reads as 0 and sorts first: "AB" against
  // "abc" ties twice, then 0 is less than 'c' and gives -1.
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
  // A stamp of 0xFFFFFFFF gives "<name@-1>".
  return "<" + name + "@" + std::to_string(static_cast<int32_t>(timeStamp)) + ">";
}

}  // namespace kelvo_tool
