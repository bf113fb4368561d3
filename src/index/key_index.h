// Sorted key indexes: record names and record IDs to RecordHandles.
//
// The entries live in flat buffers (key slots of equal width, in ascending
// key order, beside a parallel array of handles), which are exactly what the
// database file stores, so that a loaded index is searched in the memory it
// was read into. Keys that compare equal keep their order of addition (a
// loaded record's order counts as earlier), and a lookup finds the first.
//
// Entries added since the last lookup or store wait unsorted. The next
// lookup enters them in a hash table of their own (the first entry of each
// key, 8 to 16 bytes an entry), searched after the buffers, whose entries
// are all older; so adds and lookups in turn cost about what all adds and
// then all lookups cost. Only storing, and asking for the buffers, sort those
// entries (a radix sort) and merge them into the buffers. A lookup on the
// buffers is a bisection; once a name index has been searched about count/8
// times without changing, a hash table over its buffers (8 to 16 bytes an
// entry) makes it one probe.
//
// Loading treats the record as untrusted and fails with 0, leaving the index
// as it was, when the tag differs (the file is left 64 bytes on); when the
// count or key size is 0, an ID key size is not 4, or the body would run
// past the end of the file (72 bytes on: the header is consumed, the body
// is not); when a name slot has no zero byte (the body fits the file, so
// the whole record is skipped and a record after it can still load); or
// when the stream ends early (left after what it delivered). A successful
// load replaces all content, entries not yet merged included. Loaded name
// keys are trusted to be in order only once a pass has checked them (before
// a merge, or after about count/8 lookups), loaded IDs once they are
// loaded; until then, and for good when they are out of order, they are
// bisected exactly as always, and out of order buffers get no hash tables:
// every lookup merges what waits into them, as it always did, so that they
// keep giving the same results.
//
// Threads: an index whose entries all lie in its buffers (a loaded one) may
// be searched from many threads at once. Such a lookup changes nothing but
// the count towards the name hash table, which is built once, under a
// mutex, and published whole. Adding, storing and loading need the index to
// themselves.
#ifndef KELVO_INDEX_KEY_INDEX_H_
#define KELVO_INDEX_KEY_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "frame/streams.h"

namespace kelvo {

typedef uint32_t RecordHandle;

// Key order of the name index, the same in every process and file: bytes
// compared unsigned after folding A-Z to a-z, so '_' sorts before letters.
// Reads at most `widthB` bytes of b (a key slot that may lack a zero byte).
int CompareNameKey(const char* a, const char* b, std::size_t widthB);

// A growable array of plain values in malloc'd memory: growing initialises
// nothing, and realloc can grow a large array without copying it. Running
// out of memory gives false and changes nothing.
template <class T>
class CPodArray {
 public:
  CPodArray() = default;
  ~CPodArray() { std::free(m_p); }
  CPodArray(const CPodArray&) = delete;
  CPodArray& operator=(const CPodArray&) = delete;

  T* data() { return m_p; }
  const T* data() const { return m_p; }
  std::size_t size() const { return m_nSize; }
  T& operator[](std::size_t i) { return m_p[i]; }
  const T& operator[](std::size_t i) const { return m_p[i]; }

  // Room for `more` values beyond the size.
  bool Reserve(std::size_t more) {
    if (m_nCapacity - m_nSize >= more) return true;
    const std::size_t most = std::size_t(-1) / sizeof(T);
    if (more > most - m_nSize) return false;
    std::size_t want = m_nCapacity < most / 2 ? 2 * m_nCapacity : most;
    if (want < m_nSize + more) want = m_nSize + more;
    if (want < 16) want = 16;
    void* q = std::realloc(m_p, want * sizeof(T));
    if (q == nullptr) return false;
    m_p = static_cast<T*>(q);
    m_nCapacity = want;
    return true;
  }
  // Within the room reserved.
  void PushBack(const T& value) { m_p[m_nSize++] = value; }
  void Resize(std::size_t n) { m_nSize = n; }
  void Release() {
    std::free(m_p);
    m_p = nullptr;
    m_nSize = m_nCapacity = 0;
  }

 private:
  T* m_p = nullptr;
  std::size_t m_nSize = 0;
  std::size_t m_nCapacity = 0;
};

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
  // position + 1 of its first entry (0: empty); see key_index.cc.
  std::vector<uint32_t> m_table;
  uint32_t m_nTableBits = 0;
  std::size_t m_nHashed = 0;

  std::size_t Size() const { return m_handles.size(); }
  bool Waiting() const { return m_handles.size() > m_nHashed; }
  void Clear();
};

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

class CMapNameToHandle : public CSortedKeyIndex<CMapNameToHandle, char> {
 public:
  static const char kTag[];  // "<CMapNameToHandle designed by QMR>"

  CMapNameToHandle();
  virtual ~CMapNameToHandle();

  // Adds an entry; duplicates are kept. 1, or 0 (nothing added) for a null
  // key or when memory runs out.
  int Add(const char* key, RecordHandle handle);
  // 1 and the handle of a matching entry, or 0 with *pHandle = 0.
  int Lookup(const char* key, RecordHandle* pHandle);
  // Discards the content of a sorted index; 0, changing nothing, when the
  // index is empty or entries wait unsorted.
  int Reset();

 private:
  friend class CSortedKeyIndex<CMapNameToHandle, char>;
  bool HashPending();
  bool MergeAll();
  bool MergeIntoBuffers(const uint32_t* order, std::size_t n);
  bool MergeLinear(const uint32_t* order, std::size_t n);
  bool CheckOrder();
  bool FindInBuffers(const char* folded, std::size_t length, uint64_t hash,
                     RecordHandle* pHandle);
  bool FindPending(const char* folded, uint64_t hash,
                   RecordHandle* pHandle) const;
  void BuildHash();
  const uint32_t* BuildHashOnce();
  void BuffersChanged();
  const char* PendingKey(std::size_t i) const {
    return m_pending.m_chars.data() + m_pending.m_offsets[i];
  }
  std::size_t PendingLength(std::size_t i) const {
    const std::size_t end = i + 1 < m_pending.Size() ? m_pending.m_offsets[i + 1]
                                                     : m_pending.m_chars.size();
    return end - m_pending.m_offsets[i] - 1;
  }
  int Store(CStream* file);
  int Load(CStream* file);

  uint32_t m_nSlotSize = 0;  // slot width of m_pSortedKeys
  uint64_t m_nKeyBytes = 0;  // bytes of m_pSortedKeys: room for the slots
                             // and a zeroed word past the last one
  // slot + 1 in the low m_nHashBits, 0 empty. Published with a release
  // store once built; m_nHashBits is set before it.
  std::atomic<uint32_t*> m_pHash{nullptr};
  uint32_t m_nHashBits = 0;
  std::atomic<bool> m_bHashRefused{false};  // out of order: never hashed
  std::mutex m_hashMutex;                   // held while the table is built
};

class CMapIDToHandle : public CSortedKeyIndex<CMapIDToHandle, uint32_t> {
 public:
  static const char kTag[];  // "<CMapIDToHandle designed by QMR>"

  CMapIDToHandle();
  virtual ~CMapIDToHandle();

  int Add(uint32_t key, RecordHandle handle);
  int Lookup(uint32_t key, RecordHandle* pHandle);
  int Reset();

 private:
  friend class CSortedKeyIndex<CMapIDToHandle, uint32_t>;
  bool HashPending();
  bool MergeAll();
  bool MergeIntoBuffers(const uint64_t* sorted, std::size_t n);
  bool CheckOrder();
  void BuffersChanged() {}
  int Store(CStream* file);
  int Load(CStream* file);
};

}  // namespace kelvo

#endif  // KELVO_INDEX_KEY_INDEX_H_
