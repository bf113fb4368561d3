// Values as people type and read them: command-line values, terminal
// forms, hex, and the digits of floats.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <algorithm>

#include "internal.h"

namespace kelvo {
namespace codec {

namespace {

// Gives -1 for anything but a hex digit, so that ParseHex can test both halves of a pair by sign
// before it joins them.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// std::from_chars takes no leading '+'; a person may type one.
bool ParseFloat(const std::string& s, double* v, bool* outOfRange) {
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  // The plus is skipped only when something other than a minus follows. "+-5" keeps its plus and
  // is refused by from_chars; skipping it would have read -5.
  if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
  std::from_chars_result r = std::from_chars(begin, end, *v);
  *outOfRange = r.ec == std::errc::result_out_of_range && r.ptr == end;
  return r.ec == std::errc() && r.ptr == end && begin != end;
}

// Gives a number typed with a minus as Signed and others as Unsigned, so that 18446744073709551615
// and -9223372036854775808 both fit. Float fields come here too, and for them only the 64-bit
// limits apply.
Value Integer(const std::string& text, const FieldFormat& field) {
  bool negative = false, beyond = false;
  uint64_t magnitude = 0;
  if (!internal::ParseInteger(text, &negative, &magnitude, &beyond)) {
    if (beyond) throw Error(Reason::kOutOfRange, Printable(text) + " is beyond 64 bits");
    std::string accepts = internal::TakesIntegers(field)
                              ? "; " + internal::FieldPhrase(field) + " takes " + Accepts(field)
                              : std::string();
    throw Error(Reason::kBadSyntax, "\"" + Printable(text) + "\" is not an integer" + accepts);
  }
  // Checked here as well as in Encode, so that the message quotes the value
  // as it was typed (0x10000, not 65536).
  if (internal::TakesIntegers(field)) {
    internal::CheckInteger(negative, magnitude, field, text);
  }
  // An integer field has had its negatives held to 2^63 by CheckInteger; this test is for the
  // fields that skipped it. -9223372036854775808 passes, and one lower is refused because no
  // int64_t holds it.
  if (negative && magnitude > uint64_t(INT64_MAX) + 1) {
    throw Error(Reason::kOutOfRange, text + " is beyond 64 bits");
  }
  if (!negative) return Value::Unsigned(magnitude);
  return Value::Signed(static_cast<int64_t>(uint64_t(0) - magnitude));
}

}  // namespace

// A form other than kAuto settles the type without asking the field: a text forced on an i32 field
// is built here and refused only by Encode. Under kAuto the field's kind decides.
Value FromText(const std::string& text, const FieldFormat& field, TextForm form) {
  switch (form) {
    case TextForm::kText: return Value::Text(text);
    case TextForm::kHex: return Value::Bytes(ParseHex(text));
    case TextForm::kNumber: return Integer(text, field);
    case TextForm::kAuto: break;
  }
  bool negative;
  uint64_t magnitude;
  switch (field.kind) {
    case Kind::kAuto:
      if (!internal::TakesIntegers(field)) return Value::Text(text);
      [[fallthrough]];
    case Kind::kI8: case Kind::kI16: case Kind::kI32: case Kind::kI64:
    case Kind::kU8: case Kind::kU16: case Kind::kU32: case Kind::kU64: {
      // A float is no integer: said as such, since a float kind or a text
      // would take it.
      double v = 0;
      bool outOfRange = false, beyond = false;
      // "1.5" and "1e999" end here as a wrong type rather than as bad syntax. 99999999999999999999
      // would also read as a float, so `beyond` keeps it out and leaves Integer to report the
      // range.
      if (!internal::ParseInteger(text, &negative, &magnitude, &beyond) && !beyond &&
          (ParseFloat(text, &v, &outOfRange) || outOfRange)) {
        throw Error(Reason::kWrongType, Printable(text) + " is not an integer; " +
                                            internal::FieldPhrase(field) + " takes " +
                                            Accepts(field));
      }
      return Integer(text, field);
    }
    case Kind::kF32:
    case Kind::kF64: {
      // Integers go first because they keep all 64 bits this way and may be written in hex, which
      // ParseFloat does not read. One past 64 bits, such as 18446744073709551616, falls through
      // and becomes a float.
      if (internal::ParseInteger(text, &negative, &magnitude)) return Integer(text, field);
      double v = 0;
      bool outOfRange = false;
      if (ParseFloat(text, &v, &outOfRange)) return Value::Float(v, field.kind == Kind::kF32);
      if (outOfRange) {
        throw Error(Reason::kOutOfRange, text + " is beyond the range of a double");
      }
      throw Error(Reason::kBadSyntax, "\"" + Printable(text) + "\" is not a number");
    }
    case Kind::kBool:
      if (text == "true" || text == "1") return Value::Bool(true);
      if (text == "false" || text == "0") return Value::Bool(false);
      throw Error(Reason::kBadSyntax,
                  "\"" + Printable(text) + "\" is not a bool (true, false, 1 or 0)");
    case Kind::kText:
      return Value::Text(text);
    case Kind::kBytes:
      return Value::Bytes(ParseHex(text));
  }
  return Integer(text, field);
}

// Differs from internal::Shown in that a text comes without quotes or a cut at 40 bytes, and bytes
// come as digits rather than as a count.
std::string ToText(const Value& value) {
  switch (value.type()) {
    case Value::Type::kText: return Printable(value.text());
    case Value::Type::kBytes: return Hex(value.bytes());
    default: return internal::Shown(value);
  }
}

// maxBytes counts bytes, not digits: 0a ff 01 with a limit of 2 gives "0aff...". The three dots
// make the length odd, so ParseHex refuses a shortened form instead of reading it as the whole.
std::string Hex(const uint8_t* data, std::size_t size, std::size_t maxBytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::size_t n = std::min(size, maxBytes);
  std::string out;
  out.reserve(2 * n + 3);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  if (n < size) out += "...";
  return out;
}

std::string Hex(const std::vector<uint8_t>& bytes, std::size_t maxBytes) {
  return Hex(bytes.data(), bytes.size(), maxBytes);
}

// Takes digits alone, in either case. "0x10" is refused at its x, and an empty text gives no
// bytes.
std::vector<uint8_t> ParseHex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw Error(Reason::kBadSyntax, "hex bytes come in pairs of digits");
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      std::string shown = Printable(hex.substr(0, 40)) + (hex.size() > 40 ? "..." : "");
      throw Error(Reason::kBadSyntax, "\"" + shown + "\" is not hex");
    }
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

namespace {

// Control characters, C0 and C1, and DEL: a terminal acts on them.
bool IsControl(uint32_t cp) { return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f); }

}  // namespace

// Escapes byte by byte whatever is malformed or a control character: a newline becomes \x0a, and
// U+0085 becomes \xc2\x85. A backslash in the input passes unchanged, so the result is for showing
// and not for reading back.
std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    std::size_t n = internal::Utf8Length(s, i, &cp);
    if (n != 0 && !IsControl(cp)) {
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    // n is 0 for a malformed byte. Counting it as 1 escapes that byte alone and moves the scan on;
    // without this the loop would not advance.
    for (std::size_t k = 0; k < std::max<std::size_t>(n, 1); ++k) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i + k]));
      out += buf;
    }
    i += std::max<std::size_t>(n, 1);
  }
  return out;
}

bool IsPrintable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    std::size_t n = internal::Utf8Length(s, i, &cp);
    if (n == 0 || IsControl(cp)) return false;
    i += n;
  }
  return true;
}

namespace internal {

// Without a precision, to_chars writes the shortest digits that read back as the same value.
// `single` picks the float's own digits: 0.1f shows as 0.1, where its double would show as
// 0.10000000149011612.
std::string FormatFloat(double v, bool single) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  std::to_chars_result r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v))
                                  : std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// *magnitude is written only on success, but *negative is written on failure as well. `beyond` may
// be null; it separates a well-formed number that is too large from text that is no integer.
bool ParseInteger(std::string_view s, bool* negative, uint64_t* magnitude, bool* beyond) {
  if (beyond) *beyond = false;
  std::size_t i = 0;
  *negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) *negative = s[i++] == '-';
  // Base 10 unless written as hex: a leading zero is no octal marker here.
  bool hex = s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (hex) i += 2;
  if (i == s.size()) return false;
  uint64_t v = 0;
  std::from_chars_result r = std::from_chars(s.data() + i, s.data() + s.size(), v, hex ? 16 : 10);
  // Tested before the range, so that a number too long for 64 bits but followed by a letter counts
  // as bad syntax and not as beyond.
  if (r.ptr != s.data() + s.size()) return false;
  if (r.ec == std::errc::result_out_of_range && beyond) *beyond = true;
  if (r.ec != std::errc()) return false;
  *magnitude = v;
  return true;
}

// Returns the length of the character at i, or 0 if it is malformed or cut off by the end. i must
// be below s.size(), since s[i] is read first. The bytes e2 82 ac give 3 and the code point
// 0x20ac.
std::size_t Utf8Length(std::string_view s, std::size_t i, uint32_t* codePoint) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d >> 6) != 2) return 0;
    cp = cp << 6 | (d & 0x3f);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // kLeast is indexed by length: c0 80 decodes to 0, which is below the 0x80 that two bytes must
  // reach, and is refused.
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (codePoint) *codePoint = cp;
  return n;
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = Utf8Length(s, i);
    if (n != 0) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      // One U+FFFD stands for each bad byte, so a cut-off e2 82 gives two of them and the result
      // can be longer than the input.
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

}  // namespace internal

}  // namespace codec
}  // namespace kelvo
