// Reads of more than one field at a time: a field of many records (the
// batch read), a record's whole body (the snapshot), and what the record
// area keeps per record beside the fields (its type, version and write
// time, of one record or of many). Each finds records as core/locate.h does and copies record bytes
// only inside the record's guard.
#include <algorithm>
#include <cstring>

#include "core/database.h"
#include "core/handle.h"
#include "core/locate.h"
#include "core/record_guard.h"
#include "frame/guard.h"

namespace kelvo {

static_assert(CRecordDatabase::kNoVersion == KELVO_NO_VERSION, "the header's mark");

namespace {

// One record of a batch read, located ahead of its copy; field null when
// the record or field is not there or does not fit the caller's slot.
struct Pending {
  const uint8_t* field;
  RecordSlot* slot;
  uint32_t size;
  uint32_t group;
};

// How far ahead a batch read works: a slot line is fetched 2 * kAhead
// records ahead, and once it has arrived (kAhead records ahead) the record
// is located and its field's line fetched. Enough lines in flight to cover
// a miss to memory at about 10 ns of work per record.
const uint32_t kAhead = 16;

// In line by force: the compiler takes a function that only prefetches
// for one without effects and drops calls to it.
__attribute__((always_inline)) inline void PrefetchSlot(const CRecordDatabase& db,
                                                        RecordHandle h) {
  const uint32_t g = HandleGroup(h), r = HandleRecord(h);
  if (g == 0 || r == 0 || g > db.m_loadedGroups.size()) return;
  const LoadedGroup& group = db.m_loadedGroups[g - 1];
  if (r <= group.records) __builtin_prefetch(group.slots + (r - 1));
}

inline void Clear(uint8_t* to, uint32_t n) {
  if (n != 0) std::memset(to, 0, n);
}

// Copies a located field of at most `stride` bytes to `to` as one whole
// write left it; the rest of the caller's slot is cleared.
bool CopyField(const CRecordDatabase& db, const Pending& p, uint8_t* to, uint32_t stride,
               guard::CallBudget* budget) {
  bool whole = false;
  if (p.size <= 8) {
    const uint64_t before = guard::BeginRead(p.slot);
    if (!guard::Held(before)) {
      const uint64_t value = guard::LoadSmall(p.field, p.size);
      if (guard::EndRead(p.slot, before)) {
        CopyBytes(to, &value, p.size);
        whole = true;
      }
    }
  }
  if (!whole) {
    whole = guard::Read(db.AccessOf(p.group, p.slot, budget),
                        [&] { guard::LoadBytes(to, p.field, p.size); });
  }
  if (!whole) return false;
  Clear(to + p.size, stride - p.size);
  return true;
}

}  // namespace

uint32_t CRecordDatabase::RecordType(RecordHandle handle) const {
  RecordRef ref;
  const bool found = m_bBuildMode ? LocateRecord<false>(*this, handle, &ref)
                                  : LocateRecord<true>(*this, handle, &ref);
  return found ? ref.typeIndex : 0;
}

uint32_t CRecordDatabase::ReadFieldOfRecords(const RecordHandle* handles, uint32_t count,
                                             uint32_t fieldId, uint8_t* out, uint32_t stride,
                                             uint32_t* sizes, guard::CallBudget* budget) const {
  uint32_t whole = 0;
  if (m_bBuildMode) {
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* to = out + uint64_t(i) * stride;
      FieldRef ref;
      uint32_t size = 0;
      if (LocateField<false>(*this, handles[i], fieldId, &ref) && ref.descSize <= stride) {
        size = ref.descSize;
        std::memcpy(to, ref.body + ref.descOffset, size);
        ++whole;
      }
      std::memset(to + size, 0, stride - size);
      if (sizes) sizes[i] = size;
    }
    return whole;
  }
  // A ring of records located ahead of their copies. Each locator is read
  // once, when its record is located; the copy uses what was read then.
  Pending ring[kAhead];
  auto locate = [&](uint32_t i) {
    Pending& p = ring[i % kAhead];
    FieldRef ref;
    if (LocateField<true>(*this, handles[i], fieldId, &ref) && ref.descSize <= stride) {
      p = Pending{ref.body + ref.descOffset, ref.slot, ref.descSize, ref.group};
      __builtin_prefetch(p.field);
    } else {
      p.field = nullptr;
    }
  };
  for (uint32_t i = 0; i < count && i < 2 * kAhead; ++i) PrefetchSlot(*this, handles[i]);
  for (uint32_t i = 0; i < count && i < kAhead; ++i) locate(i);
  for (uint32_t i = 0; i < count; ++i) {
    if (i + 2 * kAhead < count) PrefetchSlot(*this, handles[i + 2 * kAhead]);
    const Pending p = ring[i % kAhead];
    if (i + kAhead < count) locate(i + kAhead);
    uint8_t* to = out + uint64_t(i) * stride;
    uint32_t size = 0;
    if (p.field != nullptr && CopyField(*this, p, to, stride, budget)) {
      size = p.size;
      ++whole;
    } else {
      Clear(to, stride);
    }
    if (sizes) sizes[i] = size;
  }
  return budget->spent ? 0 : whole;
}

int CRecordDatabase::ReadSnapshot(RecordHandle handle, void* buffer, uint32_t* pSize,
                                  uint64_t* pVersion, guard::CallBudget* budget) const {
  RecordRef ref;
  const bool found = m_bBuildMode ? LocateRecord<false>(*this, handle, &ref)
                                  : LocateRecord<true>(*this, handle, &ref);
  if (!found || pSize == nullptr) return 0;
  const uint32_t length = static_cast<uint32_t>(ref.bodyLength);
  const uint32_t capacity = *pSize;
  *pSize = length;
  if (buffer == nullptr || capacity < length) return 0;
  uint8_t* to = static_cast<uint8_t*>(buffer);
  if (m_bBuildMode) {
    std::memcpy(to, ref.body, length);
    if (pVersion) *pVersion = 0;
    return 1;
  }
  uint64_t seen = 0, version = 0;
  const bool whole = guard::Read(
      AccessOf(ref.group, ref.slot, budget),
      [&] {
        guard::LoadBytes(to, ref.body, length);
        version = uint64_t(__atomic_load_n(&ref.slot->versionHigh, __ATOMIC_ACQUIRE)) << 32;
      },
      &seen);
  if (!whole) {
    std::memset(to, 0, length);
    return 0;
  }
  if (pVersion) *pVersion = version | (seen >> 32);
  return 1;
}

int CRecordDatabase::RecordVersion(RecordHandle handle, uint64_t* pVersion, uint64_t* pWriteTime,
                                   guard::CallBudget* budget) const {
  RecordRef ref;
  if (m_bBuildMode || !LocateRecord<true>(*this, handle, &ref)) return 0;
  uint64_t seen = 0, high = 0, time = 0;
  const bool whole = guard::Read(
      AccessOf(ref.group, ref.slot, budget),
      [&] {
        high = __atomic_load_n(&ref.slot->versionHigh, __ATOMIC_ACQUIRE);
        time = __atomic_load_n(&ref.slot->writeTime, __ATOMIC_ACQUIRE);
      },
      &seen);
  if (!whole) return 0;
  if (pVersion) *pVersion = (high << 32) | (seen >> 32);
  if (pWriteTime) *pWriteTime = time;
  return 1;
}

uint32_t CRecordDatabase::RecordVersions(const RecordHandle* handles, uint32_t count,
                                         uint64_t* versions, uint64_t* writeTimes,
                                         guard::CallBudget* budget) const {
  uint32_t read = 0;
  for (uint32_t i = 0; i < count && i < 2 * kAhead; ++i) PrefetchSlot(*this, handles[i]);
  for (uint32_t i = 0; i < count; ++i) {
    if (i + 2 * kAhead < count) PrefetchSlot(*this, handles[i + 2 * kAhead]);
    uint64_t version = kNoVersion, time = 0;
    // A scan reads mostly records nobody is writing: one look at the words
    // as guard::Read's first attempt makes it, and the whole read only
    // when a write is in the way.
    RecordRef ref;
    bool whole = false;
    if (!m_bBuildMode && LocateRecord<true>(*this, handles[i], &ref)) {
      const uint64_t before = __atomic_load_n(&ref.slot->seq, __ATOMIC_SEQ_CST);
      if (!guard::Held(before)) {
        const uint64_t high = __atomic_load_n(&ref.slot->versionHigh, __ATOMIC_ACQUIRE);
        time = __atomic_load_n(&ref.slot->writeTime, __ATOMIC_ACQUIRE);
        whole = guard::EndRead(ref.slot, before);
        version = (high << 32) | (before >> 32);
      }
      if (!whole) {
        version = kNoVersion;
        time = 0;
        whole = RecordVersion(handles[i], &version, &time, budget);
      }
    }
    if (whole) ++read;
    versions[i] = version;
    if (writeTimes) writeTimes[i] = time;
  }
  return budget->spent ? 0 : read;
}

}  // namespace kelvo

extern "C" {

uint32_t Kelvo_GetRecordType(DBHandle db, RecordHandle record) {
  return kelvo::Guarded<uint32_t>([&]() -> uint32_t {
    const kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
    return d == nullptr ? 0 : d->RecordType(record);
  });
}

uint32_t Kelvo_ReadFieldOfRecords(DBHandle db, const RecordHandle* handles, uint32_t count,
                                  uint32_t fieldId, void* out, uint32_t stride,
                                  uint32_t* sizes) {
  return kelvo::Guarded<uint32_t>([&]() -> uint32_t {
    const kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
    if (d == nullptr || count == 0 || handles == nullptr || out == nullptr || stride == 0 ||
        uint64_t(count) * stride > SIZE_MAX) {
      return 0;
    }
    kelvo::guard::CallBudget budget;
    return d->ReadFieldOfRecords(handles, count, fieldId, static_cast<uint8_t*>(out), stride,
                                 sizes, &budget);
  });
}

int Kelvo_ReadRecordSnapshot(DBHandle db, RecordHandle record, void* buffer, uint32_t* pSize,
                             uint64_t* pVersion) {
  return kelvo::Guarded<int>([&] {
    const kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
    if (d == nullptr) return 0;
    kelvo::guard::CallBudget budget;
    return d->ReadSnapshot(record, buffer, pSize, pVersion, &budget);
  });
}

uint32_t Kelvo_GetRecordVersions(DBHandle db, const RecordHandle* handles, uint32_t count,
                                 uint64_t* versions, uint64_t* writeTimes) {
  return kelvo::Guarded<uint32_t>([&]() -> uint32_t {
    const kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
    if (d == nullptr || d->m_bBuildMode || count == 0 || handles == nullptr ||
        versions == nullptr) {
      return 0;
    }
    kelvo::guard::CallBudget budget;
    return d->RecordVersions(handles, count, versions, writeTimes, &budget);
  });
}

int Kelvo_GetRecordVersion(DBHandle db, RecordHandle record, uint64_t* pVersion,
                           uint64_t* pWriteTime) {
  return kelvo::Guarded<int>([&] {
    const kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
    if (d == nullptr) return 0;
    kelvo::guard::CallBudget budget;
    return d->RecordVersion(record, pVersion, pWriteTime, &budget);
  });
}

}  // extern "C"
