// Reads of more than one field at a time: a field of many records (the
// batch read), a record's whole body (the snapshot), and what the record
// area keeps per record beside the fields (its type, version and write
// time, of one record or of many). Each finds records as core/locate.h
// (build mode) and core/area_view.h (loaded mode) do, and copies record
// bytes only inside the record's guard.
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

// How far ahead a batch read works: the cell of the record this many
// places ahead is fetched while the current one is copied. Enough lines in
// flight to cover a miss to memory at a few nanoseconds of work per record.
const uint32_t kAhead = 16;

inline void Clear(uint8_t* to, uint32_t n) {
  if (n != 0) std::memset(to, 0, n);
}

// The cell of a record ahead, and where a uniform group's field lies in
// it: a prefetch reads nothing and cannot fault, so a guess that is wrong
// costs a line at most. In line by force: the compiler takes a function
// that only prefetches for one without effects and drops calls to it.
__attribute__((always_inline)) inline void PrefetchAny(const AreaView& area, RecordHandle h, uint32_t fieldId) {
  const uint32_t g = HandleGroup(h) - 1, r = HandleRecord(h) - 1;
  if (g >= area.GroupCount()) return;
  const GroupView& group = area.Group(g);
  if (r >= group.count) return;
  if (group.stride != 0) {
    const uint8_t* cell = group.cells + uint64_t(r) * group.stride;
    __builtin_prefetch(cell);
    if (fieldId - 1 < group.highestField) {
      __builtin_prefetch(cell + sizeof(CellHeader) + group.fields[fieldId].offset);
    }
  } else {
    __builtin_prefetch(group.cells + group.records[r].cell);
  }
}

// Records of uniform groups whose field lies within one word of every cell
// and fits the caller's slots: the field's place is found once per run of
// records of one group, each record costs the handle's test, its cell's
// address and the guard's three loads.
struct Runs {
  const AreaView& area;
  const RecordHandle* handles;
  uint32_t count, fieldId;
  uint8_t* out;
  uint32_t stride;  // the caller's
  uint32_t* sizes;

  // The run's group and where its field lies.
  struct Place {
    uint32_t group = 0;  // 1-based, as in the handles; 0: none
    const uint8_t* cells = nullptr;
    uint64_t step = 0;
    uint32_t records = 0, size = 0, wordAt = 0, shift = 0;
  };

  // The place of the field in group g (1-based); false when records of
  // that group take the whole read.
  bool Find(uint32_t g, Place* p) const {
    if (g - 1 >= area.GroupCount()) return false;
    const GroupView& group = area.Group(g - 1);
    if (group.stride == 0 || fieldId - 1 >= group.highestField) return false;
    const FieldSlot& f = group.fields[fieldId];
    if (!FitsBody(f, group.bodyLength) || f.inWord == 0 || f.inWord > stride) return false;
    *p = Place{g, group.cells, group.stride, group.count, f.inWord, f.wordAt, f.shift};
    return true;
  }

  // Reads from record i on up to `end`, from run to run, with the cell
  // kAhead places on fetched when kFetch; returns where it stopped: at
  // `end`, or at a record that needs the whole read (another kind of
  // group, no such record, a write in its way). Counts what it copied into
  // *pWhole.
  template <bool kFetch>
  uint32_t Read(uint32_t i, uint32_t end, Place* run, uint32_t* pWhole) const {
    while (i < end) {
      const uint32_t g = HandleGroup(handles[i]);
      if (g != run->group && !Find(g, run)) break;
      i = ReadRun<kFetch>(i, end, *run, pWhole);
      if (i < end && HandleGroup(handles[i]) == run->group) break;
    }
    return i;
  }

  // The same within one run: from record i, which is the run's, on while
  // the records are.
  template <bool kFetch>
  uint32_t ReadRun(uint32_t i, uint32_t end, const Place run, uint32_t* pWhole) const {
    const RecordHandle* const h = handles;
    const uint8_t* const base = run.cells;
    const uint64_t spacing = run.step;
    const uint32_t n = run.records, g = run.group, bytes = run.size, at = run.wordAt,
                   bits = run.shift;
    const uint32_t slot = stride, rest = stride - run.size;
    uint8_t* const to = out;
    uint32_t whole = 0;
    for (; i < end; ++i) {
      const uint32_t r = HandleRecord(h[i]) - 1;
      if (HandleGroup(h[i]) != g || r >= n) break;
      if (kFetch) {
        // The run's own arithmetic while the record ahead is still in it.
        const RecordHandle a = h[i + kAhead];
        const uint32_t ra = HandleRecord(a) - 1;
        if (__builtin_expect(HandleGroup(a) == g && ra < n, 1)) {
          const uint8_t* next = base + uint64_t(ra) * spacing;
          __builtin_prefetch(next);
          __builtin_prefetch(next + at);
        } else {
          PrefetchAny(area, a, fieldId);
        }
      }
      const uint8_t* cell = base + uint64_t(r) * spacing;
      const CellHeader* header = reinterpret_cast<const CellHeader*>(cell);
      const uint64_t before = guard::BeginRead(header);
      if (guard::Held(before)) break;
      const uint64_t value =
          __atomic_load_n(reinterpret_cast<const uint64_t*>(cell + at), __ATOMIC_ACQUIRE) >> bits;
      if (!guard::EndRead(header, before)) break;
      uint8_t* into = to + uint64_t(i) * slot;
      StoreValue(into, value, bytes);
      Clear(into + bytes, rest);
      if (sizes) sizes[i] = bytes;
      ++whole;
    }
    *pWhole += whole;
    return i;
  }
};

}  // namespace

uint32_t CRecordDatabase::RecordType(RecordHandle handle) const {
  if (m_bBuildMode) {
    RecordRef ref;
    return LocateStreamRecord(*this, handle, &ref) ? ref.typeIndex : 0;
  }
  RecordPlace p;
  return m_area.Locate(handle, &p) ? p.typeIndex : 0;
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
      if (LocateStreamField(*this, handles[i], fieldId, &ref) && ref.descSize <= stride) {
        size = ref.descSize;
        std::memcpy(to, ref.body + ref.descOffset, size);
        ++whole;
      }
      std::memset(to + size, 0, stride - size);
      if (sizes) sizes[i] = size;
    }
    return whole;
  }
  for (uint32_t i = 0; i < count && i < kAhead; ++i) PrefetchAny(m_area, handles[i], fieldId);
  const uint32_t fetched = count > kAhead ? count - kAhead : 0;
  const Runs runs{m_area, handles, count, fieldId, out, stride, sizes};
  Runs::Place run;
  uint32_t i = 0;
  while (i < count) {
    if (i < fetched) i = runs.Read<true>(i, fetched, &run, &whole);
    if (i >= fetched) i = runs.Read<false>(i, count, &run, &whole);
    if (i == count) break;
    // One record the way every field is read: found by the view, copied
    // under the guard, waiting for a write in progress.
    if (i + kAhead < count) PrefetchAny(m_area, handles[i + kAhead], fieldId);
    uint8_t* to = out + uint64_t(i) * stride;
    FieldPlace p;
    bool copied = false;
    if (m_area.Locate(handles[i], fieldId, &p) && p.field.size <= stride) {
      const uint8_t* field = p.body + p.field.offset;
      copied = guard::Read(m_area.AccessOf(p, budget),
                           [&] { guard::LoadBytes(to, field, p.field.size); });
    }
    if (copied) {
      Clear(to + p.field.size, stride - p.field.size);
      ++whole;
    } else {
      Clear(to, stride);
    }
    if (sizes) sizes[i] = copied ? p.field.size : 0;
    ++i;
  }
  return budget->spent ? 0 : whole;
}

int CRecordDatabase::ReadSnapshot(RecordHandle handle, void* buffer, uint32_t* pSize,
                                  uint64_t* pVersion, guard::CallBudget* budget) const {
  if (pSize == nullptr) return 0;
  uint8_t* to = static_cast<uint8_t*>(buffer);
  if (m_bBuildMode) {
    RecordRef ref;
    if (!LocateStreamRecord(*this, handle, &ref)) return 0;
    const uint32_t length = static_cast<uint32_t>(ref.bodyLength);
    const uint32_t capacity = *pSize;
    *pSize = length;
    if (buffer == nullptr || capacity < length) return 0;
    std::memcpy(to, ref.body, length);
    if (pVersion) *pVersion = 0;
    return 1;
  }
  RecordPlace p;
  if (!m_area.Locate(handle, &p)) return 0;
  const uint32_t length = p.bodyLength;
  const uint32_t capacity = *pSize;
  *pSize = length;
  if (buffer == nullptr || capacity < length) return 0;
  uint64_t seen = 0, version = 0;
  const bool whole = guard::Read(
      m_area.AccessOf(p, budget),
      [&] {
        guard::LoadBytes(to, p.body, length);
        version = uint64_t(__atomic_load_n(&p.cell->versionHigh, __ATOMIC_ACQUIRE)) << 32;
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
  RecordPlace p;
  if (m_bBuildMode || !m_area.Locate(handle, &p)) return 0;
  uint64_t seen = 0, high = 0, time = 0;
  const bool whole = guard::Read(
      m_area.AccessOf(p, budget),
      [&] {
        high = __atomic_load_n(&p.cell->versionHigh, __ATOMIC_ACQUIRE);
        time = __atomic_load_n(&p.cell->writeTime, __ATOMIC_ACQUIRE);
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
  auto prefetch = [&](RecordHandle h) __attribute__((always_inline)) {
    RecordPlace p;
    if (m_area.Locate(h, &p)) __builtin_prefetch(p.cell);
  };
  for (uint32_t i = 0; i < count && i < kAhead; ++i) prefetch(handles[i]);
  for (uint32_t i = 0; i < count; ++i) {
    if (i + kAhead < count) prefetch(handles[i + kAhead]);
    uint64_t version = kNoVersion, time = 0;
    // A scan reads mostly records nobody is writing: one look at the words
    // as guard::Read's first attempt makes it, and the whole read only
    // when a write is in the way.
    RecordPlace p;
    bool whole = false;
    if (!m_bBuildMode && m_area.Locate(handles[i], &p)) {
      const uint64_t before = __atomic_load_n(&p.cell->seq, __ATOMIC_SEQ_CST);
      if (!guard::Held(before)) {
        const uint64_t high = __atomic_load_n(&p.cell->versionHigh, __ATOMIC_ACQUIRE);
        time = __atomic_load_n(&p.cell->writeTime, __ATOMIC_ACQUIRE);
        whole = guard::EndRead(p.cell, before);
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
