/*
 * Gives the server one set of functions whichever optional parts of Kelvo the build has. In most
 * of them a preprocessor switch picks either the library's own call or a substitute put together
 * here, and callers see the same signature and kind of result both ways. The functions share no
 * state and may be called in any order.
 */
#include "seams.h"

#include <cstring>
#include <fstream>

namespace kelvo_opcua {

codec::Types LoadSchema(const std::string& databasePath, const std::string& explicitPath,
                        std::string* foundAt) {
#ifdef KELVO_OPCUA_HAVE_SCHEMA_META
  return codec::Types::LoadFor(databasePath, explicitPath, foundAt);
#else
  std::string path = explicitPath;
  if (path.empty()) {
    // For plant.db this is plant.db.schema.json. Only this guess is probed first; an explicit path
    // goes to Load() unprobed, so a wrong one is not silently ignored.
    const std::string beside = databasePath + ".schema.json";
    if (std::ifstream(beside).good()) path = beside;
  }
  *foundAt = path;
  return path.empty() ? codec::Types() : codec::Types::Load(path);
#endif
}

FieldMeta MetaOf(const codec::Types& types, const std::string& recordType, uint32_t fieldId,
                 uint32_t typeCode) {
  FieldMeta meta;
#ifdef KELVO_OPCUA_HAVE_SCHEMA_META
  if (const codec::FieldMeta* m = types.Meta(recordType, fieldId, typeCode)) {
    meta.name = m->name;
    meta.unit = m->unit;
    meta.description = m->description;
    meta.min = m->min;
    meta.max = m->max;
    meta.quality = m->quality;
  }
#else
  (void)types, (void)recordType, (void)fieldId, (void)typeCode;
#endif
  return meta;
}

codec::FieldFormat FormatOf(const codec::Types& types, const std::string& recordType,
                            uint32_t fieldId, uint32_t typeCode, uint32_t size) {
  return types.Format(recordType, fieldId, typeCode, size);
}

int WriteFields(DBHandle db, RecordHandle record, const std::vector<FieldBytes>& fields) {
#ifdef KELVO_OPCUA_HAVE_WRITE_FIELDS
  std::vector<KelvoFieldValue> values;
  values.reserve(fields.size());
  for (const FieldBytes& f : fields) {
    // Holds a pointer into the field's own bytes, not a copy, so `fields` must stay unchanged
    // until the call below returns.
    values.push_back({f.id, f.code, static_cast<uint32_t>(f.bytes.size()), f.bytes.data()});
  }
  return Kelvo_WriteFields(db, record, values.data(), static_cast<uint32_t>(values.size()));
#else
  // One write per field until the whole-record write is exported.
  for (const FieldBytes& f : fields) {
    if (!Kelvo_WriteRecord(db, record, f.id, f.bytes.data(), f.code,
                           static_cast<uint32_t>(f.bytes.size()))) {
      return 0;
    }
  }
  // An empty list gets here too: nothing to write counts as success.
  return 1;
#endif
}

std::string DatabaseName(DBHandle db, const std::string& path) {
#ifdef KELVO_OPCUA_HAVE_DATABASE_NAME
  (void)path;
  char name[64] = {};
  return Kelvo_GetDatabaseName(db, name, sizeof name) ? std::string(name) : std::string();
#else
  (void)db;
  // The header's first 33 bytes, as the file lays them out.
  char header[33] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(header, sizeof header)) return "";
  // The name need not end in a zero byte within the header, hence the bounded length. 33 bytes
  // without a zero are no name, so the longest accepted has 32.
  const std::size_t length = strnlen(header, sizeof header);
  return length == sizeof header ? std::string() : std::string(header, length);
#endif
}

int IsFileOfDatabase(DBHandle db, const std::string& path) {
#ifdef KELVO_OPCUA_HAVE_FILE_IDENTITY
  return Kelvo_IsFileOfDatabase(db, path.c_str()) ? 1 : 0;
#else
  (void)db, (void)path;
  return -1;
#endif
}

}  // namespace kelvo_opcua
