// The members of kelvo.Record (record.cc), which record_object.cc binds.
#ifndef KELVO_PYTHON_RECORD_H_
#define KELVO_PYTHON_RECORD_H_

#include <string>
#include <string_view>
#include <utility>

#include "common.h"

namespace kelvo_py {

// A field argument: a number (an int, or a str of decimal digits, as
// columns are named after numbers) or a name the schema gives a field of
// the record's type.
struct FieldKey {
  std::uint32_t id = 0;  // 0 for a name, or for a number no field has
  bool named = false;
  std::string_view name;  // the UTF-8 of the str given, which outlives the key
  py::handle given;
  // As messages show it: 3, 'speed'.
  std::string Shown() const;
};
// Raises TypeError for an argument of another type.
FieldKey KeyOf(py::handle field);
// The field `key` names in `type` (may be null), or null.
const FieldEntry* Resolve(const TypeEntry* type, const FieldKey& key);
// Raises kelvo.NotFoundError for a field `key` names in no field of the
// record, saying what the schema does name.
[[noreturn]] void NoSuchField(Record& r, const FieldKey& key, const TypeEntry* type,
                              const std::string& call);
// Raises for a write of a loaded record's field 1 or 2, which the file's
// indexes hold as its keys.
void RefuseKeyField(const Record& r, std::uint32_t id, const std::string& call);
// A record made before the file at the path was opened again with other
// records: moves it to the record of its name (or ID) in the new file;
// raises kelvo.StaleError when there is none.
void Follow(Record& r, const char* member);
// The record's database handle for `member`, the record followed; raises
// kelvo.ClosedError or kelvo.StaleError.
DBHandle UseRecord(Record& r, const char* member);

// r[field], r[field] = value, and the same with a kind (None: the types
// description's) as r.get() and r.set() take it.
py::object GetItem(Record& r, py::handle field);
void SetItem(Record& r, py::handle field, py::handle value);
py::object Get(Record& r, py::handle field, py::handle kind);
void Set(Record& r, py::handle field, py::handle value, py::handle kind);

// r.update(values, **fields) and r.set(**fields): several fields as one
// write, all or none (writes.cc). `values` is a mapping or pairs, or None.
void SetMany(Record& r, py::handle values, py::dict fields, const char* member);

// The field's layout and schema, a kelvo.FieldLayout.
py::object FieldOf(Record& r, py::handle field);

// The numbers of the fields the record holds, and whether it holds one.
std::vector<std::uint32_t> Keys(Record& r);
bool Contains(Record& r, py::handle field);

py::object NameOf(Record& r);
py::object IdOf(Record& r);
py::object ClassOf(Record& r);
py::object RecordTypeOf(Record& r);

// The version and write time; `member` names the call.
std::pair<std::uint64_t, std::uint64_t> Version(Record& r, const char* member);
py::object WrittenAt(std::uint64_t ns);
py::object Snapshot(Record& r);

}  // namespace kelvo_py

#endif  // KELVO_PYTHON_RECORD_H_
