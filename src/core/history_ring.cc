#include "core/history_ring.h"

#include <algorithm>

namespace kelvo {
namespace history {

namespace {

uint64_t Load(const uint64_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
uint64_t LoadRelaxed(const uint64_t* word) { return __atomic_load_n(word, __ATOMIC_RELAXED); }
void Store(uint64_t* word, uint64_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }
void StoreRelaxed(uint64_t* word, uint64_t value) {
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
}

// Fields are copied through the stack in pieces of this size.
const uint32_t kPiece = 256;

// The field's bytes into an entry's value (8-byte aligned), the padding
// after them zero.
void CopyValue(uint8_t* to, const uint8_t* field, uint32_t size) {
  if (size <= 8) {
    if (size == 0) return;
    uint64_t v = guard::LoadSmall(field, size);
    if (size < 8) v &= (uint64_t(1) << (8 * size)) - 1;
    __atomic_store_n(reinterpret_cast<uint64_t*>(to), v, __ATOMIC_RELEASE);
    return;
  }
  uint8_t piece[kPiece];
  for (uint32_t at = 0; at < size; at += kPiece) {
    const uint32_t n = std::min(kPiece, size - at);
    guard::LoadBytes(piece, field + at, n);
    guard::StoreBytes(to + at, piece, n);
  }
  if (size % 8 != 0) guard::ZeroBytes(to + size, 8 - size % 8);
}

// The time of entry k when the ring holds it whole.
bool TimeOf(const RingRef& r, uint64_t k, uint64_t* time) {
  const EntryHeader* h = reinterpret_cast<const EntryHeader*>(EntryAt(r, k));
  const uint64_t before = Load(&h->stamp);
  if (before != Whole(k)) return false;
  *time = Load(&h->time);
  return LoadRelaxed(&h->stamp) == before;
}

// The first k in [lo, hi) whose entry's time passes `past` (is at least
// `bound`, or above it when `strict`). An entry the ring no longer holds
// whole counts as older: entries leave a ring from its oldest end, and a
// torn one is never inside the range the head gives.
uint64_t Bisect(const RingRef& r, uint64_t lo, uint64_t hi, uint64_t bound, bool strict) {
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    uint64_t time = 0;
    const bool held = TimeOf(r, mid, &time);
    if (held && (strict ? time > bound : time >= bound)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace

void Append(const RingRef& r, const uint8_t* field, uint64_t time, uint64_t version) {
  RingHead* head = HeadOf(r.ring);
  const uint64_t k = LoadRelaxed(&head->next);
  if (k >= kMaxSequence) return;
  uint8_t* entry = EntryAt(r, k);
  EntryHeader* h = reinterpret_cast<EntryHeader*>(entry);
  const uint64_t last = LoadRelaxed(&head->lastTime);
  if (k >= r.depth) {
    // The entry overwritten leaves the ring: its time is the newest one no
    // longer held (for one that was not whole, the newest of all).
    const uint64_t old =
        LoadRelaxed(&h->stamp) == Whole(k - r.depth) ? LoadRelaxed(&h->time) : last;
    if (old > LoadRelaxed(&head->evicted)) StoreRelaxed(&head->evicted, old);
  }
  if (time < last) time = last;
  StoreRelaxed(&h->stamp, Busy(k));
  Store(&h->time, time);
  Store(&h->version, version);
  CopyValue(entry + sizeof(EntryHeader), field, r.fieldSize);
  if (guard::test::WriteHook hook = guard::test::CurrentHook()) hook(3);
  Store(&h->stamp, Whole(k));
  StoreRelaxed(&head->lastTime, time);
  Store(&head->next, k + 1);
}

bool Read(const RingRef& r, const ReadRequest& q, ReadResult* result) {
  *result = ReadResult();
  RingHead* head = HeadOf(r.ring);
  const uint64_t next = Load(&head->next);
  if (next > kMaxSequence) return false;
  const uint64_t oldest = next > r.depth ? next - r.depth : 0;
  uint64_t first = q.from == 0 ? oldest : Bisect(r, oldest, next, q.from, false);
  const uint64_t end = q.to == ~uint64_t(0) ? next : Bisect(r, first, next, q.to, true);
  uint64_t matched = end - first;
  if (q.last != 0 && matched > q.last) {
    first = end - q.last;
    matched = q.last;
  }
  const uint64_t take = std::min<uint64_t>(matched, q.capacity);
  result->more = static_cast<uint32_t>(matched - take);
  uint32_t stored = 0;
  for (uint64_t k = first; k < first + take; ++k) {
    const EntryHeader* h = reinterpret_cast<const EntryHeader*>(EntryAt(r, k));
    const uint64_t before = Load(&h->stamp);
    if (before != Whole(k)) {
      result->lost = true;
      continue;
    }
    const uint64_t time = Load(&h->time);
    const uint64_t version = Load(&h->version);
    if (q.values != nullptr) {
      guard::LoadBytes(q.values + uint64_t(stored) * r.fieldSize,
                       reinterpret_cast<const uint8_t*>(h + 1), r.fieldSize);
    }
    if (LoadRelaxed(&h->stamp) != before) {
      result->lost = true;
      continue;
    }
    if (q.times != nullptr) q.times[stored] = time;
    if (q.versions != nullptr) q.versions[stored] = version;
    ++stored;
  }
  result->count = stored;
  // Entries of the range that left the ring before it was read: the ring
  // no longer holds everything written since `from`, and the newest
  // `last` were not all there.
  const uint64_t evicted = Load(&head->evicted);
  if (evicted != 0 && evicted >= q.from && (q.last == 0 || matched < q.last)) {
    result->lost = true;
  }
  return true;
}

}  // namespace history
}  // namespace kelvo
