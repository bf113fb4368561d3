// Values, and the bytes of a field in both directions.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "internal.h"

namespace kelvo {
namespace codec {

using internal::FieldPhrase;
using internal::Shown;

// what() carries the path and the message joined, while both are also kept apart for callers that
// want only one. Without a path, no colon is put in front.
Error::Error(Reason reason, const std::string& message, const std::string& path)
    : std::runtime_error(path.empty() ? message : path + ": " + message),
      reason_(reason), message_(message), path_(path) {}

namespace {

bool IsFloat(Kind k) { return k == Kind::kF32 || k == Kind::kF64; }
bool Numeric(uint32_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// Fields 2 and 6, name and class: texts without a kind whatever their size.
bool TextField(uint32_t id) { return id == 2 || id == 6; }

// Builds the number by shifts, so the result does not depend on the byte order of the machine: 34
// 12 gives 0x1234. n may be 8 at most. Each byte is widened first, as a shift of 32 or more would
// overrun an int.
uint64_t LoadLittle(const uint8_t* p, uint32_t n) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Keeps only as many low bytes as the field has, so the range must be checked before. For -2 in a
// 2-byte field it writes fe ff.
void StoreLittle(uint64_t v, std::vector<uint8_t>* out) {
  for (std::size_t i = 0; i < out->size() && i < 8; ++i) (*out)[i] = uint8_t(v >> (8 * i));
}

// The range of an integer field: values from -minMagnitude to max.
void IntegerRange(const FieldFormat& f, uint64_t* minMagnitude, uint64_t* max) {
  // The size must be 1, 2, 4 or 8, or the shifts below are undefined. For one byte half is 128 and
  // top 255: i8 gets -128 to 127, u8 gets 0 to 255, and a field without a kind gets -128 to 255.
  uint32_t size = f.kind == Kind::kAuto ? f.size : KindSize(f.kind);
  unsigned bits = 8 * size;
  // Shifting a 64-bit number by 64 is undefined, so the widest field gets its maximum directly.
  uint64_t top = bits == 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1;
  uint64_t half = uint64_t(1) << (bits - 1);
  if (f.kind == Kind::kAuto) {
    // Without a kind a field takes either reading of its bits.
    *minMagnitude = half;
    *max = top;
  } else if (internal::IsSigned(f.kind)) {
    *minMagnitude = half;
    *max = half - 1;
  } else {
    *minMagnitude = 0;
    *max = top;
  }
}

std::string RangeText(const FieldFormat& f) {
  uint64_t minMagnitude, max;
  IntegerRange(f, &minMagnitude, &max);
  std::string lo = minMagnitude == 0 ? "0" : "-" + std::to_string(minMagnitude);
  return lo + " to " + std::to_string(max);
}

std::string Characters(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " character" : " characters");
}

[[noreturn]] void WrongType(const std::string& what, const FieldFormat& f) {
  throw Error(Reason::kWrongType, what + "; " + FieldPhrase(f) + " takes " + Accepts(f));
}

// Writes no zero byte itself: Encode hands over a buffer of f.size zeros, and the size test leaves
// at least one of them after the text. A 4-byte field takes 3 bytes of text, and a field of no
// bytes refuses even an empty one.
void StoreText(const std::string& text, const FieldFormat& f, std::vector<uint8_t>* out) {
  if (text.find('\0') != std::string::npos) {
    throw Error(Reason::kOutOfRange, "a text holding a zero byte cannot be stored: the zero "
                                     "would end it");
  }
  if (uint64_t(text.size()) + 1 > f.size) {
    throw Error(Reason::kOutOfRange, "text of " + Characters(text.size()) +
                                         " and its zero byte does not fit a " +
                                         std::to_string(f.size) + "-byte field");
  }
  std::memcpy(out->data(), text.data(), text.size());
}

// A whole float as an integer: its sign and magnitude, or false when it
// has a fraction (or is no number at all).
bool WholeFloat(double d, bool* negative, uint64_t* magnitude, bool* tooLarge) {
  // Infinity and NaN are turned away here, before any conversion. Negative zero passes as a plain
  // 0, since it is not below zero.
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  *negative = d < 0;
  double m = std::fabs(d);
  // 2^64 and beyond, or -2^63 and below: an integer written past 64 bits
  // (-9223372036854775809) reads as such a float, and must not be taken
  // for the nearest 64-bit one.
  *tooLarge = m >= (*negative ? 9223372036854775808.0 : 18446744073709551616.0);
  *magnitude = *tooLarge ? UINT64_MAX : static_cast<uint64_t>(m);
  return true;
}

// Brings each kind of number to a sign and a magnitude, so that one range check serves int64_t,
// uint64_t and whole floats alike. A float 3.0 is stored as 3, and 3.5 is refused as a wrong type.
void StoreInteger(const Value& v, const FieldFormat& f, std::vector<uint8_t>* out) {
  bool negative = false, tooLarge = false;
  uint64_t magnitude = 0;
  switch (v.type()) {
    case Value::Type::kSigned:
      negative = v.as_signed() < 0;
      // Negating INT64_MIN as a signed number would overflow; in unsigned arithmetic it gives
      // 2^63.
      magnitude = negative ? uint64_t(0) - uint64_t(v.as_signed()) : uint64_t(v.as_signed());
      break;
    case Value::Type::kUnsigned:
      magnitude = v.as_unsigned();
      break;
    case Value::Type::kFloat:
      if (!WholeFloat(v.as_float(), &negative, &magnitude, &tooLarge)) {
        WrongType(Shown(v) + " is not an integer", f);
      }
      if (tooLarge) {
        throw Error(Reason::kOutOfRange, "a number past the 64-bit integers (read as the "
                                         "float " + Shown(v) + ") does not fit " +
                                             FieldPhrase(f) + " (" + RangeText(f) + ")");
      }
      break;
    default:
      WrongType(Shown(v) + (v.type() == Value::Type::kBool ? " is a bool" : " is a text"), f);
  }
  internal::CheckInteger(negative, magnitude, f, Shown(v));
  // Unsigned subtraction gives the two's complement form, and StoreLittle cuts it to the field.
  // Nothing is lost because CheckInteger has passed the number for this width.
  StoreLittle(negative ? uint64_t(0) - magnitude : magnitude, out);
}

void StoreFloat(const Value& v, const FieldFormat& f, std::vector<uint8_t>* out) {
  double d = 0;
  switch (v.type()) {
    // Integers of more than 53 bits are rounded to the nearest double here, for an f64 field as
    // well.
    case Value::Type::kSigned: d = double(v.as_signed()); break;
    case Value::Type::kUnsigned: d = double(v.as_unsigned()); break;
    case Value::Type::kFloat: d = v.as_float(); break;
    default:
      WrongType(Shown(v) + (v.type() == Value::Type::kBool ? " is a bool" : " is a text"), f);
  }
  if (f.kind == Kind::kF64) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    StoreLittle(bits, out);
    return;
  }
  // A finite value that rounds to the largest float is that float: the
  // shortest text of FLT_MAX ("3.4028235e+38", as dumps write it) reads as a
  // double a little above it. Beyond the halfway point to the next power of
  // two it would round to infinity, and is refused.
  const double kRoundsToMax = 0x1.ffffffp+127;
  // Only finite values are held to this limit. Infinity and NaN have f32 forms of their own and go
  // on to be stored.
  if (std::isfinite(d) && std::fabs(d) >= kRoundsToMax) {
    throw Error(Reason::kOutOfRange, Shown(v) + " does not fit an f32 field (" +
                                         internal::FormatFloat(-FLT_MAX, true) + " to " +
                                         internal::FormatFloat(FLT_MAX, true) + ")");
  }
  // What is still above FLT_MAX lies below the halfway point, so it is set to FLT_MAX by hand
  // instead of being left to a cast from outside the float's finite range.
  float x = std::isfinite(d) && std::fabs(d) > FLT_MAX ? (d > 0 ? FLT_MAX : -FLT_MAX)
                                                         : static_cast<float>(d);
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  StoreLittle(bits, out);
}

void StoreBool(const Value& v, const FieldFormat& f, std::vector<uint8_t>* out) {
  // Only the first byte of the field is written, and the rest stay zero as Encode made them.
  // Decode is wider: it reads a nonzero byte anywhere as true.
  bool b = false;
  switch (v.type()) {
    case Value::Type::kBool: b = v.as_bool(); break;
    case Value::Type::kSigned:
    case Value::Type::kUnsigned:
    case Value::Type::kFloat:
      if (!(v == Value::Unsigned(0) || v == Value::Unsigned(1) || v == Value::Float(0) ||
            v == Value::Float(1))) {
        throw Error(Reason::kOutOfRange,
                    Shown(v) + " is not a bool; " + FieldPhrase(f) + " takes " + Accepts(f));
      }
      b = v == Value::Unsigned(1) || v == Value::Float(1);
      break;
    default:
      WrongType(Shown(v) + " is a text", f);
  }
  (*out)[0] = b ? 1 : 0;
}

std::string Bound(double d) { return internal::FormatFloat(d, false); }

// The schema's range, for every value but raw bytes (convention 3). Exact
// for 64-bit integers: a long double holds them and every double.
void CheckRange(const Value& v, const FieldFormat& f) {
  if (!f.min && !f.max) return;
  long double x;
  // Texts and bools have no place in a range and pass; whether the field can take them is settled
  // later in Encode.
  switch (v.type()) {
    case Value::Type::kSigned: x = v.as_signed(); break;
    case Value::Type::kUnsigned: x = v.as_unsigned(); break;
    case Value::Type::kFloat: x = v.as_float(); break;
    default: return;
  }
  // Written as "not at least" rather than "less than" so that NaN, which fails both comparisons,
  // is refused by a field with a range.
  bool below = f.min && !(x >= static_cast<long double>(*f.min));
  bool above = f.max && !(x <= static_cast<long double>(*f.max));
  if (!below && !above) return;
  std::string range = f.min && f.max ? Bound(*f.min) + " to " + Bound(*f.max)
                      : f.min        ? "at least " + Bound(*f.min)
                                     : "at most " + Bound(*f.max);
  throw Error(Reason::kOutOfRange, Shown(v) + " is outside the field's range (" + range + ")");
}

}  // namespace

Value Value::Signed(int64_t v) {
  Value x;
  x.type_ = Type::kSigned;
  x.bits_ = uint64_t(v);
  return x;
}

// Leaves the type as a new Value has it, so a change to that default would change what this
// returns.
Value Value::Unsigned(uint64_t v) {
  Value x;
  x.bits_ = v;
  return x;
}

// `single` does not alter the stored double. It makes Shown write the digits of a float, and
// operator== does not look at it.
Value Value::Float(double v, bool single) {
  Value x;
  x.type_ = Type::kFloat;
  x.float_ = v;
  x.single_ = single;
  return x;
}

Value Value::Bool(bool v) {
  Value x;
  x.type_ = Type::kBool;
  x.bits_ = v ? 1 : 0;
  return x;
}

Value Value::Text(std::string v) {
  Value x;
  x.type_ = Type::kText;
  x.text_ = std::move(v);
  return x;
}

Value Value::Bytes(std::vector<uint8_t> v) {
  Value x;
  x.type_ = Type::kBytes;
  x.bytes_ = std::move(v);
  return x;
}

// Values of different types differ even when they show the same: Signed(5) is not Unsigned(5).
bool Value::operator==(const Value& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    // Compares the bits, not the numbers: a NaN equals one with the same bits, while 0.0 and -0.0
    // differ.
    case Type::kFloat: return std::memcmp(&float_, &other.float_, sizeof float_) == 0;
    case Type::kText: return text_ == other.text_;
    case Type::kBytes: return bytes_ == other.bytes_;
    default: return bits_ == other.bits_;
  }
}

namespace {

// The sound guess of a field without a kind (convention 1).
Value Guess(const FieldFormat& f, const uint8_t* data) {
  const uint32_t n = f.size;
  const void* zero = std::memchr(data, 0, n);
  const std::size_t length = zero ? static_cast<const uint8_t*>(zero) - data : n;
  std::string text(reinterpret_cast<const char*>(data), length);
  // Comes before the size test, so that a name of 1, 2, 4 or 8 bytes is not read as an integer.
  if (n > 0 && TextField(f.id)) return Value::Text(std::move(text));
  if (Numeric(n)) {
    uint64_t u = LoadLittle(data, n);
    if (f.id == 1) return Value::Unsigned(u);
    // A 1-byte field holding c8 reads as -56, although Encode would have accepted 200 for it too.
    // Field 1 has returned by now, unsigned. Eight bytes need no extension, and a shift by 64
    // would be undefined.
    if (n < 8 && (u >> (8 * n - 1)) != 0) u |= ~uint64_t(0) << (8 * n);  // sign-extend
    return Value::Signed(static_cast<int64_t>(u));
  }
  // Only what a text write leaves: zeros after the text, which would
  // otherwise be lost from the reading.
  bool zerosAfter = true;
  // In a 5-byte field "ab" followed by three zeros is a text, but "ab", a zero and "cd" are bytes,
  // as a text would drop the "cd". A field filled to the end without a zero may still be a text.
  for (std::size_t i = length; i < n && zerosAfter; ++i) zerosAfter = data[i] == 0;
  if (n > 0 && zerosAfter && internal::IsText(text)) return Value::Text(std::move(text));
  return Value::Bytes(std::vector<uint8_t>(data, data + n));
}

}  // namespace

// `data` must point to f.size bytes. The fit is checked first because the float cases load 4 or 8
// bytes whatever the size says.
Value Decode(const FieldFormat& f, const uint8_t* data) {
  if (!KindFits(f.kind, f.size)) {
    throw Error(Reason::kKindMismatch, std::string(KindName(f.kind)) + " cannot hold a " +
                                           std::to_string(f.size) + "-byte field");
  }
  static const uint8_t kNothing = 0;
  // An empty vector may give a null pointer, which memchr must not be handed even for a length of
  // 0.
  if (f.size == 0) data = &kNothing;  // no byte is read
  switch (f.kind) {
    case Kind::kAuto:
      return Guess(f, data);
    case Kind::kF32: {
      uint32_t bits = static_cast<uint32_t>(LoadLittle(data, 4));
      float x;
      std::memcpy(&x, &bits, 4);
      // Each float widens to a double exactly; the mark keeps its short digits, so that a stored
      // 0.1f shows as 0.1.
      return Value::Float(x, true);
    }
    case Kind::kF64: {
      uint64_t bits = LoadLittle(data, 8);
      double x;
      std::memcpy(&x, &bits, 8);
      return Value::Float(x);
    }
    case Kind::kBool: {
      bool any = false;
      for (uint32_t i = 0; i < f.size; ++i) any = any || data[i] != 0;
      return Value::Bool(any);
    }
    case Kind::kText: {
      // A stated text kind ends at the first zero, and whatever follows is not reported. Unlike
      // Guess, this does not ask whether the bytes are UTF-8.
      const void* zero = std::memchr(data, 0, f.size);
      std::size_t n = zero ? static_cast<const uint8_t*>(zero) - data : f.size;
      return Value::Text(std::string(reinterpret_cast<const char*>(data), n));
    }
    case Kind::kBytes:
      return Value::Bytes(std::vector<uint8_t>(data, data + f.size));
    default: {
      uint64_t u = LoadLittle(data, f.size);
      if (!internal::IsSigned(f.kind)) return Value::Unsigned(u);
      unsigned bits = 8 * f.size;
      // Copies the sign bit into the bits above the field: fe ff as an i16 is 0xfffe, and becomes
      // -2. At 64 bits there is nothing to fill.
      if (bits < 64 && (u >> (bits - 1)) != 0) u |= ~uint64_t(0) << bits;  // sign-extend
      return Value::Signed(static_cast<int64_t>(u));
    }
  }
}

// The bytes decide the size; whatever size the field format carried is replaced in a copy.
Value Decode(const FieldFormat& field, const std::vector<uint8_t>& bytes) {
  FieldFormat f = field;
  f.size = static_cast<uint32_t>(bytes.size());
  return Decode(f, bytes.data());
}

// The result has exactly f.size bytes and starts as zeros, which the store functions rely on for
// padding and for the end of a text.
std::vector<uint8_t> Encode(const FieldFormat& f, const Value& v) {
  if (!KindFits(f.kind, f.size)) {
    throw Error(Reason::kKindMismatch, std::string(KindName(f.kind)) + " cannot hold a " +
                                           std::to_string(f.size) + "-byte field");
  }
  std::vector<uint8_t> out(f.size, 0);
  // Raw bytes go into a field of any kind and return before the range and type checks. Fewer bytes
  // than the field has are padded at the end: 01 alone in a 4-byte integer field reads as 1.
  if (v.type() == Value::Type::kBytes) {
    if (v.bytes().size() > f.size) {
      throw Error(Reason::kOutOfRange, std::to_string(v.bytes().size()) +
                                           " bytes do not fit a " + std::to_string(f.size) +
                                           "-byte field");
    }
    std::copy(v.bytes().begin(), v.bytes().end(), out.begin());
    return out;
  }
  CheckRange(v, f);
  if (IsInteger(f.kind)) {
    StoreInteger(v, f, &out);
  } else if (IsFloat(f.kind)) {
    StoreFloat(v, f, &out);
  } else if (f.kind == Kind::kBool) {
    StoreBool(v, f, &out);
  } else if (f.kind == Kind::kText) {
    if (v.type() != Value::Type::kText) WrongType(Shown(v) + " is not a text", f);
    StoreText(v.text(), f, &out);
  } else if (f.kind == Kind::kBytes) {
    // A value of bytes has returned above, so whatever reaches a bytes field here is of another
    // type.
    WrongType(Shown(v) + " is not bytes", f);
  } else if (internal::TakesIntegers(f)) {
    StoreInteger(v, f, &out);  // refuses texts and bools, which it would not read back
  } else if (v.type() == Value::Type::kText) {
    StoreText(v.text(), f, &out);
  } else if (v.type() == Value::Type::kBool) {
    WrongType(Shown(v) + " is a bool", f);
  } else if (!Numeric(f.size)) {
    throw Error(Reason::kWrongType, "a " + std::to_string(f.size) +
                                        "-byte field holds no number (numbers need 1, 2, 4 "
                                        "or 8 bytes)");
  } else {
    // What is left is a number for a field without a kind whose size would suit one. TakesIntegers
    // turned it down, so this is field 2 or 6.
    WrongType(Shown(v) + " is not a text", f);
  }
  return out;
}

std::string Accepts(const FieldFormat& f) {
  std::string hex = "hex bytes";
  // Also guards the subtraction: for a size of 0, f.size - 1 would wrap to 4294967295. One byte
  // has room for the ending zero alone.
  std::string text = f.size <= 1 ? std::string("an empty text")
                                 : "a text of up to " + Characters(f.size - 1);
  switch (f.kind) {
    case Kind::kAuto:
      if (f.size == 0) return "0 hex bytes (it has no bytes)";
      if (!internal::TakesIntegers(f)) return text + " or " + hex;
      // Of the sizes that take integers only 4 and 8 also suit a float, so the hint names f32 or
      // f64 for those and text alone for 1 and 2.
      return "an integer (" + RangeText(f) + ") or " + hex +
             (f.size >= 4 ? std::string(" (a schema can make it ") +
                                (f.size == 4 ? "f32" : "f64") + " or text)"
                          : " (a schema can make it text)");
    case Kind::kF32:
    case Kind::kF64:
      return "a number or " + hex;
    case Kind::kBool:
      return "true or false (or 1 or 0) or " + hex;
    case Kind::kText:
      return text + " or " + hex;
    case Kind::kBytes:
      return hex + ", up to " + std::to_string(f.size);
    default:
      return "an integer (" + RangeText(f) + ") or " + hex;
  }
}

namespace internal {

std::string FieldPhrase(const FieldFormat& f) {
  std::string size = std::to_string(f.size);
  switch (f.kind) {
    case Kind::kAuto:
      // "a 8-byte field", as `kelvo set` has always said it.
      return "a " + size + "-byte field";
    case Kind::kText:
    case Kind::kBytes: {
      // The first digit covers 8, 80 and 800 alike, giving "an 80-byte text field" but "a 16-byte
      // text field".
      bool an = size[0] == '8' || size == "11" || size == "18";  // said with a vowel first
      return (an ? "an " : "a ") + size + "-byte " + KindName(f.kind) + " field";
    }
    default: {
      const char* name = KindName(f.kind);
      return std::string(name[0] == 'i' || name[0] == 'f' ? "an " : "a ") + name + " field";
    }
  }
}

// Reading typed text, encoding and the wording of Accepts all ask this one question. It has to
// agree with Guess, or a field would accept integers that it reads back as text.
bool TakesIntegers(const FieldFormat& f) {
  return IsInteger(f.kind) || (f.kind == Kind::kAuto && Numeric(f.size) && !TextField(f.id));
}

bool IsText(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = Utf8Length(s, i);
    if (n == 0) return false;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Tab, newline and carriage return count as text here, though IsPrintable refuses them. Only
    // single-byte characters are tested, so the two-byte controls U+0080 to U+009F pass as well.
    if (n == 1 && (c < 0x20 || c == 0x7f) && c != '\t' && c != '\n' && c != '\r') return false;
    i += n;
  }
  return true;
}

// A separate sign lets one test span -2^63 to 2^64 - 1, which no 64-bit type does. "-0" passes
// even for an unsigned field, its magnitude being 0. `shown` is the number as the message should
// quote it.
void CheckInteger(bool negative, uint64_t magnitude, const FieldFormat& f,
                  const std::string& shown) {
  uint64_t minMagnitude, max;
  IntegerRange(f, &minMagnitude, &max);
  if ((!negative && magnitude > max) || (negative && magnitude > minMagnitude)) {
    throw Error(Reason::kOutOfRange,
                shown + " does not fit " + FieldPhrase(f) + " (" + RangeText(f) + ")");
  }
}

std::string Shown(const Value& v) {
  switch (v.type()) {
    case Value::Type::kSigned: return std::to_string(v.as_signed());
    case Value::Type::kUnsigned: return std::to_string(v.as_unsigned());
    case Value::Type::kFloat: return FormatFloat(v.as_float(), v.single());
    case Value::Type::kBool: return v.as_bool() ? "true" : "false";
    case Value::Type::kBytes: return std::to_string(v.bytes().size()) + " bytes";
    default: {
      std::string_view t = v.text();
      bool cut = t.size() > 40;
      // The cut is made in bytes and before escaping, so the quoted text can grow past 40
      // characters, and a character split by the cut shows its remaining bytes as \x escapes.
      return "\"" + Printable(t.substr(0, 40)) + (cut ? "...\"" : "\"");
    }
  }
}

}  // namespace internal

}  // namespace codec
}  // namespace kelvo
