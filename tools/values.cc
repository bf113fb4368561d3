/*
 * Turns field bytes, times and handles into text for the subcommands, and reports failures on
 * stderr. Decoding is left to the codec, whose schema errors become a false return with a message
 * the caller can pass to Fail. The functions share no state, so they can be called in any order.
 */
#include "values.h"

#include <cstdio>
#include <ctime>
#include <iostream>

namespace kelvo_tool {

int Fail(const std::string& message) {
  std::cerr << "kelvo: " << message << "\n";
  return 1;
}

// Breaks a message into lines of at most `width` columns after `indent`.
void PrintWrapped(const std::string& head, const std::string& text, unsigned width,
                  std::ostream& out) {
  std::string line = head;
  std::size_t indent = head.size();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t space = text.find(' ', pos);
    std::string word = text.substr(pos, space == std::string::npos ? std::string::npos
                                                                    : space - pos);
    pos = space == std::string::npos ? text.size() : space + 1;
    // The size test keeps a line's first word from being wrapped, so a word wider than the limit
    // stays whole. With a 4-column head and width 12, "one two three" breaks before "three", since
    // 11 + 1 + 5 exceeds 12.
    if (width != 0 && line.size() > indent && line.size() + 1 + word.size() > width) {
      out << line << "\n";
      line = std::string(indent, ' ');
    } else if (line.size() > indent) {
      line += ' ';
    }
    line += word;
  }
  out << line << "\n";
}

std::string ReadableString(const std::vector<uint8_t>& bytes, uint32_t fieldId) {
  codec::FieldFormat field;
  field.id = fieldId;
  field.size = static_cast<uint32_t>(bytes.size());
  return ReadableString(field, bytes);
}

std::string ReadableString(const codec::FieldFormat& field, const std::vector<uint8_t>& bytes) {
  codec::Value v = codec::Decode(field, bytes);
  // Empty tells the caller to choose its own fallback; the watch then prints hex.
  if (field.kind == codec::Kind::kAuto && v.type() == codec::Value::Type::kBytes) return "";
  std::string shown = codec::ToText(v);
  return v.type() == codec::Value::Type::kText ? "\"" + shown + "\"" : shown;
}

// *schema is assigned only when loading succeeds; exceptions other than codec::Error pass through.
bool LoadSchema(const std::string& databasePath, const std::string& explicitPath,
                codec::Types* schema, std::string* error, std::string* foundAt) {
  try {
    *schema = codec::Types::LoadFor(databasePath, explicitPath, foundAt);
    return true;
  } catch (const codec::Error& e) {
    *error = std::string(explicitPath.empty() ? "schema " : "--schema ") + e.what();
    return false;
  }
}

std::string IsoTime(uint32_t unixTime) {
  std::time_t t = static_cast<std::time_t>(unixTime);
  std::tm tm{};
#ifdef _WIN32
  if (gmtime_s(&tm, &t) != 0) return "?";
#else
  if (gmtime_r(&t, &tm) == nullptr) return "?";
#endif
  // The usual result takes 20 characters plus the terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string HandleHex(uint32_t handle) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", handle);
  return buf;
}

}  // namespace kelvo_tool
