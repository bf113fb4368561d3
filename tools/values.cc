#include "values.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

std::string HexBytes(const std::vector<uint8_t>& bytes, std::size_t maxBytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  std::size_t n = std::min(bytes.size(), maxBytes);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  if (n < bytes.size()) out += "...";
  return out;
}

Readable Interpret(const std::vector<uint8_t>& bytes, uint32_t fieldId) {
  Readable r;
  std::size_t n = bytes.size(), zero = 0;
  while (zero < n && bytes[zero] != 0) ++zero;
  r.isText = zero < n;
  for (std::size_t i = 0; r.isText && i < n; ++i) {
    r.isText = i < zero ? (bytes[i] >= 0x20 && bytes[i] < 0x7f) : bytes[i] == 0;
  }
  if (r.isText) r.text.assign(bytes.begin(), bytes.begin() + zero);
  r.isNumber = n == 1 || n == 2 || n == 4 || n == 8;
  if (r.isNumber) {
    for (std::size_t i = 0; i < n; ++i) r.number |= uint64_t(bytes[i]) << (8 * i);
    uint64_t sign = uint64_t(1) << (8 * n - 1);
    r.signedNumber = (r.number & sign) && n < 8
                         ? static_cast<int64_t>(r.number) - static_cast<int64_t>(sign << 1)
                         : static_cast<int64_t>(r.number);
  }
  // 101 is "e" and a zero: small numbers look like short texts.
  bool textField = fieldId == 2 || fieldId == 6;
  if (r.isText && fieldId != 1 && (!r.isNumber || textField || (n >= 4 && 2 * zero > n))) {
    r.kind = Readable::kText;
  } else if (r.isNumber) {
    r.kind = Readable::kNumber;
  }
  return r;
}

std::string ReadableString(const std::vector<uint8_t>& bytes, uint32_t fieldId) {
  Readable r = Interpret(bytes, fieldId);
  switch (r.kind) {
    case Readable::kText:
      return "\"" + r.text + "\"";
    case Readable::kNumber:
      // Negative only where the top bit is set: counters read as counters.
      return r.signedNumber < 0 ? std::to_string(r.signedNumber) + " (" +
                                      std::to_string(r.number) + ")"
                                : std::to_string(r.number);
    default:
      return "";
  }
}

std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

nlohmann::json FieldJson(uint32_t id, uint32_t type, const std::vector<uint8_t>& bytes) {
  nlohmann::json j = {{"id", id}, {"type", type}, {"size", bytes.size()},
                      {"hex", HexBytes(bytes)}};
  Readable r = Interpret(bytes);
  if (r.isText) j["text"] = r.text;
  if (r.isNumber) {
    j["number"] = r.number;
    if (r.signedNumber < 0) j["signed"] = r.signedNumber;
  }
  return j;
}

void AppendJsonText(std::string* out, const std::string& printable) {
  *out += '"';
  for (char c : printable) {
    if (c == '"' || c == '\\') *out += '\\';
    *out += c;
  }
  *out += '"';
}

void AppendFieldJson(std::string* out, uint32_t id, uint32_t type,
                     const std::vector<uint8_t>& bytes) {
  Readable r = Interpret(bytes);
  *out += "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) +
          ",\"size\":" + std::to_string(bytes.size()) + ",\"hex\":\"";
  *out += HexBytes(bytes);
  *out += '"';
  if (r.isText) {
    *out += ",\"text\":";
    AppendJsonText(out, r.text);
  }
  if (r.isNumber) {
    *out += ",\"number\":" + std::to_string(r.number);
    if (r.signedNumber < 0) *out += ",\"signed\":" + std::to_string(r.signedNumber);
  }
  *out += '}';
}

namespace {

bool ParseInteger(const std::string& s, bool* negative, uint64_t* magnitude) {
  std::size_t i = 0;
  *negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) *negative = s[i++] == '-';
  if (i == s.size() || s[i] == '-' || s[i] == '+' || s[i] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  // Base 10 unless written as hex: a leading zero is no octal marker here.
  bool hex = s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  unsigned long long v = std::strtoull(s.c_str() + i, &end, hex ? 16 : 10);
  if (errno != 0 || end == s.c_str() + i || *end != 0) return false;
  *magnitude = v;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool EncodeValue(const std::string& value, ValueKind kind, uint32_t size,
                 std::vector<uint8_t>* out, std::string* error) {
  out->clear();
  bool numeric = size == 1 || size == 2 || size == 4 || size == 8;
  bool negative = false;
  uint64_t magnitude = 0;
  bool integer = ParseInteger(value, &negative, &magnitude);
  if (kind == ValueKind::kAuto) kind = integer && numeric ? ValueKind::kNumber : ValueKind::kText;

  switch (kind) {
    case ValueKind::kNumber: {
      if (!numeric) {
        *error = "a " + std::to_string(size) + "-byte field holds no number "
                 "(numbers need 1, 2, 4 or 8 bytes)";
        return false;
      }
      if (!integer) {
        *error = "\"" + value + "\" is not an integer";
        return false;
      }
      unsigned bits = 8 * size;
      uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1;
      uint64_t minMagnitude = uint64_t(1) << (bits - 1);  // of the lowest signed value
      if ((!negative && magnitude > max) || (negative && magnitude > minMagnitude)) {
        std::string range = bits == 64 ? "-9223372036854775808 to 18446744073709551615"
                                       : "-" + std::to_string(minMagnitude) + " to " +
                                             std::to_string(max);
        *error = value + " does not fit a " + std::to_string(size) + "-byte field (" +
                 range + ")";
        return false;
      }
      uint64_t v = negative ? uint64_t(0) - magnitude : magnitude;
      for (uint32_t i = 0; i < size; ++i) out->push_back(uint8_t(v >> (8 * i)));
      return true;
    }
    case ValueKind::kHex: {
      if (value.size() % 2 != 0) {
        *error = "hex bytes come in pairs of digits";
        return false;
      }
      for (std::size_t i = 0; i < value.size(); i += 2) {
        int hi = HexDigit(value[i]), lo = HexDigit(value[i + 1]);
        if (hi < 0 || lo < 0) {
          *error = "\"" + value + "\" is not hex";
          return false;
        }
        out->push_back(uint8_t(hi << 4 | lo));
      }
      if (out->size() > size) {
        *error = std::to_string(out->size()) + " bytes do not fit a " +
                 std::to_string(size) + "-byte field";
        return false;
      }
      return true;
    }
    default: {
      if (value.find('\0') != std::string::npos || value.size() + 1 > size) {
        *error = "text of " + std::to_string(value.size()) + " characters and its zero "
                 "byte does not fit a " + std::to_string(size) + "-byte field";
        return false;
      }
      out->assign(value.begin(), value.end());
      out->push_back(0);
      return true;
    }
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
