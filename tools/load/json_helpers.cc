// JSON helpers of kelvo load: paths for messages, numbers, hex, names,
// handles.
#include <cstdlib>

#include "commands.h"
#include "load/model.h"

namespace kelvo_tool {
namespace load {

[[noreturn]] void Throw(const std::string& path, const std::string& message) {
  throw LoadError{path, message};
}

std::string Index(const std::string& path, std::size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

std::string Member(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

const Json* Find(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

const Json& Require(const Json& object, const char* key, const std::string& path) {
  const Json* j = Find(object, key);
  if (j == nullptr) Throw(path, std::string("\"") + key + "\" is missing");
  return *j;
}

void RequireObject(const Json& j, const std::string& path) {
  if (!j.is_object()) Throw(path, "expected an object");
}

const Json& RequireArray(const Json& object, const char* key, const std::string& path,
                         bool optional) {
  static const Json empty = Json::array();
  const Json* j = Find(object, key);
  if (j == nullptr) {
    if (optional) return empty;
    Throw(path, std::string("\"") + key + "\" is missing");
  }
  if (!j->is_array()) Throw(Member(path, key), "expected an array");
  return *j;
}

// An integer within [lo, hi], given as a JSON number.
int64_t Integer(const Json& j, const std::string& path, int64_t lo, int64_t hi) {
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v <= uint64_t(hi) && int64_t(v) >= lo) return int64_t(v);
    Throw(path, std::to_string(v) + " is out of range (" + std::to_string(lo) + " to " +
                    std::to_string(hi) + ")");
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if (v >= lo && v <= hi) return v;
    Throw(path, std::to_string(v) + " is out of range (" + std::to_string(lo) + " to " +
                    std::to_string(hi) + ")");
  }
  Throw(path, "expected an integer");
}

uint32_t U32(const Json& j, const std::string& path, int64_t lo) {
  return static_cast<uint32_t>(Integer(j, path, lo, UINT32_MAX));
}

std::vector<uint8_t> Hex(const Json& j, const std::string& path) {
  if (!j.is_string()) Throw(path, "expected hex bytes as a string");
  std::vector<uint8_t> bytes;
  std::string error;
  if (!EncodeValue(j.get<std::string>(), ValueKind::kHex, UINT32_MAX, &bytes, &error)) {
    Throw(path, error);
  }
  return bytes;
}

// A name: "<key>Hex" holds its exact bytes when the dump had to escape
// some; otherwise "<key>" is taken as it stands.
std::string Name(const Json& object, const std::string& key, const std::string& path,
                 bool required) {
  std::string hexKey = key + "Hex";
  std::string name;
  if (const Json* hex = Find(object, hexKey.c_str())) {
    std::vector<uint8_t> bytes = Hex(*hex, Member(path, hexKey));
    name.assign(bytes.begin(), bytes.end());
  } else if (const Json* text = Find(object, key.c_str())) {
    if (!text->is_string()) Throw(Member(path, key), "expected a string");
    name = text->get<std::string>();
  } else if (required) {
    Throw(path, "\"" + key + "\" is missing");
  }
  if (name.size() > kMaxNameLength) {
    Throw(Member(path, key), "\"" + Printable(name) + "\" is " + std::to_string(name.size()) +
                                 " characters long (at most 32)");
  }
  if (name.find('\0') != std::string::npos) Throw(Member(path, key), "holds a zero byte");
  return name;
}

RecordHandle ParseHandle(const Json& j, const std::string& path) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (s.empty() || *end != 0 || v > UINT32_MAX) Throw(path, "\"" + s + "\" is no handle");
    return static_cast<RecordHandle>(v);
  }
  return U32(j, path);
}

}  // namespace load
}  // namespace kelvo_tool
