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

// What a batch read knows of the run of records it is in: consecutive
// handles of one uniform group, whose field lies at the same place in
// every cell.
struct Run {
  uint32_t group = 0;  // 1-based; 0: none yet
  const GroupView* view = nullptr;
  bool uniform = false;  // the group is uniform and the field fits its bodies
  FieldSlot field = kNoField;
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
  const uint32_t groups = m_area.GroupCount();
  // The cell of a record ahead, and where the current run's field would lie
  // in it: a prefetch reads nothing and cannot fault, so a guess that is
  // wrong costs a line at most.
  Run run;
  auto prefetch = [&](RecordHandle h) __attribute__((always_inline)) {
    const uint32_t g = HandleGroup(h), r = HandleRecord(h);
    if (g - 1 >= groups) return;
    const GroupView& group = m_area.Group(g - 1);
    if (r - 1 >= group.count) return;
    const uint8_t* cell = group.stride != 0 ? group.cells + uint64_t(r - 1) * group.stride
                                            : group.cells + group.records[r - 1].cell;
    __builtin_prefetch(cell);
    if (run.uniform) __builtin_prefetch(cell + sizeof(CellHeader) + run.field.offset);
  };
  for (uint32_t i = 0; i < count && i < kAhead; ++i) prefetch(handles[i]);
  for (uint32_t i = 0; i < count; ++i) {
    if (i + kAhead < count) prefetch(handles[i + kAhead]);
    const RecordHandle h = handles[i];
    uint8_t* to = out + uint64_t(i) * stride;
    const uint32_t g = HandleGroup(h), r = HandleRecord(h);
    if (g != run.group) {
      // A new run: the field's place is found once for all its records.
      run = Run();
      run.group = g;
      if (g - 1 < groups) {
        run.view = &m_area.Group(g - 1);
        const GroupView& group = *run.view;
        if (group.stride != 0 && fieldId - 1 < group.highestField) {
          run.field = group.fields[fieldId];
          run.uniform = FitsBody(run.field, group.bodyLength);
        }
      }
    }
    FieldPlace p;
    if (run.uniform && r - 1 < run.view->count) {
      p.cell = reinterpret_cast<CellHeader*>(run.view->cells + uint64_t(r - 1) * run.view->stride);
      p.body = reinterpret_cast<uint8_t*>(p.cell + 1);
      p.field = run.field;
      p.group = g;
      p.record = r;
    } else if (run.uniform || !m_area.Locate(h, fieldId, &p)) {
      Clear(to, stride);
      if (sizes) sizes[i] = 0;
      continue;
    }
    const uint32_t size = p.field.size;
    bool copied = false;
    if (size <= stride) {
      const uint8_t* field = p.body + p.field.offset;
      if (size <= 8) {
        const uint64_t before = guard::BeginRead(p.cell);
        if (!guard::Held(before)) {
          const uint64_t value = guard::LoadSmall(field, size);
          if (guard::EndRead(p.cell, before)) {
            CopyBytes(to, &value, size);
            copied = true;
          }
        }
      }
      if (!copied) {
        copied = guard::Read(m_area.AccessOf(p, budget),
                             [&] { guard::LoadBytes(to, field, size); });
      }
    }
    if (copied) {
      Clear(to + size, stride - size);
      ++whole;
    } else {
      Clear(to, stride);
    }
    if (sizes) sizes[i] = copied ? size : 0;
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
