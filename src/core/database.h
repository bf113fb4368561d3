// The database object behind every DBHandle, in build mode or loaded mode.
#ifndef KELVO_CORE_DATABASE_H_
#define KELVO_CORE_DATABASE_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/layout.h"
#include "frame/streams.h"
#include "index/key_index.h"
#include "kelvo/kelvo.h"

namespace kelvo {

// A block of bytes a database is made of: a type block, a group block.
struct Block {
  uint8_t* data = nullptr;
  uint64_t size = 0;
};

// One group's record offsets, in record order.
struct OffsetList {
  const uint8_t* data = nullptr;  // u32 values, little-endian, any alignment
  uint32_t count = 0;
  // Loaded mode: the group's first sequence word in the record area, kept
  // here so that a field access finds it on the line it reads anyway.
  uint64_t* guards = nullptr;
  uint32_t at(uint32_t i) const { return LoadU32(data + 4 * uint64_t(i)); }
};

// Type or group names to their 0-based positions, for build mode. A lookup
// builds no string: the keys view names kept in a deque, whose elements stay
// where they are as it grows.
class CNameTable {
 public:
  // The position of `name`, or -1.
  int64_t Find(const char* name) const {
    auto found = m_map.find(std::string_view(name));
    return found == m_map.end() ? -1 : int64_t(found->second);
  }
  // Throws std::bad_alloc, having added nothing.
  void Add(const char* name, uint32_t position) {
    m_names.emplace_back(name);
    try {
      m_map.emplace(m_names.back(), position);
    } catch (...) {
      m_names.pop_back();
      throw;
    }
  }

 private:
  std::deque<std::string> m_names;
  std::unordered_map<std::string_view, uint32_t> m_map;
};

class CRecordDatabase {
 public:
  struct LoadMode {};
  explicit CRecordDatabase(const char* name);  // build mode
  CRecordDatabase(const char* name, LoadMode);  // loaded mode, filled by the open
  virtual ~CRecordDatabase();
  CRecordDatabase(const CRecordDatabase&) = delete;
  CRecordDatabase& operator=(const CRecordDatabase&) = delete;

  // ---- Schema and records (build mode) ----
  CMemFile* FindOrCreateType(const char* typeName, int* pIndex, bool bCreate);
  uint32_t CreateField(const char* typeName, uint32_t fieldId,
                       uint32_t fieldType, uint32_t fieldSize);
  CMemFile* FindOrCreateGroup(const char* groupName, int* pIndex);
  RecordHandle CreateRecord(const char* typeName, const char* groupName);

  // ---- Field access ----
  int WriteStreamField(RecordHandle handle, uint32_t fieldId, const void* data,
                       uint32_t type, uint32_t length);
  int ReadStreamField(RecordHandle handle, uint32_t fieldId, void* buffer,
                      uint32_t* pType, uint32_t* pSize);
  int WriteAreaField(RecordHandle handle, uint32_t fieldId, const void* data,
                     uint32_t type, uint32_t length);
  int ReadAreaField(RecordHandle handle, uint32_t fieldId, void* buffer,
                    uint32_t* pType, uint32_t* pSize);

  // ---- Group information ----
  int AddGroupInfo(const uint8_t* entry);  // build mode
  int FindGroupInfo(uint8_t* query);       // loaded table
  // The loaded table's entries (null and 0 without one).
  const uint8_t* GroupInfoEntries(uint32_t* pCount) const;

  // ---- Blocks, in either mode ----
  uint32_t TypeCount() const;
  uint32_t GroupCount() const;
  Block TypeBlock(uint32_t i) const;  // i: 0-based
  Block GroupBlock(uint32_t i) const;
  OffsetList RecordOffsets(uint32_t i) const;

  uint32_t m_bBuildMode;
  std::string m_strName;
  // Given by the module when it registers the database.
  DBHandle m_handle = nullptr;
  CMapNameToHandle m_nameIndex;
  CMapIDToHandle m_idIndex;

  // Loaded mode: the heap images of the file's type, record offset and group
  // information tables, and this process's view of the record area. The
  // sizes bound every access.
  uint8_t* m_pTypeArea = nullptr;
  uint64_t m_nTypeAreaSize = 0;
  void* m_pRecordArea = nullptr;
  uint64_t m_nRecordAreaSize = 0;
  uint8_t* m_pOffsetArea = nullptr;
  uint64_t m_nOffsetAreaSize = 0;
  uint8_t* m_pGroupInfoArea = nullptr;
  uint64_t m_nGroupInfoAreaSize = 0;

  CMemFile m_groupInfoStream;

  // Build mode: owned streams and offset lists, in order of creation.
  std::vector<std::unique_ptr<CMemFile>> m_types;
  std::vector<std::unique_ptr<CMemFile>> m_groups;
  std::vector<std::vector<uint32_t>> m_recordOffsets;

  // Loaded mode: where each block lies inside the areas.
  std::vector<Block> m_loadedTypes;
  std::vector<Block> m_loadedGroups;
  std::vector<OffsetList> m_loadedOffsets;
  // Each group's first sequence word in the record area's guard region
  // (core/record_guard.h); record r of group g uses word r - 1 from there.
  std::vector<uint64_t*> m_loadedGuards;

 private:
  struct FieldRef;
  template <bool kLoaded>
  bool LocateField(RecordHandle handle, uint32_t fieldId, FieldRef* ref) const;
  // A new group whose stream has room for `reserveBytes`; null (nothing
  // created) when the database has no room for another group.
  CMemFile* AddGroup(const char* groupName, uint64_t reserveBytes, int* pIndex);
  template <bool kLoaded>
  int ReadField(RecordHandle handle, uint32_t fieldId, void* buffer,
                uint32_t* pType, uint32_t* pSize) const;
  int ReadGuarded(RecordHandle handle, uint32_t fieldId, void* buffer, uint32_t* pType,
                  uint32_t* pSize) const;

  // Build-mode lookups by name, so that finding a type, a group or a
  // duplicate group information entry does not grow with what came before.
  CNameTable m_typeByName;
  CNameTable m_groupByName;
  std::unordered_set<int32_t> m_groupInfoIds;
  std::unordered_set<std::string> m_groupInfoNames;
};

}  // namespace kelvo

#endif  // KELVO_CORE_DATABASE_H_
