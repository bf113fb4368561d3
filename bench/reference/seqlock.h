// The reference the field-access benchmark measures Kelvo against: a plain
// seqlock, written for the comparison. Each value has a 16-byte slot of its
// own, its sequence word beside it. A reader loads the word (acquire), the
// value, an acquire fence, the word again, and tries again when the word
// was odd or moved; a writer takes the word to odd with a compare-and-swap,
// stores the value and releases the word even. No sharing between
// processes, no dead writers, no checks beyond the index: what a field
// access costs where nothing is in the way.
//
// The calls (Read, Write, ReadMany) live in a shared library of their own
// (libkelvo_reference.so), so that they are reached as Kelvo's exports are:
// through the PLT, never inlined. ReadInline is the same read in line.
#ifndef KELVO_BENCH_REFERENCE_SEQLOCK_H_
#define KELVO_BENCH_REFERENCE_SEQLOCK_H_

#include <atomic>
#include <cstdint>

namespace reference {

struct alignas(16) Slot {
  std::atomic<uint64_t> seq{0};
  std::atomic<uint32_t> value{0};
  uint32_t pad = 0;
};
static_assert(sizeof(Slot) == 16, "a slot is 16 bytes");

struct Table {
  Slot* slots = nullptr;
  uint32_t count = 0;
};

// A table of `count` zeroed slots on a 64-byte boundary, and its end.
Table* MakeTable(uint32_t count);
void FreeTable(Table* table);

inline bool ReadInline(const Table* t, uint32_t i, uint32_t* out) {
  if (i >= t->count) return false;
  const Slot& s = t->slots[i];
  for (;;) {
    const uint64_t before = s.seq.load(std::memory_order_acquire);
    const uint32_t v = s.value.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1) == 0 && s.seq.load(std::memory_order_relaxed) == before) {
      *out = v;
      return true;
    }
  }
}

// Behind a call: 1 or 0 (index out of range).
int Read(const Table* t, uint32_t i, uint32_t* out);
int Write(Table* t, uint32_t i, uint32_t value);
// out[k] = value of slot idx[k]; returns the number read.
uint32_t ReadMany(const Table* t, const uint32_t* idx, uint32_t count, uint32_t* out);

}  // namespace reference

#endif  // KELVO_BENCH_REFERENCE_SEQLOCK_H_
