// Several fields of one record as one write (Kelvo_WriteFields): every
// value is checked before anything is written, and a reader sees all of
// them or none.
#include <unordered_map>

#include "record.h"

namespace kelvo_py {

namespace {

struct Item {
  py::object key, value;
};

// The fields and values of update(values, **fields), in order: a mapping's
// items (what has keys(), as dict.update takes it) or pairs, then the
// keywords.
std::vector<Item> Items(py::handle values, py::dict fields, const char* member) {
  std::vector<Item> items;
  items.reserve(fields.size() + (PyDict_Check(values.ptr()) ? PyDict_GET_SIZE(values.ptr()) : 0));
  if (PyDict_CheckExact(values.ptr())) {
    PyObject *key, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(values.ptr(), &at, &key, &value)) {
      items.push_back({py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value)});
    }
  } else if (!values.is_none()) {
    if (py::hasattr(values, "keys")) {
      for (py::handle key : values.attr("keys")()) {
        items.push_back({py::reinterpret_borrow<py::object>(key), values[key]});
      }
    } else {
      for (py::handle pair : py::iter(values)) {
        py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(pair));
        if (t.size() != 2) {
          throw py::type_error(std::string(member) + ": the values are a mapping or (field, value) "
                               "pairs, not " + Repr(pair));
        }
        items.push_back({t[0], t[1]});
      }
    }
  }
  for (auto item : fields) {
    items.push_back({py::reinterpret_borrow<py::object>(item.first),
                     py::reinterpret_borrow<py::object>(item.second)});
  }
  return items;
}

std::string Shown(py::handle value) {
  std::string text = Repr(value);
  return text.size() > 40 ? text.substr(0, 37) + "..." : text;
}

// Intake/P-101.update({'speed': 1480, 'mode': 2}), .set(speed=1480, mode=2)
std::string CallText(Record& r, const std::vector<Item>& items, const char* member,
                     bool keywords) {
  std::string args;
  for (std::size_t i = 0; i < items.size() && args.size() < 120; ++i) {
    const std::string key = keywords ? items[i].key.cast<std::string>() : Repr(items[i].key);
    args += (i ? ", " : "") + key + (keywords ? "=" : ": ") + Shown(items[i].value);
  }
  if (args.size() >= 120) args += ", ...";
  return Name(r) + "." + member + (keywords ? "(" + args + ")" : "({" + args + "})");
}

}  // namespace

void SetMany(Record& r, py::handle values, py::dict fields, const char* member) {
  std::vector<Item> items = Items(values, std::move(fields), member);
  if (items.empty()) return;  // as dict.update({}) does
  State& st = *r.st;
  // The call as messages name it, made only for one.
  std::string text;
  auto call = [&]() -> const std::string& {
    if (text.empty()) text = CallText(r, items, member, values.is_none());
    return text;
  };
  BeforeWrite(r.st, call);
  std::vector<FieldKey> keys;
  keys.reserve(items.size());
  for (const Item& item : items) keys.push_back(KeyOf(item.key));
  struct Target {
    std::uint32_t id = 0, code = 0;
    codec::FieldFormat reading;
  };
  std::vector<Target> targets;
  targets.reserve(items.size());
  std::unordered_map<std::uint32_t, std::size_t> given;  // field number -> its item
  {
    Held held(st);
    if (st.closed()) Raise(Fault::kClosed, "closed", call(), "the database is closed");
    TypeEntry scratch;
    const TypeEntry* type = TypeOf(r, &scratch);
    for (const FieldKey& key : keys) {
      const FieldEntry* f = Resolve(type, key);
      if (f == nullptr) NoSuchField(r, key, type, call());
      auto [at, first] = given.emplace(f->id, targets.size());
      if (!first) {
        Raise(Fault::kError, "refused", call(),
              "field " + std::to_string(f->id) + " is given twice (" + keys[at->second].Shown() +
                  " and " + key.Shown() + ")");
      }
      if (st.loaded() && (f->id == kelvo::detail::kIdField || f->id == kelvo::detail::kNameField)) {
        RefuseKeyField(r, f->id, call());
      }
      if (!f->kindError.empty()) Raise(Fault::kBadValue, "kind_mismatch", call(), f->kindError);
      targets.push_back({f->id, f->code, f->reading});
    }
  }
  const std::uint32_t generation = st.generation.load();
  // Converted without the lock: a value may run Python code.
  std::vector<std::vector<std::uint8_t>> bytes(items.size());
  std::vector<KelvoFieldValue> writes(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Target& f = targets[i];
    try {
      bytes[i] = codec::Encode(f.reading, FromPython(items[i].value, f.reading));
    } catch (const codec::Error& e) {
      Raise(codec::Error(e.reason(), keys[i].Shown() + ": " + e.what()), call());
    }
    writes[i] = KelvoFieldValue{f.id, f.code, static_cast<std::uint32_t>(bytes[i].size()), nullptr};
    // In build mode the library reads 4 bytes for field 1 and up to a zero
    // for field 2, whatever the length (as a single write pads them).
    bytes[i].resize(bytes[i].size() + 8, 0);
    writes[i].data = bytes[i].data();
  }
  Held held(st);
  DBHandle db = st.handle();
  if (db == nullptr) Raise(Fault::kClosed, "closed", call(), "the database is closed");
  CheckGeneration(st, generation, call());  // a value's own code opened the file again
  if (Kelvo_WriteFields(db, r.handle, writes.data(), static_cast<std::uint32_t>(writes.size()))) {
    return;
  }
  if (Kelvo_GetRecordType(db, r.handle) == 0) {
    Raise(Fault::kNotFound, "not_found", call(), "there is no record " + HandleText(r.handle));
  }
  for (const Target& f : targets) {
    // Fields defined after the record was made are not in its body.
    if (!kelvo::Record(db, r.handle).field(f.id)) {
      Raise(Fault::kNotFound, "not_found", call(),
            "the record has no field " + std::to_string(f.id) + "; nothing was written");
    }
  }
  if (st.loaded()) {
    Raise(Fault::kBusy, "busy", call(),
          "the record stayed held by another writer for a second; nothing was written");
  }
  Raise(Fault::kError, "refused", call(), "the library refused the write; nothing was written");
}

}  // namespace kelvo_py
