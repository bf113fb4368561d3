// Field values into the elements of a dtype asked for (see convert.h).
#include "convert.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace kelvo_py {

namespace {

using Class = Target::Class;

std::uint64_t LoadLittle(const std::uint8_t* p, std::uint32_t n) {
  std::uint64_t v = 0;
  for (std::uint32_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

// Stores `value` (n bytes, the host's order) at `out`, turned round for a
// dtype of the other order. `out` may be unaligned (a table's row).
template <typename T>
void Store(T value, bool swap, std::uint8_t* out) {
  std::memcpy(out, &value, sizeof value);
  if (swap) std::reverse(out, out + sizeof value);
}

// A number as the field holds it.
struct Number {
  enum { kSigned, kUnsigned, kFloat } type = kUnsigned;
  std::int64_t s = 0;
  std::uint64_t u = 0;
  double d = 0;
};

Number Load(const Source& source, const std::uint8_t* element) {
  Number n;
  switch (source.cls) {
    case Source::Class::kSigned: {
      const unsigned bits = 8 * source.size;
      std::uint64_t v = LoadLittle(element, source.size);
      if (bits < 64 && (v >> (bits - 1)) != 0) v |= ~std::uint64_t{0} << bits;  // sign-extend
      n.type = Number::kSigned;
      n.s = static_cast<std::int64_t>(v);
      break;
    }
    case Source::Class::kUnsigned:
      n.u = LoadLittle(element, source.size);
      break;
    case Source::Class::kFloat:
      n.type = Number::kFloat;
      if (source.size == 4) {
        const auto bits = static_cast<std::uint32_t>(LoadLittle(element, 4));
        float f;
        std::memcpy(&f, &bits, 4);
        n.d = f;
      } else {
        const std::uint64_t bits = LoadLittle(element, 8);
        std::memcpy(&n.d, &bits, 8);
      }
      break;
    default:  // bool
      n.u = element[0] != 0;
      break;
  }
  return n;
}

// The value as an integer in [-2^63, 2^64): false when it is none (a
// fraction, NaN, an infinity) or lies beyond.
bool Whole(const Number& n, bool* negative, std::uint64_t* magnitude) {
  switch (n.type) {
    case Number::kSigned:
      *negative = n.s < 0;
      *magnitude = n.s < 0 ? 0 - static_cast<std::uint64_t>(n.s) : static_cast<std::uint64_t>(n.s);
      return true;
    case Number::kUnsigned:
      *negative = false;
      *magnitude = n.u;
      return true;
    default:
      if (!std::isfinite(n.d) || n.d != std::trunc(n.d)) return false;
      if (n.d >= 18446744073709551616.0 || n.d < -9223372036854775808.0) return false;
      *negative = n.d < 0;
      *magnitude = static_cast<std::uint64_t>(std::fabs(n.d));
      return true;
  }
}

double AsDouble(const Number& n) {
  switch (n.type) {
    case Number::kSigned: return static_cast<double>(n.s);
    case Number::kUnsigned: return static_cast<double>(n.u);
    default: return n.d;
  }
}

Outcome ToNumber(const Number& n, const Target& t, std::uint8_t* out) {
  if (t.cls == Class::kFloat) {
    const double d = AsDouble(n);
    if (t.size == 8) {
      Store(d, t.swap, out);
      return Outcome::kDone;
    }
    const auto f = static_cast<float>(d);
    if (std::isfinite(d) && !std::isfinite(f)) return Outcome::kMisfit;
    Store(f, t.swap, out);
    return Outcome::kDone;
  }
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!Whole(n, &negative, &magnitude)) return Outcome::kMisfit;
  if (t.cls == Class::kBool) {
    if (negative || magnitude > 1) return Outcome::kMisfit;
    *out = static_cast<std::uint8_t>(magnitude);
    return Outcome::kDone;
  }
  const unsigned bits = 8 * t.size;
  std::uint64_t bits64;
  if (t.cls == Class::kSigned) {
    const std::uint64_t half = std::uint64_t{1} << (bits - 1);
    if (negative ? magnitude > half : magnitude >= half) return Outcome::kMisfit;
    bits64 = negative ? 0 - magnitude : magnitude;
  } else {
    const std::uint64_t top = bits == 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
    if ((negative && magnitude != 0) || magnitude > top) return Outcome::kMisfit;
    bits64 = magnitude;
  }
  switch (t.size) {
    case 1: *out = static_cast<std::uint8_t>(bits64); break;
    case 2: Store(static_cast<std::uint16_t>(bits64), t.swap, out); break;
    case 4: Store(static_cast<std::uint32_t>(bits64), t.swap, out); break;
    default: Store(bits64, t.swap, out); break;
  }
  return Outcome::kDone;
}

// The bytes of a text or bytes element that are its value.
std::size_t ValueLength(const Source& s, const std::uint8_t* element) {
  if (s.cls != Source::Class::kText) return s.size;
  const void* zero = std::memchr(element, 0, s.size);
  return zero ? static_cast<const std::uint8_t*>(zero) - element : s.size;
}

// Decodes UTF-8 into code points at `out` (4 bytes each, of the target's
// order), at most `capacity` of them. kPython for bytes that are not UTF-8.
Outcome DecodeUtf8(const std::uint8_t* s, std::size_t n, const Target& t, std::uint8_t* out) {
  const std::size_t capacity = t.size / 4;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++count) {
    std::uint32_t c = s[i];
    std::size_t more = 0;
    std::uint8_t low = 0x80, high = 0xbf;  // the range of the second byte
    if (c < 0x80) {
    } else if (c >= 0xc2 && c <= 0xdf) {
      more = 1;
      c &= 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      more = 2;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;  // no surrogates
      c &= 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      more = 3;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
      c &= 0x07;
    } else {
      return Outcome::kPython;
    }
    for (std::size_t k = 1; k <= more; ++k) {
      if (i + k >= n) return Outcome::kPython;
      const std::uint8_t b = s[i + k];
      if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xbf)) return Outcome::kPython;
      c = (c << 6) | (b & 0x3f);
    }
    i += more + 1;
    if (count == capacity) return Outcome::kMisfit;
    Store(c, t.swap, out + 4 * count);
  }
  std::memset(out + 4 * count, 0, t.size - 4 * count);
  return Outcome::kDone;
}

std::string SourceText(const Source& s) {
  const std::string bits = std::to_string(8 * s.size);
  switch (s.cls) {
    case Source::Class::kSigned: return "int" + bits + " numbers";
    case Source::Class::kUnsigned: return "uint" + bits + " numbers";
    case Source::Class::kFloat: return "float" + bits + " numbers";
    case Source::Class::kBool: return "bools";
    case Source::Class::kText: return "text";
    default: return "bytes";
  }
}

std::string TargetText(const Target& t) {
  const std::string name = py::str(py::handle(t.dtype)).cast<std::string>();
  const unsigned bits = 8 * t.size;
  switch (t.cls) {
    case Class::kSigned:
      return name + " (whole numbers from -" + std::to_string(std::uint64_t{1} << (bits - 1)) +
             " to " + std::to_string((std::uint64_t{1} << (bits - 1)) - 1) + ")";
    case Class::kUnsigned:
      return name + " (whole numbers from 0 to " +
             std::to_string(bits == 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1) + ")";
    case Class::kFloat:
      return t.size == 4 ? name + " (finite values up to 3.4028235e+38 either side of 0)" : name;
    case Class::kBool: return name + " (0 or 1)";
    case Class::kBytes: return Repr(t.dtype.attr("str")) + " (" + std::to_string(t.size) + " bytes)";
    case Class::kText:
      return Repr(t.dtype.attr("str")) + " (" + std::to_string(t.size / 4) + " characters)";
    default: return name;
  }
}

bool IsNumber(Source::Class c) { return c != Source::Class::kText && c != Source::Class::kBytes; }

}  // namespace

Target TargetOf(py::handle dtypeArg, const std::string& call) {
  py::dtype d = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtypeArg));
  Target t;
  t.dtype = d;
  const auto size = static_cast<std::uint32_t>(d.itemsize());
  const char kind = d.attr("kind").cast<std::string>()[0];
  t.swap = !d.attr("isnative").cast<bool>();
  bool fits = !d.attr("hasobject").cast<bool>() && d.attr("fields").is_none() &&
              d.attr("subdtype").is_none();
  const bool numberSize = size == 1 || size == 2 || size == 4 || size == 8;
  switch (kind) {
    case 'V': t.cls = Class::kRaw; fits = fits && size > 0; break;
    case 'i': t.cls = Class::kSigned; fits = fits && numberSize; break;
    case 'u': t.cls = Class::kUnsigned; fits = fits && numberSize; break;
    case 'f': t.cls = Class::kFloat; fits = fits && (size == 4 || size == 8); break;
    case 'b': t.cls = Class::kBool; break;
    case 'S': t.cls = Class::kBytes; break;
    case 'U': t.cls = Class::kText; break;
    default: fits = false; break;
  }
  if (!fits) {
    throw py::type_error(call + ": " + Repr(d) +
                         " holds no field value: give an integer, float32, float64, bool, str "
                         "('U') or bytes ('S') dtype, or 'V<size>' for the bytes as stored");
  }
  t.size = size;
  return t;
}

Target Sized(const Target& target, std::uint32_t chars) {
  if (target.size != 0 || (target.cls != Class::kBytes && target.cls != Class::kText)) return target;
  Target t = target;
  chars = std::max<std::uint32_t>(chars, 1);
  const std::string order = t.swap ? ">" : "<";
  t.dtype = py::dtype(t.cls == Class::kBytes ? "S" + std::to_string(chars)
                                             : order + "U" + std::to_string(chars));
  t.size = static_cast<std::uint32_t>(t.dtype.itemsize());
  return t;
}

bool Identity(const Source& s, const Target& t) {
  if (t.swap) return false;
  switch (s.cls) {
    case Source::Class::kSigned: return t.cls == Class::kSigned && t.size == s.size;
    case Source::Class::kUnsigned: return t.cls == Class::kUnsigned && t.size == s.size;
    case Source::Class::kFloat: return t.cls == Class::kFloat && t.size == s.size;
    case Source::Class::kBool: return t.cls == Class::kBool;
    default: return t.cls == Class::kBytes && t.size == s.size;
  }
}

void CheckTakes(const Source& s, const Target& t, std::uint32_t id, const std::string& call) {
  const bool number = t.cls == Class::kSigned || t.cls == Class::kUnsigned ||
                      t.cls == Class::kFloat || t.cls == Class::kBool;
  bool takes = false;
  std::string hint;
  if (IsNumber(s.cls)) {
    takes = number;
    hint = "give a number dtype, or 'V" + std::to_string(s.size) + "' for the bytes";
  } else if (s.cls == Source::Class::kText) {
    takes = t.cls == Class::kText || t.cls == Class::kBytes;
    hint = "give str ('U') or bytes ('S')";
  } else {
    takes = t.cls == Class::kBytes;
    hint = "give bytes ('S') or 'V" + std::to_string(s.size) + "'";
  }
  if (takes) return;
  Raise(Fault::kWrongType, "wrong_type", call,
        "field " + std::to_string(id) + " holds " + SourceText(s) + ", which " +
            py::str(py::handle(t.dtype)).cast<std::string>() + " does not take: " + hint);
}

Outcome Convert(const Source& s, const std::uint8_t* element, const Target& t, std::uint8_t* out) {
  if (IsNumber(s.cls)) return ToNumber(Load(s, element), t, out);
  const std::size_t n = ValueLength(s, element);
  if (t.cls == Class::kText) return DecodeUtf8(element, n, t, out);
  if (n > t.size) return Outcome::kMisfit;
  std::memcpy(out, element, n);
  std::memset(out + n, 0, t.size - n);
  return Outcome::kDone;
}

Outcome ConvertInPython(const Source& s, const std::uint8_t* element, const Target& t,
                        std::uint8_t* out) {
  const std::size_t n = ValueLength(s, element);
  py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
      reinterpret_cast<const char*>(element), static_cast<Py_ssize_t>(n), "surrogateescape"));
  if (!text) throw py::error_already_set();
  const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()));
  if (length > t.size / 4) return Outcome::kMisfit;
  const int kind = PyUnicode_KIND(text.ptr());
  const void* data = PyUnicode_DATA(text.ptr());
  for (std::size_t i = 0; i < length; ++i) {
    Store(static_cast<std::uint32_t>(PyUnicode_READ(kind, data, i)), t.swap, out + 4 * i);
  }
  std::memset(out + 4 * length, 0, t.size - 4 * length);
  return Outcome::kDone;
}

void RaiseMisfit(const StatePtr& st, RecordHandle handle, std::uint32_t id, const Source& s,
                 const std::uint8_t* element, const Target& t, std::size_t others,
                 const std::string& call) {
  std::string value;
  if (IsNumber(s.cls)) {
    const Number n = Load(s, element);
    py::object shown = n.type == Number::kFloat    ? py::object(py::float_(n.d))
                       : n.type == Number::kSigned ? py::object(py::int_(n.s))
                                                   : py::object(py::int_(n.u));
    if (s.cls == Source::Class::kBool) shown = py::bool_(n.u != 0);
    value = Repr(shown);
  } else {
    const std::size_t n = ValueLength(s, element);
    if (t.cls == Class::kText) {
      py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
          reinterpret_cast<const char*>(element), static_cast<Py_ssize_t>(n), "surrogateescape"));
      if (!text) throw py::error_already_set();
      const auto chars = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()));
      value = "a text of " + std::to_string(chars) + (chars == 1 ? " character" : " characters");
    } else {
      value = (s.cls == Source::Class::kText ? "a text of " : "") + std::to_string(n) +
              (n == 1 ? " byte" : " bytes");
    }
  }
  std::string more = others == 0 ? "" : " (and " + std::to_string(others) + " more)";
  Raise(Fault::kBadValue, "out_of_range", call,
        "record " + Describe(st, handle) + " holds " + value + " in field " + std::to_string(id) +
            ", which " + TargetText(t) + " cannot hold" + more);
}

py::array ConvertColumn(const StatePtr& st, const std::vector<RecordHandle>& handles,
                        std::uint32_t id, const Source& source, const py::array& natural,
                        const Target& target, const std::string& call) {
  const std::size_t n = static_cast<std::size_t>(natural.size());
  py::array out(target.dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
  const auto* in = static_cast<const std::uint8_t*>(natural.data());
  auto* to = static_cast<std::uint8_t*>(out.mutable_data());
  const auto step = static_cast<std::size_t>(natural.itemsize());
  const std::size_t width = target.size;
  std::vector<std::size_t> python, misfits;
  {
    py::gil_scoped_release release;
    for (std::size_t i = 0; i < n; ++i) {
      switch (Convert(source, in + i * step, target, to + i * width)) {
        case Outcome::kDone: break;
        case Outcome::kMisfit: misfits.push_back(i); break;
        case Outcome::kPython: python.push_back(i); break;
      }
    }
  }
  for (std::size_t i : python) {
    if (ConvertInPython(source, in + i * step, target, to + i * width) == Outcome::kMisfit) {
      misfits.push_back(i);
    }
  }
  if (!misfits.empty()) {
    const std::size_t first = *std::min_element(misfits.begin(), misfits.end());
    RaiseMisfit(st, handles[first], id, source, in + first * step, target, misfits.size() - 1,
                call);
  }
  return out;
}

}  // namespace kelvo_py
