/*
 * Answers the same questions about types, groups and records for a database being built and for a
 * loaded one. The constructor fixes the mode, and the accessors pick their source by it: owned
 * streams and offset lists, or the loaded blocks and the record area's view. Indexes are 0-based
 * and unchecked, so callers must stay below the matching count.
 */
#include "core/database.h"

#include <cstdlib>

#include "frame/module.h"

namespace kelvo {

namespace {
const uint32_t kGroupInfoGrowBytes = 1024;
}  // namespace

CRecordDatabase::CRecordDatabase(const char* name)
    : m_bBuildMode(1), m_strName(name), m_groupInfoStream(kGroupInfoGrowBytes) {
  uint8_t header[kGroupInfoHeaderSize];
  StoreU32(header, kGroupInfoHeaderSize);
  StoreU32(header + 4, 0);
  m_groupInfoStream.Write(header, sizeof header);
}

CRecordDatabase::CRecordDatabase(const char* name, LoadMode)
    : m_bBuildMode(0), m_strName(name), m_groupInfoStream(kGroupInfoGrowBytes) {}

CRecordDatabase::~CRecordDatabase() {
  // free accepts null, so an object that never loaded these tables is destroyed the same way.
  std::free(m_pTypeArea);
  if (m_pRecordArea != nullptr) Module().ReleaseSection(&m_pRecordArea);
  std::free(m_pGroupInfoArea);
}

uint32_t CRecordDatabase::TypeCount() const {
  return static_cast<uint32_t>(m_bBuildMode ? m_types.size() : m_loadedTypes.size());
}

uint32_t CRecordDatabase::GroupCount() const {
  return m_bBuildMode ? static_cast<uint32_t>(m_groups.size()) : m_area.GroupCount();
}

Block CRecordDatabase::TypeBlock(uint32_t i) const {
  if (!m_bBuildMode) return m_loadedTypes[i];
  CMemFile& s = *m_types[i];
  return Block{s.data(), s.GetLength()};
}

Block CRecordDatabase::GroupBlock(uint32_t i) const {
  if (!m_bBuildMode) {
    // The block's header as the directory keeps it: its records lie in cells.
    const GroupView& group = m_area.Group(i);
    return Block{group.entry->head, group.headSize};
  }
  CMemFile& s = *m_groups[i];
  return Block{s.data(), s.GetLength()};
}

uint32_t CRecordDatabase::RecordCount(uint32_t i) const {
  if (!m_bBuildMode) return m_area.Group(i).count;
  return static_cast<uint32_t>(m_recordOffsets[i].size());
}

OffsetList CRecordDatabase::RecordOffsets(uint32_t i) const {
  const std::vector<uint32_t>& list = m_recordOffsets[i];
  // Build-mode lists are host-order u32, read back as little-endian.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian hosts only");
  // Borrows the vector's storage: adding an offset to this group may reallocate it and leave the
  // list dangling. Entry 2 is read from bytes 8 to 11.
  return OffsetList{reinterpret_cast<const uint8_t*>(list.data()),
                    static_cast<uint32_t>(list.size())};
}

}  // namespace kelvo
