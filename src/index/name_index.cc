// CMapNameToHandle: adding names, looking them up (in the sorted buffers,
// by bisection or, once they have proved sorted, a table of first entries;
// then in the pending table), merging what waits into the buffers, storing
// and loading.
#include <algorithm>
#include <cstdlib>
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
using keys::AllocateZeroed;
using keys::BodyFits;
using keys::Buffer;
using keys::CompareWords;
using keys::CopySlots;
using keys::EnterFirst;
using keys::FillSlot;
using keys::FillZeroedSlot;
using keys::FindFirst;
using keys::FoldedKey;
using keys::GallopBackward;
using keys::GallopForward;
using keys::GrowBytes;
using keys::HashKey;
using keys::kMaxHashed;
using keys::kWordPad;
using keys::NewCapacity;
using keys::PrepareTable;
using keys::RankNames;
using keys::ReadHeader;
using keys::ReadWords;
using keys::RecordSize;
using keys::SlotsTerminated;
using keys::StoreWord;
using keys::TableBits;
using keys::WriteHeader;
using keys::WriteWords;

namespace {

// Below this many slots a bisection is as quick as a hash probe.
const std::size_t kMinHashed = 256;

}  // namespace

const char CMapNameToHandle::kTag[] = "<CMapNameToHandle designed by QMR>";

CMapNameToHandle::CMapNameToHandle() = default;

CMapNameToHandle::~CMapNameToHandle() { std::free(m_pHash.load(std::memory_order_relaxed)); }

int CMapNameToHandle::Add(const char* key, RecordHandle handle) {
  if (key == nullptr || m_nCount == std::numeric_limits<uint32_t>::max()) {
    return 0;
  }
  const std::size_t length = std::strlen(key);
  if (length >= std::numeric_limits<uint32_t>::max()) return 0;
  CPodArray<char>& chars = m_pending.m_chars;
  if (!chars.Reserve(length + 1 + kWordPad) || !m_pending.m_offsets.Reserve(1) ||
      !m_pending.m_handles.Reserve(1)) {
    return 0;
  }
  const std::size_t start = chars.size();
  std::memcpy(chars.data() + start, key, length + 1);
  StoreWord(chars.data() + start + length + 1, 0);
  chars.Resize(start + length + 1);
  m_pending.m_offsets.PushBack(start);
  m_pending.m_handles.PushBack(handle);
  ++m_nCount;
  m_nKeySize = std::max(m_nKeySize, static_cast<uint32_t>(length + 1));
  return 1;
}

void CMapNameToHandle::BuffersChanged() {
  std::free(m_pHash.exchange(nullptr, std::memory_order_relaxed));
  m_nHashBits = 0;
  m_nSearches.store(0, std::memory_order_relaxed);
  m_bHashRefused.store(false, std::memory_order_relaxed);
}

bool CMapNameToHandle::CheckOrder() {
  if (m_order == BufferOrder::kUnchecked) {
    m_order = BufferOrder::kAscending;
    const std::size_t width = m_nSlotSize;
    for (std::size_t i = 1; i < m_nSorted; ++i) {
      if (CompareWords<false>(m_pSortedKeys + (i - 1) * width,
                              m_pSortedKeys + i * width) > 0) {
        m_order = BufferOrder::kDisordered;
        break;
      }
    }
  }
  return m_order == BufferOrder::kAscending;
}

bool CMapNameToHandle::HashPending() {
  const std::size_t size = m_pending.Size();
  const std::size_t from = PrepareTable(&m_pending, size);
  if (from > size) return false;
  uint32_t* table = m_pending.m_table.data();
  const uint32_t bits = m_pending.m_nTableBits;
  for (std::size_t i = from; i < size; ++i) {
    const char* key = PendingKey(i);
    EnterFirst(table, bits, HashKey<true>(key), i, [&](std::size_t q) {
      return CompareWords<false>(PendingKey(q), key) == 0;
    });
  }
  m_pending.m_nHashed = size;
  return true;
}

bool CMapNameToHandle::MergeAll() {
  if (m_pending.Size() == 0) return true;
  const std::unique_ptr<uint32_t[]> order = RankNames(
      m_pending.m_chars.data(), m_pending.m_offsets.data(), m_pending.Size());
  if (!MergeIntoBuffers(order.get(), m_pending.Size())) return false;
  m_pending.Clear();
  return true;
}

bool CMapNameToHandle::MergeIntoBuffers(const uint32_t* order, std::size_t n) {
  if (!CheckOrder()) return MergeLinear(order, n);
  const std::size_t old = m_nSorted;
  const std::size_t total = old + n;
  const std::size_t width = m_nKeySize;
  const std::size_t oldWidth = m_nSlotSize;
  const uint32_t* handles = m_pending.m_handles.data();
  const char* slots = m_pSortedKeys;
  auto above = [&](const char* key) {
    return [&, key](std::size_t i) {
      return CompareWords<false>(key, slots + i * oldWidth) < 0;
    };
  };

  if (width == oldWidth && old > 0) {
    // In place, from the back: each old slot moves once, by the number of
    // new entries that sort before it.
    const uint64_t capacity = NewCapacity(m_nCapacity, total);
    uint64_t handleBytes = m_nCapacity * 4;
    if (total > m_nCapacity &&
        (!GrowBytes(&m_pSortedKeys, &m_nKeyBytes, capacity * width + kWordPad) ||
         !GrowBytes(&m_pSortedHandles, &handleBytes, capacity * 4))) {
      return false;
    }
    if (total > m_nCapacity) m_nCapacity = capacity;
    char* keys = m_pSortedKeys;
    uint32_t* slotHandles = m_pSortedHandles;
    slots = keys;
    std::memset(keys + total * width, 0, kWordPad);
    std::size_t i = old;
    for (std::size_t k = n; k > 0; --k) {
      const uint32_t e = order[k - 1];
      const char* key = PendingKey(e);
      // Equal old keys stay before the newer entry.
      const std::size_t at = GallopBackward(0, i, above(key));
      std::memmove(keys + (at + k) * width, keys + at * width, (i - at) * width);
      std::memmove(slotHandles + at + k, slotHandles + at, (i - at) * 4);
      FillSlot(keys + (at + k - 1) * width, key, PendingLength(e), width);
      slotHandles[at + k - 1] = handles[e];
      i = at;
    }
  } else {
    // Wider slots (or none yet): into new buffers, from the front.
    const uint64_t capacity = old == 0 ? total : NewCapacity(m_nCapacity, total);
    const uint64_t keyBytes = capacity * width + kWordPad;
    Buffer<char> keys(AllocateZeroed<char>(capacity, width, kWordPad));
    Buffer<uint32_t> slotHandles(AllocateArray<uint32_t>(capacity, 4));
    if (!keys || !slotHandles) return false;
    std::size_t i = 0;
    std::size_t out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const uint32_t e = order[k];
      const char* key = PendingKey(e);
      if (k + 8 < n) __builtin_prefetch(PendingKey(order[k + 8]));
      const std::size_t at = i == old ? old : GallopForward(i, old, above(key));
      CopySlots(keys.get() + out * width, width, slots + i * oldWidth, oldWidth,
                at - i);
      if (at > i) {
        std::memcpy(slotHandles.get() + out, m_pSortedHandles + i, (at - i) * 4);
      }
      out += at - i;
      i = at;
      FillZeroedSlot(keys.get() + out * width, key);
      slotHandles.get()[out++] = handles[e];
    }
    CopySlots(keys.get() + out * width, width, slots + i * oldWidth, oldWidth,
              old - i);
    if (old > i) {
      std::memcpy(slotHandles.get() + out, m_pSortedHandles + i, (old - i) * 4);
    }
    std::free(m_pSortedKeys);
    std::free(m_pSortedHandles);
    m_pSortedKeys = keys.release();
    m_pSortedHandles = slotHandles.release();
    m_nCapacity = capacity;
    m_nKeyBytes = keyBytes;
  }
  m_nSorted = static_cast<uint32_t>(total);
  m_nSlotSize = static_cast<uint32_t>(width);
  BuffersChanged();
  return true;
}

// The merge for buffers whose keys are out of order (only a loaded record
// can be): the one that every lookup used to make, step for step, so that
// such an index goes on giving the same results.
bool CMapNameToHandle::MergeLinear(const uint32_t* order, std::size_t n) {
  const std::size_t total = std::size_t(m_nSorted) + n;
  const std::size_t width = m_nKeySize;
  const std::size_t oldWidth = m_nSlotSize;
  const uint64_t capacity = std::max<uint64_t>(m_nCapacity, total);
  uint64_t handleBytes = m_nCapacity * 4;
  // Growing keeps the content, so a failure here leaves a valid index.
  if (!GrowBytes(&m_pSortedKeys, &m_nKeyBytes, capacity * width + kWordPad) ||
      !GrowBytes(&m_pSortedHandles, &handleBytes, capacity * 4)) {
    return false;
  }
  m_nCapacity = capacity;
  char* slots = m_pSortedKeys;
  uint32_t* slotHandles = m_pSortedHandles;
  const uint32_t* handles = m_pending.m_handles.data();

  // Merge from the back: every slot lands at or after where it was, so
  // nothing is overwritten before it has been moved, even when the slots
  // widen. Ties go to the new entries, which were added later.
  std::size_t i = m_nSorted;
  std::size_t j = n;
  while (j > 0) {
    const std::size_t to = i + j - 1;
    const char* key = PendingKey(order[j - 1]);
    if (i > 0 && CompareWords<false>(key, slots + (i - 1) * oldWidth) < 0) {
      --i;
      std::memmove(slots + to * width, slots + i * oldWidth, oldWidth);
      std::memset(slots + to * width + oldWidth, 0, width - oldWidth);
      slotHandles[to] = slotHandles[i];
    } else {
      FillSlot(slots + to * width, key, PendingLength(order[j - 1]), width);
      slotHandles[to] = handles[order[j - 1]];
      --j;
    }
  }
  if (width != oldWidth) {
    while (i > 0) {
      --i;
      std::memmove(slots + i * width, slots + i * oldWidth, oldWidth);
      std::memset(slots + i * width + oldWidth, 0, width - oldWidth);
    }
  }
  std::memset(slots + total * width, 0, kWordPad);
  m_nSorted = static_cast<uint32_t>(total);
  m_nSlotSize = static_cast<uint32_t>(width);
  BuffersChanged();
  return true;
}

// A table of the first slot of each distinct key. Being a pass over all
// slots, it checks their order on the way (equal keys are neighbours then),
// and is given up when memory runs out or the order is wrong.
void CMapNameToHandle::BuildHash() {
  m_nSearches.store(0, std::memory_order_relaxed);
  const std::size_t n = m_nSorted;
  if (m_order == BufferOrder::kDisordered) m_bHashRefused.store(true, std::memory_order_relaxed);
  if (n < kMinHashed || n > kMaxHashed || m_order == BufferOrder::kDisordered) {
    return;
  }
  const uint32_t bits = TableBits(n);
  uint32_t* table = static_cast<uint32_t*>(std::calloc(std::size_t(1) << bits, 4));
  if (table == nullptr) return;
  const std::size_t width = m_nSlotSize;
  const char* slot = m_pSortedKeys;
  for (std::size_t i = 0; i < n; ++i, slot += width) {
    if (i > 0) {
      const int c = CompareWords<false>(slot - width, slot);
      if (c > 0) {
        m_order = BufferOrder::kDisordered;
        m_bHashRefused.store(true, std::memory_order_relaxed);
        std::free(table);
        return;
      }
      if (c == 0) continue;  // the first of equal keys is the one found
    }
    EnterFirst(table, bits, HashKey<true>(slot), i,
               [](std::size_t) { return false; });
  }
  m_order = BufferOrder::kAscending;
  m_nHashBits = bits;
  m_pHash.store(table, std::memory_order_release);
}

// Lookups in other threads go on bisecting meanwhile; the table is entered
// once, by whichever thread gets here first.
const uint32_t* CMapNameToHandle::BuildHashOnce() {
  std::lock_guard<std::mutex> lock(m_hashMutex);
  const uint32_t* table = m_pHash.load(std::memory_order_acquire);
  if (table == nullptr) {
    BuildHash();
    table = m_pHash.load(std::memory_order_relaxed);
  }
  return table;
}

bool CMapNameToHandle::FindInBuffers(const char* folded, std::size_t length,
                                     uint64_t hash, RecordHandle* pHandle) {
  const std::size_t n = m_nSorted;
  const std::size_t width = m_nSlotSize;
  // Every slot holds a zero, so a key as long as a slot is in none.
  if (n == 0 || length >= width) return false;
  const char* slots = m_pSortedKeys;
  const uint32_t* table = m_pHash.load(std::memory_order_acquire);
  if (table == nullptr && n >= kMinHashed &&
      !m_bHashRefused.load(std::memory_order_relaxed) &&
      m_nSearches.fetch_add(1, std::memory_order_relaxed) + 1 > n / 8) {
    table = BuildHashOnce();
  }
  if (table != nullptr) {
    std::size_t i = 0;
    if (!FindFirst(table, m_nHashBits, hash, [&](std::size_t s) {
          return CompareWords<true>(folded, slots + s * width) == 0;
        }, &i)) {
      return false;
    }
    *pHandle = m_pSortedHandles[i];
    return true;
  }
  // The same bisection as ever, so that out of order buffers still give the
  // same answers.
  std::size_t lo = 0;
  std::size_t hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    // Both halves' next probes, so that the next load need not wait for
    // this comparison.
    __builtin_prefetch(slots + (lo + (mid - lo) / 2) * width);
    if (mid + 1 < hi) {
      __builtin_prefetch(slots + (mid + 1 + (hi - mid - 1) / 2) * width);
    }
    if (CompareWords<true>(folded, slots + mid * width) > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < n && CompareWords<true>(folded, slots + lo * width) == 0) {
    *pHandle = m_pSortedHandles[lo];
    return true;
  }
  return false;
}

bool CMapNameToHandle::FindPending(const char* folded, uint64_t hash,
                                   RecordHandle* pHandle) const {
  if (m_pending.m_nHashed == 0) return false;
  std::size_t i = 0;
  if (!FindFirst(m_pending.m_table.data(), m_pending.m_nTableBits, hash,
                 [&](std::size_t q) {
                   return CompareWords<true>(folded, PendingKey(q)) == 0;
                 },
                 &i)) {
    return false;
  }
  *pHandle = m_pending.m_handles[i];
  return true;
}

int CMapNameToHandle::Lookup(const char* key, RecordHandle* pHandle) {
  RecordHandle found = 0;
  int result = 0;
  try {
    if (key != nullptr && Sort()) {
      const std::size_t length = std::strlen(key);
      FoldedKey folded;
      // No key is as long as the widest slot.
      if (length < m_nKeySize && folded.Assign(key, length)) {
        const uint64_t hash = HashKey<false>(folded.data());
        result = FindInBuffers(folded.data(), length, hash, &found) ||
                 FindPending(folded.data(), hash, &found);
      }
    }
  } catch (const std::bad_alloc&) {
    result = 0;
    found = 0;
  }
  if (pHandle != nullptr) *pHandle = found;
  return result;
}

int CMapNameToHandle::Reset() {
  if (!IsSorted()) return 0;
  ReplaceBuffers(nullptr, nullptr, 0, 0, BufferOrder::kAscending);
  m_nSlotSize = 0;
  m_nKeyBytes = 0;
  return 1;
}

int CMapNameToHandle::Store(CStream* file) {
  const uint64_t start = file->GetPosition();
  if (m_nCount == 0 || !MergeAll()) return 0;
  const bool written =
      WriteHeader(file, kTag, m_nSorted, m_nSlotSize) &&
      file->Write(m_pSortedKeys, uint64_t(m_nSorted) * m_nSlotSize) &&
      WriteWords(file, m_pSortedHandles, m_nSorted);
  return written && file->GetPosition() - start ==
                        RecordSize(m_nSorted, m_nSlotSize);
}

int CMapNameToHandle::Load(CStream* file) {
  const uint64_t start = file->GetPosition();
  uint32_t count = 0;
  uint32_t keySize = 0;
  if (!ReadHeader(file, kTag, &count, &keySize)) return 0;
  if (!BodyFits(file, count, keySize)) return 0;

  const uint64_t keyBytes = uint64_t(count) * keySize;
  Buffer<char> keys(AllocateArray<char>(count, keySize, kWordPad));
  if (!keys) return 0;
  // A slot without a zero would let a comparison run past the buffer. Each
  // piece is checked as it arrives, while it is still in the cache; all of
  // them are read whatever a check finds, so that the file's identity
  // covers the same bytes either way.
  bool terminated = true;
  const uint64_t perPiece = std::max<uint64_t>(1, keys::kReadPiece / keySize);
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min<uint64_t>(perPiece, count - done);
    char* piece = keys.get() + done * keySize;
    if (file->Read(piece, n * keySize) != n * keySize) return 0;
    terminated = terminated && SlotsTerminated(piece, uint32_t(n), keySize);
    done += n;
  }
  // The header is sound (the body fits the file), so the record is skipped
  // whole: the ID record after it is read from where it starts.
  if (!terminated) {
    static_cast<void>(file->Seek(start + RecordSize(count, keySize)));
    return 0;
  }
  std::memset(keys.get() + keyBytes, 0, kWordPad);
  Buffer<uint32_t> handles(AllocateArray<uint32_t>(count, 4));
  if (!handles || !ReadWords(file, handles.get(), count)) return 0;
  if (file->GetPosition() - start != RecordSize(count, keySize)) return 0;

  ReplaceBuffers(keys.release(), handles.release(), count, keySize,
                 BufferOrder::kUnchecked);
  m_nSlotSize = keySize;
  m_nKeyBytes = keyBytes + kWordPad;
  return 1;
}

}  // namespace kelvo
