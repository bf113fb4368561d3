// The name and ID indexes. Contents, in order:
//
//   buffers and I/O      growable malloc'd blocks, u32 words to and from a
//                        stream, the checks a loaded record must pass
//   name keys            folding and comparing names eight bytes at a time,
//                        hashing folded keys, FoldedKey (a query folded once)
//   merging              galloping searches for merging sorted runs
//   first-entry tables   open-addressing tables from a key to the first
//                        entry holding it (pending entries, and a loaded or
//                        merged buffer once lookups have proved it sorted)
//   ranking              stable radix sorts of pending names and IDs
//   CSortedKeyIndex      what both indexes share: sorting what waits,
//                        serializing, replacing the buffers
//   CMapNameToHandle     Add, Lookup, merge into the sorted buffers, store,
//                        load
//   CMapIDToHandle       the same for 32-bit IDs
//
#include "index/key_index.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace kelvo {

const char CMapNameToHandle::kTag[] = "<CMapNameToHandle designed by QMR>";
const char CMapIDToHandle::kTag[] = "<CMapIDToHandle designed by QMR>";

void CKeyHandleArrays::Clear() {
  m_chars.Release();
  m_offsets.Release();
  m_idKeys.Release();
  m_handles.Release();
  std::vector<uint32_t>().swap(m_table);
  m_nTableBits = 0;
  m_nHashed = 0;
}

namespace {

// Index record: 64-byte tag field, count (u32), key size (u32), then
// count key slots and count handles (u32). Integers little-endian.
const std::size_t kTagFieldSize = 64;
const std::size_t kHeaderSize = kTagFieldSize + 8;

// Name keys are compared a word at a time, and a word read may run up to
// 7 bytes past a key's zero: every key buffer owns one zeroed word beyond
// its last key.
const std::size_t kWordPad = 8;

// Below this many slots a bisection is as quick as a hash probe.
const std::size_t kMinHashed = 256;
// Beyond this a table's positions would not fit its entries.
const std::size_t kMaxHashed = std::size_t(1) << 30;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Buffer = std::unique_ptr<T, FreeDeleter>;

// count * width + extra bytes, or null when that overflows or memory runs
// out.
template <class T>
T* AllocateArray(uint64_t count, uint64_t width, uint64_t extra = 0) {
  const uint64_t bytes = count * width;
  if (width != 0 && bytes / width != count) return nullptr;
  if (bytes + extra < bytes) return nullptr;
  if (static_cast<std::size_t>(bytes + extra) != bytes + extra) return nullptr;
  return static_cast<T*>(std::malloc(static_cast<std::size_t>(bytes + extra)));
}

// The same, zeroed.
template <class T>
T* AllocateZeroed(uint64_t count, uint64_t width, uint64_t extra = 0) {
  const uint64_t bytes = count * width;
  if (width != 0 && bytes / width != count) return nullptr;
  if (bytes + extra < bytes) return nullptr;
  if (static_cast<std::size_t>(bytes + extra) != bytes + extra) return nullptr;
  return static_cast<T*>(std::calloc(static_cast<std::size_t>(bytes + extra), 1));
}

// Grows *p to at least `bytes`, keeping its content. On failure *p is left
// as it was.
template <class T>
bool GrowBytes(T** p, uint64_t* pSize, uint64_t bytes) {
  if (bytes <= *pSize) return true;
  if (static_cast<std::size_t>(bytes) != bytes) return false;
  void* q = std::realloc(*p, static_cast<std::size_t>(bytes));
  if (q == nullptr) return false;
  *p = static_cast<T*>(q);
  *pSize = bytes;
  return true;
}

// Room for `total` entries; grows geometrically so that entries merged a
// few at a time cost amortised constant copying. No index holds more than
// 2^32 - 1 entries, which also keeps capacity * width within 64 bits.
uint64_t NewCapacity(uint64_t capacity, uint64_t total) {
  const uint64_t most = std::numeric_limits<uint32_t>::max();
  return std::max(total, std::min(most, capacity + capacity / 2));
}

uint64_t RecordSize(uint32_t count, uint32_t keySize) {
  return kHeaderSize + uint64_t(count) * (uint64_t(keySize) + 4);
}

bool HostIsLittleEndian() {
  const uint32_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// The u32 arrays are kept in host order so that searches compare plain
// integers; the file holds them little-endian.
bool WriteWords(CStream* file, const uint32_t* words, std::size_t n) {
  if (HostIsLittleEndian()) return file->Write(words, uint64_t(n) * 4);
  uint8_t chunk[4096];
  while (n > 0) {
    const std::size_t m = std::min<std::size_t>(n, sizeof chunk / 4);
    for (std::size_t i = 0; i < m; ++i) StoreU32(chunk + 4 * i, words[i]);
    if (!file->Write(chunk, 4 * m)) return false;
    words += m;
    n -= m;
  }
  return true;
}

bool ReadWords(CStream* file, uint32_t* words, std::size_t n) {
  if (file->Read(words, uint64_t(n) * 4) != uint64_t(n) * 4) return false;
  if (!HostIsLittleEndian()) {
    for (std::size_t i = 0; i < n; ++i) words[i] = LoadU32(&words[i]);
  }
  return true;
}

bool WriteHeader(CStream* file, const char* tag, uint32_t count,
                 uint32_t keySize) {
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, tag, std::strlen(tag) + 1);
  StoreU32(header + kTagFieldSize, count);
  StoreU32(header + kTagFieldSize + 4, keySize);
  return file->Write(header, sizeof header);
}

// Reads the 72-byte header; false (with the file after what was read) on a
// short stream, a tag other than `tag`, or a count or key size of 0.
bool ReadHeader(CStream* file, const char* tag, uint32_t* pCount,
                uint32_t* pKeySize) {
  uint8_t field[kTagFieldSize] = {};
  if (file->Read(field, sizeof field) != sizeof field) return false;
  // As zero-terminated strings: whatever follows the field's zero is free.
  if (std::memcmp(field, tag, std::strlen(tag) + 1) != 0) return false;
  uint8_t sizes[8];
  if (file->Read(sizes, sizeof sizes) != sizeof sizes) return false;
  *pCount = LoadU32(sizes);
  *pKeySize = LoadU32(sizes + 4);
  return *pCount != 0 && *pKeySize != 0;
}

// Checked before anything is allocated, so that a crafted count or key size
// cannot make the loader ask for more memory than the file could fill.
bool BodyFits(const CStream* file, uint32_t count, uint32_t keySize) {
  const uint64_t pos = file->GetPosition();
  const uint64_t length = file->GetLength();
  const uint64_t left = length > pos ? length - pos : 0;
  const uint64_t keyBytes = uint64_t(count) * keySize;  // < 2^64
  const uint64_t handleBytes = uint64_t(count) * 4;
  return keyBytes <= left && handleBytes <= left - keyBytes;
}

bool SlotsTerminated(const char* keys, uint32_t count, uint32_t keySize) {
  for (uint64_t i = 0; i < count; ++i) {
    if (std::memchr(keys + i * keySize, 0, keySize) == nullptr) return false;
  }
  return true;
}

inline unsigned FoldByte(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
}

// ---- Name keys a word at a time ----------------------------------------------
//
// A word holds 8 key bytes with the first byte lowest, whatever the host's
// byte order, so that the lowest flagged byte of a mask is the first.

const uint64_t kLowBits = 0x7F7F7F7F7F7F7F7FULL;
const uint64_t kHighBits = 0x8080808080808080ULL;
const uint64_t kEachByte = 0x0101010101010101ULL;

inline uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

inline void StoreWord(char* p, uint64_t w) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  std::memcpy(p, &w, 8);
}

// A-Z to a-z in all 8 bytes at once; bytes of 0x80 and above are no letters.
inline uint64_t FoldWord(uint64_t x) {
  const uint64_t low = x & kLowBits;
  const uint64_t atLeastA = low + kEachByte * (0x80 - 'A');
  const uint64_t aboveZ = low + kEachByte * (0x80 - 'Z' - 1);
  const uint64_t upper = atLeastA & ~aboveZ & ~x & kHighBits;
  return x | (upper >> 2);
}

// The high bit of every byte that is zero, and of every byte that is not;
// exact in every byte, as no carry runs from one byte into the next.
inline uint64_t ZeroBytes(uint64_t x) {
  return ~(((x & kLowBits) + kLowBits) | x) & kHighBits;
}
inline uint64_t NonZeroBytes(uint64_t x) {
  return (((x & kLowBits) + kLowBits) | x) & kHighBits;
}

// A mask of the bytes that come before the first byte flagged in `mask`.
inline uint64_t BytesBefore(uint64_t mask) {
  const unsigned bits = unsigned(__builtin_ctzll(mask)) & ~7u;
  return bits == 0 ? 0 : ~uint64_t(0) >> (64 - bits);
}

// Key order of two zero-terminated keys, each readable a word past its
// zero: <0, 0 or >0. b is folded here; a too unless kFoldedA says it
// already is.
template <bool kFoldedA>
inline int CompareWords(const char* a, const char* b) {
  for (std::size_t off = 0;; off += 8) {
    uint64_t x = LoadWord(a + off);
    if (!kFoldedA) x = FoldWord(x);
    const uint64_t y = FoldWord(LoadWord(b + off));
    // The first byte that differs or ends a.
    const uint64_t stop = NonZeroBytes(x ^ y) | ZeroBytes(x);
    if (stop != 0) {
      const unsigned shift = unsigned(__builtin_ctzll(stop)) & ~7u;
      return int((x >> shift) & 0xFF) - int((y >> shift) & 0xFF);
    }
  }
}

inline uint64_t MixWord(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0x9FB21C651E98DF25ULL;
  return h ^ (h >> 28);
}

// A hash of the folded key at p (folded already unless kFold), the same
// for every spelling of a key: only the bytes before the zero count.
template <bool kFold>
inline uint64_t HashKey(const char* p) {
  uint64_t h = 0x243F6A8885A308D3ULL;
  for (std::size_t off = 0;; off += 8) {
    uint64_t w = LoadWord(p + off);
    if (kFold) w = FoldWord(w);
    const uint64_t zero = ZeroBytes(w);
    if (zero != 0) {
      h = MixWord(h, (w & BytesBefore(zero)) ^ off);
      h *= 0xD6E8FEB86659FD93ULL;
      return h ^ (h >> 32);
    }
    h = MixWord(h, w);
  }
}

// A lookup key folded once, with its zero and a zeroed word after it; on
// the stack unless it is long.
class FoldedKey {
 public:
  bool Assign(const char* key, std::size_t length) {
    const std::size_t words = (length + 1 + 7) / 8;
    const std::size_t bytes = words * 8 + kWordPad;
    char* p = local_;
    if (bytes > sizeof local_) {
      heap_.reset(static_cast<char*>(std::malloc(bytes)));
      if (!heap_) return false;
      p = heap_.get();
    }
    std::memcpy(p, key, length + 1);
    std::memset(p + length + 1, 0, bytes - length - 1);
    for (std::size_t i = 0; i < words; ++i) {
      StoreWord(p + 8 * i, FoldWord(LoadWord(p + 8 * i)));
    }
    data_ = p;
    return true;
  }
  const char* data() const { return data_; }

 private:
  char local_[256];
  Buffer<char> heap_;
  const char* data_ = nullptr;
};

// Writes a key of `length` bytes with its zero into a slot, zero-filled to
// the slot's width.
inline void FillSlot(char* slot, const char* key, std::size_t length,
                     std::size_t width) {
  std::memcpy(slot, key, length + 1);
  std::memset(slot + length + 1, 0, width - length - 1);
}

// The same into a zeroed slot, a word at a time, for a key readable a word
// past its zero: the last word stored may reach 7 bytes past the key's
// zero, with zeros, so slots must be filled in ascending order.
inline void FillZeroedSlot(char* slot, const char* key) {
  for (std::size_t off = 0;; off += 8) {
    const uint64_t w = LoadWord(key + off);
    const uint64_t zero = ZeroBytes(w);
    if (zero != 0) {
      StoreWord(slot + off, w & BytesBefore(zero));
      return;
    }
    StoreWord(slot + off, w);
  }
}

// Copies n slots into zeroed, wider slots.
void CopySlots(char* to, std::size_t toWidth, const char* from,
               std::size_t fromWidth, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(to + i * toWidth, from + i * fromWidth, fromWidth);
  }
}

// The first position in [lo, hi) whose element lies above the key, for
// elements in ascending order, given above(i); hi when there is none.
// Gallops from `lo` (forward) or from `hi` (backward), so that a position
// near the start costs a few probes whatever the length.
template <class Above>
std::size_t GallopForward(std::size_t lo, std::size_t hi, Above above) {
  std::size_t step = 1;
  while (lo < hi) {
    const std::size_t probe = hi - lo > step ? lo + step - 1 : hi - 1;
    if (above(probe)) {
      hi = probe;
      break;
    }
    lo = probe + 1;
    step *= 2;
  }
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (above(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

template <class Above>
std::size_t GallopBackward(std::size_t lo, std::size_t hi, Above above) {
  std::size_t step = 1;
  while (lo < hi) {
    const std::size_t probe = hi - lo > step ? hi - step : lo;
    if (!above(probe)) {
      lo = probe + 1;
      break;
    }
    hi = probe;
    step *= 2;
  }
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (above(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// ---- Tables of first entries -------------------------------------------------
//
// Open addressing with linear probing over 2^bits u32 entries, at most half
// full. An entry holds a position + 1 in its low `bits` bits (0: empty) and
// the hash's bits above those, so that most probes compare no key; the
// probe starts from the hash's top bits.

// At least twice n entries, so that probe runs stay short.
uint32_t TableBits(std::size_t n) {
  uint32_t bits = 4;
  while ((std::size_t(1) << bits) < 2 * n) ++bits;
  return bits;
}

// The position entered for the hash for which same(position) holds.
template <class Same>
bool FindFirst(const uint32_t* table, uint32_t bits, uint64_t hash, Same same,
               std::size_t* pPosition) {
  const uint32_t mask = (uint32_t(1) << bits) - 1;
  const uint32_t tag = uint32_t(hash) & ~mask;
  for (uint32_t at = uint32_t(hash >> (64 - bits));; at = (at + 1) & mask) {
    const uint32_t entry = table[at];
    if (entry == 0) return false;
    if ((entry & ~mask) == tag && same((entry & mask) - 1)) {
      *pPosition = (entry & mask) - 1;
      return true;
    }
  }
}

// Enters a position unless one with the same key is in already: the first
// entry of a key is the one lookups find.
template <class Same>
void EnterFirst(uint32_t* table, uint32_t bits, uint64_t hash,
                std::size_t position, Same same) {
  const uint32_t mask = (uint32_t(1) << bits) - 1;
  const uint32_t tag = uint32_t(hash) & ~mask;
  uint32_t at = uint32_t(hash >> (64 - bits));
  for (;; at = (at + 1) & mask) {
    const uint32_t entry = table[at];
    if (entry == 0) break;
    if ((entry & ~mask) == tag && same((entry & mask) - 1)) return;
  }
  table[at] = tag | uint32_t(position + 1);
}

// The first position whose key is not below `key`, in ascending keys,
// without a branch on the keys; each step prefetches both next probes.
inline std::size_t LowerBound(const uint32_t* keys, std::size_t n,
                              uint32_t key) {
  if (n == 0) return 0;
  const uint32_t* base = keys;
  while (n > 1) {
    const std::size_t half = n / 2;
    const std::size_t next = (n - half) / 2;
    __builtin_prefetch(base + next);
    __builtin_prefetch(base + half + next);
    base += base[half] < key ? half : 0;
    n -= half;
  }
  return std::size_t(base - keys) + (*base < key);
}

inline uint64_t HashId(uint32_t key) {
  uint64_t h = (uint64_t(key) + 0x9E3779B97F4A7C15ULL) * 0xD6E8FEB86659FD93ULL;
  h ^= h >> 32;
  h *= 0x9FB21C651E98DF25ULL;
  return h ^ (h >> 29);
}

// Makes room in the pending table for all `size` entries, re-entering
// every one when it grows (at least doubling, so amortised constant).
// Returns the first position still to enter, or size + 1 when the table
// cannot grow.
std::size_t PrepareTable(CKeyHandleArrays* p, std::size_t size) {
  if (size > kMaxHashed) return size + 1;
  if (!p->m_table.empty() && (std::size_t(1) << p->m_nTableBits) >= 2 * size) {
    return p->m_nHashed;
  }
  const uint32_t bits = TableBits(size);
  try {
    std::vector<uint32_t>(std::size_t(1) << bits).swap(p->m_table);
  } catch (const std::bad_alloc&) {
    return size + 1;
  }
  p->m_nTableBits = bits;
  p->m_nHashed = 0;
  return 0;
}

// ---- Ranking the pending names ------------------------------------------------

struct RankItem {
  uint64_t prefix;  // 8 folded key bytes from `base`, first byte highest
  uint32_t index;   // position among the pending entries
};

// A most-significant-byte radix sort of the pending keys: stable buckets
// byte after byte, 8 bytes per loaded prefix, with ties between equal keys
// left in order of addition.
class NameRanker {
 public:
  NameRanker(const char* chars, const uint64_t* offsets)
      : chars_(chars), offsets_(offsets) {}

  uint64_t Prefix(uint32_t index, std::size_t base) const {
    uint64_t w = FoldWord(LoadWord(Key(index) + base));
    const uint64_t zero = ZeroBytes(w);
    if (zero != 0) w &= BytesBefore(zero);
    return __builtin_bswap64(w);
  }

  // Orders a[0, n), whose keys agree before byte base + depth, where
  // `prefix` holds the bytes from `base`.
  void Rank(RankItem* a, RankItem* tmp, std::size_t n, std::size_t base,
            unsigned depth) const {
    for (;;) {
      if (n <= 24) {
        InsertionSort(a, n, base);
        return;
      }
      if (depth == 8) {
        base += 8;
        depth = 0;
        for (std::size_t i = 0; i < n; ++i) a[i].prefix = Prefix(a[i].index, base);
      }
      const unsigned shift = 56 - 8 * depth;
      // Keys use few byte values: the bucket loops span only those present.
      unsigned lo = 255;
      unsigned hi = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const unsigned b = uint8_t(a[i].prefix >> shift);
        lo = std::min(lo, b);
        hi = std::max(hi, b);
      }
      if (lo == hi) {
        // Byte 0 ends every key: all equal, in order of addition already.
        if (lo == 0) return;
        ++depth;
        continue;
      }
      uint32_t count[256];
      std::fill(count + lo, count + hi + 1, 0);
      for (std::size_t i = 0; i < n; ++i) ++count[uint8_t(a[i].prefix >> shift)];
      uint32_t next[256];
      uint32_t sum = 0;
      unsigned largest = hi;
      for (unsigned b = lo; b <= hi; ++b) {
        next[b] = sum;
        sum += count[b];
        if (b > 0 && count[b] > count[largest]) largest = b;
      }
      for (std::size_t i = 0; i < n; ++i) {
        tmp[next[uint8_t(a[i].prefix >> shift)]++] = a[i];
      }
      std::memcpy(a, tmp, n * sizeof *a);
      // Bucket 0 holds keys that ended, equal and in order. The largest
      // bucket goes on in this loop, so that the recursion stays shallow.
      std::size_t begin = lo == 0 ? count[0] : 0;
      std::size_t largestBegin = 0;
      for (unsigned b = std::max(lo, 1u); b <= hi; ++b) {
        if (b == largest) {
          largestBegin = begin;
        } else if (count[b] > 1) {
          Rank(a + begin, tmp + begin, count[b], base, depth + 1);
        }
        begin += count[b];
      }
      a += largestBegin;
      tmp += largestBegin;
      n = count[largest];
      ++depth;
    }
  }

 private:
  const char* Key(uint32_t index) const { return chars_ + offsets_[index]; }

  bool Less(const RankItem& x, const RankItem& y, std::size_t base) const {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    if (ZeroBytes(x.prefix) == 0) {
      // Both keys go on beyond the prefix.
      const int c = CompareWords<false>(Key(x.index) + base + 8,
                                        Key(y.index) + base + 8);
      if (c != 0) return c < 0;
    }
    return x.index < y.index;
  }

  void InsertionSort(RankItem* a, std::size_t n, std::size_t base) const {
    for (std::size_t i = 1; i < n; ++i) {
      const RankItem item = a[i];
      std::size_t j = i;
      for (; j > 0 && Less(item, a[j - 1], base); --j) a[j] = a[j - 1];
      a[j] = item;
    }
  }

  const char* chars_;
  const uint64_t* offsets_;
};

// The positions of the pending keys in key order, equal keys in order of
// addition.
std::unique_ptr<uint32_t[]> RankNames(const CKeyHandleArrays& pending) {
  const std::size_t n = pending.Size();
  std::unique_ptr<RankItem[]> items(new RankItem[n]);
  NameRanker ranker(pending.m_chars.data(), pending.m_offsets.data());
  for (std::size_t i = 0; i < n; ++i) {
    items[i].index = static_cast<uint32_t>(i);
    items[i].prefix = ranker.Prefix(static_cast<uint32_t>(i), 0);
  }
  {
    std::unique_ptr<RankItem[]> tmp(new RankItem[n]);
    ranker.Rank(items.get(), tmp.get(), n, 0, 0);
  }
  std::unique_ptr<uint32_t[]> order(new uint32_t[n]);
  for (std::size_t i = 0; i < n; ++i) order[i] = items[i].index;
  return order;
}

// The pending IDs in key order as key << 32 | position, equal keys in
// order of addition: a least-significant-digit radix sort over the key
// bytes, which is stable, of values that start in order of position.
std::unique_ptr<uint64_t[]> RankIds(const uint32_t* keys, std::size_t n) {
  std::unique_ptr<uint64_t[]> a(new uint64_t[n]);
  for (std::size_t i = 0; i < n; ++i) a[i] = uint64_t(keys[i]) << 32 | i;
  if (n < 64) {
    std::sort(a.get(), a.get() + n);
    return a;
  }
  std::unique_ptr<uint64_t[]> tmp(new uint64_t[n]);
  uint32_t count[4][256] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t key = keys[i];
    for (unsigned d = 0; d < 4; ++d) ++count[d][uint8_t(key >> 8 * d)];
  }
  for (unsigned d = 0; d < 4; ++d) {
    uint32_t* c = count[d];
    const unsigned shift = 32 + 8 * d;
    if (c[uint8_t(a[0] >> shift)] == n) continue;  // one value: no change
    uint32_t sum = 0;
    for (unsigned b = 0; b < 256; ++b) {
      const uint32_t k = c[b];
      c[b] = sum;
      sum += k;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const uint64_t v = a[i];
      tmp[c[uint8_t(v >> shift)]++] = v;
    }
    a.swap(tmp);
  }
  return a;
}

}  // namespace

int CompareNameKey(const char* a, const char* b, std::size_t widthB) {
  for (std::size_t i = 0;; ++i) {
    const unsigned ca = FoldByte(a[i]);
    const unsigned cb = i < widthB ? FoldByte(b[i]) : 0;
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

// ---- What both indexes share ---------------------------------------------------

template <class Derived, class Key>
int CSortedKeyIndex<Derived, Key>::Sort() {
  if (m_nCount == 0) return 0;
  if (!m_pending.Waiting()) return 1;
  // Out of order buffers take every entry at once, as they always did: a
  // table searched apart from them could find another entry.
  if (self().CheckOrder() && self().HashPending()) return 1;
  return self().MergeAll() ? 1 : 0;
}

template <class Derived, class Key>
bool CSortedKeyIndex<Derived, Key>::MergedBuffers() const {
  if (!IsSorted()) return false;
  // Only entries that a lookup entered in the pending table can be left,
  // so an index defined const has none and is not written to here.
  if (m_pending.Size() == 0) return true;
  try {
    return const_cast<CSortedKeyIndex*>(this)->self().MergeAll();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

template <class Derived, class Key>
int CSortedKeyIndex<Derived, Key>::Serialize(CArchive& ar) {
  CStream* file = ar.GetFile();
  if (file == nullptr) return 0;
  try {
    return ar.IsStoring() ? self().Store(file) : self().Load(file);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

template <class Derived, class Key>
void CSortedKeyIndex<Derived, Key>::ReplaceBuffers(Key* keys, uint32_t* handles,
                                                   uint32_t count, uint32_t keySize,
                                                   BufferOrder order) {
  std::free(m_pSortedKeys);
  std::free(m_pSortedHandles);
  m_pSortedKeys = keys;
  m_pSortedHandles = handles;
  m_pending.Clear();
  self().BuffersChanged();
  m_nCount = m_nSorted = count;
  m_nKeySize = keySize;
  m_nCapacity = count;
  m_order = order;
}

template class CSortedKeyIndex<CMapNameToHandle, char>;
template class CSortedKeyIndex<CMapIDToHandle, uint32_t>;

// ---- CMapNameToHandle --------------------------------------------------------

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
  const std::unique_ptr<uint32_t[]> order = RankNames(m_pending);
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
  if (!keys || file->Read(keys.get(), keyBytes) != keyBytes) return 0;
  // A slot without a zero would let a comparison run past the buffer. The
  // header is sound (the body fits the file), so the record is skipped
  // whole: the ID record after it is read from where it starts.
  if (!SlotsTerminated(keys.get(), count, keySize)) {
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

// ---- CMapIDToHandle ----------------------------------------------------------

CMapIDToHandle::CMapIDToHandle() = default;

CMapIDToHandle::~CMapIDToHandle() = default;

int CMapIDToHandle::Add(uint32_t key, RecordHandle handle) {
  if (m_nCount == std::numeric_limits<uint32_t>::max()) return 0;
  if (!m_pending.m_idKeys.Reserve(1) || !m_pending.m_handles.Reserve(1)) {
    return 0;
  }
  m_pending.m_idKeys.PushBack(key);
  m_pending.m_handles.PushBack(handle);
  ++m_nCount;
  m_nKeySize = 4;
  return 1;
}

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
  if (from > size) return false;
  uint32_t* table = m_pending.m_table.data();
  const uint32_t bits = m_pending.m_nTableBits;
  const uint32_t* keys = m_pending.m_idKeys.data();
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
  if (!MergeIntoBuffers(sorted.get(), m_pending.Size())) return false;
  m_pending.Clear();
  return true;
}

bool CMapIDToHandle::MergeIntoBuffers(const uint64_t* sorted, std::size_t n) {
  const std::size_t old = m_nSorted;
  const std::size_t total = old + n;
  const bool ascending = CheckOrder();
  const uint64_t capacity =
      old == 0 ? total : ascending ? NewCapacity(m_nCapacity, total)
                                   : std::max<uint64_t>(m_nCapacity, total);
  if (total > m_nCapacity) {
    uint64_t keyBytes = m_nCapacity * 4;
    uint64_t handleBytes = keyBytes;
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

int CMapIDToHandle::Reset() {
  if (!IsSorted()) return 0;
  ReplaceBuffers(nullptr, nullptr, 0, 0, BufferOrder::kAscending);
  return 1;
}

int CMapIDToHandle::Store(CStream* file) {
  const uint64_t start = file->GetPosition();
  if (m_nCount == 0 || !MergeAll()) return 0;
  const bool written = WriteHeader(file, kTag, m_nSorted, 4) &&
                       WriteWords(file, m_pSortedKeys, m_nSorted) &&
                       WriteWords(file, m_pSortedHandles, m_nSorted);
  return written && file->GetPosition() - start == RecordSize(m_nSorted, 4);
}

int CMapIDToHandle::Load(CStream* file) {
  const uint64_t start = file->GetPosition();
  uint32_t count = 0;
  uint32_t keySize = 0;
  if (!ReadHeader(file, kTag, &count, &keySize)) return 0;
  // The key buffer and the search use 4-byte elements; another width would
  // leave the rest of the record misread.
  if (keySize != 4 || !BodyFits(file, count, keySize)) return 0;

  Buffer<uint32_t> keys(AllocateArray<uint32_t>(count, 4));
  if (!keys || !ReadWords(file, keys.get(), count)) return 0;
  Buffer<uint32_t> handles(AllocateArray<uint32_t>(count, 4));
  if (!handles || !ReadWords(file, handles.get(), count)) return 0;
  if (file->GetPosition() - start != RecordSize(count, keySize)) return 0;

  // Checked here, a pass over what was just read, so that lookups never
  // change the index and may run in many threads.
  const BufferOrder order = std::is_sorted(keys.get(), keys.get() + count)
                                ? BufferOrder::kAscending
                                : BufferOrder::kDisordered;
  ReplaceBuffers(keys.release(), handles.release(), count, keySize, order);
  return 1;
}

}  // namespace kelvo
