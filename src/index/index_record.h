// The index record as the database file holds it: a 64-byte tag field,
// count (u32), key size (u32), then count key slots and count handles
// (u32), integers little-endian; and the checks a loaded record must pass
// before anything is allocated for it.
#ifndef KELVO_INDEX_INDEX_RECORD_H_
#define KELVO_INDEX_INDEX_RECORD_H_

#include <cstddef>
#include <cstdint>

#include "frame/streams.h"

namespace kelvo {
namespace keys {

const std::size_t kTagFieldSize = 64;
const std::size_t kHeaderSize = kTagFieldSize + 8;

inline uint64_t RecordSize(uint32_t count, uint32_t keySize) {
  return kHeaderSize + uint64_t(count) * (uint64_t(keySize) + 4);
}

// The u32 arrays are kept in host order so that searches compare plain
// integers; the file holds them little-endian.
bool WriteWords(CStream* file, const uint32_t* words, std::size_t n);
bool ReadWords(CStream* file, uint32_t* words, std::size_t n);

bool WriteHeader(CStream* file, const char* tag, uint32_t count,
                 uint32_t keySize);
// Reads the 72-byte header; false (with the file after what was read) on a
// short stream, a tag other than `tag`, or a count or key size of 0.
bool ReadHeader(CStream* file, const char* tag, uint32_t* pCount,
                uint32_t* pKeySize);

// Whether count slots of keySize bytes and count handles fit in what is
// left of the file.
bool BodyFits(const CStream* file, uint32_t count, uint32_t keySize);
// Whether every one of count slots of keySize bytes holds a zero byte.
bool SlotsTerminated(const char* keys, uint32_t count, uint32_t keySize);

// A load reads its keys in pieces of about this many bytes and checks each
// while it is still in the processor's cache, rather than in a second pass
// that fetches them from memory again.
const uint64_t kReadPiece = 64 * 1024;

}  // namespace keys
}  // namespace kelvo

#endif  // KELVO_INDEX_INDEX_RECORD_H_
