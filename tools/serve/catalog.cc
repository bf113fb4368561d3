#include "catalog.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kelvo_tool {
namespace serve {

namespace {

bool NumericKind(codec::Kind kind, uint32_t size) {
  switch (kind) {
    case codec::Kind::kText:
    case codec::Kind::kBytes:
      return false;
    case codec::Kind::kAuto:
      return size == 1 || size == 2 || size == 4 || size == 8;
    default:
      return true;
  }
}

std::optional<uint32_t> Number(std::string_view text, uint32_t limit) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  const unsigned long long v = std::stoull(std::string(text));
  if (v > limit) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

const Field* Type::Find(uint32_t id) const {
  auto it = std::lower_bound(fields.begin(), fields.end(), id,
                             [](const Field& f, uint32_t v) { return f.id < v; });
  return it != fields.end() && it->id == id ? &*it : nullptr;
}

const Field* Type::Named(std::string_view key) const {
  for (const Field& f : fields) {
    if (!f.meta.name.empty() && f.meta.name == key) return &f;
  }
  // Schema names are never all digits, so a number is never a name.
  const std::optional<uint32_t> id = Number(key, 65535);
  return id ? Find(*id) : nullptr;
}

std::string RecordState::Name() const {
  const Field* f = type ? type->Find(kNameField) : nullptr;
  if (f == nullptr || !Holds(*f)) return "";
  const char* text = reinterpret_cast<const char*>(body.data() + f->offset);
  return std::string(text, strnlen(text, f->size));
}

std::optional<uint32_t> RecordState::Id() const {
  const Field* f = type ? type->Find(kIdField) : nullptr;
  if (f == nullptr || f->size != 4 || !Holds(*f)) return std::nullopt;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | body[f->offset + i];
  return v;
}

std::string RecordState::Label() const {
  std::string name = Name();
  if (!name.empty()) return name;
  const std::optional<uint32_t> id = Id();
  if (id && *id != 0) return "#" + std::to_string(*id);
  return "@" + HandleText(handle);
}

bool Catalog::Build(DBHandle db, const Schema& schema, Catalog* out, std::string* error) {
  Catalog c;
  char name[33];
  const uint32_t typeCount = Kelvo_GetTypeCount(db);
  for (uint32_t t = 1; t <= typeCount; ++t) {
    Type type;
    type.number = t;
    if (Kelvo_GetTypeName(db, t, name, sizeof name)) type.name = name;
    const uint32_t maxId = Kelvo_GetMaxFieldID(db, t);
    for (uint32_t id = 1; id != 0 && id <= maxId; ++id) {
      Field f;
      f.id = id;
      if (!Kelvo_GetFieldInfo(db, t, id, &f.code, &f.size, &f.offset)) continue;
      try {
        f.reading = schema.types().Format(type.name, id, f.code, f.size);
      } catch (const codec::Error& e) {
        *error = (schema.foundAt().empty() ? std::string() : schema.foundAt() + ": ") + e.what();
        return false;
      }
      f.meta = schema.Meta(type.name, id, f.code);
      f.label = f.meta.name.empty() ? std::to_string(id) : f.meta.name;
      f.numeric = id != kIdField && id != kNameField && id != kClassField &&
                  NumericKind(f.reading.kind, f.size);
      type.bodySize = std::max(type.bodySize, f.offset + f.size);
      type.fields.push_back(std::move(f));
    }
    c.maxBody_ = std::max(c.maxBody_, type.bodySize);
    c.types_.push_back(std::move(type));
  }
  for (uint32_t g = 1; g <= 0xffffu; ++g) {
    Group group;
    group.number = g;
    if (!Kelvo_GetGroupNameOf(db, g, name, sizeof name)) break;
    group.name = name;
    // Group names need not be unique: the count is found by halving, by number.
    uint32_t low = 0, high = 0xffffu;
    while (low < high) {
      const uint32_t mid = low + (high - low + 1) / 2;
      if (Kelvo_GetRecordType(db, (mid << 16) | g) != 0) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    group.count = low;
    c.records_ += low;
    c.groups_.push_back(std::move(group));
  }
  *out = std::move(c);
  return true;
}

const Group* Catalog::GroupNamed(std::string_view name) const {
  for (const Group& g : groups_) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

const Group* Catalog::GroupOf(RecordHandle h) const {
  const uint32_t g = h & 0xffffu, r = h >> 16;
  if (g == 0 || g > groups_.size() || r == 0 || r > groups_[g - 1].count) return nullptr;
  return &groups_[g - 1];
}

const Type* Catalog::TypeOf(DBHandle db, RecordHandle h) const {
  const uint32_t t = Kelvo_GetRecordType(db, h);
  return t == 0 || t > types_.size() ? nullptr : &types_[t - 1];
}

RecordHandle Catalog::Find(DBHandle db, const Group& group, const std::string& key) const {
  RecordHandle h = 0;
  if (key.size() > 1 && key[0] == '#') {
    const std::optional<uint32_t> id = Number(key.substr(1), UINT32_MAX);
    if (id) h = Kelvo_GetRecordHandle(db, nullptr, *id);
  } else if (key.size() > 1 && key[0] == '@') {
    char* end = nullptr;
    const std::string digits = key.substr(1);
    errno = 0;
    const unsigned long long v = std::strtoull(digits.c_str(), &end, 0);
    if (errno == 0 && end && *end == 0 && v <= UINT32_MAX && digits.find('-') == digits.npos) {
      h = static_cast<RecordHandle>(v);
    }
  } else if (!key.empty() && key.size() <= 255 && key.find('\0') == key.npos) {
    h = Kelvo_GetRecordHandle(db, key.c_str(), 0);
  }
  if (h == 0 || (h & 0xffffu) != group.number || GroupOf(h) == nullptr) return 0;
  return h;
}

RecordState Catalog::Read(DBHandle db, RecordHandle h) const {
  RecordState s;
  s.handle = h;
  s.type = TypeOf(db, h);
  uint32_t size = 0;
  Kelvo_ReadRecordSnapshot(db, h, nullptr, &size, nullptr);
  s.body.assign(size, 0);
  // The write time comes from a second call: it belongs to the snapshot
  // when the version is still the same.
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint32_t got = size;
    uint64_t version = 0, again = 0, time = 0;
    if (!Kelvo_ReadRecordSnapshot(db, h, s.body.data(), &got, &version)) return s;
    s.read = true;
    s.version = version;
    if (Kelvo_GetRecordVersion(db, h, &again, &time)) s.writeTimeNs = time;
    if (again == version) break;
  }
  return s;
}

std::string IsoTimeNs(uint64_t ns) {
  const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000u);
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return "?";
  char buf[48];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%09uZ", static_cast<unsigned>(ns % 1000000000u));
  return buf;
}

uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

nlohmann::json ValueJson(const Field& field, const uint8_t* data) {
  try {
    const codec::Value value = codec::Decode(field.reading, data);
    nlohmann::json j = codec::ToJson(value);
    if (value.type() == codec::Value::Type::kText &&
        j.get_ref<const std::string&>() != value.text()) {
      j = nlohmann::json{{"hex", codec::Hex(data, field.size)}};
    }
    return j;
  } catch (const codec::Error&) {
    return nlohmann::json{{"hex", codec::Hex(data, field.size)}};
  }
}

std::string ValidUtf8(std::string_view in) {
  std::string repaired;
  std::string* out = &repaired;
  out->reserve(in.size());
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n != 0 && i + n <= in.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    if (ok && n > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      const unsigned char d = static_cast<unsigned char>(in[i + 1]);
      ok = !(n == 2 && c < 0xC2) && !(n == 3 && c == 0xE0 && d < 0xA0) &&
           !(n == 3 && c == 0xED && d >= 0xA0) && !(n == 4 && c == 0xF0 && d < 0x90) &&
           !(n == 4 && (c > 0xF4 || (c == 0xF4 && d >= 0x90)));
    }
    if (!ok) {
      *out += kReplacement;
      ++i;
      continue;
    }
    out->append(in.data() + i, n);
    i += n;
  }
  return repaired;
}

std::string HandleText(RecordHandle h) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(h));
  return buf;
}

}  // namespace serve
}  // namespace kelvo_tool
