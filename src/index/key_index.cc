#include "index/key_index.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numeric>

namespace kelvo {

const char CMapNameToHandle::kTag[] = "<CMapNameToHandle designed by QMR>";
const char CMapIDToHandle::kTag[] = "<CMapIDToHandle designed by QMR>";

namespace {

// Index record: 64-byte tag field, count (u32), key size (u32), then
// count key slots and count handles (u32). Integers little-endian.
const std::size_t kTagFieldSize = 64;
const std::size_t kHeaderSize = kTagFieldSize + 8;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Buffer = std::unique_ptr<T, FreeDeleter>;

template <class T>
T* AllocateArray(uint64_t count, uint64_t width) {
  const uint64_t bytes = count * width;
  if (width != 0 && bytes / width != count) return nullptr;
  if (static_cast<std::size_t>(bytes) != bytes) return nullptr;
  return static_cast<T*>(std::malloc(static_cast<std::size_t>(bytes)));
}

// Grows *p to count * width bytes, keeping its content. On failure *p is
// left as it was.
template <class T>
bool GrowArray(T** p, uint64_t count, uint64_t width) {
  const uint64_t bytes = count * width;
  if (width != 0 && bytes / width != count) return false;
  if (static_cast<std::size_t>(bytes) != bytes) return false;
  void* q = std::realloc(*p, static_cast<std::size_t>(bytes));
  if (q == nullptr) return false;
  *p = static_cast<T*>(q);
  return true;
}

uint64_t RecordSize(uint32_t count, uint32_t keySize) {
  return kHeaderSize + uint64_t(count) * (uint64_t(keySize) + 4);
}

bool HostIsLittleEndian() {
  const uint32_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// The u32 arrays are kept in host order so that searches compare plain
// integers; the file holds them little-endian.
bool WriteWords(CStream* file, const uint32_t* words, std::size_t n) {
  if (HostIsLittleEndian()) return file->Write(words, uint64_t(n) * 4);
  uint8_t chunk[4096];
  while (n > 0) {
    const std::size_t m = std::min<std::size_t>(n, sizeof chunk / 4);
    for (std::size_t i = 0; i < m; ++i) StoreU32(chunk + 4 * i, words[i]);
    if (!file->Write(chunk, 4 * m)) return false;
    words += m;
    n -= m;
  }
  return true;
}

bool ReadWords(CStream* file, uint32_t* words, std::size_t n) {
  if (file->Read(words, uint64_t(n) * 4) != uint64_t(n) * 4) return false;
  if (!HostIsLittleEndian()) {
    for (std::size_t i = 0; i < n; ++i) words[i] = LoadU32(&words[i]);
  }
  return true;
}

bool WriteHeader(CStream* file, const char* tag, uint32_t count,
                 uint32_t keySize) {
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, tag, std::strlen(tag) + 1);
  StoreU32(header + kTagFieldSize, count);
  StoreU32(header + kTagFieldSize + 4, keySize);
  return file->Write(header, sizeof header);
}

// Reads the 72-byte header; false (with the file after what was read) on a
// short stream, a tag other than `tag`, or a count or key size of 0.
bool ReadHeader(CStream* file, const char* tag, uint32_t* pCount,
                uint32_t* pKeySize) {
  uint8_t field[kTagFieldSize] = {};
  if (file->Read(field, sizeof field) != sizeof field) return false;
  // As zero-terminated strings: whatever follows the field's zero is free.
  if (std::memcmp(field, tag, std::strlen(tag) + 1) != 0) return false;
  uint8_t sizes[8];
  if (file->Read(sizes, sizeof sizes) != sizeof sizes) return false;
  *pCount = LoadU32(sizes);
  *pKeySize = LoadU32(sizes + 4);
  return *pCount != 0 && *pKeySize != 0;
}

// Checked before anything is allocated, so that a crafted count or key size
// cannot make the loader ask for more memory than the file could fill.
bool BodyFits(const CStream* file, uint32_t count, uint32_t keySize) {
  const uint64_t pos = file->GetPosition();
  const uint64_t length = file->GetLength();
  const uint64_t left = length > pos ? length - pos : 0;
  const uint64_t keyBytes = uint64_t(count) * keySize;  // < 2^64
  const uint64_t handleBytes = uint64_t(count) * 4;
  return keyBytes <= left && handleBytes <= left - keyBytes;
}

bool SlotsTerminated(const char* keys, uint32_t count, uint32_t keySize) {
  for (uint64_t i = 0; i < count; ++i) {
    if (std::memchr(keys + i * keySize, 0, keySize) == nullptr) return false;
  }
  return true;
}

inline unsigned FoldByte(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
}

bool NameLess(const std::string& a, const std::string& b) {
  return CompareNameKey(a.c_str(), b.c_str(), b.size() + 1) < 0;
}

// Moves slot `from` of width `oldWidth` to slot `to` of width `newWidth`
// (to >= from, newWidth >= oldWidth), zero-filling the wider slot.
void MoveSlot(char* keys, std::size_t from, std::size_t oldWidth,
              std::size_t to, std::size_t newWidth) {
  char* dst = keys + to * newWidth;
  std::memmove(dst, keys + from * oldWidth, oldWidth);
  std::memset(dst + oldWidth, 0, newWidth - oldWidth);
}

}  // namespace

int CompareNameKey(const char* a, const char* b, std::size_t widthB) {
  for (std::size_t i = 0;; ++i) {
    const unsigned ca = FoldByte(a[i]);
    const unsigned cb = i < widthB ? FoldByte(b[i]) : 0;
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

// ---- CMapNameToHandle --------------------------------------------------------

CMapNameToHandle::CMapNameToHandle() = default;

CMapNameToHandle::~CMapNameToHandle() {
  std::free(m_pSortedKeys);
  std::free(m_pSortedHandles);
}

int CMapNameToHandle::Add(const char* key, RecordHandle handle) {
  if (key == nullptr || m_nCount == std::numeric_limits<uint32_t>::max()) {
    return 0;
  }
  const std::size_t length = std::strlen(key);
  if (length >= std::numeric_limits<uint32_t>::max()) return 0;
  std::vector<std::string>& keys = m_pending.m_keys;
  std::vector<uint32_t>& handles = m_pending.m_handles;
  try {
    handles.push_back(handle);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  try {
    keys.emplace_back(key, length);
  } catch (const std::bad_alloc&) {
    handles.pop_back();
    return 0;
  }
  ++m_nCount;
  m_nKeySize = std::max(m_nKeySize, static_cast<uint32_t>(length + 1));
  return 1;
}

int CMapNameToHandle::Sort() {
  if (m_nCount == 0) return 0;
  std::vector<std::string>& keys = m_pending.m_keys;
  std::vector<uint32_t>& handles = m_pending.m_handles;
  const std::size_t tail = keys.size();
  if (tail == 0) return 1;

  std::vector<uint32_t> order;
  try {
    order.resize(tail);
    std::iota(order.begin(), order.end(), 0u);
    // Stable, so that equal keys keep their order of addition.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      return NameLess(keys[x], keys[y]);
    });
  } catch (const std::bad_alloc&) {
    return 0;
  }

  const std::size_t total = std::size_t(m_nSorted) + tail;
  const std::size_t width = m_nKeySize;
  const std::size_t oldWidth = m_nSlotSize;
  // Growing keeps the content, so a failure here leaves a valid index.
  if (!GrowArray(&m_pSortedKeys, total, width) ||
      !GrowArray(&m_pSortedHandles, total, 4)) {
    return 0;
  }
  char* slots = m_pSortedKeys;
  uint32_t* slotHandles = m_pSortedHandles;

  // Merge from the back: every slot lands at or after where it was, so
  // nothing is overwritten before it has been moved, even when the slots
  // widen. Ties go to the tail, which was added later.
  std::size_t i = m_nSorted;
  std::size_t j = tail;
  while (j > 0) {
    const std::size_t to = i + j - 1;
    const std::string& key = keys[order[j - 1]];
    if (i > 0 && CompareNameKey(key.c_str(), slots + (i - 1) * oldWidth,
                                oldWidth) < 0) {
      --i;
      MoveSlot(slots, i, oldWidth, to, width);
      slotHandles[to] = slotHandles[i];
    } else {
      char* slot = slots + to * width;
      std::memcpy(slot, key.c_str(), key.size() + 1);
      std::memset(slot + key.size() + 1, 0, width - key.size() - 1);
      slotHandles[to] = handles[order[j - 1]];
      --j;
    }
  }
  if (width != oldWidth) {
    while (i > 0) {
      --i;
      MoveSlot(slots, i, oldWidth, i, width);
    }
  }

  m_nSorted = static_cast<uint32_t>(total);
  m_nSlotSize = static_cast<uint32_t>(width);
  std::vector<std::string>().swap(keys);
  std::vector<uint32_t>().swap(handles);
  return 1;
}

int CMapNameToHandle::Lookup(const char* key, RecordHandle* pHandle) {
  RecordHandle found = 0;
  int result = 0;
  if (key != nullptr && Sort()) {
    const std::size_t width = m_nSlotSize;
    std::size_t lo = 0;
    std::size_t hi = m_nSorted;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (CompareNameKey(key, m_pSortedKeys + mid * width, width) > 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < m_nSorted &&
        CompareNameKey(key, m_pSortedKeys + lo * width, width) == 0) {
      found = m_pSortedHandles[lo];
      result = 1;
    }
  }
  if (pHandle != nullptr) *pHandle = found;
  return result;
}

int CMapNameToHandle::Reset() {
  if (!IsSorted()) return 0;
  std::free(m_pSortedKeys);
  std::free(m_pSortedHandles);
  m_pSortedKeys = nullptr;
  m_pSortedHandles = nullptr;
  m_nCount = m_nKeySize = m_nSorted = m_nSlotSize = 0;
  return 1;
}

int CMapNameToHandle::Serialize(CArchive& ar) {
  CStream* file = ar.GetFile();
  if (file == nullptr) return 0;
  try {
    return ar.IsStoring() ? Store(file) : Load(file);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int CMapNameToHandle::Store(CStream* file) {
  const uint64_t start = file->GetPosition();
  if (!Sort()) return 0;
  const bool written =
      WriteHeader(file, kTag, m_nSorted, m_nSlotSize) &&
      file->Write(m_pSortedKeys, uint64_t(m_nSorted) * m_nSlotSize) &&
      WriteWords(file, m_pSortedHandles, m_nSorted);
  return written && file->GetPosition() - start ==
                        RecordSize(m_nSorted, m_nSlotSize);
}

int CMapNameToHandle::Load(CStream* file) {
  const uint64_t start = file->GetPosition();
  uint32_t count = 0;
  uint32_t keySize = 0;
  if (!ReadHeader(file, kTag, &count, &keySize)) return 0;
  if (!BodyFits(file, count, keySize)) return 0;

  const uint64_t keyBytes = uint64_t(count) * keySize;
  Buffer<char> keys(AllocateArray<char>(count, keySize));
  if (!keys || file->Read(keys.get(), keyBytes) != keyBytes) return 0;
  // A slot without a zero would let a comparison run past the buffer.
  if (!SlotsTerminated(keys.get(), count, keySize)) {
    static_cast<void>(file->Seek(start + kHeaderSize));
    return 0;
  }
  Buffer<uint32_t> handles(AllocateArray<uint32_t>(count, 4));
  if (!handles || !ReadWords(file, handles.get(), count)) return 0;
  if (file->GetPosition() - start != RecordSize(count, keySize)) return 0;

  std::free(m_pSortedKeys);
  std::free(m_pSortedHandles);
  m_pSortedKeys = keys.release();
  m_pSortedHandles = handles.release();
  std::vector<std::string>().swap(m_pending.m_keys);
  std::vector<uint32_t>().swap(m_pending.m_handles);
  m_nCount = m_nSorted = count;
  m_nKeySize = m_nSlotSize = keySize;
  return 1;
}

// ---- CMapIDToHandle ----------------------------------------------------------

CMapIDToHandle::CMapIDToHandle() = default;

CMapIDToHandle::~CMapIDToHandle() {
  std::free(m_pSortedKeys);
  std::free(m_pSortedHandles);
}

int CMapIDToHandle::Add(uint32_t key, RecordHandle handle) {
  if (m_nCount == std::numeric_limits<uint32_t>::max()) return 0;
  std::vector<uint32_t>& keys = m_pending.m_idKeys;
  std::vector<uint32_t>& handles = m_pending.m_handles;
  try {
    handles.push_back(handle);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  try {
    keys.push_back(key);
  } catch (const std::bad_alloc&) {
    handles.pop_back();
    return 0;
  }
  ++m_nCount;
  m_nKeySize = 4;
  return 1;
}

int CMapIDToHandle::Sort() {
  if (m_nCount == 0) return 0;
  std::vector<uint32_t>& keys = m_pending.m_idKeys;
  std::vector<uint32_t>& handles = m_pending.m_handles;
  const std::size_t tail = keys.size();
  if (tail == 0) return 1;

  std::vector<uint32_t> order;
  try {
    order.resize(tail);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      return keys[x] < keys[y];
    });
  } catch (const std::bad_alloc&) {
    return 0;
  }

  const std::size_t total = std::size_t(m_nSorted) + tail;
  if (!GrowArray(&m_pSortedKeys, total, 4) ||
      !GrowArray(&m_pSortedHandles, total, 4)) {
    return 0;
  }
  // Merge from the back, ties to the tail (see CMapNameToHandle::Sort).
  std::size_t i = m_nSorted;
  std::size_t j = tail;
  while (j > 0) {
    const std::size_t to = i + j - 1;
    const uint32_t key = keys[order[j - 1]];
    if (i > 0 && key < m_pSortedKeys[i - 1]) {
      --i;
      m_pSortedKeys[to] = m_pSortedKeys[i];
      m_pSortedHandles[to] = m_pSortedHandles[i];
    } else {
      m_pSortedKeys[to] = key;
      m_pSortedHandles[to] = handles[order[j - 1]];
      --j;
    }
  }

  m_nSorted = static_cast<uint32_t>(total);
  std::vector<uint32_t>().swap(keys);
  std::vector<uint32_t>().swap(handles);
  return 1;
}

int CMapIDToHandle::Lookup(uint32_t key, RecordHandle* pHandle) {
  RecordHandle found = 0;
  int result = 0;
  if (Sort()) {
    const uint32_t* begin = m_pSortedKeys;
    const uint32_t* end = begin + m_nSorted;
    const uint32_t* at = std::lower_bound(begin, end, key);
    if (at != end && *at == key) {
      found = m_pSortedHandles[at - begin];
      result = 1;
    }
  }
  if (pHandle != nullptr) *pHandle = found;
  return result;
}

int CMapIDToHandle::Reset() {
  if (!IsSorted()) return 0;
  std::free(m_pSortedKeys);
  std::free(m_pSortedHandles);
  m_pSortedKeys = nullptr;
  m_pSortedHandles = nullptr;
  m_nCount = m_nKeySize = m_nSorted = 0;
  return 1;
}

int CMapIDToHandle::Serialize(CArchive& ar) {
  CStream* file = ar.GetFile();
  if (file == nullptr) return 0;
  try {
    return ar.IsStoring() ? Store(file) : Load(file);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int CMapIDToHandle::Store(CStream* file) {
  const uint64_t start = file->GetPosition();
  if (!Sort()) return 0;
  const bool written = WriteHeader(file, kTag, m_nSorted, 4) &&
                       WriteWords(file, m_pSortedKeys, m_nSorted) &&
                       WriteWords(file, m_pSortedHandles, m_nSorted);
  return written && file->GetPosition() - start == RecordSize(m_nSorted, 4);
}

int CMapIDToHandle::Load(CStream* file) {
  const uint64_t start = file->GetPosition();
  uint32_t count = 0;
  uint32_t keySize = 0;
  if (!ReadHeader(file, kTag, &count, &keySize)) return 0;
  // The key buffer and the search use 4-byte elements; another width would
  // leave the rest of the record misread.
  if (keySize != 4 || !BodyFits(file, count, keySize)) return 0;

  Buffer<uint32_t> keys(AllocateArray<uint32_t>(count, 4));
  if (!keys || !ReadWords(file, keys.get(), count)) return 0;
  Buffer<uint32_t> handles(AllocateArray<uint32_t>(count, 4));
  if (!handles || !ReadWords(file, handles.get(), count)) return 0;
  if (file->GetPosition() - start != RecordSize(count, keySize)) return 0;

  std::free(m_pSortedKeys);
  std::free(m_pSortedHandles);
  m_pSortedKeys = keys.release();
  m_pSortedHandles = handles.release();
  std::vector<uint32_t>().swap(m_pending.m_idKeys);
  std::vector<uint32_t>().swap(m_pending.m_handles);
  m_nCount = m_nSorted = count;
  m_nKeySize = keySize;
  return 1;
}

}  // namespace kelvo
