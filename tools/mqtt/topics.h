// Topic names of the bridge. Other tools subscribe to them, so their form is
// fixed: P/N/D/rec/G/R, P/N/D/status, P/N/D/schema, P/N/D/set/G/R and
// P/N/D/reply/G/R, with every name level escaped.
#ifndef KELVO_TOOLS_MQTT_TOPICS_H_
#define KELVO_TOOLS_MQTT_TOPICS_H_

#include <string>
#include <string_view>

namespace kelvo_tool {
namespace mqtt {

// One topic level from a name: `/`, `+`, `#`, `%` and every byte outside
// printable ASCII become %XX (upper-case hex), so that a level never splits,
// never reads as a wildcard and is always valid UTF-8.
std::string EscapeLevel(std::string_view name);

// A record name as its level: ASCII letters lower-cased (record names match
// ignoring case; topics do not), then escaped.
std::string RecordLevel(std::string_view name);

// The level of a record that has no name: "#ID", escaped.
std::string IdLevel(uint32_t id);

// Whether `prefix` can start topic names: not empty, valid UTF-8, no NUL
// and no wildcard. False with *error otherwise.
bool CheckPrefix(std::string_view prefix, std::string* error);

// P/N/D: the root of one bridge's topics, with N and D escaped.
class Topics {
 public:
  Topics() = default;
  Topics(std::string_view prefix, std::string_view node, std::string_view database);

  const std::string& root() const { return root_; }
  std::string status() const { return root_ + "/status"; }
  std::string schema() const { return root_ + "/schema"; }
  // P/N/D/KIND/ for kind rec, set or reply: followed by G/R.
  std::string Base(std::string_view kind) const;

  // The G/R after P/N/D/KIND/ in `topic`; false when the topic does not
  // start so or does not end in exactly two levels.
  bool Suffix(std::string_view topic, std::string_view kind, std::string_view* group,
              std::string_view* record) const;

 private:
  std::string root_;
};

}  // namespace mqtt
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_MQTT_TOPICS_H_
