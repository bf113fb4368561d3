// The side of the bridge that writes the database: `set` requests (with
// --allow-set) and the records of the nodes a --mirror copies. It runs on
// the network thread. Mirrored writes are remembered by the versions they
// produce, so that the publisher does not send them out again as this
// node's own (two nodes that mirror each other would bounce every value
// forever). It also clears, once per open of the file, this node's
// retained record messages of records the file does not have.
//
// A set is confirmed only while the path still names the file the bridge
// serves (Kelvo_IsFileOfDatabase, asked before the write and again before
// the reply): a write into a record area that no reader of the file will
// attach to again is answered as refused.
#ifndef KELVO_TOOLS_MQTT_WRITER_H_
#define KELVO_TOOLS_MQTT_WRITER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalog.h"
#include "connection.h"
#include "held.h"
#include "log.h"
#include "options.h"
#include "payload.h"
#include "stats.h"
#include "topics.h"

namespace kelvo_tool {
namespace mqtt {

class Writer {
 public:
  // `origin` tags this bridge's messages (node@start); one that comes back
  // so tagged is dropped.
  Writer(DBHandle db, const Catalog& catalog, Held& held, const Topics& topics,
         const Options& options, const std::string& schemaText, const std::string& origin,
         Log& log, Stats& stats);

  // A new connection, or this writer's first on one: subscribes to the set
  // topics (only with --allow-set), to the schema of each node mirrored
  // (whose records are subscribed to once their schema matches) and, the
  // first time, to this node's own records and status, to clear what the
  // file no longer has.
  void OnSession(Connection& connection);
  void OnMessage(Connection& connection, const mosquitto_message& message,
                 const mosquitto_property* properties);
  // About once a second, from the main thread: ends a clearing that never
  // saw its end.
  void Tick(Connection& connection);

  bool mirroring() const { return !sources_.empty(); }
  // With --mirror: runs publish() for a record state at `version` unless
  // that state is one a mirrored write made (or an older one), and
  // remembers that this node then holds a retained message for the record.
  // Without --mirror: publish() alone. Returns what publish() returned, or
  // true when the state is skipped.
  template <typename Publish>
  bool PublishUnlessMirrored(uint32_t index, uint64_t version, Publish publish);

  // Why the bridge must stop (a mirrored node's schema differs), or "".
  std::string Fatal() const;

  // The largest message this bridge needs to take on any topic it
  // subscribes to: record and set messages, and a mirrored node's schema.
  std::size_t PacketLimit() const;

 private:
  struct Source {
    std::string node;
    Topics topics;
    bool subscribed = false;  // to its records, in this session
    std::vector<FieldNames> names;  // per record type, as its schema message gives them
  };
  // The version the last mirrored write of a record ends at, and whether
  // this node holds a retained message for the record.
  struct Mirrored {
    uint64_t to = 0;
    bool written = false;
    bool retained = false;
  };
  // Where a set's answer goes and what it carries back.
  struct Reply {
    std::string topic;
    std::string correlationData;      // MQTT 5's
    nlohmann::json correlation;       // the payload's, any protocol
    bool asked = false;               // a response topic or a correlation was given
  };

  void HandleSet(Connection& c, const mosquitto_message& m, const mosquitto_property* props);
  void RefuseRetainedSet(Connection& c, const mosquitto_message& m, const std::string& where,
                         const Reply& reply);
  void SendReply(Connection& c, const Reply& reply, const std::string& error);
  void HandleSchema(Connection& c, Source& source, const mosquitto_message& m);
  void HandleRecord(Connection& c, Source& source, const mosquitto_message& m);
  // This node's own records and status, while clearing.
  bool HandleOwn(Connection& c, const mosquitto_message& m);
  void EndClearing(Connection& c);
  // Writes the fields as one write; with `mirrored`, the version it makes
  // is noted first and this node's retained message for the record is
  // cleared.
  bool Apply(Connection& c, uint32_t index, const std::vector<FieldWrite>& writes, bool mirrored,
             std::string* error);
  bool FileIsCurrent() const;
  uint32_t BodySize(uint32_t index) const;
  std::size_t MessageLimit() const;
  std::size_t SchemaLimit() const;
  bool GroupAllowed(const std::string& group) const;
  void SetFatal(const std::string& why);

  DBHandle db_;
  const Catalog& catalog_;
  Held& held_;
  const Topics& topics_;
  const Options& options_;
  Log& log_;
  Stats& stats_;
  nlohmann::json schema_;  // this file's, as a source sends it
  const std::size_t schemaSize_;
  const std::string origin_;
  std::vector<Source> sources_;
  // How a mirror writes its sources' values: by this file's kinds (which
  // must be theirs), without this file's ranges (the source checked them).
  std::vector<std::vector<codec::FieldFormat>> mirrorReadings_;

  std::mutex mirroredMutex_;
  std::vector<Mirrored> mirrored_;  // per record, with --mirror only

  // Clearing this node's retained messages of records the file lacks: from
  // the first session's subscriptions to the status message it publishes
  // itself (a broker sends a client's packets in order, so every retained
  // message has come by then).
  std::mutex clearMutex_;
  bool cleared_ = false, clearing_ = false;
  std::chrono::steady_clock::time_point clearingSince_;

  // Retained set requests already told of (a hash of topic and payload),
  // so that each is logged and answered once however often it comes back.
  std::mutex toldMutex_;
  std::unordered_set<uint64_t> told_;

  mutable std::mutex fatalMutex_;
  std::string fatal_;
};

template <typename Publish>
bool Writer::PublishUnlessMirrored(uint32_t index, uint64_t version, Publish publish) {
  if (!mirroring()) return publish();
  // Under the lock, so that a mirrored write's clearing of the retained
  // message cannot fall between the check and the message it clears.
  std::lock_guard<std::mutex> lock(mirroredMutex_);
  Mirrored& m = mirrored_[index];
  if (m.written && version <= m.to) return true;
  const bool sent = publish();
  if (sent) m.retained = true;
  return sent;
}

}  // namespace mqtt
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_MQTT_WRITER_H_
