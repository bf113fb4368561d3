/*
 * Hashes a byte stream to 64 bits and turns a file stamp into a nonzero key. Bytes gather into
 * 24-byte stripes, each giving one word to each of three CRC lanes; Value pads the leftover and
 * mixes the lanes with the total length. CHashingStream feeds the hash from a file in read order,
 * so two readers get equal values only by reading the same bytes in the same order.
 */
#include "store/file_identity.h"

#include <algorithm>
#include <cstring>

namespace kelvo {

namespace {

// CRC-32C (Castagnoli), reflected, in three lanes over consecutive 8-byte
// words: the processor's crc32 instruction where it has one (about 24 GB/s
// here, twice a multiply-based hash), a table elsewhere, with the same
// result, so that every process of a machine computes the same identity.
const uint32_t kPoly = 0x82F63B78u;

// t[0] advances the CRC by one byte; t[k] does so followed by k zero bytes, which lets eight
// lookups replace eight chained steps.
struct CrcTable {
  uint32_t t[8][256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // The subtraction gives all ones when the low bit is set and zero otherwise, so kPoly
      // applies without a branch.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (kPoly & (0u - (c & 1)));
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
  }
};

uint32_t CrcWordTable(uint32_t crc, uint64_t w) {
  static const CrcTable table;
  // The CRC touches only the low four bytes. The lowest byte uses t[7] because seven more bytes
  // follow it.
  const uint64_t x = w ^ crc;
  return table.t[7][x & 0xFF] ^ table.t[6][(x >> 8) & 0xFF] ^ table.t[5][(x >> 16) & 0xFF] ^
         table.t[4][(x >> 24) & 0xFF] ^ table.t[3][(x >> 32) & 0xFF] ^
         table.t[2][(x >> 40) & 0xFF] ^ table.t[1][(x >> 48) & 0xFF] ^ table.t[0][x >> 56];
}

inline uint64_t Word(const uint8_t* p) {
  uint64_t v;
  // Copied because p may be unaligned.
  std::memcpy(&v, p, 8);
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian hosts only");
  return v;
}

void StripesByTable(uint32_t* lanes, const uint8_t* p, std::size_t stripes) {
  for (; stripes > 0; --stripes, p += CIdentityHash::kStripe) {
    for (int i = 0; i < 3; ++i) lanes[i] = CrcWordTable(lanes[i], Word(p + 8 * i));
  }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("sse4.2"))) void StripesByInstruction(uint32_t* lanes, const uint8_t* p,
                                                            std::size_t stripes) {
  uint64_t a = lanes[0], b = lanes[1], c = lanes[2];
  for (; stripes > 0; --stripes, p += CIdentityHash::kStripe) {
    a = __builtin_ia32_crc32di(a, Word(p));
    b = __builtin_ia32_crc32di(b, Word(p + 8));
    c = __builtin_ia32_crc32di(c, Word(p + 16));
  }
  lanes[0] = uint32_t(a);
  lanes[1] = uint32_t(b);
  lanes[2] = uint32_t(c);
}

using StripeFunction = void (*)(uint32_t*, const uint8_t*, std::size_t);
StripeFunction ChooseStripes() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") ? StripesByInstruction : StripesByTable;
}
#endif

void Stripes(uint32_t* lanes, const uint8_t* p, std::size_t stripes) {
#if defined(__x86_64__) || defined(__i386__)
  // Chosen once, on the first call; both choices give the same lanes.
  static const StripeFunction chosen = ChooseStripes();
  chosen(lanes, p, stripes);
#else
  StripesByTable(lanes, p, stripes);
#endif
}

// The 64-bit finaliser of splitmix64.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Pieces of a large read, each hashed while it is still in the cache.
const uint64_t kPiece = 128 * 1024;

}  // namespace

void CIdentityHash::Add(const void* data, std::size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  m_total += n;
  if (m_nPending > 0) {
    // With 10 bytes pending, an Add of 20 takes 14 to complete a stripe, and the last 6 become the
    // new pending bytes.
    const std::size_t take = std::min(n, kStripe - m_nPending);
    std::memcpy(m_pending + m_nPending, p, take);
    m_nPending += take;
    p += take;
    n -= take;
    // Still short of a stripe: hashing now would make the value depend on how calls split the
    // data.
    if (m_nPending < kStripe) return;
    Stripes(m_lanes, m_pending, 1);
    m_nPending = 0;
  }
  Stripes(m_lanes, p, n / kStripe);
  p += n - n % kStripe;
  std::memcpy(m_pending, p, n % kStripe);
  m_nPending = n % kStripe;
}

void CIdentityHash::AddU64(uint64_t v) {
  uint8_t bytes[8];
  std::memcpy(bytes, &v, 8);
  Add(bytes, 8);
}

uint64_t CIdentityHash::Value() const {
  // Works on copies, so more bytes may be added after a call.
  uint32_t lanes[3] = {m_lanes[0], m_lanes[1], m_lanes[2]};
  uint8_t last[kStripe] = {};
  std::memcpy(last, m_pending, m_nPending);
  // Runs even with nothing pending. Zero padding alone would confuse one trailing zero byte with
  // two; m_total tells them apart.
  Stripes(lanes, last, 1);
  return Mix(Mix((uint64_t(lanes[0]) << 32 | lanes[1]) ^ m_total) ^ lanes[2]);
}

uint64_t StampKey(const platform::FileStamp& stamp) {
  const uint64_t key =
      Mix(Mix(Mix(Mix(stamp.device) ^ stamp.inode) ^ stamp.changeNs) ^ stamp.length);
  // Zero is reserved for a file without a stamp.
  return key != 0 ? key : 1;
}

uint64_t CHashingStream::Read(void* buf, uint64_t n) {
  if (m_hash == nullptr) return m_file.Read(buf, n);
  uint8_t* to = static_cast<uint8_t*>(buf);
  uint64_t done = 0;
  while (done < n) {
    const uint64_t want = std::min(kPiece, n - done);
    const uint64_t got = m_file.Read(to + done, want);
    // Adds only the bytes received, so a short read leaves no stale buffer contents in the hash.
    m_hash->Add(to + done, got);
    done += got;
    if (got < want) break;
  }
  return done;
}

bool CHashingStream::Skim(uint64_t pos, uint64_t n) {
  if (!Seek(pos)) return false;
  uint8_t piece[16384];
  while (n > 0) {
    const uint64_t want = std::min<uint64_t>(sizeof piece, n);
    if (Read(piece, want) != want) return false;
    n -= want;
  }
  return true;
}

}  // namespace kelvo
