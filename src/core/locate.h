// Finding a record and a field of it, in either mode: from a RecordHandle
// to the record's body (build mode: through the group's offset list;
// loaded mode: through the record's slot in the record area) and through
// its type block to the field's descriptor.
//
// Loaded-mode values come from a file and from other processes, so every
// value read on the way is checked against the bounds this process took
// from its own file before it is used, and each shared value is read once:
// a damaged area gives a refusal, never an access outside it. The type
// blocks are private; the slot's locator is shared and read with one load
// per word.
#ifndef KELVO_CORE_LOCATE_H_
#define KELVO_CORE_LOCATE_H_

#include <cstdint>
#include <cstring>

#include "core/database.h"
#include "core/layout.h"
#include "core/record_guard.h"

namespace kelvo {

struct RecordRef {
  uint8_t* body;
  uint64_t bodyLength;  // the record's own body: up to the next record
  uint32_t typeIndex;   // 1-based, checked
  uint32_t group;       // 1-based
  RecordSlot* slot;     // loaded mode
};

struct FieldRef : RecordRef {
  const uint8_t* type;
  uint64_t typeLength;
  uint32_t fieldCount;
  uint32_t descType;
  uint32_t descSize;
  uint32_t descOffset;
};

template <bool kLoaded>
__attribute__((always_inline)) inline bool LocateRecord(const CRecordDatabase& db,
                                                        RecordHandle handle, RecordRef* ref) {
  const uint32_t g = HandleGroup(handle), r = HandleRecord(handle);
  uint32_t typeIndex;
  uint64_t start, end;
  uint8_t* data;
  if (kLoaded) {
    if (g == 0 || r == 0 || g > db.m_loadedGroups.size()) return false;
    const LoadedGroup& group = db.m_loadedGroups[g - 1];
    if (r > group.records) return false;
    RecordSlot* slot = group.slots + (r - 1);
    const Locator at = LoadLocator(slot);
    start = at.offset;
    end = at.end;
    if (start < kGroupHeaderSize || start + kRecordTypeIndexSize > end || end > group.size) {
      return false;
    }
    typeIndex = at.typeIndex;
    data = group.data;
    ref->slot = slot;
  } else {
    if (g == 0 || r == 0 || g > db.m_groups.size()) return false;
    const CMemFile& stream = *db.m_groups[g - 1];
    const std::vector<uint32_t>& offsets = db.m_recordOffsets[g - 1];
    const uint64_t size = stream.GetLength();
    if (size < kGroupHeaderSize || r > offsets.size()) return false;
    data = const_cast<uint8_t*>(stream.data());
    if (r > LoadU32(data + kGroupRecordCount)) return false;
    start = offsets[r - 1];
    end = r < offsets.size() ? offsets[r] : size;
    if (end > size || start + kRecordTypeIndexSize > end) return false;
    typeIndex = LoadU32(data + start);
    ref->slot = nullptr;
  }
  const std::size_t types = kLoaded ? db.m_loadedTypes.size() : db.m_types.size();
  if (typeIndex == 0 || typeIndex > types) return false;
  ref->body = data + start + kRecordTypeIndexSize;
  ref->bodyLength = end - start - kRecordTypeIndexSize;
  ref->typeIndex = typeIndex;
  ref->group = g;
  return true;
}

template <bool kLoaded>
__attribute__((always_inline)) inline bool LocateField(const CRecordDatabase& db,
                                                       RecordHandle handle, uint32_t fieldId,
                                                       FieldRef* ref) {
  if (!LocateRecord<kLoaded>(db, handle, ref)) return false;
  Block type;
  if (kLoaded) {
    type = db.m_loadedTypes[ref->typeIndex - 1];
  } else {
    const CMemFile& s = *db.m_types[ref->typeIndex - 1];
    type = Block{const_cast<uint8_t*>(s.data()), s.GetLength()};
  }
  if (type.size < kTypeHeaderSize) return false;
  const uint32_t fieldCount = LoadU32(type.data + kTypeFieldCount);
  if (fieldId == 0 || fieldId > fieldCount) return false;
  const uint64_t slot = FieldDescOffset(fieldId);
  if (slot + kFieldDescSize > type.size) return false;
  const uint8_t* desc = type.data + slot;
  if (LoadU32(desc + kDescId) != fieldId) return false;
  ref->type = type.data;
  ref->typeLength = type.size;
  ref->fieldCount = fieldCount;
  ref->descType = LoadU32(desc + kDescType);
  ref->descSize = LoadU32(desc + kDescSize);
  ref->descOffset = LoadU32(desc + kDescOffset);
  // A record keeps the body its type had when it was created; a field that
  // was added or grown since does not fit it and is refused.
  return uint64_t(ref->descOffset) + ref->descSize <= ref->bodyLength;
}

// Copies a field out of private memory. Most fields are 4 or 8 bytes;
// fixed-size copies avoid a library call.
inline void CopyBytes(void* to, const void* from, uint32_t n) {
  if (n == 4) {
    std::memcpy(to, from, 4);
  } else if (n == 8) {
    std::memcpy(to, from, 8);
  } else {
    std::memcpy(to, from, n);
  }
}

}  // namespace kelvo

#endif  // KELVO_CORE_LOCATE_H_
