// kelvo.Group: the records of one group, by number, with their columns.
#include <pybind11/numpy.h>

#include "common.h"
#include "docs.h"

namespace kelvo_py {

namespace {

// A group is known by its database state and its number; the name is a copy taken when MakeGroup()
// made it.
struct Group {
  StatePtr st;
  std::uint32_t number = 0;
  std::string name;
  std::uint32_t count = 0;  // a loaded group's; a build-mode group grows

  // A loaded group answers from the stored count. A build-mode group may have grown since the last
  // call, so its size is asked for afresh, under Held.
  std::uint32_t Size() {
    if (st->loaded()) return count;
    Held held(*st);
    return RecordsOf(st->Use("len"), number);
  }
  RecordHandle Handle(std::uint32_t r) const { return (r << 16) | number; }
  // A loaded group's handles are made once: its records never change.
  const std::vector<RecordHandle>& Handles() {
    const std::uint32_t size = Size();
    // Comparing the sizes is enough, as handle r depends on nothing but r and the group's number.
    // The reference returned points into this object: a later call on a grown group resizes the
    // vector, so don't keep it across calls.
    if (handles.size() != size) {
      handles.resize(size);
      for (std::uint32_t r = 1; r <= size; ++r) handles[r - 1] = Handle(r);
    }
    return handles;
  }
  std::vector<RecordHandle> handles;
  // Opens error messages with the call as the user wrote it, as in Group('Intake').column.
  std::string Call(const char* member) const {
    return "Group(" + Repr(name) + ")." + member;
  }
};

// Every record of some groups, in order.
struct RecordIterator {
  StatePtr st;
  std::vector<std::uint32_t> groups;
  // A position in `groups`, not a group number.
  std::size_t group = 0;
  // `next` is the number of the record to hand out, from 1; `count` means something only while
  // `counted` is true.
  std::uint32_t next = 1, count = 0;
  bool counted = false;

  // With groups {2, 5} of two records and one, the calls give 0x00010002, 0x00020002, 0x00010005
  // and then a null object. `group` stays at the end, so further calls give null again.
  py::object Next() {
    DBHandle db = st->Use("next");
    Held held(*st);
    while (group < groups.size()) {
      if (!counted) {
        // Counted once on entering a group, so records added to it during the walk are not
        // visited.
        count = RecordsOf(db, groups[group]);
        counted = true;
      }
      if (next <= count) return MakeRecord(st, (next++ << 16) | groups[group]);
      // An empty group comes straight here, and the loop goes on with the next one.
      ++group;
      next = 1;
      counted = false;
    }
    return py::object();  // the end
  }
};

py::object Item(Group& g, py::handle index) {
  // Read once, so that the bounds check and the message speak of the same size.
  const std::uint32_t size = g.Size();
  if (PySlice_Check(index.ptr())) {
    py::slice slice = py::reinterpret_borrow<py::slice>(index);
    std::size_t start = 0, stop = 0, step = 0, length = 0;
    // Clips the slice to the group: with 5 records, g[1:3] gives start 1 and length 2, records 2
    // and 3. A step of 0 fails here with Python's own error.
    if (!slice.compute(size, &start, &stop, &step, &length)) throw py::error_already_set();
    py::list out;
    // A negative step is held as a large unsigned number, and the addition wraps round: g[::-1]
    // goes from 4 to 3 and so on. Count by `length`, since comparing `start` with `stop` would not
    // work for these.
    for (std::size_t i = 0; i < length; ++i, start += step) {
      out.append(MakeRecord(g.st, g.Handle(static_cast<std::uint32_t>(start + 1))));
    }
    return std::move(out);
  }
  // As a sequence's index: an int (or what has __index__), however large.
  if (!PyIndex_Check(index.ptr())) {
    throw py::type_error(g.Call("__getitem__") + ": records are indexed by ints or slices, not " +
                         std::string(Py_TYPE(index.ptr())->tp_name));
  }
  py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(index.ptr()));
  if (!number) throw py::error_already_set();
  int overflow = 0;
  // An int too large for long long sets `overflow` and raises nothing, so g[10**30] ends in the
  // IndexError below like other indexes past the end.
  long long i = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
  // With 5 records, -1 becomes 4, and -6 becomes -1, which the next test refuses. On overflow i is
  // -1 without meaning an index, so it is left alone.
  if (i < 0 && overflow == 0) i += size;
  if (overflow != 0 || i < 0 || i >= size) {
    throw py::index_error(g.Call("__getitem__") + ": no record " + Repr(index) + " (the group has " +
                          std::to_string(size) + (size == 1 ? " record)" : " records)"));
  }
  return MakeRecord(g.st, g.Handle(static_cast<std::uint32_t>(i + 1)));
}

}  // namespace

std::uint32_t GroupCount(DBHandle db) {
  // Groups are numbered from 1 without gaps here: the loop asks for the type of record 1 in group
  // g + 1 and stops at the first 0. With three groups, 0x00010004 gives 0 and the result is 3. The
  // bound of 0xffff keeps the group number inside the handle's low half.
  std::uint32_t g = 0;
  while (g < 0xffffu && Kelvo_GetRecordType(db, (1u << 16) | (g + 1)) != 0) ++g;
  return g;
}

py::object MakeGroup(const StatePtr& st, std::uint32_t number) {
  // Held until the return, so the name and the count are read under one hold.
  Held held(*st);
  DBHandle db = st->Use("group");
  char name[kelvo::detail::kNameSlot];
  Group g;
  g.st = st;
  g.number = number;
  if (Kelvo_GetGroupNameOf(db, number, name, sizeof name)) g.name = name;
  g.count = RecordsOf(db, number);
  // A group is taken to exist when it has a record, so an empty one is reported as not found.
  if (g.count == 0) {
    Raise(Fault::kNotFound, "not_found", "group(" + std::to_string(number) + ")",
          "there is no group " + std::to_string(number));
  }
  return py::cast(std::move(g));
}

py::object RecordsOfGroups(const StatePtr& st, std::vector<std::uint32_t> groups) {
  return py::cast(RecordIterator{st, std::move(groups)});
}

// next() as a slot of the type, without pybind11's dispatch; the end is
// told by returning null with no error set.
PyObject* NextSlot(PyObject* self) {
  // The interpreter calls this slot directly, and a C++ exception must not pass through it, hence
  // Protect around the body.
  return Protect(
      [&]() -> PyObject* {
        // Cast to a reference, so that the iterator's own position moves and not a copy's.
        RecordIterator& it = py::reinterpret_borrow<py::object>(self).cast<RecordIterator&>();
        py::object next = it.Next();
        return next ? next.release().ptr() : nullptr;
      },
      static_cast<PyObject*>(nullptr));
}

void BindGroups(py::module_& m) {
  py::class_<RecordIterator> records(m, "_Records");
  records.def("__iter__", [](py::handle self) { return self; })
      .def("__next__", [](RecordIterator& it) {
        py::object next = it.Next();
        if (!next) throw py::stop_iteration();
        return next;
      });
  // Must come after def("__next__"): setting that attribute makes Python fill tp_iternext with its
  // own slower wrapper, which this line replaces. PyType_Modified then drops what the interpreter
  // has cached about the type.
  reinterpret_cast<PyTypeObject*>(records.ptr())->tp_iternext = NextSlot;
  PyType_Modified(reinterpret_cast<PyTypeObject*>(records.ptr()));

  py::class_<Group>(m, "Group", py::is_final(), doc::kGroupDoc)
      .def_readonly("name", &Group::name, doc::kGroupName)
      .def_readonly("number", &Group::number, doc::kGroupNumber)
      .def("__len__", &Group::Size, doc::kLen)
      .def("__iter__", [](Group& g) { return RecordsOfGroups(g.st, {g.number}); }, doc::kIter)
      .def("__getitem__", &Item, doc::kGroupGetItem)
      .def("records", [](Group& g) { return Item(g, py::slice(0, g.Size(), 1)); }, doc::kGroupRecords)
      .def("handles",
           [](Group& g) {
             const std::vector<RecordHandle>& handles = g.Handles();
             // The array owns its memory, so it does not depend on the vector, which may be
             // resized later.
             py::array_t<std::uint32_t> out(handles.size());
             std::copy(handles.begin(), handles.end(), out.mutable_data());
             return out;
           },
           doc::kHandles)
      .def("names",
           [](Group& g) {
             py::list names;
             for (RecordHandle h : g.Handles()) {
               names.append(MakeRecord(g.st, h).attr("name"));
             }
             return names;
           },
           doc::kNames)
      .def(
          "column",
          [](Group& g, py::handle field, py::handle dtype, py::handle fallback) {
            return Column(g.st, g.Handles(), field, dtype, fallback, g.Call("column"));
          },
          py::arg("field"), py::arg("dtype") = py::none(), py::kw_only(),
          py::arg("default") = py::none(), doc::kGroupColumn)
      .def(
          "table",
          [](Group& g, py::handle fields, py::handle dtypes, py::handle fallback, bool versions) {
            return Table(g.st, g.Handles(), fields, dtypes, fallback, {versions, false},
                         g.Call("table"));
          },
          py::arg("fields") = py::none(), py::arg("dtypes") = py::none(), py::kw_only(),
          py::arg("default") = py::none(), py::arg("versions") = false, doc::kGroupTable)
      .def(
          "_frame",
          [](Group& g, py::handle fields, py::handle dtypes) {
            // Records without a field come out masked, and errors name to_pandas, the method the
            // user called, rather than _frame.
            return Table(g.st, g.Handles(), fields, dtypes,
                         py::module_::import("numpy.ma").attr("masked"), {true, true},
                         g.Call("to_pandas"));
          },
          py::arg("fields"), py::arg("dtypes"))
      .def_property_readonly("version",
                             [](Group& g) {
                               DBHandle db = g.st->Use("version");
                               std::uint64_t version = 0;
                               // The library is asked only when the database is loaded; a refusal
                               // by either test raises the same error.
                               if (!g.st->loaded() || !Kelvo_GetGroupVersion(db, g.number, &version)) {
                                 Raise(Fault::kError, "refused", g.Call("version"),
                                       "versions are kept by loaded databases only");
                               }
                               return version;
                             },
                             doc::kGroupVersion)
      .def_property_readonly("info",
                             [](Group& g) -> py::object {
                               for (py::handle entry : GroupInfoList(g.st)) {
                                 if (entry.attr("name").cast<std::string>() == g.name) {
                                   return py::reinterpret_borrow<py::object>(entry);
                                 }
                               }
                               return py::none();
                             },
                             doc::kGroupInfoOf)
      .def("__eq__",
           [](const Group& a, py::handle b) {
             if (!py::isinstance<Group>(b)) return false;
             const Group& other = b.cast<const Group&>();
             // Two groups numbered 2 of different database states are unequal. __hash__ uses the
             // same two members, as equal objects must have equal hashes.
             return a.st == other.st && a.number == other.number;
           })
      .def("__hash__",
           [](const Group& g) { return std::hash<const void*>()(g.st.get()) ^ g.number; })
      .def("__repr__", [](Group& g) {
        std::string head = "<kelvo.Group " + codec::Printable(g.name) + " #" + std::to_string(g.number);
        // Tested before Size(), which in build mode needs the open database; repr() of a closed
        // group should still give text.
        if (g.st->closed()) return head + " (closed)>";
        const std::uint32_t n = g.Size();
        return head + ": " + std::to_string(n) + (n == 1 ? " record>" : " records>");
      });
}

}  // namespace kelvo_py
