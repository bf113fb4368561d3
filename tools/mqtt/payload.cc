/*
 * Builds the JSON messages the bridge publishes and turns incoming JSON into encoded field writes.
 * Outgoing record messages are appended piece by piece to the caller's string, from the catalog's
 * type layout and the record's raw bytes. Incoming data goes through two steps: ParseMessage
 * bounds its size and depth and yields a document, then ParseFields matches the document's keys to
 * fields of the record type and encodes their values. Nothing here writes to the database; the
 * caller gets the list of writes, or false with a sentence in *error.
 */
#include "payload.h"

#include <cstring>
#include <unordered_map>

#include "log.h"

namespace kelvo_tool {
namespace mqtt {

namespace {

using Json = nlohmann::json;

const int kMaxDepth = 8;

// Not derived from the JSON library's exceptions, so that ParseMessage can tell too deep a nesting
// from text that is not JSON.
struct TooDeep {};

void AppendNumber(std::string* out, uint64_t v) { *out += std::to_string(v); }

// A value as JSON text; a text that JSON would change goes as its bytes.
void AppendValue(std::string* out, const codec::FieldFormat& field, const uint8_t* data) {
  codec::Value value = codec::Decode(field, data);
  Json j = codec::ToJson(value);
  if (value.type() == codec::Value::Type::kText &&
      j.get_ref<const std::string&>() != value.text()) {
    j = Json{{"hex", codec::Hex(data, field.size)}};
  }
  *out += j.dump();
}

// Each number has one accepted spelling: "3" passes, "03" and "0" fail on the leading zero. The
// five-digit limit keeps std::stoul in range, and "70000" then fails the comparison with 65535.
bool FieldNumber(const std::string& key, uint32_t* id) {
  if (key.empty() || key.size() > 5 || key[0] == '0' ||
      key.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long v = std::stoul(key);
  if (v > 65535) return false;
  *id = static_cast<uint32_t>(v);
  return true;
}

// A field's value in a message: as JSON gives it, but that a text stands
// for a number in a field that reads as numbers ("1500", "1.5", "true"),
// as dashboards send them. Floats' "NaN" and "Infinity" are JSON's forms.
codec::Value ValueOf(const Json& j, const codec::FieldFormat& field) {
  if (!j.is_string()) return codec::FromJson(j, field);
  const std::string& text = j.get_ref<const std::string&>();
  const std::string kind = KindShown(field);
  const bool numbers = kind != codec::KindName(codec::Kind::kText) &&
                       kind != codec::KindName(codec::Kind::kBytes) &&
                       kind != codec::KindName(codec::Kind::kAuto);
  // For a float field "1.5" goes on to FromText, while "NaN" stays with FromJson.
  const bool floats = field.kind == codec::Kind::kF32 || field.kind == codec::Kind::kF64;
  if (!numbers || (floats && (text == "NaN" || text == "Infinity" || text == "-Infinity"))) {
    return codec::FromJson(j, field);
  }
  return codec::FromText(text, field);
}

// " (its names: a, b)" for a few names, so that a typing error shows.
std::string NamesShown(const FieldNames& names) {
  const std::size_t kShown = 8;
  if (names.empty()) return "";
  std::string out = " (its names: ";
  std::size_t n = 0;
  for (const auto& [name, id] : names) {
    // Reached with a ninth name: eight are shown and the dots stand for the rest.
    if (n == kShown) {
      out += ", ...";
      break;
    }
    out += (n++ ? ", " : "") + codec::Printable(name);
  }
  return out + ")";
}

}  // namespace

void AppendRecordPayload(std::string* out, const Catalog& catalog, uint32_t index,
                         const uint8_t* body, uint32_t size, uint64_t version,
                         uint64_t writeTimeNs, const std::string& origin, bool namesAsKeys) {
  const TypeLayout* type = catalog.TypeOf(index);
  // A body may be shorter than the type's layout. A field of 4 bytes at offset 8 ends at 12, so
  // with a size of 10 it counts as absent; every read of the body below depends on this test.
  auto holds = [&](const FieldSlot* f) { return f && f->size != 0 && f->offset + f->size <= size; };
  const FieldSlot* id = type->Field(kIdField);
  const FieldSlot* name = type->Field(kNameField);
  *out += "{\"id\":";
  if (holds(id) && id->size == 4) {
    uint32_t v = 0;
    // The ID is stored with its lowest byte first: the bytes 2A 01 00 00 are taken from the last
    // to the first and give 0x12A, which is 298.
    for (int i = 3; i >= 0; --i) v = v << 8 | body[id->offset + i];
    AppendNumber(out, v);
  } else {
    *out += "null";
  }
  *out += ",\"name\":";
  if (holds(name)) {
    const char* text = reinterpret_cast<const char*>(body + name->offset);
    // A name that fills its slot has no terminator, so the search for one stops at the slot's
    // size.
    codec::AppendJsonString(out, std::string_view(text, strnlen(text, name->size)));
  } else {
    *out += "null";
  }
  *out += ",\"group\":";
  codec::AppendJsonString(out, catalog.GroupOf(index).name);
  *out += ",\"type\":";
  codec::AppendJsonString(out, type->name);
  *out += ",\"version\":";
  AppendNumber(out, version);
  *out += ",\"time\":";
  if (writeTimeNs != 0) {
    *out += '"' + IsoTimeNs(writeTimeNs) + '"';
  } else {
    *out += "null";
  }
  *out += ",\"status\":\"ok\",\"origin\":";
  codec::AppendJsonString(out, origin);
  *out += ",\"fields\":{";
  bool first = true;
  for (const FieldSlot& f : type->fields) {
    if (!holds(&f)) continue;
    if (!first) *out += ',';
    first = false;
    // A field without a schema name keeps its number as key even when names are asked for, so one
    // message can mix both forms.
    if (namesAsKeys && !f.meta.name.empty()) {
      codec::AppendJsonString(out, f.meta.name);
    } else {
      *out += '"';
      AppendNumber(out, f.id);
      *out += '"';
    }
    *out += ':';
    AppendValue(out, f.reading, body + f.offset);
  }
  *out += "}}";
}

// Takes no record body, since a held record cannot be read: ID, name, group and type come from the
// catalog, and the message has neither "time" nor "fields". A null `version` is written as null.
void AppendHeldPayload(std::string* out, const Catalog& catalog, uint32_t index,
                       const uint64_t* version, const std::string& origin) {
  const uint32_t* id = catalog.Id(index);
  *out += "{\"id\":";
  if (id) {
    AppendNumber(out, *id);
  } else {
    *out += "null";
  }
  *out += ",\"name\":";
  codec::AppendJsonString(out, catalog.Name(index));
  *out += ",\"group\":";
  codec::AppendJsonString(out, catalog.GroupOf(index).name);
  *out += ",\"type\":";
  codec::AppendJsonString(out, catalog.TypeOf(index)->name);
  *out += ",\"version\":";
  if (version) {
    AppendNumber(out, *version);
  } else {
    *out += "null";
  }
  *out += ",\"status\":\"held\",\"origin\":";
  codec::AppendJsonString(out, origin);
  *out += "}";
}

std::string OnlinePayload(uint32_t records, const std::string& since, const std::string& origin) {
  // The ordered form keeps the members as inserted; the plain one would sort them by key.
  nlohmann::ordered_json status;
  status["state"] = "online";
  status["records"] = records;
  status["since"] = since;
  status["origin"] = origin;
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw.
  return status.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string OfflinePayload() { return R"({"state":"offline"})"; }

std::string ReplyPayload(const std::string& error, const Json& correlation) {
  // Both beginnings leave the object open for the closing brace at the end. Success with a
  // correlation of 7 gives {"ok":true,"correlation":7}.
  std::string out = error.empty() ? R"({"ok":true)" : R"({"ok":false,"error":)";
  if (!error.empty()) codec::AppendJsonString(&out, error);
  if (!correlation.is_null()) {
    out += ",\"correlation\":";
    out += correlation.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return out + "}";
}

bool ParseMessage(const void* data, std::size_t size, std::size_t limit, Json* doc,
                  std::string* error) {
  if (size > limit) {
    *error = "the message has " + std::to_string(size) + " bytes, more than the " +
             std::to_string(limit) + " a record's message may have";
    return false;
  }
  const char* text = static_cast<const char*>(data);
  try {
    *doc = Json::parse(text, text + size, [](int depth, Json::parse_event_t, Json&) {
      // Throwing ends the parse at once; returning false would only drop the value and read on
      // through the rest.
      if (depth > kMaxDepth) throw TooDeep();
      return true;
    });
    return true;
  } catch (const TooDeep&) {
    *error = "the JSON is nested more than " + std::to_string(kMaxDepth) + " levels deep";
  } catch (const Json::exception& e) {
    *error = std::string("not JSON: ") + e.what();
  }
  return false;
}

// The FieldWrite entries point into type.fields, so `type` must outlive them. After a failure
// *writes may still hold the fields encoded before it, so it is to be used only when this returns
// true.
bool ParseFields(const Json& doc, const TypeLayout& type, uint32_t bodySize,
                 const FieldNames& names, const std::vector<codec::FieldFormat>* readings,
                 bool skipIdentity, std::vector<FieldWrite>* writes, std::string* error) {
  writes->clear();
  auto fields = doc.is_object() ? doc.find("fields") : doc.end();
  if (fields == doc.end() || !fields->is_object()) {
    *error = "the message needs an object \"fields\": {\"3\": 1500}";
    return false;
  }
  // Each write's key, and the write of each field, to tell a field given twice.
  std::vector<const std::string*> keys;
  std::unordered_map<uint32_t, std::size_t> written;
  for (const auto& item : fields->items()) {
    const std::string& key = item.key();
    const std::string where = "field " + codec::Printable(key) + ": ";
    uint32_t id = 0;
    // Schema names go first: a field named "7" in the schema is found by that name, even if its
    // number is another.
    auto named = names.find(key);
    if (named != names.end()) {
      id = named->second;
    } else if (!FieldNumber(key, &id)) {
      *error = "\"" + codec::Printable(key) + "\" is no field number (1 to 65535) and no name " +
               "the schema gives a field of record type \"" + codec::Printable(type.name) + "\"" +
               NamesShown(names);
      return false;
    }
    if (id == kIdField || id == kNameField) {
      if (skipIdentity) continue;
      *error = where + "the record's " + (id == kIdField ? "ID" : "name") +
               " is not written over MQTT: topics and lookups find the record by it";
      return false;
    }
    const FieldSlot* slot = type.Field(id);
    if (slot == nullptr || slot->offset + slot->size > bodySize || slot->size == 0) {
      *error = "record type \"" + codec::Printable(type.name) + "\" has no field " +
               std::to_string(id) + (slot && slot->size != 0 ? " in this record" : "");
      return false;
    }
    // The stored value is the index that this field's write and key are about to get. If the
    // schema calls field 3 "speed" and a message has both "3" and "speed", the second emplace
    // fails and hands back the first one's index, from which the error names both keys.
    auto [given, first] = written.emplace(id, writes->size());
    if (!first) {
      *error = "field " + std::to_string(id) + " is given twice (as \"" +
               codec::Printable(*keys[given->second]) + "\" and \"" + codec::Printable(key) +
               "\")";
      return false;
    }
    // `readings`, when given, runs parallel to type.fields, so the slot's position there picks its
    // format in place of the type's own.
    const codec::FieldFormat& reading =
        readings ? (*readings)[static_cast<std::size_t>(slot - type.fields.data())] : slot->reading;
    try {
      writes->push_back({slot, codec::Encode(reading, ValueOf(item.value(), reading))});
      keys.push_back(&key);
    } catch (const codec::Error& e) {
      *error = where + e.what();
      return false;
    }
  }
  // With skipIdentity an empty list is a success: the message may have held the ID and name alone.
  if (writes->empty() && !skipIdentity) {
    *error = "\"fields\" names no field to write";
    return false;
  }
  return true;
}

}  // namespace mqtt
}  // namespace kelvo_tool
