// Writes of several fields of one record as one write (Kelvo_WriteFields),
// and the database's name. Every field is located and checked before a byte
// is written, so that a refusal changes nothing; a loaded write then holds
// the record once for all of them, as the single-field write holds it for
// one (core/record_guard.h).
#include <algorithm>
#include <cstring>
#include <memory>

#include "core/database.h"
#include "core/handle.h"
#include "core/locate.h"
#include "core/record_guard.h"
#include "frame/guard.h"

namespace kelvo {

namespace {

// One field of the call, located: where its bytes go and what to copy.
struct PlannedField {
  uint8_t* at;
  uint32_t size;  // the field's
  const uint8_t* data;
  uint32_t length;
  uint32_t fieldId;
  history::RingRef ring{};  // loaded mode: the field's history ring, if any
};

// Most calls write a few fields; those need no allocation.
const uint32_t kFieldsOnStack = 16;

class Plan {
 public:
  explicit Plan(uint32_t count)
      : heap_(count > kFieldsOnStack ? new PlannedField[count] : nullptr),
        fields_(heap_ ? heap_.get() : local_) {}
  PlannedField* begin() { return fields_; }
  PlannedField* end() { return fields_ + count_; }
  PlannedField& Add() { return fields_[count_++]; }

 private:
  std::unique_ptr<PlannedField[]> heap_;
  PlannedField local_[kFieldsOnStack];
  PlannedField* fields_;
  uint32_t count_ = 0;
};

// What one field of the call resolves to: where its bytes lie, its size
// and type code, and the body it lies in.
struct Resolved {
  uint8_t* at;
  uint32_t size;
  uint32_t code;
  const uint8_t* body;
};

// Locates every field of the call with `find(fieldId, &resolved)` and
// checks it as a single write is checked (its type code, a length within
// its size, data for any length); a field given twice is refused too,
// since which of its values would win is no contract. All fields lie in one
// body.
template <class Find>
bool Locate(const KelvoFieldValue* fields, uint32_t count, Plan* plan, Find&& find) {
  if (fields == nullptr || count == 0 || count > kMaxFieldId) return false;
  const uint8_t* body = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    const KelvoFieldValue& f = fields[i];
    Resolved r;
    if (!find(f.fieldId, &r)) return false;
    if ((f.data == nullptr && f.length > 0) || f.type != r.code || f.length > r.size) {
      return false;
    }
    if (i == 0) {
      body = r.body;
    } else if (r.body != body) {
      return false;
    }
    plan->Add() = PlannedField{r.at, r.size, static_cast<const uint8_t*>(f.data), f.length,
                               f.fieldId};
  }
  std::sort(plan->begin(), plan->end(), [](const PlannedField& a, const PlannedField& b) {
    return a.fieldId < b.fieldId;
  });
  return std::adjacent_find(plan->begin(), plan->end(),
                            [](const PlannedField& a, const PlannedField& b) {
                              return a.fieldId == b.fieldId;
                            }) == plan->end();
}

// Loaded mode: one hold of the record, each field zero-filled past its
// length and copied (and appended to its history, with the write's one
// time and version), one release (one version step, one write time, one
// change noted).
int WriteLoadedFields(CRecordDatabase& db, RecordHandle handle, const KelvoFieldValue* fields,
                      uint32_t count) {
  Plan plan(count);
  FieldPlace place;
  const bool located = Locate(fields, count, &plan, [&](uint32_t id, Resolved* r) {
    if (!db.m_area.Locate(handle, id, &place)) return false;
    *r = Resolved{place.body + place.field.offset, place.field.size, place.field.code,
                  place.body};
    return true;
  });
  if (!located) return 0;
  // Found before the record is taken: finding a ring may map a section.
  if (const uint64_t generation = db.m_history.Generation()) {
    for (PlannedField& f : plan) f.ring = db.m_history.RingFor(generation, place, f.fieldId);
  }
  guard::CallBudget budget;
  const guard::Access access = db.m_area.AccessOf(place, &budget);
  guard::Taken taken;
  if (!guard::BeginWrite(access, &taken)) return 0;
  const guard::test::WriteHook hook = guard::test::CurrentHook();
  for (const PlannedField& f : plan) {
    if (f.length < f.size) guard::ZeroBytes(f.at + f.length, f.size - f.length);
    guard::StoreBytes(f.at, f.data, f.length);
    // A test stops the writer here, with the first field written and the
    // others not.
    if (hook) hook(1);
  }
  for (const PlannedField& f : plan) {
    if (f.ring.ring != nullptr) AppendWrite(f.ring, place.cell, f.data, f.length, taken);
  }
  guard::EndWrite(access, taken);
  return 1;
}

// Build mode: the index entries first, since they are the only step that
// can fail (memory), then the bytes; each field keeps its bytes beyond its
// length, as a single write leaves them.
int WriteBuildFields(CRecordDatabase& db, RecordHandle handle, const KelvoFieldValue* fields,
                     uint32_t count) {
  Plan plan(count);
  const bool located = Locate(fields, count, &plan, [&](uint32_t id, Resolved* r) {
    FieldRef ref;
    if (!LocateStreamField(db, handle, id, &ref)) return false;
    *r = Resolved{ref.body + ref.descOffset, ref.descSize, ref.descType, ref.body};
    return true;
  });
  if (!located) return 0;
  for (const PlannedField& f : plan) {
    if (f.data == nullptr) continue;
    // The key comes from the caller's data, not from the bytes stored.
    if (f.fieldId == kFieldName &&
        !db.m_nameIndex.Add(reinterpret_cast<const char*>(f.data), handle)) {
      return 0;
    }
    if (f.fieldId == kFieldId && !db.m_idIndex.Add(LoadU32(f.data), handle)) return 0;
  }
  for (const PlannedField& f : plan) {
    if (f.length > 0) std::memcpy(f.at, f.data, f.length);
  }
  return 1;
}

}  // namespace

}  // namespace kelvo

extern "C" {

int Kelvo_WriteFields(DBHandle db, RecordHandle handle, const KelvoFieldValue* fields,
                      uint32_t count) {
  return kelvo::Guarded<int>([&] {
    kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
    if (d == nullptr) return 0;
    return d->m_bBuildMode ? kelvo::WriteBuildFields(*d, handle, fields, count)
                           : kelvo::WriteLoadedFields(*d, handle, fields, count);
  });
}

int Kelvo_GetDatabaseName(DBHandle db, char* name, uint32_t nameSize) {
  return kelvo::Guarded<int>([&] {
    if (name == nullptr) return 0;
    std::memset(name, 0, nameSize);
    const kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
    if (d == nullptr || d->m_strName.size() + 1 > nameSize) return 0;
    std::memcpy(name, d->m_strName.data(), d->m_strName.size());
    return 1;
  });
}

}  // extern "C"
