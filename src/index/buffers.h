// Blocks of plain values in malloc'd memory, as the indexes keep their
// buffers: realloc can grow a large block without copying it, and every
// size is checked for overflow before it is asked for.
#ifndef KELVO_INDEX_BUFFERS_H_
#define KELVO_INDEX_BUFFERS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

namespace kelvo {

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

namespace keys {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Buffer = std::unique_ptr<T, FreeDeleter>;

// count * width + extra in *pBytes; false when that overflows 64 bits or a
// size_t.
inline bool ArrayBytes(uint64_t count, uint64_t width, uint64_t extra, std::size_t* pBytes) {
  const uint64_t bytes = count * width;
  if (width != 0 && bytes / width != count) return false;
  if (bytes + extra < bytes) return false;
  if (static_cast<std::size_t>(bytes + extra) != bytes + extra) return false;
  *pBytes = static_cast<std::size_t>(bytes + extra);
  return true;
}

// count * width + extra bytes, or null when that overflows or memory runs
// out.
template <class T>
T* AllocateArray(uint64_t count, uint64_t width, uint64_t extra = 0) {
  std::size_t bytes;
  return ArrayBytes(count, width, extra, &bytes) ? static_cast<T*>(std::malloc(bytes)) : nullptr;
}

// The same, zeroed.
template <class T>
T* AllocateZeroed(uint64_t count, uint64_t width, uint64_t extra = 0) {
  std::size_t bytes;
  return ArrayBytes(count, width, extra, &bytes) ? static_cast<T*>(std::calloc(bytes, 1)) : nullptr;
}

// Grows *p to at least `bytes`, keeping its content. On failure *p is left
// as it was.
template <class T>
bool GrowBytes(T** p, uint64_t* pSize, uint64_t bytes) {
  if (bytes <= *pSize) return true;
  if (static_cast<std::size_t>(bytes) != bytes) return false;
  void* q = std::realloc(*p, static_cast<std::size_t>(bytes));
  if (q == nullptr) return false;
  *p = static_cast<T*>(q);
  *pSize = bytes;
  return true;
}

// Room for `total` entries; grows geometrically so that entries merged a
// few at a time cost amortised constant copying. No index holds more than
// 2^32 - 1 entries, which also keeps capacity * width within 64 bits.
inline uint64_t NewCapacity(uint64_t capacity, uint64_t total) {
  const uint64_t most = std::numeric_limits<uint32_t>::max();
  return std::max(total, std::min(most, capacity + capacity / 2));
}

}  // namespace keys
}  // namespace kelvo

#endif  // KELVO_INDEX_BUFFERS_H_
