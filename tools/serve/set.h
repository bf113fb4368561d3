// Writes over HTTP: the body of a POST to a record, {"fields": {"3": 1500,
// "mode": "auto"}}, checked field by field as `kelvo set` and the MQTT
// bridge check a value, and refused whole at the first fault. Fields are
// named by number or by the schema's name. The record's ID and name (fields
// 1 and 2) are keys the indexes hold, and are refused.
#ifndef KELVO_TOOLS_SERVE_SET_H_
#define KELVO_TOOLS_SERVE_SET_H_

#include <cstddef>
#include <string>
#include <vector>

#include "catalog.h"
#include "schema_seam.h"

namespace kelvo_tool {
namespace serve {

// The most bytes a set's body may have for records of at most `maxBody`
// bytes: every field in hex with its key, and room to spare.
std::size_t SetBodyLimit(uint32_t maxBody);

// The writes a body asks for a record of `type` whose body has `bodySize`
// bytes, or false with the HTTP status (400: not such a JSON object; 422:
// a field or value the record does not take) and the reason.
bool ParseSet(const std::string& body, const Type& type, uint32_t bodySize,
              std::vector<FieldBytes>* writes, int* status, std::string* error);

}  // namespace serve
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_SERVE_SET_H_
