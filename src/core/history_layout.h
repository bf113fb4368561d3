// The bytes history rings keep in shared memory: the table of histories at
// the end of the record area, and the ring sections beside it.
//
// The table (kTableSize bytes at HistoryTableOffset, core/record_area.h)
// is how a writer learns of a history another process turned on after it
// opened: it lives as long as the area, every opener has it mapped, and its
// generation word moves only when a history is added, so that a write of a
// field without history loads one word that stays in every core's cache.
//   0    generation (u64): the number of histories made ready; 0 while none
//   8    lock (u64): the process id of a process adding a history; 0: free
//   64   kSlots slots of 32 bytes (Slot below), written only under the
//        lock and made ready last
//
// A ring section (one per history, named from the area's name and the
// slot's serial, made through the platform's sections) holds one ring per
// record in the history's scope, in group and record order:
//   0    SectionHeader, one line
//   64   the rings, RingBytes each: a RingHead line, then `depth` entries
//        of EntryBytes, an EntryHeader and the field's bytes padded to 8
//
// Every process of the user may write all of these bytes. Nothing read
// from them places anything: an opener sizes and places every ring from
// its own file and checks the header against what it computed, and the
// sequence numbers in the ring only ever pick a slot modulo the depth.
#ifndef KELVO_CORE_HISTORY_LAYOUT_H_
#define KELVO_CORE_HISTORY_LAYOUT_H_

#include <cstdint>

namespace kelvo {
namespace history {

const uint32_t kSlots = 128;
const uint32_t kSlotSize = 32;
const uint64_t kTableSize = 64 + uint64_t(kSlots) * kSlotSize;
const uint32_t kMaxDepth = 1u << 24;

struct TableHead {
  uint64_t generation;
  uint64_t lock;
  uint64_t reserved[6];
};
static_assert(sizeof(TableHead) == 64, "the table's head is one line");

const uint32_t kSlotReady = 1;

struct Slot {
  uint32_t state;      // kSlotReady once the rest is written; else 0
  uint32_t typeIndex;  // 1-based, as the file's type table
  uint32_t fieldId;
  uint32_t group;      // 1-based; 0 for every group
  uint32_t depth;
  uint32_t fieldSize;
  uint64_t serial;     // names the ring section; never 0 in a ready slot
};
static_assert(sizeof(Slot) == kSlotSize, "slots are 32 bytes");

const char kSectionMagic[8] = {'K', 'e', 'l', 'v', 'o', 'H', 's', 't'};
const uint32_t kSectionVersion = 1;

struct SectionHeader {
  char magic[8];
  uint32_t version;
  uint32_t slot;
  uint64_t serial;
  uint32_t typeIndex;
  uint32_t fieldId;
  uint32_t group;
  uint32_t depth;
  uint32_t fieldSize;
  uint32_t rings;
  uint64_t created;  // ns since the epoch; the section was made at this time
  uint32_t restarted;  // 1: made again after every holder of the first had gone
  uint32_t reserved;
};
static_assert(sizeof(SectionHeader) == 64, "the section's header is one line");

// A ring's own line: only the writer holding the record writes it.
struct RingHead {
  uint64_t next;      // the sequence number of the next entry: entries appended
  uint64_t slot;      // where it goes, next mod depth, so that an append divides nothing
  uint64_t lastTime;  // the newest entry's time
  uint64_t evicted;   // the newest time no longer held (overwritten or lost); 0: none
  uint64_t reserved[4];
};
static_assert(sizeof(RingHead) == 64, "a ring's head is one line");

// Entry k (k from 0) lies in slot k mod depth (a head whose slot says
// otherwise is damaged: its entries are written where readers never find
// them); its stamp says which entry
// the slot holds and whether it is whole: Busy(k) while it is written,
// Whole(k) once it is, so that a reader tells the entry it wants from a
// torn or overwritten one.
struct EntryHeader {
  uint64_t stamp;
  uint64_t time;
  uint64_t version;
};
static_assert(sizeof(EntryHeader) == 24, "the value follows on an 8-byte boundary");

// Sequence numbers at or past this are a damaged head: nothing appends
// past it, reads refuse it, and stamps never wrap.
const uint64_t kMaxSequence = uint64_t(1) << 62;
inline uint64_t Busy(uint64_t k) { return 2 * k + 1; }
inline uint64_t Whole(uint64_t k) { return 2 * k + 2; }

constexpr uint64_t EntryBytes(uint32_t fieldSize) {
  return sizeof(EntryHeader) + ((uint64_t(fieldSize) + 7) & ~uint64_t(7));
}
constexpr uint64_t RingBytes(uint32_t depth, uint32_t fieldSize) {
  return (sizeof(RingHead) + uint64_t(depth) * EntryBytes(fieldSize) + 63) & ~uint64_t(63);
}
constexpr uint64_t SectionBytes(uint32_t rings, uint32_t depth, uint32_t fieldSize) {
  return sizeof(SectionHeader) + uint64_t(rings) * RingBytes(depth, fieldSize);
}

}  // namespace history
}  // namespace kelvo

#endif  // KELVO_CORE_HISTORY_LAYOUT_H_
