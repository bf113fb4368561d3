// The two C++ containers that cross Kelvo's C interface.
//
// Kelvo_EnumRecordHandleByGroup fills a caller's CMapPtrToPtr: each key is a
// group information id (an int32_t widened to a pointer-sized key), each value
// a CDWordArray* of RecordHandles that the library created with new. From the
// moment the call returns, the arrays belong to the map's owner, who must
// give the map to Kelvo_EmptyRecordHandle to destroy them (or delete each
// value itself) before the map is destroyed or refilled.
//
// One layout for every caller. Both classes are header-only and hold plain
// pointers and sizes, nothing from the C++ standard library, so their layout
// is the platform C ABI's whatever the caller's compiler, standard library
// or its debug modes (_GLIBCXX_DEBUG, _GLIBCXX_ASSERTIONS, libc++):
//   CDWordArray   vtable pointer, uint32_t* data, size_t size, size_t
//                 capacity, size_t grow step
//   CMapPtrToPtr  vtable pointer, Assoc** buckets, size_t count,
//                 uint32_t bucket count
// Their only virtual function is the destructor.
//
// One allocator for every caller. Every block they use (array elements, the
// map's buckets and associations) comes from std::malloc and goes back to
// std::free, and both classes allocate their objects the same way through
// class operator new and delete. So an array the library made with new may
// be deleted by the caller, and a map or array filled on one side may be
// grown, emptied or destroyed on the other, even when the two sides were
// built against different C++ runtimes.
//
// Running out of memory throws std::bad_alloc in the caller's code; an index
// past the end throws std::out_of_range. They are not thread-safe.
#ifndef KELVO_CONTAINERS_H_
#define KELVO_CONTAINERS_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "kelvo/kelvo.h"

namespace kelvo_containers {

inline void* Allocate(std::size_t bytes) {
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace kelvo_containers

// A growable array of 32-bit values.
class CDWordArray {
 public:
  CDWordArray() = default;
  CDWordArray(const CDWordArray&) = delete;
  CDWordArray& operator=(const CDWordArray&) = delete;
  virtual ~CDWordArray() { std::free(m_pData); }

  static void* operator new(std::size_t bytes) { return kelvo_containers::Allocate(bytes); }
  static void operator delete(void* p) noexcept { std::free(p); }

  std::size_t GetSize() const { return m_nSize; }
  bool IsEmpty() const { return m_nSize == 0; }
  uint32_t GetAt(std::size_t i) const { return m_pData[Checked(i)]; }
  uint32_t operator[](std::size_t i) const { return GetAt(i); }
  void SetAt(std::size_t i, uint32_t value) { m_pData[Checked(i)] = value; }
  // Extends the array with zero elements when `i` lies beyond its end.
  void SetAtGrow(std::size_t i, uint32_t value) {
    if (i >= m_nSize) SetSize(i + 1);
    m_pData[i] = value;
  }
  void Add(uint32_t value) { SetAtGrow(m_nSize, value); }

  // New elements are zero; SetSize(0) releases the storage. `growBy` sets
  // how many elements the storage grows by when it must: -1 keeps the step
  // (initially 0), 0 lets the array choose (half again its size).
  void SetSize(std::size_t n, int growBy = -1) {
    if (growBy >= 0) m_nGrowBy = static_cast<std::size_t>(growBy);
    if (n == 0) {
      std::free(m_pData);
      m_pData = nullptr;
      m_nSize = m_nMaxSize = 0;
      return;
    }
    if (n > m_nMaxSize) {
      std::size_t grow = m_nGrowBy != 0 ? m_nGrowBy : (m_nSize / 2 < 4 ? 4 : m_nSize / 2);
      std::size_t want = m_nMaxSize + grow;
      if (want < n || want < m_nMaxSize) want = n;
      if (want > SIZE_MAX / sizeof(uint32_t)) throw std::bad_alloc();
      void* grown = std::realloc(m_pData, want * sizeof(uint32_t));
      if (grown == nullptr) throw std::bad_alloc();
      m_pData = static_cast<uint32_t*>(grown);
      m_nMaxSize = want;
    }
    if (n > m_nSize) std::memset(m_pData + m_nSize, 0, (n - m_nSize) * sizeof(uint32_t));
    m_nSize = n;
  }
  void RemoveAll() { SetSize(0); }
  const uint32_t* GetData() const { return m_pData; }
  uint32_t* GetData() { return m_pData; }

 private:
  std::size_t Checked(std::size_t i) const {
    if (i >= m_nSize) throw std::out_of_range("CDWordArray index");
    return i;
  }

  uint32_t* m_pData = nullptr;
  std::size_t m_nSize = 0;
  std::size_t m_nMaxSize = 0;
  std::size_t m_nGrowBy = 0;
};

// A hash map from pointer-sized keys to pointer values.
class CMapPtrToPtr {
 public:
  // An iteration cursor; null ends the walk.
  typedef const void* POSITION;

  static constexpr uint32_t kDefaultHashTableSize = 17;

  CMapPtrToPtr() = default;
  CMapPtrToPtr(const CMapPtrToPtr&) = delete;
  CMapPtrToPtr& operator=(const CMapPtrToPtr&) = delete;
  virtual ~CMapPtrToPtr() { RemoveAll(); }

  static void* operator new(std::size_t bytes) { return kelvo_containers::Allocate(bytes); }
  static void operator delete(void* p) noexcept { std::free(p); }

  std::size_t GetCount() const { return m_nCount; }
  bool IsEmpty() const { return m_nCount == 0; }
  uint32_t GetHashTableSize() const { return m_nHashTableSize; }

  // Sets the number of buckets. Only takes effect on an empty map, since
  // rehashing would reorder a walk that is under way.
  void InitHashTable(uint32_t buckets, bool bAllocNow = true) {
    if (m_nCount != 0 || buckets == 0) return;
    FreeTable();
    m_nHashTableSize = buckets;
    if (bAllocNow) AllocTable();
  }

  bool Lookup(void* key, void*& rValue) const {
    const Assoc* a = Find(key);
    if (a == nullptr) return false;
    rValue = a->value;
    return true;
  }

  // Replaces the value of a key that is present.
  void SetAt(void* key, void* value) { Slot(key) = value; }
  void*& operator[](void* key) { return Slot(key); }

  bool RemoveKey(void* key) {
    if (m_pHashTable == nullptr) return false;
    Assoc** link = &m_pHashTable[Bucket(key)];
    for (Assoc* a = *link; a != nullptr; link = &a->next, a = a->next) {
      if (a->key == key) {
        *link = a->next;
        std::free(a);
        --m_nCount;
        return true;
      }
    }
    return false;
  }

  // Removes every association; the values are not destroyed.
  void RemoveAll() {
    FreeTable();
    m_nCount = 0;
  }

  POSITION GetStartPosition() const { return m_nCount == 0 ? nullptr : First(0); }

  void GetNextAssoc(POSITION& rPos, void*& rKey, void*& rValue) const {
    const Assoc* a = static_cast<const Assoc*>(rPos);
    rKey = a->key;
    rValue = a->value;
    rPos = a->next != nullptr ? a->next : First(Bucket(a->key) + 1);
  }

 private:
  struct Assoc {
    Assoc* next;
    void* key;
    void* value;
  };

  uint32_t Bucket(void* key) const {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key) % m_nHashTableSize);
  }

  const Assoc* Find(void* key) const {
    if (m_pHashTable == nullptr) return nullptr;
    for (const Assoc* a = m_pHashTable[Bucket(key)]; a != nullptr; a = a->next) {
      if (a->key == key) return a;
    }
    return nullptr;
  }

  const Assoc* First(uint32_t bucket) const {
    if (m_pHashTable == nullptr) return nullptr;
    for (uint32_t b = bucket; b < m_nHashTableSize; ++b) {
      if (m_pHashTable[b] != nullptr) return m_pHashTable[b];
    }
    return nullptr;
  }

  void AllocTable() {
    void* table = std::calloc(m_nHashTableSize, sizeof(Assoc*));
    if (table == nullptr) throw std::bad_alloc();
    m_pHashTable = static_cast<Assoc**>(table);
  }

  void*& Slot(void* key) {
    if (m_pHashTable == nullptr) AllocTable();
    Assoc*& head = m_pHashTable[Bucket(key)];
    for (Assoc* a = head; a != nullptr; a = a->next) {
      if (a->key == key) return a->value;
    }
    Assoc* a = static_cast<Assoc*>(kelvo_containers::Allocate(sizeof(Assoc)));
    *a = Assoc{head, key, nullptr};
    head = a;
    ++m_nCount;
    return a->value;
  }

  void FreeTable() {
    if (m_pHashTable == nullptr) return;
    for (uint32_t b = 0; b < m_nHashTableSize; ++b) {
      for (Assoc* a = m_pHashTable[b]; a != nullptr;) {
        Assoc* next = a->next;
        std::free(a);
        a = next;
      }
    }
    std::free(m_pHashTable);
    m_pHashTable = nullptr;
  }

  Assoc** m_pHashTable = nullptr;
  std::size_t m_nCount = 0;
  uint32_t m_nHashTableSize = kDefaultHashTableSize;
};

static_assert(sizeof(CDWordArray) == 5 * sizeof(void*), "CDWordArray layout");
static_assert(sizeof(CMapPtrToPtr) == 4 * sizeof(void*), "CMapPtrToPtr layout");

#endif  // KELVO_CONTAINERS_H_
