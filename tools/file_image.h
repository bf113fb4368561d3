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
#include <string>
#include <vector>

namespace kelvo_tool {

struct Problem {
  uint64_t offset;
  std::string what;  // says what was found and what was expected
  bool warning;      // legal for the library, but a sign of misuse
};

struct FieldInfo {
  uint32_t id, type, size, offset;
};

struct TypeInfo {
  std::string name;
  uint32_t recordSize = 0;
  uint32_t fieldCount = 0;        // descriptor slots
  std::vector<FieldInfo> fields;  // the defined ones, in id order
  const FieldInfo* Field(uint32_t id) const;
};

struct RecordInfo {
  uint32_t handle = 0;
  uint32_t typeIndex = 0;   // 1-based; 0 when the stored one names no type
  uint64_t fileOffset = 0;  // of the type index word
  uint64_t bodySize = 0;    // bytes up to the next record or the block's end
};

struct GroupBlock {
  std::string name;
  uint32_t number = 0;  // 1-based
  uint64_t fileOffset = 0;
  uint64_t size = 0;
  std::vector<RecordInfo> records;
};

struct IndexInfo {
  bool present = false;
  uint64_t fileOffset = 0;
  uint32_t count = 0, keySize = 0;
  std::vector<std::string> names;  // name index keys
  std::vector<uint32_t> ids;       // ID index keys
  std::vector<uint32_t> handles;
};

struct GroupInfoEntry {
  std::string name, text;
  int32_t id = 0, data = 0;
};

struct FileImage {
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
  std::vector<Problem> problems;

  bool Clean() const;
  uint64_t Size() const { return bytes.size(); }
  const TypeInfo* TypeOf(const RecordInfo& record) const;
  const RecordInfo* Record(uint32_t handle) const;
  const GroupBlock* Group(const std::string& name) const;
  // The stored bytes of a field of a record, or false when the record's body
  // does not hold them.
  bool FieldBytes(const RecordInfo& record, const FieldInfo& field,
                  std::vector<uint8_t>* out) const;
};

// Reads and analyses the file. False (with *error set) only when the file
// cannot be read at all; a damaged file gives true and its problems.
bool LoadFileImage(const std::string& path, FileImage* image, std::string* error);

// The same analysis over bytes already in memory.
void AnalyseImage(FileImage* image);

// The library's key order for record names: ASCII letters folded to lower
// case, bytes compared as unsigned values.
int CompareNameKeys(const std::string& a, const std::string& b);

// "<name@stamp>", the stamp as a signed decimal: the shared record area's name.
std::string RecordAreaName(const std::string& name, uint32_t timeStamp);

}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_FILE_IMAGE_H_
