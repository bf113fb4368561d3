// Tables from a key to the first entry holding it: the pending entries,
// and a name index's sorted buffers once lookups have proved them sorted.
//
// Open addressing with linear probing over 2^bits u32 entries, at most half
// full. An entry holds a position + 1 in its low `bits` bits (0: empty) and
// the hash's bits above those, so that most probes compare no key; the
// probe starts from the hash's top bits.
#ifndef KELVO_INDEX_FIRST_TABLE_H_
#define KELVO_INDEX_FIRST_TABLE_H_

#include <cstddef>
#include <cstdint>

namespace kelvo {
namespace keys {

// Beyond this a table's positions would not fit its entries.
const std::size_t kMaxHashed = std::size_t(1) << 30;

// At least twice n entries, so that probe runs stay short.
inline uint32_t TableBits(std::size_t n) {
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

}  // namespace keys
}  // namespace kelvo

#endif  // KELVO_INDEX_FIRST_TABLE_H_
