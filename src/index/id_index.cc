// CMapIDToHandle: the name index's scheme for 32-bit IDs; its sorted
// buffers are only ever bisected, with no table over them.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "index/first_table.h"
#include "index/index_record.h"
#include "index/key_index.h"
#include "index/sorted_runs.h"

namespace kelvo {

using keys::AllocateArray;
using keys::BodyFits;
using keys::Buffer;
using keys::EnterFirst;
using keys::FindFirst;
using keys::GallopBackward;
using keys::GrowBytes;
using keys::LowerBound;
using keys::NewCapacity;
using keys::PrepareTable;
using keys::RankIds;
using keys::ReadHeader;
using keys::ReadWords;
using keys::RecordSize;
using keys::WriteHeader;
using keys::WriteWords;

namespace {

// The table code takes the probe start from the top bits of the hash and the tag from its low
// half, so the mixing has to spread the key over both ends. HashPending and Lookup must use the
// same function, or entered keys would not be found.
inline uint64_t HashId(uint32_t key) {
  uint64_t h = (uint64_t(key) + 0x9E3779B97F4A7C15ULL) * 0xD6E8FEB86659FD93ULL;
  h ^= h >> 32;
  h *= 0x9FB21C651E98DF25ULL;
  return h ^ (h >> 29);
}

}  // namespace

const char CMapIDToHandle::kTag[] = "<CMapIDToHandle designed by QMR>";

CMapIDToHandle::CMapIDToHandle() = default;

CMapIDToHandle::~CMapIDToHandle() = default;

// Only appends to the pending entries; sorting is left for later. Duplicate keys are accepted, and
// lookups give the handle added first.
int CMapIDToHandle::Add(uint32_t key, RecordHandle handle) {
  if (m_nCount == std::numeric_limits<uint32_t>::max()) return 0;
  // Room is secured in both arrays before either is extended, so a failure cannot leave a key
  // without its handle.
  if (!m_pending.m_idKeys.Reserve(1) || !m_pending.m_handles.Reserve(1)) {
    return 0;
  }
  m_pending.m_idKeys.PushBack(key);
  m_pending.m_handles.PushBack(handle);
  ++m_nCount;
  m_nKeySize = 4;
  return 1;
}

// Scans the buffer once and remembers the answer; equal neighbours count as ascending. Merging
// does not invalidate it: sorted keys merged into ascending ones stay ascending, and disordered
// old keys keep their relative order and so stay disordered.
bool CMapIDToHandle::CheckOrder() {
  if (m_order == BufferOrder::kUnchecked) {
    m_order = std::is_sorted(m_pSortedKeys, m_pSortedKeys + m_nSorted)
                  ? BufferOrder::kAscending
                  : BufferOrder::kDisordered;
  }
  return m_order == BufferOrder::kAscending;
}

bool CMapIDToHandle::HashPending() {
  const std::size_t size = m_pending.Size();
  const std::size_t from = PrepareTable(&m_pending, size);
  // A start beyond the number of pending entries is how PrepareTable reports failure.
  if (from > size) return false;
  uint32_t* table = m_pending.m_table.data();
  const uint32_t bits = m_pending.m_nTableBits;
  const uint32_t* keys = m_pending.m_idKeys.data();
  // Positions are entered in rising order, which makes the earliest entry of a key the one kept.
  // With pending keys 7, 5, 7 the table receives positions 0 and 1, and the second 7 is passed
  // over.
  for (std::size_t i = from; i < size; ++i) {
    const uint32_t key = keys[i];
    EnterFirst(table, bits, HashId(key), i,
               [&](std::size_t q) { return keys[q] == key; });
  }
  m_pending.m_nHashed = size;
  return true;
}

bool CMapIDToHandle::MergeAll() {
  if (m_pending.Size() == 0) return true;
  const std::unique_ptr<uint64_t[]> sorted =
      RankIds(m_pending.m_idKeys.data(), m_pending.Size());
  // The pending entries are cleared only once the merge has succeeded, so after a failure they are
  // still there for another attempt.
  if (!MergeIntoBuffers(sorted.get(), m_pending.Size())) return false;
  m_pending.Clear();
  return true;
}

// Each element of `sorted` holds a key in its upper 32 bits and the entry's position among the
// pending handles in the lower 32. The merge works in place from the back, so old entries are
// moved out of the way before their slots are overwritten.
bool CMapIDToHandle::MergeIntoBuffers(const uint64_t* sorted, std::size_t n) {
  const std::size_t old = m_nSorted;
  const std::size_t total = old + n;
  const bool ascending = CheckOrder();
  // A first fill takes exactly what it needs, and ascending buffers grow by half: with capacity
  // 100 and 101 entries the new capacity is 150. Disordered buffers get no spare room.
  const uint64_t capacity =
      old == 0 ? total : ascending ? NewCapacity(m_nCapacity, total)
                                   : std::max<uint64_t>(m_nCapacity, total);
  if (total > m_nCapacity) {
    uint64_t keyBytes = m_nCapacity * 4;
    uint64_t handleBytes = keyBytes;
    // m_nCapacity changes only after both blocks have grown. If the second fails, the key block is
    // merely larger than recorded and the content of both is intact.
    if (!GrowBytes(&m_pSortedKeys, &keyBytes, capacity * 4) ||
        !GrowBytes(&m_pSortedHandles, &handleBytes, capacity * 4)) {
      return false;
    }
    m_nCapacity = capacity;
  }
  uint32_t* keys = m_pSortedKeys;
  uint32_t* slotHandles = m_pSortedHandles;
  const uint32_t* handles = m_pending.m_handles.data();

  std::size_t i = old;
  if (old == 0) {
    for (std::size_t k = 0; k < n; ++k) {
      keys[k] = uint32_t(sorted[k] >> 32);
      slotHandles[k] = handles[uint32_t(sorted[k])];
    }
  } else if (ascending) {
    // From the back, each old key moving once; equal old keys stay before.
    for (std::size_t k = n; k > 0; --k) {
      // `i` counts the old entries not yet placed and `k` the new ones. For old keys 2 5 5 9 and
      // new keys 5 7, the 9 moves up two slots and 7 goes to index 4; then 5 goes to index 3 with
      // nothing to move, giving 2 5 5 5 7 9.
      const uint32_t key = uint32_t(sorted[k - 1] >> 32);
      const std::size_t at =
          GallopBackward(0, i, [&](std::size_t x) { return key < keys[x]; });
      std::memmove(keys + at + k, keys + at, (i - at) * 4);
      std::memmove(slotHandles + at + k, slotHandles + at, (i - at) * 4);
      keys[at + k - 1] = key;
      slotHandles[at + k - 1] = handles[uint32_t(sorted[k - 1])];
      i = at;
    }
  } else {
    // Out of order keys: the merge every lookup used to make, step for step.
    std::size_t j = n;
    // Compares one pair at a time, because a search by halves needs ordered keys. On a tie the new
    // key is placed behind the old one. Once no new keys remain, the old ones still left are
    // already in their places.
    while (j > 0) {
      const std::size_t to = i + j - 1;
      const uint32_t key = uint32_t(sorted[j - 1] >> 32);
      if (i > 0 && key < keys[i - 1]) {
        --i;
        keys[to] = keys[i];
        slotHandles[to] = slotHandles[i];
      } else {
        keys[to] = key;
        slotHandles[to] = handles[uint32_t(sorted[j - 1])];
        --j;
      }
    }
  }
  m_nSorted = static_cast<uint32_t>(total);
  return true;
}

// Searches the sorted buffers first and the pending table second, which gives the oldest entry of
// a key precedence. *pHandle is written on a miss too, as 0, and running out of memory is reported
// as a miss.
int CMapIDToHandle::Lookup(uint32_t key, RecordHandle* pHandle) {
  RecordHandle found = 0;
  int result = 0;
  try {
    if (Sort()) {
      const uint32_t* keys = m_pSortedKeys;
      const std::size_t n = m_nSorted;
      // Out of order keys are bisected as they always were.
      const std::size_t at = m_order == BufferOrder::kAscending
                                 ? LowerBound(keys, n, key)
                                 : std::lower_bound(keys, keys + n, key) - keys;
      // `at` equals `n` when all keys are smaller, so that is tested before keys[at] is read.
      // Among equal ascending keys the search lands on the first, the one added earliest.
      if (at != n && keys[at] == key) {
        found = m_pSortedHandles[at];
        result = 1;
      } else if (m_pending.m_nHashed != 0) {
        // Entries not yet merged are all newer than the buffers'.
        const uint32_t* pendingKeys = m_pending.m_idKeys.data();
        std::size_t i = 0;
        if (FindFirst(m_pending.m_table.data(), m_pending.m_nTableBits,
                      HashId(key),
                      [&](std::size_t q) { return pendingKeys[q] == key; },
                      &i)) {
          found = m_pending.m_handles[i];
          result = 1;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    result = 0;
    found = 0;
  }
  if (pHandle != nullptr) *pHandle = found;
  return result;
}

// Does nothing unless IsSorted() holds. Empty buffers are marked ascending, which spares
// CheckOrder a scan.
int CMapIDToHandle::Reset() {
  if (!IsSorted()) return 0;
  ReplaceBuffers(nullptr, nullptr, 0, 0, BufferOrder::kAscending);
  return 1;
}

int CMapIDToHandle::Store(CStream* file) {
  const uint64_t start = file->GetPosition();
  // Only the sorted buffers are written, so pending entries are merged into them first; storing
  // thus changes the index in memory. An empty index writes nothing and returns 0.
  if (m_nCount == 0 || !MergeAll()) return 0;
  const bool written = WriteHeader(file, kTag, m_nSorted, 4) &&
                       WriteWords(file, m_pSortedKeys, m_nSorted) &&
                       WriteWords(file, m_pSortedHandles, m_nSorted);
  return written && file->GetPosition() - start == RecordSize(m_nSorted, 4);
}

namespace {

// Whether n keys ascend: every pair compared, with no early exit, so that
// the compiler compares many pairs at once.
bool Ascending(const uint32_t* keys, uint64_t n) {
  // Equal neighbours are not a descent, and for 0 or 1 keys the loop does not run and the answer
  // is true.
  uint32_t descents = 0;
  for (uint64_t i = 1; i < n; ++i) descents |= keys[i - 1] > keys[i];
  return descents == 0;
}

}  // namespace

// Reads the record into local buffers and replaces the index's own only at the end, so each
// earlier return leaves the index as it was and frees what was read.
int CMapIDToHandle::Load(CStream* file) {
  const uint64_t start = file->GetPosition();
  uint32_t count = 0;
  uint32_t keySize = 0;
  if (!ReadHeader(file, kTag, &count, &keySize)) return 0;
  // The key buffer and the search use 4-byte elements; another width would
  // leave the rest of the record misread.
  if (keySize != 4 || !BodyFits(file, count, keySize)) return 0;

  Buffer<uint32_t> keys(AllocateArray<uint32_t>(count, 4));
  if (!keys) return 0;
  // The order is checked here, so that lookups never change the index and
  // may run in many threads: piece by piece as the keys arrive, while each
  // piece is still in the cache.
  bool ascending = true;
  const uint64_t perPiece = keys::kReadPiece / 4;
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min<uint64_t>(perPiece, count - done);
    uint32_t* piece = keys.get() + done;
    if (!ReadWords(file, piece, n)) return 0;
    // From the second piece on, the check starts one key earlier to cover the pair that spans the
    // boundary. With pieces 1 4 and 3 8 the second check sees 4 3 8 and finds the descent. After
    // one descent, later pieces are read but no longer compared.
    ascending = ascending && Ascending(done ? piece - 1 : piece, n + (done ? 1 : 0));
    done += n;
  }
  Buffer<uint32_t> handles(AllocateArray<uint32_t>(count, 4));
  if (!handles || !ReadWords(file, handles.get(), count)) return 0;
  if (file->GetPosition() - start != RecordSize(count, keySize)) return 0;

  // Keys out of order are accepted, not refused; Lookup then bisects them with std::lower_bound.
  // The order is settled here either way, so CheckOrder has nothing left to scan.
  const BufferOrder order = ascending ? BufferOrder::kAscending : BufferOrder::kDisordered;
  ReplaceBuffers(keys.release(), handles.release(), count, keySize, order);
  return 1;
}

}  // namespace kelvo
