// Writes over HTTP: the body of a POST to a record, {"fields": {"3": 1500,
// "mode": "auto"}}, checked field by field as `kelvo set` and the MQTT
// bridge check a value, and refused whole at the first fault. Fields are
// named by number or by the schema's name; a number may come as a string
// ("1500"), as dashboards send them. The schema's bounds refuse values
// outside them. The record's ID and name (fields 1 and 2) are keys the
// indexes hold, and are refused.
#ifndef KELVO_TOOLS_SERVE_SET_H_
#define KELVO_TOOLS_SERVE_SET_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "catalog.h"

namespace kelvo_tool {
namespace serve {

// The most bytes a set's body may have for records of at most `maxBody`
// bytes: every field in hex with its key, and room to spare.
std::size_t SetBodyLimit(uint32_t maxBody);

struct FieldBytes {
  uint32_t id = 0, code = 0;
  std::vector<uint8_t> bytes;  // exactly the field's size
};

// Why a body was refused: the HTTP status (400: not such a JSON object;
// 422: a field or value the record does not take), the reason, and the
// field at fault with the schema's bounds when they refused the value.
struct SetRefusal {
  int status = 400;
  std::string error;
  std::string field;  // as the body named it; "" when no field is at fault
  std::optional<double> min, max;
};

// The writes a body asks for a record of `type` whose body has `bodySize`
// bytes, or false with *refusal.
bool ParseSet(const std::string& body, const Type& type, uint32_t bodySize,
              std::vector<FieldBytes>* writes, SetRefusal* refusal);

// All of `fields` of one loaded record as one write, or none. False when
// the library refused.
bool WriteFields(DBHandle db, RecordHandle record, const std::vector<FieldBytes>& fields);

}  // namespace serve
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_SERVE_SET_H_
