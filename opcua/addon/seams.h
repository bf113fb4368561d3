// What this server takes from parts of Kelvo that arrive in the same round
// as it does: the whole-record write, the database's name, the schema's
// field names and units, and the file-identity check. Each is used where
// the build finds it (CMake looks for it in kelvo.h or codec.h), and
// otherwise stood in for here, so that the server works against either.
#ifndef KELVO_OPCUA_SEAMS_H_
#define KELVO_OPCUA_SEAMS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/kelvo.h"
#include "kelvo_codec/codec.h"

namespace kelvo_opcua {

namespace codec = kelvo::codec;

// What the schema says of a field beyond its kind.
struct FieldMeta {
  std::string name, unit, description;
  std::optional<double> min, max;
  bool quality = false;
};

// One field of a write: its number, type code and new bytes.
struct FieldBytes {
  uint32_t id = 0, code = 0;
  std::vector<uint8_t> bytes;
};

// The schema for `databasePath`: `explicitPath` when not empty, else the
// file beside the database when there is one. *foundAt: the file read, or "".
// Throws codec::Error.
codec::Types LoadSchema(const std::string& databasePath, const std::string& explicitPath,
                        std::string* foundAt);

// The schema's meta of a field; empty without one.
FieldMeta MetaOf(const codec::Types& types, const std::string& recordType, uint32_t fieldId,
                 uint32_t typeCode);

// The field's format with the schema's bounds on it, so that Encode refuses
// values outside them (where the codec knows bounds).
codec::FieldFormat FormatOf(const codec::Types& types, const std::string& recordType,
                            uint32_t fieldId, uint32_t typeCode, uint32_t size);

// All of `fields` into one record as one write. 1 or 0.
int WriteFields(DBHandle db, RecordHandle record, const std::vector<FieldBytes>& fields);

// The name of the database, as its file stores it; "" when unknown.
std::string DatabaseName(DBHandle db, const std::string& path);

// 1 when an open of `path` would still share db's records, 0 when the file
// was saved anew, replaced or removed; -1 when this build cannot tell (the
// caller then compares the file's identity itself).
int IsFileOfDatabase(DBHandle db, const std::string& path);

}  // namespace kelvo_opcua

#endif  // KELVO_OPCUA_SEAMS_H_
