// What kelvo.Record does: one record's fields, read and written through
// the codec (the Python type itself is in record_object.cc).
#include "record.h"

#include <optional>

namespace kelvo_py {

namespace {

// A field's bytes: on the stack when they are few, as most fields are.
class Bytes {
 public:
  // Up to 64 bytes stay in `small_` and `big_` remains empty, which is how data() tells the two
  // apart; a field of 65 bytes goes to the vector. `small_` starts unset, so read it only after
  // something has filled it.
  explicit Bytes(std::size_t size) {
    if (size > sizeof small_) big_.resize(size);
  }
  std::uint8_t* data() { return big_.empty() ? small_ : big_.data(); }

 private:
  std::uint8_t small_[64];
  std::vector<std::uint8_t> big_;
};

// The call as messages show it: the record's name, then "[3]" or "[3] = 5" without a member,
// ".get(3, 'bytes')" with one. Name(r) asks the database, so the callers wrap this in a lambda
// that runs only when something fails.
std::string FieldCall(const Record& r, std::uint32_t id, const char* member = nullptr,
                      const std::string& more = "") {
  std::string call = Name(r);
  if (member == nullptr) return call + "[" + std::to_string(id) + "]" + more;
  return call + "." + member + "(" + std::to_string(id) + more + ")";
}

// A value's repr, short enough for a message.
std::string Shown(py::handle value) {
  std::string text = Repr(value);
  // Cut text is 57 bytes and three dots, so the result never exceeds 60.
  return text.size() > 60 ? text.substr(0, 57) + "..." : text;
}

// Tells a record that is gone (type 0) from one that lacks the field. Snapshot and RecordTypeOf
// pass field 0 when they found no type at all, and count on the first case.
[[noreturn]] void Missing(Record& r, std::uint32_t id, const std::string& call) {
  DBHandle db = r.st->Use(call.c_str());
  if (Kelvo_GetRecordType(db, r.handle) == 0) {
    Raise(Fault::kNotFound, "not_found", call, "there is no record " + HandleText(r.handle));
  }
  Raise(Fault::kNotFound, "not_found", call, "the record has no field " + std::to_string(id));
}

// The entry of field `id` of the record's type, or raises.
template <typename Call>
const FieldEntry& Entry(Record& r, std::uint32_t id, TypeEntry* scratch, Call call) {
  // Closed is checked first because TypeOf hands the database handle straight to the library. The
  // entry returned may lie in `scratch`, so the caller keeps that alive while it uses the
  // reference.
  if (r.st->closed()) Raise(Fault::kClosed, "closed", call(), "the database is closed");
  const TypeEntry* type = TypeOf(r, scratch);
  const FieldEntry* f = type != nullptr ? type->Field(id) : nullptr;
  if (f == nullptr) Missing(r, id, call());
  return *f;
}

// How to read or write a field: as `kind` when one is given, else as
// the types description's (which may not fit the field).
template <typename Call>
codec::FieldFormat ReadingOf(const FieldEntry& f, std::optional<codec::Kind> kind, Call call) {
  // A copy, so that the caller's kind does not change the entry itself. Giving a kind also skips
  // the `kindError` check: get(3, 'bytes') works on a field whose described kind does not fit it.
  codec::FieldFormat reading = f.reading;
  if (kind) {
    reading.kind = *kind;
  } else if (!f.kindError.empty()) {
    Raise(Fault::kBadValue, "kind_mismatch", call(), f.kindError);
  }
  return reading;
}

// Tries one direct read and falls back to kelvo::Record when that fails; both ways end in the same
// Decode. The lock covers reading and decoding, and the Python object is made after it is let go.
template <typename Call>
py::object GetValue(Record& r, std::uint32_t id, std::optional<codec::Kind> kind, Call call) {
  State& st = *r.st;
  codec::Value value;
  {
    Held held(st);
    TypeEntry scratch;
    const FieldEntry& f = Entry(r, id, &scratch, call);
    Bytes buffer(f.size);
    // Goes in as the room in the buffer and comes back as the bytes read, hence the comparison
    // after the call.
    std::uint32_t size = f.size;
    const std::uint8_t* data = buffer.data();
    // Declared outside the fallback because `data` may point into it until Decode is done.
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
    // Decode goes by the bytes really got, which after the fallback need not be f.size.
    reading.size = size;
    try {
      value = codec::Decode(reading, data);
    } catch (const codec::Error& e) {
      Raise(e, call());
    }
  }
  return ToPython(value);
}

// Works in two locked steps with the conversion between them: look the field up, encode the value,
// write. A value that does not convert raises before anything is written.
template <typename Call>
void SetValue(Record& r, std::uint32_t id, py::handle value, std::optional<codec::Kind> kind,
              Call call) {
  State& st = *r.st;
  FieldEntry f;
  {
    Held held(st);
    TypeEntry scratch;
    // Copied out, since `scratch` and the lock end with this block while the entry is needed up to
    // the write.
    f = Entry(r, id, &scratch, call);
  }
  // The value is converted without the lock: it may run Python code.
  codec::FieldFormat reading = ReadingOf(f, kind, call);
  std::vector<std::uint8_t> bytes;
  try {
    bytes = codec::Encode(reading, FromPython(value, reading));
  } catch (const codec::Error& e) {
    Raise(e, call());
  }
  // Taken before the padding: a 4-byte value makes a 12-byte buffer but is still written as 4
  // bytes.
  const auto size = static_cast<std::uint32_t>(bytes.size());
  // In build mode the library reads 4 bytes for field 1 and up to a zero
  // byte for field 2, whatever the length: zeros after the value keep both
  // within the buffer.
  bytes.resize(bytes.size() + 8, 0);
  // The database may have been closed while the value was converted, so the handle is fetched
  // again and checked here, not carried over from the first step.
  Held held(st);
  DBHandle db = st.handle();
  if (db == nullptr) Raise(Fault::kClosed, "closed", call(), "the database is closed");
  if (!Kelvo_WriteRecord(db, r.handle, id, bytes.data(), f.code, size)) {
    // Held by another writer, gone, or closed; a second try says which.
    try {
      kelvo::Record(db, r.handle).set_bytes(kelvo::Field(id, f.code), bytes.data(), size);
    } catch (const kelvo::Error& e) {
      if (e.reason() == kelvo::Reason::not_found) Missing(r, id, call());
      Raise(e, call());
    }
  }
}

// A field number argument: ints (and what converts like them) only.
std::optional<std::uint32_t> FieldArgument(PyObject* key) {
  // An empty result means an int that cannot be a field number, which callers answer in their own
  // way: FieldOrMissing raises not_found, Contains says no. Other types, bools included, raise
  // TypeError.
  long long id;
  if (PyLong_CheckExact(key)) {
    int overflow = 0;
    id = PyLong_AsLongLongAndOverflow(key, &overflow);
    // An int too large for long long sets `overflow` but no Python error, so there is none to
    // clear before returning.
    if (overflow != 0) return std::nullopt;
  } else if (!IsBool(key) && PyIndex_Check(key)) {
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(key));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    id = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
  } else {
    throw py::type_error(std::string("fields are numbered by ints, not ") + Py_TYPE(key)->tp_name);
  }
  // 0, -1 and 65536 end here; 1 and 65535 are the outermost numbers that pass, so the cast below
  // loses nothing.
  if (id < 1 || id > 0xffff) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

// `member` names the call in a message: null for r[field].
std::uint32_t FieldOrMissing(Record& r, py::handle key, const char* member) {
  std::optional<std::uint32_t> id = FieldArgument(key.ptr());
  if (!id) {
    std::string call = member == nullptr ? Name(r) + "[" + Repr(key) + "]"
                                         : Name(r) + "." + member + "(" + Repr(key) + ")";
    Raise(Fault::kNotFound, "not_found", call,
          "there is no field " + Repr(key) + " (fields are numbered 1 to 65535)");
  }
  return *id;
}

// The record's body size, for the fields it holds (a record keeps the body
// its type had when it was created).
std::uint32_t BodySize(Record& r, const char* call) {
  // The null buffer asks for the size alone. It starts at 0, which stands when the call stores no
  // size, and no field with bytes fits a body of 0.
  std::uint32_t size = 0;
  Kelvo_ReadRecordSnapshot(r.st->Use(call), r.handle, nullptr, &size, nullptr);
  return size;
}

}  // namespace

py::object Get(Record& r, py::handle field, py::handle kindArg) {
  // The kind is checked before the field, so a call that is wrong in both reports the kind.
  std::optional<codec::Kind> kind;
  if (!kindArg.is_none()) kind = KindArgument(kindArg);
  std::uint32_t id = FieldOrMissing(r, field, "get");
  return GetValue(r, id, kind, [&] {
    return FieldCall(r, id, "get", kindArg.is_none() ? "" : ", " + Repr(kindArg));
  });
}

void Set(Record& r, py::handle field, py::handle value, py::handle kindArg) {
  std::optional<codec::Kind> kind;
  if (!kindArg.is_none()) kind = KindArgument(kindArg);
  std::uint32_t id = FieldOrMissing(r, field, "set");
  SetValue(r, id, value, kind, [&] {
    return FieldCall(r, id, "set", ", " + Shown(value) + (kindArg.is_none() ? "" : ", " + Repr(kindArg)));
  });
}

// r[field] and r[field] = value.
py::object GetItem(Record& r, py::handle key) {
  std::uint32_t id = FieldOrMissing(r, key, nullptr);
  return GetValue(r, id, std::nullopt, [&] { return FieldCall(r, id); });
}

void SetItem(Record& r, py::handle key, py::handle value) {
  std::uint32_t id = FieldOrMissing(r, key, nullptr);
  SetValue(r, id, value, std::nullopt, [&] { return FieldCall(r, id, nullptr, " = " + Shown(value)); });
}

std::vector<std::uint32_t> Keys(Record& r) {
  Held held(*r.st);
  r.st->Use("keys");
  TypeEntry scratch;
  const TypeEntry* type = TypeOf(r, &scratch);
  std::vector<std::uint32_t> ids;
  // No type gives no keys instead of an error. len(r) and iteration go through here too, so such a
  // record looks empty to them.
  if (type == nullptr) return ids;
  const std::uint32_t body = BodySize(r, "keys");
  for (const FieldEntry& f : type->fields) {
    // Summed in 64 bits so that it cannot wrap. With a 16-byte body, a 4-byte field at offset 12
    // is listed (16 <= 16) and one at offset 16 is not (20 > 16).
    if (std::uint64_t{f.offset} + f.size <= body) ids.push_back(f.id);
  }
  return ids;
}

// Versions and write times, loaded mode only.
std::pair<std::uint64_t, std::uint64_t> Version(Record& r, const char* member) {
  const std::string call = Name(r) + "." + member;
  DBHandle db = r.st->Use(member);
  if (!r.st->loaded()) {
    Raise(Fault::kError, "refused", call, "versions are kept by loaded databases only");
  }
  std::uint64_t version = 0, time = 0;
  // The call fails alike for a missing record and a held one; the type, 0 when there is no record,
  // tells them apart.
  if (!Kelvo_GetRecordVersion(db, r.handle, &version, &time)) {
    if (Kelvo_GetRecordType(db, r.handle) == 0) {
      Raise(Fault::kNotFound, "not_found", call, "there is no record " + HandleText(r.handle));
    }
    Raise(Fault::kBusy, "busy", call, "the record stayed held by another writer for a second");
  }
  return {version, time};
}

// The body is copied in one read together with its version, so the values belong to that version.
// Only the copy needs the lock: decoding and making Python objects come after it, from `body` and
// `fields`.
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
    // A size other than the one just asked for counts as a failure, because the bounds check below
    // relies on `size`.
    if (!Kelvo_ReadRecordSnapshot(db, r.handle, body.data(), &got, &version) || got != size) {
      Raise(Fault::kBusy, "busy", call, "the record stayed held by another writer for a second");
    }
    for (const FieldEntry& f : type->fields) {
      if (std::uint64_t{f.offset} + f.size > size) continue;
      // One field whose described kind does not fit fails the whole snapshot, whereas a field
      // beyond the body is merely left out.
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

// 0 stands for no write time and gives None. The division drops what a datetime cannot hold: 1999
// ns becomes 1 microsecond. Adding a timedelta to the epoch keeps to integers, with no rounding
// through a float.
py::object WrittenAt(std::uint64_t ns) {
  if (ns == 0) return py::none();
  py::module_ datetime = py::module_::import("datetime");
  py::object utc = datetime.attr("timezone").attr("utc");
  py::object epoch = datetime.attr("datetime")(1970, 1, 1, py::arg("tzinfo") = utc);
  return epoch + datetime.attr("timedelta")(py::arg("microseconds") = ns / 1000);
}

// The type number is looked up once and kept in the record, which is why `r` is not const. 0 means
// not known yet, so a record that was not found is asked for again next time.
const TypeEntry* TypeOf(Record& r, TypeEntry* scratch) {
  if (r.type == 0) r.type = Kelvo_GetRecordType(r.st->handle(), r.handle);
  return r.type != 0 ? r.st->Type(r.type, scratch) : nullptr;
}

std::string Describe(const Record& r) { return Describe(r.st, r.handle); }
std::string Name(const Record& r) { return Describe(r.st, r.handle, false); }

// Gives "pumps/P1 #7" for a record with name and ID, "pumps/P1" without `withId`, "pumps/#7" when
// only the ID is known, and the handle after the slash when neither is. A closed database or a
// missing record leaves the handle alone.
std::string Describe(const StatePtr& st, RecordHandle handle, bool withId) {
  const std::string at = "@" + HandleText(handle);
  DBHandle db = st->handle();
  if (db == nullptr) return at;
  // Messages are also built while the caller holds the lock, as in GetValue, so the same thread
  // takes it twice here; Held must go on allowing that.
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

// The values go to the Python classes by position, so their order here must match the order of
// those classes' fields.
py::object TypeObject(const TypeEntry& type) {
  py::list fields;
  for (const FieldEntry& f : type.fields) {
    fields.append(Make("FieldLayout", py::make_tuple(f.id, f.code, f.size, f.offset,
                                                     codec::KindName(f.reading.kind))));
  }
  return Make("RecordType", py::make_tuple(type.number, Text(type.name), py::tuple(fields)));
}

py::object NameOf(Record& r) {
  Held held(*r.st);
  kelvo::Record c(r.st->Use("name"), r.handle);
  if (!c.field(kelvo::detail::kNameField)) return py::none();
  try {
    return ToPython(codec::Value::Text(c.name()));
  } catch (const kelvo::Error& e) {
    Raise(e, Name(r) + ".name");
  }
}

py::object IdOf(Record& r) {
  Held held(*r.st);
  kelvo::Record c(r.st->Use("id"), r.handle);
  std::optional<kelvo::FieldInfo> f = c.field(kelvo::detail::kIdField);
  // An ID field of another size than 4 bytes is treated as no ID, as Describe does.
  if (!f || f->size != 4) return py::none();
  try {
    return py::int_(c.id());
  } catch (const kelvo::Error& e) {
    Raise(e, Name(r) + ".id");
  }
}

py::object ClassOf(Record& r) {
  Held held(*r.st);
  kelvo::Record c(r.st->Use("record_class"), r.handle);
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
  // Converted before returning because `type` may point into `scratch`, which ends with this call.
  return TypeObject(*type);
}

bool Contains(Record& r, py::handle field) {
  // Answers False for a str or a bool, where FieldArgument would raise TypeError: `in` asks a
  // question, and a key of the wrong type is simply not there.
  if (!PyIndex_Check(field.ptr()) || IsBool(field)) return false;
  std::optional<std::uint32_t> id = FieldArgument(field.ptr());
  if (!id) return false;
  Held held(*r.st);
  return kelvo::Record(r.st->Use("in"), r.handle).field(*id).has_value();
}

}  // namespace kelvo_py
