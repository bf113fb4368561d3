// The checks behind FileImage, shared by the two files that hold them.
// Internal to the tool.
#ifndef KELVO_TOOLS_ANALYSER_H_
#define KELVO_TOOLS_ANALYSER_H_

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/layout.h"
#include "file_image.h"
#include "store/format.h"

namespace kelvo_tool {
namespace analyser {

using namespace kelvo;

// The tags that open the two index records; a record is recognised by them.
const char kNameIndexTag[] = "<CMapNameToHandle designed by QMR>";
const char kIdIndexTag[] = "<CMapIDToHandle designed by QMR>";
const uint32_t kIndexTagSize = 64;
const uint32_t kIndexHeaderSize = kIndexTagSize + 8;

inline uint32_t LoadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
         uint32_t(p[3]) << 24;
}

inline std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

inline std::string N(uint64_t v) { return std::to_string(v); }

// A packed table whose header lies in the file; `ok` when its sizes and
// offsets describe blocks that lie inside it, in order.
struct Table {
  const char* label = "";
  uint64_t at = 0;
  uint32_t totalSize = 0, count = 0;
  std::vector<uint32_t> offsets;
  bool ok = false;
  uint64_t headerSize() const { return kTableHeaderSize + 4 * uint64_t(count); }
  uint64_t Begin(uint32_t i) const { return at + offsets[i]; }
  uint64_t End(uint32_t i) const {
    return at + (i + 1 < count ? offsets[i + 1] : totalSize);
  }
};

class Analyser {
 public:
  explicit Analyser(FileImage* image)
      : im_(*image), b_(image->bytes.data()), n_(image->bytes.size()) {}

  void Run();

 private:
  // Each place that reports is one kind of problem. `what` is the message,
  // or a function that makes it: only the first few of a kind are made, so
  // a report per record costs a count for the millions after them.
  template <typename What>
  void Report(uint64_t offset, What&& what, bool warning = false,
              const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    ProblemKind* kind = Count(warning, file, line);
    if (kind == nullptr) return;
    if constexpr (std::is_invocable_v<What>) {
      Keep(kind, offset, what());
    } else {
      Keep(kind, offset, std::string(std::forward<What>(what)));
    }
  }
  // The problem's kind when it is one to keep, else null.
  ProblemKind* Count(bool warning, const char* file, int line);
  void Keep(ProblemKind* kind, uint64_t offset, std::string what);
  uint32_t U32(uint64_t off) const { return LoadU32(b_ + off); }
  // A 33-byte name field: the text up to its zero byte. Reports a field
  // without one and returns its 33 bytes.
  std::string NameField(uint64_t off, const std::string& what);
  bool ReadTable(const char* label, uint32_t offset, Table* t);
  void CheckRelation(uint64_t fieldOffset, const char* field, uint64_t stored,
                     uint64_t expected, const std::string& because);
  void ReadTypes(const Table& t);
  void ReadGroups(const Table& groups, const Table& lists, bool listsOk);
  void ReadIndexSection();
  uint64_t ReadIndex(uint64_t at, uint64_t end, bool names, IndexInfo* index);
  void CheckIndexAgainstRecords(const IndexInfo& index, bool names);
  // Field 2 (names) or 1 of the record that entry i leads to, or null;
  // *record is null when the handle names no record.
  const uint8_t* IndexedField(const IndexInfo& index, uint32_t i, bool names,
                              const RecordInfo** record, uint32_t* size) const;
  void ReadGroupInfo();

  FileImage& im_;
  const uint8_t* b_;
  uint64_t n_;
  uint64_t limit_ = 0;  // where the trailer starts
  std::map<std::pair<const char*, int>, uint32_t> kinds_;  // -> problemKinds
};

}  // namespace analyser
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_ANALYSER_H_
