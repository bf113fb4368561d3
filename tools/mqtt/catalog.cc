/*
 * Turns an open database into an index of what can be published, and a schema into the JSON text
 * sent beside it. Build numbers all records densely from 0, group after group, reads each one's
 * name and ID in batches, and derives a topic level from them. Lookups then go from index to
 * handle, type, level, name or ID, and Find goes back from the two topic levels to an index.
 * Records held during Build are handed to the caller as pending and join later through Adopt.
 * After Build, the methods here change only that set of adopted records, which is guarded by its
 * own mutex.
 */
#include "catalog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

#include "topics.h"

namespace kelvo_tool {
namespace mqtt {

namespace {

// Limits only the examples kept for the log; records past the fifth clash still lose their level.
const std::size_t kClashesKept = 5;
// A schema message past this is refused at start: brokers and subscribers
// take one message whole.
const std::size_t kSchemaMessageLimit = std::size_t(64) << 20;
// Records read in one batch call; each call waits at most its second for
// records held by a writer that does not go on, whatever their number.
const uint32_t kBatch = 65536;
// Bytes of names one batch may copy at most.
const uint64_t kBatchBytes = 16 << 20;

// The buffer takes 32 characters and the closing zero. A failed read gives an empty string, the
// same as an empty name.
std::string NameOf(bool (*get)(DBHandle, uint32_t, char*, uint32_t), DBHandle db, uint32_t n) {
  char name[33] = {};
  return get(db, n, name, sizeof name) ? std::string(name) : std::string();
}

// This and TypeName give the two library calls the one bool signature that NameOf takes.
bool GroupName(DBHandle db, uint32_t g, char* name, uint32_t size) {
  return Kelvo_GetGroupNameOf(db, g, name, size) != 0;
}

bool TypeName(DBHandle db, uint32_t t, char* name, uint32_t size) {
  return Kelvo_GetTypeName(db, t, name, size) != 0;
}

// A group's records are numbered 1 to its count without gaps, so the count
// is found by halving, without relying on group names being unique.
uint32_t RecordsOf(DBHandle db, uint32_t g) {
  // Both bounds may be wrong guesses only inward: 0 stands for an empty group and 0xffff is the
  // largest number the upper half of a handle can carry.
  uint32_t low = 0, high = 0xffffu;  // record `low` exists, `high` + 1 does not
  while (low < high) {
    // Rounded up so that the range shrinks each time. With low 0 and high 1, mid is 1; rounded
    // down it would be 0, and an existing record 1 would leave low at 0 forever.
    const uint32_t mid = low + (high - low + 1) / 2;
    if (Kelvo_GetRecordType(db, (mid << 16) | g) != 0) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

// Assembles the value with the lowest byte first, whatever the host's byte order or the pointer's
// alignment: bytes 01 02 00 00 give 513.
uint32_t LoadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The text of a field's bytes: up to the first zero.
std::string TextOf(const uint8_t* bytes, uint32_t size) {
  const char* start = reinterpret_cast<const char*>(bytes);
  return std::string(start, strnlen(start, size));
}

// The name wins over the ID, and an ID of 0 counts as none. An empty result means the record has
// no topic; Build counts such a record as nameless and Adopt refuses it.
std::string LevelOf(const Identity& who) {
  if (!who.name.empty()) return RecordLevel(who.name);
  if (who.hasId && who.id != 0) return IdLevel(who.id);
  return std::string();
}

}  // namespace

// A binary search, so `fields` must stay sorted by ID. Build ensures this by appending the fields
// in ascending ID order. The result points into the layout and is null for an ID the type lacks.
const FieldSlot* TypeLayout::Field(uint32_t id) const {
  auto it = std::lower_bound(fields.begin(), fields.end(), id,
                             [](const FieldSlot& f, uint32_t v) { return f.id < v; });
  return it != fields.end() && it->id == id ? &*it : nullptr;
}

// A kind set by the schema is shown as it is; for kAuto the kind is worked out from field number
// and size. A 4-byte ID field shows as kU32, another 4-byte field as kI32, and a 3-byte one
// matches no size and stays kAuto.
std::string KindShown(const codec::FieldFormat& f) {
  using codec::Kind;
  if (f.kind != Kind::kAuto) return codec::KindName(f.kind);
  if (f.size != 0 && (f.id == kNameField || f.id == 6)) return codec::KindName(Kind::kText);
  // The ID reads unsigned, any other number signed.
  const Kind unsignedKinds[] = {Kind::kU8, Kind::kU16, Kind::kU32, Kind::kU64};
  const Kind signedKinds[] = {Kind::kI8, Kind::kI16, Kind::kI32, Kind::kI64};
  for (int i = 0; i < 4; ++i) {
    const Kind k = f.id == kIdField ? unsignedKinds[i] : signedKinds[i];
    if (codec::KindSize(k) == f.size) return codec::KindName(k);
  }
  return codec::KindName(Kind::kAuto);
}

// Reads from one whole body what Build reads in batches. A field that reaches past `size` is
// treated as absent, since a body may be shorter than its type's layout: a name at offset 4 with
// size 32 needs at least 36 bytes.
Identity IdentityOf(const TypeLayout& type, const uint8_t* body, uint32_t size) {
  Identity who;
  const FieldSlot* name = type.Field(kNameField);
  const FieldSlot* id = type.Field(kIdField);
  if (name && name->size != 0 && name->offset + name->size <= size) {
    who.name = TextOf(body + name->offset, name->size);
  }
  if (id && id->size == 4 && id->offset + 4 <= size) {
    who.id = LoadU32(body + id->offset);
    who.hasId = true;
  }
  who.level = LevelOf(who);
  return who;
}

std::unique_ptr<Catalog> Catalog::Build(DBHandle db, const std::string& database,
                                        const codec::Types& types,
                                        std::vector<uint32_t>* pending, std::string* error) {
  auto c = std::make_unique<Catalog>();
  c->database_ = database;
  const uint32_t typeCount = Kelvo_GetTypeCount(db);
  uint32_t nameWidth = 0;
  for (uint32_t t = 1; t <= typeCount; ++t) {
    TypeLayout layout;
    layout.name = NameOf(TypeName, db, t);
    const uint32_t maxId = Kelvo_GetMaxFieldID(db, t);
    // The test for 0 ends the loop if the counter wraps, which would happen with a maxId of
    // 0xffffffff. IDs without a field are skipped, so gaps are fine.
    for (uint32_t id = 1; id != 0 && id <= maxId; ++id) {
      FieldSlot f;
      f.id = id;
      if (!Kelvo_GetFieldInfo(db, t, id, &f.code, &f.size, &f.offset)) continue;
      try {
        f.reading = types.Format(layout.name, id, f.code, f.size);
      } catch (const codec::Error& e) {
        *error = e.what();
        return nullptr;
      }
      if (std::optional<codec::FieldMeta> meta = types.Meta(layout.name, id, f.code)) {
        f.meta = std::move(*meta);
        if (!f.meta.name.empty()) layout.names.emplace(f.meta.name, id);
      }
      layout.bodySize = std::max(layout.bodySize, f.offset + f.size);
      // The widest name field of all types sets the stride, because one batch mixes records of
      // different types.
      if (id == kNameField) nameWidth = std::max(nameWidth, f.size);
      layout.fields.push_back(f);
    }
    c->maxBody_ = std::max(c->maxBody_, layout.bodySize);
    c->types_.push_back(std::move(layout));
  }

  uint32_t total = 0;
  for (uint32_t g = 1; g <= 0xffffu; ++g) {
    uint64_t version = 0;
    // The first number without a version ends the groups, so groups_[g - 1] is group g; IndexOf
    // relies on this.
    if (!Kelvo_GetGroupVersion(db, g, &version)) break;
    GroupEntry group;
    group.number = g;
    group.name = NameOf(GroupName, db, g);
    group.level = EscapeLevel(group.name);
    // Each group takes the next run of indexes. With groups of 3 and 2 records, `first` is 0 and
    // 3, and record 1 of group 2 has index 3.
    group.first = total;
    group.count = RecordsOf(db, g);
    total += group.count;
    c->groups_.push_back(std::move(group));
  }

  c->typeOf_.assign(total, kNoRecord);
  c->ids_.assign(total, 0);
  c->hasId_.assign(total, false);
  std::vector<RecordHandle> handles(total);
  for (const GroupEntry& group : c->groups_) {
    for (uint32_t r = 1; r <= group.count; ++r) {
      const uint32_t index = group.first + r - 1;
      handles[index] = (r << 16) | group.number;
      const uint32_t type = Kelvo_GetRecordType(db, handles[index]);
      // Library types count from 1, types_ from 0. A type outside the table leaves kNoRecord, and
      // such a record is neither read nor published.
      if (type != 0 && type <= c->types_.size()) c->typeOf_[index] = type - 1;
    }
  }

  // The versions first: a record that reads none is held, and the field
  // reads pass it over, so that held records cost each batch one second.
  std::vector<bool> held(total, false);
  std::vector<uint64_t> versions;
  for (uint32_t first = 0; first < total; first += kBatch) {
    const uint32_t n = std::min(kBatch, total - first);
    versions.assign(n, 0);
    Kelvo_GetRecordVersions(db, handles.data() + first, n, versions.data(), nullptr);
    for (uint32_t i = 0; i < n; ++i) held[first + i] = versions[i] == KELVO_NO_VERSION;
  }
  // At least 4, so the division below cannot be by zero when no type has a name field.
  const uint32_t stride = std::max<uint32_t>(nameWidth, 4);
  // Up to a stride of 256 bytes the record limit decides; beyond that the byte limit does. A
  // stride of 1024 gives 16384 records a batch.
  const uint32_t perBatch =
      static_cast<uint32_t>(std::clamp<uint64_t>(kBatchBytes / stride, 1, kBatch));
  std::vector<uint8_t> names, ids;
  std::vector<uint32_t> nameSizes, idSizes;
  std::vector<RecordHandle> batch;
  std::vector<uint32_t> batchIndex;
  std::vector<Identity> who(total);
  for (uint32_t first = 0; first < total; first += perBatch) {
    batch.clear();
    batchIndex.clear();
    for (uint32_t i = first; i < std::min(total, first + perBatch); ++i) {
      // Skipped records make the batch shorter than the index range, so batchIndex keeps the way
      // back from a batch position to the record's index.
      if (held[i] || c->typeOf_[i] == kNoRecord) continue;
      batch.push_back(handles[i]);
      batchIndex.push_back(i);
    }
    if (batch.empty()) continue;
    const uint32_t n = static_cast<uint32_t>(batch.size());
    names.assign(std::size_t(n) * stride, 0);
    ids.assign(std::size_t(n) * 4, 0);
    nameSizes.assign(n, 0);
    idSizes.assign(n, 0);
    Kelvo_ReadFieldOfRecords(db, batch.data(), n, kNameField, names.data(), stride,
                             nameSizes.data());
    Kelvo_ReadFieldOfRecords(db, batch.data(), n, kIdField, ids.data(), 4, idSizes.data());
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t i = batchIndex[k];
      const TypeLayout& type = c->types_[c->typeOf_[i]];
      const FieldSlot* nameField = type.Field(kNameField);
      const FieldSlot* idField = type.Field(kIdField);
      // A field the body holds that still read nothing: held since the
      // versions were read.
      uint32_t body = 0;
      // Tells a field that could not be read from one that a short body does not contain. The body
      // size is fetched only when needed, and kept for the second field.
      auto holds = [&](const FieldSlot* f) {
        if (body == 0) Kelvo_ReadRecordSnapshot(db, batch[k], nullptr, &body, nullptr);
        return f->offset + f->size <= body;
      };
      // Marked held, the record becomes pending and can be adopted later; otherwise it would be
      // counted as nameless for good.
      if ((nameField && nameField->size != 0 && nameSizes[k] == 0 && holds(nameField)) ||
          (idField && idField->size == 4 && idSizes[k] == 0 && holds(idField))) {
        held[i] = true;
        continue;
      }
      if (nameSizes[k] != 0) who[i].name = TextOf(names.data() + std::size_t(k) * stride, nameSizes[k]);
      if (idSizes[k] == 4) {
        who[i].id = LoadU32(ids.data() + std::size_t(k) * 4);
        who[i].hasId = true;
      }
      who[i].level = LevelOf(who[i]);
    }
  }

  // Levels and names lie end to end in two strings, with one start per record and one more at the
  // end. Levels "ab", "" and "cde" give the starts 0, 2, 2, 5, so record i runs from start i to
  // start i + 1.
  c->levelStart_.reserve(total + 1);
  c->nameStart_.reserve(total + 1);
  for (uint32_t i = 0; i < total; ++i) {
    // Pushed before any `continue` below: a record without text still needs its start, or all
    // later ones would shift.
    c->levelStart_.push_back(static_cast<uint32_t>(c->levels_.size()));
    c->nameStart_.push_back(static_cast<uint32_t>(c->names_.size()));
    if (held[i]) {
      // Allocated at the first held record, so an empty pending_ means there are none, and Find
      // can then skip the lock.
      if (c->pending_.empty()) c->pending_.assign(total, false);
      c->pending_[i] = true;
      pending->push_back(i);
      continue;
    }
    if (c->typeOf_[i] == kNoRecord) continue;
    if (who[i].level.empty()) {
      ++c->nameless_;
      continue;
    }
    c->levels_ += who[i].level;
    c->names_ += who[i].name;
    c->ids_[i] = who[i].id;
    c->hasId_[i] = who[i].hasId;
  }
  // The closing entry gives the last record its end.
  c->levelStart_.push_back(static_cast<uint32_t>(c->levels_.size()));
  c->nameStart_.push_back(static_cast<uint32_t>(c->names_.size()));

  // Records of one group whose levels are equal would overwrite each
  // other's messages: the first keeps the level, the others lose it.
  c->dropped_.assign(total, false);
  for (GroupEntry& group : c->groups_) {
    for (uint32_t i = group.first; i < group.first + group.count; ++i) {
      if (!c->Level(i).empty()) group.byLevel.push_back(i);
    }
    // Stable, so of equal levels the record with the lowest index comes first and is the one kept.
    // Pending records have an empty level here and never enter byLevel.
    std::stable_sort(group.byLevel.begin(), group.byLevel.end(),
                     [&](uint32_t a, uint32_t b) { return c->Level(a) < c->Level(b); });
    std::vector<uint32_t> kept;
    for (uint32_t i : group.byLevel) {
      if (!kept.empty() && c->Level(kept.back()) == c->Level(i)) {
        // The text must be built before dropped_ is set, because Level returns nothing for a
        // dropped record.
        if (c->clashes_.size() < kClashesKept) {
          c->clashes_.push_back(group.level + "/" + std::string(c->Level(i)));
        }
        c->dropped_[i] = true;
        continue;
      }
      kept.push_back(i);
    }
    group.byLevel = std::move(kept);
    c->published_ += static_cast<uint32_t>(group.byLevel.size());
  }
  return c;
}

// Grows as held records are adopted, so two calls may differ.
uint32_t Catalog::published() const {
  std::shared_lock<std::shared_mutex> lock(late_->mutex);
  return published_ + static_cast<uint32_t>(late_->adopted.size());
}

// Takes the last group whose `first` is not above the index. An empty group shares its `first`
// with the next one and is passed over. The index must be below the number of records.
const GroupEntry& Catalog::GroupOf(uint32_t index) const {
  auto it = std::upper_bound(groups_.begin(), groups_.end(), index,
                             [](uint32_t v, const GroupEntry& g) { return v < g.first; });
  return *(it - 1);
}

// The inverse of IndexOf: in group 2 with `first` 3, index 4 is record 2, handle 0x20002.
RecordHandle Catalog::Handle(uint32_t index) const {
  const GroupEntry& g = GroupOf(index);
  return ((index - g.first + 1) << 16) | g.number;
}

// Accepts any handle; a group or record number out of range gives kNoRecord.
uint32_t Catalog::IndexOf(RecordHandle handle) const {
  const uint32_t g = handle & 0xffffu, r = handle >> 16;
  if (g == 0 || g > groups_.size() || r == 0 || r > groups_[g - 1].count) return kNoRecord;
  return groups_[g - 1].first + r - 1;
}

const TypeLayout* Catalog::TypeOf(uint32_t index) const {
  const uint32_t t = typeOf_[index];
  return t == kNoRecord ? nullptr : &types_[t];
}

// The pointer is used after the lock is released. That holds only while entries, once inserted,
// are neither moved nor erased; Adopt only inserts.
const Identity* Catalog::Adopted(uint32_t index) const {
  std::shared_lock<std::shared_mutex> lock(late_->mutex);
  auto it = late_->adopted.find(index);
  return it == late_->adopted.end() ? nullptr : &it->second;
}

// Empty means not published: still pending, dropped for a clash, or without name and ID. The view
// points into the catalog and must not outlive it.
std::string_view Catalog::Level(uint32_t index) const {
  if (Pending(index)) {
    const Identity* who = Adopted(index);
    return who ? std::string_view(who->level) : std::string_view();
  }
  if (dropped_[index]) return std::string_view();
  const uint32_t start = levelStart_[index];
  return std::string_view(levels_).substr(start, levelStart_[index + 1] - start);
}

// Null means no ID. A named record whose ID is 0 gives a pointer to 0, so test the pointer, not
// the value.
const uint32_t* Catalog::Id(uint32_t index) const {
  if (Pending(index)) {
    const Identity* who = Adopted(index);
    return who && who->hasId ? &who->id : nullptr;
  }
  return hasId_[index] ? &ids_[index] : nullptr;
}

// A record dropped for a clash has no level any more but still answers with its name here.
std::string_view Catalog::Name(uint32_t index) const {
  if (Pending(index)) {
    const Identity* who = Adopted(index);
    return who ? std::string_view(who->name) : std::string_view();
  }
  const uint32_t start = nameStart_[index];
  return std::string_view(names_).substr(start, nameStart_[index + 1] - start);
}

uint32_t Catalog::Find(std::string_view groupLevel, std::string_view recordLevel) const {
  for (const GroupEntry& group : groups_) {
    // Goes on after a match without a result, since several groups may have the same level.
    if (group.level != groupLevel) continue;
    auto it = std::lower_bound(group.byLevel.begin(), group.byLevel.end(), recordLevel,
                               [&](uint32_t i, std::string_view v) { return Level(i) < v; });
    if (it != group.byLevel.end() && Level(*it) == recordLevel) return *it;
    if (pending_.empty()) continue;
    // Adopted records are not in byLevel, so they are searched one by one, limited to this group's
    // index range.
    std::shared_lock<std::shared_mutex> lock(late_->mutex);
    for (const auto& [index, who] : late_->adopted) {
      if (index >= group.first && index < group.first + group.count && who.level == recordLevel) {
        return index;
      }
    }
  }
  return kNoRecord;
}

bool Catalog::Adopt(uint32_t index, const Identity& identity) {
  if (!Pending(index) || identity.level.empty()) return false;
  const GroupEntry& group = GroupOf(index);
  // Must run before the lock is taken: Find locks the same mutex, which a thread may not lock
  // twice.
  if (Find(group.level, identity.level) != kNoRecord) return false;
  std::unique_lock<std::shared_mutex> lock(late_->mutex);
  // False if the index was adopted already; the first identity stays.
  return late_->adopted.emplace(index, identity).second;
}

bool Catalog::SchemaText(const codec::Types& types, bool namesAsKeys, std::string* text,
                         std::string* error) const {
  // Written as it goes, in the order a person reads it; readers compare it
  // as a JSON value.
  using Json = nlohmann::json;
  std::string& out = *text;
  out.clear();
  // Writes the comma itself and escapes nothing, so it fits only after an earlier member and with
  // plain literal names.
  auto key = [&out](const char* name) {
    out += ",\"";
    out += name;
    out += "\":";
  };
  // A bound as the schema wrote it: 3000, not 3000.0.
  auto number = [&out](double v) {
    // Below 2^53 a double holds every whole number exactly, so the conversion to an integer loses
    // nothing. Fractions such as 0.5 and larger values are left to the JSON library.
    out += std::trunc(v) == v && std::fabs(v) < 9007199254740992.0
               ? std::to_string(static_cast<int64_t>(v))
               : Json(v).dump();
  };
  out += "{\"database\":";
  codec::AppendJsonString(&out, database_);
  key("keys");
  out += namesAsKeys ? "\"names\"" : "\"numbers\"";
  out += ",\"types\":[";
  for (std::size_t t = 0; t < types_.size(); ++t) {
    if (t != 0) out += ',';
    out += "{\"name\":";
    codec::AppendJsonString(&out, types_[t].name);
    out += ",\"fields\":[";
    for (std::size_t i = 0; i < types_[t].fields.size(); ++i) {
      const FieldSlot& f = types_[t].fields[i];
      if (i != 0) out += ',';
      out += "{\"id\":" + std::to_string(f.id) + ",\"type\":" + std::to_string(f.code) +
             ",\"size\":" + std::to_string(f.size) + ",\"kind\":\"" + KindShown(f.reading) +
             '"';
      if (!f.meta.name.empty()) {
        key("name");
        codec::AppendJsonString(&out, f.meta.name);
      }
      if (!f.meta.unit.empty()) {
        key("unit");
        codec::AppendJsonString(&out, f.meta.unit);
      }
      if (!f.meta.description.empty()) {
        key("description");
        codec::AppendJsonString(&out, f.meta.description);
      }
      if (f.reading.min) {
        key("min");
        number(*f.reading.min);
      }
      if (f.reading.max) {
        key("max");
        number(*f.reading.max);
      }
      if (f.meta.quality) out += ",\"quality\":true";
      out += '}';
      // Checked after each field, so a schema that repeats long texts stops early instead of being
      // built whole first.
      if (out.size() > kSchemaMessageLimit) {
        *error = "the schema message would pass " + std::to_string(kSchemaMessageLimit >> 20) +
                 " MiB at record type \"" + codec::Printable(types_[t].name) +
                 "\" (units and descriptions given by type code repeat in every field of that "
                 "code): give them to fewer fields";
        // Leaves the caller an empty text, not half a JSON document.
        out.clear();
        return false;
      }
    }
    out += "]}";
  }
  out += "],\"groups\":[";
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    if (g != 0) out += ',';
    out += "{\"name\":";
    codec::AppendJsonString(&out, groups_[g].name);
    out += ",\"records\":" + std::to_string(groups_[g].count) + '}';
  }
  out += ']';
  key("kinds");
  // Invalid UTF-8 is replaced; the default handler would throw.
  out += types.ToJson().dump(-1, ' ', false, Json::error_handler_t::replace);
  out += '}';
  return true;
}

// Reads the name straight from the file's first 33 bytes, without opening the database, so Serve
// can compare it before and after the open. On failure *name is left as it was.
bool ReadDatabaseName(const std::string& path, std::string* name) {
  char header[33] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(header, sizeof header)) return false;
  const std::size_t length = strnlen(header, sizeof header);
  // No zero within the 33 bytes means that this is not a name of at most 32 characters.
  if (length == sizeof header) return false;
  *name = std::string(header, length);
  return true;
}

}  // namespace mqtt
}  // namespace kelvo_tool
