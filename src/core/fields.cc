// Field access: reads and writes of one field, in either mode; the record
// and the field are found as core/locate.h finds them. Loaded field bytes
// are read and written only inside the record's guard
// (core/record_guard.h).
#include <algorithm>
#include <cstring>
#include <memory>

#include "core/database.h"
#include "core/handle.h"
#include "core/locate.h"
#include "core/record_guard.h"
#include "frame/guard.h"

namespace kelvo {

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
  if (!LocateField<false>(*this, handle, fieldId, &ref) ||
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
                                    uint32_t length, guard::CallBudget* budget) {
  FieldRef ref;
  if (!LocateField<true>(*this, handle, fieldId, &ref) ||
      !WriteAllowed(ref.descType, ref.descSize, data, type, length)) {
    return 0;
  }
  uint8_t* field = ref.body + ref.descOffset;
  // Owned before the record is taken: the compare-and-swap is a full
  // barrier, after which a miss on the field could not overlap anything.
  __builtin_prefetch(field, 1);
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const guard::Access access = AccessOf(ref.group, ref.slot, budget);
  guard::Taken taken;
  if (!guard::BeginWrite(access, &taken)) return 0;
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
  guard::EndWrite(access, taken);
  return 1;
}

template <bool kLoaded>
__attribute__((always_inline)) inline int CRecordDatabase::ReadField(
    RecordHandle handle, uint32_t fieldId, void* buffer, uint32_t* pType, uint32_t* pSize,
    guard::CallBudget* budget) const {
  FieldRef ref;
  if (!LocateField<kLoaded>(*this, handle, fieldId, &ref)) return 0;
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
    const uint64_t before = guard::BeginRead(ref.slot);
    if (!guard::Held(before)) {
      const uint64_t value = guard::LoadSmall(ref.body + ref.descOffset, ref.descSize);
      if (guard::EndRead(ref.slot, before)) {
        if (pSize) *pSize = ref.descSize;
        if (pType) *pType = ref.descType;
        CopyBytes(buffer, &value, ref.descSize);
        return 1;
      }
    }
  }
  // Found again there rather than passed on, so that the common read keeps
  // nothing of the field on the stack for a call it seldom makes.
  return ReadGuarded(handle, fieldId, buffer, pType, pSize, budget);
}

// The field is copied out whole under the guard before the caller's buffer
// is touched, so that a read that gives up copies nothing.
__attribute__((noinline)) int CRecordDatabase::ReadGuarded(RecordHandle handle, uint32_t fieldId,
                                                           void* buffer, uint32_t* pType,
                                                           uint32_t* pSize,
                                                           guard::CallBudget* budget) const {
  FieldRef ref;
  if (!LocateField<true>(*this, handle, fieldId, &ref)) return 0;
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
    bool whole = guard::Read(AccessOf(ref.group, ref.slot, budget), [&] {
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
  return ReadField<false>(handle, fieldId, buffer, pType, pSize, nullptr);
}

int CRecordDatabase::ReadAreaField(RecordHandle handle, uint32_t fieldId,
                                   void* buffer, uint32_t* pType,
                                   uint32_t* pSize, guard::CallBudget* budget) {
  return ReadField<true>(handle, fieldId, buffer, pType, pSize, budget);
}

int CRecordDatabase::ReadAnyField(RecordHandle handle, uint32_t fieldId, void* buffer,
                                  uint32_t* pType, uint32_t* pSize,
                                  guard::CallBudget* budget) {
  return m_bBuildMode ? ReadStreamField(handle, fieldId, buffer, pType, pSize)
                      : ReadAreaField(handle, fieldId, buffer, pType, pSize, budget);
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
    kelvo::guard::CallBudget budget;
    return d->m_bBuildMode ? d->WriteStreamField(handle, fieldId, data, type, length)
                           : d->WriteAreaField(handle, fieldId, data, type, length, &budget);
  });
}

int Kelvo_ReadRecord(DBHandle db, RecordHandle handle, uint32_t fieldId,
                     void* buffer, uint32_t* pType, uint32_t* pSize) {
  return kelvo::Guarded<int>([&] {
    kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
    if (d == nullptr) return 0;
    kelvo::guard::CallBudget budget;
    return d->m_bBuildMode ? d->ReadStreamField(handle, fieldId, buffer, pType, pSize)
                           : d->ReadAreaField(handle, fieldId, buffer, pType, pSize, &budget);
  });
}

}  // extern "C"
