#include "store/file_identity.h"

#include <algorithm>
#include <cstring>

namespace kelvo {

namespace {

const uint64_t kSecrets[8] = {0xA0761D6478BD642Full, 0xE7037ED1A0B428DBull,
                              0x8EBC6AF09C88C6E3ull, 0x589965CC75374CC3ull,
                              0x1D8E4E27C47D124Full, 0x9E3779B97F4A7C15ull,
                              0xBF58476D1CE4E5B9ull, 0x94D049BB133111EBull};

// The 128-bit product of a and b, its halves folded: the mixing step of
// the wyhash family, fast where the processor multiplies 64 by 64 bits.
inline uint64_t Fold(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
  const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  return uint64_t(m) ^ uint64_t(m >> 64);
#else
  const uint64_t al = uint32_t(a), ah = a >> 32, bl = uint32_t(b), bh = b >> 32;
  const uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
  const uint64_t mid = (ll >> 32) + uint32_t(lh) + uint32_t(hl);
  const uint64_t low = (mid << 32) | uint32_t(ll);
  const uint64_t high = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
  return low ^ high;
#endif
}

inline uint64_t Word(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian hosts only");
  return v;
}

// Pieces of a large read, each hashed while it is still in the cache.
const uint64_t kPiece = 128 * 1024;

}  // namespace

void CIdentityHash::Stripe(const uint8_t* p) {
  for (int i = 0; i < 4; ++i) {
    m_lanes[i] += Fold(Word(p + 16 * i) ^ kSecrets[2 * i], Word(p + 16 * i + 8) ^ kSecrets[2 * i + 1]);
  }
}

void CIdentityHash::Add(const void* data, std::size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  m_total += n;
  if (m_nPending > 0) {
    const std::size_t take = std::min(n, sizeof m_pending - m_nPending);
    std::memcpy(m_pending + m_nPending, p, take);
    m_nPending += take;
    p += take;
    n -= take;
    if (m_nPending < sizeof m_pending) return;
    Stripe(m_pending);
    m_nPending = 0;
  }
  for (; n >= 64; p += 64, n -= 64) Stripe(p);
  std::memcpy(m_pending, p, n);
  m_nPending = n;
}

void CIdentityHash::AddU64(uint64_t v) {
  uint8_t bytes[8];
  std::memcpy(bytes, &v, 8);
  Add(bytes, 8);
}

uint64_t CIdentityHash::Value() const {
  uint8_t last[64] = {};
  std::memcpy(last, m_pending, m_nPending);
  uint64_t h = m_total ^ kSecrets[0];
  for (int i = 0; i < 4; ++i) h = Fold(h ^ m_lanes[i], kSecrets[i + 4]);
  for (int i = 0; i < 8; ++i) h = Fold(h ^ Word(last + 8 * i), kSecrets[i]);
  return Fold(h, kSecrets[1] ^ m_total);
}

uint64_t CHashingStream::Read(void* buf, uint64_t n) {
  uint8_t* to = static_cast<uint8_t*>(buf);
  uint64_t done = 0;
  while (done < n) {
    const uint64_t want = std::min(kPiece, n - done);
    const uint64_t got = m_file.Read(to + done, want);
    m_hash.Add(to + done, got);
    done += got;
    if (got < want) break;
  }
  return done;
}

}  // namespace kelvo
