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
//
// The parts: name_key.h (folding, comparing and hashing names),
// sorted_runs.h (ranking what waits, the searches that merge it),
// first_table.h (the tables of first entries), pending_entries.h,
// index_record.h (the record as stored), sorted_key_index.h (what both
// indexes share), and the two indexes in name_index.cc and id_index.cc.
#ifndef KELVO_INDEX_KEY_INDEX_H_
#define KELVO_INDEX_KEY_INDEX_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "frame/streams.h"
#include "index/name_key.h"
#include "index/sorted_key_index.h"

namespace kelvo {

typedef uint32_t RecordHandle;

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
