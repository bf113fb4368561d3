#include "set.h"

#include <algorithm>

namespace kelvo_tool {
namespace serve {

namespace {

using Json = nlohmann::json;

const int kMaxDepth = 8;
const std::size_t kMinBodyLimit = 1 << 20;

struct TooDeep {};

}  // namespace

std::size_t SetBodyLimit(uint32_t maxBody) {
  return std::max<std::size_t>(kMinBodyLimit, std::size_t(maxBody) * 4 + 65536);
}

bool ParseSet(const std::string& body, const Type& type, uint32_t bodySize,
              std::vector<FieldBytes>* writes, int* status, std::string* error) {
  writes->clear();
  *status = 400;
  Json doc;
  try {
    doc = Json::parse(body, [](int depth, Json::parse_event_t, Json&) {
      if (depth > kMaxDepth) throw TooDeep();
      return true;
    });
  } catch (const TooDeep&) {
    *error = "the JSON is nested more than " + std::to_string(kMaxDepth) + " levels deep";
    return false;
  } catch (const Json::exception& e) {
    *error = std::string("not JSON: ") + e.what();
    return false;
  }
  auto fields = doc.is_object() ? doc.find("fields") : doc.end();
  if (fields == doc.end() || !fields->is_object()) {
    *error = "the body needs an object \"fields\": {\"3\": 1500}";
    return false;
  }
  if (doc.size() != 1) {
    *error = "a set has one member, \"fields\"";
    return false;
  }
  *status = 422;
  std::vector<std::string> keys;  // the key each write came from, to tell a field named twice
  for (const auto& item : fields->items()) {
    const std::string& key = item.key();
    const Field* field = type.Named(key);
    if (field == nullptr) {
      *error = "record type \"" + codec::Printable(type.name) + "\" has no field \"" +
               codec::Printable(key) + "\" (a field number, or a name the schema gives)";
      return false;
    }
    const std::string where = "field " + codec::Printable(key) + ": ";
    if (field->id == kIdField || field->id == kNameField) {
      *error = where + "the record's " + (field->id == kIdField ? "ID" : "name") +
               " is not written over HTTP: the indexes find the record by it";
      return false;
    }
    if (field->size == 0 || field->offset + field->size > bodySize) {
      *error = "record type \"" + codec::Printable(type.name) + "\" has no field " +
               std::to_string(field->id) + (field->size != 0 ? " in this record" : "");
      return false;
    }
    for (std::size_t i = 0; i < writes->size(); ++i) {
      if ((*writes)[i].id == field->id) {
        *error = "field " + std::to_string(field->id) + " is given twice (as \"" +
                 codec::Printable(keys[i]) + "\" and \"" + codec::Printable(key) + "\")";
        return false;
      }
    }
    try {
      FieldBytes w;
      w.id = field->id;
      w.code = field->code;
      w.bytes = codec::Encode(field->reading, codec::FromJson(item.value(), field->reading));
      writes->push_back(std::move(w));
      keys.push_back(key);
    } catch (const codec::Error& e) {
      *error = where + e.what();
      return false;
    }
  }
  if (writes->empty()) {
    *error = "\"fields\" names no field to write";
    return false;
  }
  return true;
}

}  // namespace serve
}  // namespace kelvo_tool
