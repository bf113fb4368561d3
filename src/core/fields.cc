// Field access: reads and writes of one field, in either mode; the record
// and the field are found as core/locate.h (build mode) and the private
// view of core/area_view.h (loaded mode) find them. Loaded field bytes are
// read and written only inside the record's guard (core/record_guard.h).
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
__attribute__((noinline, cold)) static uint32_t FieldEightValue(const TypeView& type,
                                                                const uint8_t* body,
                                                                uint64_t bodyLength) {
  if (uint64_t(type.sourceOffset) + type.sourceSize > bodyLength) return 0;
  uint8_t bytes[4] = {};
  guard::LoadBytes(bytes, body + type.sourceOffset, type.sourceSize);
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
  if (!LocateStreamField(*this, handle, fieldId, &ref) ||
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

// The loaded write, with or without history: a write in an area where no
// history was ever turned on runs the copy without it, after one look at
// the table's generation.
template <bool kHistory>
__attribute__((always_inline)) inline int WriteLoaded(CRecordDatabase& db, uint64_t generation,
                                                      RecordHandle handle, uint32_t fieldId,
                                                      const void* data, uint32_t type,
                                                      uint32_t length, guard::CallBudget* budget) {
  FieldPlace p;
  if (!db.m_area.Locate(handle, fieldId, &p) ||
      !WriteAllowed(p.field.code, p.field.size, data, type, length)) {
    return 0;
  }
  uint8_t* field = p.body + p.field.offset;
  // Owned before the record is taken: the compare-and-swap is a full
  // barrier, after which a miss on the field could not overlap anything.
  __builtin_prefetch(field, 1);
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // Found before the record is taken: finding it may map a ring section.
  history::RingRef ring;
  if (kHistory) {
    ring = db.m_history.RingFor(generation, p, fieldId);
    if (ring.ring != nullptr) history::Prefetch(ring);
  }
  const guard::Access access = db.m_area.AccessOf(p, budget);
  guard::Taken taken;
  if (!guard::BeginWrite(access, &taken)) return 0;
  if (guard::test::WriteHook hook = guard::test::CurrentHook()) {
    // The zero fill and the copy are one write to readers: the bytes beyond
    // `length` are zeroed first, and nobody sees the field in between.
    if (length < p.field.size) guard::ZeroBytes(field + length, p.field.size - length);
    hook(1);
    guard::StoreBytes(field, bytes, length / 2);
    hook(2);
    guard::StoreBytes(field + length / 2, bytes + length / 2, length - length / 2);
  } else if (length == p.field.size && (p.field.reach & kAligned) != 0) {
    guard::StoreAligned(field, bytes, length);
  } else {
    if (length < p.field.size) guard::ZeroBytes(field + length, p.field.size - length);
    guard::StoreBytes(field, bytes, length);
  }
  if (kHistory && ring.ring != nullptr) AppendWrite(ring, p.cell, bytes, length, taken);
  guard::EndWrite(access, taken);
  return 1;
}

__attribute__((noinline)) static int WriteLoadedWithHistory(CRecordDatabase& db,
                                                            uint64_t generation,
                                                            RecordHandle handle, uint32_t fieldId,
                                                            const void* data, uint32_t type,
                                                            uint32_t length,
                                                            guard::CallBudget* budget) {
  return WriteLoaded<true>(db, generation, handle, fieldId, data, type, length, budget);
}

int CRecordDatabase::WriteAreaField(RecordHandle handle, uint32_t fieldId,
                                    const void* data, uint32_t type,
                                    uint32_t length, guard::CallBudget* budget) {
  if (const uint64_t generation = m_history.Generation()) {
    return WriteLoadedWithHistory(*this, generation, handle, fieldId, data, type, length, budget);
  }
  return WriteLoaded<false>(*this, 0, handle, fieldId, data, type, length, budget);
}

// The common write, in line in the export: a whole field of 1, 2, 4 or 8
// aligned bytes of a uniform group's record, taken at the first try. -1
// when it is not that (build mode, refusals, other fields, a write in the
// way, the test seam): WriteFieldSlow does all of it again from the start,
// nothing having been written. In an area where a history was ever turned
// on, WriteFieldSlow runs a copy of it that appends to the field's ring,
// when there is one, so that the common write stays as it is.
template <bool kHistory>
__attribute__((always_inline)) inline int WriteInline(CRecordDatabase& db, uint64_t generation,
                                                      RecordHandle handle, uint32_t fieldId,
                                                      const void* data, uint32_t type,
                                                      uint32_t length) noexcept {
  const AreaView& area = db.m_area;
  const uint32_t g = HandleGroup(handle) - 1, r = HandleRecord(handle) - 1;
  if (g >= area.GroupCount()) return -1;
  const GroupView& group = area.Group(g);
  if (r >= group.count || group.stride == 0 || fieldId - 1 >= group.highestField) return -1;
  const FieldSlot& f = group.fields[fieldId];
  if (!FitsBody(f, group.bodyLength) || (f.reach & kAligned) == 0 || length != f.size ||
      type != f.code || data == nullptr || guard::test::CurrentHook() != nullptr) {
    return -1;
  }
  // The field's ring; a view older than the table is refreshed by the slow
  // path, which may map sections. Without kHistory, a field that may keep
  // a history is left to it.
  history::RingRef ring;
  if (kHistory) {
    if (!db.m_history.Current(generation)) return -1;
    ring = db.m_history.Find(group.typeIndex, g + 1, r + 1, fieldId);
  } else if (__builtin_expect(generation != 0, 0) &&
             !db.m_history.Untouched(generation, group.typeIndex, fieldId)) {
    return -1;
  }
  uint8_t* cell = group.cells + uint64_t(r) * group.stride;
  uint8_t* field = cell + sizeof(CellHeader) + f.offset;
  CellHeader* header = reinterpret_cast<CellHeader*>(cell);
  // Owned before the record is taken: the compare-and-swap waits for every
  // earlier store, so a miss on the field after it would hold up the next
  // write's take.
  __builtin_prefetch(field, 1);
  if (kHistory && ring.ring != nullptr) history::Prefetch(ring);
  guard::Taken taken;
  taken.time = platform::WriteTimeNs();
  uint64_t seen = __atomic_load_n(&header->seq, __ATOMIC_RELAXED);
  if (__builtin_expect(guard::Held(seen), 0)) return -1;
  taken.word = (seen & ~uint64_t(0xFFFFFFFF)) | platform::CurrentProcessId();
  // Sequentially consistent, as guard::BeginWrite's.
  if (__builtin_expect(!__atomic_compare_exchange_n(&header->seq, &seen, taken.word, false,
                                                    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED),
                       0)) {
    return -1;
  }
  guard::StoreAligned(field, data, length);
  if (kHistory && ring.ring != nullptr) AppendWrite(ring, header, data, length, taken);
  const change::Words words{group.blocks + r / kRecordsPerBlock, area.GroupWord(g),
                            area.AreaWord()};
  guard::EndWrite(guard::Access{header, words, nullptr}, taken);
  return 1;
}

__attribute__((always_inline)) inline int CRecordDatabase::WriteFieldInline(
    RecordHandle handle, uint32_t fieldId, const void* data, uint32_t type,
    uint32_t length) noexcept {
  return WriteInline<false>(*this, m_history.Generation(), handle, fieldId, data, type, length);
}

__attribute__((noinline)) int CRecordDatabase::WriteFieldSlow(RecordHandle handle,
                                                              uint32_t fieldId,
                                                              const void* data, uint32_t type,
                                                              uint32_t length) noexcept {
  if (const uint64_t generation = m_history.Generation()) {
    const int written = WriteInline<true>(*this, generation, handle, fieldId, data, type, length);
    if (written >= 0) return written;
  }
  return Guarded<int>([&] {
    if (m_bBuildMode) return WriteStreamField(handle, fieldId, data, type, length);
    guard::CallBudget budget;
    return WriteAreaField(handle, fieldId, data, type, length, &budget);
  });
}

int CRecordDatabase::ReadStreamField(RecordHandle handle, uint32_t fieldId,
                                     void* buffer, uint32_t* pType,
                                     uint32_t* pSize) const {
  FieldRef ref;
  if (!LocateStreamField(*this, handle, fieldId, &ref)) return 0;
  // Size and type are reported before the buffer is tested, so that a call
  // with a null buffer learns them.
  const uint32_t capacity = pSize ? *pSize : 0;
  if (pSize) *pSize = ref.descSize;
  if (pType) *pType = ref.descType;
  if (buffer == nullptr || capacity < ref.descSize) return 0;
  CopyBytes(buffer, ref.body + ref.descOffset, ref.descSize);
  return 1;
}

// The common read, in line in the export: a loaded field within one word,
// met with no write in progress, into a buffer that holds it. Every other
// read (build mode, refusals, wider fields, field 7, a write in the way)
// goes through ReadAnyField, which makes the call's budget.
__attribute__((always_inline)) inline bool CRecordDatabase::ReadFieldInline(
    RecordHandle handle, uint32_t fieldId, void* buffer, uint32_t* pType,
    uint32_t* pSize) const noexcept {
  // The tests in the order that keeps the fewest values live: the
  // arguments, the group, the record, the field.
  if (__builtin_expect(buffer == nullptr || pSize == nullptr || fieldId == kFieldTypeProxy, 0)) {
    return false;
  }
  const uint32_t g = HandleGroup(handle) - 1, r = HandleRecord(handle) - 1;
  if (g >= m_area.GroupCount()) return false;
  const GroupView& group = m_area.Group(g);
  if (r >= group.count || group.stride == 0 || fieldId - 1 >= group.highestField) return false;
  const FieldSlot& f = group.fields[fieldId];
  // What the read needs of the slot, loaded before the guard's loads: after
  // them the compiler would load it again, on the critical path's far side
  // (measured: 20 % slower at a million records).
  const uint32_t size = f.inWord, code = f.code, wordAt = f.wordAt, shift = f.shift;
  if (!FitsBody(f, group.bodyLength) || !InWordFits(size, *pSize)) return false;
  const uint8_t* cell = group.cells + uint64_t(r) * group.stride;
  const CellHeader* header = reinterpret_cast<const CellHeader*>(cell);
  const uint64_t before = guard::BeginRead(header);
  if (__builtin_expect(guard::Held(before), 0)) return false;
  const uint64_t value =
      __atomic_load_n(reinterpret_cast<const uint64_t*>(cell + wordAt), __ATOMIC_ACQUIRE) >> shift;
  if (__builtin_expect(!guard::EndRead(header, before), 0)) return false;
  *pSize = size;
  if (pType) *pType = code;
  StoreValue(buffer, value, size);
  return true;
}

__attribute__((noinline)) int CRecordDatabase::ReadFieldSlow(RecordHandle handle,
                                                             uint32_t fieldId, void* buffer,
                                                             uint32_t* pType,
                                                             uint32_t* pSize) const noexcept {
  return Guarded<int>([&] {
    if (m_bBuildMode) return ReadStreamField(handle, fieldId, buffer, pType, pSize);
    guard::CallBudget budget;
    return ReadGuarded(handle, fieldId, buffer, pType, pSize, &budget);
  });
}

// The field is copied out whole under the guard before the caller's buffer
// is touched, so that a read that gives up copies nothing.
__attribute__((noinline)) int CRecordDatabase::ReadGuarded(RecordHandle handle, uint32_t fieldId,
                                                           void* buffer, uint32_t* pType,
                                                           uint32_t* pSize,
                                                           guard::CallBudget* budget) const {
  FieldPlace p;
  if (!m_area.Locate(handle, fieldId, &p)) return 0;
  const uint32_t capacity = pSize ? *pSize : 0;
  const bool copy = buffer != nullptr && capacity >= p.field.size;
  const bool proxy = pType != nullptr && fieldId == kFieldTypeProxy;
  uint32_t reportedType = p.field.code;
  uint8_t local[kLocalCopy];
  std::unique_ptr<uint8_t[]> heap;
  uint8_t* snapshot = local;
  if (copy && p.field.size > sizeof local) {
    heap.reset(new uint8_t[p.field.size]);
    snapshot = heap.get();
  }
  if (copy || proxy) {
    const uint8_t* field = p.body + p.field.offset;
    const TypeView& type = m_area.Type(p.typeIndex - 1);
    bool whole = guard::Read(m_area.AccessOf(p, budget), [&] {
      if (copy) guard::LoadBytes(snapshot, field, p.field.size);
      if (proxy) reportedType = FieldEightValue(type, p.body, p.bodyLength);
    });
    if (!whole) return 0;
  }
  if (pSize) *pSize = p.field.size;
  if (pType) *pType = reportedType;
  if (!copy) return 0;
  CopyBytes(buffer, snapshot, p.field.size);
  return 1;
}

int CRecordDatabase::ReadAreaField(RecordHandle handle, uint32_t fieldId,
                                   void* buffer, uint32_t* pType,
                                   uint32_t* pSize, guard::CallBudget* budget) {
  return ReadGuarded(handle, fieldId, buffer, pType, pSize, budget);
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
  kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
  if (d == nullptr) return 0;
  const int written = d->WriteFieldInline(handle, fieldId, data, type, length);
  if (written >= 0) return written;
  return d->WriteFieldSlow(handle, fieldId, data, type, length);
}

// The common read never throws and needs no budget: it runs before the
// guard, so that everything else is one jump away.
int Kelvo_ReadRecord(DBHandle db, RecordHandle handle, uint32_t fieldId,
                     void* buffer, uint32_t* pType, uint32_t* pSize) {
  const kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
  if (d == nullptr) return 0;
  if (d->ReadFieldInline(handle, fieldId, buffer, pType, pSize)) return 1;
  return d->ReadFieldSlow(handle, fieldId, buffer, pType, pSize);
}

}  // extern "C"
