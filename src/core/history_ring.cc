#include "core/history_ring.h"

#include <algorithm>

namespace kelvo {
namespace history {

namespace {

uint64_t Load(const uint64_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
uint64_t LoadRelaxed(const uint64_t* word) { return __atomic_load_n(word, __ATOMIC_RELAXED); }

// The time of entry k when the ring holds it whole.
bool TimeOf(const RingRef& r, uint64_t k, uint64_t* time) {
  const EntryHeader* h = reinterpret_cast<const EntryHeader*>(EntryAt(r, k));
  const uint64_t before = Load(&h->stamp);
  if (before != Whole(k)) return false;
  *time = Load(&h->time);
  return LoadRelaxed(&h->stamp) == before;
}

// The first k in [lo, hi) whose entry's time is at least `bound` (above
// it when `strict`). An entry the ring no longer holds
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
  uint64_t slot = first % r.depth;
  for (uint64_t k = first; k < first + take; ++k, slot = slot + 1 == r.depth ? 0 : slot + 1) {
    const EntryHeader* h = reinterpret_cast<const EntryHeader*>(SlotAt(r, slot));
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
