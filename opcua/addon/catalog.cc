/*
 * Learns the layout and records of an open database in one pass at start, so that later calls need
 * only an index. Build lists the fields the file defines, has the schema checked against them, and
 * only then gives each field its format and shape. Next it counts the groups' records, which fixes
 * each record's index, and reads each record that has a known type once for its ID and texts. An
 * error throws, so a caller never gets half a catalog.
 */
#include "catalog.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kelvo_opcua {

namespace {

// Takes the library function as an argument, so type and group names share the same code. The
// buffer holds 32 characters and the closing zero; a failed call gives an empty name.
std::string Name33(int (*get)(DBHandle, uint32_t, char*, uint32_t), DBHandle db, uint32_t n) {
  char name[33] = {};
  return get(db, n, name, sizeof name) ? std::string(name) : std::string();
}

// Gives an empty text when the type has no such field or the body ends before it. A text that
// fills its field has no closing zero, so the search stops at the field's size.
std::string TextAt(const uint8_t* body, uint32_t bodySize, const Field* f) {
  if (f == nullptr || f->offset + f->size > bodySize) return "";
  const char* start = reinterpret_cast<const char*>(body + f->offset);
  return std::string(start, strnlen(start, f->size));
}

// The number of records of group g: records are numbered 1 to the count
// without gaps, so halving finds it.
uint32_t RecordsOf(DBHandle db, uint32_t g) {
  // The count always lies between low and high; 65536 possible values take 16 steps.
  uint32_t low = 0, high = 0xffffu;
  while (low < high) {
    // Rounded up so that low = mid makes progress: with low 0 and high 1, mid is 1, while rounding
    // down would give 0 again without end.
    const uint32_t mid = low + (high - low + 1) / 2;
    // A handle has the record number in its upper 16 bits and the group in the lower: record 2 of
    // group 3 is 0x00020003.
    if (Kelvo_GetRecordType(db, (mid << 16) | g) != 0) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

}  // namespace

// The binary search needs the fields in rising id order, which Build ensures by adding them that
// way.
const Field* Type::Find(uint32_t id) const {
  auto it = std::lower_bound(fields.begin(), fields.end(), id,
                             [](const Field& f, uint32_t v) { return f.id < v; });
  return it != fields.end() && it->id == id ? &*it : nullptr;
}

Shape ShapeOf(const codec::FieldFormat& format) {
  using codec::Kind;
  Shape s;
  if (format.kind != Kind::kAuto) {
    s.kind = format.kind;
    return s;
  }
  if (format.id == kIdField && format.size == 4) {
    s.kind = Kind::kU32;
  } else if (format.id == kNameField || format.id == kClassField) {
    s.kind = Kind::kText;
  } else if (format.size == 1 || format.size == 2 || format.size == 4 || format.size == 8) {
    // Indexed by size - 1; the kAuto entries stand for sizes 3, 5, 6 and 7, which the condition
    // above keeps out.
    const Kind bySize[] = {Kind::kI8, Kind::kI16, Kind::kAuto, Kind::kI32,
                           Kind::kAuto, Kind::kAuto, Kind::kAuto, Kind::kI64};
    s.kind = bySize[format.size - 1];
  } else {
    s.kind = Kind::kText;
    s.textOrHex = true;
  }
  return s;
}

Catalog Catalog::Build(DBHandle db, const codec::Types& types, const std::string& schemaFile) {
  Catalog c;
  const uint32_t typeCount = Kelvo_GetTypeCount(db);
  std::vector<codec::Types::FileType> fileTypes;
  for (uint32_t t = 1; t <= typeCount; ++t) {
    codec::Types::FileType fileType;
    fileType.name = Name33(Kelvo_GetTypeName, db, t);
    const uint32_t maxId = Kelvo_GetMaxFieldID(db, t);
    // If maxId is the largest 32-bit number, id wraps to 0 after it, and the first test ends the
    // loop.
    for (uint32_t id = 1; id != 0 && id <= maxId; ++id) {
      codec::Types::FileField f;
      f.id = id;
      if (Kelvo_GetFieldInfo(db, t, id, &f.typeCode, &f.size, nullptr)) fileType.fields.push_back(f);
    }
    fileTypes.push_back(std::move(fileType));
  }
  // What the schema says that the file does not bear out: errors refuse the
  // start, warnings go to the log.
  uint64_t left = 0;
  std::string errors;
  for (const codec::Types::Problem& p : types.Check(fileTypes, 20, &left)) {
    if (p.warning) {
      c.warnings.push_back(schemaFile + ": " + p.Text());
    } else {
      // Errors are gathered, one to a line, so that a single start shows them together.
      errors += (errors.empty() ? "" : "\n") + schemaFile + ": " + p.Text();
    }
  }
  if (!errors.empty()) throw std::runtime_error(errors);

  for (uint32_t t = 1; t <= typeCount; ++t) {
    Type type;
    type.name = fileTypes[t - 1].name;
    const uint32_t maxId = Kelvo_GetMaxFieldID(db, t);
    for (uint32_t id = 1; id != 0 && id <= maxId; ++id) {
      Field f;
      f.id = id;
      if (!Kelvo_GetFieldInfo(db, t, id, &f.code, &f.size, &f.offset)) continue;
      // Done before fields of 0 bytes are skipped, so the body size covers their offsets too.
      type.bodySize = std::max(type.bodySize, f.offset + f.size);
      if (f.size == 0) continue;
      try {
        f.format = types.Format(type.name, id, f.code, f.size);
      } catch (const codec::Error& e) {
        throw std::runtime_error(schemaFile + ": " + e.what());
      }
      f.shape = ShapeOf(f.format);
      if (std::optional<codec::FieldMeta> meta = types.Meta(type.name, id, f.code)) f.meta = *meta;
      // The field is not added yet, so the current count is the index it is about to get. The
      // first quality field of a type wins.
      if (f.meta.quality && type.quality < 0) type.quality = static_cast<int>(type.fields.size());
      type.fields.push_back(std::move(f));
    }
    c.maxBody = std::max(c.maxBody, type.bodySize);
    c.types.push_back(std::move(type));
  }

  uint32_t total = 0;
  for (uint32_t g = 1; g <= 0xffffu; ++g) {
    uint64_t version = 0;
    if (!Kelvo_GetGroupVersion(db, g, &version)) break;
    Group group;
    group.number = g;
    group.name = Name33(Kelvo_GetGroupNameOf, db, g);
    // Groups of 3 and 2 records start at 0 and 3, so record 2 of the second group has index 3 + 2
    // - 1 = 4.
    group.first = total;
    group.count = RecordsOf(db, g);
    total += group.count;
    c.groups.push_back(std::move(group));
  }

  c.records.resize(total);
  std::vector<uint8_t> body(std::max<uint32_t>(c.maxBody, 1));
  for (const Group& group : c.groups) {
    for (uint32_t r = 1; r <= group.count; ++r) {
      Record& rec = c.records[group.first + r - 1];
      rec.handle = (r << 16) | group.number;
      const uint32_t type = Kelvo_GetRecordType(db, rec.handle);
      // The entry stays in place with type 0, so the indexes after it hold.
      if (type == 0 || type > c.types.size()) continue;
      uint32_t size = static_cast<uint32_t>(body.size());
      // Cleared so that nothing of the previous record is left in the buffer.
      std::fill(body.begin(), body.end(), 0);
      if (!Kelvo_ReadRecordSnapshot(db, rec.handle, body.data(), &size, nullptr)) {
        throw std::runtime_error("record " + std::to_string(r) + " of group \"" +
                                 codec::Printable(group.name) +
                                 "\" stayed held by a writer; it cannot be read");
      }
      rec.type = type;
      rec.bodySize = size;
      const Type& layout = c.types[type - 1];
      rec.name = TextAt(body.data(), size, layout.Find(kNameField));
      rec.cls = TextAt(body.data(), size, layout.Find(kClassField));
      const Field* id = layout.Find(kIdField);
      if (id && id->size == 4 && id->offset + 4 <= size) {
        // Put together from the highest byte down, so the result does not depend on the machine's
        // byte order: 78 56 34 12 gives 0x12345678.
        for (int i = 3; i >= 0; --i) rec.id = rec.id << 8 | body[id->offset + i];
      }
    }
  }
  return c;
}

}  // namespace kelvo_opcua
