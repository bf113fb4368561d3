#include "index/sorted_runs.h"

#include <algorithm>
#include <cstring>

#include "index/name_key.h"

namespace kelvo {
namespace keys {

namespace {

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


}  // namespace

std::unique_ptr<uint32_t[]> RankNames(const char* chars,
                                      const uint64_t* offsets, std::size_t n) {
  std::unique_ptr<RankItem[]> items(new RankItem[n]);
  NameRanker ranker(chars, offsets);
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

// A least-significant-digit radix sort over the key bytes, which is
// stable, of values that start in order of position.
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

}  // namespace keys
}  // namespace kelvo
