// Topic names of the bridge. Other tools subscribe to them, so their form is
// fixed: P/v1/N/D/rec/G/R, P/v1/N/D/status, P/v1/N/D/schema, P/v1/N/D/set/G/R
// and P/v1/N/D/reply/G/R: the free-form prefix P, then the layout's version,
// which the bridge owns (a later layout is published beside this one under
// its own version), then every name level escaped.
#ifndef KELVO_TOOLS_MQTT_TOPICS_H_
#define KELVO_TOOLS_MQTT_TOPICS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo_tool {
namespace mqtt {

// The version of the topic layout and of the payloads below it.
inline constexpr std::string_view kLayout = "v1";

// One topic level from a name: `/`, `+`, `#`, `%` and every byte outside
// printable ASCII become %XX (upper-case hex), so that a level never splits,
// never reads as a wildcard and is always valid UTF-8.
std::string EscapeLevel(std::string_view name);

// The name a level stands for: each %XX (either case of hex) as its byte,
// everything else as it is, so that a level typed by hand ("50%", "caf%c3%a9"
// or "café") finds what the bridge published.
std::string UnescapeLevel(std::string_view level);

// A record name as its level: ASCII letters lower-cased (record names match
// ignoring case; topics do not), then escaped.
std::string RecordLevel(std::string_view name);

// The level of a record that has no name: "#ID", escaped.
std::string IdLevel(uint32_t id);

// Whether `prefix` can start topic names: not empty, valid UTF-8, no NUL
// and no wildcard. False with *error otherwise.
bool CheckPrefix(std::string_view prefix, std::string* error);

// P/v1/N/D: the root of one bridge's topics, with N and D escaped.
class Topics {
 public:
  Topics() = default;
  Topics(std::string_view prefix, std::string_view node, std::string_view database);

  const std::string& root() const { return root_; }
  std::string status() const { return root_ + "/status"; }
  std::string schema() const { return root_ + "/schema"; }
  // P/v1/N/D/KIND/ for kind rec, set or reply: followed by G/R.
  std::string Base(std::string_view kind) const;

  // The G/R after P/v1/N/D/KIND/ in `topic`; false when the topic does not
  // start so or does not end in exactly two levels.
  bool Suffix(std::string_view topic, std::string_view kind, std::string_view* group,
              std::string_view* record) const;

 private:
  std::string root_;
};

// Whether a bridge may send a reply to `topic` (a request's response
// topic): a topic name without wildcards, and none of the layout's own
// under `prefix` but a reply topic, so that no request makes a bridge
// speak for a record, a status or a schema, or send itself a set.
bool ReplyTopicAllowed(std::string_view prefix, std::string_view topic);

}  // namespace mqtt
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_MQTT_TOPICS_H_
