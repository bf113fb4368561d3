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
// of one record may overlap in a damaged file, and one word per record keeps
// the region at 8 bytes a record.
//
// The words live in a region of the record-area section after the group
// table, which stays byte for byte what the file holds:
//
//   region at the table's size rounded up to 64:
//     0   magic "KelvoSeq"   8  layout version (u32)   12 record count (u32)
//     16  zero to 64
//     64  one u64 word per record, groups in order, records in order
//
// A word holds the number of writes finished in its high 32 bits and, while
// a write is in progress, the writer's process id in its low 32 bits (0
// when the record is free). A 32-bit count can only fool a reader that
// sleeps through exactly 2^32 writes of the record in the middle of one
// copy.
//
// Waiting. A caller that finds a record held spins briefly, then yields and
// sleeps in short steps. Once the same holder has been seen for 50 us it
// asks the platform whether the holding process still runs, and asks again
// every 500 us: a dead holder's record is released on its behalf, so a
// writer killed in a write delays others by about a millisecond. A caller
// gives up after waiting a second in all (for a holder that is stopped, say
// in a debugger): the read or write then returns 0 and changes nothing. A
// reader that keeps meeting writes takes the record as a writer does for
// one copy, so that writers without pause cannot starve it.
//
// Limits: every process sharing a record area must see the others' process
// ids (one PID namespace), or a live writer may be taken for dead; and a
// dead writer's id that a new process has taken before anyone looked at
// the record makes the record count as held by that process until it ends
// (calls on that record give 0 after the longest wait meanwhile). A
// killed writer leaves its one field as any mix of its old bytes, zero
// bytes (a shorter write zero-fills the rest of the field first) and the
// new bytes; every other field and record is untouched.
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

#include "frame/platform.h"

namespace kelvo {

const uint32_t kGuardHeaderSize = 64;
const uint32_t kGuardLayoutVersion = 1;

// Where the region starts in a section whose group table has `tableSize`
// bytes, and the section size it needs for `records` records.
inline uint64_t GuardRegionOffset(uint64_t tableSize) { return (tableSize + 63) & ~uint64_t(63); }
inline uint64_t GuardedAreaSize(uint64_t tableSize, uint64_t records) {
  return GuardRegionOffset(tableSize) + kGuardHeaderSize + 8 * records;
}

// Writes the region header of a section just created (zero-filled).
void InitGuardRegion(void* area, uint64_t tableSize, uint32_t records);
// Whether a view of `viewSize` bytes holds a region header of this layout
// whose words fit the view; *pRecords receives its record count.
bool GuardRegionValid(const void* area, std::size_t viewSize, uint64_t tableSize,
                      uint32_t* pRecords);
inline uint64_t* GuardWords(void* area, uint64_t tableSize) {
  return reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(area) + GuardRegionOffset(tableSize) +
                                     kGuardHeaderSize);
}

namespace guard {

inline bool Held(uint64_t word) { return uint32_t(word) != 0; }
inline uint32_t Holder(uint64_t word) { return uint32_t(word); }
// The word once the write it describes is over.
inline uint64_t Released(uint64_t word) { return ((word >> 32) + 1) << 32; }

// Bounds a caller's wait for a held record; see the comment at the top.
class Waiter {
 public:
  // Waits a little for `word`, last seen as `seen`; releases it when its
  // holder is dead. False once the caller has waited long enough.
  bool Wait(uint64_t* word, uint64_t seen);

 private:
  uint32_t m_nRounds = 0;
  uint64_t m_seen = 0;
  int64_t m_start = 0;      // ns on the steady clock, 0: not yet read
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

// A field of at most 8 bytes, from the one or two aligned words that hold
// it, without a branch on its alignment (records lie at every alignment).
// Loads no byte outside those words; they lie in the mapping, as the guard
// region follows the group table. The value is in the low n bytes.
inline uint64_t LoadSmall(const uint8_t* from, uint32_t n) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian hosts only");
  const uintptr_t at = reinterpret_cast<uintptr_t>(from);
  const uint64_t* first = reinterpret_cast<const uint64_t*>(at & ~uintptr_t(7));
  const unsigned skip = unsigned(at & 7);
  const uint64_t* second = skip + n > 8 ? first + 1 : first;
  const uint64_t low = __atomic_load_n(first, __ATOMIC_ACQUIRE);
  const uint64_t high = __atomic_load_n(second, __ATOMIC_ACQUIRE);
  // (high << 1) << (63 - shift): no shift by 64 when the field is aligned.
  return (low >> (8 * skip)) | ((high << 1) << (63 - 8 * skip));
}

inline void StoreBytes(uint8_t* to, const void* from, std::size_t n) {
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

bool BeginWriteSlow(uint64_t* word, uint64_t* pTaken);

// Takes the record for a write; false (nothing taken) after the longest
// wait. *pTaken is what EndWrite needs.
inline bool BeginWrite(uint64_t* word, uint64_t* pTaken) {
  uint64_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  if (!Held(seen)) {
    const uint64_t mine = (seen & ~uint64_t(0xFFFFFFFF)) | platform::CurrentProcessId();
    if (__atomic_compare_exchange_n(word, &seen, mine, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      *pTaken = mine;
      return true;
    }
  }
  return BeginWriteSlow(word, pTaken);
}

inline void EndWrite(uint64_t* word, uint64_t taken) {
  __atomic_store_n(word, Released(taken), __ATOMIC_RELEASE);
}

// Runs copy() (which reads the record's bytes with LoadBytes) once while no
// write was in progress; false after the longest wait. A reader that keeps
// meeting writes (a record rewritten without pause would starve it) takes
// the record as a writer does, copies, and puts the word back as it was:
// it wrote nothing.
// The optimistic read, for callers that copy a few bytes themselves:
// BeginRead gives the word to pass to EndRead (or a held one: then ask
// Read), and EndRead tells whether the bytes loaded in between are whole.
inline uint64_t BeginRead(uint64_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
inline bool EndRead(uint64_t* word, uint64_t before) {
  return __atomic_load_n(word, __ATOMIC_RELAXED) == before;
}

template <class Copy>
bool Read(uint64_t* word, Copy&& copy) {
  const int kOptimisticAttempts = 3;
  const int kSpinsPerAttempt = 16;
  for (int attempt = 0; attempt < kOptimisticAttempts; ++attempt) {
    uint64_t before = BeginRead(word);
    for (int spin = 0; Held(before) && spin < kSpinsPerAttempt; ++spin) {
      Relax();
      before = BeginRead(word);
    }
    if (Held(before)) continue;
    copy();
    if (EndRead(word, before)) return true;
  }
  uint64_t taken = 0;
  if (!BeginWrite(word, &taken)) return false;
  copy();
  __atomic_store_n(word, taken & ~uint64_t(0xFFFFFFFF), __ATOMIC_RELEASE);
  return true;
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
