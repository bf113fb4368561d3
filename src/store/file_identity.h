// What tells two database files apart when they share a name and a save
// second: a 64-bit hash of what an open reads from the file, everything
// but the group table's blocks (which a process attaching to a record area
// never reads: the area holds them). Equal files, copies at other paths
// included, hash alike; files that differ in a byte an open reads hash
// apart (CIdentityHash says how surely).
#ifndef KELVO_STORE_FILE_IDENTITY_H_
#define KELVO_STORE_FILE_IDENTITY_H_

#include <cstddef>
#include <cstdint>

#include "frame/streams.h"

namespace kelvo {

// A streaming hash: the same bytes give the same value however they are
// split between calls to Add. Three lanes of CRC-32C over the bytes in
// 24-byte stripes, then mixed with the length: a difference of a few bytes
// changes the value always, any other but for a chance of about 2^-32 per
// lane it touches.
class CIdentityHash {
 public:
  static constexpr std::size_t kStripe = 24;
  void Add(const void* data, std::size_t n);
  void AddU64(uint64_t v);
  uint64_t Value() const;

 private:
  uint32_t m_lanes[3] = {0xFFFFFFFFu, 0x9E3779B9u, 0x7F4A7C15u};
  uint8_t m_pending[kStripe] = {};
  std::size_t m_nPending = 0;
  uint64_t m_total = 0;
};

// What stands for a file's content while its stamp does not move: a hash
// of the stamp, never 0.
uint64_t StampKey(const platform::FileStamp& stamp);

// How far a file's change time must lie behind the clock for its stamp to
// stand for its content. File systems that keep change times to the second
// or two (ext3, HFS+, FAT) leave a change made in the same second or two
// with the change time the file had; the clock's own tick is far finer.
const uint64_t kStampSettleNs = 2000000000;

// A file read through the hash: every byte read is added, in order (with
// no hash, the bytes pass through). Reads go to the file in pieces that
// stay in the processor's cache until they are hashed, so that hashing
// costs no second trip to memory.
class CHashingStream final : public CStream {
 public:
  CHashingStream(CFile& file, CIdentityHash* hash) : m_file(file), m_hash(hash) {}
  uint64_t Read(void* buf, uint64_t n) override;
  bool Write(const void*, uint64_t) override { return false; }
  bool Seek(uint64_t pos) override { return m_file.Seek(pos); }
  uint64_t GetPosition() const override { return m_file.GetPosition(); }
  uint64_t GetLength() const override { return m_file.GetLength(); }
  bool ReadAt(uint64_t pos, void* buf, uint64_t n) { return Seek(pos) && Read(buf, n) == n; }
  // Reads n bytes at `pos` into the hash only.
  bool Skim(uint64_t pos, uint64_t n);

 private:
  CFile& m_file;
  CIdentityHash* m_hash;
};

}  // namespace kelvo

#endif  // KELVO_STORE_FILE_IDENTITY_H_
