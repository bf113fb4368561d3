// `kelvo mqtt FILE --broker HOST[:PORT]`: the bridge between a loaded
// database and an MQTT broker. Runs until SIGINT or SIGTERM, or until a
// fault it cannot mend; returns the exit code.
#ifndef KELVO_TOOLS_MQTT_BRIDGE_H_
#define KELVO_TOOLS_MQTT_BRIDGE_H_

#include "options.h"

namespace kelvo_tool {
namespace mqtt {

int Run(Options options);

}  // namespace mqtt
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_MQTT_BRIDGE_H_
