// The kelvo.Record type. Records are made by the thousand (lookups,
// iteration, change feeds), so the type is a plain CPython one holding the
// Record in place: making one is an allocation, not a pybind11 cast, and
// r[field] is a slot. Its methods are pybind11 functions set on the type.
#include <new>

#include "docs.h"
#include "record.h"

namespace kelvo_py {

namespace {

// The object header must stay first, since Python sees a pointer to this struct as a PyObject*.
// The Record is raw memory until MakeRecord constructs it and is destroyed by hand in Dealloc.
struct RecordObject {
  PyObject_HEAD
  Record record;
};

// Null until BindRecord has run: RecordIn copes with that, MakeRecord does not.
PyTypeObject* type_ = nullptr;

// The methods take a bare handle, so Record.get(5, 1) reaches this with an int; the check turns
// that into a TypeError before any cast.
Record& Self(PyObject* self) {
  Record* r = RecordIn(self);
  if (r == nullptr) throw py::type_error("a kelvo.Record, not " + Repr(self));
  return *r;
}

// The order matters: the Record gives up its share of the State first, then the memory goes, then
// the reference each instance holds on its heap type. `type` is read at the start because `self`
// is gone by then.
void Dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<RecordObject*>(self)->record.~Record();
  type->tp_free(self);
  Py_DECREF(type);
}

// Python calls the slots from C, which no C++ exception may cross, so the work runs inside
// Protect, whose last argument is the slot's failure value. release() hands the new reference to
// the interpreter.
PyObject* GetItemSlot(PyObject* self, PyObject* key) {
  return Protect([&] { return GetItem(Self(self), key).release().ptr(); },
                 static_cast<PyObject*>(nullptr));
}

int SetItemSlot(PyObject* self, PyObject* key, PyObject* value) {
  return Protect(
      [&] {
        // Python uses this one slot for `del r[field]` too, and passes a null value for it.
        if (value == nullptr) throw py::type_error("a record's fields cannot be deleted");
        SetItem(Self(self), key, value);
        return 0;
      },
      -1);
}

// Python also takes a length of 0 as false, so `if r:` is False for a record that holds no fields
// or is gone. Compare with None to ask whether there is a record.
Py_ssize_t LengthSlot(PyObject* self) {
  return Protect([&] { return static_cast<Py_ssize_t>(Keys(Self(self)).size()); },
                 static_cast<Py_ssize_t>(-1));
}

int ContainsSlot(PyObject* self, PyObject* field) {
  return Protect([&] { return Contains(Self(self), field) ? 1 : 0; }, -1);
}

// Iterates over a list of field numbers made at the start, as a dict yields its keys; the list
// does not change if the record does.
PyObject* IterSlot(PyObject* self) {
  return Protect([&] { return py::iter(py::cast(Keys(Self(self)))).release().ptr(); },
                 static_cast<PyObject*>(nullptr));
}

PyObject* ReprSlot(PyObject* self) {
  return Protect(
      [&] {
        const Record& r = Self(self);
        std::string text = r.st->closed() ? "<kelvo.Record @" + HandleText(r.handle) + " (closed)>"
                                          : "<kelvo.Record " + Describe(r) + ">";
        return Text(text).release().ptr();
      },
      static_cast<PyObject*>(nullptr));
}

// Built from the two things CompareSlot compares, so equal records hash alike. The cached type
// number stays out of it: it is filled in later, and a hash must not change.
Py_hash_t HashSlot(PyObject* self) {
  const Record& r = Self(self);
  Py_hash_t h = static_cast<Py_hash_t>(std::hash<const void*>()(r.st.get()) ^
                                       (std::size_t{r.handle} * 0x9e3779b97f4a7c15ull));
  // -1 tells Python that hashing failed, so a real -1 is moved to -2.
  return h == -1 ? -2 : h;
}

// Records are equal when they name the same record of the same database.
PyObject* CompareSlot(PyObject* a, PyObject* b, int op) {
  const Record* x = RecordIn(a);
  const Record* y = RecordIn(b);
  // For == with another type Python then tries the other operand and ends with identity, so the
  // answer is False, not an error; < and its like raise TypeError.
  if (x == nullptr || y == nullptr || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  const bool same = x->st == y->st && x->handle == y->handle;
  // One test serves both operators: for the same record, == gives true == true and != gives true
  // == false.
  return PyBool_FromLong(same == (op == Py_EQ));
}

// `is_method` makes the function bind like one written in a class, so the record arrives as its
// first argument.
template <typename Fn, typename... Extra>
void Method(py::handle type, const char* name, Fn fn, const Extra&... extra) {
  type.attr(name) = py::cpp_function(fn, py::name(name), py::is_method(type), extra...);
}

template <typename Fn>
void Property(py::handle type, const char* name, Fn fn, const char* doc) {
  py::object property = py::module_::import("builtins").attr("property");
  // No setter and no deleter are given, so assigning to or deleting the attribute raises
  // AttributeError.
  type.attr(name) = property(py::cpp_function(fn, py::name(name)), py::none(), py::none(), doc);
}

}  // namespace

// Comparing exact types is enough because the type cannot be subclassed (its flags lack
// Py_TPFLAGS_BASETYPE). The pointer leads into the object and is good only while that object
// lives.
Record* RecordIn(py::handle object) {
  if (type_ == nullptr || Py_TYPE(object.ptr()) != type_) return nullptr;
  return &reinterpret_cast<RecordObject*>(object.ptr())->record;
}

py::object MakeRecord(const StatePtr& st, RecordHandle handle) {
  PyObject* object = type_->tp_alloc(type_, 0);
  if (object == nullptr) throw py::error_already_set();
  // tp_alloc gives zeroed memory, not a Record, so one is constructed in place. Type 0 leaves the
  // lookup to TypeOf at first use; whether the handle names a record is not checked here.
  new (&reinterpret_cast<RecordObject*>(object)->record) Record{st, handle, 0};
  return py::reinterpret_steal<py::object>(object);
}

RecordHandle HandleOf(const StatePtr& st, py::handle record, const char* call) {
  if (const Record* r = RecordIn(record)) {
    // A handle means something only within its own database. The State pointers are compared, so a
    // record from a separate State is refused even if both opened the same file.
    if (r->st != st) throw py::value_error(std::string(call) + ": a record of another database");
    return r->handle;
  }
  if (std::optional<std::int64_t> h = IntArgument(record)) {
    // An int is checked for range only: -1 and 4294967296 are not found here, while a number in
    // range is returned whether or not a record has it.
    if (*h >= 0 && *h <= UINT32_MAX) return static_cast<RecordHandle>(*h);
    Raise(Fault::kNotFound, "not_found", call, "there is no record " + Repr(record));
  }
  throw py::type_error(std::string(call) + ": records are kelvo.Record objects or handles, not " +
                       Repr(record));
}

void BindRecord(py::module_& m) {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(Dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(ReprSlot)},
      {Py_tp_hash, reinterpret_cast<void*>(HashSlot)},
      {Py_tp_richcompare, reinterpret_cast<void*>(CompareSlot)},
      {Py_tp_iter, reinterpret_cast<void*>(IterSlot)},
      {Py_mp_subscript, reinterpret_cast<void*>(GetItemSlot)},
      {Py_mp_ass_subscript, reinterpret_cast<void*>(SetItemSlot)},
      {Py_mp_length, reinterpret_cast<void*>(LengthSlot)},
      {Py_sq_contains, reinterpret_cast<void*>(ContainsSlot)},
      {Py_tp_doc, const_cast<char*>(doc::kRecordDoc)},
      {0, nullptr},
  };
  // Without instantiation from Python, Record() raises TypeError, so no object exists whose Record
  // was never constructed.
  PyType_Spec typeSpec = {"kelvo.Record", sizeof(RecordObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyObject* type = PyType_FromSpec(&typeSpec);
  if (type == nullptr) throw py::error_already_set();
  type_ = reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
  // The module gets a reference of its own, and the one from PyType_FromSpec stays with `type_`;
  // deleting kelvo.Record from the module does not free the type.
  m.add_object("Record", py::reinterpret_borrow<py::object>(type));

  auto self = [](py::handle s) -> Record& { return Self(s.ptr()); };
  Method(type, "get", [self](py::handle s, py::handle field, py::handle kind) {
    return Get(self(s), field, kind);
  }, py::arg("field"), py::arg("kind") = py::none(), doc::kGet);
  Method(type, "set", [self](py::handle s, py::handle field, py::handle value, py::handle kind) {
    Set(self(s), field, value, kind);
  }, py::arg("field"), py::arg("value"), py::arg("kind") = py::none(), doc::kSet);
  Method(type, "bytes", [self](py::handle s, py::handle field) {
    // The same as get(field, 'bytes'), so it also reads fields whose described kind does not fit,
    // and its error messages show the call as get.
    return Get(self(s), field, py::str("bytes"));
  }, py::arg("field"), doc::kBytes);
  Method(type, "keys", [self](py::handle s) { return Keys(self(s)); }, doc::kKeys);
  Method(type, "snapshot", [self](py::handle s) { return Snapshot(self(s)); }, doc::kSnapshot);

  Property(type, "handle", [self](py::handle s) { return self(s).handle; },
           doc::kHandle);
  // A handle holds the group in its low 16 bits and the record's number in the high 16: 0x00030002
  // is record 3 of group 2.
  Property(type, "group_number", [self](py::handle s) { return self(s).handle & 0xffffu; },
           doc::kGroupNumberOf);
  Property(type, "number", [self](py::handle s) { return self(s).handle >> 16; },
           doc::kNumber);
  Property(type, "name", [self](py::handle s) { return NameOf(self(s)); },
           doc::kName);
  Property(type, "id", [self](py::handle s) { return IdOf(self(s)); },
           doc::kId);
  Property(type, "record_class", [self](py::handle s) { return ClassOf(self(s)); },
           doc::kRecordClass);
  Property(type, "version", [self](py::handle s) { return Version(self(s), "version").first; },
           doc::kVersion);
  // Each of these properties reads anew, so `version` and `write_time` taken one after the other
  // may belong to different writes.
  Property(type, "write_time",
           [self](py::handle s) { return Version(self(s), "write_time").second; },
           doc::kWriteTime);
  Property(type, "written_at",
           [self](py::handle s) { return WrittenAt(Version(self(s), "written_at").second); },
           doc::kWrittenAt);
  Property(type, "type", [self](py::handle s) { return RecordTypeOf(self(s)); },
           doc::kRecordType);
  Property(type, "group", [self](py::handle s) {
    Record& r = self(s);
    // Called for its check of the database; the handle it returns is not needed.
    r.st->Use("group");
    return MakeGroup(r.st, r.handle & 0xffffu);
  }, doc::kRecordGroup);
}

}  // namespace kelvo_py
