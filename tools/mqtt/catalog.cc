/*
 * Indexes the types, groups and records of a database and translates between three names for a
 * record: its handle, a dense index from 0, and the group and record levels of its topic.
 * Catalog::Build works in steps that need each other: types give field offsets and the buffer
 * size, groups give each record its index, record bodies give the levels, and sorting the levels
 * finds duplicates. The lookups afterwards only read these tables. The schema text and the field
 * readings are derived from the same type layouts.
 */
#include "catalog.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "topics.h"

namespace kelvo_tool {
namespace mqtt {

namespace {

// Limits only the texts kept for warnings: of 8 clashes all 8 records are dropped, but 5 are
// listed.
const std::size_t kClashesKept = 5;

// Room for 32 characters and the closing zero. A getter that fails gives an empty name.
std::string NameOf(bool (*get)(DBHandle, uint32_t, char*, uint32_t), DBHandle db, uint32_t n) {
  char name[33] = {};
  return get(db, n, name, sizeof name) ? std::string(name) : std::string();
}

// This and TypeName give the library's calls the one signature that NameOf takes.
bool GroupName(DBHandle db, uint32_t g, char* name, uint32_t size) {
  return Kelvo_GetGroupNameOf(db, g, name, size) != 0;
}

bool TypeName(DBHandle db, uint32_t t, char* name, uint32_t size) {
  return Kelvo_GetTypeName(db, t, name, size) != 0;
}

// The text of a field: its bytes up to the first zero.
std::string TextAt(const uint8_t* body, const FieldSlot& f) {
  // strnlen stops at f.size, so a text that fills its field without a zero is taken whole. The
  // caller checks first that the field lies within the body.
  const char* start = reinterpret_cast<const char*>(body + f.offset);
  return std::string(start, strnlen(start, f.size));
}

}  // namespace

// Needs fields sorted by id, as Build adds them. With ids 1, 2 and 5, asking for 3 lands on 5,
// which differs, and gives nullptr.
const FieldSlot* TypeLayout::Field(uint32_t id) const {
  auto it = std::lower_bound(fields.begin(), fields.end(), id,
                             [](const FieldSlot& f, uint32_t v) { return f.id < v; });
  return it != fields.end() && it->id == id ? &*it : nullptr;
}

// Works on a local Catalog and moves it to *out at the very end, so a failure leaves *out as it
// was and explains itself in *error.
bool Catalog::Build(DBHandle db, const std::string& database, const kelvo::ChangeScanner& scanner,
                    const codec::Types& types, Catalog* out, std::string* error) {
  Catalog c;
  c.database_ = database;
  const uint32_t typeCount = Kelvo_GetTypeCount(db);
  for (uint32_t t = 1; t <= typeCount; ++t) {
    TypeLayout layout;
    layout.name = NameOf(TypeName, db, t);
    const uint32_t maxId = Kelvo_GetMaxFieldID(db, t);
    // id != 0 ends the loop if maxId is the largest uint32_t: ++id then wraps to 0, which would
    // still be <= maxId.
    for (uint32_t id = 1; id != 0 && id <= maxId; ++id) {
      FieldSlot f;
      f.id = id;
      // Field numbers may have gaps; a missing one is passed over.
      if (!Kelvo_GetFieldInfo(db, t, id, &f.code, &f.size, &f.offset)) continue;
      try {
        f.reading = types.Format(layout.name, id, f.code, f.size);
      } catch (const codec::Error& e) {
        *error = std::string("--types: ") + e.what();
        return false;
      }
      // The end of the furthest field: offset 8 and size 4 give at least 12. The largest of these
      // sizes the buffer below.
      layout.bodySize = std::max(layout.bodySize, f.offset + f.size);
      layout.fields.push_back(f);
    }
    c.maxBody_ = std::max(c.maxBody_, layout.bodySize);
    c.types_.push_back(std::move(layout));
  }

  uint32_t total = 0;
  for (uint32_t g = 1; g <= scanner.group_count(); ++g) {
    GroupEntry group;
    group.number = g;
    group.name = NameOf(GroupName, db, g);
    group.level = EscapeLevel(group.name);
    // Indexes run on across groups: counts 3, 2 and 4 give firsts 0, 3 and 5, so record 2 of group
    // 2 has index 3 + 2 - 1 = 4.
    group.first = total;
    group.count = scanner.record_count(g);
    total += group.count;
    c.groups_.push_back(std::move(group));
  }

  c.typeOf_.assign(total, kNoRecord);
  c.levelStart_.reserve(total + 1);
  // At least one byte, so that data() points at real storage even when no type has a field.
  std::vector<uint8_t> body(std::max<uint32_t>(c.maxBody_, 1));
  for (GroupEntry& group : c.groups_) {
    for (uint32_t r = 1; r <= group.count; ++r) {
      const uint32_t index = group.first + r - 1;
      // Must come before each continue: a record that is skipped still needs its start, or the
      // levels of all later ones would shift.
      c.levelStart_.push_back(static_cast<uint32_t>(c.levels_.size()));
      // Record number in the upper 16 bits, group in the lower: record 2 of group 3 is 0x00020003.
      const RecordHandle h = (r << 16) | group.number;
      const uint32_t type = Kelvo_GetRecordType(db, h);
      if (type == 0 || type > c.types_.size()) continue;
      c.typeOf_[index] = type - 1;
      const TypeLayout& layout = c.types_[type - 1];
      uint32_t size = static_cast<uint32_t>(body.size());
      // Clears the last record's bytes, which could otherwise pass for part of this one. size is
      // reset for the same reason, as the call gets its address.
      std::fill(body.begin(), body.end(), 0);
      if (!Kelvo_ReadRecordSnapshot(db, h, body.data(), &size, nullptr)) {
        *error = "record " + std::to_string(r) + " of group \"" + group.name +
                 "\" stayed held by a writer; it cannot be read";
        return false;
      }
      std::string level;
      const FieldSlot* name = layout.Field(kNameField);
      const FieldSlot* id = layout.Field(kIdField);
      if (name && name->offset + name->size <= size)
        level = RecordLevel(TextAt(body.data(), *name));
      // The ID counts only when the name gives no level, and only as a 4-byte field inside the
      // body.
      if (level.empty() && id && id->size == 4 && id->offset + 4 <= size) {
        uint32_t value = 0;
        // Lowest byte first: 2A 01 00 00 gives 0x12A, or 298. An ID of 0 counts as none.
        for (int i = 3; i >= 0; --i) value = value << 8 | body[id->offset + i];
        if (value != 0) level = IdLevel(value);
      }
      if (level.empty()) {
        ++c.nameless_;
        continue;
      }
      c.levels_ += level;
    }
  }
  // One entry past the last record, so that Level can take each end from the next start.
  c.levelStart_.push_back(static_cast<uint32_t>(c.levels_.size()));

  // Records of one group whose levels are equal would overwrite each
  // other's messages: the first keeps the level, the others lose it.
  c.dropped_.assign(total, false);
  // Level reads dropped_, which therefore has to be filled before this loop.
  for (GroupEntry& group : c.groups_) {
    for (uint32_t i = group.first; i < group.first + group.count; ++i) {
      if (!c.Level(i).empty()) group.byLevel.push_back(i);
    }
    // Stable, so that among equal levels the lowest index comes first and is the one kept.
    std::stable_sort(group.byLevel.begin(), group.byLevel.end(),
                     [&](uint32_t a, uint32_t b) { return c.Level(a) < c.Level(b); });
    std::vector<uint32_t> kept;
    for (uint32_t i : group.byLevel) {
      if (!kept.empty() && c.Level(kept.back()) == c.Level(i)) {
        // The text is made before dropped_ is set, because Level(i) is empty from then on. For
        // records 4, 7 and 9 with one level, 4 stays in kept and both others are compared with it.
        if (c.clashes_.size() < kClashesKept) {
          c.clashes_.push_back(group.level + "/" + std::string(c.Level(i)));
        }
        c.dropped_[i] = true;
        continue;
      }
      kept.push_back(i);
    }
    group.byLevel = std::move(kept);
    c.published_ += static_cast<uint32_t>(group.byLevel.size());
  }
  *out = std::move(c);
  return true;
}

// Takes the last group that starts at or before index, which must be below the total. With firsts
// 0, 3, 3 and 5, index 3 falls in the third group, as the second is empty.
const GroupEntry& Catalog::GroupOf(uint32_t index) const {
  auto it = std::upper_bound(groups_.begin(), groups_.end(), index,
                             [](uint32_t v, const GroupEntry& g) { return v < g.first; });
  return *(it - 1);
}

// The reverse of IndexOf: with firsts 0, 3 and 5, index 4 is record 2 of group 2, 0x00020002.
RecordHandle Catalog::Handle(uint32_t index) const {
  const GroupEntry& g = GroupOf(index);
  return ((index - g.first + 1) << 16) | g.number;
}

// Accepts any handle: a group or record number that is 0 or too high gives kNoRecord.
uint32_t Catalog::IndexOf(RecordHandle handle) const {
  const uint32_t g = handle & 0xffffu, r = handle >> 16;
  if (g == 0 || g > groups_.size() || r == 0 || r > groups_[g - 1].count) return kNoRecord;
  return groups_[g - 1].first + r - 1;
}

// nullptr for a record whose type Build could not place. The index itself is not checked.
const TypeLayout* Catalog::TypeOf(uint32_t index) const {
  const uint32_t t = typeOf_[index];
  return t == kNoRecord ? nullptr : &types_[t];
}

// A view into levels_, valid only while the catalog stays in place. Empty means not published: no
// type, no name or ID, or a level already taken.
std::string_view Catalog::Level(uint32_t index) const {
  if (dropped_[index]) return std::string_view();
  const uint32_t start = levelStart_[index];
  return std::string_view(levels_).substr(start, levelStart_[index + 1] - start);
}

// Both levels must be in the escaped form used in topics. The search goes on after a miss because
// two groups may share a level; an empty recordLevel finds nothing, as byLevel holds no empty
// ones.
uint32_t Catalog::Find(std::string_view groupLevel, std::string_view recordLevel) const {
  for (const GroupEntry& group : groups_) {
    if (group.level != groupLevel) continue;
    auto it = std::lower_bound(group.byLevel.begin(), group.byLevel.end(), recordLevel,
                               [&](uint32_t i, std::string_view v) { return Level(i) < v; });
    if (it != group.byLevel.end() && Level(*it) == recordLevel) return *it;
  }
  return kNoRecord;
}

std::string Catalog::SchemaText(const codec::Types& types) const {
  // In the order a person reads it; readers compare it as a JSON value.
  using Ordered = nlohmann::ordered_json;
  Ordered typeList = Ordered::array();
  for (const TypeLayout& t : types_) {
    Ordered fields = Ordered::array();
    for (const FieldSlot& f : t.fields) {
      Ordered field;
      field["id"] = f.id;
      field["type"] = f.code;
      field["size"] = f.size;
      fields.push_back(std::move(field));
    }
    Ordered type;
    type["name"] = t.name;
    type["fields"] = std::move(fields);
    typeList.push_back(std::move(type));
  }
  Ordered groupList = Ordered::array();
  for (const GroupEntry& g : groups_) {
    Ordered group;
    group["name"] = g.name;
    group["records"] = g.count;
    groupList.push_back(std::move(group));
  }
  Ordered schema;
  schema["database"] = database_;
  schema["types"] = std::move(typeList);
  schema["groups"] = std::move(groupList);
  schema["kinds"] =
      Ordered::parse(types.ToJson().dump(-1, ' ', false, Ordered::error_handler_t::replace));
  // Names are bytes from the database and may not be UTF-8, on which dump throws by default;
  // replace puts a substitute character there instead.
  return schema.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// Reads just the first 33 bytes. A shorter file, or no zero among them, gives false and leaves
// *name alone.
bool ReadDatabaseName(const std::string& path, std::string* name) {
  char header[33] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(header, sizeof header)) return false;
  const std::size_t length = strnlen(header, sizeof header);
  if (length == sizeof header) return false;
  *name = std::string(header, length);
  return true;
}

// Runs parallel to the catalog: all[t][k] belongs to field k in the list of type t, by position
// and not by field number.
std::vector<std::vector<codec::FieldFormat>> ReadingsFor(const Catalog& catalog,
                                                       const codec::Types& types) {
  std::vector<std::vector<codec::FieldFormat>> all;
  for (const TypeLayout& t : catalog.types()) {
    std::vector<codec::FieldFormat> readings;
    for (const FieldSlot& f : t.fields)
      readings.push_back(types.Format(t.name, f.id, f.code, f.size));
    all.push_back(std::move(readings));
  }
  return all;
}

}  // namespace mqtt
}  // namespace kelvo_tool
