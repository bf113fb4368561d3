// Values as JSON: single values, the field objects of `kelvo dump --json`,
// and the paths messages give.
#include <charconv>
#include <cmath>

#include "internal.h"

namespace kelvo {
namespace codec {

using Json = nlohmann::json;

namespace {

// Non-finite floats, which JSON has no number for.
const char kNaN[] = "NaN", kInfinity[] = "Infinity", kMinusInfinity[] = "-Infinity";

// Reads as the start of a sentence such as "an array is no value". The default covers strings,
// booleans and numbers, whose type names all take "a".
std::string TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary: return "binary data";
    default: return std::string("a ") + j.type_name();
  }
}

// Being noreturn lets Scalar and FromJson end with this call without returning a value.
[[noreturn]] void NoValue(const std::string& what, const FieldFormat& field) {
  throw Error(Reason::kWrongType, what + "; " + internal::FieldPhrase(field) + " takes " +
                                      Accepts(field));
}

Value Scalar(const Json& j, const FieldFormat& field) {
  switch (j.type()) {
    case Json::value_t::number_unsigned:
      return Value::Unsigned(j.get<uint64_t>());
    // The parser stores non-negative integers as unsigned, but a Json made from a C++ int holds 5
    // as a signed number. Both come out as Unsigned(5) here, and only negative values become
    // Signed.
    case Json::value_t::number_integer: {
      int64_t v = j.get<int64_t>();
      return v < 0 ? Value::Signed(v) : Value::Unsigned(uint64_t(v));
    }
    case Json::value_t::number_float:
      return Value::Float(j.get<double>(), field.kind == Kind::kF32);
    case Json::value_t::boolean:
      return Value::Bool(j.get<bool>());
    case Json::value_t::string: {
      const std::string& s = j.get_ref<const std::string&>();
      if (field.kind == Kind::kBytes) return Value::Bytes(ParseHex(s));
      // The three names mean floats only in a float field; in a text field "NaN" stays a text. Any
      // other string for a float field falls through and becomes a text value too.
      if (field.kind == Kind::kF32 || field.kind == Kind::kF64) {
        bool single = field.kind == Kind::kF32;
        if (s == kNaN) return Value::Float(NAN, single);
        if (s == kInfinity) return Value::Float(INFINITY, single);
        if (s == kMinusInfinity) return Value::Float(-INFINITY, single);
      }
      return Value::Text(s);
    }
    default:
      NoValue(TypeName(j) + " is no value", field);
  }
}

}  // namespace

Json ToJson(const Value& v) {
  switch (v.type()) {
    case Value::Type::kSigned: return v.as_signed();
    case Value::Type::kUnsigned: return v.as_unsigned();
    case Value::Type::kBool: return v.as_bool();
    // dump throws on a string that is not valid UTF-8, so the text is repaired before it enters
    // the Json.
    case Value::Type::kText: return internal::ValidUtf8(v.text());
    case Value::Type::kBytes: return Json{{"hex", Hex(v.bytes())}};
    default: break;
  }
  double d = v.as_float();
  if (std::isnan(d)) return kNaN;
  if (std::isinf(d)) return d < 0 ? kMinusInfinity : kInfinity;
  if (!v.single()) return d;
  // The double nearest the float's shortest digits: a JSON reader then sees
  // 0.1, and writing it back into an f32 field gives the same bits.
  std::string digits = internal::FormatFloat(d, true);
  // from_chars leaves its target untouched when it fails, so the unshortened value is the
  // fallback. For the float nearest 0.1, d is 0.10000000149011612, the digits are "0.1", and the
  // double 0.1 is returned.
  double shortest = d;
  std::from_chars(digits.data(), digits.data() + digits.size(), shortest);
  return shortest;
}

Value FromJson(const Json& j, const FieldFormat& field) {
  if (!j.is_object()) return Scalar(j, field);
  // Besides the keys that carry a value, this lists those that only describe a field, such as "id"
  // and "size". They are accepted and not compared with the field; any key outside the list is
  // refused, so a misspelt one cannot pass unnoticed.
  static const char* const kKeys[] = {"hex",  "value", "number", "text",      "kind",
                                      "id",   "type",  "size",   "signed",    "unreadable"};
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const char* k : kKeys) known = known || it.key() == k;
    if (!known) {
      throw Error(Reason::kWrongType, "unknown key \"" + Printable(it.key()) +
                                          "\" (a value is given by \"hex\", \"value\", "
                                          "\"number\" or \"text\")");
    }
  }
  // A member that is null counts as absent, so {"hex": null, "value": 5} reads as 5. The pointer
  // refers into j and no copy is made.
  auto member = [&j](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (const Json* u = member("unreadable"); u && *u != false) {
    throw Error(Reason::kWrongType, "the dump could not read this field");
  }
  // Must stay before the test of "kind": exact bytes suit a field of any kind, so {"hex": "0100",
  // "kind": "i16"} is taken for a u16 field as well.
  if (const Json* hex = member("hex")) {
    if (!hex->is_string()) throw Error(Reason::kWrongType, "\"hex\" takes a string of hex digits");
    return Value::Bytes(ParseHex(hex->get_ref<const std::string&>()));
  }
  if (const Json* kind = member("kind")) {
    Kind given;
    if (!kind->is_string() || !KindFromName(kind->get_ref<const std::string&>(), &given)) {
      throw Error(Reason::kWrongType, "\"kind\" is " + kind->dump() + ", no kind");
    }
    if (given != field.kind) {
      throw Error(Reason::kKindMismatch,
                  std::string("the value is given as ") + KindName(given) + ", the field is " +
                      (field.kind == Kind::kAuto ? std::string("without a kind")
                                                 : std::string(KindName(field.kind))) +
                      " (a schema gives fields their kinds)");
    }
  }
  struct Form {
    const char* key;
    bool (Json::*test)() const noexcept;
  };
  // The order is the precedence. The first key present decides: if its value has the wrong type
  // the call throws and does not try the next key.
  const Form forms[] = {{"value", &Json::is_primitive},
                        {"number", &Json::is_number},
                        {"text", &Json::is_string}};
  for (const Form& form : forms) {
    if (const Json* v = member(form.key)) {
      if (!(v->*form.test)()) {
        throw Error(Reason::kWrongType, std::string("\"") + form.key + "\" is " + TypeName(*v));
      }
      return Scalar(*v, field);
    }
  }
  NoValue("an object without \"hex\", \"value\", \"number\" or \"text\" is no value", field);
}

Json FieldJson(uint32_t id, uint32_t typeCode, const FieldFormat& field, const uint8_t* data) {
  std::string text;
  AppendFieldJson(&text, id, typeCode, field, data);
  // Parsing the appended text keeps the two forms identical, so a change to the format is made in
  // AppendFieldJson alone.
  return Json::parse(text);
}

void AppendFieldJson(std::string* out, uint32_t id, uint32_t typeCode, const FieldFormat& field,
                     const uint8_t* data) {
  static const uint8_t kNothing = 0;
  // Data may be null for an empty field; Hex and Decode then still get a valid pointer.
  if (field.size == 0) data = &kNothing;
  *out += "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(typeCode) +
          ",\"size\":" + std::to_string(field.size) + ",\"hex\":\"";
  *out += Hex(data, field.size);
  *out += '"';
  if (field.kind != Kind::kAuto) {
    *out += ",\"kind\":\"";
    *out += KindName(field.kind);
    *out += '"';
  }
  Value v = Decode(field, data);
  // A field without a kind that reads as bytes gets no "value", since that would only repeat
  // "hex". A field given the kind bytes does get one.
  if (field.kind != Kind::kAuto || v.type() != Value::Type::kBytes) {
    *out += ",\"value\":";
    // Texts skip the Json object that the other types go through, which leaves printable ones to
    // the fast path of AppendJsonString.
    if (v.type() == Value::Type::kText) {
      AppendJsonString(out, v.text());
    } else {
      *out += ToJson(v).dump();
    }
  }
  *out += '}';
}

void AppendJsonString(std::string* out, std::string_view text) {
  bool printable = true;
  // Bytes from 0x80 up fail whether char is signed or not: as negative numbers they are below
  // 0x20, as positive ones they are not below 0x7f.
  for (char c : text) printable = printable && c >= 0x20 && c < 0x7f;
  if (!printable) {
    *out += Json(internal::ValidUtf8(text)).dump();
    return;
  }
  // Printable ASCII, as names and dump's texts are: only a quote and a
  // backslash need escaping, and a dump writes millions of them.
  *out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') *out += '\\';
    *out += c;
  }
  *out += '"';
}

std::string PathMember(const std::string& path, const std::string& key) {
  // A key that starts with a digit is quoted, as is an empty one: "Pump" under "fields" gives
  // fields.Pump, and "3" under that gives fields.Pump["3"].
  bool identifier = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
  for (char c : key) {
    identifier = identifier && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '_');
  }
  if (identifier) return path.empty() ? key : path + "." + key;
  std::string quoted;
  AppendJsonString(&quoted, key);
  return path + "[" + quoted + "]";
}

std::string PathIndex(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

}  // namespace codec
}  // namespace kelvo
