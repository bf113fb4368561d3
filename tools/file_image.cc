#include "file_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "core/layout.h"
#include "store/format.h"

namespace kelvo_tool {

using namespace kelvo;

namespace {

// The tags that open the two index records; a record is recognised by them.
const char kNameIndexTag[] = "<CMapNameToHandle designed by QMR>";
const char kIdIndexTag[] = "<CMapIDToHandle designed by QMR>";
const uint32_t kIndexTagSize = 64;
const uint32_t kIndexHeaderSize = kIndexTagSize + 8;

uint32_t LoadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
         uint32_t(p[3]) << 24;
}

std::string Quoted(const std::string& s) {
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

std::string N(uint64_t v) { return std::to_string(v); }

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
  void Report(uint64_t offset, std::string what, bool warning = false) {
    im_.problems.push_back(Problem{offset, std::move(what), warning});
  }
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
  void ReadGroupInfo();

  FileImage& im_;
  const uint8_t* b_;
  uint64_t n_;
  uint64_t limit_ = 0;  // where the trailer starts
};

std::string Analyser::NameField(uint64_t off, const std::string& what) {
  const char* p = reinterpret_cast<const char*>(b_ + off);
  const void* zero = std::memchr(p, 0, kNameField);
  if (zero == nullptr) {
    Report(off, what + ": the 33-byte name field has no zero byte "
                       "(expected at most 32 characters and a zero)");
    return std::string(p, kNameField);
  }
  return std::string(p, static_cast<const char*>(zero) - p);
}

bool Analyser::ReadTable(const char* label, uint32_t offset, Table* t) {
  t->label = label;
  t->at = offset;
  std::string name = label;
  if (uint64_t(offset) + kTableHeaderSize > limit_) {
    Report(offset, name + " at " + N(offset) + " lies outside the file (its 8-byte "
                   "header would end at " + N(uint64_t(offset) + 8) +
                   ", expected at most " + N(limit_) + ", where the trailer starts)");
    return false;
  }
  t->totalSize = U32(offset + kTableTotalSize);
  t->count = U32(offset + kTableCount);
  if (t->headerSize() > t->totalSize) {
    Report(offset, name + ": totalSize " + N(t->totalSize) + " cannot hold its " +
                   N(t->count) + " block offsets (expected at least " +
                   N(t->headerSize()) + ")");
    return false;
  }
  if (offset + uint64_t(t->totalSize) > limit_) {
    Report(offset, name + ": totalSize " + N(t->totalSize) + " runs to " +
                   N(offset + uint64_t(t->totalSize)) +
                   ", past the trailer at " + N(limit_) + " (expected inside the file)");
    return false;
  }
  t->offsets.resize(t->count);
  bool ok = true;
  uint64_t previous = t->headerSize();
  for (uint32_t i = 0; i < t->count; ++i) {
    uint64_t at = offset + kTableHeaderSize + 4 * uint64_t(i);
    uint32_t v = t->offsets[i] = U32(at);
    if (i == 0 && v != t->headerSize()) {
      Report(at, name + ": offsets[0] is " + N(v) + " (expected " +
                     N(t->headerSize()) + ", right after the offsets)");
      ok = false;
    } else if (v < previous) {
      Report(at, name + ": offsets[" + N(i) + "] is " + N(v) + ", below offsets[" +
                     N(i - 1) + "] " + N(previous) + " (expected ascending offsets)");
      ok = false;
    } else if (v > t->totalSize) {
      Report(at, name + ": offsets[" + N(i) + "] is " + N(v) + ", past the table's "
                     "end " + N(t->totalSize) + " (expected inside the table)");
      ok = false;
    }
    if (v >= previous && v <= t->totalSize) previous = v;
  }
  t->ok = ok;
  return ok;
}

void Analyser::CheckRelation(uint64_t fieldOffset, const char* field, uint64_t stored,
                             uint64_t expected, const std::string& because) {
  if (stored != expected) {
    Report(fieldOffset, std::string("header: ") + field + " is " + N(stored) +
                            " (expected " + N(expected) + ", " + because + ")");
  }
}

void Analyser::ReadTypes(const Table& t) {
  std::set<std::string> names;
  for (uint32_t i = 0; i < t.count; ++i) {
    uint64_t at = t.Begin(i), length = t.End(i) - at;
    std::string label = "type " + N(i + 1);
    TypeInfo type;
    if (length < kTypeHeaderSize) {
      Report(at, label + ": block is " + N(length) + " bytes (expected at least " +
                     N(kTypeHeaderSize) + ")");
      im_.types.push_back(type);  // keeps the numbering of the later types
      continue;
    }
    type.name = NameField(at, label);
    label += " " + Quoted(type.name);
    if (!names.insert(type.name).second) {
      Report(at, label + ": a second type of this name (expected unique type names)");
    }
    type.recordSize = U32(at + kTypeRecordSize);
    type.fieldCount = U32(at + kTypeFieldCount);
    uint64_t expected = kTypeHeaderSize + uint64_t(kFieldDescSize) * type.fieldCount;
    if (expected != length) {
      Report(at + kTypeFieldCount,
             label + ": fieldCount " + N(type.fieldCount) + " needs a block of " +
                 N(expected) + " bytes, the block is " + N(length) +
                 " (expected 41 + 16 x fieldCount)");
    }
    uint64_t slots = std::min<uint64_t>(type.fieldCount,
                                        (length - kTypeHeaderSize) / kFieldDescSize);
    uint64_t running = 0;
    for (uint64_t k = 1; k <= slots; ++k) {
      uint64_t d = at + FieldDescOffset(static_cast<uint32_t>(k));
      FieldInfo f{U32(d + kDescId), U32(d + kDescType), U32(d + kDescSize),
                  U32(d + kDescOffset)};
      if (f.id == 0) {
        if (f.type != 0 || f.size != 0 || f.offset != 0) {
          Report(d, label + ": empty slot " + N(k) + " is not all zero bytes");
        }
        continue;
      }
      if (f.id != k) {
        Report(d, label + ": slot " + N(k) + " holds field id " + N(f.id) +
                      " (expected " + N(k) + " or an empty slot)");
        continue;
      }
      if (f.offset != running) {
        Report(d + kDescOffset,
               label + ": field " + N(k) + " lies at offset " + N(f.offset) +
                   " (expected " + N(running) + ": fields packed in id order)");
      }
      running += f.size;
      type.fields.push_back(f);
    }
    if (running != type.recordSize) {
      Report(at + kTypeRecordSize, label + ": recordSize is " + N(type.recordSize) +
                                       " (expected " + N(running) +
                                       ", the sum of its field sizes)");
    }
    im_.types.push_back(type);
  }
}

void Analyser::ReadGroups(const Table& groups, const Table& lists, bool listsOk) {
  std::set<std::string> names;
  for (uint32_t g = 0; g < groups.count; ++g) {
    uint64_t at = groups.Begin(g), length = groups.End(g) - at;
    std::string label = "group " + N(g + 1);
    GroupBlock group;
    group.number = g + 1;
    group.fileOffset = at;
    group.size = length;
    if (length < kGroupHeaderSize) {
      Report(at, label + ": block is " + N(length) + " bytes (expected at least " +
                     N(kGroupHeaderSize) + ")");
      im_.groups.push_back(group);
      continue;
    }
    group.name = NameField(at, label);
    label += " " + Quoted(group.name);
    if (!names.insert(group.name).second) {
      Report(at, label + ": a second group of this name (expected unique group names)");
    }
    uint32_t recordCount = U32(at + kGroupRecordCount);
    if (g + 1 > kMaxGroups) {
      Report(at, label + ": beyond group 65535 no handle can name its records");
    }
    if (!listsOk || g >= lists.count) {
      im_.groups.push_back(group);
      continue;
    }
    uint64_t listAt = lists.Begin(g);
    uint64_t listCount = (lists.End(g) - listAt) / 4;
    if (listCount != recordCount) {
      Report(at + kGroupRecordCount,
             label + ": recordCount is " + N(recordCount) + ", its record offset list "
                     "holds " + N(listCount) + " offsets (expected equal)");
    }
    uint64_t count = std::min<uint64_t>(listCount, recordCount);
    uint64_t next = kGroupHeaderSize;
    for (uint64_t r = 0; r < count; ++r) {
      uint64_t entry = listAt + 4 * r;
      uint64_t offset = U32(entry);
      std::string what = label + ": record " + N(r + 1);
      if (r == 0 && offset != kGroupHeaderSize) {
        Report(entry, what + " lies at offset " + N(offset) + " (expected " +
                          N(kGroupHeaderSize) + ", right after the group's header)");
      }
      if (offset < next) {
        Report(entry, what + " lies at offset " + N(offset) + ", before the end " +
                          N(next) + " of the record ahead of it (expected ascending "
                          "record offsets)");
        break;
      }
      if (offset + kRecordTypeIndexSize > length) {
        Report(entry, what + " lies at offset " + N(offset) + ", outside its " +
                          N(length) + "-byte group block");
        break;
      }
      uint64_t end = r + 1 < count ? U32(entry + 4) : length;
      if (end < offset + kRecordTypeIndexSize || end > length) end = length;
      RecordInfo record;
      record.handle = MakeHandle(static_cast<uint32_t>(r + 1), g + 1);
      record.fileOffset = at + offset;
      record.bodySize = end - offset - kRecordTypeIndexSize;
      uint32_t typeIndex = U32(at + offset);
      if (typeIndex == 0 || typeIndex > im_.types.size()) {
        Report(at + offset, what + ": type index " + N(typeIndex) + " names no type "
                                   "(expected 1 to " + N(im_.types.size()) + ")");
      } else {
        record.typeIndex = typeIndex;
        const TypeInfo& type = im_.types[typeIndex - 1];
        if (record.bodySize != type.recordSize) {
          Report(at + offset, what + ": body is " + N(record.bodySize) + " bytes, its type " +
                                  Quoted(type.name) + " describes " + N(type.recordSize) +
                                  " (fields changed after the record was made)",
                 true);
        }
      }
      if (r + 1 > kMaxRecordsPerGroup) {
        Report(entry, what + ": beyond record 65535 no handle can name it");
      } else {
        group.records.push_back(record);
      }
      next = offset + kRecordTypeIndexSize;
      im_.recordCount++;
    }
    im_.groups.push_back(group);
  }
}

uint64_t Analyser::ReadIndex(uint64_t at, uint64_t end, bool names, IndexInfo* index) {
  std::string label = names ? "name index" : "ID index";
  index->present = true;
  index->fileOffset = at;
  if (at + kIndexHeaderSize > end) {
    Report(at, label + ": record header runs past the index section's end " + N(end));
    return end;
  }
  uint32_t count = index->count = U32(at + kIndexTagSize);
  uint32_t keySize = index->keySize = U32(at + kIndexTagSize + 4);
  if (count == 0 || keySize == 0) {
    Report(at + kIndexTagSize, label + ": count " + N(count) + ", keySize " +
                                   N(keySize) + " (expected both at least 1)");
    return end;
  }
  if (!names && keySize != 4) {
    Report(at + kIndexTagSize + 4, label + ": keySize is " + N(keySize) + " (expected 4)");
    return end;
  }
  uint64_t length = kIndexHeaderSize + uint64_t(count) * (uint64_t(keySize) + 4);
  if (at + length > end) {
    Report(at + kIndexTagSize, label + ": " + N(count) + " entries of " + N(keySize) +
                                   "-byte keys need " + N(length) + " bytes, only " +
                                   N(end - at) + " lie before the group info table");
    return end;
  }
  uint64_t keys = at + kIndexHeaderSize;
  uint64_t handles = keys + uint64_t(count) * keySize;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t slot = keys + uint64_t(i) * keySize;
    index->handles.push_back(U32(handles + 4 * uint64_t(i)));
    if (names) {
      const char* p = reinterpret_cast<const char*>(b_ + slot);
      const void* zero = std::memchr(p, 0, keySize);
      if (zero == nullptr) {
        Report(slot, label + ": key slot " + N(i) + " has no zero byte in its " +
                         N(keySize) + " bytes");
        index->names.emplace_back(p, keySize);
      } else {
        index->names.emplace_back(p, static_cast<const char*>(zero) - p);
      }
      if (i > 0 && CompareNameKeys(index->names[i - 1], index->names[i]) > 0) {
        Report(slot, label + ": key " + Quoted(index->names[i]) + " in slot " + N(i) +
                         " sorts before " + Quoted(index->names[i - 1]) +
                         " in the slot ahead of it (expected ascending keys, "
                         "letters folded to lower case)");
      }
    } else {
      index->ids.push_back(U32(slot));
      if (i > 0 && index->ids[i - 1] > index->ids[i]) {
        Report(slot, label + ": ID " + N(index->ids[i]) + " in slot " + N(i) +
                         " is below " + N(index->ids[i - 1]) +
                         " in the slot ahead of it (expected ascending IDs)");
      }
    }
  }
  return at + length;
}

void Analyser::CheckIndexAgainstRecords(const IndexInfo& index, bool names) {
  std::string label = names ? "name index" : "ID index";
  uint64_t handles = index.fileOffset + kIndexHeaderSize +
                     uint64_t(index.count) * index.keySize;
  for (uint32_t i = 0; i < index.handles.size(); ++i) {
    uint32_t h = index.handles[i];
    uint64_t at = handles + 4 * uint64_t(i);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", h);
    const RecordInfo* record = im_.Record(h);
    if (record == nullptr) {
      Report(at, label + ": entry " + N(i) + " has handle " + hex +
                     ", which names no record of this file");
      continue;
    }
    const TypeInfo* type = im_.TypeOf(*record);
    const FieldInfo* field = type ? type->Field(names ? kFieldName : kFieldId) : nullptr;
    std::vector<uint8_t> bytes;
    if (field == nullptr || !im_.FieldBytes(*record, *field, &bytes)) {
      Report(at, label + ": entry " + N(i) + " leads to record " + hex +
                     ", which has no field " + (names ? "2 (name)" : "1 (ID)"));
      continue;
    }
    if (names) {
      std::string stored(bytes.begin(), bytes.end());
      stored = stored.substr(0, stored.find('\0'));
      if (stored != index.names[i]) {
        Report(at, label + ": entry " + Quoted(index.names[i]) + " leads to record " +
                       hex + ", whose name is " + Quoted(stored) + " (expected equal)");
      }
    } else {
      uint32_t id = 0;
      for (std::size_t k = 0; k < bytes.size() && k < 4; ++k) id |= uint32_t(bytes[k]) << (8 * k);
      if (id != index.ids[i]) {
        Report(at, label + ": entry " + N(index.ids[i]) + " leads to record " + hex +
                       ", whose ID is " + N(id) + " (expected equal)");
      }
    }
  }
}

void Analyser::ReadIndexSection() {
  uint64_t at = im_.indexOffset, end = im_.groupInfoOffset;
  if (at > end || end > limit_) {
    Report(kHeaderIndexOffset, "index section runs from " + N(at) + " to " + N(end) +
                                   " (expected indexOffset <= groupInfoOffset <= " +
                                   N(limit_) + ")");
    return;
  }
  auto tagIs = [&](uint64_t pos, const char* tag) {
    return pos + kIndexTagSize <= end &&
           std::strncmp(reinterpret_cast<const char*>(b_ + pos), tag, kIndexTagSize) == 0;
  };
  if (tagIs(at, kNameIndexTag)) at = ReadIndex(at, end, true, &im_.nameIndex);
  if (tagIs(at, kIdIndexTag)) at = ReadIndex(at, end, false, &im_.idIndex);
  if (at < end) {
    Report(at, N(end - at) + " bytes at " + N(at) + " are no index record" +
                   (tagIs(at, kNameIndexTag) ? " (a name index record after the ID index)"
                                             : "") +
                   " (expected the name index record, then the ID index record, "
                   "then the group info table at " + N(end) + ")");
  }
  if (im_.structureOk) {
    if (im_.nameIndex.present) CheckIndexAgainstRecords(im_.nameIndex, true);
    if (im_.idIndex.present) CheckIndexAgainstRecords(im_.idIndex, false);
    if (im_.recordCount != im_.nameIndex.count) {
      Report(im_.indexOffset, "the file holds " + N(im_.recordCount) + " records, its name "
                              "index " + N(im_.nameIndex.count) + " entries (a save "
                              "reports failure unless every record is named once)",
             true);
    }
  }
}

void Analyser::ReadGroupInfo() {
  uint64_t at = im_.groupInfoOffset;
  if (at + kGroupInfoHeaderSize > limit_) {
    Report(n_ - kTrailerSize, "trailer: groupInfoOffset " + N(at) + " leaves no room for "
                              "the 8-byte group info header before the trailer at " +
                              N(limit_));
    return;
  }
  uint32_t totalSize = U32(at), count = U32(at + 4);
  uint64_t expected = kGroupInfoHeaderSize + uint64_t(kGroupInfoSize) * count;
  if (totalSize != expected) {
    Report(at, "group info: totalSize is " + N(totalSize) + " for " + N(count) +
                   " entries (expected " + N(expected) + ")");
  }
  if (at + expected != limit_) {
    Report(at, "group info: " + N(count) + " entries end at " + N(at + expected) +
                   " (expected the trailer to follow at " + N(limit_) + ")");
  }
  uint64_t fit = (limit_ - at - kGroupInfoHeaderSize) / kGroupInfoSize;
  std::set<int32_t> ids;
  std::set<std::string> names;
  for (uint64_t i = 0; i < count && i < fit; ++i) {
    uint64_t e = at + kGroupInfoHeaderSize + kGroupInfoSize * i;
    std::string label = "group info entry " + N(i + 1);
    GroupInfoEntry entry;
    entry.name = NameField(e + kGroupInfoName, label + " name");
    entry.text = NameField(e + kGroupInfoText, label + " text");
    entry.id = static_cast<int32_t>(U32(e + kGroupInfoId));
    entry.data = static_cast<int32_t>(U32(e + kGroupInfoData));
    if (b_[e + 66] != 0 || b_[e + 67] != 0) {
      Report(e + 66, label + ": reserved bytes are not zero");
    }
    if (!ids.insert(entry.id).second) {
      Report(e + kGroupInfoId, label + ": id " + std::to_string(entry.id) +
                                   " is already taken (expected unique ids)");
    }
    if (!names.insert(entry.name).second) {
      Report(e, label + ": name " + Quoted(entry.name) +
                    " is already taken (expected unique names)");
    }
    im_.groupInfo.push_back(entry);
  }
}

void Analyser::Run() {
  if (n_ < kTrailerSize) {
    Report(0, "the file is " + N(n_) + " bytes, shorter than the 8-byte trailer "
              "(not a database file)");
    return;
  }
  uint32_t fileLength = U32(n_ - 4);
  if (fileLength != n_) {
    Report(n_ - 4, "trailer: fileLength is " + N(fileLength) + " (expected " + N(n_) +
                       ", the file's length: not a database file, or cut short or "
                       "extended)");
    return;
  }
  if (n_ < kHeaderSize + kTrailerSize) {
    Report(0, "the file is " + N(n_) + " bytes, too short for the 53-byte header and "
              "the trailer (expected at least 61)");
    return;
  }
  im_.isDatabase = true;
  limit_ = n_ - kTrailerSize;
  im_.name = NameField(kHeaderName, "header");
  im_.timeStamp = U32(kHeaderTimeStamp);
  im_.indexOffset = U32(kHeaderIndexOffset);
  im_.typeTableOffset = U32(kHeaderTypeTableOffset);
  im_.groupTableOffset = U32(kHeaderGroupTableOffset);
  im_.offsetTableOffset = U32(kHeaderOffsetTableOffset);
  im_.groupInfoOffset = U32(n_ - kTrailerSize);

  CheckRelation(kHeaderTypeTableOffset, "typeTableOffset", im_.typeTableOffset,
                kHeaderSize, "right after the header");
  Table types, groups, lists;
  bool typesOk = ReadTable("type table", im_.typeTableOffset, &types);
  if (typesOk) {
    CheckRelation(kHeaderGroupTableOffset, "groupTableOffset", im_.groupTableOffset,
                  types.at + types.totalSize, "right after the type table");
  }
  bool groupsOk = ReadTable("group table", im_.groupTableOffset, &groups);
  if (groupsOk) {
    CheckRelation(kHeaderOffsetTableOffset, "offsetTableOffset", im_.offsetTableOffset,
                  groups.at + groups.totalSize, "right after the group table");
  }
  bool listsOk = ReadTable("record offset table", im_.offsetTableOffset, &lists);
  if (listsOk) {
    CheckRelation(kHeaderIndexOffset, "indexOffset", im_.indexOffset,
                  lists.at + lists.totalSize, "right after the record offset table");
    for (uint32_t i = 0; i < lists.count; ++i) {
      if ((lists.End(i) - lists.Begin(i)) % 4 != 0) {
        Report(lists.at + kTableHeaderSize + 4 * uint64_t(i),
               "record offset table: list " + N(i) + " is " +
                   N(lists.End(i) - lists.Begin(i)) +
                   " bytes (expected a multiple of 4)");
        listsOk = false;
      }
    }
    if (groupsOk && lists.count != groups.count) {
      Report(lists.at + kTableCount, "record offset table: count is " + N(lists.count) +
                                         " (expected " + N(groups.count) +
                                         ", one list per group)");
      listsOk = false;
    }
  }
  if (typesOk) ReadTypes(types);
  if (groupsOk) ReadGroups(groups, lists, listsOk);
  im_.structureOk = typesOk && groupsOk && listsOk;
  ReadIndexSection();
  ReadGroupInfo();
}

}  // namespace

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
  Analyser(image).Run();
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
