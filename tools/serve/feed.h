// The change feed's thread: a kelvo::ChangeScanner sleeps until records
// are written; the feed reads each record written since its last look once
// and publishes it to the hub, and publishes records the scanner found held
// by a writer that does not go on as held (marking them in the catalog, so
// that requests do not wait for them) until they read again. Now and then
// it looks whether the file was saved anew, and sends heartbeats down quiet
// streams. It is the only reader of changes, however many clients there
// are.
#ifndef KELVO_TOOLS_SERVE_FEED_H_
#define KELVO_TOOLS_SERVE_FEED_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "catalog.h"
#include "hub.h"
#include "source.h"

namespace kelvo_tool {
namespace serve {

// A record's event data: {"group", "record", "type", "handle", "version",
// "writeTime", "writeTimeNs", "fields": {"3": 1450, ...}}, the fields under
// their names where the schema gives them when `names`; a record not read
// (held) has "held": true and no fields, and `version` the last one seen.
std::string RecordEventData(const Catalog& catalog, const RecordState& state, bool names);

class Feed {
 public:
  using Say = std::function<void(const std::string&)>;
  Feed(Source& source, Hub& hub, std::chrono::seconds heartbeat, Say say)
      : source_(source), hub_(hub), heartbeat_(heartbeat), say_(std::move(say)) {}
  ~Feed() { Stop(); }

  void Start();
  void Stop();
  uint64_t records() const { return records_; }  // record events published

 private:
  void Loop();

  Source& source_;
  Hub& hub_;
  const std::chrono::seconds heartbeat_;
  Say say_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> records_{0};
  std::thread thread_;
};

}  // namespace serve
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_SERVE_FEED_H_
