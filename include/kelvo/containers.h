// The two C++ containers that cross Kelvo's C interface.
//
// Kelvo_EnumRecordHandleByGroup fills a caller's CMapPtrToPtr: each key is a
// group information id (an int32_t widened to a pointer-sized key), each value
// a CDWordArray* of RecordHandles that the library created with new. From the
// moment the call returns, the arrays belong to the map's owner, who must
// give the map to Kelvo_EmptyRecordHandle to destroy them (or delete each
// value itself) before the map is destroyed or refilled.
//
// Both classes are header-only, so the caller and the library always agree on
// their layout. They are not thread-safe.
#ifndef KELVO_CONTAINERS_H_
#define KELVO_CONTAINERS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvo/kelvo.h"

// A growable array of 32-bit values.
class CDWordArray {
 public:
  CDWordArray() = default;
  CDWordArray(const CDWordArray&) = delete;
  CDWordArray& operator=(const CDWordArray&) = delete;
  virtual ~CDWordArray() = default;

  std::size_t GetSize() const { return values_.size(); }
  bool IsEmpty() const { return values_.empty(); }
  uint32_t GetAt(std::size_t i) const { return values_.at(i); }
  uint32_t operator[](std::size_t i) const { return values_.at(i); }
  void SetAt(std::size_t i, uint32_t value) { values_.at(i) = value; }
  // Extends the array with zero elements when `i` lies beyond its end.
  void SetAtGrow(std::size_t i, uint32_t value) {
    if (i >= values_.size()) values_.resize(i + 1, 0);
    values_[i] = value;
  }
  void Add(uint32_t value) { values_.push_back(value); }
  // New elements are zero; SetSize(0) releases the storage.
  void SetSize(std::size_t n) {
    values_.resize(n, 0);
    if (n == 0) values_.shrink_to_fit();
  }
  void RemoveAll() { SetSize(0); }
  const uint32_t* GetData() const { return values_.data(); }

 private:
  std::vector<uint32_t> values_;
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

  std::size_t GetCount() const { return count_; }
  bool IsEmpty() const { return count_ == 0; }
  uint32_t GetHashTableSize() const { return hashSize_; }

  // Sets the number of buckets. Only takes effect on an empty map, since
  // rehashing would reorder a walk that is under way.
  void InitHashTable(uint32_t buckets, bool bAllocNow = true) {
    if (count_ != 0 || buckets == 0) return;
    FreeTable();
    hashSize_ = buckets;
    if (bAllocNow) table_.assign(hashSize_, nullptr);
  }

  bool Lookup(void* key, void*& rValue) const {
    const Node* n = Find(key);
    if (n == nullptr) return false;
    rValue = n->value;
    return true;
  }

  // Replaces the value of a key that is present.
  void SetAt(void* key, void* value) { Slot(key) = value; }
  void*& operator[](void* key) { return Slot(key); }

  bool RemoveKey(void* key) {
    if (table_.empty()) return false;
    Node** link = &table_[Bucket(key)];
    for (Node* n = *link; n != nullptr; link = &n->next, n = n->next) {
      if (n->key == key) {
        *link = n->next;
        delete n;
        --count_;
        return true;
      }
    }
    return false;
  }

  // Removes every association; the values are not destroyed.
  void RemoveAll() {
    FreeTable();
    count_ = 0;
  }

  POSITION GetStartPosition() const { return count_ == 0 ? nullptr : First(0); }

  void GetNextAssoc(POSITION& rPos, void*& rKey, void*& rValue) const {
    const Node* n = static_cast<const Node*>(rPos);
    rKey = n->key;
    rValue = n->value;
    rPos = n->next != nullptr ? n->next : First(Bucket(n->key) + 1);
  }

 private:
  struct Node {
    Node* next;
    void* key;
    void* value;
  };

  uint32_t Bucket(void* key) const {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key) % hashSize_);
  }

  const Node* Find(void* key) const {
    if (table_.empty()) return nullptr;
    for (const Node* n = table_[Bucket(key)]; n != nullptr; n = n->next) {
      if (n->key == key) return n;
    }
    return nullptr;
  }

  const Node* First(uint32_t bucket) const {
    for (uint32_t b = bucket; b < table_.size(); ++b) {
      if (table_[b] != nullptr) return table_[b];
    }
    return nullptr;
  }

  void*& Slot(void* key) {
    if (table_.empty()) table_.assign(hashSize_, nullptr);
    Node*& head = table_[Bucket(key)];
    for (Node* n = head; n != nullptr; n = n->next) {
      if (n->key == key) return n->value;
    }
    head = new Node{head, key, nullptr};
    ++count_;
    return head->value;
  }

  void FreeTable() {
    for (Node* head : table_) {
      while (head != nullptr) {
        Node* next = head->next;
        delete head;
        head = next;
      }
    }
    table_.clear();
    table_.shrink_to_fit();
  }

  std::vector<Node*> table_;
  uint32_t hashSize_ = kDefaultHashTableSize;
  std::size_t count_ = 0;
};

#endif  // KELVO_CONTAINERS_H_
