// The record area: the shared section every process opening one saved file
// works on, laid out so that a field access finds what it needs from shared
// memory on one cache line, and a reader of changes finds them without
// looking at every record.
//
//   0    the group table, byte for byte what the file holds
//   R    (the table's size rounded up to 64) the region header:
//          0 magic "KelvoSeq"  8 layout version (u32)  12 record count (u32)
//          16 group count (u32)  20 zero  24 file length (u64)
//          32 file identity (u64)  40 zero to 64
//   R + 64    the area's change word (core/change_words.h), alone on its line
//   R + 128   one change word per group, in group order, padded to 64 bytes
//   S    one 32-byte slot per record (core/record_guard.h), groups in
//        order, records in order
//
// Layout version 2. Version 1 had one 8-byte sequence word per record after
// the header and kept each record's offset in a private list per process;
// an area of another version is told apart by the header and never used.
//
// The first opener fills all of it before any other process can map the
// section; every process of the user may write any of it afterwards, so
// openers size and bound everything by what their own file says (AreaShape)
// and check each slot's locator on every use.
#ifndef KELVO_CORE_RECORD_AREA_H_
#define KELVO_CORE_RECORD_AREA_H_

#include <cstddef>
#include <cstdint>

#include "core/record_guard.h"

namespace kelvo {

const uint32_t kAreaLayoutVersion = 2;
const uint32_t kAreaHeaderSize = 64;

// What an opener's file says the area must hold.
struct AreaShape {
  uint64_t tableSize = 0;  // the group table's bytes
  uint32_t groups = 0;
  uint64_t records = 0;  // slots, over all groups
};

// What the area was filled from: the file's length and a hash of its bytes
// outside the group table's blocks (store/file_identity.h).
struct AreaIdentity {
  uint64_t fileLength = 0;
  uint64_t hash = 0;
  bool operator==(const AreaIdentity& o) const {
    return fileLength == o.fileLength && hash == o.hash;
  }
};

inline uint64_t AreaRegionOffset(uint64_t tableSize) { return (tableSize + 63) & ~uint64_t(63); }
inline uint64_t AreaWordOffset(const AreaShape& s) {
  return AreaRegionOffset(s.tableSize) + kAreaHeaderSize;
}
inline uint64_t GroupWordsOffset(const AreaShape& s) { return AreaWordOffset(s) + 64; }
inline uint64_t SlotsOffset(const AreaShape& s) {
  return GroupWordsOffset(s) + ((8 * uint64_t(s.groups) + 63) & ~uint64_t(63));
}
inline uint64_t AreaSize(const AreaShape& s) {
  return SlotsOffset(s) + sizeof(RecordSlot) * s.records;
}

template <class T>
T* AreaAt(void* base, uint64_t offset) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + offset);
}

// Writes the region of a section just created (zero-filled) and not yet
// seen by any other process: header and change words. The slots are the
// caller's to fill.
void InitArea(void* base, const AreaShape& shape, const AreaIdentity& identity);

enum class AreaCheck {
  kMatches,      // this layout, this shape, filled from the same file
  kOtherLayout,  // no region of this layout, or another shape: not this file's area
  kOtherFile,    // this layout and shape, filled from another file of the same name
};

// Compares the region of a view of `viewSize` bytes with what an opener's
// file says. Reads the header once: another process may change it meanwhile.
AreaCheck CheckArea(const void* view, std::size_t viewSize, const AreaShape& shape,
                    const AreaIdentity& identity);

}  // namespace kelvo

#endif  // KELVO_CORE_RECORD_AREA_H_
