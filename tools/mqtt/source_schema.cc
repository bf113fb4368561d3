/*
 * Reduces two schema messages to the same bare JSON layout, so that plain JSON equality decides
 * whether they agree, and puts the first difference into words. CompareSchemas runs Project on
 * this file's schema and then on the source's, and walks the two layouts side by side by position.
 * While it reduces the source's message, Project also gathers its field names. KindsOnly is asked
 * just for a pair of record types already found unequal, to give a shorter message where the kinds
 * alone differ.
 */
#include "source_schema.h"

#include <optional>

namespace kelvo_tool {
namespace mqtt {

namespace {

using Json = nlohmann::json;

// Bytes that are not UTF-8 come out as replacement characters; with dump's default handler they
// would throw, and an error text would end in an exception.
std::string Shown(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The parser stores a whole number without a sign as unsigned, so -1, 2.0 and "2" are refused;
// 4294967295 passes and 4294967296 does not. On false *value is left as it was.
bool Count(const Json& object, const char* key, uint32_t* value) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) {
    return false;
  }
  *value = static_cast<uint32_t>(it->get<uint64_t>());
  return true;
}

// The pointer leads into `object` and lasts only as long as that does.
const std::string* Text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// What of a schema message a mirror compares: {"types": [{"name", "fields":
// [{"id", "type", "size", "kind"}]}], "groups": [{"name", "records"}]}, and
// the names its fields are given. False with *error for a message of
// another form.
bool Project(const Json& schema, Json* layout, std::vector<FieldNames>* names, std::string* error) {
  // Both members are proven arrays here because the loops below use [] on a const object, which
  // must not be asked for a missing key.
  for (const char* part : {"types", "groups"}) {
    auto it = schema.find(part);
    if (it == schema.end() || !it->is_array()) {
      *error = std::string("it has no \"") + part + "\"";
      return false;
    }
  }
  // A source of an earlier build gives kinds in its schema document only.
  std::optional<codec::Types> kinds;
  // Parses "kinds" at the first field that has none of its own and keeps the result for the rest
  // of the message. A codec::Error from here is caught at the call and becomes *error.
  auto kindOf = [&](const std::string& type, uint32_t id, uint32_t code, uint32_t size) {
    if (!kinds) {
      auto doc = schema.find("kinds");
      kinds = doc == schema.end() ? codec::Types() : codec::Types::Parse(*doc, "kinds");
    }
    return KindShown(kinds->Format(type, id, code, size));
  };
  Json types = Json::array();
  names->clear();
  for (const Json& t : schema["types"]) {
    const std::string* name = t.is_object() ? Text(t, "name") : nullptr;
    auto fields = name ? t.find("fields") : t.end();
    if (!name || fields == t.end() || !fields->is_array()) {
      *error = "its record type " + std::to_string(types.size() + 1) + " is " + Shown(t) +
               ", not {\"name\", \"fields\"}";
      return false;
    }
    Json projected = Json::array();
    FieldNames named;
    for (const Json& f : *fields) {
      uint32_t id = 0, code = 0, size = 0;
      if (!f.is_object() || !Count(f, "id", &id) || !Count(f, "type", &code) ||
          !Count(f, "size", &size)) {
        *error = "a field of its record type \"" + codec::Printable(*name) + "\" is " + Shown(f) +
                 ", without \"id\", \"type\" and \"size\"";
        return false;
      }
      std::string kind;
      if (const std::string* given = Text(f, "kind")) {
        kind = *given;
      } else {
        try {
          kind = kindOf(*name, id, code, size);
        } catch (const codec::Error& e) {
          *error = std::string("its kinds do not fit its own fields: ") + e.what();
          return false;
        }
      }
      // A name never stands for a number: "3" keeps meaning field 3.
      const std::string* n = Text(f, "name");
      // A name of digits alone finds no other character and is left out, as is an empty one;
      // "speed" or "3a" is kept.
      if (n && n->find_first_not_of("0123456789") != std::string::npos) named.emplace(*n, id);
      projected.push_back({{"id", id}, {"type", code}, {"size", size}, {"kind", kind}});
    }
    types.push_back({{"name", *name}, {"fields", std::move(projected)}});
    // One entry per record type, in the message's order, also when it is empty, so that an index
    // into *names is an index into "types".
    names->push_back(std::move(named));
  }
  Json groups = Json::array();
  for (const Json& g : schema["groups"]) {
    const std::string* name = g.is_object() ? Text(g, "name") : nullptr;
    uint32_t records = 0;
    if (!name || !Count(g, "records", &records)) {
      *error = "its group " + std::to_string(groups.size() + 1) + " is " + Shown(g) +
               ", not {\"name\", \"records\"}";
      return false;
    }
    groups.push_back({{"name", *name}, {"records", records}});
  }
  *layout = {{"types", std::move(types)}, {"groups", std::move(groups)}};
  // *layout is set only here, but *names has been filled along the way, so after a false it may
  // hold the first few types.
  return true;
}

// The first field of one record type whose kind differs, when that is all
// that differs; -1 otherwise.
long KindsOnly(const Json& mine, const Json& theirs) {
  // The sizes must match before the loop, which uses one index for both lists. The result is such
  // an index too, not a field's number.
  if (mine["name"] != theirs["name"] || mine["fields"].size() != theirs["fields"].size()) return -1;
  long first = -1;
  for (std::size_t i = 0; i < mine["fields"].size(); ++i) {
    // These are copies, since "kind" is erased from them before the rest is compared; the caller
    // still reads the kinds from the originals.
    Json a = mine["fields"][i], b = theirs["fields"][i];
    if (a["kind"] != b["kind"] && first < 0) first = static_cast<long>(i);
    a.erase("kind");
    b.erase("kind");
    if (a != b) return -1;
  }
  return first;
}

}  // namespace

// *names is to be used only after "": a mismatch found later leaves it filled, and an early return
// leaves what the caller had in it.
std::string CompareSchemas(const Json& mine, const Json& theirs, std::vector<FieldNames>* names) {
  if (!theirs.is_object()) return "it is no object";
  Json a, b;
  std::string error;
  std::vector<FieldNames> ignored;
  if (!Project(mine, &a, &ignored, &error)) return "this file's own " + error;
  if (!Project(theirs, &b, names, &error)) return error;
  for (const char* part : {"types", "groups"}) {
    const Json& x = a[part];
    const Json& y = b[part];
    // With equal counts, i below is valid in both arrays; the same types in another order still
    // count as a difference.
    if (x.size() != y.size()) {
      return std::string("it has ") + std::to_string(y.size()) + " " + part + ", this file " +
             std::to_string(x.size());
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i] == y[i]) continue;
      if (std::string(part) == "types") {
        const long f = KindsOnly(x[i], y[i]);
        if (f >= 0) {
          const Json& field = x[i]["fields"][static_cast<std::size_t>(f)];
          return "field " + Shown(field["id"]) + " of record type " + Shown(x[i]["name"]) +
                 " is " + y[i]["fields"][static_cast<std::size_t>(f)]["kind"].get<std::string>() +
                 " there and " + field["kind"].get<std::string>() +
                 " here; the kinds must be the same (give this file the source's schema)";
        }
      }
      return std::string(std::string(part) == "types" ? "record type " : "group ") +
             std::to_string(i + 1) + " is " + Shown(y[i]) + " there and " + Shown(x[i]) + " here";
    }
  }
  return "";
}

}  // namespace mqtt
}  // namespace kelvo_tool
