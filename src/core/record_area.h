// The record area: the shared section every process opening one saved file
// works on, laid out so that a field access finds what it needs from shared
// memory on one cache line, and a reader of changes finds them without
// looking at every record.
//
//   0    the header:
//          0 magic "KelvoSeq"  8 layout version (u32)  12 record count (u32)
//          16 group count (u32)  20 group table size (u32)  24 file length
//          (u64)  32 file identity (u64)  40 stamp key (u64)  48 zero to 64
//   64   the group table, byte for byte what the file holds
//   W    (64 + the table's size rounded up to 64) the area's change word
//        (core/change_words.h), alone on its line
//   W + 64    one change word per group, in group order, padded to 64 bytes
//   B    one change word per block of kRecordsPerBlock records of a group
//        (the last one of a group may hold fewer), groups in order, padded
//        to 64 bytes
//   S    one 32-byte slot per record (core/record_guard.h), groups in
//        order, records in order
//
// Layout version 2. Version 1 began with the group table and kept one 8-byte
// sequence word per record after it, each record's offset in a private
// list per process; an area of another version is told apart by its first
// bytes and never used. The header comes first so that an opener finds it
// whatever file filled the area.
//
// The stamp key (store/file_identity.h: StampKey) is that of a file whose
// identity an opener found equal to the area's, while the file's stamp had
// settled (store/open.cc): an opener whose own file has that key has the
// very file, unchanged, and need not hash it. 0 when no opener has had
// one; the last opener to find one writes it. Earlier builds of this layout
// leave it 0 and never read it.
//
// The first opener fills all of it before any other process can map the
// section; every process of the user may write any of it afterwards, so
// openers size and bound everything by what their own file says (AreaShape)
// and check each slot's locator on every use.
#ifndef KELVO_CORE_RECORD_AREA_H_
#define KELVO_CORE_RECORD_AREA_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/record_guard.h"

namespace kelvo {

const uint32_t kAreaLayoutVersion = 2;
const uint32_t kAreaHeaderSize = 64;

// Records per change block: a scan that finds a group changed reads the
// change words of its blocks and then the versions of the records of the
// blocks that changed (kelvo.h: KELVO_RECORDS_PER_BLOCK).
const uint32_t kRecordsPerBlock = 32;
inline uint64_t BlocksFor(uint64_t records) {
  return (records + kRecordsPerBlock - 1) / kRecordsPerBlock;
}

// What an opener's file says the area must hold.
struct AreaShape {
  uint64_t tableSize = 0;  // the group table's bytes
  uint32_t groups = 0;
  uint64_t records = 0;  // slots, over all groups
  uint64_t blocks = 0;   // change blocks, over all groups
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

const uint64_t kGroupTableAt = kAreaHeaderSize;
inline uint64_t AreaWordOffset(const AreaShape& s) {
  return kGroupTableAt + ((s.tableSize + 63) & ~uint64_t(63));
}
inline uint64_t GroupWordsOffset(const AreaShape& s) { return AreaWordOffset(s) + 64; }
inline uint64_t BlockWordsOffset(const AreaShape& s) {
  return GroupWordsOffset(s) + ((8 * uint64_t(s.groups) + 63) & ~uint64_t(63));
}
inline uint64_t SlotsOffset(const AreaShape& s) {
  return BlockWordsOffset(s) + ((8 * s.blocks + 63) & ~uint64_t(63));
}
inline uint64_t AreaSize(const AreaShape& s) {
  return SlotsOffset(s) + sizeof(RecordSlot) * s.records;
}

template <class T>
T* AreaAt(void* base, uint64_t offset) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + offset);
}

// Writes the header and change words of a section just created
// (zero-filled) and not yet seen by any other process. The group table and
// the slots are the caller's to fill.
void InitArea(void* base, const AreaShape& shape, const AreaIdentity& identity,
              uint64_t stampKey);

// The stamp key an area holds (0 for none, or when the view holds no header
// of this layout), and a new one for it; both single atomic accesses, as
// openers of other copies may write it at any time.
uint64_t AreaStampKey(const void* view, std::size_t viewSize);
void SetAreaStampKey(void* view, uint64_t stampKey);

enum class AreaCheck {
  kMatches,      // this layout, filled from this file or a copy of it
  kOtherLayout,  // no header of this layout: an earlier build's area, or damaged
  kOtherFile,    // this layout, filled from another file of the same name
};

// Compares the area in a view of `viewSize` bytes with what an opener's
// file says: its shape, identity (none when the stamp key vouched for the
// file) and group table header (`tableHead`, the table's size, count and
// offsets as stored). Reads the header once: another process may change it
// meanwhile.
AreaCheck CheckArea(const void* view, std::size_t viewSize, const AreaShape& shape,
                    const AreaIdentity* identity, const std::vector<uint8_t>& tableHead);

}  // namespace kelvo

#endif  // KELVO_CORE_RECORD_AREA_H_
