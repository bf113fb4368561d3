/*
 * Learns a database's record types and groups through the library's C interface and answers
 * lookups, snapshots and labels from them. Build walks the types, then the groups, and replaces
 * the caller's catalog only on success; both vectors are indexed by number less one, which TypeOf
 * and GroupOf rely on. A handle carries the group in its low 16 bits and the record, counted from
 * 1, in its high 16 bits. Read looks at the held flags first and leaves a marked record alone
 * until it is unmarked. The helpers at the end turn values, times and bytes into text for JSON.
 */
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
  // Ten digits are enough for 4294967295 and nothing but digits is let through, so stoull below
  // can neither throw nor overflow. A sign, a space or an eleventh digit, even a leading zero,
  // gives nullopt.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  const unsigned long long v = std::stoull(std::string(text));
  if (v > limit) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

bool Field::HistoryIn(const std::string& group) const {
  return historyDepth != 0 &&
         (historyGroups.empty() ||
          std::find(historyGroups.begin(), historyGroups.end(), group) != historyGroups.end());
}

// Fields keep the order of `infos`, which must be by rising id since Find searches by halving;
// Build collects them that way. The type keeps the address of `schema`, not a copy.
Type Type::Make(uint32_t number, std::string name, const std::vector<FieldInfo>& infos,
                const codec::Types& schema) {
  Type type;
  type.number = number;
  type.name = std::move(name);
  type.schema = &schema;
  for (const FieldInfo& info : infos) {
    Field f;
    f.id = info.id;
    f.code = info.code;
    f.size = info.size;
    f.offset = info.offset;
    f.reading = schema.Format(type.name, f.id, f.code, f.size);
    if (std::optional<codec::FieldMeta> meta = schema.Meta(type.name, f.id, f.code)) f.meta = *meta;
    f.label = f.meta.name.empty() ? std::to_string(f.id) : f.meta.name;
    f.numeric = f.id != kIdField && f.id != kNameField && f.id != kClassField &&
                NumericKind(f.reading.kind, f.size);
    for (const codec::Types::History& h : schema.history()) {
      if (h.recordType != type.name || h.fieldId != f.id) continue;
      f.historyDepth = h.depth;
      f.historyGroups = h.groups;
    }
    // The body ends where the furthest field ends, whatever the order of offsets: size 4 at 0 and
    // size 8 at 8 give 16.
    type.bodySize = std::max(type.bodySize, f.offset + f.size);
    type.fields.push_back(std::move(f));
  }
  return type;
}

const Field* Type::Find(uint32_t id) const {
  auto it = std::lower_bound(fields.begin(), fields.end(), id,
                             [](const Field& f, uint32_t v) { return f.id < v; });
  return it != fields.end() && it->id == id ? &*it : nullptr;
}

const Field* Type::Named(std::string_view key) const {
  if (schema != nullptr) {
    // A name the schema knows settles the matter: if this type lacks that field, the answer is
    // null and the key is not tried as a number.
    if (std::optional<uint32_t> id = schema->FieldNamed(name, key)) return Find(*id);
  }
  // Schema names are never all digits, so a number is never a name.
  const std::optional<uint32_t> id = Number(key, 65535);
  return id ? Find(*id) : nullptr;
}

// Lays the groups' flags end to end: counts of 3 and 2 give firsts_ 0 and 3 and five flags, all
// zero at first. A record's flag is at its group's first plus its number less one.
HeldRecords::HeldRecords(const std::vector<uint32_t>& counts) {
  for (uint32_t n : counts) {
    firsts_.push_back(size_);
    size_ += n;
  }
  flags_.reset(new std::atomic<uint8_t>[size_]());
}

bool HeldRecords::Is(RecordHandle h) const {
  if (count() == 0) return false;
  const uint32_t g = h & 0xffffu, r = h >> 16;
  if (g == 0 || g > firsts_.size() || r == 0) return false;
  const uint64_t i = firsts_[g - 1] + r - 1;
  // The index must stay within the group's own stretch: with counts of 3 and 2, handle 0x00040001
  // (record 4 of group 1) gives index 3, which is the flag of group 2's first record.
  const uint64_t end = g < firsts_.size() ? firsts_[g] : size_;
  return i < end && flags_[i].load(std::memory_order_acquire) != 0;
}

void HeldRecords::Set(RecordHandle h, bool held) {
  const uint32_t g = h & 0xffffu, r = h >> 16;
  if (g == 0 || g > firsts_.size() || r == 0) return;
  const uint64_t i = firsts_[g - 1] + r - 1;
  const uint64_t end = g < firsts_.size() ? firsts_[g] : size_;
  // The exchange returns the old flag, so count_ moves only on a real change: marking a record
  // held twice counts it once.
  if (i >= end || (flags_[i].exchange(held ? 1 : 0, std::memory_order_acq_rel) != 0) == held) {
    return;
  }
  if (held) {
    count_.fetch_add(1, std::memory_order_relaxed);
  } else {
    count_.fetch_sub(1, std::memory_order_relaxed);
  }
}

std::string RecordState::Name() const {
  const Field* f = type ? type->Find(kNameField) : nullptr;
  if (f == nullptr || !Holds(*f)) return "";
  const char* text = reinterpret_cast<const char*>(body.data() + f->offset);
  // A name that fills the field has no terminating zero, so the field's size bounds the search.
  return std::string(text, strnlen(text, f->size));
}

std::optional<uint32_t> RecordState::Id() const {
  const Field* f = type ? type->Find(kIdField) : nullptr;
  if (f == nullptr || f->size != 4 || !Holds(*f)) return std::nullopt;
  uint32_t v = 0;
  // The ID is stored lowest byte first and built from the top byte down, whatever the host's byte
  // order: hex bytes 65 00 00 00 give 101.
  for (int i = 3; i >= 0; --i) v = v << 8 | body[f->offset + i];
  return v;
}

namespace {

std::string LabelOf(const std::string& name, std::optional<uint32_t> id, RecordHandle h) {
  if (!name.empty()) return name;
  if (id && *id != 0) return "#" + std::to_string(*id);
  return "@" + HandleText(h);
}

}  // namespace

std::string RecordState::Label() const { return LabelOf(Name(), Id(), handle); }

std::vector<std::string> Catalog::Labels(DBHandle db,
                                         const std::vector<RecordHandle>& handles) const {
  // The widest name field of all types is the stride through `names`: with 32, the name of
  // handles[2] starts at byte 64.
  uint32_t widest = 1;
  for (const Type& t : types_) {
    if (const Field* f = t.Find(kNameField)) widest = std::max(widest, f->size);
  }
  const uint32_t n = static_cast<uint32_t>(handles.size());
  std::vector<uint8_t> names(std::size_t(n) * widest), ids(std::size_t(n) * 4);
  std::vector<uint32_t> nameSizes(n), idSizes(n);
  std::vector<std::string> labels;
  labels.reserve(n);
  if (n != 0) {
    Kelvo_ReadFieldOfRecords(db, handles.data(), n, kNameField, names.data(), widest,
                             nameSizes.data());
  }
  // IDs only for the records without a name, leaving out those whose name
  // could not be read although their type has one: they are held.
  std::vector<RecordHandle> unnamed;
  // Result k of the second read belongs to handles[at[k]]: if only handles[1] has no name, at is
  // {1} and its ID goes to bytes 4 to 7 of `ids`.
  std::vector<uint32_t> at;
  for (uint32_t i = 0; i < n; ++i) {
    const char* name = reinterpret_cast<const char*>(names.data() + std::size_t(i) * widest);
    if (nameSizes[i] != 0 && strnlen(name, nameSizes[i]) != 0) continue;
    const Type* t = TypeOf(db, handles[i]);
    const Field* f = t ? t->Find(kNameField) : nullptr;
    if (nameSizes[i] == 0 && f != nullptr && f->size != 0) continue;
    unnamed.push_back(handles[i]);
    at.push_back(i);
  }
  if (!unnamed.empty()) {
    std::vector<uint8_t> read(unnamed.size() * 4);
    std::vector<uint32_t> sizes(unnamed.size());
    Kelvo_ReadFieldOfRecords(db, unnamed.data(), static_cast<uint32_t>(unnamed.size()), kIdField,
                             read.data(), 4, sizes.data());
    for (std::size_t k = 0; k < unnamed.size(); ++k) {
      std::copy_n(read.data() + k * 4, 4, ids.data() + std::size_t(at[k]) * 4);
      idSizes[at[k]] = sizes[k];
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    const char* name = reinterpret_cast<const char*>(names.data() + std::size_t(i) * widest);
    std::optional<uint32_t> id;
    // A record left out of the second read still has size 0 here, so with its empty name it is
    // labelled by its handle.
    if (idSizes[i] == 4) {
      const uint8_t* b = ids.data() + std::size_t(i) * 4;
      id = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    labels.push_back(LabelOf(std::string(name, strnlen(name, nameSizes[i])), id, handles[i]));
  }
  return labels;
}

bool Catalog::Build(DBHandle db, const codec::Types& schema, const std::string& schemaFile,
                    Catalog* out, std::string* error) {
  Catalog c;
  char name[33];
  const uint32_t typeCount = Kelvo_GetTypeCount(db);
  for (uint32_t t = 1; t <= typeCount; ++t) {
    std::string typeName;
    if (Kelvo_GetTypeName(db, t, name, sizeof name)) typeName = name;
    std::vector<FieldInfo> infos;
    const uint32_t maxId = Kelvo_GetMaxFieldID(db, t);
    // The id != 0 test ends the loop if maxId is the largest uint32_t, where ++id wraps round to
    // 0. Numbers without a field are left out, so ids may have gaps.
    for (uint32_t id = 1; id != 0 && id <= maxId; ++id) {
      FieldInfo f;
      f.id = id;
      if (Kelvo_GetFieldInfo(db, t, id, &f.code, &f.size, &f.offset)) infos.push_back(f);
    }
    try {
      c.types_.push_back(Type::Make(t, typeName, infos, schema));
    } catch (const codec::Error& e) {
      *error = (schemaFile.empty() ? std::string() : schemaFile + ": ") + e.what();
      return false;
    }
    c.maxBody_ = std::max(c.maxBody_, c.types_.back().bodySize);
  }
  std::vector<uint32_t> counts;
  for (uint32_t g = 1; g <= 0xffffu; ++g) {
    Group group;
    group.number = g;
    if (!Kelvo_GetGroupNameOf(db, g, name, sizeof name)) break;
    group.name = name;
    // Group names need not be unique: the count is found by halving, by number.
    uint32_t low = 0, high = 0xffffu;
    // Records 1 to low exist and those above high do not, provided the group's records are
    // numbered without gaps. At most 16 probes find the count.
    while (low < high) {
      // Rounded up so that low = mid makes progress: with low 2 and high 3, mid is 3, while
      // rounding down would give 2 and loop for ever.
      const uint32_t mid = low + (high - low + 1) / 2;
      if (Kelvo_GetRecordType(db, (mid << 16) | g) != 0) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    group.count = low;
    c.records_ += low;
    counts.push_back(low);
    c.groups_.push_back(std::move(group));
  }
  // The flags are sized by the counts just found. They sit behind a pointer because atomics cannot
  // be moved, while the catalog is.
  c.held_ = std::make_shared<HeldRecords>(counts);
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
    // Base 0 takes hexadecimal, octal and decimal, so @0x00010003 and @65539 name the same record.
    // strtoull accepts a minus sign and wraps the value round, hence the search for '-'; *end
    // refuses trailing characters.
    const unsigned long long v = std::strtoull(digits.c_str(), &end, 0);
    if (errno == 0 && end && *end == 0 && v <= UINT32_MAX && digits.find('-') == digits.npos) {
      h = static_cast<RecordHandle>(v);
    }
  } else if (!key.empty() && key.size() <= 255 && key.find('\0') == key.npos) {
    h = Kelvo_GetRecordHandle(db, key.c_str(), 0);
  }
  // The lookups are given no group, so what they find may belong to another one; that counts as
  // not found.
  if (h == 0 || (h & 0xffffu) != group.number || GroupOf(h) == nullptr) return 0;
  return h;
}

RecordState Catalog::Read(DBHandle db, RecordHandle h) const {
  RecordState s;
  s.handle = h;
  s.type = TypeOf(db, h);
  if (held_->Is(h)) return s;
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
    // A write between the two calls makes the versions differ, say 7 for the body and 8 for the
    // time, and both are read again. Three tries bound the work on a record that is written all
    // the time.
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

// `data` must hold field.size bytes; RecordEventData makes sure with Holds before it calls.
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
    // The lead byte tells the length: 0xC3 announces two bytes, 0xE2 three. A stray continuation
    // byte, or 0xF8 and up, gives 0 and is replaced.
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
      // Only one byte is skipped, so what follows is judged afresh: 0xC3 before '(' gives U+FFFD
      // and then the '(' itself.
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
