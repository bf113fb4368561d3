// The publishing side of the bridge: it sleeps in the change feed's wait,
// learns from the Feed (feed.h) which records were written, and sends
// each one's state as one retained message, coalesced by version: at most
// one message per record per --interval, and the last state of a record
// always goes out within two intervals of its last write. A record waits
// for its turn as one entry at most, so memory stays in proportion to the
// number of records whatever the write rate; while the broker takes
// nothing, nothing is read or queued and intermediate states are skipped.
// After every (re)connect, every record goes out once more before changes
// (with --mirror, every record this node has sent itself). A record held by
// a writer that does not go on is published once as held (its message's
// "status") and left to the prober (held.h) until it reads again.
#ifndef KELVO_TOOLS_MQTT_PUBLISHER_H_
#define KELVO_TOOLS_MQTT_PUBLISHER_H_

#include <chrono>
#include <cstdint>
#include <queue>
#include <string>
#include <vector>

#include "catalog.h"
#include "connection.h"
#include "feed.h"
#include "held.h"
#include "log.h"
#include "options.h"
#include "stats.h"
#include "topics.h"
#include "writer.h"

namespace kelvo_tool {
namespace mqtt {

class Publisher {
 public:
  Publisher(DBHandle db, Catalog& catalog, Held& held, Connection& connection, Writer& writer,
            const Topics& topics, const Options& options, const std::string& origin, Log& log,
            Stats& stats);

  // Waits for writes at most `idle`, then publishes what is due.
  void Turn(std::chrono::milliseconds idle);

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kNever = ~uint64_t(0);

  struct Slot {
    uint64_t published = kNever;   // the version of the last message sent
    int64_t last = INT64_MIN / 2;  // when it went (ns of Clock)
    bool queued = false;
    bool toldHeld = false;  // its last message says it is held
  };
  struct Due {
    int64_t at;
    uint32_t index;
    bool operator>(const Due& other) const { return at > other.at; }
  };

  int64_t Now() const;
  void Queue(uint32_t index, int64_t at);
  void MarkWritten(uint32_t index, int64_t now);
  void Drain(int64_t now);
  // Sends the record's state; `always` sends it even when its version was
  // sent already (a new connection).
  void Send(uint32_t index, int64_t now, bool always);
  // What the prober found: records now held, records that read again.
  void TakeHeld(int64_t now);
  void SendHeld(uint32_t index);

  DBHandle db_;
  Catalog& catalog_;
  Held& held_;
  Feed feed_;
  Connection& connection_;
  Writer& writer_;
  const std::string recBase_, origin_;
  const int64_t interval_;
  const bool namesAsKeys_;
  Log& log_;
  Stats& stats_;

  std::vector<Slot> slots_;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
  uint64_t session_ = 0;
  uint32_t sweep_ = 0;  // the next record of the full state to send
  std::vector<uint8_t> body_;
  std::string payload_, topic_;
  std::vector<uint32_t> marked_, released_;
};

}  // namespace mqtt
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_MQTT_PUBLISHER_H_
