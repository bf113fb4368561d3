// The types description: kinds by type code, for all record types or one.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal.h"

namespace kelvo {
namespace codec {

using Json = nlohmann::json;

namespace {

// "cannot read F: " and why, from the error the open or the read left.
std::string CannotRead(const std::string& path, int error) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    return "cannot read " + path + ": it is a directory";
  }
  return "cannot read " + path + ": " + std::strerror(error);
}

const uint32_t kMaxRecordTypeName = 32;  // bytes, as the library's names
const std::size_t kMaxTypesFile = 16u << 20;

[[noreturn]] void Bad(const std::string& path, const std::string& message) {
  throw Error(Reason::kBadTypes, message, path);
}

// A type code as a key: canonical decimal, 0 to 4294967295 or -2147483648
// to -1 (the same 32 bits written signed).
bool ParseCode(const std::string& key, uint32_t* code) {
  bool negative = !key.empty() && key[0] == '-';
  std::string digits = negative ? key.substr(1) : key;
  bool leadingZero = !digits.empty() && digits[0] == '0' && (digits.size() > 1 || negative);
  if (digits.empty() || digits.size() > 10 || leadingZero) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (negative ? v > uint64_t(INT32_MAX) + 1 : v > UINT32_MAX) return false;
  *code = negative ? static_cast<uint32_t>(uint64_t(0) - v) : static_cast<uint32_t>(v);
  return true;
}

std::string KindList() {
  return "i8, i16, i32, i64, u8, u16, u32, u64, f32, f64, bool, text, bytes or auto";
}

void ReadCodes(const Json& object, const std::string& path, bool topLevel,
               std::unordered_map<uint32_t, Kind>* codes,
               std::map<std::string, std::unordered_map<uint32_t, Kind>, std::less<>>* byType) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string at = PathMember(path, it.key());
    if (it->is_object() && topLevel) {
      if (it.key().size() > kMaxRecordTypeName) {
        Bad(at, "a record type's name is at most 32 bytes");
      }
      ReadCodes(*it, at, false, &(*byType)[it.key()], nullptr);
      continue;
    }
    uint32_t code = 0;
    if (!ParseCode(it.key(), &code)) {
      Bad(at, "\"" + Printable(it.key()) + "\" is no type code (0 to 4294967295)" +
                  (topLevel ? std::string("; a record type's entry is an object of type codes")
                            : std::string()));
    }
    Kind kind;
    if (!it->is_string() || !KindFromName(it->get_ref<const std::string&>(), &kind)) {
      Bad(at, it->dump(-1, ' ', false, Json::error_handler_t::replace) + " is no kind (" +
                  KindList() + ")");
    }
    if (!codes->emplace(code, kind).second) {
      Bad(at, "type code " + std::to_string(code) + " is given twice");
    }
  }
}

// nlohmann::json keeps the last of keys given twice; a description that
// says two things of one code must be refused, not half read.
Json ParseRefusingDuplicates(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::vector<std::string> paths{""};
  std::string lastKey;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        keys.pop_back();
        if (paths.size() > 1) paths.pop_back();
        break;
      case Json::parse_event_t::key: {
        lastKey = parsed.get<std::string>();
        if (!keys.back().insert(lastKey).second) {
          Bad(paths.back(), "\"" + Printable(lastKey) + "\" is given twice");
        }
        break;
      }
      default:
        break;
    }
    // The path of an object that is a member's value, for its own keys.
    if (event == Json::parse_event_t::object_start && keys.size() > 1) {
      paths.push_back(PathMember(paths.back(), lastKey));
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& e) {  // parse_error, and out_of_range for 1e999
    Bad("", std::string("not JSON: ") + e.what());
  }
}

}  // namespace

Types Types::Parse(const Json& document) {
  if (!document.is_object()) Bad("", "expected an object: {\"types\": {\"3\": \"i32\", ...}}");
  Types t;
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (it.key() != "types") {
      Bad("", "unknown key \"" + Printable(it.key()) + "\" (a types description holds "
              "\"types\")");
    }
    if (!it->is_object()) Bad("types", "expected an object of type codes and record types");
    ReadCodes(*it, "types", true, &t.codes_, &t.byRecordType_);
  }
  return t;
}

Types Types::ParseText(std::string_view text) {
  return Parse(ParseRefusingDuplicates(text));
}

Types Types::Load(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(Reason::kBadTypes, CannotRead(path, errno));
  std::string text;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxTypesFile) {
      throw Error(Reason::kBadTypes, path + " is larger than 16 MB, more than a types "
                                            "description needs");
    }
  }
  if (in.bad()) throw Error(Reason::kBadTypes, CannotRead(path, errno));
  try {
    return ParseText(text);
  } catch (const Error& e) {
    throw Error(e.reason(), e.message(), e.path().empty() ? path : path + ": " + e.path());
  }
}

Kind Types::KindOf(std::string_view recordType, uint32_t typeCode) const {
  auto type = byRecordType_.find(recordType);
  if (type != byRecordType_.end()) {
    auto code = type->second.find(typeCode);
    if (code != type->second.end()) return code->second;
  }
  auto code = codes_.find(typeCode);
  return code == codes_.end() ? Kind::kAuto : code->second;
}

FieldFormat Types::Format(std::string_view recordType, uint32_t fieldId, uint32_t typeCode,
                      uint32_t size) const {
  FieldFormat format;
  format.id = fieldId;
  format.size = size;
  format.kind = KindOf(recordType, typeCode);
  if (!KindFits(format.kind, size)) {
    uint32_t need = KindSize(format.kind);
    throw Error(Reason::kKindMismatch,
                "type code " + std::to_string(typeCode) + " is " + KindName(format.kind) +
                    " in the types description, which needs " +
                    (need ? std::to_string(need) + " bytes" : std::string("at least 1 byte")) +
                    "; field " + std::to_string(fieldId) + " of \"" + Printable(recordType) +
                    "\" has " + std::to_string(size));
  }
  return format;
}

Json Types::ToJson() const {
  Json types = Json::object();
  for (const auto& c : codes_) types[std::to_string(c.first)] = KindName(c.second);
  for (const auto& t : byRecordType_) {
    Json codes = Json::object();
    for (const auto& c : t.second) codes[std::to_string(c.first)] = KindName(c.second);
    types[internal::ValidUtf8(t.first)] = codes;
  }
  return Json{{"types", types}};
}

}  // namespace codec
}  // namespace kelvo
