// Counts both threads of the bridge keep, for the progress and summary lines.
#ifndef KELVO_TOOLS_MQTT_STATS_H_
#define KELVO_TOOLS_MQTT_STATS_H_

#include <atomic>
#include <cstdint>

namespace kelvo_tool {
namespace mqtt {

struct Stats {
  std::atomic<uint64_t> messages{0};  // record messages handed to the broker
  std::atomic<uint64_t> backlog{0};   // records waiting for their turn
  std::atomic<uint64_t> setsApplied{0}, setsRefused{0};
  std::atomic<uint64_t> mirrored{0}, mirrorRefused{0};
  std::atomic<uint64_t> retainedCleared{0};  // this node's messages of records gone
  std::atomic<uint64_t> reopened{0};         // the file opened again after a save
};

}  // namespace mqtt
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_MQTT_STATS_H_
