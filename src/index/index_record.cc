#include "index/index_record.h"

#include <algorithm>
#include <cstring>

namespace kelvo {
namespace keys {

namespace {

bool HostIsLittleEndian() {
  const uint32_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

}  // namespace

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
  // Saves pad each slot with zeros to its end, so the last bytes of a run
  // of slots, taken together without a branch, settle almost every run;
  // only a run with one that is not zero is searched slot by slot.
  const uint64_t kRun = 64;
  for (uint64_t first = 0; first < count; first += kRun) {
    const uint64_t end = std::min<uint64_t>(count, first + kRun);
    unsigned char lastBytes = 0;
    for (uint64_t i = first; i < end; ++i) lastBytes |= keys[i * keySize + keySize - 1];
    if (lastBytes == 0) continue;
    for (uint64_t i = first; i < end; ++i) {
      if (std::memchr(keys + i * keySize, 0, keySize) == nullptr) return false;
    }
  }
  return true;
}

}  // namespace keys
}  // namespace kelvo
