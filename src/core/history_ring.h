// One ring of a history (core/history_layout.h): the append a write makes
// while it holds its record, and the read of entries by time or count.
//
// Why no lock of its own. A ring belongs to one record's field, and only a
// writer holding that record (core/record_guard.h) appends to it, so
// appends never race each other: the ring's head is written by one writer
// at a time, and each entry is a small seqlock of its own, its stamp
// stored before and after the entry's bytes. A reader copies an entry and
// keeps it only when the stamp before and after is that entry's Whole
// stamp: a torn entry (a writer killed inside the append, whose head never
// moved on) and one overwritten meanwhile by the wrap are both skipped.
// The next writer, once the dead writer's hold is released, appends at the
// same sequence number and so overwrites the torn entry.
//
// Every access is atomic and ordered as the record guard's are: a writer
// stores the busy stamp, then the entry's bytes with release, then the
// whole stamp and the head with release; a reader loads the stamp and the
// bytes with acquire, then the stamp again.
//
// Times along a ring never fall: an entry's time is its write's time, or
// the entry before's when the clock was set back (or a writer that read
// the clock before taking the record came in after one that read it
// later), so that a time range is found by bisection.
#ifndef KELVO_CORE_HISTORY_RING_H_
#define KELVO_CORE_HISTORY_RING_H_

#include <cstdint>

#include "core/history_layout.h"
#include "core/record_guard.h"

namespace kelvo {
namespace history {

// A ring as the write path and the reads need it.
struct RingRef {
  uint8_t* ring = nullptr;  // its head; null: no history
  uint32_t depth = 0;
  uint32_t fieldSize = 0;
  uint64_t entryBytes = 0;
};

inline RingHead* HeadOf(uint8_t* ring) { return reinterpret_cast<RingHead*>(ring); }
inline uint8_t* EntryAt(const RingRef& r, uint64_t k) {
  return r.ring + sizeof(RingHead) + (k % r.depth) * r.entryBytes;
}

// Appends the field's bytes as they now stand (`field`, the ring's
// fieldSize bytes in the record area) with the write's time and version.
// The caller holds the record. A head whose sequence number is past
// kMaxSequence (damaged) takes nothing.
void Append(const RingRef& r, const uint8_t* field, uint64_t time, uint64_t version);

// What a read asks for: the entries whose times lie in [from, to], of
// those the newest `last` (0: all), oldest first, at most `capacity` of
// them (the oldest); each array may be null.
struct ReadRequest {
  uint64_t from = 0, to = ~uint64_t(0);
  uint32_t last = 0;
  uint32_t capacity = 0;
  uint64_t* times = nullptr;
  uint64_t* versions = nullptr;
  uint8_t* values = nullptr;  // capacity slots of the ring's fieldSize bytes
};

struct ReadResult {
  uint32_t count = 0;  // entries stored
  uint32_t more = 0;   // entries matched beyond the capacity
  bool lost = false;   // entries the request asked for are no longer held
};

// False for a damaged head (nothing stored).
bool Read(const RingRef& r, const ReadRequest& request, ReadResult* result);

}  // namespace history
}  // namespace kelvo

#endif  // KELVO_CORE_HISTORY_RING_H_
