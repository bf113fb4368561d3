// Field access: from a RecordHandle through the group's offset list to the
// record, and through its type block to the field's bytes.
//
// Loaded-mode blocks come from a file and from other processes, so every
// value read on the way is checked against the block it must lie in before
// it is used, and each shared value is read once.
#include <algorithm>
#include <cstring>

#include "core/database.h"

namespace kelvo {

struct CRecordDatabase::FieldRef {
  uint8_t* body;
  uint64_t bodyLength;  // the record's own body: up to the next record
  const uint8_t* type;
  uint64_t typeLength;
  uint32_t fieldCount;
  uint32_t descType;
  uint32_t descSize;
  uint32_t descOffset;
};

bool CRecordDatabase::LocateField(RecordHandle handle, uint32_t fieldId,
                                  FieldRef* ref) const {
  uint32_t g = HandleGroup(handle), r = HandleRecord(handle);
  if (g == 0 || r == 0 || g > GroupCount()) return false;
  Block group = GroupBlock(g - 1);
  OffsetList offsets = RecordOffsets(g - 1);
  if (group.size < kGroupHeaderSize) return false;
  uint32_t recordCount = LoadU32(group.data + kGroupRecordCount);
  if (r > recordCount || r > offsets.count) return false;

  uint64_t start = offsets.at(r - 1);
  uint64_t end = r < offsets.count ? offsets.at(r) : group.size;
  if (end > group.size || start + kRecordTypeIndexSize > end) return false;
  uint32_t typeIndex = LoadU32(group.data + start);
  if (typeIndex == 0 || typeIndex > TypeCount()) return false;

  Block type = TypeBlock(typeIndex - 1);
  if (type.size < kTypeHeaderSize) return false;
  uint32_t fieldCount = LoadU32(type.data + kTypeFieldCount);
  if (fieldId == 0 || fieldId > fieldCount) return false;
  uint64_t slot = FieldDescOffset(fieldId);
  if (slot + kFieldDescSize > type.size) return false;
  const uint8_t* desc = type.data + slot;
  if (LoadU32(desc + kDescId) != fieldId) return false;

  ref->body = group.data + start + kRecordTypeIndexSize;
  ref->bodyLength = end - start - kRecordTypeIndexSize;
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

// Loaded reads of field 7 report this in place of a type: field 8's first
// four bytes (fewer if it is narrower), or 0 where there is no such field.
uint32_t CRecordDatabase::FieldEightValue(const FieldRef& ref) const {
  if (ref.fieldCount < kFieldTypeSource) return 0;
  uint64_t slot = FieldDescOffset(kFieldTypeSource);
  if (slot + kFieldDescSize > ref.typeLength) return 0;
  uint32_t size = std::min<uint32_t>(LoadU32(ref.type + slot + kDescSize), 4);
  uint32_t offset = LoadU32(ref.type + slot + kDescOffset);
  if (uint64_t(offset) + size > ref.bodyLength) return 0;
  uint8_t bytes[4] = {};
  std::memcpy(bytes, ref.body + offset, size);
  return LoadU32(bytes);
}

namespace {

bool WriteAllowed(uint32_t declaredType, uint32_t declaredSize, const void* data,
                  uint32_t type, uint32_t length) {
  if (data == nullptr && length > 0) return false;
  return type == declaredType && length <= declaredSize;
}

}  // namespace

int CRecordDatabase::WriteStreamField(RecordHandle handle, uint32_t fieldId,
                                      const void* data, uint32_t type,
                                      uint32_t length) {
  FieldRef ref;
  if (!LocateField(handle, fieldId, &ref) ||
      !WriteAllowed(ref.descType, ref.descSize, data, type, length)) {
    return 0;
  }
  // Build mode keeps the bytes beyond `length`.
  if (length > 0) std::memcpy(ref.body + ref.descOffset, data, length);
  // The key comes from the caller's data, not from the bytes stored.
  if (data != nullptr) {
    if (fieldId == kFieldName) {
      m_nameIndex.Add(static_cast<const char*>(data), handle);
    } else if (fieldId == kFieldId) {
      m_idIndex.Add(LoadU32(data), handle);
    }
  }
  return 1;
}

int CRecordDatabase::WriteAreaField(RecordHandle handle, uint32_t fieldId,
                                    const void* data, uint32_t type,
                                    uint32_t length) {
  FieldRef ref;
  if (!LocateField(handle, fieldId, &ref) ||
      !WriteAllowed(ref.descType, ref.descSize, data, type, length)) {
    return 0;
  }
  uint8_t* field = ref.body + ref.descOffset;
  std::memset(field, 0, ref.descSize);
  if (length > 0) std::memcpy(field, data, length);
  return 1;
}

int CRecordDatabase::ReadField(RecordHandle handle, uint32_t fieldId, void* buffer,
                               uint32_t* pType, uint32_t* pSize, bool loaded) const {
  FieldRef ref;
  if (!LocateField(handle, fieldId, &ref)) return 0;
  uint32_t capacity = pSize ? *pSize : 0;
  // Size and type are reported before the buffer is tested, so that a call
  // with a null buffer learns them.
  if (pSize) *pSize = ref.descSize;
  if (pType) {
    *pType = loaded && fieldId == kFieldTypeProxy ? FieldEightValue(ref) : ref.descType;
  }
  if (buffer == nullptr || capacity < ref.descSize) return 0;
  std::memcpy(buffer, ref.body + ref.descOffset, ref.descSize);
  return 1;
}

int CRecordDatabase::ReadStreamField(RecordHandle handle, uint32_t fieldId,
                                     void* buffer, uint32_t* pType,
                                     uint32_t* pSize) {
  return ReadField(handle, fieldId, buffer, pType, pSize, false);
}

int CRecordDatabase::ReadAreaField(RecordHandle handle, uint32_t fieldId,
                                   void* buffer, uint32_t* pType,
                                   uint32_t* pSize) {
  return ReadField(handle, fieldId, buffer, pType, pSize, true);
}

}  // namespace kelvo
