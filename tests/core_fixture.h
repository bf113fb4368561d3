// Helpers shared by the database core tests: unique names, temporary
// directories, owned handles, expected block bytes and a snapshot of
// everything a refused call must leave as it was.
#ifndef KELVO_TESTS_CORE_FIXTURE_H_
#define KELVO_TESTS_CORE_FIXTURE_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "core/database.h"
#include "core/handle.h"
#include "core/layout.h"
#include "frame/streams.h"
#include "kelvo/kelvo.h"
#include "support/owned_db.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace coretest {

inline std::string UniqueName(const std::string& tag) {
  return testsupport::UniqueDatabaseName("c", tag);
}

using testsupport::OwnedDb;
using testsupport::TempDir;

// Saves a build-mode database (every record named once) and opens the file
// in this process; 0 when either step fails.
inline DBHandle SaveAndOpen(DBHandle build, const std::string& path) {
  if (Kelvo_SaveDatabase(build, path.c_str()) != 1) return nullptr;
  return Kelvo_OpenDatabase(path.c_str());
}

enum class Mode { kBuild, kLoaded };

inline std::string ModeName(Mode mode) { return mode == Mode::kBuild ? "Build" : "Loaded"; }

// ---- Bytes ----------------------------------------------------------------

inline std::string U32(uint32_t v) {
  char b[4];
  StoreU32(b, v);
  return std::string(b, 4);
}

inline std::string NameField(const std::string& name) {
  std::string field(kNameBytes, '\0');
  field.replace(0, name.size(), name);
  return field;
}

inline std::string Bytes(const Block& block) {
  return std::string(reinterpret_cast<const char*>(block.data), block.size);
}

// Hex, so that a failed comparison shows where the bytes differ.
inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Slot {
  uint32_t id, type, size, offset;
};

inline std::string TypeBlockBytes(const std::string& name, uint32_t recordSize,
                                  const std::vector<Slot>& slots) {
  std::string block = NameField(name) + U32(recordSize) +
                      U32(static_cast<uint32_t>(slots.size()));
  for (const Slot& s : slots) block += U32(s.id) + U32(s.type) + U32(s.size) + U32(s.offset);
  return block;
}

// A group block: its header, then each record as its type index and body.
struct RecordBytes {
  uint32_t typeIndex;
  std::string body;
};

inline std::string GroupBlockBytes(const std::string& name,
                                   const std::vector<RecordBytes>& records) {
  std::string block = NameField(name) + U32(static_cast<uint32_t>(records.size()));
  for (const RecordBytes& r : records) block += U32(r.typeIndex) + r.body;
  return block;
}

// ---- Field access ------------------------------------------------------------

const char kRefused[] = "<refused>";

// The whole field as read back, or kRefused.
inline std::string ReadField(DBHandle db, RecordHandle handle, uint32_t fieldId) {
  std::vector<char> buffer(256, '\x5a');
  uint32_t type = 0, size = static_cast<uint32_t>(buffer.size());
  if (Kelvo_ReadRecord(db, handle, fieldId, buffer.data(), &type, &size) != 1) return kRefused;
  return std::string(buffer.data(), size);
}

inline int WriteBytes(DBHandle db, RecordHandle handle, uint32_t fieldId, uint32_t type,
                      const std::string& bytes) {
  return Kelvo_WriteRecord(db, handle, fieldId, bytes.data(), type,
                           static_cast<uint32_t>(bytes.size()));
}

// A string and its zero byte.
inline int WriteString(DBHandle db, RecordHandle handle, uint32_t fieldId, uint32_t type,
                       const std::string& text) {
  return Kelvo_WriteRecord(db, handle, fieldId, text.c_str(), type,
                           static_cast<uint32_t>(text.size() + 1));
}

// `text` padded with zero bytes to `width`.
inline std::string Padded(const std::string& text, std::size_t width) {
  std::string field = text;
  field.resize(width, '\0');
  return field;
}

// ---- What a refused call must leave alone ----------------------------------

struct State {
  std::vector<std::string> types;
  std::vector<std::string> groups;
  std::vector<std::vector<uint32_t>> offsets;
  uint32_t nameCount = 0;
  uint32_t idCount = 0;
  uint64_t groupInfoLength = 0;

  bool operator==(const State& o) const {
    return types == o.types && groups == o.groups && offsets == o.offsets &&
           nameCount == o.nameCount && idCount == o.idCount &&
           groupInfoLength == o.groupInfoLength;
  }
  bool operator!=(const State& o) const { return !(*this == o); }
};

inline void PrintTo(const State& s, std::ostream* os) {
  *os << "{" << s.types.size() << " types, " << s.groups.size() << " groups, names "
      << s.nameCount << ", ids " << s.idCount << ", group info " << s.groupInfoLength;
  for (std::size_t i = 0; i < s.groups.size(); ++i) *os << "\n  group " << i << ": " << Hex(s.groups[i]);
  for (std::size_t i = 0; i < s.types.size(); ++i) *os << "\n  type " << i << ": " << Hex(s.types[i]);
  *os << "}";
}

// The cell of a loaded record (its sequence word, write time, version and
// type word, then its body), or null.
inline CellHeader* CellOf(const CRecordDatabase& db, RecordHandle h) {
  RecordPlace p;
  return db.m_area.Locate(h, &p) ? p.cell : nullptr;
}

// The words of a record's cell header in State::offsets (loaded mode).
const std::size_t kCellWords = sizeof(CellHeader) / 4;

// Works in both modes. In loaded mode a group's bytes are its header and
// each record's type word and body as its cell holds them (so, for a block
// whose records lie back to back, the block as the file holds it), and its
// "offsets" each record's cell header, word by word.
inline State Capture(const CRecordDatabase& db) {
  State s;
  for (uint32_t i = 0; i < db.TypeCount(); ++i) s.types.push_back(Bytes(db.TypeBlock(i)));
  for (uint32_t i = 0; i < db.GroupCount(); ++i) {
    s.groups.push_back(Bytes(db.GroupBlock(i)));
    std::vector<uint32_t> offsets;
    if (db.m_bBuildMode) {
      OffsetList list = db.RecordOffsets(i);
      for (uint32_t r = 0; r < list.count; ++r) offsets.push_back(list.at(r));
    } else {
      // Each record's whole cell header: its sequence word, its write
      // time, its version, its type word; and its body.
      for (uint32_t r = 1; r <= db.RecordCount(i); ++r) {
        RecordPlace p;
        if (!db.m_area.Locate(MakeHandle(r, i + 1), &p)) continue;
        uint32_t words[sizeof(CellHeader) / 4];
        std::memcpy(words, p.cell, sizeof words);
        offsets.insert(offsets.end(), words, words + sizeof(CellHeader) / 4);
        s.groups.back().append(reinterpret_cast<const char*>(&p.cell->typeIndex), 4);
        s.groups.back().append(reinterpret_cast<const char*>(p.body), p.bodyLength);
      }
    }
    s.offsets.push_back(offsets);
  }
  s.nameCount = db.m_nameIndex.GetCount();
  s.idCount = db.m_idIndex.GetCount();
  s.groupInfoLength = db.m_groupInfoStream.GetLength();
  return s;
}

}  // namespace coretest
}  // namespace kelvo

#endif  // KELVO_TESTS_CORE_FIXTURE_H_
