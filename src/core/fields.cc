// Field access: from a RecordHandle through the group's offset list to the
// record, and through its type block to the field's bytes.
//
// Loaded-mode blocks come from a file and from other processes, so every
// value read on the way is checked against the block it must lie in before
// it is used, and each shared value is read once. Loaded field bytes are
// read and written only inside the record's guard (core/record_guard.h);
// the group headers and each record's type index are never written after
// the area is filled, so they are read as they are.
#include <algorithm>
#include <cstring>
#include <memory>

#include "core/database.h"
#include "core/handle.h"
#include "core/record_guard.h"
#include "frame/guard.h"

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
  uint64_t* guard;  // loaded mode: the record's sequence word
};

namespace {

// Block access resolved at compile time, so that the loaded-mode path (the
// one every process hammers) is a straight line of loads and compares.
template <bool kLoaded>
struct Blocks {
  const CRecordDatabase& db;
  uint32_t groups() const {
    return static_cast<uint32_t>(kLoaded ? db.m_loadedGroups.size() : db.m_groups.size());
  }
  uint32_t types() const {
    return static_cast<uint32_t>(kLoaded ? db.m_loadedTypes.size() : db.m_types.size());
  }
  Block group(uint32_t i) const {
    if (kLoaded) return db.m_loadedGroups[i];
    const CMemFile& s = *db.m_groups[i];
    return Block{const_cast<uint8_t*>(s.data()), s.GetLength()};
  }
  Block type(uint32_t i) const {
    if (kLoaded) return db.m_loadedTypes[i];
    const CMemFile& s = *db.m_types[i];
    return Block{const_cast<uint8_t*>(s.data()), s.GetLength()};
  }
  OffsetList offsets(uint32_t i) const {
    if (kLoaded) return db.m_loadedOffsets[i];
    const std::vector<uint32_t>& list = db.m_recordOffsets[i];
    return OffsetList{reinterpret_cast<const uint8_t*>(list.data()),
                      static_cast<uint32_t>(list.size())};
  }
};

}  // namespace

template <bool kLoaded>
__attribute__((always_inline)) inline bool CRecordDatabase::LocateField(RecordHandle handle, uint32_t fieldId,
                                  FieldRef* ref) const {
  Blocks<kLoaded> blocks{*this};
  uint32_t g = HandleGroup(handle), r = HandleRecord(handle);
  if (g == 0 || r == 0 || g > blocks.groups()) return false;
  Block group = blocks.group(g - 1);
  OffsetList offsets = blocks.offsets(g - 1);
  if (group.size < kGroupHeaderSize) return false;
  if (r > offsets.count) return false;
  uint64_t* guard = nullptr;
  if (kLoaded) {
    // Apart from the record: fetched while the offset list and record load.
    guard = offsets.guards + (r - 1);
    __builtin_prefetch(guard, 1);
  }
  uint32_t recordCount = LoadU32(group.data + kGroupRecordCount);
  if (r > recordCount) return false;

  uint64_t start = offsets.at(r - 1);
  uint64_t end = r < offsets.count ? offsets.at(r) : group.size;
  if (end > group.size || start + kRecordTypeIndexSize > end) return false;
  uint32_t typeIndex = LoadU32(group.data + start);
  if (typeIndex == 0 || typeIndex > blocks.types()) return false;

  Block type = blocks.type(typeIndex - 1);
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
  ref->guard = guard;
  // A record keeps the body its type had when it was created; a field that
  // was added or grown since does not fit it and is refused.
  return uint64_t(ref->descOffset) + ref->descSize <= ref->bodyLength;
}

// Loaded reads of field 7 report this in place of a type: field 8's first
// four bytes (fewer if it is narrower), or 0 where there is no such field.
// Rare, and out of line so that the common read keeps its values in
// registers. Called inside the record's guard.
__attribute__((noinline, cold)) static uint32_t FieldEightValue(
    const uint8_t* type, uint64_t typeLength, uint32_t fieldCount,
    const uint8_t* body, uint64_t bodyLength) {
  if (fieldCount < kFieldTypeSource) return 0;
  uint64_t slot = FieldDescOffset(kFieldTypeSource);
  if (slot + kFieldDescSize > typeLength) return 0;
  uint32_t size = std::min<uint32_t>(LoadU32(type + slot + kDescSize), 4);
  uint32_t offset = LoadU32(type + slot + kDescOffset);
  if (uint64_t(offset) + size > bodyLength) return 0;
  uint8_t bytes[4] = {};
  guard::LoadBytes(bytes, body + offset, size);
  return LoadU32(bytes);
}

namespace {

// Fields up to this size are copied out of the area onto the stack.
const uint32_t kLocalCopy = 256;

// Most fields are 4 or 8 bytes; fixed-size copies avoid a library call.
inline void CopyBytes(void* to, const void* from, uint32_t n) {
  if (n == 4) {
    std::memcpy(to, from, 4);
  } else if (n == 8) {
    std::memcpy(to, from, 8);
  } else {
    std::memcpy(to, from, n);
  }
}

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
  if (!LocateField<false>(handle, fieldId, &ref) ||
      !WriteAllowed(ref.descType, ref.descSize, data, type, length)) {
    return 0;
  }
  // Build mode keeps the bytes beyond `length`.
  if (length > 0) CopyBytes(ref.body + ref.descOffset, data, length);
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
  if (!LocateField<true>(handle, fieldId, &ref) ||
      !WriteAllowed(ref.descType, ref.descSize, data, type, length)) {
    return 0;
  }
  uint8_t* field = ref.body + ref.descOffset;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint64_t taken = 0;
  if (!guard::BeginWrite(ref.guard, &taken)) return 0;
  // The zero fill and the copy are one write to readers: the bytes beyond
  // `length` are zeroed first, and nobody sees the field in between.
  if (length < ref.descSize) guard::ZeroBytes(field + length, ref.descSize - length);
  if (guard::test::WriteHook hook = guard::test::CurrentHook()) {
    hook(1);
    guard::StoreBytes(field, bytes, length / 2);
    hook(2);
    guard::StoreBytes(field + length / 2, bytes + length / 2, length - length / 2);
  } else {
    guard::StoreBytes(field, bytes, length);
  }
  guard::EndWrite(ref.guard, taken);
  return 1;
}

template <bool kLoaded>
__attribute__((always_inline)) inline int CRecordDatabase::ReadField(RecordHandle handle, uint32_t fieldId, void* buffer,
                               uint32_t* pType, uint32_t* pSize) const {
  FieldRef ref;
  if (!LocateField<kLoaded>(handle, fieldId, &ref)) return 0;
  uint32_t capacity = pSize ? *pSize : 0;
  const bool copy = buffer != nullptr && capacity >= ref.descSize;
  if (!kLoaded) {
    // Size and type are reported before the buffer is tested, so that a
    // call with a null buffer learns them.
    if (pSize) *pSize = ref.descSize;
    if (pType) *pType = ref.descType;
    if (!copy) return 0;
    CopyBytes(buffer, ref.body + ref.descOffset, ref.descSize);
    return 1;
  }
  // The common read, a field of at most 8 bytes met with no write in
  // progress, in line; every other goes through ReadGuarded.
  if (copy && ref.descSize <= 8 && fieldId != kFieldTypeProxy) {
    const uint64_t before = guard::BeginRead(ref.guard);
    if (!guard::Held(before)) {
      const uint64_t value = guard::LoadSmall(ref.body + ref.descOffset, ref.descSize);
      if (guard::EndRead(ref.guard, before)) {
        if (pSize) *pSize = ref.descSize;
        if (pType) *pType = ref.descType;
        CopyBytes(buffer, &value, ref.descSize);
        return 1;
      }
    }
  }
  // Found again there rather than passed on, so that the common read keeps
  // nothing of the field on the stack for a call it seldom makes.
  return ReadGuarded(handle, fieldId, buffer, pType, pSize);
}

// The field is copied out whole under the guard before the caller's buffer
// is touched, so that a read that gives up copies nothing.
__attribute__((noinline)) int CRecordDatabase::ReadGuarded(RecordHandle handle, uint32_t fieldId,
                                                           void* buffer, uint32_t* pType,
                                                           uint32_t* pSize) const {
  FieldRef ref;
  if (!LocateField<true>(handle, fieldId, &ref)) return 0;
  const uint32_t capacity = pSize ? *pSize : 0;
  const bool copy = buffer != nullptr && capacity >= ref.descSize;
  const bool proxy = pType != nullptr && fieldId == kFieldTypeProxy;
  uint32_t reportedType = ref.descType;
  uint8_t local[kLocalCopy];
  std::unique_ptr<uint8_t[]> heap;
  uint8_t* snapshot = local;
  if (copy && ref.descSize > sizeof local) {
    heap.reset(new uint8_t[ref.descSize]);
    snapshot = heap.get();
  }
  if (copy || proxy) {
    const uint8_t* field = ref.body + ref.descOffset;
    bool whole = guard::Read(ref.guard, [&] {
      if (copy) guard::LoadBytes(snapshot, field, ref.descSize);
      if (proxy) {
        reportedType =
            FieldEightValue(ref.type, ref.typeLength, ref.fieldCount, ref.body, ref.bodyLength);
      }
    });
    if (!whole) return 0;
  }
  if (pSize) *pSize = ref.descSize;
  if (pType) *pType = reportedType;
  if (!copy) return 0;
  CopyBytes(buffer, snapshot, ref.descSize);
  return 1;
}

int CRecordDatabase::ReadStreamField(RecordHandle handle, uint32_t fieldId,
                                     void* buffer, uint32_t* pType,
                                     uint32_t* pSize) {
  return ReadField<false>(handle, fieldId, buffer, pType, pSize);
}

int CRecordDatabase::ReadAreaField(RecordHandle handle, uint32_t fieldId,
                                   void* buffer, uint32_t* pType,
                                   uint32_t* pSize) {
  return ReadField<true>(handle, fieldId, buffer, pType, pSize);
}

}  // namespace kelvo

// The exports live beside the field code so that the whole path, from the
// call to the copied bytes, compiles into one function per mode.
extern "C" {

int Kelvo_WriteRecord(DBHandle db, RecordHandle handle, uint32_t fieldId,
                      const void* data, uint32_t type, uint32_t length) {
  return kelvo::Guarded<int>([&] {
    kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
    if (d == nullptr) return 0;
    return d->m_bBuildMode ? d->WriteStreamField(handle, fieldId, data, type, length)
                           : d->WriteAreaField(handle, fieldId, data, type, length);
  });
}

int Kelvo_ReadRecord(DBHandle db, RecordHandle handle, uint32_t fieldId,
                     void* buffer, uint32_t* pType, uint32_t* pSize) {
  return kelvo::Guarded<int>([&] {
    kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
    if (d == nullptr) return 0;
    return d->m_bBuildMode ? d->ReadStreamField(handle, fieldId, buffer, pType, pSize)
                           : d->ReadAreaField(handle, fieldId, buffer, pType, pSize);
  });
}

}  // extern "C"
