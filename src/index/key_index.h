// Sorted key indexes: record names and record IDs to RecordHandles.
//
// The entries live in flat buffers (key slots of equal width, in ascending
// key order, beside a parallel array of handles), which are exactly what the
// database file stores, so that a loaded index is searched in the memory it
// was read into. Entries added since the last sort wait in a small unsorted
// tail; the next lookup or store sorts the tail and merges it into the
// buffers, so one Add costs a linear merge at the next lookup rather than a
// full re-sort. Keys that compare equal keep their order of addition (a
// loaded record's order counts as earlier), and a lookup finds the first.
//
// Loading treats the record as untrusted and fails with 0, leaving the index
// as it was, when the tag differs (the file is left 64 bytes on); when the
// count or key size is 0, an ID key size is not 4, the body would run past
// the end of the file, or a name slot has no zero byte (72 bytes on: the
// header is consumed, a rejected body is not); or when the stream ends early
// (left after what it delivered). A successful load replaces all content,
// entries waiting in the tail included.
#ifndef KELVO_INDEX_KEY_INDEX_H_
#define KELVO_INDEX_KEY_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/streams.h"

namespace kelvo {

typedef uint32_t RecordHandle;

// Key order of the name index, the same in every process and file: bytes
// compared unsigned after folding A-Z to a-z, so '_' sorts before letters.
// Reads at most `widthB` bytes of b (a key slot that may lack a zero byte).
int CompareNameKey(const char* a, const char* b, std::size_t widthB);

// The entries added since the last sort, in order of addition.
class CKeyHandleArrays {
 public:
  std::vector<std::string> m_keys;     // name index
  std::vector<uint32_t> m_idKeys;      // ID index
  std::vector<uint32_t> m_handles;
};

class CMapNameToHandle {
 public:
  static const char kTag[];  // "<CMapNameToHandle designed by QMR>"

  CMapNameToHandle();
  virtual ~CMapNameToHandle();
  CMapNameToHandle(const CMapNameToHandle&) = delete;
  CMapNameToHandle& operator=(const CMapNameToHandle&) = delete;

  // Adds an entry; duplicates are kept. 1, or 0 (nothing added) for a null
  // key or when memory runs out.
  int Add(const char* key, RecordHandle handle);
  // 1 and the handle of a matching entry, or 0 with *pHandle = 0.
  int Lookup(const char* key, RecordHandle* pHandle);
  uint32_t GetCount() const { return m_nCount; }
  uint32_t GetKeySize() const { return m_nKeySize; }
  // Stores or loads the index record at the archive file's position.
  // Storing an empty index writes nothing and gives 0.
  int Serialize(CArchive& ar);
  // Discards the content of a sorted index; 0, changing nothing, when the
  // index is empty or entries wait unsorted.
  int Reset();

  // The sorted buffers (null while entries wait unsorted, or there are
  // none), for checks and tools. GetCount() slots of GetKeySize() bytes.
  const char* SortedKeys() const { return IsSorted() ? m_pSortedKeys : nullptr; }
  const uint32_t* SortedHandles() const {
    return IsSorted() ? m_pSortedHandles : nullptr;
  }

 private:
  bool IsSorted() const { return m_nCount != 0 && m_pending.m_keys.empty(); }
  // Merges the tail into the buffers. 1 when the index is sorted afterwards;
  // 0, with nothing changed, when it is empty or memory runs out.
  int Sort();
  int Store(CStream* file);
  int Load(CStream* file);

  CKeyHandleArrays m_pending;
  uint32_t m_nCount = 0;     // entries in the buffers and the tail
  uint32_t m_nKeySize = 0;   // slot width once the tail is merged
  uint32_t m_nSorted = 0;    // entries in the buffers
  uint32_t m_nSlotSize = 0;  // slot width of m_pSortedKeys
  char* m_pSortedKeys = nullptr;  // malloc'd, like every buffer here
  uint32_t* m_pSortedHandles = nullptr;
};

class CMapIDToHandle {
 public:
  static const char kTag[];  // "<CMapIDToHandle designed by QMR>"

  CMapIDToHandle();
  virtual ~CMapIDToHandle();
  CMapIDToHandle(const CMapIDToHandle&) = delete;
  CMapIDToHandle& operator=(const CMapIDToHandle&) = delete;

  int Add(uint32_t key, RecordHandle handle);
  int Lookup(uint32_t key, RecordHandle* pHandle);
  uint32_t GetCount() const { return m_nCount; }
  uint32_t GetKeySize() const { return m_nKeySize; }
  int Serialize(CArchive& ar);
  int Reset();

  const uint32_t* SortedKeys() const {
    return IsSorted() ? m_pSortedKeys : nullptr;
  }
  const uint32_t* SortedHandles() const {
    return IsSorted() ? m_pSortedHandles : nullptr;
  }

 private:
  bool IsSorted() const { return m_nCount != 0 && m_pending.m_idKeys.empty(); }
  int Sort();
  int Store(CStream* file);
  int Load(CStream* file);

  CKeyHandleArrays m_pending;
  uint32_t m_nCount = 0;
  uint32_t m_nKeySize = 0;  // 4 once anything was added or loaded
  uint32_t m_nSorted = 0;
  uint32_t* m_pSortedKeys = nullptr;
  uint32_t* m_pSortedHandles = nullptr;
};

}  // namespace kelvo

#endif  // KELVO_INDEX_KEY_INDEX_H_
