// Record names as index keys: folding A-Z to a-z, comparing and hashing
// folded keys eight bytes at a time, a query folded once (FoldedKey), and
// writing keys into fixed-width slots.
#ifndef KELVO_INDEX_NAME_KEY_H_
#define KELVO_INDEX_NAME_KEY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "index/buffers.h"

namespace kelvo {

// Key order of the name index, the same in every process and file: bytes
// compared unsigned after folding A-Z to a-z, so '_' sorts before letters.
// Reads at most `widthB` bytes of b (a key slot that may lack a zero byte).
int CompareNameKey(const char* a, const char* b, std::size_t widthB);

namespace keys {

// Name keys are compared a word at a time, and a word read may run up to
// 7 bytes past a key's zero: every key buffer owns one zeroed word beyond
// its last key.
const std::size_t kWordPad = 8;

inline unsigned FoldByte(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
}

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
inline void CopySlots(char* to, std::size_t toWidth, const char* from,
                      std::size_t fromWidth, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(to + i * toWidth, from + i * fromWidth, fromWidth);
  }
}

}  // namespace keys
}  // namespace kelvo

#endif  // KELVO_INDEX_NAME_KEY_H_
