// What the server knows of the database it serves, learnt once per open
// through the public interface: the record types with their fields (kinds,
// names and units from the schema) and the groups. Records themselves are
// read when asked for, so it costs nothing per record.
#ifndef KELVO_TOOLS_SERVE_CATALOG_H_
#define KELVO_TOOLS_SERVE_CATALOG_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/kelvo.h"
#include "kelvo_codec/codec.h"
#include "schema_seam.h"

namespace kelvo_tool {
namespace serve {

inline constexpr uint32_t kIdField = 1, kNameField = 2, kClassField = 6;

struct Field {
  uint32_t id = 0, code = 0, size = 0, offset = 0;
  codec::FieldFormat reading;  // how its bytes read, the schema applied
  FieldMeta meta;
  std::string label;  // the schema's name, else the number
  bool numeric = false;  // a measurement: not the ID, name or class, and a number's kind
};

struct Type {
  uint32_t number = 0;
  std::string name;
  std::vector<Field> fields;  // in id order
  uint32_t bodySize = 0;

  const Field* Find(uint32_t id) const;
  // By the schema's name or by number ("speed", "3").
  const Field* Named(std::string_view key) const;
};

struct Group {
  uint32_t number = 0;
  std::string name;
  uint32_t count = 0;
};

// One record as one moment left it.
struct RecordState {
  RecordHandle handle = 0;
  const Type* type = nullptr;
  std::vector<uint8_t> body;
  uint64_t version = 0, writeTimeNs = 0;
  bool read = false;  // false: held by a writer that does not go on

  // Whether the body holds `field` (an older record may lack later fields).
  bool Holds(const Field& field) const {
    return field.size != 0 && field.offset + field.size <= body.size();
  }
  std::string Name() const;  // field 2's text, or ""
  std::optional<uint32_t> Id() const;
  // "P-101", else "#101", else "@0x00010003".
  std::string Label() const;
};

class Catalog {
 public:
  // False with *error when the schema does not fit a field.
  static bool Build(DBHandle db, const Schema& schema, Catalog* out, std::string* error);

  const std::vector<Type>& types() const { return types_; }
  const std::vector<Group>& groups() const { return groups_; }
  uint64_t records() const { return records_; }
  uint32_t maxBody() const { return maxBody_; }

  const Group* GroupNamed(std::string_view name) const;
  const Group* GroupOf(RecordHandle h) const;
  const Type* TypeOf(DBHandle db, RecordHandle h) const;

  // The record a path names within `group`: its name (any case), #ID or
  // @HANDLE; 0 when none of the group's records is so named.
  RecordHandle Find(DBHandle db, const Group& group, const std::string& key) const;

  // A snapshot of the record with its version and write time.
  RecordState Read(DBHandle db, RecordHandle h) const;

 private:
  std::vector<Type> types_;
  std::vector<Group> groups_;
  uint64_t records_ = 0;
  uint32_t maxBody_ = 0;
};

// Nanoseconds since 1970 as 2026-12-26T10:00:00.123456789Z.
std::string IsoTimeNs(uint64_t ns);
uint64_t NowNs();
// A field's value as JSON, as `kelvo get --json` reads it; a text that JSON
// would change goes as {"hex": ...}.
nlohmann::json ValueJson(const Field& field, const uint8_t* data);
// The text with every byte that is not part of UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);
// A handle as 0x00010001.
std::string HandleText(RecordHandle h);

}  // namespace serve
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_SERVE_CATALOG_H_
