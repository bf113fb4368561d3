// The change streams: every event the feed publishes goes to each stream
// that asked for its group, into a queue of that stream's own. The feed
// never waits for a stream: one whose queue would grow past its bound is
// dropped (its client reconnects and is told to load afresh), so a slow
// client costs the writers and the other clients nothing. The last events
// are kept for a while, so that a page rendered a moment ago, or a client
// that reconnects, gets what it missed (SSE's Last-Event-ID).
#ifndef KELVO_TOOLS_SERVE_HUB_H_
#define KELVO_TOOLS_SERVE_HUB_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvo_tool {
namespace serve {

using Text = std::shared_ptr<const std::string>;

class Hub {
 public:
  struct Stream;

  // `bufferBytes`: what one stream may have waiting; `maxStreams`: how
  // many may be open at once.
  Hub(std::size_t bufferBytes, uint32_t maxStreams);

  // A stream for the events of group `group` (0: all) after the event
  // `after` names ("" for none: from now on), in their form with fields
  // under their names when `names`. Null when `maxStreams` are open. What
  // it missed and the hub still holds is queued at once; when the hub no
  // longer holds all of it, the stream starts with a resync.
  std::shared_ptr<Stream> Join(uint32_t group, bool names, const std::string& after);
  void Leave(const std::shared_ptr<Stream>& stream);

  // The next text to send, waiting for one until `timeout` (then "" : time
  // for a heartbeat). False once the stream was dropped or the hub stopped.
  bool Next(Stream& stream, std::chrono::milliseconds timeout, std::string* text);

  // A record's event of group `group` with body `data` (one JSON object),
  // and `named`, the same with fields under their names ("" : as `data`).
  void Publish(uint32_t group, const std::string& event, const std::string& data,
               const std::string& named = "");
  // An event without an id for every stream (a heartbeat).
  void Broadcast(const std::string& event, const std::string& data);
  // The database was opened anew: every stream is told, and the events
  // kept, which belong to the earlier open, are forgotten.
  void Reset(const std::string& data);
  // Ends every stream.
  void Stop();

  // The id of the last event published: a page rendered now passes it.
  std::string LastId() const;
  bool Wanted() const;  // whether anyone may want events now
  void NoteRender();    // a page was rendered: its stream may come soon

  uint32_t streams() const;
  uint64_t dropped() const;
  uint64_t events() const;
  uint64_t opened() const;

 private:
  struct Kept {
    uint64_t seq;
    uint32_t group;
    Text text, named;  // named: the same pointer when both forms are one
  };
  void Queue(Stream& s, const Text& text);
  std::string IdOf(uint64_t seq) const;
  bool ParseId(const std::string& id, uint64_t* seq) const;

  const std::size_t bufferBytes_;
  const uint32_t maxStreams_;
  const std::string run_;  // tells one run's ids from another's
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::deque<Kept> kept_;
  std::size_t keptBytes_ = 0;
  uint64_t seq_ = 0;
  uint64_t dropped_ = 0, opened_ = 0;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point lastRender_{};
};

struct Hub::Stream {
  uint32_t group = 0;
  bool names = false;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Text> queue;
  std::size_t bytes = 0;
  bool dropped = false, stopped = false;
};

// An SSE event's text: "id: ...\nevent: ...\ndata: ...\n\n" (no id when
// `id` is empty). `data` must hold no line break.
std::string EventText(const std::string& id, const std::string& event, const std::string& data);

}  // namespace serve
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_SERVE_HUB_H_
