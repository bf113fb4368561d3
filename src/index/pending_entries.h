// The entries an index holds beyond its sorted buffers, and their table of
// first entries.
#ifndef KELVO_INDEX_PENDING_ENTRIES_H_
#define KELVO_INDEX_PENDING_ENTRIES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/buffers.h"

namespace kelvo {

// The entries that are not in the sorted buffers, in order of addition.
// The first m_nHashed of them are in m_table; the rest arrived since the
// last lookup.
class CKeyHandleArrays {
 public:
  // Name index: every key with its zero, back to back, and room for 8 zero
  // bytes after the last, so that keys can be read a word at a time;
  // m_offsets[i] is where key i starts.
  CPodArray<char> m_chars;
  CPodArray<uint64_t> m_offsets;
  CPodArray<uint32_t> m_idKeys;  // ID index
  CPodArray<uint32_t> m_handles;
  // Open addressing over 2^m_nTableBits entries, for each distinct key the
  // position + 1 of its first entry (0: empty); see first_table.h.
  std::vector<uint32_t> m_table;
  uint32_t m_nTableBits = 0;
  std::size_t m_nHashed = 0;

  std::size_t Size() const { return m_handles.size(); }
  bool Waiting() const { return m_handles.size() > m_nHashed; }
  void Clear();
};

namespace keys {

// Makes room in the pending table for all `size` entries, re-entering
// every one when it grows (at least doubling, so amortised constant).
// Returns the first position still to enter, or size + 1 when the table
// cannot grow.
std::size_t PrepareTable(CKeyHandleArrays* p, std::size_t size);

}  // namespace keys
}  // namespace kelvo

#endif  // KELVO_INDEX_PENDING_ENTRIES_H_
