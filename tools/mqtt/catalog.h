// What the bridge knows of the database it serves, learnt once at start
// through the public interface: the record types and their fields (with the
// kinds, names and units the schema gives them), the groups, and each
// record's ID, name and topic level. It costs a few bytes per record plus its name twice (as it
// is and as its level).
//
// A record held at start by a writer that does not go on cannot be read:
// it waits, without a level, until it reads (Adopt), so that one stopped
// writer keeps nothing else from being published.
#ifndef KELVO_TOOLS_MQTT_CATALOG_H_
#define KELVO_TOOLS_MQTT_CATALOG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvo/kelvo.h"
#include "kelvo_codec/codec.h"

namespace kelvo_tool {
namespace mqtt {

namespace codec = kelvo::codec;

inline constexpr uint32_t kIdField = 1, kNameField = 2;
inline constexpr uint32_t kNoRecord = UINT32_MAX;

struct FieldSlot {
  uint32_t id = 0, code = 0, size = 0, offset = 0;
  codec::FieldFormat reading;  // how its bytes read, the schema applied
  codec::FieldMeta meta;       // its name, unit, ... ("" where the schema says nothing)
};

// Field numbers by the names a schema gives them, in one record type.
using FieldNames = std::map<std::string, uint32_t, std::less<>>;

struct TypeLayout {
  std::string name;
  std::vector<FieldSlot> fields;  // in id order
  uint32_t bodySize = 0;          // the end of its last field
  FieldNames names;

  const FieldSlot* Field(uint32_t id) const;
};

// The kind a field's values have in messages: its schema's, or the one the
// sound guess reads it as ("u32" for a 4-byte field 1, "text" for fields 2
// and 6, "i16" for any other 2-byte field, ...); "auto" for a wider field
// without a kind, which reads as a text or as bytes by what it holds.
std::string KindShown(const codec::FieldFormat& field);

struct GroupEntry {
  uint32_t number = 0;
  std::string name, level;        // level: the name escaped
  uint32_t first = 0, count = 0;  // record indexes first .. first + count - 1
  std::vector<uint32_t> byLevel;  // the records published from the start, sorted by level
};

// The ID and the name a record's body gives, and the level they make: its
// name (RecordLevel), else #ID, else none.
struct Identity {
  uint32_t id = 0;
  bool hasId = false;
  std::string name, level;
};
Identity IdentityOf(const struct TypeLayout& type, const uint8_t* body, uint32_t size);

class Catalog {
 public:
  // Reads the schema, the groups and every record's ID and name; `database`
  // is the name the file stores. Records that stay held for the reads'
  // second are listed in *pending. Null with *error when the schema gives
  // a field a kind that cannot hold it.
  static std::unique_ptr<Catalog> Build(DBHandle db, const std::string& database,
                                        const codec::Types& types,
                                        std::vector<uint32_t>* pending, std::string* error);

  const std::string& database() const { return database_; }
  uint32_t size() const { return static_cast<uint32_t>(typeOf_.size()); }
  // Records with a level: published.
  uint32_t published() const;
  const std::vector<GroupEntry>& groups() const { return groups_; }
  const std::vector<TypeLayout>& types() const { return types_; }
  uint32_t maxBody() const { return maxBody_; }

  const GroupEntry& GroupOf(uint32_t index) const;
  RecordHandle Handle(uint32_t index) const;
  // kNoRecord for a handle outside the area.
  uint32_t IndexOf(RecordHandle handle) const;
  const TypeLayout* TypeOf(uint32_t index) const;
  // The record's level: its name (RecordLevel), or #ID; empty when it has
  // neither, another record of its group took the same level first, or it
  // has not been read yet.
  std::string_view Level(uint32_t index) const;
  // The ID and name it was published under (null ID: it has none).
  const uint32_t* Id(uint32_t index) const;
  std::string_view Name(uint32_t index) const;
  // The record published at G/R, both levels as the bridge publishes them.
  uint32_t Find(std::string_view groupLevel, std::string_view recordLevel) const;
  // A record that was held at start has been read: its level from now on.
  // False when it has none or another record of its group has it.
  bool Adopt(uint32_t index, const Identity& identity);
  bool Pending(uint32_t index) const { return !pending_.empty() && pending_[index]; }

  // Records left unpublished: without name and ID, and whose level another
  // record of the group has.
  uint32_t nameless() const { return nameless_; }
  const std::vector<std::string>& clashes() const { return clashes_; }

  // The schema message: {"database", "keys", "types": [{"name", "fields":
  // [{"id", "type", "size", "kind", and "name", "unit", "description",
  // "min", "max", "quality" where the schema gives them}]}], "groups":
  // [{"name", "records"}], "kinds"}. "kinds" is the schema document the
  // values follow, "keys" how record messages key their fields ("numbers"
  // or "names"). False with *error when it would be larger than a message
  // may be (units and descriptions given by type code repeat in every field
  // of that code).
  bool SchemaText(const codec::Types& types, bool namesAsKeys, std::string* text,
                  std::string* error) const;

 private:
  struct Late {
    mutable std::shared_mutex mutex;
    std::unordered_map<uint32_t, Identity> adopted;  // never erased: views stay valid
  };
  const Identity* Adopted(uint32_t index) const;

  std::string database_;
  std::vector<TypeLayout> types_;
  std::vector<GroupEntry> groups_;
  std::vector<uint32_t> typeOf_;      // per record: index into types_, or kNoRecord
  std::vector<uint32_t> levelStart_;  // per record, into levels_; one more at the end
  std::vector<uint32_t> nameStart_;   // per record, into names_; one more at the end
  std::vector<uint32_t> ids_;         // per record
  std::vector<bool> hasId_, dropped_; // dropped: its level went to another record
  std::vector<bool> pending_;         // held at start (empty when none was)
  std::string levels_, names_;
  uint32_t maxBody_ = 0, published_ = 0, nameless_ = 0;
  std::vector<std::string> clashes_;  // the first few
  std::unique_ptr<Late> late_ = std::make_unique<Late>();
};

// The database name stored in the file at `path`: the header's first 33
// bytes, as the file format lays them out (no export gives a loaded
// database its name). False when the file cannot be read or the name has
// no zero byte.
bool ReadDatabaseName(const std::string& path, std::string* name);

}  // namespace mqtt
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_MQTT_CATALOG_H_
