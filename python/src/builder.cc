// kelvo.Builder: a database in build mode (define types, create records,
// save), and why a refused call was refused.
#include <cstring>

#include "docs.h"
#include "owners.h"

namespace kelvo_py {

namespace {

// The description is parsed first, so a bad `types` argument raises before a database exists. A
// name with a zero byte never reaches the library, because c_str() would silently cut it there; it
// ends as a null handle and shares the error of a name the library refuses.
BuilderObject MakeBuilder(const std::string& name, py::handle types) {
  codec::Types description = TypesArgument(types);
  DBHandle db = name.find('\0') == std::string::npos ? Kelvo_CreateDatabase(name.c_str()) : nullptr;
  if (db == nullptr) {
    Raise(Fault::kError, "refused", "Builder(" + Repr(name) + ")",
          "a database name has at most 32 bytes and no zero byte");
  }
  BuilderObject b;
  b.st = std::make_shared<State>(db, false, name, std::move(description));
  b.name = name;
  return b;
}

// An int argument of a build call; saturated, so that the call's own range
// check refuses values beyond 64 bits as it refuses any other out of range.
std::int64_t Int(py::handle value, const char* what, const char* call) {
  std::optional<std::int64_t> v = IntArgument(value);
  if (!v) throw py::type_error(std::string(call) + ": " + what + " is an int, not " + Repr(value));
  return *v;
}

// The limit counts UTF-8 bytes, not characters: 32 letters "é" take 64 bytes and are refused. The
// zero byte is refused because the name travels on as a C string, which would end there. `what`
// and `call` only word the error.
std::string NameArgument(const std::string& name, const char* what, const std::string& call) {
  if (name.size() > 32 || name.find('\0') != std::string::npos) {
    Raise(Fault::kError, "refused", call, std::string(what) + " has at most 32 bytes and no zero byte");
  }
  return name;
}

void DefineField(BuilderObject& b, const std::string& type, py::handle idArg, py::handle codeArg,
                 py::handle sizeArg) {
  // Put together before any check, so that each refusal below can quote the whole call.
  const std::string call = "field(" + Repr(type) + ", " + Repr(idArg) + ", type=" + Repr(codeArg) +
                           ", size=" + Repr(sizeArg) + ")";
  const std::int64_t id = Int(idArg, "a field's number", "field");
  const std::int64_t code = Int(codeArg, "a type code", "field");
  const std::int64_t size = Int(sizeArg, "a size", "field");
  NameArgument(type, "a record type's name", call);
  // The range checks have to come before the casts to 32 bits, which would wrap: 4294967297 would
  // arrive as field 1.
  if (id < 1 || id > 0xffff) Raise(Fault::kError, "refused", call, "fields are numbered 1 to 65535");
  // Both signed and unsigned spellings of a code are taken: -1 and 4294967295 become the same 32
  // bits.
  if (code < INT32_MIN || code > UINT32_MAX) {
    Raise(Fault::kError, "refused", call, "a type code is a 32-bit number");
  }
  if (size < 0 || size > UINT32_MAX) Raise(Fault::kError, "refused", call, "a size is 0 to 4 GiB - 1 bytes");
  Held held(*b.st);
  if (Kelvo_CreateField(b.st->Use("field"), type.c_str(), static_cast<std::uint32_t>(id),
                        static_cast<std::uint32_t>(code), static_cast<std::uint32_t>(size)) == 0) {
    Raise(Fault::kError, "refused", call, "a record type's fields take at most 4 GiB - 1 bytes");
  }
}

py::object CreateRecord(BuilderObject& b, const std::string& type, const std::string& group) {
  const std::string call = "create(" + Repr(type) + ", group=" + Repr(group) + ")";
  NameArgument(type, "a record type's name", call);
  NameArgument(group, "a group's name", call);
  RecordHandle h = 0;
  {
    Held held(*b.st);
    DBHandle db = b.st->Use("create");
    h = Kelvo_CreateRecord(db, type.c_str(), group.c_str());
    // The library answers only 0, so the cause is worked out afterwards: if the type's name is not
    // among the defined ones, that is the reason, otherwise a limit was hit.
    if (h == 0) {
      char stored[kelvo::detail::kNameSlot];
      bool known = false;
      // Types are numbered from 1 to the count inclusive, and the search stops at the first match.
      for (std::uint32_t t = 1, n = Kelvo_GetTypeCount(db); t <= n && !known; ++t) {
        known = Kelvo_GetTypeName(db, t, stored, sizeof stored) && type == stored;
      }
      if (!known) {
        Raise(Fault::kNotFound, "not_found", call,
              "there is no record type " + Repr(type) + " (define its fields first)");
      }
      Raise(Fault::kError, "refused", call,
            "the group is full (65535 records), there are 65535 groups, or the group's records "
            "would pass 4 GiB");
    }
  }
  // The Python object is made after the block above has ended and `held` is gone.
  return MakeRecord(b.st, h);
}

void AddGroupInfo(BuilderObject& b, py::handle idArg, const std::string& name,
                  const std::string& text, py::handle dataArg) {
  const std::string call = "group_info(" + Repr(idArg) + ", " + Repr(name) + ", text=" +
                           Repr(text) + ", data=" + Repr(dataArg) + ")";
  const std::int64_t id = Int(idArg, "an id", "group_info");
  const std::int64_t data = Int(dataArg, "data", "group_info");
  NameArgument(name, "a group information name", call);
  // The text has the same 32-byte limit as the name, although it is a description.
  NameArgument(text, "a group information text", call);
  // Unlike a field's number, an id may be zero or negative; only the 32-bit range is checked,
  // again ahead of the narrowing casts.
  if (id < INT32_MIN || id > INT32_MAX || data < INT32_MIN || data > INT32_MAX) {
    Raise(Fault::kError, "refused", call, "ids and data are 32-bit signed numbers");
  }
  Held held(*b.st);
  if (!Kelvo_WriteGroupInfo(b.st->Use("group_info"), static_cast<std::int32_t>(id), name.c_str(),
                            text.c_str(), static_cast<std::int32_t>(data))) {
    Raise(Fault::kError, "refused", call, "the table has an entry with that id or name already");
  }
}

// Counts, compares and writes in one call without the GIL, and raises only after that call has
// returned. The lambda therefore brings back its findings in a Saved instead of raising.
void Save(BuilderObject& b, py::handle path) {
  const std::string call = PathCall("save", path);
  const std::string file = FsPath(path, "save");
  b.st->Use("save");
  struct Saved {
    int saved = 0;
    std::uint64_t records = 0, names = 0;
  };
  Saved s = WithoutGil(*b.st, [&](DBHandle db) {
    Saved r;
    // Leaves everything zero, so records and names look equal; the closed() test below tells this
    // case apart.
    if (db == nullptr) return r;
    // The library writes a file whose records are not each named once and
    // then refuses it: such a save is refused before anything is written.
    for (std::uint32_t g = 1, n = GroupCount(db); g <= n; ++g) r.records += RecordsOf(db, g);
    r.names = Kelvo_GetRecordCount(db);
    // With 5 records and 4 names nothing is written, and `saved` stays 0. An empty database has 0
    // of each and goes on to the library.
    if (r.records == r.names) r.saved = Kelvo_SaveDatabase(db, file.c_str());
    return r;
  });
  if (s.saved) return;
  if (b.st->closed()) Raise(Fault::kClosed, "closed", call, "the database is closed");
  if (s.records != s.names) {
    Raise(Fault::kError, "refused", call,
          "its " + std::to_string(s.records) + " records have " + std::to_string(s.names) +
              " names: each record must be named once (field 2); nothing was written");
  }
  // Asked only after a failed save, to name the system's reason when the path shows one; otherwise
  // the general refusal follows.
  if (int err = PathFault(file, true)) RaisePath(err, call, std::strerror(err), file);
  Raise(Fault::kError, "refused", call, "the file could not be written");
}

}  // namespace

void BindBuilder(py::module_& m) {
  // pybind11 requires a base class to be registered already, so Owner must be bound before this
  // function runs.
  py::class_<BuilderObject, Owner> builder(m, "Builder", doc::kBuilder);
  builder
      .def(py::init(&MakeBuilder), py::arg("name"), py::arg("types") = py::none(), doc::kBuilderInit)
      .def_readonly("name", &BuilderObject::name, doc::kBuilderName)
      .def(
          "field",
          [](py::object self, const std::string& type, py::handle id, py::handle code,
             py::handle size) {
            DefineField(self.cast<BuilderObject&>(), type, id, code, size);
            // Gives back the same Python object, not a copy, so that definitions can be chained:
            // b.field(...).field(...).
            return self;
          },
          py::arg("record_type"), py::arg("id"), py::arg("type"), py::arg("size"), doc::kField)
      .def("create", &CreateRecord, py::arg("record_type"), py::arg("group"), doc::kCreate)
      .def(
          "group_info",
          [](py::object self, py::handle id, const std::string& name, const std::string& text,
             py::handle data) {
            AddGroupInfo(self.cast<BuilderObject&>(), id, name, text, data);
            return self;
          },
          py::arg("id"), py::arg("name"), py::arg("text") = "", py::arg("data") = py::int_(0),
          doc::kAddGroupInfo)
      .def("save", &Save, py::arg("path"), doc::kSave)
      .def("__repr__", [](const BuilderObject& b) {
        return "<kelvo.Builder " + Repr(b.name) + (b.st->closed() ? " (closed)>" : ">");
      });

  SetSubscript(builder);
}

}  // namespace kelvo_py
