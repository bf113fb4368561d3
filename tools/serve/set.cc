#include "set.h"

#include <algorithm>

namespace kelvo_tool {
namespace serve {

namespace {

using Json = nlohmann::json;

const int kMaxDepth = 8;
const std::size_t kMinBodyLimit = 1 << 20;

struct TooDeep {};

// Whether a field's bytes read as a number (or a bool): its kind says so,
// or, without one, its width does (the sound guess).
bool ReadsAsNumber(const codec::FieldFormat& f) {
  if (f.kind == codec::Kind::kAuto) {
    return f.id != kNameField && f.id != kClassField &&
           (f.size == 1 || f.size == 2 || f.size == 4 || f.size == 8);
  }
  return codec::IsNumeric(f.kind) || f.kind == codec::Kind::kBool;
}

// A JSON value for a field. A string for a field that reads as a number is
// read as `kelvo set` reads its text ("1500", "1.5", "true"), so that "abc"
// is refused as no number rather than taken for a text; JSON's own names of
// the floats it has no number for stay the codec's.
codec::Value ValueFor(const Json& v, const Field& f) {
  if (v.is_string() && ReadsAsNumber(f.reading)) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s != "NaN" && s != "Infinity" && s != "-Infinity") return codec::FromText(s, f.reading);
  }
  return codec::FromJson(v, f.reading);
}

}  // namespace

std::size_t SetBodyLimit(uint32_t maxBody) {
  return std::max<std::size_t>(kMinBodyLimit, std::size_t(maxBody) * 4 + 65536);
}

bool ParseSet(const std::string& body, const Type& type, uint32_t bodySize,
              std::vector<FieldBytes>* writes, SetRefusal* refusal) {
  writes->clear();
  *refusal = SetRefusal();
  Json doc;
  try {
    doc = Json::parse(body, [](int depth, Json::parse_event_t, Json&) {
      if (depth > kMaxDepth) throw TooDeep();
      return true;
    });
  } catch (const TooDeep&) {
    refusal->error = "the JSON is nested more than " + std::to_string(kMaxDepth) + " levels deep";
    return false;
  } catch (const Json::exception& e) {
    refusal->error = std::string("not JSON: ") + e.what();
    return false;
  }
  auto fields = doc.is_object() ? doc.find("fields") : doc.end();
  if (fields == doc.end() || !fields->is_object()) {
    refusal->error = "the body needs an object \"fields\": {\"3\": 1500}";
    return false;
  }
  if (doc.size() != 1) {
    refusal->error = "a set has one member, \"fields\"";
    return false;
  }
  refusal->status = 422;
  std::vector<std::string> keys;  // the key each write came from, to tell a field named twice
  for (const auto& item : fields->items()) {
    const std::string& key = item.key();
    const Field* field = type.Named(key);
    refusal->field = key;
    if (field == nullptr) {
      refusal->error = "record type \"" + codec::Printable(type.name) + "\" has no field \"" +
                       codec::Printable(key) + "\" (a field number, or a name the schema gives)";
      return false;
    }
    const std::string where = "field " + codec::Printable(key) + ": ";
    if (field->id == kIdField || field->id == kNameField) {
      refusal->error = where + "the record's " + (field->id == kIdField ? "ID" : "name") +
                       " is not written over HTTP: the indexes find the record by it";
      return false;
    }
    if (field->size == 0 || field->offset + field->size > bodySize) {
      refusal->error = "record type \"" + codec::Printable(type.name) + "\" has no field " +
                       std::to_string(field->id) + (field->size != 0 ? " in this record" : "");
      return false;
    }
    for (std::size_t i = 0; i < writes->size(); ++i) {
      if ((*writes)[i].id == field->id) {
        refusal->error = "field " + std::to_string(field->id) + " is given twice (as \"" +
                         codec::Printable(keys[i]) + "\" and \"" + codec::Printable(key) + "\")";
        return false;
      }
    }
    try {
      FieldBytes w;
      w.id = field->id;
      w.code = field->code;
      w.bytes = codec::Encode(field->reading, ValueFor(item.value(), *field));
      writes->push_back(std::move(w));
      keys.push_back(key);
    } catch (const codec::Error& e) {
      refusal->error = where + e.what();
      if (e.reason() == codec::Reason::kOutOfRange) {
        refusal->min = field->reading.min;
        refusal->max = field->reading.max;
      }
      return false;
    }
  }
  if (writes->empty()) {
    refusal->field.clear();
    refusal->error = "\"fields\" names no field to write";
    return false;
  }
  *refusal = SetRefusal();
  return true;
}

bool WriteFields(DBHandle db, RecordHandle record, const std::vector<FieldBytes>& fields) {
  std::vector<KelvoFieldValue> values;
  values.reserve(fields.size());
  for (const FieldBytes& f : fields) {
    values.push_back(
        KelvoFieldValue{f.id, f.code, static_cast<uint32_t>(f.bytes.size()), f.bytes.data()});
  }
  return Kelvo_WriteFields(db, record, values.data(), static_cast<uint32_t>(values.size())) != 0;
}

}  // namespace serve
}  // namespace kelvo_tool
