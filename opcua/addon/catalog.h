// What the server knows of the database it serves, learnt once at start
// through the public interface: the record types with their fields (kinds
// and meta from the schema), the groups and each record's ID, name, class
// and body size. A few dozen bytes per record plus its texts.
#ifndef KELVO_OPCUA_CATALOG_H_
#define KELVO_OPCUA_CATALOG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo/kelvo.h"
#include "kelvo_codec/codec.h"

namespace kelvo_opcua {

namespace codec = kelvo::codec;

inline constexpr uint32_t kIdField = 1, kNameField = 2, kClassField = 6;

// How a field shows as a value: a kind of the codec, or text that falls
// back to hex digits (a wide field without a kind).
struct Shape {
  codec::Kind kind = codec::Kind::kBytes;
  bool textOrHex = false;
};

struct Field {
  uint32_t id = 0, code = 0, size = 0, offset = 0;
  codec::FieldFormat format;  // as the codec reads and writes it
  Shape shape;
  codec::FieldMeta meta;
};

struct Type {
  std::string name;
  std::vector<Field> fields;  // in id order; fields of 0 bytes left out
  int quality = -1;           // index into fields of the quality field, or -1
  uint32_t bodySize = 0;

  const Field* Find(uint32_t id) const;
};

struct Group {
  uint32_t number = 0;
  std::string name;
  uint32_t first = 0, count = 0;  // record indexes first .. first + count - 1
};

struct Record {
  RecordHandle handle = 0;
  uint32_t type = 0;      // index into types + 1; 0: no type (not served)
  uint32_t bodySize = 0;  // the bytes its fields lie in
  uint32_t id = 0;
  std::string name, cls;
};

class Catalog {
 public:
  // Throws std::runtime_error: what the schema says that the file does not
  // bear out (a kind that cannot hold its field...), a record that stays
  // held while it is read. `schemaFile` names the schema in messages.
  static Catalog Build(DBHandle db, const codec::Types& types, const std::string& schemaFile);

  std::vector<std::string> warnings;  // the schema's, for the log
  std::vector<Type> types;
  std::vector<Group> groups;
  std::vector<Record> records;
  uint32_t maxBody = 0;
};

// The shape of a field: its kind; without one, field 1 of 4 bytes is the
// u32 ID, fields 2 and 6 text, other fields of 1, 2, 4 or 8 bytes signed
// little-endian integers, wider ones text (hex when not UTF-8).
Shape ShapeOf(const codec::FieldFormat& format);

}  // namespace kelvo_opcua

#endif  // KELVO_OPCUA_CATALOG_H_
