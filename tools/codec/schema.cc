// What a schema says of a field, its checks against a file's record types,
// and the schema written back as JSON.
#include <algorithm>

#include "internal.h"

namespace kelvo {
namespace codec {

using Json = nlohmann::json;

namespace internal {

// Always throws, so callers need no return after it. The path comes first here but last in Error.
void Bad(const std::string& path, const std::string& message) {
  throw Error(Reason::kBadTypes, message, path);
}

// Cuts at 64 bytes of the raw text, before Printable sees it, so a multibyte character may be
// split. A text of 65 bytes shows its first 64 and then "...".
std::string Quoted(const std::string& text) {
  bool cut = text.size() > 64;
  return "\"" + Printable(text.substr(0, 64)) + (cut ? "...\"" : "\"");
}

}  // namespace internal

using internal::Quoted;

// The members that apply to one field, each from the most particular entry
// that gives it: the field's own under "fields", then its type code's under
// the record type in "types", then its type code's for all record types.
struct Types::Merged {
  Kind kind = Kind::kAuto;
  std::optional<double> min, max;
  std::optional<std::string> unit, description;
  std::string name;
  bool quality = false;
  bool any = false;  // something beyond the kind is given
  // Where the winning kind, range and quality were given, so that a complaint points at the entry
  // to change. Each stays empty while no entry gives that member.
  std::string kindPath, rangePath, qualityPath;
};

// Lays the three entries over each other, from the most general to the most particular, member by
// member. If the type code gives kind i32 and min 0 and the field gives only max 10, the result
// has all three.
Types::Merged Types::Merge(std::string_view recordType, uint32_t fieldId,
                           uint32_t typeCode) const {
  const Spec* layers[3] = {nullptr, nullptr, nullptr};
  if (auto c = codes_.find(typeCode); c != codes_.end()) layers[0] = &c->second;
  if (auto t = byRecordType_.find(recordType); t != byRecordType_.end()) {
    if (auto c = t->second.find(typeCode); c != t->second.end()) layers[1] = &c->second;
  }
  if (auto t = fields_.find(recordType); t != fields_.end()) {
    if (auto f = t->second.byId.find(fieldId); f != t->second.byId.end()) layers[2] = &f->second;
  }
  Merged m;
  for (const Spec* s : layers) {
    if (s == nullptr) continue;
    if (s->kind) {
      m.kind = *s->kind;
      m.kindPath = s->path;
    }
    if (s->min) m.min = s->min;
    if (s->max) m.max = s->max;
    // One path serves both bounds: when min and max come from different entries, it names the more
    // particular of them.
    if (s->min || s->max) m.rangePath = s->path;
    if (s->unit) m.unit = s->unit;
    if (s->description) m.description = s->description;
    if (!s->name.empty()) m.name = s->name;
    // Quality can only be switched on: a more particular entry without it does not undo a general
    // one.
    if (s->quality) {
      m.quality = true;
      m.qualityPath = PathMember(s->path, "quality");
    }
  }
  // The kind is left out on purpose of the count: an entry that gives only a kind makes Meta
  // return nothing.
  m.any = m.min || m.max || m.unit || m.description || !m.name.empty() || m.quality;
  return m;
}

bool Types::empty() const {
  return codes_.empty() && byRecordType_.empty() && fields_.empty() && history_.empty();
}

// Follows Merge without the field's own entry, for callers that have no field number.
Kind Types::KindOf(std::string_view recordType, uint32_t typeCode) const {
  auto type = byRecordType_.find(recordType);
  if (type != byRecordType_.end()) {
    auto code = type->second.find(typeCode);
    // An entry under the record type may give only a unit or a range; its missing kind then falls
    // through to the entry for all record types.
    if (code != type->second.end() && code->second.kind) return *code->second.kind;
  }
  auto code = codes_.find(typeCode);
  return code == codes_.end() ? Kind::kAuto : code->second.kind.value_or(Kind::kAuto);
}

Kind Types::KindOf(std::string_view recordType, uint32_t fieldId, uint32_t typeCode) const {
  return Merge(recordType, fieldId, typeCode).kind;
}

namespace {

std::string FieldOf(uint32_t fieldId, std::string_view recordType) {
  return "field " + std::to_string(fieldId) + " of " + Quoted(std::string(recordType));
}

// Of the kinds without a fixed size, only bool and text can fail KindFits, and only at size 0,
// hence "at least 1 byte". An i32 field of 8 bytes reads "i32, which needs 4 bytes; it has 8".
std::string NeedsText(Kind kind, uint32_t size) {
  uint32_t need = KindSize(kind);
  return std::string(KindName(kind)) + ", which needs " +
         (need ? std::to_string(need) + " bytes" : std::string("at least 1 byte")) +
         "; it has " + std::to_string(size);
}

// Whether a field of this kind and size holds integers (a quality) or
// numbers (a range), reading without a kind as convention 1 does.
bool HoldsIntegers(Kind kind, uint32_t fieldId, uint32_t size) {
  FieldFormat f;
  f.id = fieldId;
  f.size = size;
  f.kind = kind;
  return internal::TakesIntegers(f);
}

}  // namespace

// Throws when the merged kind cannot hold the size. Auto fits every size, so a mismatch means that
// some entry gave the kind and m.kindPath is set.
FieldFormat Types::Format(std::string_view recordType, uint32_t fieldId, uint32_t typeCode,
                          uint32_t size) const {
  Merged m = Merge(recordType, fieldId, typeCode);
  FieldFormat format;
  format.id = fieldId;
  format.size = size;
  format.kind = m.kind;
  format.min = m.min;
  format.max = m.max;
  if (!KindFits(m.kind, size)) {
    throw Error(Reason::kKindMismatch,
                "makes " + FieldOf(fieldId, recordType) + " (type code " +
                    std::to_string(typeCode) + ") " + NeedsText(m.kind, size),
                m.kindPath);
  }
  return format;
}

std::optional<FieldMeta> Types::Meta(std::string_view recordType, uint32_t fieldId,
                                     uint32_t typeCode) const {
  Merged m = Merge(recordType, fieldId, typeCode);
  if (!m.any) return std::nullopt;
  FieldMeta meta;
  meta.name = m.name;
  meta.unit = m.unit.value_or("");
  meta.description = m.description.value_or("");
  meta.min = m.min;
  meta.max = m.max;
  meta.quality = m.quality;
  return meta;
}

std::optional<uint32_t> Types::FieldNamed(std::string_view recordType,
                                          std::string_view name) const {
  auto type = fields_.find(recordType);
  if (type == fields_.end()) return std::nullopt;
  auto f = type->second.byName.find(name);
  if (f == type->second.byName.end()) return std::nullopt;
  return f->second;
}

std::map<uint32_t, std::string> Types::NamesOf(std::string_view recordType) const {
  std::map<uint32_t, std::string> names;
  auto type = fields_.find(recordType);
  if (type == fields_.end()) return names;
  // Turns name-to-number into number-to-name; emplace keeps the first name met if two share a
  // number.
  for (const auto& n : type->second.byName) names.emplace(n.second, n.first);
  return names;
}

// Gathers problems rather than throwing at the first. Names and fields the file lacks are
// warnings; kinds, ranges and qualities that clash with a field are errors. They are kept in the
// order found up to `limit`, and the rest are only counted: with limit 2 and five problems, two
// are returned and *left becomes 3.
std::vector<Types::Problem> Types::Check(const std::vector<FileType>& types, std::size_t limit,
                                         uint64_t* left) const {
  std::vector<Problem> problems;
  uint64_t more = 0;
  auto add = [&](bool warning, const std::string& path, const std::string& message) {
    if (problems.size() < limit) {
      problems.push_back(Problem{warning, path, message});
    } else {
      ++more;
    }
  };
  // The first type of each name, as lookups find it, with its field
  // numbers sorted: a schema and a file may both be large.
  std::map<std::string, const FileType*, std::less<>> byName;
  // Keyed by the address of elements of `types`, which must not move during the call.
  std::map<const FileType*, std::vector<uint32_t>> ids;
  for (const FileType& t : types) {
    // A repeated name is skipped whole, so its later types are not checked at all.
    if (!byName.emplace(t.name, &t).second) continue;
    std::vector<uint32_t>& sorted = ids[&t];
    for (const FileField& f : t.fields) sorted.push_back(f.id);
    std::sort(sorted.begin(), sorted.end());
  }
  // Takes only types reached through byName, whose numbers were gathered above; for another,
  // ids[&t] would add an empty list and every field would seem absent.
  auto has = [&ids](const FileType& t, uint32_t id) {
    const std::vector<uint32_t>& sorted = ids[&t];
    return std::binary_search(sorted.begin(), sorted.end(), id);
  };
  for (const auto& t : byRecordType_) {
    if (!byName.count(t.first)) {
      add(true, PathMember("types", t.first),
          "the file has no record type " + Quoted(t.first));
    }
  }
  for (const auto& t : fields_) {
    auto found = byName.find(t.first);
    if (found == byName.end()) {
      add(true, PathMember("fields", t.first),
          "the file has no record type " + Quoted(t.first));
      continue;
    }
    for (const auto& f : t.second.byId) {
      if (!has(*found->second, f.first)) {
        add(true, f.second.path, "record type " + Quoted(t.first) + " has no field " +
                                     std::to_string(f.first));
      }
    }
  }
  for (std::size_t i = 0; i < history_.size(); ++i) {
    // historyPaths_ runs parallel to history_: the same index must mean the same entry in both.
    const History& h = history_[i];
    auto found = byName.find(h.recordType);
    const uint32_t id = h.fieldId;
    if (found == byName.end()) {
      add(true, historyPaths_[i], "the file has no record type " + Quoted(h.recordType));
    } else if (!has(*found->second, id)) {
      add(true, historyPaths_[i], "record type " + Quoted(h.recordType) + " has no field " +
                                      std::to_string(id));
    }
  }
  for (const auto& entry : byName) {
    const FileType& t = *entry.second;
    for (const FileField& f : t.fields) {
      Merged m = Merge(t.name, f.id, f.typeCode);
      if (!KindFits(m.kind, f.size)) {
        add(false, m.kindPath, "makes " + FieldOf(f.id, t.name) + " (type code " +
                                   std::to_string(f.typeCode) + ") " + NeedsText(m.kind, f.size));
        // Range and quality are judged by kind and size together, so they wait until the two
        // agree.
        continue;
      }
      bool integers = HoldsIntegers(m.kind, f.id, f.size);
      // An f32 field may have a range but cannot be a quality. Under auto, IsNumeric is false, so
      // HoldsIntegers alone decides both.
      if ((m.min || m.max) && !integers && !IsNumeric(m.kind)) {
        add(false, m.rangePath, "gives a range to " + FieldOf(f.id, t.name) +
                                    ", which holds no number");
      }
      if (m.quality && !integers) {
        add(false, m.qualityPath, "marks " + FieldOf(f.id, t.name) +
                                      " as its record's quality, but it holds no integer");
      }
    }
  }
  if (left) *left = more;
  return problems;
}

namespace {

Json SpecJson(const Types::Spec& s) {
  // An entry with nothing but a kind is written in short form, as "i32" instead of an object. A
  // member added to Spec must join this test, or it would be dropped whenever it stands beside a
  // kind alone.
  if (s.kind && !s.unit && !s.description && !s.min && !s.max && s.name.empty() &&
      !s.quality) {
    return KindName(*s.kind);
  }
  Json j = Json::object();
  if (s.kind) j["kind"] = KindName(*s.kind);
  if (!s.name.empty()) j["name"] = s.name;
  // By default, dump in nlohmann::json throws on a string that is not valid UTF-8.
  if (s.unit) j["unit"] = internal::ValidUtf8(*s.unit);
  if (s.description) j["description"] = internal::ValidUtf8(*s.description);
  if (s.min) j["min"] = *s.min;
  if (s.max) j["max"] = *s.max;
  if (s.quality) j["quality"] = true;
  return j;
}

}  // namespace

// "types" is written even when empty, while "fields" and "history" appear only with content.
// Entries by type code and by record type share the one "types" object, and numbers become decimal
// strings because JSON keys are strings.
Json Types::ToJson() const {
  Json types = Json::object();
  for (const auto& c : codes_) types[std::to_string(c.first)] = SpecJson(c.second);
  for (const auto& t : byRecordType_) {
    Json codes = Json::object();
    for (const auto& c : t.second) codes[std::to_string(c.first)] = SpecJson(c.second);
    types[internal::ValidUtf8(t.first)] = codes;
  }
  Json out = {{"types", types}};
  if (!fields_.empty()) {
    Json fields = Json::object();
    for (const auto& t : fields_) {
      Json byId = Json::object();
      for (const auto& f : t.second.byId) byId[std::to_string(f.first)] = SpecJson(f.second);
      fields[internal::ValidUtf8(t.first)] = byId;
    }
    out["fields"] = fields;
  }
  if (!history_.empty()) {
    Json history = Json::object();
    for (const History& h : history_) {
      // Without groups the entry is the bare depth, such as 3; with them it becomes an object
      // holding "depth" and "groups".
      Json entry = h.depth;
      if (!h.groups.empty()) entry = {{"depth", h.depth}, {"groups", h.groups}};
      // The first index creates the record type's object when it is missing, so several fields of
      // one record type gather under it.
      history[internal::ValidUtf8(h.recordType)][h.field] = entry;
    }
    out["history"] = history;
  }
  return out;
}

}  // namespace codec
}  // namespace kelvo
