#include "feed.h"

#include <memory>

#include "kelvo/changes.hpp"

namespace kelvo_tool {
namespace serve {

namespace {

// How long the feed sleeps at most: the bound on noticing a stop and a
// file saved anew.
const auto kTurn = std::chrono::milliseconds(500);
const auto kFileCheck = std::chrono::seconds(1);

}  // namespace

std::string RecordEventData(const Catalog& catalog, const RecordState& s, bool names) {
  const Group* group = catalog.GroupOf(s.handle);
  nlohmann::ordered_json j;
  j["group"] = group ? group->name : "";
  j["record"] = s.Label();
  j["type"] = s.type ? nlohmann::ordered_json(s.type->name) : nullptr;
  j["handle"] = s.handle;
  j["version"] = s.version;
  j["writeTime"] = s.writeTimeNs ? nlohmann::ordered_json(IsoTimeNs(s.writeTimeNs)) : nullptr;
  j["writeTimeNs"] = s.writeTimeNs;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  if (s.type != nullptr && s.read) {
    for (const Field& f : s.type->fields) {
      if (s.Holds(f)) fields[Type::Key(f, names)] = ValueJson(f, s.body.data() + f.offset);
    }
  } else {
    j["held"] = true;
  }
  j["fields"] = std::move(fields);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// A record's event in both forms; the named one only where a name differs.
void PublishRecord(Hub& hub, const Catalog& catalog, const RecordState& s) {
  bool named = false;
  if (s.type != nullptr) {
    for (const Field& f : s.type->fields) named = named || !f.meta.name.empty();
  }
  hub.Publish(s.handle & 0xffffu, "record", RecordEventData(catalog, s, false),
              named ? RecordEventData(catalog, s, true) : "");
}

}  // namespace

void Feed::Start() { thread_ = std::thread([this] { Loop(); }); }

void Feed::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Feed::Loop() {
  std::shared_ptr<const Live> live = source_.Current();
  auto scanner = std::make_unique<kelvo::ChangeScanner>(live->db);
  auto nextCheck = std::chrono::steady_clock::now() + kFileCheck;
  auto nextBeat = std::chrono::steady_clock::now() + heartbeat_;
  while (!stop_) {
    const auto now = std::chrono::steady_clock::now();
    auto until = std::min({nextCheck, nextBeat, now + kTurn});
    const auto& changed =
        scanner->wait(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    const Catalog& catalog = live->catalog;
    // Held first: a record let go after it was found held is among the
    // changed ones of a later look, never of the same.
    for (const kelvo::Record& r : scanner->held()) {
      catalog.held().Set(r.handle(), true);
      RecordState s;
      s.handle = r.handle();
      s.type = catalog.TypeOf(live->db, r.handle());
      s.version = scanner->version(r);
      PublishRecord(hub_, catalog, s);
      ++records_;
    }
    const bool wanted = !changed.empty() && hub_.Wanted();
    for (const kelvo::Record& r : changed) {
      catalog.held().Set(r.handle(), false);
      if (!wanted) continue;
      PublishRecord(hub_, catalog, catalog.Read(live->db, r.handle()));
      ++records_;
    }
    const auto after = std::chrono::steady_clock::now();
    if (after >= nextBeat) {
      hub_.Broadcast("heartbeat", "{\"now\":" + std::to_string(NowNs()) + "}");
      nextBeat = after + heartbeat_;
    }
    if (after >= nextCheck) {
      std::string message;
      const Source::Check check = source_.Refresh(&message);
      if (!message.empty()) say_(message);
      if (check == Source::Check::kReopened) {
        // The scanner asks the old open about held records until it ends:
        // it goes before that open may close.
        scanner.reset();
        live = source_.Current();
        scanner = std::make_unique<kelvo::ChangeScanner>(live->db);
        hub_.Reset(R"({"reason":"the file was saved anew"})");
      }
      nextCheck = std::chrono::steady_clock::now() + kFileCheck;
    }
  }
}

}  // namespace serve
}  // namespace kelvo_tool
