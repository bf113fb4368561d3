// Kelvo field values: how a field's bytes read as a value and how a value
// becomes a field's bytes. One set of rules for every program that shows or
// takes field values: the kelvo tool (get, set, dump, load), the MQTT
// bridge and the Python module. Link the static library kelvo_codec and
// include this header; it needs the C++17 standard library and nlohmann-json
// and nothing else. It never calls the Kelvo library: callers read and write
// field bytes through kelvo.h (or kelvo.hpp) and hand them over.
//
// Conventions
//
//  1. A field is `size` bytes with an application type code; the library
//     gives neither a meaning. A types description (class Types, the JSON
//     file that `--types FILE` names) gives type codes a Kind, for all
//     record types or for one. A field without a kind (Kind::kAuto) reads
//     as `kelvo dump --json` has always read it: a text when its bytes are
//     printable ASCII, a zero and then only zeros; a little-endian integer
//     when it is 1, 2, 4 or 8 bytes wide; the likelier of the two when both
//     hold (fields 2 and 6, name and class, read as text, field 1, the ID,
//     as a number, any other as text only when the text fills more than
//     half of it); hex bytes when neither holds.
//  2. Kinds and the field sizes they take:
//       i8 i16 i32 i64     two's complement integers of 1, 2, 4, 8 bytes
//       u8 u16 u32 u64     unsigned integers of 1, 2, 4, 8 bytes
//       f32 f64            IEEE 754 binary32 and binary64, 4 and 8 bytes
//       bool               any size from 1: true when any byte is not 0;
//                          written as the integer 1 or 0
//       text               any size from 1: the bytes up to the first zero
//                          (all of them when there is none); written with a
//                          zero byte after it, which must fit
//       bytes              any size: the bytes as they are
//     Every number is little-endian, as the library stores field 1.
//  3. Encoding always gives exactly the field's size in bytes: what the
//     value does not fill is zero. Raw bytes (Value::Bytes, {"hex": ...},
//     `--hex`) go into a field of any kind as long as they fit: they are the
//     way to write what a kind cannot express.
//  4. Errors. A refusal throws kelvo::codec::Error, a std::runtime_error
//     whose what() is a message for a person, the one `kelvo set` prints
//     ("70000 does not fit a 2-byte field (-32768 to 65535)", "1.5 is not an
//     integer; a 4-byte field takes an integer (...), a text of up to 3
//     characters or hex bytes (a types description can make it f32)"), and
//     whose reason() is for a program: a binding maps kWrongType to
//     TypeError and the others to ValueError. Nothing here reads or writes
//     outside the spans it is given, and nothing costs more than the size of
//     its input.
//  5. Threads. Every function but Types::Load (which reads a file) is a pure
//     function of its arguments, and a Types object does not change after it
//     is made: share it freely.
#ifndef KELVO_CODEC_CODEC_H_
#define KELVO_CODEC_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo {
namespace codec {

// ---- Errors -------------------------------------------------------------

enum class Reason {
  kWrongType,     // a value of a type the field does not take (a text for
                  // an i32, a float for a field without a kind)
  kOutOfRange,    // the right type, but it does not fit (70000 in 2 bytes,
                  // a text without room for its zero byte, 2 for a bool)
  kBadSyntax,     // text that does not parse as asked ("zz" as hex)
  kKindMismatch,  // a kind that cannot hold the field (i32 for 2 bytes)
  kBadTypes,      // a types description that is not well formed
};

class Error : public std::runtime_error {
 public:
  // what() is "path: message", or the message alone when path is empty.
  Error(Reason reason, const std::string& message, const std::string& path = "");
  Reason reason() const { return reason_; }
  const std::string& message() const { return message_; }
  // Where in a JSON document the fault lies (types["Pump"]["3"]), or "".
  const std::string& path() const { return path_; }

 private:
  Reason reason_;
  std::string message_, path_;
};

// ---- Kinds --------------------------------------------------------------

enum class Kind : uint8_t {
  kAuto,  // no kind given: convention 1
  kI8, kI16, kI32, kI64,
  kU8, kU16, kU32, kU64,
  kF32, kF64,
  kBool, kText, kBytes,
};

// "i32", ..., "bytes"; "auto" for kAuto.
const char* KindName(Kind kind);
// The kind of a name KindName gives; false for any other text.
bool KindFromName(std::string_view name, Kind* kind);
// The size a kind needs: 1, 2, 4 or 8 for numbers, 0 for the kinds that
// take several sizes (auto, bool, text, bytes).
uint32_t KindSize(Kind kind);
// Whether a field of `size` bytes can have this kind (convention 2).
bool KindFits(Kind kind, uint32_t size);

// What the codec needs to know of a field.
struct FieldFormat {
  uint32_t id = 0;    // the field number: 1, 2 and 6 guide the reading of
                      // kAuto (convention 1); 0 names no field in particular
  uint32_t size = 0;  // bytes
  Kind kind = Kind::kAuto;
};

// ---- Values -------------------------------------------------------------

// A field's value, typed. Integers keep their sign: a signed kind reads as
// kSigned, an unsigned one as kUnsigned, and an auto number as kSigned when
// its top bit is set (a counter at 0xffffffff reads -1, as `kelvo get`
// has always shown it) and kUnsigned otherwise.
class Value {
 public:
  enum class Type : uint8_t { kSigned, kUnsigned, kFloat, kBool, kText, kBytes };

  Value() = default;  // Unsigned(0)
  static Value Signed(int64_t v);
  static Value Unsigned(uint64_t v);
  // `single`: the value came from (or is meant for) an f32 field. Only its
  // written forms change: ToJson and ToText give the shortest digits that
  // read back as the same binary32 (0.1, not 0.10000000149011612).
  static Value Float(double v, bool single = false);
  static Value Bool(bool v);
  static Value Text(std::string v);
  static Value Bytes(std::vector<uint8_t> v);

  Type type() const { return type_; }
  // Each accessor is meaningful for its own type only; the others give 0,
  // false or empty.
  int64_t as_signed() const { return type_ == Type::kSigned ? int64_t(bits_) : 0; }
  uint64_t as_unsigned() const { return type_ == Type::kUnsigned ? bits_ : 0; }
  double as_float() const { return type_ == Type::kFloat ? float_ : 0; }
  bool single() const { return single_; }
  bool as_bool() const { return type_ == Type::kBool && bits_ != 0; }
  const std::string& text() const { return text_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  // Same type and same value; floats compare by their bits, so a NaN equals
  // itself.
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  Type type_ = Type::kUnsigned;
  bool single_ = false;
  uint64_t bits_ = 0;  // kSigned (two's complement), kUnsigned, kBool
  double float_ = 0;
  std::string text_;
  std::vector<uint8_t> bytes_;
};

// The value of a field: reads exactly field.size bytes at `data` (which may
// be null when the size is 0). Never fails for kAuto, kText and kBytes;
// throws kKindMismatch when the kind does not fit the size.
Value Decode(const FieldFormat& field, const uint8_t* data);
Value Decode(const FieldFormat& field, const std::vector<uint8_t>& bytes);  // bytes.size() wins

// The field.size bytes that store `value`, or Error (convention 4): a
// number out of the field's range, a text without room for its zero byte,
// more bytes than the field holds, a float for an integer field, a value
// of a type the kind does not take.
std::vector<uint8_t> Encode(const FieldFormat& field, const Value& value);

// What a field takes, for messages: "an integer (-32768 to 65535), a text
// of up to 1 character or hex bytes".
std::string Accepts(const FieldFormat& field);

// Every reading of bytes that have no kind (convention 1), as `kelvo dump
// --json` lists them, and the likelier one. `fieldId` 0: no field meant.
struct Readings {
  enum Likely { kNone, kText, kNumber } likely = kNone;
  bool isText = false, isNumber = false;
  std::string text;           // when isText
  uint64_t number = 0;        // when isNumber
  int64_t signedNumber = 0;   // the same bytes as a two's complement value
};
Readings Read(const uint8_t* data, std::size_t size, uint32_t fieldId = 0);

// ---- Values as text (a command line, a terminal) -------------------------

// How a command-line VALUE is meant (kelvo set's --text, --number, --hex).
enum class TextForm { kAuto, kText, kNumber, kHex };

// A value typed by a person, for `field`. kAuto lets the field decide:
// integers (decimal, or hex after 0x, with an optional sign) for integer
// kinds, decimals (and nan, inf) for floats, true/false/1/0 for bool, the
// text itself for text, hex digits for bytes; without a kind, an integer
// when the field is 1, 2, 4 or 8 bytes wide and the text is one, else the
// text. The other forms say what the text is, whatever the kind; Encode
// then checks that the kind takes it. Throws kBadSyntax, or kOutOfRange
// for an integer the field cannot hold (the message quotes it as typed:
// "0x10000 does not fit a 2-byte field").
Value FromText(const std::string& text, const FieldFormat& field, TextForm form = TextForm::kAuto);

// A value as a person reads it: 1450, -3, 1.5, nan, true, the text (bytes
// outside printable ASCII as \xNN), bytes in hex.
std::string ToText(const Value& value);

// Lower-case hex of bytes; "..." after `maxBytes` of them.
std::string Hex(const uint8_t* data, std::size_t size, std::size_t maxBytes = SIZE_MAX);
std::string Hex(const std::vector<uint8_t>& bytes, std::size_t maxBytes = SIZE_MAX);
// Hex digits (either case) in pairs; throws kBadSyntax.
std::vector<uint8_t> ParseHex(std::string_view hex);
// Text with every byte outside printable ASCII written as \xNN.
std::string Printable(std::string_view text);

// ---- Values as JSON ---------------------------------------------------------

// A number (a float of an f32 field with its shortest digits), true or
// false, a string (a text that is not UTF-8 with U+FFFD in place of what
// is not), or {"hex": "..."} for bytes. Floats that JSON has no number for
// are the strings "NaN" (any NaN: its sign and payload are lost),
// "Infinity" and "-Infinity".
nlohmann::json ToJson(const Value& value);

// A JSON value for `field`: a number (integers keep their sign, others are
// floats), true or false, a string (the text; for a bytes field, hex
// digits; for a float field also "NaN", "Infinity", "-Infinity"), or an
// object in the form `kelvo dump --json` writes a field, of which "hex"
// (the exact bytes) is taken first, then "value", "number", "text". Without
// "hex", an object's "kind" must be the field's kind, so that a value
// written for one kind is never stored as another. Throws kWrongType for
// anything else (null, an array, an object with none of those, an unknown
// key), kKindMismatch for another "kind" and kBadSyntax for bad hex. Encode
// with the same format next: FromJson does not check that the value fits.
Value FromJson(const nlohmann::json& json, const FieldFormat& field);

// One field as `kelvo dump --json` writes it: {"id", "type", "size",
// "hex"}, then, without a kind, "text" and "number" (and "signed" for a
// negative reading) for each reading that holds; with a kind, "kind" and
// "value" (ToJson). FieldJson builds it, AppendFieldJson appends the same
// text compactly, as a dump of millions of fields needs.
nlohmann::json FieldJson(uint32_t id, uint32_t typeCode, const FieldFormat& field,
                         const uint8_t* data);
void AppendFieldJson(std::string* out, uint32_t id, uint32_t typeCode, const FieldFormat& field,
                     const uint8_t* data);
// A JSON string of any bytes: those that are not valid UTF-8 become U+FFFD.
void AppendJsonString(std::string* out, std::string_view text);

// JSON paths as messages give them: `path.key` for a key that is an
// identifier, `path["key"]` for any other, `path[i]`.
std::string PathMember(const std::string& path, const std::string& key);
std::string PathIndex(const std::string& path, std::size_t index);

// ---- Types descriptions -------------------------------------------------

// Which kind each type code has, for all record types or for one:
//
//   {"types": {"3": "i32", "4": "f64", "5": "text", "9": "bytes",
//              "Pump": {"3": "f32", "4": "auto"}}}
//
// A member of "types" is a type code (decimal, 0 to 4294967295, or -2147483648
// to -1 for codes an application writes signed) with a kind name, or a record
// type's name (exactly, at most 32 bytes) with an object of type codes and
// kinds that its fields take instead. "auto" gives a code no kind. No other
// member, key or value is taken: an unknown key, a key given twice, a kind
// that is not one of convention 2 is refused with its JSON path.
class Types {
 public:
  Types() = default;  // describes nothing: every field is kAuto

  // Throws Error(kBadTypes) with the fault's path.
  static Types Parse(const nlohmann::json& document);
  // JSON text; refuses a key given twice as well, which nlohmann::json
  // itself would keep the last of.
  static Types ParseText(std::string_view text);
  // A file of JSON text: ParseText, or Error(kBadTypes) naming the file
  // ("types.json: types["3"]: ..."). At most 16 MB are read.
  static Types Load(const std::string& path);

  bool empty() const { return codes_.empty() && byRecordType_.empty(); }
  // The kind of fields of `typeCode` in records of type `recordType`: the
  // record type's own entry, else the one for all record types, else kAuto.
  Kind KindOf(std::string_view recordType, uint32_t typeCode) const;
  // KindOf for one field; throws Error(kKindMismatch) when its kind cannot
  // hold the field's `size` bytes ("type code 3 is i32 in the types
  // description, which needs 4 bytes; field 3 of "Valve" has 2").
  FieldFormat Format(std::string_view recordType, uint32_t fieldId, uint32_t typeCode,
                 uint32_t size) const;
  // The description in the form Parse takes.
  nlohmann::json ToJson() const;

 private:
  using Codes = std::unordered_map<uint32_t, Kind>;
  Codes codes_;
  std::map<std::string, Codes, std::less<>> byRecordType_;
};

}  // namespace codec
}  // namespace kelvo

#endif  // KELVO_CODEC_CODEC_H_
