// Helpers for the file, save, open and sharing tests: unique names, temporary
// directories, whole-file bytes, a builder for hand-made database files, and
// the kelvo_child process driven over a pipe.
//
// Every database these tests save uses one record type, "Item", which
// kelvo_child knows as well: field 1 the ID (type 1, 4 bytes), field 2 the
// name (type 2, 33 bytes), field 3 a value (type 3, 4 bytes).
#ifndef KELVO_TESTS_STORE_FIXTURE_H_
#define KELVO_TESTS_STORE_FIXTURE_H_

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/handle.h"
#include "core/layout.h"
#include "frame/module.h"
#include "frame/streams.h"
#include "kelvo/kelvo.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/owned_db.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace storetest {

inline std::string UniqueName(const std::string& tag) {
  return testsupport::UniqueDatabaseName("s", tag);
}

using testsupport::TempDir;

// The names in a directory, sorted; what a save leaves behind shows here.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

using testsupport::OwnedDb;

// ---- Bytes ------------------------------------------------------------------

inline std::string U32(uint32_t v) {
  char b[4];
  StoreU32(b, v);
  return std::string(b, 4);
}

inline uint32_t At(const std::string& bytes, std::size_t offset) {
  return offset + 4 <= bytes.size() ? LoadU32(bytes.data() + offset) : 0xDEADDEAD;
}

inline void Patch(std::string* bytes, std::size_t offset, uint32_t v) {
  if (offset + 4 <= bytes->size()) StoreU32(&(*bytes)[offset], v);
}

inline std::string NameField(const std::string& name) {
  std::string field(kNameBytes, '\0');
  field.replace(0, std::min<std::size_t>(name.size(), kNameBytes), name, 0, kNameBytes);
  return field;
}

inline std::string Padded(const std::string& text, std::size_t width) {
  std::string field = text;
  field.resize(width, '\0');
  return field;
}

// Lower-case hex, so that a failed comparison shows where the bytes part.
inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

using testsupport::ReadWholeFile;

// Every byte of a loaded database's record area, as this process maps it.
inline std::string AreaBytes(const CRecordDatabase& db) {
  if (db.m_pRecordArea == nullptr) return std::string();
  return std::string(static_cast<const char*>(db.m_pRecordArea),
                     Module().ViewSize(db.m_pRecordArea));
}

// Replaces whatever is at `path` (a saved file is read-only).
inline bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  ::unlink(path.c_str());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(out);
}

inline mode_t PermissionBits(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(07777);
}

inline bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

inline FileId IdOf(const std::string& path) {
  struct stat st;
  FileId id;
  if (::stat(path.c_str(), &st) == 0) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  return id;
}

// The header's time stamp of a database file's bytes.
inline uint32_t StampOf(const std::string& bytes) { return At(bytes, 33); }

// Sleeps until the clock shows a second later than `stamp`, so that the
// next save gets a time stamp of its own.
inline void WaitPastSecond(uint32_t stamp) {
  while (static_cast<uint32_t>(::time(nullptr)) <= stamp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- The "Item" record type ---------------------------------------------------

const uint32_t kIdType = 1, kNameType = 2, kValueType = 3;
const uint32_t kValueField = 3;
const uint32_t kItemBodySize = 4 + kNameBytes + 4;

inline bool DefineItem(DBHandle db) {
  return Kelvo_CreateField(db, "Item", 1, kIdType, 4) == 1 &&
         Kelvo_CreateField(db, "Item", 2, kNameType, kNameBytes) == 2 &&
         Kelvo_CreateField(db, "Item", 3, kValueType, 4) == 3;
}

// A record of type Item in `group`; the ID and the name are written only
// when given (id 0 or an empty name: left out), the value always.
inline RecordHandle AddItem(DBHandle db, const std::string& group, const std::string& name,
                            uint32_t id, uint32_t value) {
  RecordHandle h = Kelvo_CreateRecord(db, "Item", group.c_str());
  if (h == 0) return 0;
  if (id != 0 && Kelvo_WriteRecord(db, h, 1, &id, kIdType, 4) != 1) return 0;
  if (!name.empty() &&
      Kelvo_WriteRecord(db, h, 2, name.c_str(), kNameType,
                        static_cast<uint32_t>(name.size() + 1)) != 1) {
    return 0;
  }
  if (Kelvo_WriteRecord(db, h, kValueField, &value, kValueType, 4) != 1) return 0;
  return h;
}

// A build-mode database of `count` named items "item1".. in group "G", with
// ID i and value 10 i; null when any step fails.
inline DBHandle BuildItems(const std::string& name, uint32_t count) {
  DBHandle db = Kelvo_CreateDatabase(name.c_str());
  if (db == nullptr) return nullptr;
  bool ok = DefineItem(db);
  for (uint32_t i = 1; ok && i <= count; ++i) {
    ok = AddItem(db, "G", "item" + std::to_string(i), i, 10 * i) != 0;
  }
  if (!ok) Kelvo_CloseDatabase(&db);
  return db;
}

// The value field of the record named `name`, or -1 when it cannot be read.
inline int64_t ReadValue(DBHandle db, const std::string& name) {
  RecordHandle h = Kelvo_GetRecordHandle(db, name.c_str(), 0);
  uint32_t value = 0, type = 0, size = sizeof value;
  if (h == 0 || Kelvo_ReadRecord(db, h, kValueField, &value, &type, &size) != 1) return -1;
  return value;
}

inline int WriteValue(DBHandle db, const std::string& name, uint32_t value) {
  RecordHandle h = Kelvo_GetRecordHandle(db, name.c_str(), 0);
  return h == 0 ? 0 : Kelvo_WriteRecord(db, h, kValueField, &value, kValueType, 4);
}

// The number of records the enumeration reaches through the groups; -1
// when it refuses.
inline int64_t EnumeratedRecords(DBHandle db) {
  std::vector<char> buffer(kNameBytes * 256);
  uint32_t count = 0, width = 0;
  if (Kelvo_EnumRecordName(db, buffer.data(), static_cast<uint32_t>(buffer.size()), &count,
                           &width) != 1) {
    return -1;
  }
  return count;
}

// ---- Hand-made files ------------------------------------------------------------

// A packed table of these blocks: {totalSize, count, offsets, blocks}.
inline std::string PackTable(const std::vector<std::string>& blocks) {
  uint32_t offset = 8 + 4 * static_cast<uint32_t>(blocks.size());
  std::string head, data;
  for (const std::string& b : blocks) {
    head += U32(offset);
    offset += static_cast<uint32_t>(b.size());
    data += b;
  }
  return U32(offset) + U32(static_cast<uint32_t>(blocks.size())) + head + data;
}

inline std::string ItemTypeBlock(const std::string& typeName = "Item") {
  return NameField(typeName) + U32(kItemBodySize) + U32(3) +
         U32(1) + U32(kIdType) + U32(4) + U32(0) +
         U32(2) + U32(kNameType) + U32(kNameBytes) + U32(4) +
         U32(3) + U32(kValueType) + U32(4) + U32(4 + kNameBytes);
}

struct ItemBytes {
  std::string name;
  uint32_t id;
  uint32_t value;
};

inline std::string ItemRecord(const ItemBytes& item, uint32_t typeIndex = 1) {
  return U32(typeIndex) + U32(item.id) + NameField(item.name) + U32(item.value);
}

inline std::string ItemGroupBlock(const std::string& group, const std::vector<ItemBytes>& items) {
  std::string block = NameField(group) + U32(static_cast<uint32_t>(items.size()));
  for (const ItemBytes& item : items) block += ItemRecord(item);
  return block;
}

// The record offset list of a group of `count` items.
inline std::string ItemOffsetList(uint32_t count) {
  std::string list;
  for (uint32_t r = 0; r < count; ++r) list += U32(kGroupHeaderSize + r * (4 + kItemBodySize));
  return list;
}

const char kNameTag[] = "<CMapNameToHandle designed by QMR>";
const char kIdTag[] = "<CMapIDToHandle designed by QMR>";

inline std::string Tag(const char* text) { return Padded(text, 64); }

// Name index record of these (already sorted) entries.
inline std::string NameIndexRecord(const std::vector<std::pair<std::string, uint32_t>>& entries) {
  std::size_t width = 0;
  for (const auto& e : entries) width = std::max(width, e.first.size() + 1);
  std::string keys, handles;
  for (const auto& e : entries) {
    keys += Padded(e.first, width);
    handles += U32(e.second);
  }
  return Tag(kNameTag) + U32(static_cast<uint32_t>(entries.size())) +
         U32(static_cast<uint32_t>(width)) + keys + handles;
}

inline std::string IdIndexRecord(const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
  std::string keys, handles;
  for (const auto& e : entries) {
    keys += U32(e.first);
    handles += U32(e.second);
  }
  return Tag(kIdTag) + U32(static_cast<uint32_t>(entries.size())) + U32(4) + keys + handles;
}

inline std::string GroupInfoEntry(const std::string& name, const std::string& text, int32_t id,
                                  int32_t data) {
  return NameField(name) + NameField(text) + std::string(2, '\0') +
         U32(static_cast<uint32_t>(id)) + U32(static_cast<uint32_t>(data));
}

inline std::string GroupInfoTable(const std::vector<std::string>& entries) {
  std::string body;
  for (const std::string& e : entries) body += e;
  return U32(8 + static_cast<uint32_t>(body.size())) +
         U32(static_cast<uint32_t>(entries.size())) + body;
}

// The sections of a database file, laid out as a save lays them out.
struct FileParts {
  std::string name;
  uint32_t timeStamp = 1000;
  std::string types = PackTable({});
  std::string groups = PackTable({});
  std::string offsets = PackTable({});
  std::string indexes;
  std::string groupInfo = GroupInfoTable({});

  // Where each section starts in Assemble()'s bytes.
  uint32_t TypeTableOffset() const { return 53; }
  uint32_t GroupTableOffset() const { return TypeTableOffset() + Size(types); }
  uint32_t OffsetTableOffset() const { return GroupTableOffset() + Size(groups); }
  uint32_t IndexOffset() const { return OffsetTableOffset() + Size(offsets); }
  uint32_t GroupInfoOffset() const { return IndexOffset() + Size(indexes); }

  std::string Assemble() const {
    std::string file = NameField(name) + U32(timeStamp) + U32(IndexOffset()) +
                       U32(TypeTableOffset()) + U32(GroupTableOffset()) +
                       U32(OffsetTableOffset()) + types + groups + offsets + indexes +
                       groupInfo;
    uint32_t groupInfoOffset = GroupInfoOffset();
    return file + U32(groupInfoOffset) + U32(Size(file) + 8);
  }

 private:
  static uint32_t Size(const std::string& s) { return static_cast<uint32_t>(s.size()); }
};

// A valid file of these groups of items, both indexes, one group
// information entry {7, "G", "group G", 70}. Item names must be lower case,
// so that their plain order is the name index's order.
inline FileParts ItemGroupsFile(
    const std::string& name, uint32_t timeStamp,
    const std::vector<std::pair<std::string, std::vector<ItemBytes>>>& groups) {
  FileParts parts;
  parts.name = name;
  parts.timeStamp = timeStamp;
  parts.types = PackTable({ItemTypeBlock()});
  std::vector<std::string> blocks, lists;
  std::vector<std::pair<std::string, uint32_t>> names;
  std::vector<std::pair<uint32_t, uint32_t>> ids;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::vector<ItemBytes>& items = groups[g].second;
    blocks.push_back(ItemGroupBlock(groups[g].first, items));
    lists.push_back(ItemOffsetList(static_cast<uint32_t>(items.size())));
    for (std::size_t r = 0; r < items.size(); ++r) {
      RecordHandle h = MakeHandle(static_cast<uint32_t>(r + 1), static_cast<uint32_t>(g + 1));
      names.push_back({items[r].name, h});
      ids.push_back({items[r].id, h});
    }
  }
  parts.groups = PackTable(blocks);
  parts.offsets = PackTable(lists);
  std::sort(names.begin(), names.end());
  std::sort(ids.begin(), ids.end());
  parts.indexes = NameIndexRecord(names) + IdIndexRecord(ids);
  parts.groupInfo = GroupInfoTable({GroupInfoEntry("G", "group G", 7, 70)});
  return parts;
}

inline FileParts ItemFile(const std::string& name, uint32_t timeStamp,
                          const std::vector<ItemBytes>& items) {
  return ItemGroupsFile(name, timeStamp, {{"G", items}});
}

// ---- kelvo_child --------------------------------------------------------------

// A kelvo_child process running the script on its command line; its stdin
// and stdout are pipes, so the test can follow along and let it go on.
class Child : public testsupport::Child {
 public:
  // `cwd`, if not empty, is the child's working directory.
  explicit Child(const std::vector<std::string>& script, const std::string& cwd = "")
      : testsupport::Child("kelvo_child", script, cwd) {}
};

}  // namespace storetest
}  // namespace kelvo

#endif  // KELVO_TESTS_STORE_FIXTURE_H_
