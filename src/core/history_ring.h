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
#include <cstring>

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
inline uint8_t* SlotAt(const RingRef& r, uint64_t slot) {
  return r.ring + sizeof(RingHead) + slot * r.entryBytes;
}
inline uint8_t* EntryAt(const RingRef& r, uint64_t k) { return SlotAt(r, k % r.depth); }

// Fetches the ring's head for an append soon: before the record is taken,
// so that its miss overlaps the record's.
inline void Prefetch(const RingRef& r) {
#if defined(__x86_64__) || defined(__i386__)
  // In assembly: the compiler drops a prefetch it finds beside another.
  asm volatile("prefetcht0 %0" : : "m"(*reinterpret_cast<const char*>(r.ring)));
#else
  __builtin_prefetch(r.ring, 1);
#endif
}

// The field as a write of `length` bytes of `data` leaves it (zero beyond
// them) into an entry's value (8-byte aligned), the padding after it zero.
// From the writer's own bytes, not from the area: loading a word the write
// has just stored a part of would wait for the store.
// A value of at most 8 bytes by loads of its own width: a copy into a wider
// word would make the load of the word wait for the copy's stores.
inline uint64_t SmallValue(const void* data, uint32_t length) {
  const uint8_t* b = static_cast<const uint8_t*>(data);
  switch (length) {
    case 8: {
      uint64_t v;
      std::memcpy(&v, b, 8);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, b, 4);
      return v;
    }
    case 2: {
      uint16_t v;
      std::memcpy(&v, b, 2);
      return v;
    }
    default: {
      uint64_t v = 0;
      for (uint32_t i = 0; i < length; ++i) v |= uint64_t(b[i]) << (8 * i);
      return v;
    }
  }
}

inline void CopyValue(uint8_t* to, const void* data, uint32_t length, uint32_t size) {
  if (size <= 8) {
    if (size > 0) {
      __atomic_store_n(reinterpret_cast<uint64_t*>(to), SmallValue(data, length), __ATOMIC_RELEASE);
    }
    return;
  }
  guard::StoreBytes(to, data, length);
  guard::ZeroBytes(to + length, ((uint64_t(size) + 7) & ~uint64_t(7)) - length);
}

// Appends the field as a write of `length` bytes of `data` (at most the
// ring's fieldSize) leaves it, zero beyond them, with the write's time and
// version. The caller holds the record. A head whose sequence number is
// past kMaxSequence (damaged) takes nothing.
__attribute__((always_inline)) inline void Append(const RingRef& r, const void* data,
                                                 uint32_t length, uint64_t time,
                                                 uint64_t version) {
  RingHead* head = HeadOf(r.ring);
  const uint64_t k = __atomic_load_n(&head->next, __ATOMIC_RELAXED);
  if (__builtin_expect(k >= kMaxSequence, 0)) return;
  uint64_t slot = __atomic_load_n(&head->slot, __ATOMIC_RELAXED);
  if (__builtin_expect(slot >= r.depth, 0)) slot = k % r.depth;
  uint8_t* entry = SlotAt(r, slot);
  EntryHeader* h = reinterpret_cast<EntryHeader*>(entry);
  const uint64_t last = __atomic_load_n(&head->lastTime, __ATOMIC_RELAXED);
  if (k >= r.depth) {
    // The entry overwritten leaves the ring: its time is the newest one no
    // longer held (for one that was not whole, the newest of all).
    const uint64_t old = __atomic_load_n(&h->stamp, __ATOMIC_RELAXED) == Whole(k - r.depth)
                             ? __atomic_load_n(&h->time, __ATOMIC_RELAXED)
                             : last;
    if (old > __atomic_load_n(&head->evicted, __ATOMIC_RELAXED)) {
      __atomic_store_n(&head->evicted, old, __ATOMIC_RELAXED);
    }
  }
  if (time < last) time = last;
  __atomic_store_n(&h->stamp, Busy(k), __ATOMIC_RELAXED);
  __atomic_store_n(&h->time, time, __ATOMIC_RELEASE);
  __atomic_store_n(&h->version, version, __ATOMIC_RELEASE);
  CopyValue(entry + sizeof(EntryHeader), data, length, r.fieldSize);
  if (guard::test::WriteHook hook = guard::test::CurrentHook()) hook(3);
  __atomic_store_n(&h->stamp, Whole(k), __ATOMIC_RELEASE);
  __atomic_store_n(&head->lastTime, time, __ATOMIC_RELAXED);
  __atomic_store_n(&head->slot, slot + 1 == r.depth ? 0 : slot + 1, __ATOMIC_RELAXED);
  __atomic_store_n(&head->next, k + 1, __ATOMIC_RELEASE);
}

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
