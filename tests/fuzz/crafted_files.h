// Database files written byte by byte, valid enough to pass every reader's
// first checks but shaped to cost a careless reader far more than their
// size: types of thousands of zero-size fields, many records with empty
// bodies, name index entries that lead to types without a name field or
// all to one record of a wide type.
// The tool's tests and the seeds of its fuzz target are made from these, so
// that no large file needs to be checked in.
#ifndef KELVO_TESTS_FUZZ_CRAFTED_FILES_H_
#define KELVO_TESTS_FUZZ_CRAFTED_FILES_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kelvo_crafted {

struct Field {
  uint32_t id, type, size;
};
struct Type {
  std::string name;
  std::vector<Field> fields;  // ascending ids
};
struct Record {
  uint32_t typeIndex;
  uint32_t bodySize;  // zero bytes
};
struct Group {
  std::string name;
  Record record;    // every record of the group is alike
  uint32_t count;
};
struct Entry {
  std::string key;  // name index key
  uint32_t handle;
};

struct Shape {
  std::string name = "Crafted";
  std::vector<Type> types;
  std::vector<Group> groups;
  std::vector<Entry> names;
  uint32_t nameKeySize = 0;  // 0: the longest key + 1
};

class Writer {
 public:
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
  }
  void Name(const std::string& s, std::size_t width = 33) {
    std::size_t at = bytes.size();
    bytes.resize(at + width, 0);
    std::memcpy(bytes.data() + at, s.data(), std::min(s.size(), width - 1));
  }
  void Put(std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(v >> (8 * i));
  }
  // A packed table of the given block lengths; `fill` writes block i.
  template <typename Fill>
  void Table(const std::vector<uint64_t>& lengths, Fill fill) {
    uint64_t total = 8 + 4 * lengths.size();
    for (uint64_t n : lengths) total += n;
    U32(uint32_t(total));
    U32(uint32_t(lengths.size()));
    uint64_t offset = 8 + 4 * lengths.size();
    for (uint64_t n : lengths) {
      U32(uint32_t(offset));
      offset += n;
    }
    for (std::size_t i = 0; i < lengths.size(); ++i) fill(i);
  }
  std::vector<uint8_t> bytes;
};

inline std::vector<uint8_t> Build(const Shape& shape) {
  Writer w;
  w.Name(shape.name);
  w.U32(0x5f000000);  // the save time stamp
  w.U32(0);           // indexOffset, set below
  w.U32(53);
  w.U32(0);
  w.U32(0);
  std::vector<uint64_t> lengths;
  for (const Type& t : shape.types) {
    uint32_t count = t.fields.empty() ? 0 : t.fields.back().id;
    lengths.push_back(41 + 16 * uint64_t(count));
  }
  w.Table(lengths, [&](std::size_t i) {
    const Type& t = shape.types[i];
    uint32_t count = t.fields.empty() ? 0 : t.fields.back().id, size = 0;
    for (const Field& f : t.fields) size += f.size;
    w.Name(t.name);
    w.U32(size);
    w.U32(count);
    std::size_t slots = w.bytes.size();
    w.bytes.resize(slots + 16 * uint64_t(count), 0);
    uint32_t offset = 0;
    for (const Field& f : t.fields) {
      std::size_t d = slots + 16 * uint64_t(f.id - 1);
      w.Put(d, f.id);
      w.Put(d + 4, f.type);
      w.Put(d + 8, f.size);
      w.Put(d + 12, offset);
      offset += f.size;
    }
  });
  w.Put(45, uint32_t(w.bytes.size()));
  lengths.clear();
  for (const Group& g : shape.groups) {
    lengths.push_back(37 + uint64_t(g.count) * (4 + g.record.bodySize));
  }
  w.Table(lengths, [&](std::size_t i) {
    const Group& g = shape.groups[i];
    w.Name(g.name);
    w.U32(g.count);
    for (uint32_t r = 0; r < g.count; ++r) {
      w.U32(g.record.typeIndex);
      w.bytes.resize(w.bytes.size() + g.record.bodySize, 0);
    }
  });
  w.Put(49, uint32_t(w.bytes.size()));
  lengths.clear();
  for (const Group& g : shape.groups) lengths.push_back(4 * uint64_t(g.count));
  w.Table(lengths, [&](std::size_t i) {
    const Group& g = shape.groups[i];
    for (uint32_t r = 0; r < g.count; ++r) w.U32(37 + r * (4 + g.record.bodySize));
  });
  w.Put(37, uint32_t(w.bytes.size()));
  if (!shape.names.empty()) {
    uint32_t keySize = shape.nameKeySize;
    for (const Entry& e : shape.names) {
      if (shape.nameKeySize == 0) keySize = std::max<uint32_t>(keySize, uint32_t(e.key.size() + 1));
    }
    w.Name("<CMapNameToHandle designed by QMR>", 64);
    w.U32(uint32_t(shape.names.size()));
    w.U32(keySize);
    for (const Entry& e : shape.names) w.Name(e.key, keySize);
    for (const Entry& e : shape.names) w.U32(e.handle);
  }
  uint32_t groupInfo = uint32_t(w.bytes.size());
  w.U32(8);
  w.U32(0);
  w.U32(groupInfo);
  w.U32(uint32_t(w.bytes.size() + 4));
  return w.bytes;
}

// `records` records of the first type, in as few groups as hold them.
inline void AddRecordsInGroups(Shape* s, uint32_t records) {
  for (uint32_t left = records, g = 0; left > 0; ++g) {
    uint32_t n = std::min<uint32_t>(left, 65535);
    s->groups.push_back({"G" + std::to_string(g), {1, 0}, n});
    left -= n;
  }
}

// A type of `fields` fields of 0 bytes and `records` records with empty
// bodies: every record has every field.
inline Shape ZeroSizeFields(uint32_t fields, uint32_t records) {
  Shape s;
  Type t{"Wide", {}};
  for (uint32_t id = 1; id <= fields; ++id) t.fields.push_back({id, 1, 0});
  s.types.push_back(t);
  AddRecordsInGroups(&s, records);
  return s;
}

// Records whose bodies are shorter than their type, which the type's
// fields then lie beyond: one problem report per record.
inline Shape ShortRecords(uint32_t fields, uint32_t records) {
  Shape s;
  Type t{"Grown", {}};
  for (uint32_t id = 1; id <= fields; ++id) t.fields.push_back({id, 3, 4});
  s.types.push_back(t);
  AddRecordsInGroups(&s, records);
  return s;
}

// Name index entries that lead to a record whose type has many fields but
// no field 2.
inline Shape NamesWithoutNameField(uint32_t fields, uint32_t entries) {
  Shape s;
  Type t{"Nameless", {}};
  for (uint32_t id = 3; id < fields + 3; ++id) t.fields.push_back({id, 1, 0});
  s.types.push_back(t);
  s.groups.push_back({"G", {1, 0}, 1});
  for (uint32_t i = 0; i < entries; ++i) s.names.push_back({"n", 0x00010001});
  return s;
}

// One record of a type of `fields` fields of 0 bytes, and `entries` name
// index entries that all lead to it: every entry meets the whole type.
inline Shape NamesOfOneWideRecord(uint32_t fields, uint32_t entries) {
  Shape s = ZeroSizeFields(fields, 1);
  for (uint32_t i = 0; i < entries; ++i) s.names.push_back({"n", 0x00010001});
  return s;
}

}  // namespace kelvo_crafted

#endif  // KELVO_TESTS_FUZZ_CRAFTED_FILES_H_
