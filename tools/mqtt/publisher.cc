#include "publisher.h"

#include <algorithm>

#include "payload.h"

namespace kelvo_tool {
namespace mqtt {

namespace {

// Records sent in one go before the feed is looked at again.
const int kBatch = 1024;
const int kVersionTries = 3;

}  // namespace

Publisher::Publisher(DBHandle db, Catalog& catalog, Held& held, Connection& connection,
                     Writer& writer, const Topics& topics, const Options& options,
                     const std::string& origin, Log& log, Stats& stats)
    : db_(db),
      catalog_(catalog),
      held_(held),
      feed_(db, catalog, held),
      connection_(connection),
      writer_(writer),
      recBase_(topics.Base("rec")),
      origin_(origin),
      interval_(int64_t(options.intervalMs) * 1000000),
      namesAsKeys_(options.namesAsKeys()),
      log_(log),
      stats_(stats),
      slots_(catalog.size()),
      body_(std::max<uint32_t>(catalog.maxBody(), 1)) {
  sweep_ = catalog.size();
}

int64_t Publisher::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void Publisher::Queue(uint32_t index, int64_t at) {
  Slot& slot = slots_[index];
  if (slot.queued) return;  // its entry is due no later than this one
  slot.queued = true;
  due_.push({at, index});
}

void Publisher::MarkWritten(uint32_t index, int64_t now) {
  if (catalog_.Level(index).empty()) return;
  Queue(index, std::max(now, slots_[index].last + interval_));
}

void Publisher::Turn(std::chrono::milliseconds idle) {
  const uint64_t session = connection_.Session();
  if (session != session_) {
    session_ = session;
    if (session != 0) sweep_ = 0;
  }
  int64_t now = Now();
  TakeHeld(now);
  // The feed rounds a wait up to whole milliseconds, never down.
  std::chrono::nanoseconds timeout = idle;
  if (session_ != 0) {
    if (!connection_.Room(Connection::Kind::kRecord)) {
      // The broker is behind: wait for it to take half the window, not for
      // writes, and let the records' versions move meanwhile.
      connection_.WaitForRoom(std::chrono::milliseconds(50));
      timeout = std::chrono::nanoseconds(0);
    } else if (sweep_ < catalog_.size()) {
      timeout = std::chrono::nanoseconds(0);
    } else if (!due_.empty()) {
      timeout =
          std::min(timeout, std::chrono::nanoseconds(std::max<int64_t>(0, due_.top().at - now)));
    }
  }
  const std::vector<uint32_t>& written = feed_.Wait(timeout);
  now = Now();
  for (uint32_t index : written) MarkWritten(index, now);
  if (session_ != 0) Drain(now);
  stats_.backlog = due_.size() + (catalog_.size() - std::min(sweep_, catalog_.size()));
}

void Publisher::TakeHeld(int64_t now) {
  held_.TakeReleased(&released_);
  for (uint32_t index : released_) {
    // Held since the start, it is learnt now: its ID and name give its topic.
    if (catalog_.Pending(index) && catalog_.Level(index).empty()) {
      uint32_t size = static_cast<uint32_t>(body_.size());
      const TypeLayout* type = catalog_.TypeOf(index);
      if (type == nullptr ||
          !Kelvo_ReadRecordSnapshot(db_, catalog_.Handle(index), body_.data(), &size, nullptr)) {
        held_.Mark(index);
        continue;
      }
      const Identity who = IdentityOf(*type, body_.data(), size);
      if (!catalog_.Adopt(index, who)) {
        log_.Limited("held", Level::kWarning,
                     "a record of group " + catalog_.GroupOf(index).level +
                         " that was held at start has " +
                         (who.level.empty() ? std::string("neither a name nor an ID")
                                            : "the topic level " + who.level +
                                                  " of another record") +
                         "; it is not published");
        continue;
      }
    }
    MarkWritten(index, now);
  }
  held_.TakeMarked(&marked_);
  for (uint32_t index : marked_) {
    if (catalog_.Level(index).empty()) continue;
    log_.Limited("held", Level::kWarning,
                 "record " + std::string(catalog_.Level(index)) + " of group " +
                     catalog_.GroupOf(index).level +
                     " is held by a writer that does not go on; it is published as held and "
                     "read again once it is let go");
    if (session_ != 0) SendHeld(index);
  }
}

void Publisher::SendHeld(uint32_t index) {
  Slot& slot = slots_[index];
  // A mirror's records are its sources' to publish, but those it wrote.
  if (slot.toldHeld || (writer_.mirroring() && slot.published == kNever)) return;
  payload_.clear();
  AppendHeldPayload(&payload_, catalog_, index,
                    slot.published == kNever ? nullptr : &slot.published, origin_);
  topic_.assign(recBase_);
  topic_ += catalog_.GroupOf(index).level;
  topic_ += '/';
  topic_ += catalog_.Level(index);
  if (connection_.Publish(topic_, payload_, true, Connection::Kind::kControl)) {
    slot.toldHeld = true;
    ++stats_.messages;
  }
}

void Publisher::Drain(int64_t now) {
  for (int n = 0; n < kBatch && connection_.Room(Connection::Kind::kRecord); ++n) {
    if (sweep_ < catalog_.size()) {
      const uint32_t index = sweep_++;
      Slot& slot = slots_[index];
      // A mirror's whole state is its sources' to publish; it sends again
      // only what was written on its own machine.
      if (catalog_.Level(index).empty() || (writer_.mirroring() && slot.published == kNever)) {
        continue;
      }
      if (held_.Is(index)) {
        slot.toldHeld = false;  // a new session: say it again
        SendHeld(index);
      } else if (slot.last + interval_ > now) {
        Queue(index, slot.last + interval_);
      } else {
        Send(index, now, true);
      }
      continue;
    }
    if (due_.empty() || due_.top().at > now) break;
    const uint32_t index = due_.top().index;
    due_.pop();
    Slot& slot = slots_[index];
    slot.queued = false;
    if (held_.Is(index)) continue;  // the prober hands it back
    if (slot.last + interval_ > now) {
      Queue(index, slot.last + interval_);
    } else {
      Send(index, now, slot.toldHeld);
    }
  }
}

void Publisher::Send(uint32_t index, int64_t now, bool always) {
  const RecordHandle h = catalog_.Handle(index);
  Slot& slot = slots_[index];
  uint64_t version = 0, seen = 0, time = 0;
  uint32_t size = 0;
  // The write time is read beside the snapshot; a write between the two
  // gives another try, and after a few the time stays a hint of a moment
  // near it.
  for (int attempt = 0; attempt < kVersionTries; ++attempt) {
    size = static_cast<uint32_t>(body_.size());
    if (!Kelvo_GetRecordVersion(db_, h, &seen, &time) ||
        !Kelvo_ReadRecordSnapshot(db_, h, body_.data(), &size, &version)) {
      // Its second is spent, once: from now on the prober asks about it.
      held_.Mark(index);
      return;
    }
    if (version == seen) break;
  }
  if (!always && version == slot.published) return;
  payload_.clear();
  AppendRecordPayload(&payload_, catalog_, index, body_.data(), size, version, time, origin_,
                      namesAsKeys_);
  topic_.assign(recBase_);
  topic_ += catalog_.GroupOf(index).level;
  topic_ += '/';
  topic_ += catalog_.Level(index);
  bool published = false;
  const bool done = writer_.PublishUnlessMirrored(index, version, [&] {
    published = connection_.Publish(topic_, payload_, true, Connection::Kind::kRecord);
    return published;
  });
  if (!done) {
    // No room or no connection after all: it keeps its turn.
    Queue(index, now);
    return;
  }
  if (!published) return;  // a state a mirrored write made
  slot.published = version;
  slot.last = now;
  slot.toldHeld = false;
  ++stats_.messages;
}

}  // namespace mqtt
}  // namespace kelvo_tool
