// Change words: how a reader learns which groups, and whether anything at
// all, was written since it last looked, without a counter that every write
// bounces between cores.
//
// A change word holds a generation (bits 2 to 63), a dirty bit (bit 0) and,
// in the area's word, a bit by which waiters announce themselves (bit 1).
// There is one word for the whole record area, one per group and one per
// block of 32 records of a group, in the record area (core/record_area.h),
// filled clean at generation 1; a write marks its record's three.
//
// Writers only make words dirty, and only when they find them clean: a
// writer loads its group's word and the area's word just before it
// releases the record, and sets the dirty bit (an atomic OR) where it is
// clear. Readers turn a dirty word into the next generation, clean, with
// one compare-and-swap, and answer the generation. So a writer writes these
// lines once per reader's look at most, and a reader once per look.
//
// Why nothing is missed. Every operation on the words, the compare-and-swap
// that takes a record and the first load of a record's sequence word after
// a look are sequentially consistent (free on x86, where the
// compare-and-swap is a full barrier anyway). Take a write W of a record of
// group g, and its check at moment D: from D on, the word is dirty or a
// reader has cleaned it after D. So the first look at g after D by any
// reader R answers a generation R has not seen before, and R then reads
// the record after D: it finds it written by W, or still held by W (W's
// take precedes D, which precedes R's look, in the single order of
// sequentially consistent operations, so R cannot see the record as it was
// before W). A look before D may pass over g; the first one after D does
// not. The one case that can slip past a reader is the second one: W
// released after R's look while its check ran before it. R then met the
// record held, and a field read or version read waits for the holder, so it
// sees W's values all the same; only when that wait gives up (a writer
// stopped in the middle of a write) must R come back to that group even
// though its generation has not moved, and not sleep on the area's word
// while it waits for it (kelvo.h states this for callers). A writer killed
// inside a write is released on its behalf by the next caller that waits
// for it, which checks the words as the writer would have: that counts as
// a finished write.
//
// One check rather than a second right after the record is taken: that
// would only let a look during the write report it one scan earlier, at two
// more loads on every write.
//
// Waiting. A waiter that finds nothing new sets the waiters bit and sleeps
// on the area word's low half (frame/platform.h) while it is clean. A writer
// that finds the bit set at its check clears it and wakes every waiter once
// it has released its record; the waiters look again. Only the
// writer that finds waiters pays a system call, and a waiter killed while
// asleep leaves a bit that costs the next writer one wake.
#ifndef KELVO_CORE_CHANGE_WORDS_H_
#define KELVO_CORE_CHANGE_WORDS_H_

#include <cstdint>

#include "frame/platform.h"

namespace kelvo {
namespace change {

const uint64_t kDirty = 1;
const uint64_t kWaiters = 2;
const uint64_t kGenerationStep = 4;
// A word as the area is filled: clean, generation 1.
const uint64_t kFilled = kGenerationStep;

inline uint64_t Generation(uint64_t word) { return word >> 2; }

// The futex half of the area's word (little-endian hosts: the low half).
inline uint32_t* WaitHalf(uint64_t* word) { return reinterpret_cast<uint32_t*>(word); }

// The writer's check of one word; returns the word as it was found.
inline uint64_t Note(uint64_t* word) {
  const uint64_t seen = __atomic_load_n(word, __ATOMIC_SEQ_CST);
  if ((seen & kDirty) == 0) return __atomic_fetch_or(word, kDirty, __ATOMIC_SEQ_CST);
  return seen;
}

// A reader's look: the word's generation, a dirty word turned into the next
// generation first.
inline uint64_t Look(uint64_t* word) {
  uint64_t seen = __atomic_load_n(word, __ATOMIC_SEQ_CST);
  while ((seen & kDirty) != 0) {
    const uint64_t next = ((seen & ~uint64_t(3)) + kGenerationStep) | (seen & kWaiters);
    if (__atomic_compare_exchange_n(word, &seen, next, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      return Generation(next);
    }
  }
  return Generation(seen);
}

// The words a write of one record makes dirty; null in build mode.
struct Words {
  uint64_t* block = nullptr;
  uint64_t* group = nullptr;
  uint64_t* area = nullptr;

  // Just before the record is released; true when waiters must be woken
  // once it is.
  bool Note() const {
    change::Note(block);
    change::Note(group);
    return (change::Note(area) & kWaiters) != 0;
  }
  void WakeWaiters() const {
    __atomic_fetch_and(area, ~kWaiters, __ATOMIC_SEQ_CST);
    platform::WakeWordWaiters(WaitHalf(area));
  }
};

}  // namespace change
}  // namespace kelvo

#endif  // KELVO_CORE_CHANGE_WORDS_H_
