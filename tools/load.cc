// kelvo load: a database built from JSON, through the library's own build
// calls, so that the file is one the library wrote. It reads what
// `kelvo dump --json --saved` writes, byte for byte, and JSON written by
// hand (see README.md and examples/plant.json).
//
// How a dump is replayed exactly. A record's body length is its type's
// record size when it was made, and build-mode writes of field 1 or 2 add
// an index entry each, keyed by the caller's data. So:
// - every type is first defined with all its fields at 0 bytes; a record
//   is made while one field of its type other than 1 and 2, the carrier,
//   is as long as the record's body, and the body is written through it;
// - index entries are then added in the order the file stores them, by
//   writes of 0 bytes to fields 1 and 2 (still 0 bytes long, so they fit
//   every record), which change no byte; the indexes sort ties in order of
//   addition, so the stored order comes back;
// - a type whose only fields are 1 and 2 has no carrier: its records' bytes
//   are written through fields 1 and 2 by the write that adds one of the
//   record's own entries, keyed so that entry and bytes both come out;
// - last, every field gets its final size again. A type block depends only
//   on its final fields, so it comes out as it was.
//
// Contents, in order:
//   JSON helpers       paths for messages, numbers, hex, names, handles
//   the model          types, records, groups, index entries as read
//   reading            types, records (with their field values), groups,
//                      index entries, group information
//   planning           how a record of a type without a carrier is written
//   Builder            the library calls, in the order above
//   StreamingReader    the JSON read with records and entries one at a time
//   RunLoad
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>

#include "commands.h"
#include "core/layout.h"
#include "kelvo/kelvo.h"

namespace kelvo_tool {

namespace {

using Json = nlohmann::json;
using kelvo::kFieldId;
using kelvo::kFieldName;
using kelvo::kMaxNameLength;

// A fault in the input, at a JSON path such as groups[2].records[5].
struct LoadError {
  std::string path, message;
};

[[noreturn]] void Throw(const std::string& path, const std::string& message) {
  throw LoadError{path, message};
}

std::string Index(const std::string& path, std::size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

std::string Member(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

const Json* Find(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

const Json& Require(const Json& object, const char* key, const std::string& path) {
  const Json* j = Find(object, key);
  if (j == nullptr) Throw(path, std::string("\"") + key + "\" is missing");
  return *j;
}

void RequireObject(const Json& j, const std::string& path) {
  if (!j.is_object()) Throw(path, "expected an object");
}

const Json& RequireArray(const Json& object, const char* key, const std::string& path,
                         bool optional = false) {
  static const Json empty = Json::array();
  const Json* j = Find(object, key);
  if (j == nullptr) {
    if (optional) return empty;
    Throw(path, std::string("\"") + key + "\" is missing");
  }
  if (!j->is_array()) Throw(Member(path, key), "expected an array");
  return *j;
}

// An integer within [lo, hi], given as a JSON number.
int64_t Integer(const Json& j, const std::string& path, int64_t lo, int64_t hi) {
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v <= uint64_t(hi) && int64_t(v) >= lo) return int64_t(v);
    Throw(path, std::to_string(v) + " is out of range (" + std::to_string(lo) + " to " +
                    std::to_string(hi) + ")");
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if (v >= lo && v <= hi) return v;
    Throw(path, std::to_string(v) + " is out of range (" + std::to_string(lo) + " to " +
                    std::to_string(hi) + ")");
  }
  Throw(path, "expected an integer");
}

uint32_t U32(const Json& j, const std::string& path, int64_t lo = 0) {
  return static_cast<uint32_t>(Integer(j, path, lo, UINT32_MAX));
}

std::vector<uint8_t> Hex(const Json& j, const std::string& path) {
  if (!j.is_string()) Throw(path, "expected hex bytes as a string");
  std::vector<uint8_t> bytes;
  std::string error;
  if (!EncodeValue(j.get<std::string>(), ValueKind::kHex, UINT32_MAX, &bytes, &error)) {
    Throw(path, error);
  }
  return bytes;
}

// A name: "<key>Hex" holds its exact bytes when the dump had to escape
// some; otherwise "<key>" is taken as it stands.
std::string Name(const Json& object, const std::string& key, const std::string& path,
                 bool required = true) {
  std::string hexKey = key + "Hex";
  std::string name;
  if (const Json* hex = Find(object, hexKey.c_str())) {
    std::vector<uint8_t> bytes = Hex(*hex, Member(path, hexKey));
    name.assign(bytes.begin(), bytes.end());
  } else if (const Json* text = Find(object, key.c_str())) {
    if (!text->is_string()) Throw(Member(path, key), "expected a string");
    name = text->get<std::string>();
  } else if (required) {
    Throw(path, "\"" + key + "\" is missing");
  }
  if (name.size() > kMaxNameLength) {
    Throw(Member(path, key), "\"" + Printable(name) + "\" is " + std::to_string(name.size()) +
                                 " characters long (at most 32)");
  }
  if (name.find('\0') != std::string::npos) Throw(Member(path, key), "holds a zero byte");
  return name;
}

RecordHandle ParseHandle(const Json& j, const std::string& path) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (s.empty() || *end != 0 || v > UINT32_MAX) Throw(path, "\"" + s + "\" is no handle");
    return static_cast<RecordHandle>(v);
  }
  return U32(j, path);
}

struct Field {
  uint32_t id, type, size, offset = 0;
};

struct Type {
  std::string name;
  std::vector<Field> fields;  // ascending ids
  std::map<uint32_t, std::size_t> byId;
  uint32_t recordSize = 0;
  int carrierAt = -1;  // in `fields`: the first other than 1 and 2
  const Field* carrier() const { return carrierAt < 0 ? nullptr : &fields[carrierAt]; }
  const Field* Get(uint32_t id) const {
    auto it = byId.find(id);
    return it == byId.end() ? nullptr : &fields[it->second];
  }
};

struct Record {
  std::size_t type;  // into types
  std::vector<uint8_t> body;
  bool hasName = false, hasId = false;  // fields 2 and 1 were given
  std::string path;
  // A type without a carrier: how the body splits into fields 1 and 2,
  // and which of the record's entries writes each.
  uint32_t size1 = 0, size2 = 0;
  std::size_t nameWriter = SIZE_MAX, idWriter = SIZE_MAX;
};

struct Group {
  std::string name;
  std::vector<Record> records;
};

struct NameEntry {
  std::string key;
  RecordHandle handle;
  std::string path;
};

struct IdEntry {
  uint32_t id;
  RecordHandle handle;
  std::string path;
};

struct Info {
  int32_t id, data;
  std::string name, text, path;
};

struct Database {
  std::vector<std::vector<Record>> recordsOf;  // by group, as they stream in
  // Records that came before the types (keys sorted, as some tools write
  // them): kept as JSON until the types are known.
  struct Pending {
    std::size_t group, record;
    Json json;
  };
  std::vector<Pending> pending;
  bool typesRead = false, namesGiven = false, idsGiven = false;
  std::string name;
  std::vector<Type> types;
  std::map<std::string, std::size_t> typeByName;  // by the name as the JSON gives it
  std::vector<Group> groups;
  std::vector<NameEntry> names;
  std::vector<IdEntry> ids;
  std::vector<Info> info;
};

void ReadType(const Json& j, const std::string& path, Database* db) {
  RequireObject(j, path);
  Type type;
  type.name = Name(j, "name", path);
  for (const Type& t : db->types) {
    if (t.name == type.name) Throw(Member(path, "name"), "a second type of this name");
  }
  const Json& fields = RequireArray(j, "fields", path, true);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string at = Index(Member(path, "fields"), i);
    RequireObject(fields[i], at);
    Field f;
    f.id = static_cast<uint32_t>(Integer(Require(fields[i], "id", at), Member(at, "id"), 1,
                                         kelvo::kMaxFieldId));
    const Json* code = Find(fields[i], "type");
    f.type = code ? U32(*code, Member(at, "type"), INT32_MIN) : 0;
    f.size = U32(Require(fields[i], "size", at), Member(at, "size"));
    if (type.byId.count(f.id)) Throw(Member(at, "id"), "field " + std::to_string(f.id) +
                                                           " is defined twice");
    type.byId[f.id] = 0;
    type.fields.push_back(f);
  }
  std::sort(type.fields.begin(), type.fields.end(),
            [](const Field& a, const Field& b) { return a.id < b.id; });
  uint64_t running = 0;
  for (std::size_t i = 0; i < type.fields.size(); ++i) {
    Field& f = type.fields[i];
    type.byId[f.id] = i;
    f.offset = static_cast<uint32_t>(running);
    running += f.size;
    if (running > UINT32_MAX) Throw(Member(path, "fields"), "the fields pass 4 GB");
    if (type.carrierAt < 0 && f.id != kFieldId && f.id != kFieldName) {
      type.carrierAt = static_cast<int>(i);
    }
  }
  type.recordSize = static_cast<uint32_t>(running);
  // What a dump states beside the fields must agree with them: it does
  // for every type the library builds.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Json* offset = Find(fields[i], "offset");
    const Field* f = type.Get(fields[i]["id"].get<uint32_t>());
    if (offset && U32(*offset, "") != f->offset) {
      Throw(Member(Index(Member(path, "fields"), i), "offset"),
            "is " + offset->dump() + ", the fields before it put it at " +
                std::to_string(f->offset));
    }
  }
  if (const Json* size = Find(j, "recordSize")) {
    if (U32(*size, Member(path, "recordSize")) != type.recordSize) {
      Throw(Member(path, "recordSize"), "is " + size->dump() + ", the fields add up to " +
                                            std::to_string(type.recordSize));
    }
  }
  uint32_t top = type.fields.empty() ? 0 : type.fields.back().id;
  if (const Json* count = Find(j, "fieldCount")) {
    if (U32(*count, Member(path, "fieldCount")) != top) {
      Throw(Member(path, "fieldCount"),
            "is " + count->dump() + ", but the highest field is " + std::to_string(top) +
                " (a type has a slot for each id up to its highest field)");
    }
  }
  const Json& shown = j.contains("name") ? j["name"] : Json(type.name);
  db->typeByName[shown.is_string() ? shown.get<std::string>() : type.name] = db->types.size();
  db->types.push_back(std::move(type));
}

// The bytes for one field value: hex, a number or a text, as `kelvo set`
// takes them.
std::vector<uint8_t> FieldValue(const Json& value, const Field& field, const std::string& path) {
  std::vector<uint8_t> bytes;
  std::string error;
  bool ok;
  if (value.is_object()) {
    if (const Json* hex = Find(value, "hex")) {
      ok = EncodeValue(hex->is_string() ? hex->get<std::string>() : "?", ValueKind::kHex,
                       field.size, &bytes, &error);
    } else if (const Json* number = Find(value, "number")) {
      return FieldValue(*number, field, path);
    } else if (const Json* text = Find(value, "text")) {
      return FieldValue(*text, field, path);
    } else {
      Throw(path, "expected \"hex\", \"number\" or \"text\"");
    }
  } else if (value.is_number_integer() || value.is_number_unsigned()) {
    ok = EncodeValue(value.dump(), ValueKind::kNumber, field.size, &bytes, &error);
  } else if (value.is_string()) {
    ok = EncodeValue(value.get<std::string>(), ValueKind::kText, field.size, &bytes, &error);
  } else {
    Throw(path, "expected a number, a text or {\"hex\": ...}");
  }
  if (!ok) Throw(path, error);
  return bytes;
}

void PutField(Record* record, const Type& type, uint32_t id, const Json& value,
              const std::string& path, std::set<uint32_t>* given) {
  const Field* f = type.Get(id);
  if (f == nullptr) {
    Throw(path, "type \"" + Printable(type.name) + "\" has no field " + std::to_string(id));
  }
  if (!given->insert(id).second) Throw(path, "field " + std::to_string(id) + " is given twice");
  if (uint64_t(f->offset) + f->size > record->body.size()) {
    Throw(path, "field " + std::to_string(id) + " lies beyond the record's " +
                    std::to_string(record->body.size()) + "-byte body");
  }
  std::vector<uint8_t> bytes = FieldValue(value, *f, path);
  std::copy(bytes.begin(), bytes.end(), record->body.begin() + f->offset);
  if (id == kFieldName) record->hasName = true;
  if (id == kFieldId) record->hasId = true;
}

void ReadRecord(const Json& j, const std::string& path, uint32_t handle, Database* db,
                Record* record) {
  RequireObject(j, path);
  record->path = path;
  const Json& typeName = Require(j, "type", path);
  if (!typeName.is_string()) Throw(Member(path, "type"), "expected a type's name");
  auto found = db->typeByName.find(typeName.get<std::string>());
  if (found == db->typeByName.end()) {
    Throw(Member(path, "type"), "no type \"" + typeName.get<std::string>() + "\" in \"types\"");
  }
  record->type = found->second;
  const Type& type = db->types[record->type];
  if (const Json* h = Find(j, "handle")) {
    if (ParseHandle(*h, Member(path, "handle")) != handle) {
      Throw(Member(path, "handle"), h->dump() + " is not this record's place: records get "
                                        "their handles in the order given (" +
                                        HandleHex(handle) + ")");
    }
  }
  uint32_t size = type.recordSize;
  if (const Json* s = Find(j, "size")) size = U32(*s, Member(path, "size"));
  record->body.assign(size, 0);

  std::set<uint32_t> given;
  uint64_t end = 0;  // of the last field given
  if (const Json* fields = Find(j, "fields")) {
    std::string at = Member(path, "fields");
    if (fields->is_array()) {
      for (std::size_t i = 0; i < fields->size(); ++i) {
        std::string fieldPath = Index(at, i);
        const Json& f = (*fields)[i];
        RequireObject(f, fieldPath);
        if (Find(f, "unreadable")) Throw(fieldPath, "the dump could not read this field");
        uint32_t id = U32(Require(f, "id", fieldPath), Member(fieldPath, "id"));
        PutField(record, type, id, f, fieldPath, &given);
      }
    } else if (fields->is_object()) {
      for (auto it = fields->begin(); it != fields->end(); ++it) {
        std::string fieldPath = at + "[\"" + it.key() + "\"]";
        char* stop = nullptr;
        unsigned long id = std::strtoul(it.key().c_str(), &stop, 10);
        if (it.key().empty() || *stop != 0 || id == 0 || id > kelvo::kMaxFieldId) {
          Throw(fieldPath, "\"" + it.key() + "\" is no field number (1 to 65535)");
        }
        PutField(record, type, static_cast<uint32_t>(id), it.value(), fieldPath, &given);
      }
    } else {
      Throw(at, "expected an array of fields or an object by field number");
    }
  }
  // The readable forms of fields 1, 2 and 6, where the fields do not give them.
  const std::pair<const char*, uint32_t> shortcuts[] = {
      {"id", kFieldId}, {"name", kFieldName}, {"class", kelvo::kFieldClass}};
  for (const auto& s : shortcuts) {
    const Json* value = Find(j, s.first);
    if (value && !given.count(s.second)) {
      PutField(record, type, s.second, *value, Member(path, s.first), &given);
    }
  }
  for (uint32_t id : given) {
    const Field* f = type.Get(id);
    if (f->size) end = std::max<uint64_t>(end, uint64_t(f->offset) + f->size);
  }
  if (const Json* rest = Find(j, "rest")) {
    // Where the dump's "rest" starts: after the last field that fits.
    uint64_t from = 0;
    for (const Field& f : type.fields) {
      if (uint64_t(f.offset) + f.size <= size) from = std::max<uint64_t>(from, f.offset + f.size);
    }
    std::vector<uint8_t> bytes = Hex(*rest, Member(path, "rest"));
    if (from + bytes.size() != size || end > from) {
      Throw(Member(path, "rest"), std::to_string(bytes.size()) + " bytes do not end the " +
                                      std::to_string(size) + "-byte body after its fields");
    }
    std::copy(bytes.begin(), bytes.end(), record->body.begin() + from);
  }
}

void ReadGroups(const Json& root, Database* db) {
  const Json& groups = RequireArray(root, "groups", "", true);
  std::set<std::string> names;
  db->recordsOf.resize(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::string path = Index("groups", g);
    RequireObject(groups[g], path);
    Group group;
    group.name = Name(groups[g], "name", path);
    if (!names.insert(group.name).second) {
      Throw(Member(path, "name"), "a second group named \"" + Printable(group.name) + "\"");
    }
    if (g + 1 > kelvo::kMaxGroups) Throw(path, "a database holds at most 65535 groups");
    RequireArray(groups[g], "records", path);
    group.records.swap(db->recordsOf[g]);
    if (group.records.empty()) {
      Throw(Member(path, "records"), "a group comes into being with its first record; "
                                     "one without records cannot be made");
    }
    db->groups.push_back(std::move(group));
  }
}

// One record of groups[g], as it streams in.
void ReadStreamedRecord(Json&& j, std::size_t g, std::size_t r, Database* db) {
  std::string path = Index(Member(Index("groups", g), "records"), r);
  if (!db->typesRead) {
    db->pending.push_back({g, r, std::move(j)});
    return;
  }
  if (r + 1 > kelvo::kMaxRecordsPerGroup) {
    Throw(path, "a group holds at most 65535 records");
  }
  if (db->recordsOf.size() <= g) db->recordsOf.resize(g + 1);
  db->recordsOf[g].emplace_back();
  ReadRecord(j, path, kelvo::MakeHandle(uint32_t(r + 1), uint32_t(g + 1)), db,
             &db->recordsOf[g].back());
}

Record* RecordOf(Database* db, RecordHandle h) {
  uint32_t g = kelvo::HandleGroup(h), r = kelvo::HandleRecord(h);
  if (g == 0 || r == 0 || g > db->groups.size() || r > db->groups[g - 1].records.size()) {
    return nullptr;
  }
  return &db->groups[g - 1].records[r - 1];
}

std::string KeyOfName(const Record& record, const Type& type) {
  const Field* f = type.Get(kFieldName);
  const char* p = reinterpret_cast<const char*>(record.body.data() + f->offset);
  return std::string(p, std::find(p, p + f->size, '\0'));
}

uint32_t KeyOfId(const Record& record, const Type& type) {
  const Field* f = type.Get(kFieldId);
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4 && i < f->size; ++i) {
    v |= uint32_t(record.body[f->offset + i]) << (8 * i);
  }
  return v;
}

void ReadNameEntry(const Json& j, std::size_t i, Database* db) {
  std::string path = Index("nameIndex", i);
  RequireObject(j, path);
  NameEntry e;
  if (const Json* hex = Find(j, "keyHex")) {
    std::vector<uint8_t> bytes = Hex(*hex, Member(path, "keyHex"));
    e.key.assign(bytes.begin(), bytes.end());
  } else {
    const Json& key = Require(j, "key", path);
    if (!key.is_string()) Throw(Member(path, "key"), "expected a string");
    e.key = key.get<std::string>();
  }
  if (e.key.find('\0') != std::string::npos) Throw(Member(path, "key"), "holds a zero byte");
  e.handle = ParseHandle(Require(j, "handle", path), Member(path, "handle"));
  e.path = path;
  db->names.push_back(std::move(e));
}

void ReadIdEntry(const Json& j, std::size_t i, Database* db) {
  std::string path = Index("idIndex", i);
  RequireObject(j, path);
  IdEntry e;
  e.id = U32(Require(j, "id", path), Member(path, "id"));
  e.handle = ParseHandle(Require(j, "handle", path), Member(path, "handle"));
  e.path = path;
  db->ids.push_back(std::move(e));
}

void ReadIndexes(Database* db) {
  // Without the stored indexes, every record named or given an ID gets the
  // entry that writing that field gives it.
  if (!db->namesGiven) {
    for (std::size_t g = 0; g < db->groups.size(); ++g) {
      for (std::size_t r = 0; r < db->groups[g].records.size(); ++r) {
        const Record& rec = db->groups[g].records[r];
        if (!rec.hasName) continue;
        db->names.push_back({KeyOfName(rec, db->types[rec.type]),
                             kelvo::MakeHandle(uint32_t(r + 1), uint32_t(g + 1)), rec.path});
      }
    }
  }
  if (!db->idsGiven) {
    for (std::size_t g = 0; g < db->groups.size(); ++g) {
      for (std::size_t r = 0; r < db->groups[g].records.size(); ++r) {
        const Record& rec = db->groups[g].records[r];
        if (!rec.hasId) continue;
        db->ids.push_back({KeyOfId(rec, db->types[rec.type]),
                           kelvo::MakeHandle(uint32_t(r + 1), uint32_t(g + 1)), rec.path});
      }
    }
  }
  for (const NameEntry& e : db->names) {
    Record* r = RecordOf(db, e.handle);
    if (r == nullptr) Throw(e.path, HandleHex(e.handle) + " names no record");
    if (!db->types[r->type].Get(kFieldName)) {
      Throw(e.path, "record " + HandleHex(e.handle) + " has no field 2 to be named by");
    }
  }
  for (const IdEntry& e : db->ids) {
    Record* r = RecordOf(db, e.handle);
    if (r == nullptr) Throw(e.path, HandleHex(e.handle) + " names no record");
    if (!db->types[r->type].Get(kFieldId)) {
      Throw(e.path, "record " + HandleHex(e.handle) + " has no field 1 to hold an ID");
    }
  }
}

void ReadInfo(const Json& root, Database* db) {
  const Json& info = RequireArray(root, "groupInfo", "", true);
  for (std::size_t i = 0; i < info.size(); ++i) {
    std::string path = Index("groupInfo", i);
    RequireObject(info[i], path);
    Info e;
    e.id = int32_t(Integer(Require(info[i], "id", path), Member(path, "id"), INT32_MIN,
                           UINT32_MAX));
    e.name = Name(info[i], "name", path);
    e.text = Name(info[i], "text", path, false);
    const Json* data = Find(info[i], "data");
    e.data = data ? int32_t(Integer(*data, Member(path, "data"), INT32_MIN, UINT32_MAX)) : 0;
    e.path = path;
    db->info.push_back(e);
  }
}

std::size_t LastNonZero(const std::vector<uint8_t>& b, std::size_t from, std::size_t to) {
  while (to > from && b[to - 1] == 0) --to;
  return to - from;  // bytes from `from` up to the last that is not zero
}

// The entries of each record, records numbered in group order: one flat
// list, record n's entries at list[start[n]] up to list[start[n + 1]].
struct EntriesByRecord {
  std::vector<std::size_t> start, list;
  template <typename Entries, typename Number>
  EntriesByRecord(std::size_t records, const Entries& entries, Number number)
      : start(records + 1, 0), list(entries.size()) {
    for (const auto& e : entries) ++start[number(e.handle) + 1];
    for (std::size_t n = 0; n < records; ++n) start[n + 1] += start[n];
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < entries.size(); ++i) list[next[number(entries[i].handle)]++] = i;
  }
  std::vector<std::size_t> Of(std::size_t n) const {
    return std::vector<std::size_t>(list.begin() + start[n], list.begin() + start[n + 1]);
  }
};

// For a type without a carrier: a split of the body between fields 1 and 2
// whose bytes the record's own entries can write, one entry per field.
void PlanCarrierless(Database* db) {
  std::size_t total = 0;
  for (const Group& g : db->groups) total += g.records.size();
  // Record numbers by group, so that each entry finds its record at once.
  std::vector<std::size_t> firstOfGroup;
  for (std::size_t g = 0, n = 0; g < db->groups.size(); n += db->groups[g++].records.size()) {
    firstOfGroup.push_back(n);
  }
  auto number = [&](RecordHandle h) {
    return firstOfGroup[kelvo::HandleGroup(h) - 1] + kelvo::HandleRecord(h) - 1;
  };
  EntriesByRecord nameEntries(total, db->names, number), idEntries(total, db->ids, number);
  std::size_t n = 0;
  for (Group& group : db->groups) {
    for (Record& rec : group.records) {
      std::size_t ordinal = n++;
      const Type& type = db->types[rec.type];
      if (type.carrier()) continue;
      const std::vector<std::size_t> names = nameEntries.Of(ordinal);
      const std::vector<std::size_t> ids = idEntries.Of(ordinal);
      const Field* f1 = type.Get(kFieldId);
      const Field* f2 = type.Get(kFieldName);
      uint32_t size = static_cast<uint32_t>(rec.body.size());
      if (size > 0 && !f1 && !f2) {
        Throw(rec.path, "a record of a type without fields has no body");
      }
      std::vector<uint32_t> splits;  // bytes of field 1
      if (!f2) splits = {size};
      else if (!f1) splits = {0};
      else splits = {std::min(f1->size, size), 0, size};
      bool planned = false;
      for (uint32_t s1 : splits) {
        std::size_t need1 = LastNonZero(rec.body, 0, s1);
        std::size_t need2 = LastNonZero(rec.body, s1, size);
        std::size_t writer1 = SIZE_MAX, writer2 = SIZE_MAX;
        if (need1) {
          for (std::size_t e : ids) {
            uint32_t id = db->ids[e].id;
            bool fits = true;
            for (std::size_t p = 0; p < need1 && p < 4; ++p) {
              fits = fits && rec.body[p] == uint8_t(id >> (8 * p));
            }
            if (fits) writer1 = e;
          }
          if (writer1 == SIZE_MAX) continue;
        }
        if (need2) {
          for (std::size_t e : names) {
            const std::string& key = db->names[e].key;
            bool fits = need2 <= key.size() || rec.body[s1 + key.size()] == 0;
            for (std::size_t p = 0; fits && p < need2 && p < key.size(); ++p) {
              fits = rec.body[s1 + p] == uint8_t(key[p]);
            }
            if (fits) writer2 = e;
          }
          if (writer2 == SIZE_MAX) continue;
        }
        rec.size1 = s1;
        rec.size2 = size - s1;
        rec.idWriter = writer1;
        rec.nameWriter = writer2;
        planned = true;
        break;
      }
      if (!planned) {
        Throw(rec.path, "its bytes cannot be rebuilt: a type whose only fields are 1 and 2 "
                        "is written through them, and no index entry of this record gives "
                        "these bytes");
      }
    }
  }
}

// The database, built through the library and saved.
class Builder {
 public:
  Builder(const Database& db, DBHandle handle) : db_(db), h_(handle) {
    sizes_.resize(db.types.size());
  }

  void Types() {
    for (std::size_t t = 0; t < db_.types.size(); ++t) {
      const Type& type = db_.types[t];
      if (type.fields.empty()) {
        Kelvo_CreateField(h_, type.name.c_str(), 0, 0, 0);  // 0, but the type is made
        continue;
      }
      for (const Field& f : type.fields) {
        sizes_[t][f.id] = 0;
        Call(Kelvo_CreateField(h_, type.name.c_str(), f.id, f.type, 0) == f.id,
             "types[" + std::to_string(t) + "]", "the library refuses field " +
                                                     std::to_string(f.id));
      }
    }
  }

  void Records() {
    for (std::size_t g = 0; g < db_.groups.size(); ++g) {
      const Group& group = db_.groups[g];
      for (std::size_t r = 0; r < group.records.size(); ++r) {
        const Record& rec = group.records[r];
        const Type& type = db_.types[rec.type];
        uint32_t size = static_cast<uint32_t>(rec.body.size());
        if (type.carrier()) {
          Resize(rec.type, *type.carrier(), size, rec.path);
        } else {
          Split(rec, rec.size1, rec.size2);
        }
        RecordHandle h = Kelvo_CreateRecord(h_, type.name.c_str(), group.name.c_str());
        Call(h == kelvo::MakeHandle(uint32_t(r + 1), uint32_t(g + 1)), rec.path,
             "the library refuses to make this record");
        bool zero = std::all_of(rec.body.begin(), rec.body.end(), [](uint8_t b) { return !b; });
        if (type.carrier() && !zero) {
          Call(Kelvo_WriteRecord(h_, h, type.carrier()->id, rec.body.data(), type.carrier()->type,
                                 size) == 1,
               rec.path, "the library refuses to write the record's bytes");
        }
      }
    }
  }

  void Indexes() {
    for (std::size_t i = 0; i < db_.names.size(); ++i) {
      const NameEntry& e = db_.names[i];
      const Record& rec = Rec(e.handle);
      const Type& type = db_.types[rec.type];
      const Field* f = type.Get(kFieldName);
      if (!type.carrier() && rec.nameWriter == i) {
        Split(rec, rec.size1, rec.size2);
        std::size_t n = LastNonZero(rec.body, rec.size1, rec.body.size());
        std::string data = n <= e.key.size()
                               ? e.key
                               : std::string(rec.body.begin() + rec.size1,
                                             rec.body.begin() + rec.size1 + n);
        Call(Kelvo_WriteRecord(h_, e.handle, kFieldName, data.c_str(), f->type,
                               static_cast<uint32_t>(n)) == 1,
             e.path, "the library refuses to write the name");
        continue;
      }
      if (!type.carrier()) Split(rec, 0, 0);
      Call(Kelvo_WriteRecord(h_, e.handle, kFieldName, e.key.c_str(), f->type, 0) == 1, e.path,
           "the library refuses to add the name");
    }
    for (std::size_t i = 0; i < db_.ids.size(); ++i) {
      const IdEntry& e = db_.ids[i];
      const Record& rec = Rec(e.handle);
      const Type& type = db_.types[rec.type];
      const Field* f = type.Get(kFieldId);
      uint8_t data[4] = {uint8_t(e.id), uint8_t(e.id >> 8), uint8_t(e.id >> 16),
                         uint8_t(e.id >> 24)};
      uint32_t length = 0;
      std::vector<uint8_t> bytes(data, data + 4);
      if (!type.carrier() && rec.idWriter == i) {
        Split(rec, rec.size1, rec.size2);
        length = static_cast<uint32_t>(LastNonZero(rec.body, 0, rec.size1));
        if (length > 4) bytes.resize(length);
        std::copy(rec.body.begin(), rec.body.begin() + length, bytes.begin());
      } else if (!type.carrier()) {
        Split(rec, 0, 0);
      }
      Call(Kelvo_WriteRecord(h_, e.handle, kFieldId, bytes.data(), f->type, length) == 1,
           e.path, "the library refuses to add the ID");
    }
  }

  void FinalSizes() {
    for (std::size_t t = 0; t < db_.types.size(); ++t) {
      for (const Field& f : db_.types[t].fields) {
        Resize(t, f, f.size, "types[" + std::to_string(t) + "]");
      }
    }
  }

  void GroupInfo() {
    for (const Info& e : db_.info) {
      Call(Kelvo_WriteGroupInfo(h_, e.id, e.name.c_str(), e.text.c_str(), e.data) == 1, e.path,
           "the library refuses it: the id or the name is taken by an entry before it");
    }
  }

 private:
  void Call(bool ok, const std::string& path, const std::string& message) {
    if (!ok) Throw(path, message);
  }
  const Record& Rec(RecordHandle h) const {
    return db_.groups[kelvo::HandleGroup(h) - 1].records[kelvo::HandleRecord(h) - 1];
  }
  void Resize(std::size_t t, const Field& f, uint32_t size, const std::string& path) {
    uint32_t& now = sizes_[t][f.id];
    if (now == size) return;
    Call(Kelvo_CreateField(h_, db_.types[t].name.c_str(), f.id, f.type, size) == f.id, path,
         "the library refuses field " + std::to_string(f.id) + " of " + std::to_string(size) +
             " bytes");
    now = size;
  }
  // Fields 1 and 2 of a type without a carrier, as the record needs them.
  void Split(const Record& rec, uint32_t size1, uint32_t size2) {
    const Type& type = db_.types[rec.type];
    if (const Field* f = type.Get(kFieldId)) Resize(rec.type, *f, size1, rec.path);
    if (const Field* f = type.Get(kFieldName)) Resize(rec.type, *f, size2, rec.path);
  }

  const Database& db_;
  DBHandle h_;
  std::vector<std::map<uint32_t, uint32_t>> sizes_;  // the library's sizes now
};

void ReadTypes(const Json& root, Database* db) {
  if (db->typesRead) return;
  const Json& types = RequireArray(root, "types", "", true);
  for (std::size_t t = 0; t < types.size(); ++t) ReadType(types[t], Index("types", t), db);
  db->typesRead = true;
}

// The document as nlohmann's own parser builds it, but for the arrays that
// grow with the database (the records of each group and the index
// entries): their elements are read into the Database one at a time and
// dropped, so a large dump costs its records' bytes, not a tree of JSON
// values for every one of them.
class StreamingReader : public nlohmann::json_sax<Json> {
 public:
  explicit StreamingReader(Database* db) : db_(db) {}
  Json root;

  bool null() override { return Add(Json()); }
  bool boolean(bool v) override { return Add(Json(v)); }
  bool number_integer(number_integer_t v) override { return Add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Add(Json(v)); }
  bool string(string_t& v) override { return Add(Json(std::move(v))); }
  bool binary(binary_t& v) override { return Add(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    // A record needs its type: read the types as soon as the groups start.
    if (frames_.size() == 1 && key_ == "groups" && frames_[0].value.contains("types")) {
      ReadTypes(frames_[0].value, db_);
    }
    return true;
  }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    Throw("", std::string("not JSON: ") + e.what());
  }

 private:
  enum Stream { kNone, kRecords, kNames, kIds };
  struct Frame {
    Json value;
    std::string key;       // in the parent object
    std::size_t index = 0;  // in the parent array
    Stream stream = kNone;
    std::size_t count = 0;  // elements so far, of an array
  };

  bool Open(Json value) {
    Frame f;
    f.value = std::move(value);
    f.key = key_;
    if (!frames_.empty()) f.index = frames_.back().count;
    if (f.value.is_array()) {
      if (frames_.size() == 1 && f.key == "nameIndex") f.stream = kNames;
      if (frames_.size() == 1 && f.key == "idIndex") f.stream = kIds;
      if (frames_.size() == 3 && f.key == "records" && frames_[1].key == "groups" &&
          frames_[1].value.is_array() && frames_[2].value.is_object()) {
        f.stream = kRecords;
      }
    }
    frames_.push_back(std::move(f));
    return true;
  }

  bool Close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (frames_.empty()) {
      root = std::move(f.value);
      return true;
    }
    key_ = f.key;
    if (f.stream == kNames) db_->namesGiven = true;
    if (f.stream == kIds) db_->idsGiven = true;
    return Add(std::move(f.value));
  }

  bool Add(Json value) {
    if (frames_.empty()) {
      root = std::move(value);
      return true;
    }
    Frame& top = frames_.back();
    if (top.value.is_object()) {
      top.value[key_] = std::move(value);
      return true;
    }
    std::size_t i = top.count++;
    switch (top.stream) {
      case kRecords:
        ReadStreamedRecord(std::move(value), frames_[2].index, i, db_);
        break;
      case kNames:
        ReadNameEntry(value, i, db_);
        break;
      case kIds:
        ReadIdEntry(value, i, db_);
        break;
      default:
        top.value.push_back(std::move(value));
    }
    return true;
  }

  Database* db_;
  std::vector<Frame> frames_;
  std::string key_;
};

// Reads the JSON into `db` and returns the rest of the document: its
// records and index entries are in `db` already.
Json ParseInput(const std::string& source, Database* db) {
  StreamingReader reader(db);
  if (source == "-") {
    Json::sax_parse(std::cin, &reader);
  } else {
    std::ifstream in(source, std::ios::binary);
    if (!in) Throw("", "cannot read " + source);
    Json::sax_parse(in, &reader);
  }
  return std::move(reader.root);
}

}  // namespace

int RunLoad(const LoadOptions& options) {
  bool existed = ::access(options.output.c_str(), F_OK) == 0;
  DBHandle handle = 0;
  try {
    Database db;
    Json root = ParseInput(options.input, &db);
    RequireObject(root, "(top)");
    if (!options.name.empty()) {
      db.name = options.name;
      if (db.name.size() > kMaxNameLength) Throw("--name", "at most 32 characters");
    } else {
      db.name = Name(root, "database", "");
    }
    ReadTypes(root, &db);
    for (Database::Pending& p : db.pending) {
      ReadStreamedRecord(std::move(p.json), p.group, p.record, &db);
    }
    ReadGroups(root, &db);
    ReadIndexes(&db);
    ReadInfo(root, &db);
    PlanCarrierless(&db);

    std::size_t records = 0;
    for (const Group& g : db.groups) records += g.records.size();
    if (records != db.names.size()) {
      // The library would write the file and then report failure.
      Throw("nameIndex", "the library saves a database only when every record is named "
                         "exactly once: " + std::to_string(records) + " records, " +
                         std::to_string(db.names.size()) + " name index entries");
    }

    handle = Kelvo_CreateDatabase(db.name.c_str());
    if (handle == 0) Throw("database", "the library refuses to make the database");
    Builder build(db, handle);
    build.Types();
    build.Records();
    build.Indexes();
    build.FinalSizes();
    build.GroupInfo();
    if (Kelvo_SaveDatabase(handle, options.output.c_str()) != 1) {
      Throw("", "the library could not save " + options.output);
    }
    Kelvo_CloseDatabase(&handle);
  } catch (const LoadError& e) {
    if (handle != 0) Kelvo_CloseDatabase(&handle);
    if (!existed) ::unlink(options.output.c_str());
    return Fail((e.path.empty() ? "" : e.path + ": ") + e.message);
  } catch (const Json::exception& e) {
    if (handle != 0) Kelvo_CloseDatabase(&handle);
    if (!existed) ::unlink(options.output.c_str());
    return Fail(e.what());
  }
  if (!options.quiet) std::cout << "saved " << options.output << "\n";
  return 0;
}

}  // namespace kelvo_tool
