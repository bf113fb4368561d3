// The exceptions the module raises, and what kelvo/__init__.py hands over.
#include <cerrno>
#include <cstdio>
#include <map>

#include "common.h"

namespace kelvo_py {

namespace {

// The package's classes and helpers. The references are kept for the life
// of the process: they must outlive every static destructor that could
// raise, and the interpreter tears modules down before those run.
struct Registry {
  // Indexed by the value of Fault. The slots are null until Setup() has run, which is how Raise()
  // notices that the package is absent.
  PyObject* faults[8] = {};
  PyObject* pathError = nullptr;
  // EACCES, EPERM and EROFS share one class object here, held by a single reference.
  std::map<int, PyObject*> byErrno;
  PyObject* pathFault = nullptr;
  std::map<std::string, PyObject*> tuples;
};

// Made with new and not deleted: a plain static object would have its maps destroyed at exit,
// while other static destructors might still come through here.
Registry& Registered() {
  static Registry* registry = new Registry;
  return *registry;
}

// Gives the caller a reference of its own: release() hands over the count that `object` held, so
// the class stays alive after `classes` is gone.
PyObject* Take(py::kwargs& classes, const char* name) {
  if (!classes.contains(name)) throw py::value_error(std::string("_setup: no ") + name);
  py::object object = classes[name];
  return object.release().ptr();
}

// The part of a kelvo::Error's message after the call it names.
std::string WhyOf(const std::string& what) {
  // "get failed: no field 9" gives "no field 9", "get failed" gives an empty string, and a message
  // without " failed" comes back whole.
  const std::string failed = " failed";
  std::size_t at = what.find(failed);
  if (at == std::string::npos) return what;
  std::string rest = what.substr(at + failed.size());
  // rfind from position 0 can match at the very start alone, so this is a starts-with test.
  return rest.rfind(": ", 0) == 0 ? rest.substr(2) : rest;
}

// Sets `call` and `reason` on the exception object before raising it, so that Python code can
// branch on them without parsing the message. error_already_set picks up the error that
// PyErr_SetObject has just set, so that order must stay.
[[noreturn]] void Throw(PyObject* cls, py::object error, const std::string& call,
                        const char* reason) {
  error.attr("call") = Text(call);
  error.attr("reason") = reason;
  PyErr_SetObject(cls, error.ptr());
  throw py::error_already_set();
}

}  // namespace

void Setup(py::kwargs classes) {
  Registry& r = Registered();
  // Must stand in the order of Fault's values, since Raise() uses the value as the index; a
  // swapped pair would raise the wrong class.
  const char* faults[] = {"Error",      "NotFoundError", "FieldTypeError", "FieldValueError",
                          "TypesError", "BusyError",     "ClosedError",    "StaleError"};
  for (int i = 0; i < 8; ++i) r.faults[i] = Take(classes, faults[i]);
  r.pathError = Take(classes, "PathError");
  r.byErrno[ENOENT] = Take(classes, "FileNotFoundError");
  r.byErrno[EACCES] = Take(classes, "PermissionError");
  r.byErrno[EPERM] = r.byErrno[EACCES];
  r.byErrno[EROFS] = r.byErrno[EACCES];
  r.byErrno[EISDIR] = Take(classes, "IsADirectoryError");
  r.byErrno[ENOTDIR] = Take(classes, "NotADirectoryError");
  r.pathFault = Take(classes, "path_fault");
  for (const char* name : {"GroupInfo", "RecordType", "FieldLayout", "Snapshot"}) {
    r.tuples[name] = Take(classes, name);
  }
}

// The common end of the other overloads. With call "get" and why "no field 9" the message is "get
// failed: no field 9"; an empty `why` leaves out the colon.
void Raise(Fault fault, const char* reason, const std::string& call, const std::string& why) {
  std::string message = call + " failed" + (why.empty() ? "" : ": " + why);
  PyObject* cls = Registered().faults[static_cast<int>(fault)];
  if (cls == nullptr) {  // _kelvo imported on its own
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    throw py::error_already_set();
  }
  Throw(cls, py::reinterpret_borrow<py::object>(cls)(Text(message)), call, reason);
}

// Builds the exception from the error number, the message and the file name, the three arguments
// OSError takes. An error number without a class of its own, such as ENOSPC, goes to pathError.
void RaisePath(int err, const std::string& call, const std::string& why,
               const std::string& path) {
  Registry& r = Registered();
  auto found = r.byErrno.find(err);
  PyObject* cls = found != r.byErrno.end() ? found->second : r.pathError;
  // Raise() throws on both its paths, so a null class does not reach the code below.
  if (cls == nullptr) Raise(Fault::kError, "path", call, why);
  // Decoded as Python decodes file names, not as UTF-8 text, so the name can be handed back to
  // open().
  py::object name = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!name) throw py::error_already_set();
  std::string message = call + " failed: " + why;
  Throw(cls, py::reinterpret_borrow<py::object>(cls)(err, Text(message), name), call, "path");
}

// The cases need no break, as each Raise() throws.
void Raise(const kelvo::Error& e, const std::string& call) {
  const std::string why = WhyOf(e.what());
  switch (e.reason()) {
    case kelvo::Reason::no_database:
      Raise(Fault::kClosed, "closed", call, "the database is closed");
    case kelvo::Reason::not_found:
      Raise(Fault::kNotFound, "not_found", call, why);
    case kelvo::Reason::size_mismatch:
      Raise(Fault::kBadValue, "size_mismatch", call, why);
    // The same class as a size mismatch; the reason string tells the two apart.
    case kelvo::Reason::text_too_long:
      Raise(Fault::kBadValue, "out_of_range", call, why);
    case kelvo::Reason::code_mismatch:
      Raise(Fault::kError, "code_mismatch", call, why);
    case kelvo::Reason::busy:
      Raise(Fault::kBusy, "busy", call, why);
    default:
      Raise(Fault::kError, "refused", call, why);
  }
}

void Raise(const codec::Error& e, const std::string& call) {
  switch (e.reason()) {
    case codec::Reason::kWrongType:
      Raise(Fault::kWrongType, "wrong_type", call, e.what());
    case codec::Reason::kOutOfRange:
      Raise(Fault::kBadValue, "out_of_range", call, e.what());
    case codec::Reason::kBadSyntax:
      Raise(Fault::kBadValue, "bad_syntax", call, e.what());
    case codec::Reason::kKindMismatch:
      Raise(Fault::kBadValue, "kind_mismatch", call, e.what());
    default:
      Raise(Fault::kTypes, "bad_types", call, e.what());
  }
}

// The path goes over as bytes, so a name that is no valid text reaches the Python helper
// unchanged. Without a registered helper the answer is 0.
int PathFault(const std::string& path, bool writing) {
  PyObject* probe = Registered().pathFault;
  if (probe == nullptr) return 0;
  py::bytes name(path);
  return py::reinterpret_borrow<py::object>(probe)(name, writing).cast<int>();
}

// Before Setup() has run, the plain tuple is returned: the same items in the same order, without
// their names. The * spreads the tuple into separate arguments.
py::object Make(const char* name, py::tuple args) {
  Registry& r = Registered();
  auto found = r.tuples.find(name);
  if (found == r.tuples.end()) return std::move(args);
  return py::reinterpret_borrow<py::object>(found->second)(*args);
}

// A byte that is no UTF-8, such as 0xff, becomes the four characters \xff, so building a message
// does not fail on malformed text.
py::object Text(const std::string& text) {
  py::object s = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
      text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
  if (!s) throw py::error_already_set();
  return s;
}

std::string Repr(const std::string& text) {
  py::object s = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
      text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
  if (!s) throw py::error_already_set();
  return Repr(s);
}

std::string Repr(py::handle object) { return py::repr(object).cast<std::string>(); }

std::string HandleText(RecordHandle handle) {
  // "0x", eight digits and the closing zero take 11 of the 16 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", handle);
  return text;
}

}  // namespace kelvo_py
