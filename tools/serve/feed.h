// The change feed's thread: sleeps in the database's wait for writes, reads
// each record written since its last look once, and publishes it to the
// hub; now and then it looks whether the file was saved anew, and sends
// heartbeats down quiet streams. It is the only reader of changes, however
// many clients there are.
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

// A record's event data: {"group", "record", "handle", "version",
// "writeTime", "writeTimeNs", "fields": {"3": 1450, ...}}.
std::string RecordEventData(const Catalog& catalog, const RecordState& state);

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
