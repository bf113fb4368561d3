// kelvo.Database, and what both owners of a database answer (records by
// name and ID, groups, types, columns); kelvo.Builder is in builder.cc.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "docs.h"
#include "owners.h"

namespace kelvo_py {

namespace {

RecordHandle Find(State& st, py::handle key, const char* call) {
  Held held(st);
  DBHandle db = st.Use(call);
  if (PyUnicode_Check(key.ptr()) || PyBytes_Check(key.ptr())) {
    py::object encoded;
    const char* name = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(key.ptr())) {
      name = PyBytes_AS_STRING(key.ptr());
      size = PyBytes_GET_SIZE(key.ptr());
    } else if (!(name = PyUnicode_AsUTF8AndSize(key.ptr(), &size))) {
      // Text read from a field may hold surrogate escapes of its bytes.
      PyErr_Clear();
      encoded = py::reinterpret_steal<py::object>(
          PyUnicode_AsEncodedString(key.ptr(), "utf-8", "surrogateescape"));
      if (!encoded) throw py::error_already_set();
      name = PyBytes_AS_STRING(encoded.ptr());
      size = PyBytes_GET_SIZE(encoded.ptr());
    }
    if (std::strlen(name) != static_cast<std::size_t>(size)) return 0;  // a zero byte inside
    return Kelvo_GetRecordHandle(db, name, 0);
  }
  if (std::optional<std::int64_t> id = IntArgument(key)) {
    // 0 asks for no record; IDs are 32 bits.
    if (*id <= 0 || *id > UINT32_MAX) return 0;
    return Kelvo_GetRecordHandle(db, nullptr, static_cast<std::uint32_t>(*id));
  }
  throw py::type_error(std::string(call) + ": records are found by name (str) or ID (int), not " +
                       Repr(key));
}

// The indexing form of Find, used both by the __getitem__ method and by GetItemSlot. A miss raises
// here, so MakeRecord is reached only with a nonzero handle.
py::object At(Owner& o, py::handle key) {
  RecordHandle h = Find(*o.st, key, "[]");
  if (h == 0) {
    const bool byName = py::isinstance<py::str>(key) || py::isinstance<py::bytes>(key);
    // Raise puts " failed: " between its last two arguments, so a missing ID 7 reads "Database[7]
    // failed: no record with ID 7". Raise does not return, which is why no else is needed.
    Raise(Fault::kNotFound, "not_found",
          std::string(o.st->loaded() ? "Database" : "Builder") + "[" + Repr(key) + "]",
          std::string("no record ") + (byName ? "named " : "with ID ") + Repr(key));
  }
  return MakeRecord(o.st, h);
}

std::uint32_t GroupNumber(State& st, py::handle key, const char* call) {
  Held held(st);
  DBHandle db = st.Use(call);
  if (py::isinstance<py::str>(key)) {
    std::string name = key.cast<std::string>();
    return name.find('\0') == std::string::npos ? Kelvo_GetGroupNumber(db, name.c_str()) : 0;
  }
  if (std::optional<std::int64_t> n = IntArgument(key)) {
    return *n >= 1 && *n <= static_cast<std::int64_t>(GroupCount(db)) ? static_cast<std::uint32_t>(*n) : 0;
  }
  throw py::type_error(std::string(call) + ": groups are found by name (str) or number (int), not " +
                       Repr(key));
}

// The groups the group information names, in its order, then every other
// group by number, so that each group is listed once.
py::list Groups(const StatePtr& st) {
  std::vector<std::uint32_t> order;
  // For a Builder this list is empty, so its groups come out purely in number order.
  py::list info = GroupInfoList(st);
  {
    Held held(*st);
    DBHandle db = st->Use("groups");
    // Indexed by group number, hence one more entry than there are groups; entry 0 stays unused
    // because 0 means "no group".
    std::vector<bool> listed(GroupCount(db) + 1, false);
    for (py::handle entry : info) {
      std::string name = entry.attr("name").cast<std::string>();
      std::uint32_t g = Kelvo_GetGroupNumber(db, name.c_str());
      // Skips names that match no group and groups already listed, and keeps the index within
      // `listed`. With three groups and information naming 3, then 1, then 3 again, `order`
      // becomes 3, 1, and the loop below adds 2.
      if (g != 0 && g < listed.size() && !listed[g]) {
        listed[g] = true;
        order.push_back(g);
      }
    }
    for (std::uint32_t g = 1; g < listed.size(); ++g) {
      if (!listed[g]) order.push_back(g);
    }
  }
  py::list groups;
  for (std::uint32_t g : order) groups.append(MakeGroup(st, g));
  return groups;
}

// The numbers 1 to n in order, so three groups give {1, 2, 3} and none gives an empty vector.
// records() and iteration hand this to RecordsOfGroups, so they go by number and not in the order
// of Groups.
std::vector<std::uint32_t> AllGroups(State& st) {
  Held held(st);
  std::vector<std::uint32_t> groups(GroupCount(st.Use("records")));
  for (std::uint32_t g = 1; g <= groups.size(); ++g) groups[g - 1] = g;
  return groups;
}

py::object TypeByKey(State& st, py::handle key) {
  Held held(st);
  DBHandle db = st.Use("type");
  std::uint32_t number = 0;
  if (py::isinstance<py::str>(key)) {
    std::string name = key.cast<std::string>();
    char stored[kelvo::detail::kNameSlot];
    for (std::uint32_t t = 1, n = Kelvo_GetTypeCount(db); t <= n && number == 0; ++t) {
      if (Kelvo_GetTypeName(db, t, stored, sizeof stored) && name == stored) number = t;
    }
  } else if (std::optional<std::int64_t> n = IntArgument(key)) {
    if (*n >= 1 && *n <= UINT32_MAX) number = static_cast<std::uint32_t>(*n);
  } else {
    throw py::type_error("type: record types are found by name (str) or number (int), not " + Repr(key));
  }
  TypeEntry scratch;
  const TypeEntry* type = st.Type(number, &scratch);
  if (type == nullptr) {
    Raise(Fault::kNotFound, "not_found", "type(" + Repr(key) + ")", "there is no such record type");
  }
  return TypeObject(*type);
}

// ---- Loaded mode ----------------------------------------------------------------

DatabaseObject Open(py::handle path, py::handle types) {
  // Built first, so that each failure below can name the same call, for instance open('a.db').
  const std::string call = PathCall("open", path);
  // The type description is read before the file is opened, so a bad `types` argument raises
  // without a database having been opened.
  codec::Types description = TypesArgument(types);
  DatabaseObject d;
  // `path` keeps the str or bytes that Python users see again in db.path and in messages; `file`
  // is the same path as the bytes passed to the library.
  d.path = py::module_::import("os").attr("fspath")(path);
  d.file = FsPath(path, "open");
  d.st = WithoutGilOpen(d.file, std::move(description));
  // A null state does not say why the open failed. PathFault looks for a cause in the path itself
  // and gives an errno; when it gives 0, the file's content or sharing is reported instead.
  if (d.st == nullptr) {
    if (int err = PathFault(d.file, false)) RaisePath(err, call, std::strerror(err), d.file);
    Raise(Fault::kError, "refused", call,
          "not a database file, damaged, or its records cannot be shared (kelvo check tells)");
  }
  return d;
}

// Works in four steps: check that the file is still the one loaded, advertise it under a private
// name if that has not been done, copy it through that name, and on failure find out which side is
// to blame.
void Copy(DatabaseObject& d, py::handle dest) {
  const std::string call = PathCall("copy", dest);
  const std::string target = FsPath(dest, "copy");
  State& st = *d.st;
  st.Use("copy");
  // The library copies the file another process advertised: this one
  // advertises its own file under a name of its own, once.
  std::string source = FsPath(py::module_::import("os").attr("path").attr("abspath")(d.path), "copy");
  // st.stamp was taken by WithoutGilOpen right after the open. A different save time now means the
  // path leads to another save, whose contents would not match the records in memory.
  const std::uint32_t stamp = Kelvo_GetLastDBSaveTime(0, source.c_str());
  if (stamp != st.stamp) {
    Raise(Fault::kError, "refused", call,
          "the file at " + Repr(d.path) + " is no longer the one this database was loaded from");
  }
  if (st.advertised.empty()) {
    // Shared by all databases in the process and atomic, so two of them get different numbers; the
    // process ID keeps names of different processes apart. The first name in process 4242 is
    // "kelvo-py-4242-1".
    static std::atomic<unsigned> serial{0};
    const std::string key = "kelvo-py-" +
                            std::to_string(py::module_::import("os").attr("getpid")().cast<long>()) +
                            "-" + std::to_string(++serial);
    if (!Kelvo_CreateDBFileMappingInfo(key.c_str(), stamp, source.c_str())) {
      Raise(Fault::kError, "refused", call,
            "the file's path (" + std::to_string(source.size()) + " bytes) is longer than 259 bytes");
    }
    // Stored only after the library accepted the name. A failed attempt leaves it empty, so the
    // next copy tries again with a new serial, while later copies after a success reuse the name.
    st.advertised = key;
  }
  // Runs through WithoutGil, so the lambda must not touch Python objects; `target` was converted
  // to a std::string beforehand for that reason. The handle goes unused because the copy is made
  // by advertised name.
  int copied = WithoutGil(st, [&](DBHandle) {
    return Kelvo_CreateDBFileFromMapping(st.advertised.c_str(), target.c_str());
  });
  if (copied) return;
  // The library copies only a file whose records are loaded: another file
  // saved at that path since is not this database's.
  if (!Kelvo_IsSharedDatabase(source.c_str())) {
    Raise(Fault::kError, "refused", call,
          "the file at " + Repr(d.path) + " is no longer the one this database was loaded from");
  }
  // Only now is the destination examined, with `true` for writing: a source replaced in the
  // meantime is the more specific answer and is reported first. A path fault raises the exception
  // class for its errno.
  if (int err = PathFault(target, true)) RaisePath(err, call, std::strerror(err), target);
  Raise(Fault::kError, "refused", call, "the copy could not be written");
}

// Turns seconds since 1970 into a datetime that carries UTC, so it does not depend on the
// machine's time zone: 86400 gives 1970-01-02 00:00 UTC. A stamp of 0 stands for no save time and
// gives None.
py::object SavedAt(std::uint32_t stamp) {
  if (stamp == 0) return py::none();
  py::module_ datetime = py::module_::import("datetime");
  return datetime.attr("datetime").attr("fromtimestamp")(stamp, datetime.attr("timezone").attr("utc"));
}

// Asks by path each time and does not use the stamp kept in the State, so the answer follows later
// saves of the file and needs no open database. The GIL is held again once this returns, which
// callers need to build their result.
std::uint32_t FileStamp(const DatabaseObject& d) {
  py::gil_scoped_release release;
  return Kelvo_GetLastDBSaveTime(0, d.file.c_str());
}

// db[key] as a slot of the types, without pybind11's dispatch.
PyObject* GetItemSlot(PyObject* self, PyObject* key) {
  // CPython expects a slot to report failure as a null return with an exception set, and C++
  // exceptions must not unwind through its C frames. The body therefore runs inside Protect, with
  // null as the failure value.
  return Protect(
      [&] {
        Owner& o = py::reinterpret_borrow<py::object>(self).cast<Owner&>();
        // The slot must return a new reference, so release() hands ownership to the interpreter
        // and keeps the local object's destructor from dropping it.
        return At(o, key).release().ptr();
      },
      static_cast<PyObject*>(nullptr));
}

}  // namespace

// Converts str, bytes or a path object to the file system's bytes; os.fsencode raises TypeError
// for anything else. It calls Python, so the GIL must be held, and callers use it before they
// release the GIL.
std::string FsPath(py::handle path, const char* call) {
  std::string file = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
  // The paths go to the library through c_str(), which would end at the zero byte and name a
  // different file.
  if (file.find('\0') != std::string::npos) {
    throw py::value_error(std::string(call) + ": the path holds a zero byte");
  }
  return file;
}

// Text for error messages only. A path object is shown as its plain string, so Path('a.db') reads
// open('a.db'). Objects without __fspath__ are shown as they are, which lets the text be built
// even for an argument that FsPath will then reject.
std::string PathCall(const char* call, py::handle path) {
  py::object shown = py::reinterpret_borrow<py::object>(path);
  if (py::hasattr(path, "__fspath__")) shown = py::module_::import("os").attr("fspath")(path);
  return std::string(call) + "(" + Repr(shown) + ")";
}

namespace {

// db.find(key), a METH_O function of the base type: lookups that may miss
// are the ones programs make by the million.
PyObject* FindMethod(PyObject* self, PyObject* key) {
  return Protect(
      [&] {
        Owner& o = py::reinterpret_borrow<py::object>(self).cast<Owner&>();
        RecordHandle h = Find(*o.st, key, "find");
        return (h ? MakeRecord(o.st, h) : py::none()).release().ptr();
      },
      static_cast<PyObject*>(nullptr));
}

PyMethodDef findMethod = {"find", FindMethod, METH_O, doc::kFind};

}  // namespace

// Writes the slot straight into the type object, behind the interpreter's back, so PyType_Modified
// has to follow to drop what was cached about the type.
void SetSubscript(py::handle type) {
  reinterpret_cast<PyHeapTypeObject*>(type.ptr())->as_mapping.mp_subscript = GetItemSlot;
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type.ptr()));
}

// Returns a shared pointer, so the state stays alive for the holder even if the Python owner is
// collected meanwhile.
StatePtr StateOf(py::handle owner) {
  if (!py::isinstance<Owner>(owner)) {
    throw py::type_error("a kelvo.Database or kelvo.Builder, not " + Repr(owner));
  }
  return owner.cast<Owner&>().st;
}

// The GIL is released for the whole body, so nothing here may create or touch a Python object or
// raise a Python exception. Failure is therefore a null result, which Open turns into an exception
// once the GIL is back.
StatePtr WithoutGilOpen(const std::string& file, codec::Types types) {
  py::gil_scoped_release release;
  DBHandle db = Kelvo_OpenDatabase(file.c_str());
  if (db == nullptr) return nullptr;
  auto st = std::make_shared<State>(db, true, file, std::move(types));
  st->stamp = Kelvo_GetLastDBSaveTime(0, file.c_str());
  return st;
}

py::list GroupInfoList(const StatePtr& st) {
  py::list out;
  DBHandle db = st->Use("group_info");
  if (!st->loaded()) return out;  // readable once saved and opened
  std::vector<kelvo::GroupInfo> entries;
  // kelvo::Error is a C++ exception; Raise translates it into the package's classes under the name
  // of the Python call.
  try {
    entries = Borrowed(db).db.group_info();
  } catch (const kelvo::Error& e) {
    Raise(e, "group_info()");
  }
  for (const kelvo::GroupInfo& e : entries) {
    out.append(Make("GroupInfo", py::make_tuple(e.id, Text(e.name), Text(e.text), e.data)));
  }
  return out;
}

void BindDatabases(py::module_& m) {
  py::class_<Owner> owner(m, "_Owner");
  owner
      .def("close", [](Owner& o) { o.st->Close(); }, doc::kClose)
      .def_property_readonly("closed", [](const Owner& o) { return o.st->closed(); }, doc::kClosed)
      .def("__enter__", [](py::handle self) { return self; })
      .def("__exit__", [](Owner& o, py::args) { o.st->Close(); })
      .def("__getitem__", &At, doc::kGetItem)
      .def("__contains__",
           [](Owner& o, py::handle key) {
             if (!py::isinstance<py::str>(key) && !py::isinstance<py::bytes>(key) &&
                 (!PyIndex_Check(key.ptr()) || IsBool(key))) {
               return false;
             }
             return Find(*o.st, key, "in") != 0;
           },
           doc::kContains)
      .def(
          "record",
          [](Owner& o, py::handle handleArg) {
            std::optional<std::int64_t> given = IntArgument(handleArg);
            if (!given) {
              throw py::type_error("record: a record's handle is an int, not " + Repr(handleArg));
            }
            Held held(*o.st);
            DBHandle db = o.st->Use("record");
            const bool fits = *given >= 0 && *given <= UINT32_MAX;
            const auto handle = static_cast<RecordHandle>(fits ? *given : 0);
            if (!fits || Kelvo_GetRecordType(db, handle) == 0) {
              const std::string shown = fits ? HandleText(handle) : Repr(handleArg);
              Raise(Fault::kNotFound, "not_found", "record(" + shown + ")", "there is no record " + shown);
            }
            return MakeRecord(o.st, handle);
          },
          py::arg("handle"), doc::kRecord)
      .def("groups", [](Owner& o) { return Groups(o.st); }, doc::kGroups)
      .def(
          "group",
          [](Owner& o, py::handle key) {
            std::uint32_t number = GroupNumber(*o.st, key, "group");
            if (number == 0) {
              Raise(Fault::kNotFound, "not_found", "group(" + Repr(key) + ")", "there is no such group");
            }
            return MakeGroup(o.st, number);
          },
          py::arg("key"), doc::kGroup)
      .def("types",
           [](Owner& o) {
             Held held(*o.st);
             py::list types;
             for (std::uint32_t t = 1, n = Kelvo_GetTypeCount(o.st->Use("types")); t <= n; ++t) {
               TypeEntry scratch;
               if (const TypeEntry* type = o.st->Type(t, &scratch)) types.append(TypeObject(*type));
             }
             return types;
           },
           doc::kTypes)
      .def("type", [](Owner& o, py::handle key) { return TypeByKey(*o.st, key); }, py::arg("key"),
           doc::kType)
      .def("records", [](Owner& o) { return RecordsOfGroups(o.st, AllGroups(*o.st)); },
           doc::kRecords)
      .def("__iter__", [](Owner& o) { return RecordsOfGroups(o.st, AllGroups(*o.st)); }, doc::kIter)
      .def("__len__",
           [](Owner& o) {
             Held held(*o.st);
             DBHandle db = o.st->Use("len");
             std::size_t total = 0;
             for (std::uint32_t g = 1, n = GroupCount(db); g <= n; ++g) total += RecordsOf(db, g);
             return total;
           },
           doc::kLen)
      .def(
          "column",
          [](Owner& o, py::handle field, py::handle dtype, py::handle records, py::handle fallback) {
            return Column(o.st, HandlesArgument(o.st, records, "column"), field, dtype, fallback,
                          "column");
          },
          py::arg("field"), py::arg("dtype") = py::none(), py::kw_only(),
          py::arg("records") = py::none(), py::arg("default") = py::none(), doc::kOwnerColumn)
      .def(
          "table",
          [](Owner& o, py::handle fields, py::handle dtypes, py::handle records, py::handle fallback,
             bool versions) {
            return Table(o.st, HandlesArgument(o.st, records, "table"), fields, dtypes, fallback,
                         {versions, false}, "table");
          },
          py::arg("fields") = py::none(), py::arg("dtypes") = py::none(), py::kw_only(),
          py::arg("records") = py::none(), py::arg("default") = py::none(),
          py::arg("versions") = false, doc::kOwnerTable)
      .def(
          "_frame",
          [](Owner& o, py::handle fields, py::handle dtypes, py::handle records) {
            return Table(o.st, HandlesArgument(o.st, records, "to_pandas"), fields, dtypes,
                         py::module_::import("numpy.ma").attr("masked"), {true, true}, "to_pandas");
          },
          py::arg("fields"), py::arg("dtypes"), py::arg("records"));

  py::class_<DatabaseObject, Owner> database(m, "Database", doc::kDatabase);
  database
      .def(py::init(&Open), py::arg("path"), py::arg("types") = py::none(), doc::kDatabaseInit)
      .def_readonly("path", &DatabaseObject::path, doc::kPath)
      .def("group_info", [](DatabaseObject& d) { return GroupInfoList(d.st); }, doc::kGroupInfo)
      .def("record_classes",
           [](DatabaseObject& d) {
             std::vector<std::string> classes;
             try {
               classes = Borrowed(d.st->Use("record_classes")).db.record_classes();
             } catch (const kelvo::Error& e) {
               Raise(e, "record_classes()");
             }
             py::list out;
             for (const std::string& c : classes) out.append(ToPython(codec::Value::Text(c)));
             return out;
           },
           doc::kRecordClasses)
      .def(
          "wait_for_write",
          [](DatabaseObject& d, py::handle timeout) { return WaitForWrite(d.st, timeout); },
          py::arg("timeout") = py::none(), doc::kWaitForWrite)
      .def(
          "changes",
          [](DatabaseObject& d, py::handle timeout) { return Changes(d.st, d.st->feed, timeout); },
          py::arg("timeout") = 0.0, doc::kChanges)
      .def_property_readonly("is_shared",
                             [](const DatabaseObject& d) {
                               py::gil_scoped_release release;
                               return Kelvo_IsSharedDatabase(d.file.c_str()) != 0;
                             },
                             doc::kIsShared)
      .def_property_readonly("last_save_time",
                             [](const DatabaseObject& d) -> py::object {
                               std::uint32_t stamp = FileStamp(d);
                               return stamp ? py::object(py::int_(stamp)) : py::none();
                             },
                             doc::kLastSaveTime)
      .def_property_readonly("saved_at", [](const DatabaseObject& d) { return SavedAt(FileStamp(d)); },
                             doc::kSavedAt)
      .def("copy", &Copy, py::arg("dest"), doc::kCopy)
      .def("__repr__", [](const DatabaseObject& d) {
        return "<kelvo.Database " + Repr(d.path) + (d.st->closed() ? " (closed)>" : ">");
      });

  // The slots last: each def of a special method above sets them afresh,
  // and a derived type copied its base's when it was made (Builder: see
  // builder.cc).
  SetSubscript(owner);
  SetSubscript(database);
  PyObject* find = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(owner.ptr()), &findMethod);
  if (find == nullptr) throw py::error_already_set();
  owner.attr("find") = py::reinterpret_steal<py::object>(find);

  m.def(
      "is_shared",
      [](py::handle path) {
        std::string file = FsPath(path, "is_shared");
        py::gil_scoped_release release;
        return Kelvo_IsSharedDatabase(file.c_str()) != 0;
      },
      py::arg("path"), doc::kIsSharedPath);
  m.def(
      "last_save_time",
      [](py::handle path) -> py::object {
        std::uint32_t stamp = 0;
        if (path.is_none()) {
          stamp = Kelvo_GetLastDBSaveTime(1, nullptr);
        } else {
          std::string file = FsPath(path, "last_save_time");
          py::gil_scoped_release release;
          stamp = Kelvo_GetLastDBSaveTime(0, file.c_str());
        }
        return stamp ? py::object(py::int_(stamp)) : py::none();
      },
      py::arg("path") = py::none(), doc::kLastSaveTimePath);
}

}  // namespace kelvo_py
