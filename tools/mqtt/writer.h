// The side of the bridge that writes the database: `set` requests (with
// --allow-set) and the records of the nodes a --mirror copies. It runs on
// the network thread. Mirrored writes are remembered by the versions they
// produce, so that the publisher does not send them out again as this
// node's own (two nodes that mirror each other would bounce every value
// forever).
#ifndef KELVO_TOOLS_MQTT_WRITER_H_
#define KELVO_TOOLS_MQTT_WRITER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalog.h"
#include "connection.h"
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
  Writer(DBHandle db, const Catalog& catalog, const Topics& topics, const Options& options,
         const std::string& schemaText, const std::string& origin, Log& log, Stats& stats);

  // A new connection: subscribes to the set topics (only with --allow-set)
  // and to the schema of each node mirrored, whose records are subscribed
  // to once their schema matches.
  void OnSession(Connection& connection);
  void OnMessage(Connection& connection, const mosquitto_message& message,
                 const mosquitto_property* properties);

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

 private:
  struct Source {
    std::string node;
    Topics topics;
    bool subscribed = false;  // to its records, in this session
    std::vector<std::vector<codec::FieldFormat>> readings;
  };
  // The version the last mirrored write of a record ends at, and whether
  // this node holds a retained message for the record.
  struct Mirrored {
    uint64_t to = 0;
    bool written = false;
    bool retained = false;
  };

  void HandleSet(Connection& c, const mosquitto_message& m, const mosquitto_property* props);
  void HandleSchema(Connection& c, Source& source, const mosquitto_message& m);
  void HandleRecord(Connection& c, Source& source, const mosquitto_message& m);
  // Writes the fields in order; with `mirrored`, the versions it makes are
  // noted first and this node's retained message for the record is cleared.
  bool Apply(Connection& c, uint32_t index, const std::vector<FieldWrite>& writes, bool mirrored,
             std::string* error);
  uint32_t BodySize(uint32_t index) const;
  std::size_t MessageLimit() const;
  bool GroupAllowed(const std::string& group) const;
  void SetFatal(const std::string& why);

  DBHandle db_;
  const Catalog& catalog_;
  const Topics& topics_;
  const Options& options_;
  Log& log_;
  Stats& stats_;
  nlohmann::json schema_;  // this file's, as a source sends it
  const std::string origin_;
  std::vector<Source> sources_;

  std::mutex mirroredMutex_;
  std::vector<Mirrored> mirrored_;  // per record, with --mirror only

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
