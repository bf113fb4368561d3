// The bridge's reading of the change feed (kelvo.h, "Change scans"): the
// records written since its last look, found by the versions of groups,
// then of blocks, then of the records of the blocks that moved. It leaves
// out the records known held (held.h), so that a look never waits for
// them; a record that stays held for a look's second is marked held, once,
// and the look goes on with the others. The versions of all the records a
// look reads are asked in one call: one second at most, once, whatever
// number of records a stopped writer holds.
#ifndef KELVO_TOOLS_MQTT_FEED_H_
#define KELVO_TOOLS_MQTT_FEED_H_

#include <chrono>
#include <cstdint>
#include <vector>

#include "catalog.h"
#include "held.h"

namespace kelvo_tool {
namespace mqtt {

class Feed {
 public:
  // From now on: what was written before is not reported.
  Feed(DBHandle db, const Catalog& catalog, Held& held);

  // Sleeps until a record is written or `timeout` passes, then gives the
  // records written since the last look (their catalog indexes), each once.
  // The vector is reused by the next call.
  const std::vector<uint32_t>& Wait(std::chrono::nanoseconds timeout);

 private:
  struct GroupState {
    uint64_t version = 0;
    std::vector<uint64_t> blocks;
  };
  void Scan();

  DBHandle db_;
  const Catalog& catalog_;
  Held& held_;
  uint64_t seen_ = 0;
  std::vector<GroupState> groups_;
  std::vector<uint64_t> versions_;  // per record; KELVO_NO_VERSION while unknown
  std::vector<uint64_t> blocks_;    // scratch
  std::vector<RecordHandle> handles_;
  std::vector<uint32_t> indexes_;
  std::vector<uint64_t> read_;
  std::vector<uint32_t> changed_;
};

}  // namespace mqtt
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_MQTT_FEED_H_
