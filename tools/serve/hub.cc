/*
 * Passes published events on to the open streams and keeps the latest for streams that come back.
 * Publish numbers an event, queues it on the streams that want its group and stores it; Join
 * replays what followed a given ID, or queues a resync when it cannot; Next waits on one stream's
 * queue and empties it. The hub's mutex guards the list of streams, the numbering and the stored
 * events, a stream's own mutex its queue; where both are held, the hub's is taken first.
 */
#include "hub.h"

#include <algorithm>

#include "catalog.h"

namespace kelvo_tool {
namespace serve {

namespace {

// What the hub keeps for late and returning streams.
const std::size_t kKeptBytes = 8u << 20;
const std::size_t kKeptEvents = 65536;
// For this long after NoteRender, Wanted stays true without any stream, so the feed goes on
// publishing and Join can find the events among the kept ones.
const auto kRenderGrace = std::chrono::seconds(30);

}  // namespace

// The blank line ends the event. `data` must be a single line, since the data prefix is written
// once; without an `id` line the client's last ID stays as it was.
std::string EventText(const std::string& id, const std::string& event, const std::string& data) {
  std::string out;
  out.reserve(data.size() + event.size() + id.size() + 24);
  if (!id.empty()) out += "id: " + id + "\n";
  out += "event: " + event + "\ndata: " + data + "\n\n";
  return out;
}

Hub::Hub(std::size_t bufferBytes, uint32_t maxStreams)
    : bufferBytes_(bufferBytes), maxStreams_(maxStreams), run_(std::to_string(NowNs() / 1000)) {}

std::string Hub::IdOf(uint64_t seq) const { return run_ + "-" + std::to_string(seq); }

bool Hub::ParseId(const std::string& id, uint64_t* seq) const {
  if (id.size() <= run_.size() + 1 || id.compare(0, run_.size(), run_) != 0 ||
      id[run_.size()] != '-') {
    return false;
  }
  const std::string digits = id.substr(run_.size() + 1);
  // Nineteen digits fit in 64 bits whatever they are, so stoull cannot throw.
  if (digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *seq = std::stoull(digits);
  return true;
}

std::shared_ptr<Hub::Stream> Hub::Join(uint32_t group, bool names, const std::string& after) {
  auto s = std::make_shared<Stream>();
  s->group = group;
  s->names = names;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_ || streams_.size() >= maxStreams_) return nullptr;
  if (!after.empty()) {
    uint64_t from = 0;
    // A replay without a gap needs event from + 1 to be kept still: with events 5 to 9 kept, an ID
    // ending in 4 replays from 5 on, while after 3 event 4 is lost. Numbers run across all groups,
    // so this is tested before the group is.
    const bool known = ParseId(after, &from) && from <= seq_ &&
                       (from == seq_ || (!kept_.empty() && kept_.front().seq <= from + 1));
    std::size_t bytes = 0;
    std::vector<Text> missed;
    if (known) {
      auto it = std::lower_bound(kept_.begin(), kept_.end(), from + 1,
                                 [](const Kept& k, uint64_t v) { return k.seq < v; });
      for (; it != kept_.end(); ++it) {
        if (group != 0 && it->group != group) continue;
        const Text& text = names ? it->named : it->text;
        bytes += text->size();
        missed.push_back(text);
      }
    }
    if (!known || bytes > bufferBytes_) {
      s->queue.push_back(std::make_shared<const std::string>(
          EventText(IdOf(seq_), "resync", R"({"reason":"events were missed"})")));
    } else {
      for (Text& t : missed) s->queue.push_back(std::move(t));
      s->bytes = bytes;
    }
  }
  streams_.push_back(s);
  ++opened_;
  return s;
}

void Hub::Leave(const std::shared_ptr<Stream>& stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
}

// A timeout gives true with empty text; false means the stream is over, and what was still queued
// is not handed out.
bool Hub::Next(Stream& s, std::chrono::milliseconds timeout, std::string* text) {
  std::unique_lock<std::mutex> lock(s.mutex);
  s.ready.wait_for(lock, timeout, [&] { return !s.queue.empty() || s.dropped || s.stopped; });
  if (s.dropped || s.stopped) return false;
  text->clear();
  // Everything waiting goes out in one write.
  while (!s.queue.empty()) {
    *text += *s.queue.front();
    s.queue.pop_front();
  }
  s.bytes = 0;
  return true;
}

void Hub::Queue(Stream& s, const Text& text) {
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.dropped) return;
    // A reader that falls behind loses its stream, so the queue stays bounded and Publish need not
    // wait for it. Both callers hold the hub's mutex, which guards dropped_.
    if (s.bytes + text->size() > bufferBytes_) {
      s.dropped = true;
      s.queue.clear();
      s.bytes = 0;
      ++dropped_;
    } else {
      s.queue.push_back(text);
      s.bytes += text->size();
    }
  }
  s.ready.notify_one();
}

void Hub::Publish(uint32_t group, const std::string& event, const std::string& data,
                  const std::string& named) {
  // Numbering, queueing and keeping happen under one lock, so a stream joining meanwhile finds the
  // event in kept_ or gets it live, not both.
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t seq = ++seq_;
  Text text = std::make_shared<const std::string>(EventText(IdOf(seq), event, data));
  Text namedText =
      named.empty() ? text : std::make_shared<const std::string>(EventText(IdOf(seq), event, named));
  for (const std::shared_ptr<Stream>& s : streams_) {
    if (s->group == 0 || s->group == group) Queue(*s, s->names ? namedText : text);
  }
  // Without named data both pointers share one text, which is counted once.
  auto size = [](const Kept& k) {
    return k.text->size() + (k.named != k.text ? k.named->size() : 0);
  };
  kept_.push_back({seq, group, std::move(text), std::move(namedText)});
  keptBytes_ += size(kept_.back());
  while (!kept_.empty() && (keptBytes_ > kKeptBytes || kept_.size() > kKeptEvents)) {
    keptBytes_ -= size(kept_.front());
    kept_.pop_front();
  }
}

void Hub::Broadcast(const std::string& event, const std::string& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  Text text = std::make_shared<const std::string>(EventText("", event, data));
  for (const std::shared_ptr<Stream>& s : streams_) Queue(*s, text);
}

void Hub::Reset(const std::string& data) {
  // Broadcast locks the mutex itself, so it has to come before the lock below: one thread cannot
  // lock a std::mutex twice.
  Broadcast("reset", data);
  std::lock_guard<std::mutex> lock(mutex_);
  // Events of an earlier open mean nothing to a page of the new one: a
  // stream that asks for them is told to load afresh.
  kept_.clear();
  keptBytes_ = 0;
}

void Hub::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  for (const std::shared_ptr<Stream>& s : streams_) {
    {
      // Setting the flag under the stream's mutex keeps Next from missing it between its test and
      // its sleep.
      std::lock_guard<std::mutex> streamLock(s->mutex);
      s->stopped = true;
    }
    s->ready.notify_one();
  }
}

std::string Hub::LastId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return IdOf(seq_);
}

bool Hub::Wanted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !streams_.empty() || std::chrono::steady_clock::now() - lastRender_ < kRenderGrace;
}

void Hub::NoteRender() {
  std::lock_guard<std::mutex> lock(mutex_);
  lastRender_ = std::chrono::steady_clock::now();
}

uint32_t Hub::streams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(streams_.size());
}
uint64_t Hub::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}
// Counts what Publish numbered; heartbeats and resets go through Broadcast and take no number.
uint64_t Hub::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seq_;
}
uint64_t Hub::opened() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}

}  // namespace serve
}  // namespace kelvo_tool
