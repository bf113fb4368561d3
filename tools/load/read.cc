// kelvo load reads the document into its model: types, records with their
// field values, groups, index entries, group information.
#include <algorithm>
#include <set>

#include "commands.h"
#include "load/model.h"

namespace kelvo_tool {
namespace load {

// Turns one element of "types" into a Type in three stages. The fields are read in document order
// and then sorted by id to lay out their offsets; their schema members join the schema and each
// field gets its format; last, the sizes, offsets and counts that the document states are compared
// with the computed ones. The Type joins the model at the very end, after the budget has taken it.
void ReadType(const Json& j, std::size_t t, Database* db) {
  std::string path = Index("types", t);
  RequireObject(j, path);
  OnlyKeys(j, path, "a type",
           {"index", "name", "nameHex", "recordSize", "fieldCount", "highestField", "fields"});
  if (const Json* index = Find(j, "index")) {
    // The stated index counts from 1 while t counts from 0, so types[0] must say 1.
    if (U32(*index, Member(path, "index")) != t + 1) {
      Throw(Member(path, "index"), "is " + index->dump() + ", but this is type " +
                                       std::to_string(t + 1) +
                                       " (types are numbered in the order given)");
    }
  }
  Type type;
  type.name = Name(j, "name", path);
  // Uniqueness is judged on the name that Name returns, exact bytes included, and not on the JSON
  // text by which records refer to the type (typeByName, filled at the end).
  if (!db->typeNames.insert(type.name).second) {
    Throw(Member(path, "name"), "a second type of this name");
  }
  const Json& fields = RequireArray(j, "fields", path, true);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string at = Index(Member(path, "fields"), i);
    RequireObject(fields[i], at);
    OnlyKeys(fields[i], at, "a field",
             {"id", "type", "size", "offset", "kind", "name", "unit", "description", "min",
              "max", "quality"});
    Field f;
    f.id = static_cast<uint32_t>(Integer(Require(fields[i], "id", at), Member(at, "id"), 1,
                                         kelvo::kMaxFieldId));
    const Json* code = Find(fields[i], "type");
    // A code may be negative, hence the lower bound; a field without one gets 0.
    f.type = code ? U32(*code, Member(at, "type"), INT32_MIN) : 0;
    f.size = U32(Require(fields[i], "size", at), Member(at, "size"));
    if (type.byId.count(f.id)) Throw(Member(at, "id"), "field " + std::to_string(f.id) +
                                                           " is defined twice");
    // The 0 only marks the id as taken, for the duplicate check. The real position is known after
    // the sort, and the loop below fills it in.
    type.byId[f.id] = 0;
    type.fields.push_back(f);
  }
  std::sort(type.fields.begin(), type.fields.end(),
            [](const Field& a, const Field& b) { return a.id < b.id; });
  // Offsets follow ascending ids, whatever order the document gives. Fields 6 (2 bytes), 1 (4
  // bytes) and 2 (32 bytes) land at 36, 0 and 4, and the record size is 38. The sum is kept in 64
  // bits so that passing 4 GB is noticed instead of wrapping; as it is checked after each field,
  // the cast to 32 bits at the top of the loop loses nothing.
  uint64_t running = 0;
  for (std::size_t i = 0; i < type.fields.size(); ++i) {
    Field& f = type.fields[i];
    type.byId[f.id] = i;
    f.offset = static_cast<uint32_t>(running);
    running += f.size;
    if (running > UINT32_MAX) Throw(Member(path, "fields"), "the fields pass 4 GB");
    // The first match in id order wins. It is kept as a position, not a pointer, so it stays right
    // when the Type is moved into db->types.
    if (type.carrierAt < 0 && f.id != kFieldId && f.id != kFieldName) {
      type.carrierAt = static_cast<int>(i);
    }
  }
  type.recordSize = static_cast<uint32_t>(running);
  // What a field carries of the schema joins it, checked as the schema's
  // own members are.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // This walks the JSON array and not the sorted type.fields, so that the index in a message is
    // the one the document's reader counts.
    Json member = Json::object();
    for (const char* key : {"kind", "name", "unit", "description", "min", "max", "quality"}) {
      if (const Json* v = Find(fields[i], key)) member[key] = *v;
    }
    if (member.empty()) continue;
    std::string at = Index(Member(path, "fields"), i);
    // Even members that agree with --schema are refused here, unlike a whole "schema" member,
    // which ReadSchema accepts when it is equal.
    if (db->schemaGiven) {
      Throw(at, "the field carries schema members, and --schema gives the schema: leave "
                "out one of the two");
    }
    try {
      // The id was checked to be an integer in range when the field was read, so it can be taken
      // from the JSON directly.
      db->schema.AddField(type.name, fields[i]["id"].get<uint32_t>(), member, at);
    } catch (const codec::Error& e) {
      Throw("", e.what());
    }
  }
  // Formats are asked for once all of the type's members have joined the schema. The id and size
  // are set beforehand because a failing Format assigns nothing: the field then still has a format
  // that FieldValue can use for exact bytes.
  for (Field& f : type.fields) {
    f.format.id = f.id;
    f.format.size = f.size;
    try {
      f.format = db->schema.Format(type.name, f.id, f.type, f.size);
    } catch (const codec::Error& e) {
      // A fault only where a value is given for the field.
      f.kindProblem = std::string("schema: ") + e.what();
    }
  }
  // What a dump states beside the fields must agree with them: it does
  // for every type the library builds.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Json* offset = Find(fields[i], "offset");
    // The field is found by id, since position i in the document need not be position i in the
    // sorted list.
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
  // "fieldCount" is the number of fields, "highestField" the highest field
  // number where the two differ. Dumps of earlier versions wrote the
  // highest number as "fieldCount"; they load as well.
  uint32_t top = type.fields.empty() ? 0 : type.fields.back().id;
  const Json* highest = Find(j, "highestField");
  if (highest && U32(*highest, Member(path, "highestField")) != top) {
    Throw(Member(path, "highestField"),
          "is " + highest->dump() + ", but the highest field is " + std::to_string(top));
  }
  if (const Json* count = Find(j, "fieldCount")) {
    uint32_t n = U32(*count, Member(path, "fieldCount"));
    // With fields 1, 2 and 6, a "fieldCount" of 3 is accepted in any case, and 6 only when
    // "highestField" is missing. Once "highestField" is there, the count has to be the true number
    // of fields.
    if (n != type.fields.size() && (highest || n != top)) {
      Throw(Member(path, "fieldCount"), "is " + count->dump() + ", but the type has " +
                                            std::to_string(type.fields.size()) + " fields");
    }
  }
  // A type block has a descriptor slot for every id up to its highest.
  db->budget.Add(4 + kelvo::kTypeHeaderSize + uint64_t(kelvo::kFieldDescSize) * top, path,
                 "type \"" + Printable(type.name) + "\" with " + std::to_string(top) +
                     " field slots");
  // Records name their type by the text of "name", which can differ from the exact bytes when
  // "nameHex" is given too. If "name" is missing or no string, the decoded name serves as the key.
  const Json& shown = j.contains("name") ? j["name"] : Json(type.name);
  // The size before the push is the index the type is about to get, so this line must stay ahead
  // of the push_back.
  db->typeByName[shown.is_string() ? shown.get<std::string>() : type.name] = db->types.size();
  db->types.push_back(std::move(type));
}

namespace {

// The bytes for one field value: hex, a number or a text, as `kelvo set`
// takes them, or what the field's kind takes.
std::vector<uint8_t> FieldValue(const Json& value, const Field& field, const std::string& path) {
  const codec::FieldFormat& format = field.format;
  try {
    codec::Value v = codec::FromJson(value, format);
    // Exact bytes need no kind; anything else needs one that fits.
    if (!field.kindProblem.empty() && v.type() != codec::Value::Type::kBytes) {
      // This throws a LoadError, which the catch for codec::Error below does not take, so the
      // message reaches the user unchanged.
      Throw(path, field.kindProblem);
    }
    return codec::Encode(format, v);
  } catch (const codec::Error& e) {
    Throw(path, e.what());
  }
}

// Writes one value into the body, which must have its final size already. Both forms of "fields"
// and the shortcuts "id", "name" and "class" pass through here and share `given`, so a field named
// twice is caught across the forms.
void PutField(Record* record, const Type& type, uint32_t id, const Json& value,
              const std::string& path, std::set<uint32_t>* given) {
  const Field* f = type.Get(id);
  if (f == nullptr) {
    Throw(path, "type \"" + Printable(type.name) + "\" has no field " + std::to_string(id));
  }
  if (!given->insert(id).second) Throw(path, "field " + std::to_string(id) + " is given twice");
  // A body may be shorter than its type. With a 36-byte body, a 2-byte field at offset 36 would
  // end at 38 and is refused, while a 0-byte field there fits. The sum is made in 64 bits so that
  // it cannot wrap.
  if (uint64_t(f->offset) + f->size > record->body.size()) {
    Throw(path, "field " + std::to_string(id) + " lies beyond the record's " +
                    std::to_string(record->body.size()) + "-byte body");
  }
  std::vector<uint8_t> bytes = FieldValue(value, *f, path);
  std::copy(bytes.begin(), bytes.end(), record->body.begin() + f->offset);
  // ReadIndexes relies on these flags when the document stores no indexes: they show that the
  // field was given and that it lies within the body.
  if (id == kFieldName) record->hasName = true;
  if (id == kFieldId) record->hasId = true;
}

// Fills in a record whose place is already decided: `handle` is computed from that place, and a
// handle in the document is merely compared with it. The order matters: the type gives the default
// size, the body is allocated at that size, then the fields, the shortcuts and at last "rest"
// write into it.
void ReadRecord(const Json& j, const std::string& path, uint32_t handle, Database* db,
                Record* record) {
  RequireObject(j, path);
  OnlyKeys(j, path, "a record",
           {"handle", "type", "name", "class", "id", "size", "beyond", "rest", "fields"});
  const Json& typeName = Require(j, "type", path);
  if (!typeName.is_string()) Throw(Member(path, "type"), "expected a type's name");
  auto found = db->typeByName.find(typeName.get<std::string>());
  if (found == db->typeByName.end()) {
    Throw(Member(path, "type"), "no type \"" + typeName.get<std::string>() + "\" in \"types\"");
  }
  record->type = static_cast<uint32_t>(found->second);
  const Type& type = db->types[record->type];
  if (const Json* h = Find(j, "handle")) {
    if (ParseHandle(*h, Member(path, "handle")) != handle) {
      Throw(Member(path, "handle"), h->dump() + " is not this record's place: records get "
                                        "their handles in the order given (" +
                                        HandleHex(handle) + ")");
    }
  }
  // A stated "size" replaces the type's record size and may be smaller or larger. Fields that no
  // longer fit cannot be given, and bytes past the last field come from "rest".
  uint32_t size = type.recordSize;
  const Json* sizeGiven = Find(j, "size");
  if (sizeGiven) size = U32(*sizeGiven, Member(path, "size"));
  // Its type index, its body and its place in the offset table.
  db->budget.Add(4 + uint64_t(size) + 4, sizeGiven ? Member(path, "size") : path,
                 "a body of " + std::to_string(size) + " bytes");
  // Allocated after the budget has accepted the size, so an absurd "size" costs no memory. The
  // zeros remain wherever neither a field nor "rest" gives bytes.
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
        uint32_t id = U32(Require(f, "id", fieldPath), Member(fieldPath, "id"));
        // In the array form the whole element is handed on as the value, its "id" included; in the
        // object form below it is the member's value alone.
        PutField(record, type, id, f, fieldPath, &given);
      }
    } else if (fields->is_object()) {
      for (auto it = fields->begin(); it != fields->end(); ++it) {
        std::string fieldPath = Member(at, it.key());
        char* stop = nullptr;
        unsigned long id = std::strtoul(it.key().c_str(), &stop, 10);
        // An empty key has to be tested by itself, since strtoul stops at once on its terminating
        // zero. A number too large for strtoul comes back as its maximum and fails the range test.
        // "1" and "01" both mean field 1, and PutField refuses the second of them.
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
    // A dump can hold both the readable form and the field itself. The field wins and the shortcut
    // is passed over without being compared.
    if (value && !given.count(s.second)) {
      PutField(record, type, s.second, *value, Member(path, s.first), &given);
    }
  }
  for (uint32_t id : given) {
    const Field* f = type.Get(id);
    // Fields of 0 bytes cover nothing, so they do not count towards the end of what was given.
    if (f->size) end = std::max<uint64_t>(end, uint64_t(f->offset) + f->size);
  }
  if (const Json* rest = Find(j, "rest")) {
    // Where the dump's "rest" starts: after the last field that fits.
    uint64_t from = 0;
    for (const Field& f : type.fields) {
      // With fields ending at 4, 36 and 38, a 40-byte body has its rest from 38, which must be 2
      // bytes. In a 37-byte body the last field does not fit, so the rest starts at 36 and must be
      // 1 byte.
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

}  // namespace

// Joins the groups' names to the records that streamed in earlier. It runs after ReadTop, which
// brings in the records that had to wait for their types, and before ReadIndexes, which finds
// records through db->groups.
void ReadGroups(const Json& root, Database* db) {
  const Json& groups = RequireArray(root, "groups", "", true);
  std::set<std::string> names;
  // A group whose records array was empty may have no list yet. Sizing to the number of groups
  // makes recordsOf[g] valid for each of them, and the empty list is then refused below.
  db->recordsOf.resize(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::string path = Index("groups", g);
    RequireObject(groups[g], path);
    OnlyKeys(groups[g], path, "a group", {"number", "name", "nameHex", "records"});
    if (const Json* number = Find(groups[g], "number")) {
      if (U32(*number, Member(path, "number")) != g + 1) {
        Throw(Member(path, "number"), "is " + number->dump() + ", but this is group " +
                                          std::to_string(g + 1) +
                                          " (groups are numbered in the order given)");
      }
    }
    // Its block's offset, name and count, and its list's offset.
    db->budget.Add(4 + kelvo::kGroupHeaderSize + 4, path, "a group");
    Group group;
    group.name = Name(groups[g], "name", path);
    if (!names.insert(group.name).second) {
      Throw(Member(path, "name"), "a second group named \"" + Printable(group.name) + "\"");
    }
    if (g + 1 > kelvo::kMaxGroups) Throw(path, "a database holds at most 65535 groups");
    RequireArray(groups[g], "records", path);
    // The swap hands the records over without copying their bodies.
    group.records.swap(db->recordsOf[g]);
    if (group.records.empty()) {
      Throw(Member(path, "records"), "a group comes into being with its first record; "
                                     "one without records cannot be made");
    }
    db->groups.push_back(std::move(group));
  }
}

std::string RecordPath(std::size_t group, std::size_t record) {
  return Index(Member(Index("groups", group), "records"), record);
}

std::string RecordPath(RecordHandle handle) {
  // Handles count groups and records from 1, paths from 0: record 6 of group 3 is
  // groups[2].records[5]. Both parts of the handle must therefore be at least 1.
  return RecordPath(kelvo::HandleGroup(handle) - 1, kelvo::HandleRecord(handle) - 1);
}

std::string NamePath(const Database& db, std::size_t entry) {
  // Entries derived from the records have no place of their own in the document, so the message
  // points to the record they came from.
  return db.namesGiven ? Index("nameIndex", entry) : RecordPath(db.names[entry].handle);
}

std::string IdPath(const Database& db, std::size_t entry) {
  return db.idsGiven ? Index("idIndex", entry) : RecordPath(db.ids[entry].handle);
}

// One record of groups[g], as it streams in.
void ReadStreamedRecord(Json&& j, std::size_t g, std::size_t r, Database* db) {
  std::string path = RecordPath(g, r);
  // Without the types neither the body's size nor its fields can be known. The record waits as
  // text together with its place, and ReadPending sends it through here again.
  if (!db->typesRead) {
    db->pending.push_back({g, r, j.dump()});
    return;
  }
  // The record's number has to fit its part of the handle, so this comes before MakeHandle.
  if (r + 1 > kelvo::kMaxRecordsPerGroup) {
    Throw(path, "a group holds at most 65535 records");
  }
  if (db->recordsOf.size() <= g) db->recordsOf.resize(g + 1);
  // The record is appended while its handle is computed from r, so the records of a group must
  // arrive in order, without gaps, for the two to agree.
  db->recordsOf[g].emplace_back();
  // MakeHandle takes the record's number first and the group's second.
  ReadRecord(j, path, kelvo::MakeHandle(uint32_t(r + 1), uint32_t(g + 1)), db,
             &db->recordsOf[g].back());
}

namespace {

// Finds a record by its handle, or returns null when either part is 0 or past the end. It needs
// db->groups filled, and the pointer holds as long as the groups' record lists are not changed.
Record* RecordOf(Database* db, RecordHandle h) {
  uint32_t g = kelvo::HandleGroup(h), r = kelvo::HandleRecord(h);
  if (g == 0 || r == 0 || g > db->groups.size() || r > db->groups[g - 1].records.size()) {
    return nullptr;
  }
  return &db->groups[g - 1].records[r - 1];
}

// The key is field 2 up to its first zero byte, or the whole field when there is none: "Pump" in 8
// bytes gives 4 characters, and in 4 bytes the same. The type must have field 2 and the body must
// reach its end, which hasName vouches for.
std::string KeyOfName(const Record& record, const Type& type) {
  const Field* f = type.Get(kFieldName);
  const char* p = reinterpret_cast<const char*>(record.body.data() + f->offset);
  return std::string(p, std::find(p, p + f->size, '\0'));
}

// Reads up to four bytes of field 1, lowest first: a 2-byte field holding 2A 01 gives 0x012A, or
// 298. A wider field counts by its first four bytes, and one of 0 bytes gives 0. As with
// KeyOfName, the caller checks hasId first.
uint32_t KeyOfId(const Record& record, const Type& type) {
  const Field* f = type.Get(kFieldId);
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4 && i < f->size; ++i) {
    v |= uint32_t(record.body[f->offset + i]) << (8 * i);
  }
  return v;
}

}  // namespace

// Stores an entry as it streams in, in document order, which is the order of equal keys later on.
// The handle is only parsed here: the groups may not be read yet, so ReadIndexes checks that it
// leads to a record.
void ReadNameEntry(const Json& j, std::size_t i, Database* db) {
  std::string path = Index("nameIndex", i);
  RequireObject(j, path);
  OnlyKeys(j, path, "a name index entry", {"key", "keyHex", "handle"});
  NameEntry e;
  // When both are given, the exact bytes of "keyHex" win and "key" is not looked at.
  if (const Json* hex = Find(j, "keyHex")) {
    std::vector<uint8_t> bytes = Hex(*hex, Member(path, "keyHex"));
    e.key.assign(bytes.begin(), bytes.end());
  } else {
    const Json& key = Require(j, "key", path);
    if (!key.is_string()) Throw(Member(path, "key"), "expected a string");
    e.key = key.get<std::string>();
  }
  // Keys derived from field 2 end before the first zero byte, and stored ones are held to the
  // same.
  if (e.key.find('\0') != std::string::npos) Throw(Member(path, "key"), "holds a zero byte");
  e.handle = ParseHandle(Require(j, "handle", path), Member(path, "handle"));
  db->budget.AddName(e.key.size(), path);
  // The plan refers to entries by 32-bit positions and uses kNoEntry for none, so no entry may get
  // that position.
  if (db->names.size() >= kNoEntry) Throw(path, "more entries than a file can hold");
  db->names.push_back(std::move(e));
}

void ReadIdEntry(const Json& j, std::size_t i, Database* db) {
  std::string path = Index("idIndex", i);
  RequireObject(j, path);
  OnlyKeys(j, path, "an ID index entry", {"id", "handle"});
  IdEntry e;
  e.id = U32(Require(j, "id", path), Member(path, "id"));
  e.handle = ParseHandle(Require(j, "handle", path), Member(path, "handle"));
  db->budget.AddId(path);
  if (db->ids.size() >= kNoEntry) Throw(path, "more entries than a file can hold");
  db->ids.push_back(std::move(e));
}

// Completes the two indexes and then checks each entry. ReadGroups must have run. PlanCarrierless
// and the duplicate warnings use the handles to find records without testing them again, so a bad
// one has to be stopped here.
void ReadIndexes(Database* db) {
  // Without the stored indexes, every record named or given an ID gets the
  // entry that writing that field gives it.
  if (!db->namesGiven) {
    for (std::size_t g = 0; g < db->groups.size(); ++g) {
      for (std::size_t r = 0; r < db->groups[g].records.size(); ++r) {
        const Record& rec = db->groups[g].records[r];
        // An empty name that was given still makes an entry; a record without one makes none, and
        // RunLoad then refuses the document because it has fewer name entries than records.
        if (!rec.hasName) continue;
        db->names.push_back({KeyOfName(rec, db->types[rec.type]),
                             kelvo::MakeHandle(uint32_t(r + 1), uint32_t(g + 1))});
        db->budget.AddName(db->names.back().key.size(), RecordPath(g, r));
      }
    }
  }
  if (!db->idsGiven) {
    for (std::size_t g = 0; g < db->groups.size(); ++g) {
      for (std::size_t r = 0; r < db->groups[g].records.size(); ++r) {
        const Record& rec = db->groups[g].records[r];
        if (!rec.hasId) continue;
        db->budget.AddId(RecordPath(g, r));
        // Entries are added in group and record order, so of several records with the same ID the
        // earliest comes first.
        db->ids.push_back({KeyOfId(rec, db->types[rec.type]),
                           kelvo::MakeHandle(uint32_t(r + 1), uint32_t(g + 1))});
      }
    }
  }
  for (std::size_t i = 0; i < db->names.size(); ++i) {
    const NameEntry& e = db->names[i];
    Record* r = RecordOf(db, e.handle);
    if (r == nullptr) Throw(NamePath(*db, i), HandleHex(e.handle) + " names no record");
    // An entry is added to the file by a write to field 2 of its record, which a type without that
    // field does not allow. The loop below holds IDs to the same for field 1.
    if (!db->types[r->type].Get(kFieldName)) {
      Throw(NamePath(*db, i), "record " + HandleHex(e.handle) + " has no field 2 to be named by");
    }
  }
  for (std::size_t i = 0; i < db->ids.size(); ++i) {
    const IdEntry& e = db->ids[i];
    Record* r = RecordOf(db, e.handle);
    if (r == nullptr) Throw(IdPath(*db, i), HandleHex(e.handle) + " names no record");
    if (!db->types[r->type].Get(kFieldId)) {
      Throw(IdPath(*db, i), "record " + HandleHex(e.handle) + " has no field 1 to hold an ID");
    }
  }
}

void ReadInfoEntry(const Json& j, std::size_t i, Database* db) {
  std::string path = Index("groupInfo", i);
  RequireObject(j, path);
  OnlyKeys(j, path, "a group information entry",
           {"id", "name", "nameHex", "text", "textHex", "data"});
  Info e;
  // Both the signed and the unsigned way of writing 32 bits are accepted: -1 and 4294967295 give
  // the same id. "data" below is read likewise.
  e.id = int32_t(Integer(Require(j, "id", path), Member(path, "id"), INT32_MIN, UINT32_MAX));
  e.name = Name(j, "name", path);
  e.text = Name(j, "text", path, false);
  const Json* data = Find(j, "data");
  e.data = data ? int32_t(Integer(*data, Member(path, "data"), INT32_MIN, UINT32_MAX)) : 0;
  // The entry keeps its path, unlike records and index entries, whose paths are worked out from
  // their places.
  e.path = path;
  db->budget.Add(kelvo::kGroupInfoSize, path, "this group information entry");
  db->info.push_back(e);
}

void CheckTopKey(const std::string& key) {
  // Those a dump writes and load does not need (the file, the save time)
  // are taken and left alone.
  CheckKey(key, "", "the top level",
           {"file", "database", "databaseHex", "timeStamp", "saved", "values", "schema",
            "types", "groups", "groupInfo", "nameIndex", "idIndex"});
}

void ReadSchema(const Json& j, Database* db) {
  // ReadType fixes each field's format from the schema as it stands at that moment, so a schema
  // arriving later would not reach the types already read.
  if (db->typesStarted) {
    Throw("schema", "comes after \"types\": the schema must come first, since it decides "
                    "how the records' values read");
  }
  codec::Types carried;
  try {
    carried = codec::Types::Parse(j, "schema");
  } catch (const codec::Error& e) {
    Throw("", e.what());
  }
  // A dump made with the same schema loads with it named again.
  if (db->schemaGiven && carried.ToJson() != db->schema.ToJson()) {
    Throw("schema", "the document carries a schema that differs from --schema's: leave out "
                    "one of the two");
  }
  // This replaces the schema as a whole. Members carried by the types' fields are added to it
  // afterwards, which the check on typesStarted ensures.
  db->schema = std::move(carried);
}

void ReadTop(const Json& root, Database* db) {
  RequireObject(root, "(top)");
  // The arrays streamed by as they were read; anything else in their place
  // is no array.
  for (const char* key : {"types", "groupInfo", "nameIndex", "idIndex"}) {
    RequireArray(root, key, "", true);
  }
  // An object streamed by was read as it closed; anything else is no schema.
  if (const Json* schema = Find(root, "schema"); schema && !schema->is_object()) {
    ReadSchema(*schema, db);
  }
  // The flag must be set before ReadPending, or ReadStreamedRecord would put the records back in
  // the queue. It is set even when the document has no types; a waiting record then fails for want
  // of its type.
  db->typesRead = true;
  ReadPending(db);
}

// Replays the waiting records in the order they arrived, which keeps those of each group in
// sequence as ReadStreamedRecord needs.
void ReadPending(Database* db) {
  std::vector<Database::Pending> pending;
  pending.swap(db->pending);
  for (Database::Pending& p : pending) {
    ReadStreamedRecord(Json::parse(p.json), p.group, p.record, db);
    // Each text is freed as soon as its record is built, so that the texts and the bodies are not
    // all held at once. The swap gives the memory back, where clear() could keep it.
    std::string().swap(p.json);
  }
}

}  // namespace load
}  // namespace kelvo_tool
