/*
 * Turns names into topic levels and back, builds the root that one bridge's topics share, and
 * takes incoming topics apart again. Escaping leaves no slash inside a level, which is why Suffix
 * can find group and record by slashes alone. Prefixes and reply topics come from outside and are
 * checked here, with libmosquitto judging UTF-8 and topic form.
 */
#include "topics.h"

#include <mosquitto.h>

#include <cstdint>

namespace kelvo_tool {
namespace mqtt {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EscapeLevel(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Where char is signed, a byte such as 0xC3 would be negative and index kHex out of range; as
    // unsigned it gives "%C3".
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e || c == '/' || c == '+' || c == '#' || c == '%') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeLevel(std::string_view level) {
  std::string out;
  out.reserve(level.size());
  for (std::size_t i = 0; i < level.size(); ++i) {
    int high = -1, low = -1;
    // In "50%" no two characters follow the sign, so it stays as it is. Decoded bytes are not
    // looked at again: "%2541" gives "%41", not "A".
    if (level[i] == '%' && i + 2 < level.size()) {
      high = HexValue(level[i + 1]);
      low = HexValue(level[i + 2]);
    }
    if (high >= 0 && low >= 0) {
      out += static_cast<char>(high << 4 | low);
      i += 2;
    } else {
      out += level[i];
    }
  }
  return out;
}

std::string RecordLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Lower-casing comes first, or it would also change the hex digits: "A/B" must give "a%2Fb", not
  // "a%2fb".
  return EscapeLevel(lower);
}

std::string IdLevel(uint32_t id) { return EscapeLevel("#" + std::to_string(id)); }

bool CheckPrefix(std::string_view prefix, std::string* error) {
  // The length is tested before libmosquitto is called, so the cast to int cannot overflow. A
  // slash is allowed: a prefix may span several levels.
  if (prefix.empty()) {
    *error = "--prefix must not be empty";
  } else if (prefix.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
    *error = "--prefix \"" + std::string(prefix) + "\" holds a wildcard (+ or #)";
  } else if (prefix.size() > 1024 ||
             mosquitto_validate_utf8(prefix.data(), static_cast<int>(prefix.size())) !=
                 MOSQ_ERR_SUCCESS) {
    *error = "--prefix is not valid UTF-8 of at most 1024 bytes";
  } else {
    return true;
  }
  return false;
}

Topics::Topics(std::string_view prefix, std::string_view node, std::string_view database)
    : root_(std::string(prefix) + "/" + std::string(kLayout) + "/" + EscapeLevel(node) + "/" +
            EscapeLevel(database)) {}

// Ends in a slash, so that callers append only G/R.
std::string Topics::Base(std::string_view kind) const {
  return root_ + "/" + std::string(kind) + "/";
}

bool Topics::Suffix(std::string_view topic, std::string_view kind, std::string_view* group,
                    std::string_view* record) const {
  // The length of "root/KIND/": a root of 8 characters and "set" give 13. Testing it first keeps
  // the index reads below within `topic`.
  const std::size_t head = root_.size() + 1 + kind.size() + 1;
  if (topic.size() < head || topic.compare(0, root_.size(), root_) != 0 ||
      topic[root_.size()] != '/' || topic.compare(root_.size() + 1, kind.size(), kind) != 0 ||
      topic[head - 1] != '/') {
    return false;
  }
  std::string_view rest = topic.substr(head);
  // Exactly one slash may remain. The two parts are views into `topic`, still escaped, and either
  // can be empty.
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) {
    return false;
  }
  *group = rest.substr(0, slash);
  *record = rest.substr(slash + 1);
  return true;
}

bool ReplyTopicAllowed(std::string_view prefix, std::string_view topic) {
  // MQTT gives a topic's length in two bytes, hence 65535.
  if (topic.empty() || topic.size() > 65535) return false;
  const std::string name(topic);
  if (mosquitto_pub_topic_check2(name.c_str(), name.size()) != MOSQ_ERR_SUCCESS ||
      mosquitto_validate_utf8(name.data(), static_cast<int>(name.size())) != MOSQ_ERR_SUCCESS) {
    return false;
  }
  const std::string layout = std::string(prefix) + "/" + std::string(kLayout) + "/";
  if (topic.compare(0, layout.size(), layout) != 0) return true;
  // N/D/KIND/...: only KIND "reply".
  std::string_view rest = topic.substr(layout.size());
  // Drops N and D without comparing them, so a reply topic of another node passes too:
  // "n1/db/reply/g/r" leaves "reply/g/r", while "n1/db/set/g/r" is refused.
  for (int level = 0; level < 2; ++level) {
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    rest = rest.substr(slash + 1);
  }
  return rest.compare(0, 6, "reply/") == 0;
}

}  // namespace mqtt
}  // namespace kelvo_tool
