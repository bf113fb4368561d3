/*
 * Implements the memory stream and the file stream behind one seekable interface. The memory
 * stream keeps a heap buffer in which bytes up to the length are content and the rest is spare
 * room; a write reserves space first and changes content only once that succeeds. The file stream
 * forwards to a platform file and, until an open succeeds, reads nothing and refuses writes.
 */
#include "frame/streams.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace kelvo {

CMemFile::CMemFile(uint32_t growBytes) : growBytes_(growBytes ? growBytes : 1024) {}

CMemFile::~CMemFile() { std::free(buffer_); }

bool CMemFile::Reserve(uint64_t length) {
  if (length <= capacity_) return true;
  // Stopping at half the size range leaves headroom for the growth and rounding below.
  if (length > std::numeric_limits<std::size_t>::max() / 2) return false;
  // Small streams grow in powers of two up to the increment, since a
  // database may hold thousands of tiny ones; larger ones in whole multiples
  // of it, but never less than half again the current size, so that a
  // stream of hundreds of megabytes is not copied once per increment.
  uint64_t want = std::max<uint64_t>(length, capacity_ + capacity_ / 2);
  // With an increment of 1024, an empty stream asked for 100 bytes gets 128; a full 1024 asked for
  // 1100 wants 1536 and gets 2048.
  if (want < growBytes_) {
    uint64_t p2 = 64;
    while (p2 < want) p2 *= 2;
    want = std::min<uint64_t>(p2, growBytes_);
  } else {
    want = (want + growBytes_ - 1) / growBytes_ * growBytes_;
  }
  void* p = std::realloc(buffer_, want);
  // A failed realloc leaves the old block valid, so the stream keeps its content and capacity.
  if (p == nullptr) return false;
  buffer_ = static_cast<uint8_t*>(p);
  capacity_ = want;
  return true;
}

uint64_t CMemFile::Read(void* buf, uint64_t n) {
  // A seek may have gone past the end, where the subtraction below would wrap.
  if (position_ >= length_) return 0;
  uint64_t avail = length_ - position_;
  if (n > avail) n = avail;
  std::memcpy(buf, buffer_ + position_, n);
  position_ += n;
  return n;
}

bool CMemFile::Write(const void* buf, uint64_t n) {
  if (n == 0) return true;
  uint64_t end = uint64_t(position_) + n;
  if (end < n || !Reserve(end)) return false;
  // Fresh storage holds arbitrary bytes: with length 10 and position 20, bytes 10 to 19 are
  // cleared here.
  if (position_ > length_) std::memset(buffer_ + length_, 0, position_ - length_);
  std::memcpy(buffer_ + position_, buf, n);
  position_ = end;
  if (end > length_) length_ = end;
  return true;
}

bool CMemFile::Seek(uint64_t pos) {
  if (pos > std::numeric_limits<std::size_t>::max() / 2) return false;
  position_ = pos;
  return true;
}

bool CFile::Open(const std::string& path, uint32_t flags, platform::FileError* pError) {
  platform::FileMode mode;
  // Flags are matched as whole values, not as separate bits.
  switch (flags) {
    case modeCreateWriteDenyRead: mode = platform::FileMode::kWriteDenyRead; break;
    case modeReadDenyWrite: mode = platform::FileMode::kReadDenyWrite; break;
    case modeReadExclusive: mode = platform::FileMode::kReadExclusive; break;
    default:
      if (pError) *pError = platform::FileError::kOther;
      return false;
  }
  // A file already open here is closed only after the new open was tried, even if that failed.
  file_ = platform::OpenFile(path, mode, pError);
  return file_ != nullptr;
}

uint64_t CFile::Read(void* buf, uint64_t n) {
  if (!file_) return 0;
  uint64_t total = 0;
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (total < n) {
    std::size_t got = 0;
    // A failing call ends the loop and none of its bytes are counted.
    if (!file_->Read(p + total, n - total, &got) || got == 0) break;
    total += got;
  }
  return total;
}

bool CFile::Write(const void* buf, uint64_t n) { return file_ && file_->Write(buf, n); }
bool CFile::Seek(uint64_t pos) { return file_ && file_->Seek(pos); }
uint64_t CFile::GetPosition() const { return file_ ? file_->Position() : 0; }
// Zero can also mean that no file is open or the query failed.
uint64_t CFile::GetLength() const {
  uint64_t len = 0;
  if (!file_ || !file_->Length(&len)) return 0;
  return len;
}
bool CFile::SetLength(uint64_t length) { return file_ && file_->SetLength(length); }
bool CFile::Flush() { return file_ && file_->Sync(); }

}  // namespace kelvo
