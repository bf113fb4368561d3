// What the Windows rooms of the platform layer share. Only the files of
// this folder include it; the rest of the library sees frame/platform.h
// alone.
//
// The platform layer on Windows: named file mappings, CreateFile sharing
// modes, file attributes and a replacement by rename.
#ifndef KELVO_FRAME_PLATFORM_WIN32_WIN32_H_
#define KELVO_FRAME_PLATFORM_WIN32_WIN32_H_

#include "frame/platform/common.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace kelvo {
namespace platform {
namespace win32 {

// ---- Handles and names -----------------------------------------------------------

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = other.h_;
      other.h_ = nullptr;
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  void Reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Paths are UTF-8; a path that is not, or holds a zero byte, names nothing.
inline bool Widen(const std::string& text, std::wstring* pWide) {
  pWide->clear();
  if (text.empty()) return true;
  if (text.size() > 32767 || std::memchr(text.data(), 0, text.size())) return false;
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()),
                                nullptr, 0);
  if (n <= 0) return false;
  pWide->resize(std::size_t(n));
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()),
                               &(*pWide)[0], n) == n;
}

// ---- files.cc: files and their attributes, the fault seam's acting half -------

bool InjectFault(const char* step);

// Bits that SetFileAttributes may set; the rest describe the file.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE;

class Win32File final : public File {
 public:
  // `role` names the file's failable operations for the fault seam.
  Win32File(UniqueHandle h, const std::string& role);

  bool Read(void* buf, std::size_t n, std::size_t* pGot) override;
  bool Write(const void* buf, std::size_t n) override;
  bool Seek(uint64_t pos) override;
  uint64_t Position() const override { return pos_; }
  bool Length(uint64_t* pLength) override;
  bool SetLength(uint64_t length) override;
  bool Sync() override;
  bool Stamp(FileStamp*) override { return false; }

  HANDLE handle() const { return h_.get(); }
  void Close() { h_.Reset(); }

 private:
  UniqueHandle h_;
  FileSteps steps_;
  uint64_t pos_ = 0;
};

// A handle on a regular file (not a directory or a device).
bool RegularFile(HANDLE h);

// ---- processes.cc ------------------------------------------------------------

// Alive, or not certainly ended: a process we may not open counts as alive.
bool ProcessAliveById(uint32_t id);

}  // namespace win32
}  // namespace platform
}  // namespace kelvo

#endif  // KELVO_FRAME_PLATFORM_WIN32_WIN32_H_
