// The database object behind every DBHandle, in build mode or loaded mode.
#ifndef KELVO_CORE_DATABASE_H_
#define KELVO_CORE_DATABASE_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/area_view.h"
#include "core/history.h"
#include "core/layout.h"
#include "core/record_area.h"
#include "core/record_guard.h"
#include "frame/platform.h"
#include "frame/streams.h"
#include "index/key_index.h"
#include "kelvo/kelvo.h"

namespace kelvo {

// One build-mode group's record offsets, in record order.
struct OffsetList {
  const uint8_t* data = nullptr;  // u32 values, little-endian, any alignment
  uint32_t count = 0;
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

  // ---- Field access (core/fields.cc, core/record_reads.cc) ----
  // Loaded-mode calls share one wait budget per exported call (`budget`).
  int WriteStreamField(RecordHandle handle, uint32_t fieldId, const void* data,
                       uint32_t type, uint32_t length);
  int ReadStreamField(RecordHandle handle, uint32_t fieldId, void* buffer,
                      uint32_t* pType, uint32_t* pSize) const;
  int WriteAreaField(RecordHandle handle, uint32_t fieldId, const void* data,
                     uint32_t type, uint32_t length, guard::CallBudget* budget);
  // Either mode, as Kelvo_WriteRecord with a budget of its own: the common
  // write in line (core/fields.cc only; -1: not done, ask the rest), and the
  // rest out of line.
  int WriteFieldInline(RecordHandle handle, uint32_t fieldId, const void* data, uint32_t type,
                       uint32_t length) noexcept;
  int WriteFieldSlow(RecordHandle handle, uint32_t fieldId, const void* data, uint32_t type,
                     uint32_t length) noexcept;
  int ReadAreaField(RecordHandle handle, uint32_t fieldId, void* buffer,
                    uint32_t* pType, uint32_t* pSize, guard::CallBudget* budget);
  // Either mode, as Kelvo_ReadRecord with a budget of its own: the common
  // read in line (core/fields.cc only; false: not done, ask the rest), and
  // the rest out of line.
  bool ReadFieldInline(RecordHandle handle, uint32_t fieldId, void* buffer, uint32_t* pType,
                       uint32_t* pSize) const noexcept;
  int ReadFieldSlow(RecordHandle handle, uint32_t fieldId, void* buffer, uint32_t* pType,
                    uint32_t* pSize) const noexcept;
  // Either mode, as Kelvo_ReadRecord.
  int ReadAnyField(RecordHandle handle, uint32_t fieldId, void* buffer, uint32_t* pType,
                   uint32_t* pSize, guard::CallBudget* budget);
  // The record's 1-based type index; 0 for no record.
  uint32_t RecordType(RecordHandle handle) const;
  // Field `fieldId` of each handle, as Kelvo_ReadFieldOfRecords.
  uint32_t ReadFieldOfRecords(const RecordHandle* handles, uint32_t count, uint32_t fieldId,
                              uint8_t* out, uint32_t stride, uint32_t* sizes,
                              guard::CallBudget* budget) const;
  // The record's whole body and version, as Kelvo_ReadRecordSnapshot.
  int ReadSnapshot(RecordHandle handle, void* buffer, uint32_t* pSize, uint64_t* pVersion,
                   guard::CallBudget* budget) const;
  // Loaded mode: the record's version and write time, as Kelvo_GetRecordVersion,
  // and those of many records, as Kelvo_GetRecordVersions (kNoVersion for a
  // record not read).
  int RecordVersion(RecordHandle handle, uint64_t* pVersion, uint64_t* pWriteTime,
                    guard::CallBudget* budget) const;
  static constexpr uint64_t kNoVersion = ~uint64_t(0);
  uint32_t RecordVersions(const RecordHandle* handles, uint32_t count, uint64_t* versions,
                          uint64_t* writeTimes, guard::CallBudget* budget) const;

  // ---- Group information ----
  int AddGroupInfo(const uint8_t* entry);  // build mode
  int FindGroupInfo(uint8_t* query);       // loaded table
  // The loaded table's entries (null and 0 without one).
  const uint8_t* GroupInfoEntries(uint32_t* pCount) const;

  // ---- Blocks, in either mode ----
  uint32_t TypeCount() const;
  uint32_t GroupCount() const;
  Block TypeBlock(uint32_t i) const;  // i: 0-based
  // Build mode: the group's whole block; loaded mode: its header (name and
  // stored count) as the record area keeps it, at most 37 bytes.
  Block GroupBlock(uint32_t i) const;
  // Records group i has (its handles' record numbers go up to this).
  uint32_t RecordCount(uint32_t i) const;
  // Build mode only.
  OffsetList RecordOffsets(uint32_t i) const;

  uint32_t m_bBuildMode;
  std::string m_strName;
  // Given by the module when it registers the database.
  DBHandle m_handle = nullptr;
  CMapNameToHandle m_nameIndex;
  CMapIDToHandle m_idIndex;

  // Loaded mode: the heap images of the file's type and group information
  // tables, and this process's view of the record area (core/record_area.h)
  // with its private view of it (core/area_view.h). The sizes bound every
  // access.
  uint8_t* m_pTypeArea = nullptr;
  uint64_t m_nTypeAreaSize = 0;
  void* m_pRecordArea = nullptr;
  AreaView m_area;
  // The history rings beside the area (core/history.h).
  HistoryRings m_history;
  uint8_t* m_pGroupInfoArea = nullptr;
  uint64_t m_nGroupInfoAreaSize = 0;

  CMemFile m_groupInfoStream;

  // Loaded mode: the file the open read, as Kelvo_IsFileOfDatabase
  // (share/share.cc) compares a path with it: the header's save stamp, and
  // the path's stamp (platform::PathStamp) when it was the same before the
  // open and after it. The check moves the stamp on to each file it finds
  // to share this database's area, so that its next look costs one stat.
  struct FileOrigin {
    uint32_t timeStamp = 0;
    std::mutex mutex;  // guards what follows, once the open is done
    bool stamped = false;
    platform::FileStamp stamp;
  };
  FileOrigin m_origin;

  // Build mode: owned streams and offset lists, in order of creation.
  std::vector<std::unique_ptr<CMemFile>> m_types;
  std::vector<std::unique_ptr<CMemFile>> m_groups;
  std::vector<std::vector<uint32_t>> m_recordOffsets;

  // Loaded mode: where each type block lies in the type area.
  std::vector<Block> m_loadedTypes;

 private:
  // A new group whose stream has room for `reserveBytes`; null (nothing
  // created) when the database has no room for another group.
  CMemFile* AddGroup(const char* groupName, uint64_t reserveBytes, int* pIndex);
  int ReadGuarded(RecordHandle handle, uint32_t fieldId, void* buffer, uint32_t* pType,
                  uint32_t* pSize, guard::CallBudget* budget) const;

  // Build-mode lookups by name, so that finding a type, a group or a
  // duplicate group information entry does not grow with what came before.
  CNameTable m_typeByName;
  CNameTable m_groupByName;
  std::unordered_set<int32_t> m_groupInfoIds;
  std::unordered_set<std::string> m_groupInfoNames;
};

}  // namespace kelvo

#endif  // KELVO_CORE_DATABASE_H_
