/*
 * Keeps a table of values, each slot guarded by its own sequence counter, which is odd while a
 * writer holds it. Write claims a slot and releases it with the counter two higher; both read
 * functions go through ReadInline.
 */
#include "reference/seqlock.h"

#include <cstdlib>
#include <new>

namespace reference {

Table* MakeTable(uint32_t count) {
  // aligned_alloc wants a multiple of the alignment, so 100 bytes become 128.
  void* memory = std::aligned_alloc(64, (sizeof(Slot) * std::size_t(count) + 63) / 64 * 64);
  if (memory == nullptr) return nullptr;
  Table* t = new Table;
  t->slots = static_cast<Slot*>(memory);
  for (uint32_t i = 0; i < count; ++i) new (&t->slots[i]) Slot();
  t->count = count;
  return t;
}

void FreeTable(Table* t) {
  if (t == nullptr) return;
  std::free(t->slots);
  delete t;
}

int Read(const Table* t, uint32_t i, uint32_t* out) { return ReadInline(t, i, out) ? 1 : 0; }

int Write(Table* t, uint32_t i, uint32_t value) {
  if (i >= t->count) return 0;
  Slot& s = t->slots[i];
  uint64_t seen = s.seq.load(std::memory_order_relaxed);
  for (;;) {
    if ((seen & 1) == 0 &&
        s.seq.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      break;
    }
    seen = s.seq.load(std::memory_order_relaxed);
  }
  // Keeps the new value from being seen ahead of the odd counter. A write finding 4 sets 5, stores
  // the value, then publishes 6.
  std::atomic_thread_fence(std::memory_order_release);
  s.value.store(value, std::memory_order_relaxed);
  s.seq.store(seen + 2, std::memory_order_release);
  return 1;
}

uint32_t ReadMany(const Table* t, const uint32_t* idx, uint32_t count, uint32_t* out) {
  uint32_t read = 0;
  for (uint32_t k = 0; k < count; ++k) read += ReadInline(t, idx[k], &out[k]) ? 1 : 0;
  return read;
}

}  // namespace reference
