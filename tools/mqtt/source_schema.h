// What a mirror checks of the schema message of a node it copies, and what
// it takes from it. The two files must agree in what the bytes are: the
// record types with their fields (number, type code, size, kind) and the
// groups with their record counts. Names, units, ranges and descriptions
// may differ: the mirror reads the source's messages by the source's names
// and publishes its own by its own schema.
#ifndef KELVO_TOOLS_MQTT_SOURCE_SCHEMA_H_
#define KELVO_TOOLS_MQTT_SOURCE_SCHEMA_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalog.h"

namespace kelvo_tool {
namespace mqtt {

// "" when `theirs` (a source's schema message, as parsed; any JSON) matches
// `mine` (this file's, as SchemaText wrote it) in what a mirror needs, with
// the source's field names per record type in *names; else where they part,
// for a person ("record type 1 is ... there and ... here"). A source of an
// earlier build, whose fields have no "kind", has them worked out from its
// "kinds".
std::string CompareSchemas(const nlohmann::json& mine, const nlohmann::json& theirs,
                           std::vector<FieldNames>* names);

}  // namespace mqtt
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_MQTT_SOURCE_SCHEMA_H_
