// What the bridge knows of the database it serves, learnt once at start
// through the public interface: the record types and their fields (with the
// kinds --types gives them), the groups, and each record's topic level.
// It costs a few bytes per record plus its level's text.
#ifndef KELVO_TOOLS_MQTT_CATALOG_H_
#define KELVO_TOOLS_MQTT_CATALOG_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/changes.hpp"
#include "kelvo/kelvo.h"
#include "kelvo_codec/codec.h"

namespace kelvo_tool {
namespace mqtt {

namespace codec = kelvo::codec;

inline constexpr uint32_t kIdField = 1, kNameField = 2;
inline constexpr uint32_t kNoRecord = UINT32_MAX;

struct FieldSlot {
  uint32_t id = 0, code = 0, size = 0, offset = 0;
  codec::FieldFormat reading;  // how its bytes read, --types applied
};

struct TypeLayout {
  std::string name;
  std::vector<FieldSlot> fields;  // in id order
  uint32_t bodySize = 0;          // the end of its last field

  const FieldSlot* Field(uint32_t id) const;
};

struct GroupEntry {
  uint32_t number = 0;
  std::string name, level;        // level: the name escaped
  uint32_t first = 0, count = 0;  // record indexes first .. first + count - 1
  std::vector<uint32_t> byLevel;  // the published records, sorted by level
};

class Catalog {
 public:
  // Reads the schema and every record's name; `database` is the name the
  // file stores. The scanner gives the groups and their sizes. False with
  // *error when the types description does not fit a field or a record
  // cannot be read.
  static bool Build(DBHandle db, const std::string& database, const kelvo::ChangeScanner& scanner,
                    const codec::Types& types, Catalog* out, std::string* error);

  const std::string& database() const { return database_; }
  uint32_t size() const { return static_cast<uint32_t>(typeOf_.size()); }
  uint32_t published() const { return published_; }
  const std::vector<GroupEntry>& groups() const { return groups_; }
  const std::vector<TypeLayout>& types() const { return types_; }
  uint32_t maxBody() const { return maxBody_; }

  const GroupEntry& GroupOf(uint32_t index) const;
  RecordHandle Handle(uint32_t index) const;
  // kNoRecord for a handle outside the area.
  uint32_t IndexOf(RecordHandle handle) const;
  const TypeLayout* TypeOf(uint32_t index) const;
  // The record's level: its name (RecordLevel), or #ID; empty when it has
  // neither or another record of its group took the same level first.
  std::string_view Level(uint32_t index) const;
  // The record published at G/R (both levels as they stand in a topic).
  uint32_t Find(std::string_view groupLevel, std::string_view recordLevel) const;

  // Records left unpublished: without name and ID, and whose level another
  // record of the group has.
  uint32_t nameless() const { return nameless_; }
  const std::vector<std::string>& clashes() const { return clashes_; }

  // The schema message: {"database", "types": [{"name", "fields": [{"id",
  // "type", "size"}]}], "groups": [{"name", "records"}], "kinds"}. "kinds"
  // is the types description the record messages' values follow.
  std::string SchemaText(const codec::Types& types) const;

 private:
  std::string database_;
  std::vector<TypeLayout> types_;
  std::vector<GroupEntry> groups_;
  std::vector<uint32_t> typeOf_;      // per record: index into types_, or kNoRecord
  std::vector<uint32_t> levelStart_;  // per record, into levels_; one more at the end
  std::vector<bool> dropped_;         // per record: its level went to another record
  std::string levels_;
  uint32_t maxBody_ = 0, published_ = 0, nameless_ = 0;
  std::vector<std::string> clashes_;  // the first few
};

// The database name stored in the file at `path`: the header's first 33
// bytes, as the file format lays them out (no export gives a loaded
// database its name). False when the file cannot be read or the name has
// no zero byte.
bool ReadDatabaseName(const std::string& path, std::string* name);

// How the fields of every type read by another types description (a mirror reads a
// source's values by the source's kinds). Throws codec::Error.
std::vector<std::vector<codec::FieldFormat>> ReadingsFor(const Catalog& catalog,
                                                       const codec::Types& types);

}  // namespace mqtt
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_MQTT_CATALOG_H_
