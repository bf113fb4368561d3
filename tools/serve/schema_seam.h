// What the server needs from parts of Kelvo that are growing beside it:
// the schema file (names, units and bounds of fields), the write of several
// fields as one, the database's name and whether the path still names the
// file the database was opened from. Each is one call here, so that the
// rest of the server does not change when they do.
#ifndef KELVO_TOOLS_SERVE_SCHEMA_SEAM_H_
#define KELVO_TOOLS_SERVE_SCHEMA_SEAM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/kelvo.h"
#include "kelvo_codec/codec.h"

namespace kelvo_tool {
namespace serve {

namespace codec = kelvo::codec;

// What a schema says of one field beyond its kind.
struct FieldMeta {
  std::string name, unit, description;
  std::optional<double> min, max;
  bool quality = false;
  uint32_t historyDepth = 0;  // 0: no history asked for
};

class Schema {
 public:
  // `explicitPath` when given, else the file beside the database when it
  // exists, else an empty schema. Throws codec::Error naming the file.
  static Schema LoadFor(const std::string& databasePath, const std::string& explicitPath);

  const codec::Types& types() const { return types_; }
  const std::string& foundAt() const { return foundAt_; }  // "" when none was read
  // What the schema says of field `fieldId` (type code `typeCode`) of
  // records of `recordType`; empty members where it says nothing.
  FieldMeta Meta(std::string_view recordType, uint32_t fieldId, uint32_t typeCode) const;

 private:
  codec::Types types_;
  std::string foundAt_;
};

// The path of the schema file beside a database: "<path>.schema.json".
std::string SchemaPathBeside(const std::string& databasePath);

struct FieldBytes {
  uint32_t id = 0, code = 0;
  std::vector<uint8_t> bytes;  // exactly the field's size
};
// All of `fields` of one loaded record, or none. False when the library
// refused.
bool WriteFields(DBHandle db, RecordHandle record, const std::vector<FieldBytes>& fields);

// The database's name.
bool DatabaseName(DBHandle db, std::string* name);

// Whether `path` still names the file `db` was opened from (or a copy that
// shares its records): false once it was saved anew, replaced or removed.
class FileIdentity {
 public:
  FileIdentity() = default;
  FileIdentity(DBHandle db, std::string path) : db_(db), path_(std::move(path)) {}
  bool Same() const;

 private:
  DBHandle db_ = nullptr;
  std::string path_;
};

}  // namespace serve
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_SERVE_SCHEMA_SEAM_H_
