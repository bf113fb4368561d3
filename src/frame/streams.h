// Byte streams: growable memory streams, files with sharing modes, and the
// archive that tells an index whether it is being stored or loaded.
#ifndef KELVO_FRAME_STREAMS_H_
#define KELVO_FRAME_STREAMS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "frame/platform.h"

namespace kelvo {

// Little-endian integer access at any alignment. Every integer the library
// keeps in memory images, files and shared sections goes through these.
inline uint32_t LoadU32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
         uint32_t(b[3]) << 24;
}
inline void StoreU32(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
  b[2] = uint8_t(v >> 16);
  b[3] = uint8_t(v >> 24);
}

// Length of a zero-terminated string, or more than `limit` when it is
// longer; reads at most limit + 1 bytes.
inline std::size_t BoundedLength(const char* s, std::size_t limit) {
  const void* z = std::memchr(s, 0, limit + 1);
  return z ? static_cast<const char*>(z) - s : limit + 1;
}

// A seekable byte stream.
class CStream {
 public:
  virtual ~CStream() = default;
  // Returns the number of bytes delivered: fewer at the end or on an error.
  virtual uint64_t Read(void* buf, uint64_t n) = 0;
  virtual bool Write(const void* buf, uint64_t n) = 0;
  virtual bool Seek(uint64_t pos) = 0;
  virtual uint64_t GetPosition() const = 0;
  virtual uint64_t GetLength() const = 0;
};

// A growable in-memory stream. Its storage grows in whole multiples of the
// grow increment given at construction.
class CMemFile final : public CStream {
 public:
  explicit CMemFile(uint32_t growBytes = 1024);
  ~CMemFile() override;
  CMemFile(const CMemFile&) = delete;
  CMemFile& operator=(const CMemFile&) = delete;

  uint64_t Read(void* buf, uint64_t n) override;
  // Writing past the end extends the stream; false when memory runs out.
  bool Write(const void* buf, uint64_t n) override;
  // Positions beyond the end are allowed; a later write fills the gap with
  // zero bytes.
  bool Seek(uint64_t pos) override;
  uint64_t GetPosition() const override { return position_; }
  uint64_t GetLength() const override { return length_; }
  void SeekToEnd() { position_ = length_; }
  void Flush() {}

  // Direct access to the stream's bytes; valid until the next write.
  uint8_t* data() { return buffer_; }
  const uint8_t* data() const { return buffer_; }
  std::size_t capacity() const { return capacity_; }
  // Makes room for `length` bytes, so that writes up to it cannot fail.
  bool Reserve(uint64_t length);

 private:

  uint8_t* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
  std::size_t position_ = 0;
  uint32_t growBytes_;
};

// A file opened with one of the library's sharing modes.
class CFile final : public CStream {
 public:
  static constexpr uint32_t modeCreateWriteDenyRead = 0x1031;
  static constexpr uint32_t modeReadDenyWrite = 0x20;
  static constexpr uint32_t modeReadExclusive = 0;

  CFile() = default;
  // False when the file cannot be opened in that mode (or the flags are not
  // one of the three above).
  bool Open(const std::string& path, uint32_t flags,
            platform::FileError* pError = nullptr);
  bool IsOpen() const { return file_ != nullptr; }
  void Close() { file_.reset(); }

  uint64_t Read(void* buf, uint64_t n) override;
  bool Write(const void* buf, uint64_t n) override;
  bool Seek(uint64_t pos) override;
  uint64_t GetPosition() const override;
  uint64_t GetLength() const override;
  bool SetLength(uint64_t length);
  bool Flush();
  bool Stamp(platform::FileStamp* pStamp) { return file_ && file_->Stamp(pStamp); }

  // Reads exactly n bytes at `pos`.
  bool ReadAt(uint64_t pos, void* buf, uint64_t n) {
    return Seek(pos) && Read(buf, n) == n;
  }

 private:
  std::unique_ptr<platform::File> file_;
};

// Direction and file for an index's Serialize. Bytes go straight to the file.
class CArchive {
 public:
  enum Mode { store = 0, load = 1 };
  CArchive(CStream* file, Mode mode) : file_(file), mode_(mode) {}
  bool IsStoring() const { return mode_ == store; }
  bool IsLoading() const { return mode_ == load; }
  CStream* GetFile() const { return file_; }
  void Close() { file_ = nullptr; }

 private:
  CStream* file_;
  Mode mode_;
};

}  // namespace kelvo

#endif  // KELVO_FRAME_STREAMS_H_
