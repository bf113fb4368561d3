// Finding a record and a field of it in build mode: from a RecordHandle to
// the record's body through the group's offset list, and through its type
// block to the field's descriptor. (Loaded mode finds both through the
// record area's private view, core/area_view.h.)
//
// Every value read on the way is checked against the streams' own sizes
// before it is used: build-mode blocks hold what the calls made, but a
// field redefined after a record was created lies beyond that record.
#ifndef KELVO_CORE_LOCATE_H_
#define KELVO_CORE_LOCATE_H_

#include <cstdint>
#include <cstring>

#include "core/database.h"
#include "core/layout.h"

namespace kelvo {

struct RecordRef {
  uint8_t* body;
  uint64_t bodyLength;  // the record's own body: up to the next record
  uint32_t typeIndex;   // 1-based, checked
  uint32_t group;       // 1-based
};

struct FieldRef : RecordRef {
  uint32_t descType;
  uint32_t descSize;
  uint32_t descOffset;
};

__attribute__((always_inline)) inline bool LocateStreamRecord(const CRecordDatabase& db,
                                                              RecordHandle handle,
                                                              RecordRef* ref) {
  const uint32_t g = HandleGroup(handle), r = HandleRecord(handle);
  if (g == 0 || r == 0 || g > db.m_groups.size()) return false;
  const CMemFile& stream = *db.m_groups[g - 1];
  const std::vector<uint32_t>& offsets = db.m_recordOffsets[g - 1];
  const uint64_t size = stream.GetLength();
  if (size < kGroupHeaderSize || r > offsets.size()) return false;
  uint8_t* data = const_cast<uint8_t*>(stream.data());
  if (r > LoadU32(data + kGroupRecordCount)) return false;
  const uint64_t start = offsets[r - 1];
  const uint64_t end = r < offsets.size() ? offsets[r] : size;
  if (end > size || start + kRecordTypeIndexSize > end) return false;
  const uint32_t typeIndex = LoadU32(data + start);
  if (typeIndex == 0 || typeIndex > db.m_types.size()) return false;
  ref->body = data + start + kRecordTypeIndexSize;
  ref->bodyLength = end - start - kRecordTypeIndexSize;
  ref->typeIndex = typeIndex;
  ref->group = g;
  return true;
}

__attribute__((always_inline)) inline bool LocateStreamField(const CRecordDatabase& db,
                                                             RecordHandle handle,
                                                             uint32_t fieldId, FieldRef* ref) {
  if (!LocateStreamRecord(db, handle, ref)) return false;
  const CMemFile& s = *db.m_types[ref->typeIndex - 1];
  const Block type{const_cast<uint8_t*>(s.data()), s.GetLength()};
  if (type.size < kTypeHeaderSize) return false;
  const uint32_t fieldCount = LoadU32(type.data + kTypeFieldCount);
  if (fieldId == 0 || fieldId > fieldCount) return false;
  const uint64_t slot = FieldDescOffset(fieldId);
  if (slot + kFieldDescSize > type.size) return false;
  const uint8_t* desc = type.data + slot;
  if (LoadU32(desc + kDescId) != fieldId) return false;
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

// The low `n` bytes (at most 8) of a value read from a field, into the
// caller's buffer; most fields are 1, 2, 4 or 8 bytes.
inline void StoreValue(void* to, uint64_t value, uint32_t n) {
  switch (n) {
    case 1:
      *static_cast<uint8_t*>(to) = static_cast<uint8_t>(value);
      break;
    case 2:
      std::memcpy(to, &value, 2);
      break;
    case 4:
      std::memcpy(to, &value, 4);
      break;
    case 8:
      std::memcpy(to, &value, 8);
      break;
    default:
      // 3, 5, 6 or 7 bytes: a loop, so that no call needs a frame.
      for (uint32_t i = 0; i < n; ++i) static_cast<uint8_t*>(to)[i] = uint8_t(value >> (8 * i));
      break;
  }
}

}  // namespace kelvo

#endif  // KELVO_CORE_LOCATE_H_
