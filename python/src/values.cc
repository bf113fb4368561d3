// Field values between Python and the codec, and the arguments that say how
// to read them (kinds, types descriptions, timeouts).
#include <cmath>
#include <cstring>

#include "common.h"
#include "docs.h"

namespace kelvo_py {

namespace {

// A types description as Python holds it (kelvo.Types).
struct TypesObject {
  codec::Types types;
};

const char* TypeName(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Looks only at the type's slot, so no Python code runs and no exception can be set.
bool HasFloat(PyObject* o) {
  PyNumberMethods* n = Py_TYPE(o)->tp_as_number;
  return n != nullptr && n->nb_float != nullptr;
}

codec::Types ParseDescription(py::handle description) {
  if (py::isinstance<py::dict>(description)) {
    // Keys may be ints (type codes); JSON makes them the strings the codec reads.
    py::dict document;
    // The caller's dict holds just the types, so it is wrapped under the key that ParseText's
    // document has; to_dict takes the same key off again.
    document["types"] = description;
    std::string text = py::module_::import("json").attr("dumps")(document).cast<std::string>();
    try {
      return codec::Types::ParseText(text);
    } catch (const codec::Error& e) {
      Raise(e, "types");
    }
  }
  py::object os = py::module_::import("os");
  if (py::isinstance<py::str>(description) || py::isinstance<py::bytes>(description) ||
      py::hasattr(description, "__fspath__")) {
    // fsencode turns a str, bytes or path object into bytes in the file system's encoding, so a
    // name that is not valid UTF-8 still reaches Load unchanged.
    std::string path = os.attr("fsencode")(description).cast<std::string>();
    try {
      return codec::Types::Load(path);
    } catch (const codec::Error& e) {
      Raise(e, "types");
    }
  }
  throw py::type_error(std::string("types: a dict, a path or a kelvo.Types, not ") +
                       TypeName(description));
}

}  // namespace

// Callers test this before any integer test, because Python's bool is a subclass of int and True
// would otherwise pass as 1.
bool IsBool(py::handle value) {
  if (PyBool_Check(value.ptr())) return true;
  // numpy.bool_ (numpy.bool from NumPy 2), known by name: no import.
  const char* name = Py_TYPE(value.ptr())->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// Gives nothing for a bool or a value without __index__, leaving the caller to word the error. An
// int beyond 64 bits is clamped, not refused: 2**70 becomes INT64_MAX, so a caller's own range
// check still sees it as too large.
std::optional<std::int64_t> IntArgument(py::handle value) {
  PyObject* o = value.ptr();
  if (IsBool(value) || !PyIndex_Check(o)) return std::nullopt;
  py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(o));
  if (!number) throw py::error_already_set();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow != 0) return overflow > 0 ? INT64_MAX : INT64_MIN;
  // -1 is both a valid result and the error mark, so the pending exception decides which it is.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<std::int64_t>(v);
}

// Each case makes a new reference, which the steal at the end takes over. A null from Python means
// an exception is set, and it is thrown on.
py::object ToPython(const codec::Value& value) {
  PyObject* out = nullptr;
  switch (value.type()) {
    case codec::Value::Type::kSigned:
      out = PyLong_FromLongLong(value.as_signed());
      break;
    case codec::Value::Type::kUnsigned:
      out = PyLong_FromUnsignedLongLong(value.as_unsigned());
      break;
    case codec::Value::Type::kFloat:
      out = PyFloat_FromDouble(value.as_float());
      break;
    case codec::Value::Type::kBool:
      out = PyBool_FromLong(value.as_bool());
      break;
    case codec::Value::Type::kText:
      // Bytes that are not UTF-8 survive a round trip through str.
      out = PyUnicode_DecodeUTF8(value.text().data(),
                                 static_cast<Py_ssize_t>(value.text().size()), "surrogateescape");
      break;
    case codec::Value::Type::kBytes:
      out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.bytes().data()),
                                      static_cast<Py_ssize_t>(value.bytes().size()));
      break;
  }
  if (out == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

// The order of the tests decides the result: bool before int, and int before float, since ints
// also have a float slot. The Python type picks the class of the Value; the field's format only
// adds the f32 flag and the wording of errors.
codec::Value FromPython(py::handle value, const codec::FieldFormat& reading) {
  PyObject* o = value.ptr();
  if (IsBool(value)) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) throw py::error_already_set();
    return codec::Value::Bool(truth == 1);
  }
  // __index__ lets in NumPy integers. Taking them here and not as floats keeps large values exact:
  // 2**53 + 1 has no double of its own.
  if (PyLong_Check(o) || (!PyFloat_Check(o) && PyIndex_Check(o))) {
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow == 0) {
      if (s == -1 && PyErr_Occurred()) throw py::error_already_set();
      // Only negative numbers become Signed: -5 gives Signed(-5), while 5 gives Unsigned(5)
      // whatever the field's kind.
      return s < 0 ? codec::Value::Signed(s) : codec::Value::Unsigned(static_cast<uint64_t>(s));
    }
    // 2**63 to 2**64 - 1 overflow the signed read but fit here. From 2**64 on Python sets
    // OverflowError, which is cleared so that the codec's error below, naming the field, is the
    // one raised. Numbers below -2**63 go straight to that error.
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(number.ptr());
      if (!PyErr_Occurred()) return codec::Value::Unsigned(u);
      PyErr_Clear();
    }
    throw codec::Error(codec::Reason::kOutOfRange, Repr(number) + " does not fit field " +
                                                       std::to_string(reading.id) + ", which takes " +
                                                       codec::Accepts(reading));
  }
  if (PyFloat_Check(o) || HasFloat(o)) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return codec::Value::Float(d, reading.kind == codec::Kind::kF32);
  }
  if (PyUnicode_Check(o)) {
    // The same error handler as in ToPython, so text read from bytes that were not UTF-8 encodes
    // back to those very bytes.
    py::object encoded = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(o, "utf-8", "surrogateescape"));
    if (!encoded) throw py::error_already_set();
    return codec::Value::Text(std::string(PyBytes_AS_STRING(encoded.ptr()),
                                          static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr()))));
  }
  if (PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o)) {
    Py_buffer view;
    // Asking for contiguous memory makes a memoryview with steps, such as m[::2], raise here; the
    // plain copy below would otherwise take the wrong bytes.
    if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    const auto* start = static_cast<const uint8_t*>(view.buf);
    // view.len counts bytes, not elements. The copy is made before the release, after which a
    // bytearray may be resized or its memory freed.
    std::vector<uint8_t> bytes(start, start + view.len);
    PyBuffer_Release(&view);
    return codec::Value::Bytes(std::move(bytes));
  }
  throw codec::Error(codec::Reason::kWrongType,
                     std::string("a ") + TypeName(value) + " is not a field value; field " +
                         std::to_string(reading.id) + " takes " + codec::Accepts(reading));
}

// None means kAuto. A value that is not a str is a TypeError, and an unknown name a ValueError.
codec::Kind KindArgument(py::handle kind) {
  codec::Kind out = codec::Kind::kAuto;
  if (kind.is_none()) return out;
  if (!py::isinstance<py::str>(kind)) {
    throw py::type_error("a kind is named by a str (one of kelvo.KINDS), not " + Repr(kind));
  }
  if (codec::KindFromName(kind.cast<std::string>(), &out)) return out;
  throw py::value_error("unknown kind " + Repr(kind) +
                        "; the kinds are i8 i16 i32 i64 u8 u16 u32 u64 f32 f64 bool text bytes");
}

// None gives an empty description. A kelvo.Types is copied out, so the result does not depend on
// the Python object's life.
codec::Types TypesArgument(py::handle types) {
  if (types.is_none()) return codec::Types();
  if (py::isinstance<TypesObject>(types)) return types.cast<const TypesObject&>().types;
  return ParseDescription(types);
}

// Turns seconds into whole milliseconds, with UINT64_MAX for None.
std::uint64_t TimeoutArgument(py::handle timeout, const char* call) {
  if (timeout.is_none()) return UINT64_MAX;
  PyObject* o = timeout.ptr();
  double seconds = 0;
  if (PyLong_Check(o) || (!PyFloat_Check(o) && PyIndex_Check(o))) {
    // An int of any size: one beyond a double waits as long as forever.
    std::int64_t whole = *IntArgument(timeout);
    // IntArgument clamps huge ints to INT64_MAX, which becomes infinity here and UINT64_MAX at the
    // end. Hugely negative ones clamp to INT64_MIN and are refused below.
    seconds = whole == INT64_MAX ? HUGE_VAL : static_cast<double>(whole);
  } else if (PyFloat_Check(o) || HasFloat(o)) {
    seconds = PyFloat_AsDouble(o);
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  } else {
    throw py::type_error(std::string(call) + ": the timeout is a number of seconds or None, not " +
                         Repr(timeout));
  }
  // NaN needs its own test: NaN < 0 is false, and converting it to an integer would be undefined.
  if (std::isnan(seconds) || seconds < 0) {
    throw py::value_error(std::string(call) + ": the timeout must be None or at least 0 seconds");
  }
  // Rounded up so that a short wait does not turn into none: 0.0001 seconds gives 1 ms, while 0
  // stays 0.
  double ms = std::ceil(seconds * 1000.0);
  // The bound lies just under 2**64, about 1.845e19, so the cast stays in range; infinity also
  // ends up here.
  return ms >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(ms);
}

void BindTypes(py::module_& m) {
  py::class_<TypesObject>(m, "Types", py::is_final(), doc::kTypesDoc)
      .def(py::init([](py::handle description) { return TypesObject{ParseDescription(description)}; }),
           py::arg("description"), doc::kTypesInit)
      .def(
          "kind",
          [](const TypesObject& t, const std::string& recordType, py::handle codeArg) {
            std::optional<std::int64_t> given = IntArgument(codeArg);
            if (!given) throw py::type_error("kind: a type code is an int, not " + Repr(codeArg));
            const std::int64_t code = *given;
            // Both the signed and the unsigned spelling of a 32-bit code are taken: -1 and
            // 4294967295 cast to the same code. Clamped ints fall outside the range and are
            // refused.
            if (code < INT32_MIN || code > UINT32_MAX) throw py::value_error("kind: no such type code");
            return std::string(codec::KindName(t.types.KindOf(recordType, static_cast<uint32_t>(code))));
          },
          py::arg("record_type"), py::arg("code"), doc::kTypesKind)
      .def("to_dict",
           [](const TypesObject& t) {
             // Going through JSON text builds new Python objects, so changing the dict leaves this
             // Types as it was. Codes given as int keys come back as strings.
             py::object document = py::module_::import("json").attr("loads")(t.types.ToJson().dump());
             return document["types"];
           },
           doc::kTypesToDict)
      .def("__bool__", [](const TypesObject& t) { return !t.types.empty(); })
      .def("__repr__", [](const TypesObject& t) {
        // Parsed back into Python first, so the text shows Python literals (True, None) and not
        // JSON's.
        py::object document = py::module_::import("json").attr("loads")(t.types.ToJson().dump());
        return "kelvo.Types(" + Repr(document["types"]) + ")";
      });
}

}  // namespace kelvo_py
