// The schema document read: kinds by type code, fields by number with their
// names, units and ranges, and the fields that keep a history. Every fault
// is refused with its JSON path.
#include <set>

#include "internal.h"

namespace kelvo {
namespace codec {

using Json = nlohmann::json;
using internal::Bad;

namespace {

// The messages below spell these limits out in digits, so a changed constant needs its messages
// changed with it. Group names in a history share the limit of record type names.
const std::size_t kMaxRecordTypeName = 32;  // bytes, as the library's names
const std::size_t kMaxFieldName = 64;
const uint32_t kMaxFieldNumber = 65535;
const uint64_t kMaxHistoryDepth = 16777216;

// A type code as a key: canonical decimal, 0 to 4294967295 or -2147483648
// to -1 (the same 32 bits written signed).
bool ParseCode(const std::string& key, uint32_t* code) {
  // Each number has one accepted spelling for each sign: "007" and "-0" are refused. The two signs
  // still meet in one code, as "-1" and "4294967295" both give 0xffffffff; ReadCodes catches that
  // pair.
  bool negative = !key.empty() && key[0] == '-';
  std::string digits = negative ? key.substr(1) : key;
  bool leadingZero = !digits.empty() && digits[0] == '0' && (digits.size() > 1 || negative);
  // Ten digits at most keep v below 10^10, so the sum in the loop cannot overflow and the range
  // can be tested once at the end.
  if (digits.empty() || digits.size() > 10 || leadingZero) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (negative ? v > uint64_t(INT32_MAX) + 1 : v > UINT32_MAX) return false;
  *code = negative ? static_cast<uint32_t>(uint64_t(0) - v) : static_cast<uint32_t>(v);
  return true;
}

std::string KindList() { return KindNames(", ") + " or auto"; }

// A JSON value as a message quotes it, cut short.
std::string Shown(const Json& j) {
  // The replace handler matters because dump would otherwise throw on bytes that are not UTF-8,
  // and the message about the bad value would be lost.
  std::string s = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  return s.size() > 60 ? s.substr(0, 57) + "..." : s;
}

// Only the length is limited here. The characters that CheckName forbids in a field's name are not
// looked for in a record type's.
void CheckRecordType(const std::string& name, const std::string& path) {
  if (name.size() > kMaxRecordTypeName) Bad(path, "a record type's name is at most 32 bytes");
}

void CheckName(const std::string& name, const std::string& path) {
  // Must come first: an empty name has no character that is not a digit, so the next test would
  // report it as all digits.
  if (name.empty() || name.size() > kMaxFieldName) {
    Bad(path, "a field's name is 1 to 64 bytes, not " + std::to_string(name.size()));
  }
  // ReadHistory tries a key as a field number before it looks for a name, so a field named "7"
  // could not be reached by that name.
  if (name.find_first_not_of("0123456789") == std::string::npos) {
    Bad(path, internal::Quoted(name) + " is all digits, as a field number is; a name must "
                                       "not read as one");
  }
  bool control = !IsPrintable(name);
  // `control` is tested first in the message as well. A name refused for a control character may
  // hold no separator, and indexing it with npos would read outside the string.
  if (control || name.find_first_of("=/#+@") != std::string::npos) {
    Bad(path, internal::Quoted(name) + " holds " +
                  (control ? std::string("a control character or bytes that are not UTF-8")
                           : "'" + std::string(1, name[name.find_first_of("=/#+@")]) + "'") +
                  "; a name may not hold '=', '/', '#', '+', '@' or control characters "
                  "(they separate names from values and topics)");
  }
}

// Refuses 0 and leading zeros, so each field has one spelling as a key. Five digits reach 99999 at
// most, which fits 32 bits before the limit is tested. *id is left alone on failure.
bool ParseFieldNumber(const std::string& key, uint32_t* id) {
  if (key.empty() || key.size() > 5 || key[0] == '0') return false;
  uint32_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > kMaxFieldNumber) return false;
  *id = v;
  return true;
}

std::string String(const Json& j, const std::string& path) {
  if (!j.is_string()) Bad(path, "expected a string, not " + Shown(j));
  return j.get<std::string>();
}

// Takes JSON integers as well as floats, and gives the nearest double for both.
double Number(const Json& j, const std::string& path) {
  if (!j.is_number()) Bad(path, "expected a number, not " + Shown(j));
  return j.get<double>();
}

Kind KindNamed(const Json& j, const std::string& path) {
  Kind kind;
  if (!j.is_string() || !KindFromName(j.get_ref<const std::string&>(), &kind)) {
    Bad(path, Shown(j) + " is no kind (" + KindList() + ")");
  }
  return kind;
}

// One member of "types" (`field` false) or of "fields": a kind, or an object
// of what the field is.
Types::Spec ReadSpec(const Json& j, const std::string& path, bool field) {
  Types::Spec spec;
  // The path stays with the spec so that AddField can say where a field was first given when it
  // meets the same field again.
  spec.path = path;
  // The short form: "i32" means the same as {"kind": "i32"}, with no name, unit or range.
  if (j.is_string()) {
    spec.kind = KindNamed(j, path);
    return spec;
  }
  if (!j.is_object()) {
    Bad(path, Shown(j) + " is no kind (" + KindList() + ") nor an object of what the field is");
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    std::string at = PathMember(path, key);
    if (key == "kind") {
      spec.kind = KindNamed(*it, at);
    } else if (key == "unit") {
      spec.unit = String(*it, at);
    } else if (key == "description") {
      spec.description = String(*it, at);
    } else if (key == "min") {
      spec.min = Number(*it, at);
    } else if (key == "max") {
      spec.max = Number(*it, at);
    } else if (field && key == "name") {
      spec.name = String(*it, at);
      CheckName(spec.name, at);
    } else if (field && key == "quality") {
      if (!it->is_boolean()) Bad(at, "expected true or false, not " + Shown(*it));
      spec.quality = it->get<bool>();
    } else if (!field && (key == "name" || key == "quality")) {
      // These two keys are known but out of place under "types", where one code can serve many
      // fields, so they get their own message before the one for unknown keys.
      Bad(path, "\"" + key + "\" belongs to one field: give it under \"fields\", by the "
                             "record type and the field's number");
    } else {
      Bad(path, "unknown key " + internal::Quoted(key) + " (a field takes kind, " +
                    (field ? "name, " : "") + "unit, description, min, max" +
                    (field ? ", quality" : "") + ")");
    }
  }
  // This and the checks after it weigh members against each other, so they wait until the loop has
  // read them all. Equal bounds pass and allow a single value.
  if (spec.min && spec.max && *spec.min > *spec.max) {
    Bad(path, "min " + internal::FormatFloat(*spec.min, false) + " is above max " +
                  internal::FormatFloat(*spec.max, false));
  }
  // A spec that gives no kind is judged as kAuto, so a range or the quality mark is accepted on
  // it; only a stated kind can contradict them.
  Kind kind = spec.kind.value_or(Kind::kAuto);
  if ((spec.min || spec.max) && kind != Kind::kAuto && !IsNumeric(kind)) {
    Bad(path, std::string("a range needs a number; ") + KindName(kind) + " is none");
  }
  if (spec.quality && kind != Kind::kAuto && !IsInteger(kind)) {
    Bad(PathMember(path, "quality"),
        std::string("the quality is an integer (0 Good, 1 Uncertain, else Bad); ") +
            KindName(kind) + " is none");
  }
  return spec;
}

// Reads either all of "types" or the codes of one record type. The second case is a call from the
// first with topLevel false, which also keeps the null byType from being used and stops the
// nesting at one level.
void ReadCodes(const Json& object, const std::string& path, bool topLevel,
               std::unordered_map<uint32_t, Types::Spec>* codes,
               std::map<std::string, std::unordered_map<uint32_t, Types::Spec>, std::less<>>*
                   byType) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string at = PathMember(path, it.key());
    uint32_t code = 0;
    bool isCode = ParseCode(it.key(), &code);
    // A key that reads as a code is taken as one even if its value is an object. In {"3": {"kind":
    // "i32"}, "Pump": {"3": "f32"}} the first entry is a spec for code 3, and the second holds the
    // codes of Pump.
    if (!isCode && it->is_object() && topLevel) {
      CheckRecordType(it.key(), at);
      std::unordered_map<uint32_t, Types::Spec> own;
      ReadCodes(*it, at, false, &own, nullptr);
      (*byType)[it.key()] = std::move(own);
      continue;
    }
    if (!isCode) {
      Bad(at, internal::Quoted(it.key()) + " is no type code (0 to 4294967295)" +
                  (topLevel ? std::string("; a record type's entry is an object of type codes")
                            : std::string()));
    }
    // The keys "-1" and "4294967295" differ as JSON, so the duplicate check on the text lets them
    // by; they are the same code and are refused here.
    if (!codes->emplace(code, ReadSpec(*it, at, false)).second) {
      Bad(at, "type code " + std::to_string(code) + " is given twice");
    }
  }
}

// nlohmann::json keeps the last of keys given twice; a document that says
// two things of one field must be refused, not half read.
Json ParseRefusingDuplicates(std::string_view text) {
  // `keys` holds one set of names for each object now open, so a name may recur in different
  // objects but not within one. `paths` runs beside it and starts with the document's own empty
  // path.
  std::vector<std::set<std::string>> keys;
  std::vector<std::string> paths{""};
  std::string lastKey;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        keys.pop_back();
        // The outermost object pushed no path when it opened, so its end must leave the first
        // entry in place.
        if (paths.size() > 1) paths.pop_back();
        break;
      case Json::parse_event_t::key: {
        lastKey = parsed.get<std::string>();
        if (!keys.back().insert(lastKey).second) {
          Bad(paths.back(), internal::Quoted(lastKey) + " is given twice");
        }
        break;
      }
      default:
        break;
    }
    // The path of an object that is a member's value, for its own keys.
    if (event == Json::parse_event_t::object_start && keys.size() > 1) {
      // The switch has already added this object's key set, so more than one set means the object
      // is nested and lastKey is the member it belongs to. The outermost object has no such key.
      paths.push_back(PathMember(paths.back(), lastKey));
    }
    // True keeps the parsed value; false would make the parser drop it from the result.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& e) {  // parse_error, and out_of_range for 1e999
    Bad("", std::string("not JSON: ") + e.what());
  }
}

}  // namespace

Types Types::Parse(const Json& document, const std::string& path) {
  if (!document.is_object()) {
    Bad(path, "expected an object: {\"types\": {\"3\": \"i32\"}, \"fields\": {...}}");
  }
  // The whole top level is checked before anything is read, so the sections below can be walked as
  // objects. Each of the three may be absent, and an empty document gives empty Types.
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (it.key() != "types" && it.key() != "fields" && it.key() != "history") {
      Bad(path, "unknown key " + internal::Quoted(it.key()) +
                    " (a schema holds \"types\", \"fields\" and \"history\")");
    }
    if (!it->is_object()) Bad(PathMember(path, it.key()), "expected an object");
  }
  Types t;
  // Names come before the history that may use them, whatever the order.
  if (auto types = document.find("types"); types != document.end()) {
    ReadCodes(*types, PathMember(path, "types"), true, &t.codes_, &t.byRecordType_);
  }
  if (auto fields = document.find("fields"); fields != document.end()) {
    std::string at = PathMember(path, "fields");
    for (auto type = fields->begin(); type != fields->end(); ++type) {
      std::string typePath = PathMember(at, type.key());
      CheckRecordType(type.key(), typePath);
      if (!type->is_object()) Bad(typePath, "expected an object of field numbers");
      for (auto f = type->begin(); f != type->end(); ++f) {
        // The number comes from the key, so the 0 only fills the place of fieldId. An empty key
        // would leave that 0 standing, and AddField refuses it.
        t.AddField(type.key(), 0, f.key(), *f, PathMember(typePath, f.key()));
      }
    }
  }
  if (auto history = document.find("history"); history != document.end()) {
    t.ReadHistory(*history, PathMember(path, "history"));
  }
  return t;
}

// Repeated keys can be seen only while the text is parsed. A Json handed straight to Parse holds
// one value for each key, so that check has no counterpart there.
Types Types::ParseText(std::string_view text) { return Parse(ParseRefusingDuplicates(text)); }

// An empty key tells the longer form to take the number from fieldId instead of parsing one.
void Types::AddField(const std::string& recordType, uint32_t fieldId, const Json& member,
                     const std::string& path) {
  AddField(recordType, fieldId, "", member, path);
}

// All the checks come before the three writes at the end, so a refused field leaves the names, the
// numbers and the quality field of its record type as they were.
void Types::AddField(const std::string& recordType, uint32_t fieldId, const std::string& key,
                     const Json& member, const std::string& path) {
  CheckRecordType(recordType, path);
  if (!key.empty() && !ParseFieldNumber(key, &fieldId)) {
    Bad(path, internal::Quoted(key) + " is no field number (1 to 65535)");
  }
  if (fieldId == 0 || fieldId > kMaxFieldNumber) {
    Bad(path, std::to_string(fieldId) + " is no field number (1 to 65535)");
  }
  Spec spec = ReadSpec(member, path, true);
  Named& named = fields_[recordType];
  auto given = named.byId.find(fieldId);
  if (given != named.byId.end()) {
    Bad(path, "field " + std::to_string(fieldId) + " of " + internal::Quoted(recordType) +
                  " is given at " + given->second.path + " already");
  }
  // Fields without a name are kept out of byName; otherwise the second unnamed field of a record
  // type would clash with the first.
  if (!spec.name.empty()) {
    auto other = named.byName.find(spec.name);
    if (other != named.byName.end()) {
      Bad(PathMember(path, "name"), internal::Quoted(spec.name) + " names field " +
                                        std::to_string(other->second) + " of " +
                                        internal::Quoted(recordType) + " already");
    }
  }
  // Zero can mean "none yet" because field numbers start at 1. A record type has at most one
  // quality field.
  if (spec.quality && named.qualityField != 0) {
    Bad(PathMember(path, "quality"), "field " + std::to_string(named.qualityField) + " of " +
                                         internal::Quoted(recordType) +
                                         " gives its records' quality already");
  }
  if (!spec.name.empty()) named.byName.emplace(spec.name, fieldId);
  if (spec.quality) named.qualityField = fieldId;
  // Comes last because it moves the spec away, and the lines above still read its name and
  // quality.
  named.byId.emplace(fieldId, std::move(spec));
}

// Resolves names through the fields already added, so it must run after them. Each accepted entry
// adds one History and, at the same index, its path; the two lists must grow together.
void Types::ReadHistory(const Json& object, const std::string& path) {
  for (auto type = object.begin(); type != object.end(); ++type) {
    std::string typePath = PathMember(path, type.key());
    CheckRecordType(type.key(), typePath);
    if (!type->is_object()) Bad(typePath, "expected an object of fields (names or numbers)");
    // Holds resolved numbers, not keys: if "level" names field 7, then {"7": 10, "level": 20}
    // gives one field twice and is refused.
    std::set<uint32_t> seen;
    for (auto f = type->begin(); f != type->end(); ++f) {
      std::string at = PathMember(typePath, f.key());
      uint32_t id = 0;
      // A number is accepted even if "fields" does not mention it. A name has to be declared
      // there, as nothing else gives its number.
      if (!ParseFieldNumber(f.key(), &id)) {
        std::optional<uint32_t> named = FieldNamed(type.key(), f.key());
        if (!named) {
          Bad(at, internal::Quoted(f.key()) + " is no field number (1 to 65535) and names no "
                                              "field of " + internal::Quoted(type.key()) +
                      " in \"fields\"");
        }
        id = *named;
      }
      if (!seen.insert(id).second) {
        Bad(at, "field " + std::to_string(id) + " of " + internal::Quoted(type.key()) +
                    " is given twice");
      }
      History h;
      h.recordType = type.key();
      h.field = f.key();
      h.fieldId = id;
      // The depth is either the member itself, as in {"level": 100}, or its "depth" when the
      // member is an object. The pointer and its path move together, so that the test below serves
      // both forms.
      const Json* depth = &*f;
      std::string depthPath = at;
      if (f->is_object()) {
        for (auto k = f->begin(); k != f->end(); ++k) {
          if (k.key() != "depth" && k.key() != "groups") {
            Bad(at, "unknown key " + internal::Quoted(k.key()) +
                        " (a history takes depth and groups)");
          }
        }
        auto d = f->find("depth");
        if (d == f->end()) Bad(at, "\"depth\" is missing");
        depth = &*d;
        depthPath = PathMember(at, "depth");
        if (auto groups = f->find("groups"); groups != f->end()) {
          std::string groupsPath = PathMember(at, "groups");
          if (!groups->is_array()) Bad(groupsPath, "expected an array of group names");
          std::set<std::string> names;
          for (std::size_t i = 0; i < groups->size(); ++i) {
            std::string g = String((*groups)[i], PathIndex(groupsPath, i));
            if (g.empty() || g.size() > kMaxRecordTypeName) {
              Bad(PathIndex(groupsPath, i), "a group's name is 1 to 32 bytes");
            }
            if (!names.insert(g).second) {
              Bad(PathIndex(groupsPath, i), internal::Quoted(g) + " is given twice");
            }
            h.groups.push_back(g);
          }
        }
      }
      // The type is tested before the value is read, so 100.0 and "100" are refused. An unsigned
      // number above INT64_MAX turns negative in the conversion and fails the lower bound:
      // 18446744073709551615 becomes -1.
      if (!depth->is_number_integer() || depth->get<int64_t>() < 1 ||
          uint64_t(depth->get<int64_t>()) > kMaxHistoryDepth) {
        Bad(depthPath, Shown(*depth) + " is no depth: a history keeps 1 to 16777216 entries");
      }
      h.depth = static_cast<uint32_t>(depth->get<int64_t>());
      history_.push_back(std::move(h));
      historyPaths_.push_back(at);
    }
  }
}

}  // namespace codec
}  // namespace kelvo
