// The record area: the shared section every process opening one saved file
// works on, laid out so that a field access finds everything it needs from
// shared memory on the record's own cache line, and a reader of changes
// finds them without looking at every record.
//
//   0    the header:
//          0 magic "KelvoSeq"  8 layout version (u32)  12 record count (u32)
//          16 group count (u32)  20 group table size (u32)  24 file length
//          (u64)  32 file identity (u64)  40 stamp key (u64)  48 zero to 64
//   64   the group table's header (size, count, offsets) as the file holds it
//   W    (64 + that header rounded up to 64) the area's change word
//        (core/change_words.h), alone on its line
//   W + 64    one change word per group, in group order, padded to 64 bytes
//   B    one change word per block of kRecordsPerBlock records of a group
//        (the last one of a group may hold fewer), groups in order, padded
//        to 64 bytes
//   D    one 64-byte entry per group (GroupEntry below): its block's header
//        (name, record count) and how its records' cells lie
//   C    each group's cells, groups in order, each group's first on a line:
//        a cell is a record's CellHeader (core/record_guard.h: sequence
//        word, write time, version, type index) and then the record's body
//        as the file holds it, the whole padded to CellStride (uniform
//        groups) or PackedCell bytes
//   H    the table of histories (core/history_layout.h): what history
//        rings beside the area hold, and a generation word writers look at
//
// Layout version 3. Version 2 kept the group table byte for byte and each
// record's sequence word in a slot table apart from it, so that a read at a
// million records waited for the slot's line and then for the record's;
// version 1 kept the sequence words after the group table and each
// record's offset in a private list per process. An area of another
// version is told apart by its first bytes and never used. The header
// comes first so that an opener finds it whatever file filled the area.
//
// A group's cells: when all of its records have the same type and body
// length (the common case: one type per group, fields defined before the
// first record), the group is uniform and record r's cell lies at
// (r - 1) * stride from the first; otherwise each cell follows the one
// before it. Each group's region is sized from what every opener's file
// says (its block's size and its records), whatever the cells need inside
// it (CellsBound), so every opener places every region the same way.
//
// The stamp key (store/file_identity.h: StampKey) is that of a file whose
// identity an opener found equal to the area's, while the file's stamp had
// settled (store/open.cc): an opener whose own file has that key has the
// very file, unchanged, and need not hash it. 0 when no opener has had
// one; the last opener to find one writes it.
//
// The first opener fills all of it before any other process can map the
// section; every process of the user may write any of it afterwards, so
// openers size and bound everything by what their own file says (AreaShape)
// and read what they take from the area once, at open, into a private view
// (core/area_view.h) whose every pointer stays inside their own mapping.
#ifndef KELVO_CORE_RECORD_AREA_H_
#define KELVO_CORE_RECORD_AREA_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/history_layout.h"
#include "core/layout.h"
#include "core/record_guard.h"

namespace kelvo {

const uint32_t kAreaLayoutVersion = 3;
const uint32_t kAreaHeaderSize = 64;

// Records per change block: a scan that finds a group changed reads the
// change words of its blocks and then the versions of the records of the
// blocks that changed (kelvo.h: KELVO_RECORDS_PER_BLOCK).
const uint32_t kRecordsPerBlock = 32;
inline uint64_t BlocksFor(uint64_t records) {
  return (records + kRecordsPerBlock - 1) / kRecordsPerBlock;
}

// The bytes between two cells of a uniform group whose records' bodies
// have `bodyLength` bytes: a cell of at most 64 bytes gets 32 or 64, so
// that it lies within one cache line and a read of any of its fields
// touches that line alone; a larger one its header and body rounded up to
// 8, so that every sequence word is aligned. (Rounding those up to whole
// lines too would save a read of a field in the body's first 40 bytes its
// second line, 0.83 x the time at a million 100-byte cells, at a quarter
// more memory; the fields read most follow the ID and name, beyond that.)
inline uint64_t CellStride(uint64_t bodyLength) {
  const uint64_t cell = sizeof(CellHeader) + bodyLength;
  if (cell <= 32) return 32;
  if (cell <= 64) return 64;
  return (cell + 7) & ~uint64_t(7);
}

// The cells of a group whose records differ lie back to back, each its
// header and body rounded up to 8.
inline uint64_t PackedCell(uint64_t bodyLength) {
  return (sizeof(CellHeader) + bodyLength + 7) & ~uint64_t(7);
}

// One group as its file describes it.
struct GroupShape {
  uint64_t blockSize = 0;  // its block in the group table
  uint32_t records = 0;    // its offset list's length
};

// What an opener's file says the area must hold.
struct AreaShape {
  uint64_t tableSize = 0;  // the group table's bytes
  uint64_t tableHead = 0;  // its header's
  uint32_t groups = 0;
  uint64_t records = 0;  // over all groups
  uint64_t blocks = 0;   // change blocks, over all groups
  std::vector<GroupShape> group;
};

// The bytes a group's region of cells has, from what every opener's file
// says of it: room for its records' cells whether it turns out uniform
// (records of the body length its block gives them on average, at least)
// or not (packed cells: each body at most what the block holds beyond the
// header and the type words, each cell at most 31 bytes more than its body),
// rounded up to a line.
inline uint64_t CellsBound(const GroupShape& g) {
  const uint64_t fixed = kGroupHeaderSize + uint64_t(kRecordTypeIndexSize) * g.records;
  const uint64_t bodies = g.blockSize > fixed ? g.blockSize - fixed : 0;
  const uint64_t packed = bodies + (sizeof(CellHeader) + 7) * uint64_t(g.records);
  const uint64_t uniform = g.records == 0 ? 0 : g.records * CellStride(bodies / g.records);
  return (std::max(packed, uniform) + 63) & ~uint64_t(63);
}

// What the area was filled from: the file's length and a hash of its bytes
// outside the group table's blocks (store/file_identity.h).
struct AreaIdentity {
  uint64_t fileLength = 0;
  uint64_t hash = 0;
  bool operator==(const AreaIdentity& o) const {
    return fileLength == o.fileLength && hash == o.hash;
  }
};

// A group's directory entry.
//   0  its block's first 37 bytes as the file holds them (name, record count)
//   40 stride: the cells' spacing when the group is uniform, else 0
//   44 the uniform group's type index (1-based)
//   48 the uniform group's body length
//   52 zero to 64
struct GroupEntry {
  uint8_t head[40];
  uint32_t stride;
  uint32_t typeIndex;
  uint32_t bodyLength;
  uint32_t reserved[3];
};
static_assert(sizeof(GroupEntry) == 64, "a group's entry is one line");

const uint64_t kGroupTableAt = kAreaHeaderSize;
inline uint64_t Line(uint64_t n) { return (n + 63) & ~uint64_t(63); }
inline uint64_t AreaWordOffset(const AreaShape& s) { return kGroupTableAt + Line(s.tableHead); }
inline uint64_t GroupWordsOffset(const AreaShape& s) { return AreaWordOffset(s) + 64; }
inline uint64_t BlockWordsOffset(const AreaShape& s) {
  return GroupWordsOffset(s) + Line(8 * uint64_t(s.groups));
}
inline uint64_t DirectoryOffset(const AreaShape& s) {
  return BlockWordsOffset(s) + Line(8 * s.blocks);
}
// Where group g's cells begin (0-based; g = s.groups: where the area ends).
// Linear in g: callers walk the groups in order with CellsEnd instead.
inline uint64_t CellsOffset(const AreaShape& s) {
  return DirectoryOffset(s) + sizeof(GroupEntry) * uint64_t(s.groups);
}
// The table of histories (core/history_layout.h) follows the last cells.
inline uint64_t HistoryTableOffset(const AreaShape& s) {
  uint64_t at = CellsOffset(s);
  for (const GroupShape& g : s.group) at += CellsBound(g);
  return at;
}
inline uint64_t AreaSize(const AreaShape& s) { return HistoryTableOffset(s) + history::kTableSize; }

template <class T>
T* AreaAt(void* base, uint64_t offset) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + offset);
}

// Writes the header, the group table's header (`tableHead`) and the change
// words of a section just created (zero-filled) and not yet seen by any
// other process. The directory and the cells are the caller's to fill.
void InitArea(void* base, const AreaShape& shape, const AreaIdentity& identity,
              uint64_t stampKey, const std::vector<uint8_t>& tableHead);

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
