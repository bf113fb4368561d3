// Record types, groups and records: how a build-mode database grows.
#include <cstring>

#include "core/database.h"

namespace kelvo {

namespace {

const uint32_t kTypeGrowBytes = 32768;
const uint32_t kGroupGrowBytes = 65536;

// A name that fits a 33-byte name field, or null.
bool ValidName(const char* name) {
  return name != nullptr && BoundedLength(name, kMaxNameLength) <= kMaxNameLength;
}

// Makes the next push_back unable to throw, keeping geometric growth.
template <class V>
void ReserveOneMore(V& v) {
  if (v.size() == v.capacity()) v.reserve(v.size() * 2 + 8);
}

void NameField(const char* name, uint8_t out[kNameBytes]) {
  std::memset(out, 0, kNameBytes);
  std::memcpy(out, name, std::strlen(name));
}

}  // namespace

CMemFile* CRecordDatabase::FindOrCreateType(const char* typeName, int* pIndex,
                                            bool bCreate) {
  if (!ValidName(typeName)) return nullptr;
  int64_t found = m_typeByName.Find(typeName);
  if (found >= 0) {
    if (pIndex) *pIndex = static_cast<int>(found + 1);
    return m_types[found].get();
  }
  if (!bCreate) return nullptr;

  auto stream = std::make_unique<CMemFile>(kTypeGrowBytes);
  uint8_t block[kTypeHeaderSize] = {};
  NameField(typeName, block);
  if (!stream->Write(block, sizeof block)) return nullptr;
  uint32_t index = static_cast<uint32_t>(m_types.size());
  // Everything that can throw comes before the first change.
  ReserveOneMore(m_types);
  m_typeByName.Add(typeName, index);
  m_types.push_back(std::move(stream));
  if (pIndex) *pIndex = static_cast<int>(index + 1);
  return m_types.back().get();
}

uint32_t CRecordDatabase::CreateField(const char* typeName, uint32_t fieldId,
                                      uint32_t fieldType, uint32_t fieldSize) {
  // Beyond kMaxFieldId a single call could make the block grow by gigabytes;
  // such a call changes nothing, not even by creating the type.
  if (!m_bBuildMode || fieldId > kMaxFieldId) return 0;
  CMemFile* type = FindOrCreateType(typeName, nullptr, true);
  if (type == nullptr || fieldId == 0) return 0;

  uint32_t fieldCount = LoadU32(type->data() + kTypeFieldCount);
  // A record size that wraps around would put fields outside every record.
  uint64_t total = fieldSize;
  for (uint32_t k = 1; k <= fieldCount; ++k) {
    const uint8_t* desc = type->data() + FieldDescOffset(k);
    if (k != fieldId && LoadU32(desc + kDescId) != 0) total += LoadU32(desc + kDescSize);
  }
  if (total > UINT32_MAX) return 0;

  if (fieldId > fieldCount) {
    uint64_t newLength = FieldDescOffset(fieldId) + kFieldDescSize;
    if (!type->Reserve(newLength)) return 0;
    static const uint8_t zero[kFieldDescSize] = {};
    type->SeekToEnd();
    while (type->GetLength() < newLength) type->Write(zero, sizeof zero);
    fieldCount = fieldId;
    StoreU32(type->data() + kTypeFieldCount, fieldCount);
  }

  uint8_t* slot = type->data() + FieldDescOffset(fieldId);
  StoreU32(slot + kDescId, fieldId);
  StoreU32(slot + kDescType, fieldType);
  StoreU32(slot + kDescSize, fieldSize);
  StoreU32(slot + kDescOffset, 0);

  // Packed in id order: any definition moves every field after it.
  uint32_t running = 0;
  for (uint32_t k = 1; k <= fieldCount; ++k) {
    uint8_t* desc = type->data() + FieldDescOffset(k);
    if (LoadU32(desc + kDescId) == 0) continue;
    StoreU32(desc + kDescOffset, running);
    running += LoadU32(desc + kDescSize);
  }
  StoreU32(type->data() + kTypeRecordSize, running);
  return fieldId;
}

CMemFile* CRecordDatabase::FindOrCreateGroup(const char* groupName, int* pIndex) {
  if (!ValidName(groupName)) return nullptr;
  int64_t found = m_groupByName.Find(groupName);
  if (found >= 0) {
    if (pIndex) *pIndex = static_cast<int>(found + 1);
    return m_groups[found].get();
  }
  return AddGroup(groupName, kGroupHeaderSize, pIndex);
}

CMemFile* CRecordDatabase::AddGroup(const char* groupName, uint64_t reserveBytes,
                                    int* pIndex) {
  // Beyond this the group's number does not fit the low half of a handle.
  if (m_groups.size() >= kMaxGroups) return nullptr;

  auto stream = std::make_unique<CMemFile>(kGroupGrowBytes);
  uint8_t block[kGroupHeaderSize] = {};
  NameField(groupName, block);
  if (!stream->Write(block, sizeof block) || !stream->Reserve(reserveBytes)) return nullptr;
  std::vector<uint32_t> offsets;
  offsets.reserve(8);
  uint32_t index = static_cast<uint32_t>(m_groups.size());
  ReserveOneMore(m_groups);
  ReserveOneMore(m_recordOffsets);
  m_groupByName.Add(groupName, index);
  m_recordOffsets.push_back(std::move(offsets));
  m_groups.push_back(std::move(stream));
  if (pIndex) *pIndex = static_cast<int>(index + 1);
  return m_groups.back().get();
}

RecordHandle CRecordDatabase::CreateRecord(const char* typeName,
                                           const char* groupName) {
  if (!m_bBuildMode) return 0;
  int typeIndex = 0;
  CMemFile* type = FindOrCreateType(typeName, &typeIndex, false);
  if (type == nullptr || !ValidName(groupName)) return 0;
  uint32_t recordSize = LoadU32(type->data() + kTypeRecordSize);

  // Everything that can refuse the record comes before a new group is made
  // for it: a refused record creates nothing.
  int64_t found = m_groupByName.Find(groupName);
  uint64_t offset = kGroupHeaderSize;
  if (found >= 0) {
    // A full group refuses the record.
    if (m_recordOffsets[found].size() >= kMaxRecordsPerGroup) return 0;
    offset = m_groups[found]->GetLength();
  }
  uint64_t end = offset + kRecordTypeIndexSize + recordSize;
  // Offsets are stored as u32.
  if (end > UINT32_MAX) return 0;
  int groupNumber = static_cast<int>(found + 1);
  CMemFile* group = found >= 0 ? m_groups[found].get() : AddGroup(groupName, end, &groupNumber);
  if (group == nullptr) return 0;

  // Grow everything first, so that running out of memory changes nothing.
  std::vector<uint32_t>& offsets = m_recordOffsets[groupNumber - 1];
  if (!group->Reserve(end)) return 0;
  ReserveOneMore(offsets);
  uint8_t typeWord[kRecordTypeIndexSize];
  StoreU32(typeWord, static_cast<uint32_t>(typeIndex));
  group->SeekToEnd();
  group->Write(typeWord, sizeof typeWord);
  if (recordSize > 0) {
    // Seeking past the end and writing the last byte zero-fills the body.
    static const uint8_t zero = 0;
    group->Seek(end - 1);
    group->Write(&zero, 1);
  }
  uint32_t count = LoadU32(group->data() + kGroupRecordCount) + 1;
  StoreU32(group->data() + kGroupRecordCount, count);
  offsets.push_back(static_cast<uint32_t>(offset));
  return MakeHandle(count, static_cast<uint32_t>(groupNumber));
}

}  // namespace kelvo
