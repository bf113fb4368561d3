// kelvo load's model of the database a JSON document describes, and what
// the rooms of kelvo load share: the input's faults, the JSON helpers, the
// reading, planning, building and streaming steps (see load.cc).
#ifndef KELVO_TOOLS_LOAD_MODEL_H_
#define KELVO_TOOLS_LOAD_MODEL_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/layout.h"
#include "kelvo/kelvo.h"
#include "kelvo_codec/codec.h"

namespace kelvo_tool {

class Progress;

namespace load {

namespace codec = kelvo::codec;
using codec::Printable;
using Json = nlohmann::json;
using kelvo::kFieldId;
using kelvo::kFieldName;
using kelvo::kMaxNameLength;

// A fault in the input, at a JSON path such as groups[2].records[5].
struct LoadError {
  std::string path, message;
};

[[noreturn]] void Throw(const std::string& path, const std::string& message);

// ---- JSON helpers (json_helpers.cc) ----
std::string Index(const std::string& path, std::size_t i);
std::string Member(const std::string& path, const std::string& key);
// The member `key`, or null when it is missing or null.
const Json* Find(const Json& object, const char* key);
const Json& Require(const Json& object, const char* key, const std::string& path);
void RequireObject(const Json& j, const std::string& path);
const Json& RequireArray(const Json& object, const char* key, const std::string& path,
                         bool optional = false);
// An integer within [lo, hi], given as a JSON number.
int64_t Integer(const Json& j, const std::string& path, int64_t lo, int64_t hi);
uint32_t U32(const Json& j, const std::string& path, int64_t lo = 0);
std::vector<uint8_t> Hex(const Json& j, const std::string& path);
// A name: "<key>Hex" holds its exact bytes when the dump had to escape
// some; otherwise "<key>" is taken as it stands.
std::string Name(const Json& object, const std::string& key, const std::string& path,
                 bool required = true);
RecordHandle ParseHandle(const Json& j, const std::string& path);
// Refuses a key of `object` that is not one of `keys` ("feilds": unknown
// key, did you mean "fields"?); `what` names the object for the message
// ("a record").
void OnlyKeys(const Json& object, const std::string& path, const char* what,
              std::initializer_list<const char*> keys);
void CheckKey(const std::string& key, const std::string& path, const char* what,
              std::initializer_list<const char*> keys);

// What the file will take, added up as the document is read, so that a
// document that asks for more than --max-size is refused before anything of
// that size is allocated or built: a record body, a type block of 65535
// descriptor slots, the name index whose every slot is as wide as its
// longest key.
class SizeBudget {
 public:
  explicit SizeBudget(uint64_t max);
  // `bytes` more for what `path` asks, which `what` describes ("a body of
  // 4000000000 bytes").
  void Add(uint64_t bytes, const std::string& path, const std::string& what);
  // One more name index entry, of a key of `keyLength` bytes.
  void AddName(uint64_t keyLength, const std::string& path);
  // One more ID index entry.
  void AddId(const std::string& path);
  uint64_t Total() const;
  // Throws when the total is past --max-size.
  void Check(const std::string& path, const std::string& what) const;

 private:
  uint64_t max_;
  uint64_t fixed_;  // all but the name index
  uint64_t names_ = 0, longest_ = 0, ids_ = 0;
};

// ---- The model ----
struct Field {
  uint32_t id, type, size, offset = 0;
  codec::FieldFormat format;  // from the schema: kind and range
  std::string kindProblem;    // the schema gives a kind that cannot hold it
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

// A model holds every record until the library has it: what a record
// costs here beyond its body is kept small (no path of its own, which its
// place gives: RecordPath), and the body is let go once it is built.
const uint32_t kNoEntry = UINT32_MAX;
struct Record {
  uint32_t type = 0;  // into types
  bool hasName = false, hasId = false;  // fields 2 and 1 were given
  // A type without a carrier: how the body splits into fields 1 and 2,
  // and which of the record's entries writes each (kNoEntry: none).
  uint32_t size1 = 0, size2 = 0;
  uint32_t nameWriter = kNoEntry, idWriter = kNoEntry;
  std::vector<uint8_t> body;
};

struct Group {
  std::string name;
  std::vector<Record> records;
};

// An entry's path is where the document gave it, or its record's where the
// entries come from the records (NamePath, IdPath).
struct NameEntry {
  std::string key;
  RecordHandle handle;
};

struct IdEntry {
  uint32_t id;
  RecordHandle handle;
};

struct Info {
  int32_t id, data;
  std::string name, text, path;
};

struct Database {
  Database(codec::Types given, uint64_t maxSize)
      : schema(std::move(given)), schemaGiven(!schema.empty()), budget(maxSize) {}
  // The schema in effect: --schema's, else what the document carries (its
  // "schema" member and the members its types' fields carry), which must
  // then come before the types that use it.
  codec::Types schema;
  bool schemaGiven;          // by --schema: the document may carry none
  bool typesStarted = false;
  SizeBudget budget;
  std::vector<std::vector<Record>> recordsOf;  // by group, as they stream in
  // Records that came before the types (keys sorted, as some tools write
  // them): kept as compact JSON text, about the size of their input, until
  // the types are known.
  struct Pending {
    std::size_t group, record;
    std::string json;
  };
  std::vector<Pending> pending;
  bool typesRead = false, namesGiven = false, idsGiven = false;
  std::string name;
  std::vector<Type> types;
  std::map<std::string, std::size_t> typeByName;  // by the name as the JSON gives it
  std::set<std::string> typeNames;                 // as the library gets them
  std::vector<Group> groups;
  std::vector<NameEntry> names;
  std::vector<IdEntry> ids;
  std::vector<Info> info;

  // Lets go of the records and the index entries, the bulk of the model.
  void Release() {
    std::vector<std::vector<Record>>().swap(recordsOf);
    std::vector<Pending>().swap(pending);
    std::vector<Group>().swap(groups);
    std::vector<NameEntry>().swap(names);
    std::vector<IdEntry>().swap(ids);
  }
};

// Paths for messages, from places: groups[g].records[r], nameIndex[i] or
// the record's own.
std::string RecordPath(std::size_t group, std::size_t record);
std::string RecordPath(RecordHandle handle);
std::string NamePath(const Database& db, std::size_t entry);
std::string IdPath(const Database& db, std::size_t entry);

// ---- Reading (read.cc) ----
// The top level's keys, and what is left of it once its arrays streamed by.
void CheckTopKey(const std::string& key);
void ReadTop(const Json& root, Database* db);
// The document's "schema" member, as it streams by.
void ReadSchema(const Json& j, Database* db);
// The elements of the arrays that grow with the database, as they stream
// in: types[t], groups[g].records[r], nameIndex[i], idIndex[i],
// groupInfo[i].
void ReadType(const Json& j, std::size_t t, Database* db);
void ReadStreamedRecord(Json&& j, std::size_t g, std::size_t r, Database* db);
void ReadNameEntry(const Json& j, std::size_t i, Database* db);
void ReadIdEntry(const Json& j, std::size_t i, Database* db);
void ReadInfoEntry(const Json& j, std::size_t i, Database* db);
// Once the types are all read: the records that came before them.
void ReadPending(Database* db);
void ReadGroups(const Json& root, Database* db);
void ReadIndexes(Database* db);

// ---- Planning (plan.cc) ----
// Bytes from `from` up to the last that is not zero, before `to`.
std::size_t LastNonZero(const std::vector<uint8_t>& b, std::size_t from, std::size_t to);
void PlanCarrierless(Database* db);

// ---- Duplicates (duplicates.cc) ----
// Warns on stderr of records that share a name (ignoring case) or an ID:
// the file may hold them, and a lookup finds only the first.
void WarnOfDuplicates(const Database& db);

// ---- Building (build.cc) ----
// The database made through the library's build calls, ready to save. The
// records' bodies are let go of as the library takes them.
void Build(Database& db, DBHandle handle, Progress* progress);

// ---- Streaming (stream.cc) ----
// Reads the JSON into `db` and returns the rest of the document: its
// records and index entries are in `db` already.
Json ParseInput(const std::string& source, Database* db, Progress* progress);

}  // namespace load
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_LOAD_MODEL_H_
