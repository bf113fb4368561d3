// Files: opening one under the sharing modes, reading and writing it, its
// attributes; and the fault seam's acting half.
#include "frame/platform/win32/win32.h"

#include "frame/platform/fault_seam.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kelvo {
namespace platform {
namespace win32 {

// ---- Fault seam ------------------------------------------------------------------

// Counts one failable operation; true when it is the one chosen to fail.
bool InjectFault(const char* step) {
  switch (fault::Count(step)) {
    case fault::Outcome::kKill:
      ::TerminateProcess(::GetCurrentProcess(), 9);
      // Reached only if the termination call returns; the caller then sees an ordinary failed
      // step.
      return true;
    case fault::Outcome::kFail:
      return true;
    case fault::Outcome::kProceed:
      break;
  }
  return false;
}

// ---- Files -----------------------------------------------------------------------

namespace {

// Only sharing and lock violations count as busy. A refusal for access rights falls to kOther, so
// a caller can tell a file in use from one it may not open.
FileError ErrorOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return FileError::kNotFound;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return FileError::kBusy;
    default:
      return FileError::kOther;
  }
}

}  // namespace

Win32File::Win32File(UniqueHandle h, const std::string& role)
    : h_(std::move(h)), steps_(role) {}

// Loops until n bytes have arrived or the file ends, so true with *pGot below n means end of file.
// On failure *pGot and pos_ still count the bytes that earlier rounds delivered.
bool Win32File::Read(void* buf, std::size_t n, std::size_t* pGot) {
  *pGot = 0;
  char* out = static_cast<char*>(buf);
  while (n > 0) {
    // ReadFile takes a 32-bit count, so a large request goes in pieces of at most 1 GiB: 2.5 GiB
    // is asked for as 1, 1 and 0.5.
    DWORD chunk = n > (1u << 30) ? (1u << 30) : DWORD(n), got = 0;
    if (!::ReadFile(h_.get(), out, chunk, &got, nullptr)) return false;
    if (got == 0) break;
    out += got;
    n -= got;
    *pGot += got;
    pos_ += got;
  }
  return true;
}

// The fault step is counted once per call, before any byte goes out, however many chunks follow. A
// real failure in a later chunk leaves the earlier ones written and pos_ moved past them.
bool Win32File::Write(const void* buf, std::size_t n) {
  if (InjectFault(steps_.write.c_str())) return false;
  const char* in = static_cast<const char*>(buf);
  while (n > 0) {
    DWORD chunk = n > (1u << 30) ? (1u << 30) : DWORD(n), put = 0;
    // A successful call that wrote nothing counts as failure; otherwise n would never shrink and
    // the loop would not end.
    if (!::WriteFile(h_.get(), in, chunk, &put, nullptr) || put == 0) return false;
    in += put;
    n -= put;
    pos_ += put;
  }
  return true;
}

bool Win32File::Seek(uint64_t pos) {
  // The system's offset is signed: a larger value would turn negative in the cast below.
  if (pos > uint64_t(INT64_MAX)) return false;
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(pos);
  if (!::SetFilePointerEx(h_.get(), at, nullptr, FILE_BEGIN)) return false;
  pos_ = pos;
  return true;
}

bool Win32File::Length(uint64_t* pLength) {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(h_.get(), &size)) return false;
  *pLength = uint64_t(size.QuadPart);
  return true;
}

bool Win32File::SetLength(uint64_t length) {
  if (InjectFault(steps_.truncate.c_str())) return false;
  // SetEndOfFile cuts or extends at the file pointer, so the pointer moves to the new end and then
  // back. The old position is kept even when it lies past that end: at position 100, a cut to 40
  // still leaves the next write starting at 100.
  uint64_t keep = pos_;
  if (!Seek(length) || !::SetEndOfFile(h_.get())) return false;
  return Seek(keep);
}

bool Win32File::Sync() {
  if (InjectFault(steps_.sync.c_str())) return false;
  return ::FlushFileBuffers(h_.get()) != 0;
}

bool RegularFile(HANDLE h) {
  return ::GetFileType(h) == FILE_TYPE_DISK &&
         [&] {
           BY_HANDLE_FILE_INFORMATION info;
           return ::GetFileInformationByHandle(h, &info) &&
                  !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
         }();
}

}  // namespace win32

using namespace win32;

std::unique_ptr<File> OpenFile(const std::string& path, FileMode mode, FileError* pError) {
  SetError(pError, FileError::kNone);
  std::wstring wide;
  if (path.empty() || !Widen(path, &wide)) {
    SetError(pError, path.empty() ? FileError::kNotFound : FileError::kOther);
    return nullptr;
  }
  DWORD access = GENERIC_READ, share = 0, disposition = OPEN_EXISTING;
  switch (mode) {
    case FileMode::kWriteDenyRead:
      // No truncation at the open: a refused open must leave the file alone.
      access = GENERIC_READ | GENERIC_WRITE;
      // Sharing only writes refuses whoever asks to read. As this handle itself reads too, two
      // opens in this mode exclude each other, and an existing reader makes this one fail.
      share = FILE_SHARE_WRITE;
      disposition = OPEN_ALWAYS;
      break;
    case FileMode::kReadDenyWrite:
      // Delete sharing lets a save move its new file over this one.
      share = FILE_SHARE_READ | FILE_SHARE_DELETE;
      break;
    case FileMode::kReadExclusive:
      break;
    case FileMode::kHoldDenyRead:
      share = FILE_SHARE_WRITE;
      break;
  }
  UniqueHandle h(::CreateFileW(wide.c_str(), access, share, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    SetError(pError, ErrorOf(::GetLastError()));
    return nullptr;
  }
  // Device names can open successfully, so the type is checked on the handle, before anything is
  // truncated.
  if (!RegularFile(h.get())) {
    SetError(pError, FileError::kOther);
    return nullptr;
  }
  // The new handle's pointer is at 0, so this empties the file, now that the sharing modes have
  // admitted the open.
  if (mode == FileMode::kWriteDenyRead && !::SetEndOfFile(h.get())) {
    SetError(pError, FileError::kOther);
    return nullptr;
  }
  return std::unique_ptr<File>(new Win32File(std::move(h), "file"));
}

// Compares volume serial and file index, not text, so two spellings or hard links of one file
// match. A path that can't be opened matches nothing, not even itself.
bool SameFile(const std::string& a, const std::string& b) {
  std::wstring wa, wb;
  if (a.empty() || b.empty() || !Widen(a, &wa) || !Widen(b, &wb)) return false;
  auto identify = [](const std::wstring& path, BY_HANDLE_FILE_INFORMATION* pInfo) {
    UniqueHandle h(::CreateFileW(path.c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return h.valid() && ::GetFileInformationByHandle(h.get(), pInfo);
  };
  BY_HANDLE_FILE_INFORMATION ia, ib;
  return identify(wa, &ia) && identify(wb, &ib) &&
         ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

bool PathStamp(const std::string& path, FileStamp* pStamp) {
  std::wstring wide;
  if (path.empty() || !Widen(path, &wide)) return false;
  // No access asked: a look at the file's identity that no sharing mode refuses.
  UniqueHandle h(::CreateFileW(wide.c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  // Backup semantics let a directory open too, so it is turned away here by its attribute. *pStamp
  // is written only after every check has passed.
  if (!h.valid() || ::GetFileType(h.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return false;
  }
  // FILETIME counts 100 ns from 1601; the stamp counts ns from 1970.
  const uint64_t kEpochIn100Ns = 116444736000000000ull;
  const uint64_t written =
      uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime;
  pStamp->device = info.dwVolumeSerialNumber;
  pStamp->inode = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  // The last write time stands in for a change time: one tick after the 1970 epoch gives 100 ns,
  // and anything earlier gives 0.
  pStamp->changeNs = written > kEpochIn100Ns ? (written - kEpochIn100Ns) * 100 : 0;
  pStamp->length = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  return true;
}

bool IsReadOnly(const std::string& path, bool* pReadOnly) {
  std::wstring wide;
  if (path.empty() || !Widen(path, &wide)) return false;
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  *pReadOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  return true;
}

bool SetReadOnly(const std::string& path, bool readOnly) {
  std::wstring wide;
  if (path.empty() || !Widen(path, &wide)) return false;
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  attributes &= kSettableAttributes;
  attributes = readOnly ? (attributes | FILE_ATTRIBUTE_READONLY)
                        : (attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
  // Clearing read-only on a file with no other settable bit leaves 0; FILE_ATTRIBUTE_NORMAL is the
  // value that says no attributes are set.
  return ::SetFileAttributesW(wide.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL) != 0;
}

}  // namespace platform
}  // namespace kelvo
