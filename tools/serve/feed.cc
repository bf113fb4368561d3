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

std::string RecordEventData(const Catalog& catalog, const RecordState& s) {
  const Group* group = catalog.GroupOf(s.handle);
  nlohmann::ordered_json j;
  j["group"] = group ? group->name : "";
  j["record"] = s.Label();
  j["handle"] = s.handle;
  j["version"] = s.version;
  j["writeTime"] = s.writeTimeNs ? nlohmann::ordered_json(IsoTimeNs(s.writeTimeNs)) : nullptr;
  j["writeTimeNs"] = s.writeTimeNs;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  if (s.type != nullptr && s.read) {
    for (const Field& f : s.type->fields) {
      if (s.Holds(f)) fields[std::to_string(f.id)] = ValueJson(f, s.body.data() + f.offset);
    }
  } else {
    j["held"] = true;
  }
  j["fields"] = std::move(fields);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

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
    if (!changed.empty() && hub_.Wanted()) {
      for (const kelvo::Record& r : changed) {
        const RecordState s = live->catalog.Read(live->db, r.handle());
        hub_.Publish(r.group_number(), "record", RecordEventData(live->catalog, s));
        ++records_;
      }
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
