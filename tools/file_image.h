// A database file read byte by byte, without the library: every stored
// size, count and offset is checked before it is used, and every rule a
// well-formed file keeps is tested, so that `kelvo check` can say what is
// wrong and where, and the other commands can still show what is readable.
//
// Nothing here trusts the file. A structure that fails its checks is left
// out of the image (a type, group or record the file cannot describe is not
// invented), and the problem is recorded with the byte offset where it lies.
#ifndef KELVO_TOOLS_FILE_IMAGE_H_
#define KELVO_TOOLS_FILE_IMAGE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvo_tool {

struct Problem {
  uint64_t offset;
  std::string what;  // says what was found and what was expected
  bool warning;      // legal for the library, but a sign of misuse
  uint32_t kind;     // problems of one kind share it
};

// Problems beyond the first few of a kind are counted, not kept, so that a
// file with a million bad records gives a readable and bounded report.
struct ProblemKind {
  uint32_t kind = 0;
  bool warning = false;
  uint64_t count = 0;  // all of this kind, kept ones included
  uint64_t kept = 0;
};
const uint64_t kProblemsKeptPerKind = 20;

struct FieldInfo {
  uint32_t id, type, size, offset;
};

struct TypeInfo {
  std::string name;
  uint32_t recordSize = 0;
  uint32_t fieldCount = 0;        // descriptor slots
  std::vector<FieldInfo> fields;  // the defined ones, in id order
  // The fields a record shows: those of at least one byte whose bytes
  // follow the shown field before them (all of them, in a well-formed
  // type), as positions in `fields`. Their ends ascend, so the ones that a
  // record's body holds are a prefix, found by bisection: a record costs
  // the same however many zero-size or missing fields its type has.
  std::vector<uint32_t> shown;
  uint32_t zeroSize = 0;     // fields of 0 bytes
  uint32_t overlapping = 0;  // fields of a damaged type left out of `shown`

  // Constant time: a field lookup per index entry or record stays cheap
  // on a type of 65535 fields.
  const FieldInfo* Field(uint32_t id) const {
    return id < slots_.size() && slots_[id] != 0 ? &fields[slots_[id] - 1] : nullptr;
  }
  // How many of `shown` lie inside a body of `bodySize` bytes.
  std::size_t ShownWithin(uint64_t bodySize) const;
  // Fills `shown`, the counts and the id lookup from `fields`.
  void Index();

 private:
  std::vector<uint32_t> slots_;  // field id -> position in `fields` + 1, or 0
};

// 16 bytes a record: a file's offsets are 32-bit, and every record takes
// at least 8 bytes of it (its type index and its offset).
struct RecordInfo {
  uint32_t handle = 0;
  uint32_t typeIndex = 0;   // 1-based; 0 when the stored one names no type
  uint32_t fileOffset = 0;  // of the type index word
  uint32_t bodySize = 0;    // bytes up to the next record or the block's end
};

struct GroupBlock {
  std::string name;
  uint32_t number = 0;  // 1-based
  uint64_t fileOffset = 0;
  uint64_t size = 0;
  std::vector<RecordInfo> records;
};

// The keys stay in the file's bytes: a copy of each would cost far more
// than the few bytes an entry takes in the file.
struct IndexInfo {
  bool present = false;
  bool entriesOk = false;  // count and keySize fit the section: keys readable
  uint64_t fileOffset = 0;
  uint32_t count = 0, keySize = 0;
  uint64_t keysAt = 0, handlesAt = 0;
  std::size_t Entries() const { return entriesOk ? count : 0; }
};

struct GroupInfoEntry {
  std::string name, text;
  int32_t id = 0, data = 0;
};

struct FileImage {
  // When set before the analysis, every problem is handed over as it is
  // found and none is kept or left out: all of them, in bounded memory.
  std::function<void(const Problem&)> onProblem;
  // When set, told how far the reading (checking false) and then the
  // checking have come, in bytes of the file.
  std::function<void(bool checking, uint64_t at)> onProgress;
  std::string path;
  std::vector<uint8_t> bytes;
  bool isDatabase = false;  // the trailer rule holds and a header fits
  bool structureOk = false; // header, tables and offset lists usable
  std::string name;
  uint32_t timeStamp = 0;
  uint32_t indexOffset = 0, typeTableOffset = 0, groupTableOffset = 0,
           offsetTableOffset = 0, groupInfoOffset = 0;
  std::vector<TypeInfo> types;
  std::vector<GroupBlock> groups;
  uint64_t recordCount = 0;
  IndexInfo nameIndex, idIndex;
  std::vector<GroupInfoEntry> groupInfo;
  std::vector<Problem> problems;       // the first few of each kind
  std::vector<ProblemKind> problemKinds;  // in order of first appearance
  uint64_t errors = 0, warnings = 0;  // all of them, kept or not

  bool Clean() const { return isDatabase && errors == 0; }
  uint64_t Size() const { return bytes.size(); }
  const TypeInfo* TypeOf(const RecordInfo& record) const;
  const RecordInfo* Record(uint32_t handle) const;
  const GroupBlock* Group(const std::string& name) const;
  // The stored bytes of a field of a record, or false when the record's body
  // does not hold them.
  bool FieldBytes(const RecordInfo& record, const FieldInfo& field,
                  std::vector<uint8_t>* out) const;
  const uint8_t* Body(const RecordInfo& record) const;
  // Entry i of an index: the name key up to its zero byte (all of the slot
  // when it has none), the ID key, the handle.
  std::string NameKey(uint32_t i) const;
  uint32_t IdKey(uint32_t i) const;
  uint32_t IndexHandle(const IndexInfo& index, uint32_t i) const;
  // The problems of one kind beyond those kept.
  uint64_t Omitted(const ProblemKind& kind) const { return kind.count - kind.kept; }
};

// Reads and analyses the file. False (with *error set) only when the file
// cannot be read at all; a damaged file gives true and its problems.
bool LoadFileImage(const std::string& path, FileImage* image, std::string* error);

// LoadFileImage, and false also when the file is no database file at all
// (its trailer does not give its length), with *error saying so.
bool LoadDatabaseImage(const std::string& path, FileImage* image, std::string* error);

// The same analysis over bytes already in memory.
void AnalyseImage(FileImage* image);

// The library's key order for record names: ASCII letters folded to lower
// case, bytes compared as unsigned values.
int CompareNameKeys(const std::string& a, const std::string& b);

// "<name@stamp>", the stamp as a signed decimal: the shared record area's name.
std::string RecordAreaName(const std::string& name, uint32_t timeStamp);

}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_FILE_IMAGE_H_
