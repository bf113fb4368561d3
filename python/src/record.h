// The members of kelvo.Record (record.cc), which record_object.cc binds.
#ifndef KELVO_PYTHON_RECORD_H_
#define KELVO_PYTHON_RECORD_H_

#include <utility>

#include "common.h"

namespace kelvo_py {

// r[field], r[field] = value, and the same with a kind (None: the types
// description's) as r.get() and r.set() take it.
py::object GetItem(Record& r, py::handle field);
void SetItem(Record& r, py::handle field, py::handle value);
py::object Get(Record& r, py::handle field, py::handle kind);
void Set(Record& r, py::handle field, py::handle value, py::handle kind);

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
