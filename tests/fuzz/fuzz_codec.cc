// The value codec on any input: as a schema, as a JSON value and as
// command-line text for fields of every kind and of sizes around theirs,
// and as the bytes of such fields. Whatever it takes must store in the
// field's size and read back as a value that stores the same bytes; a
// schema it takes must be asked about any field and written back as it
// was read.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelvo_codec/codec.h"

namespace {

using namespace kelvo::codec;

// Record types of the shapes schemas name: fields of every size a kind
// takes, and one the schema's names may miss.
const std::vector<Types::FileType> kFile = {
    {"Pump", {{1, 1, 4}, {2, 2, 16}, {3, 3, 4}, {4, 4, 8}, {5, 5, 2}, {6, 6, 12}, {9, 9, 1}}},
    {"Valve", {{3, 3, 2}, {4, 4, 4}}}};

// Everything a face asks of a schema, and its JSON read back the same.
void AskSchema(const Types& types) {
  for (const Types::FileType& t : kFile) {
    for (const Types::FileField& f : t.fields) {
      types.KindOf(t.name, f.typeCode);
      types.Meta(t.name, f.id, f.typeCode);
      try {
        FieldFormat format = types.Format(t.name, f.id, f.typeCode, f.size);
        std::vector<uint8_t> zero(f.size, 0);
        Decode(format, zero.data());
      } catch (const Error&) {
      }
    }
    for (const auto& named : types.NamesOf(t.name)) {
      if (types.FieldNamed(t.name, named.second) != named.first) std::abort();
    }
  }
  uint64_t left = 0;
  types.Check(kFile, 8, &left);
  nlohmann::json json = types.ToJson();
  if (Types::Parse(json).ToJson() != json) std::abort();
}

// A value the codec took must come back: its bytes decode to a value that
// encodes to the same bytes, and so does that value's JSON. Raw bytes in a
// field of a kind store as they are and need not read back to them (a 2 in
// a bool reads true), nor in fields 2 and 6 without one, which read as
// texts up to their first zero; a text that is not UTF-8 and a NaN's
// payload do not survive JSON.
void RoundTrip(const FieldFormat& field, const Value& value) {
  std::vector<uint8_t> bytes;
  try {
    bytes = Encode(field, value);
  } catch (const Error&) {
    return;
  }
  if (bytes.size() != field.size) std::abort();
  Value back = Decode(field, bytes.data());
  ToText(back);
  bool textField = field.kind == Kind::kAuto && (field.id == 2 || field.id == 6);
  bool raw = value.type() == Value::Type::kBytes &&
             ((field.kind != Kind::kAuto && field.kind != Kind::kBytes) || textField);
  if (raw) return;
  if (Encode(field, back) != bytes) std::abort();
  nlohmann::json json = ToJson(back);
  if (back.type() == Value::Type::kText && json.get<std::string>() != back.text()) return;
  if (back.type() == Value::Type::kFloat && std::isnan(back.as_float())) return;
  if (Encode(field, FromJson(json, field)) != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    AskSchema(Types::ParseText(text));
  } catch (const Error&) {
  }
  nlohmann::json json;
  bool isJson = true;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    isJson = false;
  }
  std::vector<Kind> kinds = Kinds();
  kinds.insert(kinds.begin(), Kind::kAuto);
  for (Kind kind : kinds) {
    uint32_t sizes[] = {0, 1, 2, 3, 4, 8, 9, KindSize(kind)};
    for (uint32_t fieldSize : sizes) {
      if (!KindFits(kind, fieldSize)) continue;
      FieldFormat field;
      field.id = 1 + fieldSize % 3;
      field.size = fieldSize;
      field.kind = kind;
      for (TextForm form : {TextForm::kAuto, TextForm::kText, TextForm::kNumber, TextForm::kHex}) {
        try {
          RoundTrip(field, FromText(text, field, form));
        } catch (const Error&) {
        }
      }
      if (isJson) {
        try {
          RoundTrip(field, FromJson(json, field));
        } catch (const Error&) {
        }
      }
      if (size >= fieldSize) {
        Value v = Decode(field, data);
        RoundTrip(field, v);
        std::string out;
        AppendFieldJson(&out, 3, 3, field, data);
        if (!nlohmann::json::accept(out)) std::abort();
      }
    }
  }
  return 0;
}
