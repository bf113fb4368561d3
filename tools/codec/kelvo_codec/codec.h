// Kelvo field values: how a field's bytes read as a value and how a value
// becomes a field's bytes, and the schema file that gives fields kinds,
// names and units. One set of rules for every program that shows or takes
// field values: the kelvo tool (get, set, dump, watch, load, check), the
// MQTT bridge and the Python module. Link the static library kelvo_codec
// and include this header; it needs the C++17 standard library and
// nlohmann-json and nothing else. It never calls the Kelvo library: callers
// read and write field bytes through kelvo.h (or kelvo.hpp) and hand them
// over.
//
// Conventions
//
//  1. A field is `size` bytes with an application type code; the library
//     gives neither a meaning. A schema (class Types, the JSON file beside a
//     database or named by `--schema FILE`) gives fields a Kind, by type
//     code or by field number, for all record types or for one. A field
//     without a kind (Kind::kAuto) reads by the sound guess, the same in
//     every program: field 1 is the record's ID, an unsigned integer;
//     fields 2 and 6 (name and class) are texts; any other field of 1, 2, 4
//     or 8 bytes is a little-endian signed integer, never a text however
//     printable its bytes; a wider field is a text when its bytes up to the
//     first zero are UTF-8 without control characters (tab, line feed and
//     carriage return allowed) and only zeros follow, else bytes. A field without a kind takes
//     what it reads as: integers where it reads integers (either reading of
//     its bits: -32768 to 65535 for 2 bytes), texts where it reads texts.
//  2. Kinds, in the order Kinds() lists them, and the sizes they take:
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
//     way to write what a kind cannot express, and no range applies to them.
//     A field's range (FieldFormat::min and max, from the schema) refuses
//     every other value outside it, NaN included.
//  4. Errors. A refusal throws kelvo::codec::Error, a std::runtime_error
//     whose what() is a message for a person, the one `kelvo set` prints
//     ("70000 does not fit a 2-byte field (-32768 to 65535)", "1.5 is not an
//     integer; a 4-byte field takes an integer (...) or hex bytes (a schema
//     can make it f32)"), and whose reason() is for a program: a binding
//     maps kWrongType to TypeError and the others to ValueError. Nothing
//     here reads or writes outside the spans it is given, and nothing costs
//     more than the size of its input.
//  5. Threads. Every function but those that read or write files
//     (Types::Load, LoadFor, SaveBeside) is a pure function of its
//     arguments, and a Types object does not change after it is made but by
//     AddField: share it freely.
#ifndef KELVO_CODEC_CODEC_H_
#define KELVO_CODEC_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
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
  kBadTypes,      // a schema that is not well formed, or a schema file not read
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

// Every kind but kAuto, in the order of convention 2: the one list of
// them, which messages, bindings and documents take theirs from.
const std::vector<Kind>& Kinds();
// Their names joined by `separator` ("i8 i16 ... bytes").
std::string KindNames(const std::string& separator = " ");
// "i32", ..., "bytes"; "auto" for kAuto.
const char* KindName(Kind kind);
// The kind of a name KindName gives; false for any other text.
bool KindFromName(std::string_view name, Kind* kind);
// The size a kind needs: 1, 2, 4 or 8 for numbers, 0 for the kinds that
// take several sizes (auto, bool, text, bytes).
uint32_t KindSize(Kind kind);
// Whether a field of `size` bytes can have this kind (convention 2).
bool KindFits(Kind kind, uint32_t size);
// Integers (i8 to u64) and floats, the kinds a range applies to.
bool IsNumeric(Kind kind);
bool IsInteger(Kind kind);

// What the codec needs to know of a field.
struct FieldFormat {
  uint32_t id = 0;    // the field number: 1, 2 and 6 guide the reading of
                      // kAuto (convention 1); 0 names no field in particular
  uint32_t size = 0;  // bytes
  Kind kind = Kind::kAuto;
  // The schema's range: Encode refuses numbers outside it (convention 3).
  std::optional<double> min = std::nullopt, max = std::nullopt;
};

// ---- Values -------------------------------------------------------------

// A field's value, typed. Integers keep their sign: a signed kind reads as
// kSigned, an unsigned one as kUnsigned; without a kind, field 1 reads as
// kUnsigned and any other number as kSigned (convention 1).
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

// A value as a person reads it: 1450, -3, 1.5, nan, true, the text
// (Printable), bytes in hex.
std::string ToText(const Value& value);

// Lower-case hex of bytes; "..." after `maxBytes` of them.
std::string Hex(const uint8_t* data, std::size_t size, std::size_t maxBytes = SIZE_MAX);
std::string Hex(const std::vector<uint8_t>& bytes, std::size_t maxBytes = SIZE_MAX);
// Hex digits (either case) in pairs; throws kBadSyntax.
std::vector<uint8_t> ParseHex(std::string_view hex);
// Text as a terminal may show it: UTF-8 as it is, every byte that is not
// part of a printable character (control characters, C1 controls, bytes
// that are not UTF-8) written as \xNN.
std::string Printable(std::string_view text);
// Whether Printable leaves the text as it is.
bool IsPrintable(std::string_view text);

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
// "hex"}, then "kind" when it has one, and "value" (ToJson of its reading;
// left out for a field without a kind that reads as bytes, which "hex"
// gives already). FieldJson builds it, AppendFieldJson appends the same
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

// ---- The schema ---------------------------------------------------------

// What a schema says of one field beyond its kind.
struct FieldMeta {
  std::string name, unit, description;  // "" where it says nothing
  std::optional<double> min, max;
  bool quality = false;  // the field's value gives its record's quality
};

// The schema: what the fields of a database's records mean. A JSON document,
// kept beside the database (PathBeside: for plant.kelvo,
// plant.kelvo.schema.json):
//
//   {"types":   {"3": "i32", "4": {"kind": "f64", "unit": "bar"},
//                "Pump": {"3": "f32"}},
//    "fields":  {"Pump": {"3": {"kind": "f32", "name": "speed", "unit": "rpm",
//                               "description": "shaft speed", "min": 0, "max": 3000},
//                         "4": "u16",
//                         "9": {"kind": "u8", "name": "quality", "quality": true}}},
//    "history": {"Pump": {"speed": 3600, "4": {"depth": 100, "groups": ["Intake"]}}}}
//
// - "types": kinds by application type code (decimal, 0 to 4294967295, or
//   -2147483648 to -1 for codes an application writes signed), for all
//   record types, or under a record type's exact name (at most 32 bytes)
//   for its fields alone. A member is a kind name or an object of "kind",
//   "unit", "description", "min" and "max" (each optional). "auto" gives a
//   code no kind.
// - "fields": per record type (its exact name), per field number (1 to
//   65535): a kind name, or an object that may also give "name" and
//   "quality". It wins over "types" for that field, member by member. A
//   name is unique within its record type, 1 to 64 bytes of UTF-8, not all
//   decimal digits (so that "speed" and "3" never mean the same thing by
//   accident), without '=', '/', '#', '+', '@' or control characters.
// - "quality": true marks an integer field whose value gives its record's
//   quality: 0 Good, 1 Uncertain, anything else Bad; one per record type.
// - "min" and "max": numbers (min at most max) bounding what Encode takes,
//   for fields of numeric kinds.
// - "history": per record type, per field (a name from "fields", or a field
//   number): the number of entries to keep (1 to 16777216), or
//   {"depth": N, "groups": [group names]}.
// Nothing else is taken: an unknown key, a key given twice, a kind that is
// not one of convention 2, a range on a text, a name given twice, is
// refused with its JSON path (and, from a file, the file's path).
class Types {
 public:
  Types() = default;  // describes nothing: every field is kAuto

  // Throws Error(kBadTypes) with the fault's path; `path` is put before the
  // paths of a document that is a member of another (kelvo load's "schema").
  static Types Parse(const nlohmann::json& document, const std::string& path = "");
  // JSON text; refuses a key given twice as well, which nlohmann::json
  // itself would keep the last of.
  static Types ParseText(std::string_view text);
  // A file of JSON text: ParseText, or Error(kBadTypes) naming the file
  // ("plant.kelvo.schema.json: fields.Pump["3"]: ..."). At most 16 MB are
  // read.
  static Types Load(const std::string& path);

  // "<databasePath>.schema.json".
  static std::string PathBeside(const std::string& databasePath);
  // The schema of a database: the file `explicitPath` names when it is not
  // empty, else the file beside `databasePath` when there is one, else an
  // empty schema. *foundAt (may be null) receives the path read, or "".
  // Throws as Load for a file that cannot be read or is not a schema
  // (a schema beside a database that is broken is reported, never skipped).
  static Types LoadFor(const std::string& databasePath, const std::string& explicitPath,
                       std::string* foundAt = nullptr);
  // Writes ToJson beside `databasePath`, atomically: a temporary file in
  // the same directory, flushed to disk, then renamed over the old one, so
  // that a reader finds the old schema or the new one, whole. Throws
  // Error(kBadTypes) naming the file when it cannot, leaving the old one.
  void SaveBeside(const std::string& databasePath) const;

  bool empty() const;
  // The kind of fields of `typeCode` in records of type `recordType` as
  // "types" gives it: the record type's own entry, else the one for all
  // record types, else kAuto.
  Kind KindOf(std::string_view recordType, uint32_t typeCode) const;
  // The kind of one field: its "fields" entry, else KindOf.
  Kind KindOf(std::string_view recordType, uint32_t fieldId, uint32_t typeCode) const;
  // The format of one field: its kind and its range. Throws
  // Error(kKindMismatch) when its kind cannot hold the field's `size` bytes
  // ("fields.Pump[\"3\"] makes field 3 of \"Pump\" f32, which needs 4 bytes;
  // it has 2").
  FieldFormat Format(std::string_view recordType, uint32_t fieldId, uint32_t typeCode,
                     uint32_t size) const;
  // What the schema says of the field beyond its kind; nullopt when it says
  // nothing.
  std::optional<FieldMeta> Meta(std::string_view recordType, uint32_t fieldId,
                                uint32_t typeCode) const;
  // The field number a name stands for in a record type (names match
  // exactly), or nullopt.
  std::optional<uint32_t> FieldNamed(std::string_view recordType, std::string_view name) const;
  // A record type's named fields: number to name.
  std::map<uint32_t, std::string> NamesOf(std::string_view recordType) const;

  // The fields whose past values are to be kept, as "history" gives them;
  // `field` is a name or a field number, as written.
  struct History {
    std::string recordType, field;
    uint32_t fieldId = 0;  // the number `field` stands for
    uint32_t depth = 0;
    std::vector<std::string> groups;  // empty: every group
  };
  const std::vector<History>& history() const { return history_; }

  // What a file's record types are, for Check.
  struct FileField {
    uint32_t id = 0, typeCode = 0, size = 0;
  };
  struct FileType {
    std::string name;
    std::vector<FileField> fields;
  };
  // What the schema says that the file does not bear out, each at its JSON
  // path: errors for kinds that cannot hold their fields, a range or a
  // quality mark on a field of a kind that takes none; warnings for record
  // types and fields the file lacks. At most `limit` are listed, the rest
  // counted in *left (may be null).
  struct Problem {
    bool warning = false;
    std::string path, message;
    std::string Text() const { return path.empty() ? message : path + ": " + message; }
  };
  std::vector<Problem> Check(const std::vector<FileType>& types, std::size_t limit = SIZE_MAX,
                             uint64_t* left = nullptr) const;

  // One field's entry, given as "fields" would give it (a kind name or a
  // field object), from a document of another form: kelvo load's types
  // carry them in their fields. Checked as Parse checks it, its faults
  // reported at `path`; a field that already has an entry is refused.
  void AddField(const std::string& recordType, uint32_t fieldId, const nlohmann::json& member,
                const std::string& path);

  // The schema in the form Parse takes ("fields" and "history" only when
  // they say something).
  nlohmann::json ToJson() const;

  // The parsed form of one member of the document (callers ask Format and
  // Meta): what it gives, and where in the document it was given.
  struct Spec {
    std::optional<Kind> kind;
    std::optional<std::string> unit, description;
    std::optional<double> min, max;
    std::string name, path;
    bool quality = false;
  };

 private:
  using Codes = std::unordered_map<uint32_t, Spec>;
  struct Named {
    std::map<uint32_t, Spec> byId;
    std::map<std::string, uint32_t, std::less<>> byName;
    uint32_t qualityField = 0;
  };
  struct Merged;  // what the members that apply to one field say together
  Merged Merge(std::string_view recordType, uint32_t fieldId, uint32_t typeCode) const;
  // AddField, the field number given as `key` when it is not empty.
  void AddField(const std::string& recordType, uint32_t fieldId, const std::string& key,
                const nlohmann::json& member, const std::string& path);
  void ReadHistory(const nlohmann::json& object, const std::string& path);

  Codes codes_;
  std::map<std::string, Codes, std::less<>> byRecordType_;
  std::map<std::string, Named, std::less<>> fields_;
  std::vector<History> history_;
  std::vector<std::string> historyPaths_;  // where each entry was given
};

// The same class by the name the faces use for it.
using Schema = Types;

}  // namespace codec
}  // namespace kelvo

#endif  // KELVO_CODEC_CODEC_H_
