/*
 * Thin adapters between the server's strings and vectors and the Kelvo C calls, plus the choice of
 * which schema file to load.
 */
#include "schema_seam.h"

#include <sys/stat.h>

namespace kelvo_tool {
namespace serve {

std::string SchemaPathBeside(const std::string& databasePath) {
  return databasePath + ".schema.json";
}

Schema Schema::LoadFor(const std::string& databasePath, const std::string& explicitPath) {
  Schema s;
  std::string path = explicitPath;
  // A given path is not looked for first, so Types::Load meets a missing one; a missing neighbour
  // just leaves the schema empty and foundAt_ "".
  if (path.empty()) {
    struct stat st;
    const std::string beside = SchemaPathBeside(databasePath);
    if (::stat(beside.c_str(), &st) == 0) path = beside;
  }
  if (!path.empty()) {
    s.types_ = codec::Types::Load(path);
    s.foundAt_ = path;
  }
  return s;
}

FieldMeta Schema::Meta(std::string_view, uint32_t, uint32_t) const { return FieldMeta(); }

bool WriteFields(DBHandle db, RecordHandle record, const std::vector<FieldBytes>& fields) {
  std::vector<KelvoFieldValue> values;
  values.reserve(fields.size());
  for (const FieldBytes& f : fields) {
    // The entry points at the bytes in `fields` and copies none, so `fields` must stay unchanged
    // until the call below returns.
    values.push_back(
        KelvoFieldValue{f.id, f.code, static_cast<uint32_t>(f.bytes.size()), f.bytes.data()});
  }
  return Kelvo_WriteFields(db, record, values.data(), static_cast<uint32_t>(values.size())) != 0;
}

bool DatabaseName(DBHandle db, std::string* name) {
  char text[33] = {};
  if (!Kelvo_GetDatabaseName(db, text, sizeof text)) return false;
  *name = text;
  return true;
}

bool FileIdentity::Same() const {
  return db_ != nullptr && Kelvo_IsFileOfDatabase(db_, path_.c_str()) != 0;
}

}  // namespace serve
}  // namespace kelvo_tool
