// What kelvo.Record does: one record's fields, read and written through
// the codec (the Python type itself is in record_object.cc).
#include "record.h"

#include <optional>

namespace kelvo_py {

namespace {

// A field's bytes: on the stack when they are few, as most fields are.
class Bytes {
 public:
  explicit Bytes(std::size_t size) {
    if (size > sizeof small_) big_.resize(size);
  }
  std::uint8_t* data() { return big_.empty() ? small_ : big_.data(); }

 private:
  std::uint8_t small_[64];
  std::vector<std::uint8_t> big_;
};

// A value's repr, short enough for a message.
std::string Shown(py::handle value) {
  std::string text = Repr(value);
  return text.size() > 60 ? text.substr(0, 57) + "..." : text;
}

[[noreturn]] void Missing(Record& r, std::uint32_t id, const std::string& call) {
  DBHandle db = r.st->Use(call.c_str());
  if (Kelvo_GetRecordType(db, r.handle) == 0) {
    Raise(Fault::kNotFound, "not_found", call, "there is no record " + HandleText(r.handle));
  }
  Raise(Fault::kNotFound, "not_found", call, "the record has no field " + std::to_string(id));
}

// The entry of the field `key` names in the record's type, or raises.
template <typename Call>
const FieldEntry& Entry(Record& r, const FieldKey& key, TypeEntry* scratch, Call call) {
  if (r.st->closed()) Raise(Fault::kClosed, "closed", call(), "the database is closed");
  const TypeEntry* type = TypeOf(r, scratch);
  const FieldEntry* f = Resolve(type, key);
  if (f == nullptr) NoSuchField(r, key, type, call());
  return *f;
}

template <typename Call>
void RefuseKey(const Record& r, std::uint32_t id, Call call) {
  if (r.st->loaded() && (id == kelvo::detail::kIdField || id == kelvo::detail::kNameField)) {
    RefuseKeyField(r, id, call());
  }
}

// How to read or write a field: as `kind` when one is given, else as
// the schema's (which may not fit the field).
template <typename Call>
codec::FieldFormat ReadingOf(const FieldEntry& f, std::optional<codec::Kind> kind, Call call) {
  codec::FieldFormat reading = f.reading;
  if (kind) {
    reading.kind = *kind;
  } else if (!f.kindError.empty()) {
    Raise(Fault::kBadValue, "kind_mismatch", call(), f.kindError);
  }
  return reading;
}

template <typename Call>
py::object GetValue(Record& r, const FieldKey& key, std::optional<codec::Kind> kind, Call call) {
  State& st = *r.st;
  codec::Value value;
  {
    Held held(st);
    TypeEntry scratch;
    const FieldEntry& f = Entry(r, key, &scratch, call);
    const std::uint32_t id = f.id;
    Bytes buffer(f.size);
    std::uint32_t size = f.size;
    const std::uint8_t* data = buffer.data();
    std::vector<unsigned char> slow;
    if (!Kelvo_ReadRecord(st.handle(), r.handle, id, buffer.data(), nullptr, &size) ||
        size != f.size) {
      // Missing from this record's body, held by a writer, or closed: the
      // C++ layer tells which.
      try {
        slow = kelvo::Record(st.handle(), r.handle).bytes(id);
      } catch (const kelvo::Error& e) {
        if (e.reason() == kelvo::Reason::not_found) Missing(r, id, call());
        Raise(e, call());
      }
      data = slow.data();
      size = static_cast<std::uint32_t>(slow.size());
    }
    codec::FieldFormat reading = ReadingOf(f, kind, call);
    reading.size = size;
    try {
      value = codec::Decode(reading, data);
    } catch (const codec::Error& e) {
      Raise(e, call());
    }
  }
  return ToPython(value);
}

template <typename Call>
void SetValue(Record& r, const FieldKey& key, py::handle value, std::optional<codec::Kind> kind,
              Call call) {
  State& st = *r.st;
  BeforeWrite(r.st, call);
  FieldEntry f;
  {
    Held held(st);
    TypeEntry scratch;
    f = Entry(r, key, &scratch, call);
  }
  const std::uint32_t generation = st.generation.load();
  RefuseKey(r, f.id, call);
  // The value is converted without the lock: it may run Python code.
  codec::FieldFormat reading = ReadingOf(f, kind, call);
  std::vector<std::uint8_t> bytes;
  try {
    bytes = codec::Encode(reading, FromPython(value, reading));
  } catch (const codec::Error& e) {
    Raise(e, call());
  }
  const auto size = static_cast<std::uint32_t>(bytes.size());
  // In build mode the library reads 4 bytes for field 1 and up to a zero
  // byte for field 2, whatever the length: zeros after the value keep both
  // within the buffer.
  bytes.resize(bytes.size() + 8, 0);
  Held held(st);
  DBHandle db = st.handle();
  if (db == nullptr) Raise(Fault::kClosed, "closed", call(), "the database is closed");
  CheckGeneration(st, generation, call());  // the value's own code opened the file again
  if (!Kelvo_WriteRecord(db, r.handle, f.id, bytes.data(), f.code, size)) {
    // Held by another writer, gone, or closed; a second try says which.
    try {
      kelvo::Record(db, r.handle).set_bytes(kelvo::Field(f.id, f.code), bytes.data(), size);
    } catch (const kelvo::Error& e) {
      if (e.reason() == kelvo::Reason::not_found) Missing(r, f.id, call());
      Raise(e, call());
    }
  }
}

// The record's body size, for the fields it holds (a record keeps the body
// its type had when it was created).
std::uint32_t BodySize(Record& r, const char* call) {
  std::uint32_t size = 0;
  Kelvo_ReadRecordSnapshot(r.st->Use(call), r.handle, nullptr, &size, nullptr);
  return size;
}

std::string FieldCall(const Record& r, const FieldKey& key, const char* member,
                      const std::string& more = "") {
  if (member == nullptr) return Name(r) + "[" + key.Shown() + "]" + more;
  return Name(r) + "." + member + "(" + key.Shown() + more + ")";
}

}  // namespace

FieldKey KeyOf(py::handle key) {
  PyObject* o = key.ptr();
  FieldKey out;
  long long id = 0;
  bool number = true;
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    id = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) id = 0;
  } else if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (text == nullptr) {
      PyErr_Clear();  // surrogates: no name is one
      size = 0;
    }
    std::string_view name(text == nullptr ? "" : text, static_cast<std::size_t>(size));
    // Names are never all digits: those are numbers, as column names give them.
    number = !name.empty() && name.size() <= 6 &&
             name.find_first_not_of("0123456789") == std::string_view::npos;
    if (number) {
      id = std::stoll(std::string(name));
    } else {
      out.name = name;
      out.named = true;
    }
  } else if (!IsBool(key) && PyIndex_Check(o)) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    id = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) id = 0;
  } else {
    throw py::type_error(std::string("fields are numbered by ints or named by str, not ") +
                         Py_TYPE(o)->tp_name);
  }
  if (number && id >= 1 && id <= 0xffff) out.id = static_cast<std::uint32_t>(id);
  out.given = key;
  return out;
}

std::string FieldKey::Shown() const {
  return PyLong_CheckExact(given.ptr()) && id != 0 ? std::to_string(id) : Repr(given);
}

const FieldEntry* Resolve(const TypeEntry* type, const FieldKey& key) {
  if (type == nullptr) return nullptr;
  return key.named ? type->Named(key.name) : type->Field(key.id);
}

[[noreturn]] void NoSuchField(Record& r, const FieldKey& key, const TypeEntry* type,
                              const std::string& call) {
  if (key.named) {
    std::string names;
    if (type != nullptr) {
      for (const auto& [name, id] : type->names) names += (names.empty() ? "" : ", ") + name;
    }
    Raise(Fault::kNotFound, "not_found", call,
          "the schema names no field " + key.Shown() + " of " +
              (type != nullptr ? Repr(type->name) : std::string("the record's type")) +
              (names.empty() ? std::string(" (it names none)") : " (its names: " + names + ")"));
  }
  if (key.id == 0) {
    Raise(Fault::kNotFound, "not_found", call,
          "there is no field " + key.Shown() + " (fields are numbered 1 to 65535)");
  }
  Missing(r, key.id, call);
}

void RefuseKeyField(const Record& r, std::uint32_t id, const std::string& call) {
  if (!r.st->loaded() || (id != kelvo::detail::kIdField && id != kelvo::detail::kNameField)) return;
  const bool isId = id == kelvo::detail::kIdField;
  Raise(Fault::kError, "refused", call,
        std::string("field ") + (isId ? "1 is the record's ID" : "2 is the record's name") +
            ", a key of the file's " + (isId ? "ID" : "name") +
            " index, which keeps the saved one: the record would no longer be found by the new "
            "one (change it in a kelvo.Builder and save)");
}

py::object Get(Record& r, py::handle field, py::handle kindArg) {
  std::optional<codec::Kind> kind;
  if (!kindArg.is_none()) kind = KindArgument(kindArg);
  const FieldKey key = KeyOf(field);
  return GetValue(r, key, kind, [&] {
    return FieldCall(r, key, "get", kindArg.is_none() ? "" : ", " + Repr(kindArg));
  });
}

void Set(Record& r, py::handle field, py::handle value, py::handle kindArg) {
  std::optional<codec::Kind> kind;
  if (!kindArg.is_none()) kind = KindArgument(kindArg);
  const FieldKey key = KeyOf(field);
  SetValue(r, key, value, kind, [&] {
    return FieldCall(r, key, "set", ", " + Shown(value) + (kindArg.is_none() ? "" : ", " + Repr(kindArg)));
  });
}

// r[field] and r[field] = value.
py::object GetItem(Record& r, py::handle field) {
  const FieldKey key = KeyOf(field);
  return GetValue(r, key, std::nullopt, [&] { return FieldCall(r, key, nullptr); });
}

void SetItem(Record& r, py::handle field, py::handle value) {
  const FieldKey key = KeyOf(field);
  SetValue(r, key, value, std::nullopt,
           [&] { return FieldCall(r, key, nullptr, " = " + Shown(value)); });
}

std::vector<std::uint32_t> Keys(Record& r) {
  Held held(*r.st);
  r.st->Use("keys");
  TypeEntry scratch;
  const TypeEntry* type = TypeOf(r, &scratch);
  std::vector<std::uint32_t> ids;
  if (type == nullptr) return ids;
  const std::uint32_t body = BodySize(r, "keys");
  for (const FieldEntry& f : type->fields) {
    if (std::uint64_t{f.offset} + f.size <= body) ids.push_back(f.id);
  }
  return ids;
}

// Versions and write times, loaded mode only.
std::pair<std::uint64_t, std::uint64_t> Version(Record& r, const char* member) {
  DBHandle db = UseRecord(r, member);
  const std::string call = Name(r) + "." + member;
  if (!r.st->loaded()) {
    Raise(Fault::kError, "refused", call, "versions are kept by loaded databases only");
  }
  std::uint64_t version = 0, time = 0;
  if (!Kelvo_GetRecordVersion(db, r.handle, &version, &time)) {
    if (Kelvo_GetRecordType(db, r.handle) == 0) {
      Raise(Fault::kNotFound, "not_found", call, "there is no record " + HandleText(r.handle));
    }
    Raise(Fault::kBusy, "busy", call, "the record stayed held by another writer for a second");
  }
  return {version, time};
}

py::object Snapshot(Record& r) {
  const std::string call = Name(r) + ".snapshot()";
  py::dict values;
  std::vector<std::pair<codec::FieldFormat, std::uint32_t>> fields;  // reading, offset
  std::vector<std::uint8_t> body;
  std::uint64_t version = 0;
  {
    Held held(*r.st);
    DBHandle db = r.st->Use("snapshot");
    TypeEntry scratch;
    const TypeEntry* type = TypeOf(r, &scratch);
    std::uint32_t size = BodySize(r, "snapshot");
    if (type == nullptr) Missing(r, 0, call);
    body.resize(size);
    std::uint32_t got = size;
    if (!Kelvo_ReadRecordSnapshot(db, r.handle, body.data(), &got, &version) || got != size) {
      Raise(Fault::kBusy, "busy", call, "the record stayed held by another writer for a second");
    }
    for (const FieldEntry& f : type->fields) {
      if (std::uint64_t{f.offset} + f.size > size) continue;
      if (!f.kindError.empty()) Raise(Fault::kBadValue, "kind_mismatch", call, f.kindError);
      fields.emplace_back(f.reading, f.offset);
    }
  }
  for (const auto& [reading, offset] : fields) {
    try {
      values[py::int_(reading.id)] = ToPython(codec::Decode(reading, body.data() + offset));
    } catch (const codec::Error& e) {
      Raise(e, call);
    }
  }
  return Make("Snapshot", py::make_tuple(version, values));
}

py::object WrittenAt(std::uint64_t ns) {
  if (ns == 0) return py::none();
  py::module_ datetime = py::module_::import("datetime");
  py::object utc = datetime.attr("timezone").attr("utc");
  py::object epoch = datetime.attr("datetime")(1970, 1, 1, py::arg("tzinfo") = utc);
  return epoch + datetime.attr("timedelta")(py::arg("microseconds") = ns / 1000);
}

void Follow(Record& r, const char* member) {
  const State& st = *r.st;
  if (r.generation >= st.validFrom.load(std::memory_order_acquire)) return;
  const RecordHandle moved = st.MovedTo(r.handle, r.generation);
  if (moved == 0) {
    Raise(Fault::kStale, "stale", "Record @" + HandleText(r.handle) + "." + member,
          r.generation < st.movedFrom()
              ? "the file at the path was saved anew and opened again twice since the record "
                "was last used: look it up again"
              : "the file at the path was saved anew and opened again, and holds no record of "
                "this one's name or ID: look it up again");
  }
  r.handle = moved;
  r.type = 0;
  r.generation = st.generation.load();
}

DBHandle UseRecord(Record& r, const char* member) {
  DBHandle db = r.st->Use(member);
  Follow(r, member);
  return db;
}

const TypeEntry* TypeOf(Record& r, TypeEntry* scratch) {
  Follow(r, "type");
  if (r.type == 0) r.type = Kelvo_GetRecordType(r.st->handle(), r.handle);
  return r.type != 0 ? r.st->Type(r.type, scratch) : nullptr;
}

bool Stale(const Record& r) { return r.generation < r.st->validFrom.load(); }
std::string Describe(const Record& r) {
  return Stale(r) ? "@" + HandleText(r.handle) + " (of a file saved anew)" : Describe(r.st, r.handle);
}
std::string Name(const Record& r) {
  return Stale(r) ? "@" + HandleText(r.handle) : Describe(r.st, r.handle, false);
}

std::string Describe(const StatePtr& st, RecordHandle handle, bool withId) {
  const std::string at = "@" + HandleText(handle);
  DBHandle db = st->handle();
  if (db == nullptr) return at;
  Held held(*st);
  char group[kelvo::detail::kNameSlot];
  std::string out = Kelvo_GetGroupNameOf(db, handle & 0xffffu, group, sizeof group)
                        ? codec::Printable(group)
                        : "#" + std::to_string(handle & 0xffffu);
  if (Kelvo_GetRecordType(db, handle) == 0) return at;
  kelvo::Record r(db, handle);
  std::string name;
  std::optional<std::uint32_t> id;
  try {
    if (r.field(kelvo::detail::kNameField)) name = r.name();
    std::optional<kelvo::FieldInfo> idField = r.field(kelvo::detail::kIdField);
    if (idField && idField->size == 4) id = r.id();
  } catch (const kelvo::Error&) {
    // A record held by a stuck writer is named by what could be read.
  }
  std::string ids = id ? "#" + std::to_string(*id) : at;
  if (name.empty()) return out + "/" + ids;
  return out + "/" + codec::Printable(name) + (id && withId ? " " + ids : "");
}

py::object LayoutObject(const FieldEntry& f) {
  auto text = [](const std::string& t) { return t.empty() ? py::none() : Text(t); };
  auto number = [](const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::none(); };
  const codec::FieldMeta& m = f.meta;
  return Make("FieldLayout",
              py::make_tuple(f.id, f.code, f.size, f.offset, codec::KindName(f.reading.kind),
                             text(m.name), text(m.unit), text(m.description), number(f.reading.min),
                             number(f.reading.max), m.quality));
}

py::object TypeObject(const TypeEntry& type) {
  py::list fields;
  for (const FieldEntry& f : type.fields) fields.append(LayoutObject(f));
  return Make("RecordType", py::make_tuple(type.number, Text(type.name), py::tuple(fields)));
}

py::object FieldOf(Record& r, py::handle field) {
  const FieldKey key = KeyOf(field);
  Held held(*r.st);
  TypeEntry scratch;
  const std::string call = FieldCall(r, key, "field");
  return LayoutObject(Entry(r, key, &scratch, [&] { return call; }));
}

py::object NameOf(Record& r) {
  Held held(*r.st);
  kelvo::Record c(UseRecord(r, "name"), r.handle);
  if (!c.field(kelvo::detail::kNameField)) return py::none();
  try {
    return ToPython(codec::Value::Text(c.name()));
  } catch (const kelvo::Error& e) {
    Raise(e, Name(r) + ".name");
  }
}

py::object IdOf(Record& r) {
  Held held(*r.st);
  kelvo::Record c(UseRecord(r, "id"), r.handle);
  std::optional<kelvo::FieldInfo> f = c.field(kelvo::detail::kIdField);
  if (!f || f->size != 4) return py::none();
  try {
    return py::int_(c.id());
  } catch (const kelvo::Error& e) {
    Raise(e, Name(r) + ".id");
  }
}

py::object ClassOf(Record& r) {
  Held held(*r.st);
  kelvo::Record c(UseRecord(r, "record_class"), r.handle);
  try {
    std::optional<std::string> text = c.record_class();
    if (!text) return py::none();
    return ToPython(codec::Value::Text(*text));
  } catch (const kelvo::Error& e) {
    Raise(e, Name(r) + ".record_class");
  }
}

py::object RecordTypeOf(Record& r) {
  Held held(*r.st);
  r.st->Use("type");
  TypeEntry scratch;
  const TypeEntry* type = TypeOf(r, &scratch);
  if (type == nullptr) Missing(r, 0, Name(r) + ".type");
  return TypeObject(*type);
}

bool Contains(Record& r, py::handle field) {
  if (!PyUnicode_Check(field.ptr()) && (!PyIndex_Check(field.ptr()) || IsBool(field))) return false;
  const FieldKey key = KeyOf(field);
  Held held(*r.st);
  DBHandle db = UseRecord(r, "in");
  std::uint32_t id = key.id;
  if (key.named) {
    TypeEntry scratch;
    const FieldEntry* f = Resolve(TypeOf(r, &scratch), key);
    id = f != nullptr ? f->id : 0;
  }
  return id != 0 && kelvo::Record(db, r.handle).field(id).has_value();
}

}  // namespace kelvo_py
