/*
 * Empties the pending entries and readies their hash table for more.
 */
#include "index/pending_entries.h"

#include <new>

#include "index/first_table.h"

namespace kelvo {

void CKeyHandleArrays::Clear() {
  m_chars.Release();
  m_offsets.Release();
  m_idKeys.Release();
  m_handles.Release();
  std::vector<uint32_t>().swap(m_table);
  m_nTableBits = 0;
  m_nHashed = 0;
}

namespace keys {

std::size_t PrepareTable(CKeyHandleArrays* p, std::size_t size) {
  if (size > kMaxHashed) return size + 1;
  // Kept at most half full: 8 slots serve 4 entries, a fifth rebuilds.
  if (!p->m_table.empty() && (std::size_t(1) << p->m_nTableBits) >= 2 * size) {
    return p->m_nHashed;
  }
  const uint32_t bits = TableBits(size);
  try {
    // Allocated before the swap, so bad_alloc leaves the old table and counts intact.
    std::vector<uint32_t>(std::size_t(1) << bits).swap(p->m_table);
  } catch (const std::bad_alloc&) {
    return size + 1;
  }
  p->m_nTableBits = bits;
  p->m_nHashed = 0;
  return 0;
}

}  // namespace keys
}  // namespace kelvo
