// What the name and ID indexes share (CSortedKeyIndex): the entries that
// wait unsorted, the sorted buffers and what is known of their order, and
// the steps around sorting, storing and loading. Defined here, in the
// header, so that each index's lookups inline the step that makes what
// waits searchable.
#ifndef KELVO_INDEX_SORTED_KEY_INDEX_H_
#define KELVO_INDEX_SORTED_KEY_INDEX_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "frame/streams.h"
#include "index/pending_entries.h"

namespace kelvo {

// What is known of the order of the keys in the sorted buffers: a loaded
// record is only trusted to be ordered after it has been checked.
enum class BufferOrder : uint8_t { kUnchecked, kAscending, kDisordered };

// What the two indexes share: the entries waiting unsorted, the sorted
// buffers and what is known of their order, and the steps around sorting,
// storing and loading. Derived supplies CheckOrder, HashPending, MergeAll,
// Store, Load and BuffersChanged; Key is the element of a key slot.
template <class Derived, class Key>
class CSortedKeyIndex {
 public:
  CSortedKeyIndex(const CSortedKeyIndex&) = delete;
  CSortedKeyIndex& operator=(const CSortedKeyIndex&) = delete;

  uint32_t GetCount() const { return m_nCount; }
  uint32_t GetKeySize() const { return m_nKeySize; }
  // Stores or loads the index record at the archive file's position.
  // Storing an empty index writes nothing and gives 0.
  int Serialize(CArchive& ar);

  // The sorted buffers (null while entries wait unsorted, or there are
  // none, or memory runs out merging the entries), for checks and tools.
  // GetCount() slots of GetKeySize() bytes.
  const Key* SortedKeys() const {
    return MergedBuffers() ? m_pSortedKeys : nullptr;
  }
  const uint32_t* SortedHandles() const {
    return MergedBuffers() ? m_pSortedHandles : nullptr;
  }

 protected:
  CSortedKeyIndex() = default;
  ~CSortedKeyIndex() {
    std::free(m_pSortedKeys);
    std::free(m_pSortedHandles);
  }

  bool IsSorted() const { return m_nCount != 0 && !m_pending.Waiting(); }
  bool MergedBuffers() const;
  // Makes the entries that wait searchable: into the pending table, or
  // (for out of order buffers, or when the table cannot grow) merged into
  // the buffers. 1 when the index is sorted afterwards; 0, with nothing
  // changed, when it is empty or memory runs out.
  int Sort();
  // All content becomes these malloc'd buffers (owned from here on) of
  // `count` entries.
  void ReplaceBuffers(Key* keys, uint32_t* handles, uint32_t count,
                      uint32_t keySize, BufferOrder order);

  CKeyHandleArrays m_pending;
  uint32_t m_nCount = 0;     // entries in the buffers and pending
  uint32_t m_nKeySize = 0;   // slot width once everything is merged
  uint32_t m_nSorted = 0;    // entries in the buffers
  uint64_t m_nCapacity = 0;  // entries the buffers have room for
  Key* m_pSortedKeys = nullptr;  // malloc'd, like every buffer here
  uint32_t* m_pSortedHandles = nullptr;
  BufferOrder m_order = BufferOrder::kAscending;
  // Name index: bisections counted towards hashing the buffers; counted by
  // lookups that may run in many threads.
  std::atomic<uint64_t> m_nSearches{0};

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

template <class Derived, class Key>
inline int CSortedKeyIndex<Derived, Key>::Sort() {
  if (m_nCount == 0) return 0;
  if (!m_pending.Waiting()) return 1;
  // Out of order buffers take every entry at once, as they always did: a
  // table searched apart from them could find another entry.
  if (self().CheckOrder() && self().HashPending()) return 1;
  return self().MergeAll() ? 1 : 0;
}

template <class Derived, class Key>
inline bool CSortedKeyIndex<Derived, Key>::MergedBuffers() const {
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
inline int CSortedKeyIndex<Derived, Key>::Serialize(CArchive& ar) {
  CStream* file = ar.GetFile();
  if (file == nullptr) return 0;
  try {
    return ar.IsStoring() ? self().Store(file) : self().Load(file);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

template <class Derived, class Key>
inline void CSortedKeyIndex<Derived, Key>::ReplaceBuffers(Key* keys, uint32_t* handles,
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

}  // namespace kelvo

#endif  // KELVO_INDEX_SORTED_KEY_INDEX_H_
