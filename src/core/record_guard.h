// Consistent field access in a shared record area: every read and write of
// loaded record bytes goes through here.
//
// Why a sequence word per record (a seqlock). Readers are the common case,
// in many processes at once, and must not write shared memory: a reader
// that took a lock would bounce the lock's cache line between every core
// reading the record, and a reader killed holding it would block writers.
// With a sequence word a reader only loads it before and after copying the
// field and copies again when a write came between. Writers exclude each
// other per record with one compare-and-swap that also stores the writer's
// process id, so that a writer killed in the middle of a write can be told
// from one that is merely slow, without a robust mutex (which the record
// area, a plain shared object filled from a file, could not hold in a
// portable layout). One word per record rather than per field, since fields
// of one record may overlap in a damaged file.
//
// The word lives at the start of the record's cell (core/record_area.h),
// with the change feed's write time and version, right before the record's
// body: a read of a small record's field touches one cache line, and the
// word's line and the field's are never one after the other's address.
//
// A word holds the number of writes finished in its high 32 bits and, while
// a write is in progress, the writer's process id in its low 32 bits (0
// when the record is free); the cell's versionHigh counts the wraps of that
// number, so that a record's version (versionHigh, count) is a 64-bit count
// of its finished writes. A 32-bit count can only fool a reader that sleeps
// through exactly 2^32 writes of the record in the middle of one copy.
//
// Waiting. A caller that finds a record held spins briefly, then yields and
// sleeps in short steps. Once the same holder has been seen for 50 us it
// asks the platform whether the writer that took it still runs (its id
// alone is not enough: ids are reused; platform::WriterAlive), and asks again
// every 500 us: a dead holder's record is released on its behalf (a
// finished write for versions and change words), so a writer killed in a
// write delays others by about a millisecond. A call gives up once it has
// waited a second in all, over every record it touches (CallBudget): it
// then returns 0 and changes nothing more. A reader that keeps meeting
// writes takes the record as a writer does for one copy, so that writers
// without pause cannot starve it (killed during that copy, it is taken for
// a killed writer: its release counts as a write).
//
// Limits: every process sharing a record area must see the others' process
// ids (one PID namespace), or a live writer may be taken for dead; and a
// dead writer's id that a new process of the same user has taken, and that
// process has opened a database, makes the record count as held by that
// process until it ends (calls on that record give 0 after the longest wait
// meanwhile). A killed writer leaves its one field as any mix of its old
// bytes, zero bytes (a shorter write zero-fills the rest of the field
// first) and the new bytes; every other field and record is untouched.
//
// Every access to shared bytes is an atomic one (at most 8 bytes, naturally
// aligned), so that threads racing on a record are no data race in the
// language's sense. The ordering is carried by the bytes themselves rather
// than by fences: a writer stores them with release after taking the word,
// a reader loads them with acquire before loading the word again, so a
// reader that sees any byte of a write sees the word taken when it looks
// again. On x86 these are plain moves, and a thread sanitizer, which does
// not model fences, checks the ordering the code relies on.
#ifndef KELVO_CORE_RECORD_GUARD_H_
#define KELVO_CORE_RECORD_GUARD_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/change_words.h"
#include "frame/platform.h"

namespace kelvo {

// What the record area keeps of a record beside its body, at the start of
// its cell (core/record_area.h), so that a field access finds it on the
// record's own line. The first opener fills it from the file; every process
// of the user may write all of it, so nothing in it decides where anything
// lies: each opener reads the type index once, at open, and bounds it.
struct CellHeader {
  uint64_t seq;          // finished writes (high half) | writer's process id
  uint64_t writeTime;    // ns since the epoch of the last finished write; 0: none
  uint32_t versionHigh;  // wraps of seq's count
  uint32_t typeIndex;    // the record's type word as the file holds it (1-based)
};
static_assert(sizeof(CellHeader) == 24, "the body follows on an 8-byte boundary");

namespace guard {

inline bool Held(uint64_t word) { return uint32_t(word) != 0; }
inline uint32_t Holder(uint64_t word) { return uint32_t(word); }
// The word once the write it describes is over.
inline uint64_t Released(uint64_t word) { return ((word >> 32) + 1) << 32; }

// One call's allowance for waiting on held records, whatever and however
// many records it touches: a second in all. Made by each export that reads
// or writes records and passed down; free until a wait begins.
struct CallBudget {
  int64_t start = 0;   // ns on the steady clock when the call first waited; 0: not yet
  bool spent = false;  // a wait gave up: the call must fail
};

// What an access to one record works with: its cell's header, the change words its
// writes make dirty, and the call's budget.
struct Access {
  CellHeader* cell;
  change::Words words;
  CallBudget* budget;
};

// Bounds a caller's wait for a held record; see the comment at the top.
class Waiter {
 public:
  explicit Waiter(const Access& access) : m_access(access) {}
  // Waits a little for the record, whose word was last seen as `seen`;
  // releases it when its holder is dead. False once the call has waited
  // long enough.
  bool Wait(uint64_t seen);

 private:
  // Releases the record when the writer that holds it (as `seen` says) has
  // died; true when it did, or another waiter did first.
  bool ReleaseIfDead(uint64_t seen);

  const Access& m_access;
  uint32_t m_nRounds = 0;
  uint64_t m_seen = 0;
  int64_t m_nextCheck = 0;  // next liveness check of m_seen's holder
};

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Atomic copies between private memory and shared bytes, in the widest
// aligned steps the addresses allow.
inline bool Aligned(const void* p, std::size_t n) {
  return (reinterpret_cast<uintptr_t>(p) & (n - 1)) == 0;
}

// One step of a copy: the widest unit (8, 4, 2 or 1 bytes) that the shared
// address is aligned to and that the remaining length holds.
inline std::size_t StepAt(const uint8_t* shared, std::size_t n) {
  if (n >= 8 && Aligned(shared, 8)) return 8;
  if (n >= 4 && Aligned(shared, 4)) return 4;
  if (n >= 2 && Aligned(shared, 2)) return 2;
  return 1;
}

// A field of 1, 2, 4 or 8 bytes on a boundary of its size: one store.
__attribute__((always_inline)) inline void StoreAligned(uint8_t* to, const void* from,
                                                      std::size_t n) {
  switch (n) {
    case 1:
      __atomic_store_n(to, *static_cast<const uint8_t*>(from), __ATOMIC_RELEASE);
      break;
    case 2: {
      uint16_t v;
      std::memcpy(&v, from, 2);
      __atomic_store_n(reinterpret_cast<uint16_t*>(to), v, __ATOMIC_RELEASE);
      break;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, from, 4);
      __atomic_store_n(reinterpret_cast<uint32_t*>(to), v, __ATOMIC_RELEASE);
      break;
    }
    default: {
      uint64_t v;
      std::memcpy(&v, from, 8);
      __atomic_store_n(reinterpret_cast<uint64_t*>(to), v, __ATOMIC_RELEASE);
      break;
    }
  }
}

__attribute__((always_inline)) inline void StoreBytes(uint8_t* to, const void* from,
                                                    std::size_t n) {
  const uint8_t* src = static_cast<const uint8_t*>(from);
  if (n <= 8) {
    // Byte by byte: a loop the branch predictor learns per field, where
    // steps by alignment would mispredict on records at every alignment.
    for (std::size_t i = 0; i < n; ++i) __atomic_store_n(to + i, src[i], __ATOMIC_RELEASE);
    return;
  }
  while (n > 0) {
    const std::size_t step = StepAt(to, n);
    if (step == 8) {
      uint64_t v;
      std::memcpy(&v, src, 8);
      __atomic_store_n(reinterpret_cast<uint64_t*>(to), v, __ATOMIC_RELEASE);
    } else if (step == 4) {
      uint32_t v;
      std::memcpy(&v, src, 4);
      __atomic_store_n(reinterpret_cast<uint32_t*>(to), v, __ATOMIC_RELEASE);
    } else if (step == 2) {
      uint16_t v;
      std::memcpy(&v, src, 2);
      __atomic_store_n(reinterpret_cast<uint16_t*>(to), v, __ATOMIC_RELEASE);
    } else {
      __atomic_store_n(to, *src, __ATOMIC_RELEASE);
    }
    to += step;
    src += step;
    n -= step;
  }
}

inline void ZeroBytes(uint8_t* to, std::size_t n) {
  while (n > 0) {
    const std::size_t step = StepAt(to, n);
    if (step == 8) {
      __atomic_store_n(reinterpret_cast<uint64_t*>(to), uint64_t(0), __ATOMIC_RELEASE);
    } else if (step == 4) {
      __atomic_store_n(reinterpret_cast<uint32_t*>(to), uint32_t(0), __ATOMIC_RELEASE);
    } else if (step == 2) {
      __atomic_store_n(reinterpret_cast<uint16_t*>(to), uint16_t(0), __ATOMIC_RELEASE);
    } else {
      __atomic_store_n(to, uint8_t(0), __ATOMIC_RELEASE);
    }
    to += step;
    n -= step;
  }
}

inline void LoadBytes(void* to, const uint8_t* from, std::size_t n) {
  uint8_t* dst = static_cast<uint8_t*>(to);
  while (n > 0) {
    const std::size_t step = StepAt(from, n);
    if (step == 8) {
      const uint64_t v = __atomic_load_n(reinterpret_cast<const uint64_t*>(from), __ATOMIC_ACQUIRE);
      std::memcpy(dst, &v, 8);
    } else if (step == 4) {
      const uint32_t v = __atomic_load_n(reinterpret_cast<const uint32_t*>(from), __ATOMIC_ACQUIRE);
      std::memcpy(dst, &v, 4);
    } else if (step == 2) {
      const uint16_t v = __atomic_load_n(reinterpret_cast<const uint16_t*>(from), __ATOMIC_ACQUIRE);
      std::memcpy(dst, &v, 2);
    } else {
      *dst = __atomic_load_n(from, __ATOMIC_ACQUIRE);
    }
    dst += step;
    from += step;
    n -= step;
  }
}

// A write's time and what ending it needs. The time is read before the
// record is taken (platform::WriteTimeNs: one load, which overlaps the
// cell's miss there, where a compare-and-swap lets no later load start
// before it ends); a write that had to wait for the record reads it again
// once it has it.
struct Taken {
  uint64_t word;
  uint64_t time;
};

bool BeginWriteSlow(const Access& access, Taken* pTaken);

// Takes the record for a write; false (nothing taken) after the longest
// wait. *pTaken is what EndWrite needs.
__attribute__((always_inline)) inline bool BeginWrite(const Access& access, Taken* pTaken) {
  pTaken->time = platform::WriteTimeNs();
  uint64_t* word = &access.cell->seq;
  uint64_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  if (!Held(seen)) {
    const uint64_t mine = (seen & ~uint64_t(0xFFFFFFFF)) | platform::CurrentProcessId();
    // Sequentially consistent, as the change words' check before the
    // release is (core/change_words.h): a full barrier on x86 in any case.
    if (__atomic_compare_exchange_n(word, &seen, mine, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_RELAXED)) {
      pTaken->word = mine;
      return true;
    }
  }
  return BeginWriteSlow(access, pTaken);
}

// Ends a write begun with BeginWrite (or a dead writer's, taken over): the
// change words checked, the write time, the version, the release.
__attribute__((always_inline)) inline void EndWrite(const Access& access, const Taken& taken) {
  CellHeader* cell = access.cell;
  const bool wake = access.words.Note();
  __atomic_store_n(&cell->writeTime, taken.time, __ATOMIC_RELEASE);
  const uint64_t released = Released(taken.word);
  if ((released >> 32) == 0) {
    __atomic_store_n(&cell->versionHigh, __atomic_load_n(&cell->versionHigh, __ATOMIC_RELAXED) + 1,
                     __ATOMIC_RELEASE);
  }
  __atomic_store_n(&cell->seq, released, __ATOMIC_RELEASE);
  if (wake) access.words.WakeWaiters();
}

// The optimistic read, for callers that copy a few bytes themselves:
// BeginRead gives the word to pass to EndRead (or a held one: then ask
// Read), and EndRead tells whether the bytes loaded in between are whole.
inline uint64_t BeginRead(const CellHeader* cell) {
  return __atomic_load_n(&cell->seq, __ATOMIC_ACQUIRE);
}
inline bool EndRead(const CellHeader* cell, uint64_t before) {
  return __atomic_load_n(&cell->seq, __ATOMIC_RELAXED) == before;
}

// Runs copy() (which reads the record's bytes with LoadBytes and the like)
// once while no write was in progress and gives the word it saw; false
// after the longest wait. A reader that keeps meeting writes (a record
// rewritten without pause would starve it) takes the record as a writer
// does, copies, and puts the word back as it was: it wrote nothing. The
// first load is sequentially consistent, for readers of versions after a
// look at the change words (core/change_words.h); on x86 a plain load.
template <class Copy>
bool Read(const Access& access, Copy&& copy, uint64_t* pSeen = nullptr) {
  const int kOptimisticAttempts = 3;
  const int kSpinsPerAttempt = 16;
  uint64_t* word = &access.cell->seq;
  for (int attempt = 0; attempt < kOptimisticAttempts; ++attempt) {
    uint64_t before = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    for (int spin = 0; Held(before) && spin < kSpinsPerAttempt; ++spin) {
      Relax();
      before = BeginRead(access.cell);
    }
    if (Held(before)) continue;
    copy();
    if (EndRead(access.cell, before)) {
      if (pSeen) *pSeen = before;
      return true;
    }
  }
  uint64_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  Waiter waiter(access);
  for (;;) {
    if (!Held(seen)) {
      const uint64_t mine = seen | platform::CurrentProcessId();
      if (__atomic_compare_exchange_n(word, &seen, mine, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_RELAXED)) {
        copy();
        __atomic_store_n(word, seen, __ATOMIC_RELEASE);
        if (pSeen) *pSeen = seen;
        return true;
      }
      continue;  // `seen` now holds the word that won
    }
    if (!waiter.Wait(seen)) return false;
    seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  }
}

// Test seam: a function that field writes call between their steps (after
// taking the record and zero-filling, and again half way through the copy),
// so that a test can stop a writer inside a write. Not reachable through
// the shared library's interface.
namespace test {
typedef void (*WriteHook)(int step);
void SetWriteHook(WriteHook hook);
extern WriteHook g_writeHook;
inline WriteHook CurrentHook() { return __atomic_load_n(&g_writeHook, __ATOMIC_RELAXED); }
}  // namespace test

}  // namespace guard
}  // namespace kelvo

#endif  // KELVO_CORE_RECORD_GUARD_H_
