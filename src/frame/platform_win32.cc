// The platform layer on Windows: named file mappings, CreateFile sharing
// modes, file attributes and a replacement by rename.
#include "frame/platform.h"
#include "frame/fault_seam.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace kelvo {
namespace platform {
namespace {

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
bool Widen(const std::string& text, std::wstring* pWide) {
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

std::string Hex(uint64_t v, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(std::size_t(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[std::size_t(i)] = kDigits[v & 15];
  return s;
}

// ---- Fault seam ------------------------------------------------------------------

// Counts one failable operation; true when it is the one chosen to fail.
bool InjectFault(const char* step) {
  switch (fault::Count(step)) {
    case fault::Outcome::kKill:
      ::TerminateProcess(::GetCurrentProcess(), 9);
      return true;
    case fault::Outcome::kFail:
      return true;
    case fault::Outcome::kProceed:
      break;
  }
  return false;
}

// ---- Sections --------------------------------------------------------------------
//
// A section is a pagefile-backed file mapping named in the session's Local
// namespace, with the creating user's default security and handles that no
// child inherits. The system removes it with its last handle, so nothing is
// ever left to sweep. Its first bytes say how big the caller asked it to be;
// the caller's view starts after them.

constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kMaxNameBytes = 200;

std::mutex g_rootMutex;
std::string g_root;  // the test seam's prefix; empty by default

std::string RootPrefix() {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  return g_root;
}

// Bytes outside [A-Za-z0-9._-] are written as %xx, so that no name reaches
// another namespace or aliases another name.
bool ObjectName(const std::string& name, const char* kind, std::wstring* pObject) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  std::string object = "Local\\kelvo-" + RootPrefix() + kind;
  for (unsigned char c : name) {
    if (c == 0) return false;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      object += char(c);
    } else {
      object += '%';
      object += Hex(c, 2);
    }
  }
  return Widen(object, pObject);
}

class Win32SectionView final : public SectionView {
 public:
  Win32SectionView(UniqueHandle mapping, void* view, std::size_t size)
      : mapping_(std::move(mapping)), view_(view), size_(size) {}
  ~Win32SectionView() override { ::UnmapViewOfFile(view_); }
  void* base() const override { return static_cast<char*>(view_) + kHeaderBytes; }
  std::size_t size() const override { return size_; }

 private:
  UniqueHandle mapping_;
  void* view_;
  std::size_t size_;
};

std::unique_ptr<SectionView> MapWhole(UniqueHandle mapping) {
  void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  if (view == nullptr) return nullptr;
  MEMORY_BASIC_INFORMATION info;
  uint64_t size = 0;
  std::memcpy(&size, view, sizeof size);
  if (::VirtualQuery(view, &info, sizeof info) == 0 || info.RegionSize < kHeaderBytes ||
      size > info.RegionSize - kHeaderBytes) {
    ::UnmapViewOfFile(view);
    return nullptr;
  }
  return std::unique_ptr<SectionView>(
      new Win32SectionView(std::move(mapping), view, std::size_t(size)));
}

// Creators and openers of one name take turns through a named mutex, so no
// opener sees a section before its creator has filled it; a filler that dies
// abandons the mutex and its mapping with it.
class CreationLock {
 public:
  explicit CreationLock(const std::wstring& name) {
    mutex_ = UniqueHandle(::CreateMutexW(nullptr, FALSE, name.c_str()));
    if (!mutex_.valid()) return;
    DWORD got = ::WaitForSingleObject(mutex_.get(), kGateWaitMs);
    held_ = got == WAIT_OBJECT_0 || got == WAIT_ABANDONED;
  }
  ~CreationLock() {
    if (held_) ::ReleaseMutex(mutex_.get());
  }
  bool held() const { return held_; }

 private:
  UniqueHandle mutex_;
  bool held_ = false;
};

std::unique_ptr<SectionView> Acquire(const std::string& name, bool create, uint32_t size,
                                     const SectionFill* fill, bool* pCreated) {
  if (pCreated) *pCreated = false;
  std::wstring object, gate;
  if (!ObjectName(name, "s-", &object) || !ObjectName(name, "g-", &gate)) return nullptr;
  if (create && size == 0) return nullptr;
  CreationLock lock(gate);
  if (!lock.held()) return nullptr;
  UniqueHandle mapping(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, object.c_str()));
  if (mapping.valid()) return MapWhole(std::move(mapping));
  if (!create) return nullptr;

  const uint64_t total = uint64_t(size) + kHeaderBytes;
  mapping = UniqueHandle(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                              DWORD(total >> 32), DWORD(total), object.c_str()));
  // Another user's object of that name, or one that appeared without our lock.
  if (!mapping.valid() || ::GetLastError() == ERROR_ALREADY_EXISTS) return nullptr;
  void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  if (view == nullptr) return nullptr;
  const uint64_t recorded = size;
  std::memcpy(view, &recorded, sizeof recorded);
  std::unique_ptr<SectionView> result(new Win32SectionView(std::move(mapping), view, size));
  if (fill && *fill) {
    bool filled = false;
    try {
      filled = (*fill)(result->base(), size);
    } catch (...) {
    }
    // Dropping our only handle removes the section.
    if (!filled) return nullptr;
  }
  if (pCreated) *pCreated = true;
  return result;
}

// ---- Files -----------------------------------------------------------------------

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

void SetError(FileError* pError, FileError error) {
  if (pError) *pError = error;
}

class Win32File final : public File {
 public:
  // `role` names the file's failable operations for the fault seam.
  Win32File(UniqueHandle h, const std::string& role)
      : h_(std::move(h)),
        writeStep_(role + " write"),
        truncateStep_(role + " truncate"),
        syncStep_(role + " sync") {}

  bool Read(void* buf, std::size_t n, std::size_t* pGot) override {
    *pGot = 0;
    char* out = static_cast<char*>(buf);
    while (n > 0) {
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

  bool Write(const void* buf, std::size_t n) override {
    if (InjectFault(writeStep_.c_str())) return false;
    const char* in = static_cast<const char*>(buf);
    while (n > 0) {
      DWORD chunk = n > (1u << 30) ? (1u << 30) : DWORD(n), put = 0;
      if (!::WriteFile(h_.get(), in, chunk, &put, nullptr) || put == 0) return false;
      in += put;
      n -= put;
      pos_ += put;
    }
    return true;
  }

  bool Seek(uint64_t pos) override {
    if (pos > uint64_t(INT64_MAX)) return false;
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(pos);
    if (!::SetFilePointerEx(h_.get(), at, nullptr, FILE_BEGIN)) return false;
    pos_ = pos;
    return true;
  }

  uint64_t Position() const override { return pos_; }

  bool Length(uint64_t* pLength) override {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(h_.get(), &size)) return false;
    *pLength = uint64_t(size.QuadPart);
    return true;
  }

  bool SetLength(uint64_t length) override {
    if (InjectFault(truncateStep_.c_str())) return false;
    uint64_t keep = pos_;
    if (!Seek(length) || !::SetEndOfFile(h_.get())) return false;
    return Seek(keep);
  }

  bool Sync() override {
    if (InjectFault(syncStep_.c_str())) return false;
    return ::FlushFileBuffers(h_.get()) != 0;
  }

  bool Stamp(FileStamp*) override { return false; }

  HANDLE handle() const { return h_.get(); }
  void Close() { h_.Reset(); }

 private:
  UniqueHandle h_;
  std::string writeStep_, truncateStep_, syncStep_;
  uint64_t pos_ = 0;
};

// A handle on a regular file (not a directory or a device).
bool RegularFile(HANDLE h) {
  return ::GetFileType(h) == FILE_TYPE_DISK &&
         [&] {
           BY_HANDLE_FILE_INFORMATION info;
           return ::GetFileInformationByHandle(h, &info) &&
                  !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
         }();
}

// ---- Replacement -----------------------------------------------------------------
//
// The new content is written to a slot beside the target, flushed, given the
// target's attributes with read-only and hidden added, and moved over it with
// write-through; the target's read-only bit is cleared only for that move and
// put back when it fails. A crash leaves the old file or the new one. A
// reader that holds the old file for longer than a second makes the move,
// and so the save, fail.

constexpr DWORD kSavedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
// Bits that SetFileAttributes may set; the rest describe the file.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE;

const char kSlotTag[] = ".kelvo-";
constexpr ULONGLONG kMoveRetryMs = 1000;

// "dir\" and "name" of a path; either separator counts.
void SplitPath(const std::string& path, std::string* pDir, std::string* pName) {
  std::size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos && path.size() >= 2 && path[1] == ':') cut = 1;
  *pDir = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  *pName = cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string SlotPrefix(const std::string& path) {
  std::string dir, name;
  SplitPath(path, &dir, &name);
  return dir + "." + name + kSlotTag;
}

bool ProcessAliveById(uint32_t id);

// The saver's process id, from a slot's name ("<prefix><8 hex>-<8 hex>").
bool SlotOwner(const std::wstring& name, std::size_t prefixLength, uint32_t* pId) {
  if (name.size() != prefixLength + 17 || name[prefixLength + 8] != L'-') return false;
  uint32_t id = 0;
  for (std::size_t i = prefixLength; i < prefixLength + 8; ++i) {
    wchar_t c = name[i];
    int digit = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : -1;
    if (digit < 0) return false;
    id = id << 4 | uint32_t(digit);
  }
  *pId = id;
  return true;
}

// Slots whose saver is gone. A live saver's slot is left alone: between
// closing it and moving it into place it is held by nothing.
void SweepSlots(const std::string& path) {
  std::string dir, name;
  SplitPath(path, &dir, &name);
  std::wstring pattern;
  if (name.empty() || !Widen(SlotPrefix(path) + "*", &pattern)) return;
  std::wstring wideDir;
  if (!Widen(dir, &wideDir)) return;
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  std::wstring prefix;
  std::string dirPart, slotPrefix = SlotPrefix(path);
  SplitPath(slotPrefix, &dirPart, &name);
  if (!Widen(name, &prefix)) {
    ::FindClose(find);
    return;
  }
  int looked = 0;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    uint32_t owner = 0;
    if (!SlotOwner(found.cFileName, prefix.size(), &owner) || ProcessAliveById(owner)) continue;
    std::wstring slot = wideDir + found.cFileName;
    ::SetFileAttributesW(slot.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(slot.c_str());
  } while (++looked < 16 && ::FindNextFileW(find, &found));
  ::FindClose(find);
}

class RenameReplacement final : public ReplacementFile {
 public:
  RenameReplacement(std::wstring target, std::wstring slot, UniqueHandle h)
      : target_(std::move(target)), slot_(std::move(slot)), file_(std::move(h), "new file") {}
  ~RenameReplacement() override {
    if (!committed_) {
      file_.Close();
      ::SetFileAttributesW(slot_.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(slot_.c_str());
    }
  }
  File& file() override { return file_; }
  bool inPlace() const override { return false; }

  bool Commit() override {
    if (committed_) return false;
    if (InjectFault("new file sync") || !::FlushFileBuffers(file_.handle())) return false;
    file_.Close();
    DWORD old = ::GetFileAttributesW(target_.c_str());
    const bool exists = old != INVALID_FILE_ATTRIBUTES;
    if (exists && (old & FILE_ATTRIBUTE_DIRECTORY)) return false;
    DWORD attributes = (exists ? (old & kSettableAttributes) : 0) | kSavedAttributes;
    if (InjectFault("new file attributes") || !::SetFileAttributesW(slot_.c_str(), attributes)) {
      return false;
    }
    bool cleared = false;
    if (exists && (old & FILE_ATTRIBUTE_READONLY)) {
      if (InjectFault("file attributes") ||
          !::SetFileAttributesW(target_.c_str(), (old & kSettableAttributes) & ~DWORD(FILE_ATTRIBUTE_READONLY)))
        return false;
      cleared = true;
    }
    if (InjectFault("rename") || !MoveOver()) {
      if (cleared) ::SetFileAttributesW(target_.c_str(), old & kSettableAttributes);
      return false;
    }
    committed_ = true;
    return true;
  }

 private:
  // Opens of the target read it and close it at once: a move refused for
  // one of them is tried again for a short while.
  bool MoveOver() {
    const ULONGLONG deadline = ::GetTickCount64() + kMoveRetryMs;
    for (;;) {
      if (::MoveFileExW(slot_.c_str(), target_.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
      DWORD error = ::GetLastError();
      if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) ||
          ::GetTickCount64() >= deadline)
        return false;
      ::Sleep(10);
    }
  }

  std::wstring target_;
  std::wstring slot_;
  Win32File file_;
  bool committed_ = false;
};

std::atomic<uint32_t> g_slotCounter{0};

}  // namespace

// ---- Interface -------------------------------------------------------------------

std::unique_ptr<SectionView> CreateSection(const std::string& name, uint32_t size,
                                           const SectionFill& fill, bool* pCreated) {
  return Acquire(name, true, size, &fill, pCreated);
}

std::unique_ptr<SectionView> OpenSection(const std::string& name) {
  return Acquire(name, false, 0, nullptr, nullptr);
}

// The object manager lists no one session's mappings to an ordinary
// program, and none can be stale: there is nothing to list or collect.
bool ListSections(bool, std::vector<SectionEntry>* pEntries) {
  pEntries->clear();
  return true;
}

std::string SectionDirectory() { return "Local\\kelvo-" + RootPrefix(); }

namespace sectionseam {

// Another root gives other names: a prefix made from the directory's name.
void SetRoot(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  if (dir.empty()) {
    g_root.clear();
    return;
  }
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : dir) hash = (hash ^ c) * 1099511628211ull;
  g_root = Hex(hash, 16) + "-";
}

int SweepOpenCount() { return 0; }
void ResetSweep(bool) {}

}  // namespace sectionseam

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
  if (!RegularFile(h.get())) {
    SetError(pError, FileError::kOther);
    return nullptr;
  }
  if (mode == FileMode::kWriteDenyRead && !::SetEndOfFile(h.get())) {
    SetError(pError, FileError::kOther);
    return nullptr;
  }
  return std::unique_ptr<File>(new Win32File(std::move(h), "file"));
}

std::unique_ptr<ReplacementFile> CreateReplacement(const std::string& path) {
  std::wstring target;
  if (path.empty() || !Widen(path, &target)) return nullptr;
  DWORD old = ::GetFileAttributesW(target.c_str());
  if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
  // Only a regular file on a disk is replaced: never a device ("NUL",
  // "COM1"), a pipe or anything else that answers to a file's name.
  if (old != INVALID_FILE_ATTRIBUTES) {
    UniqueHandle existing(::CreateFileW(target.c_str(), 0,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
    if (!existing.valid() || !RegularFile(existing.get())) return nullptr;
  }
  SweepSlots(path);
  const std::string prefix = SlotPrefix(path);
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint32_t n = g_slotCounter.fetch_add(1, std::memory_order_relaxed);
    std::wstring slot;
    if (!Widen(prefix + Hex(::GetCurrentProcessId(), 8) + "-" + Hex(n, 8), &slot)) return nullptr;
    UniqueHandle h(::CreateFileW(slot.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.valid()) {
      return std::unique_ptr<ReplacementFile>(
          new RenameReplacement(std::move(target), std::move(slot), std::move(h)));
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) return nullptr;
  }
  return nullptr;
}

void CleanUpAfterSaves(const std::string& path) { SweepSlots(path); }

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
  return ::SetFileAttributesW(wide.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL) != 0;
}

uint32_t UnixTime() { return static_cast<uint32_t>(std::time(nullptr)); }

// FILETIME counts 100 ns steps since 1601; the system time advances once per
// timer interrupt (about 1 to 16 ms).
uint64_t CoarseRealTimeNs() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const uint64_t kEpochTicks = 116444736000000000ull;  // 1970-01-01 in 1601 ticks
  return ticks < kEpochTicks ? 0 : (ticks - kEpochTicks) * 100;
}

const char* const kCoarseClockNote = "GetSystemTimeAsFileTime, one timer interrupt (1-16 ms)";

// ---- Waiting on a shared word ----------------------------------------------------
//
// WaitOnAddress wakes only threads of the waking process, and a named event
// per section would cost every waking writer a system call and a handle: a
// waiter polls at 1 ms steps instead, and writers never call the system.

void WaitForWordChange(const uint32_t* word, uint32_t expected, uint32_t timeoutMs) {
  const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
  while (__atomic_load_n(word, __ATOMIC_ACQUIRE) == expected && ::GetTickCount64() < deadline) {
    ::Sleep(1);
  }
}

void WakeWordWaiters(uint32_t*) {}

// In a DLL the runtime runs these from DllMain: at load, and at unload or at
// process exit after the program's exit() has run its handlers and static
// destructors. Linked into a program, the constructor runs before the
// program's own static objects and the destructor after them.
#ifndef KELVO_PLATFORM_WITHOUT_LIBRARY_HOOKS
__attribute__((constructor(101))) static void LoadKelvo() { OnLibraryLoad(); }
__attribute__((destructor(101))) static void UnloadKelvo() { OnLibraryUnload(); }
#endif

// ---- Processes -------------------------------------------------------------------
//
// A record area is a mapping of the user's, which no other user's process
// maps: a process of another user that has taken a dead writer's id is no
// writer, nor is one we may not even open (ids are not reused while a
// handle to the process is open, so the checks below look at one process).

uint32_t CurrentProcessId() { return uint32_t(::GetCurrentProcessId()); }

bool RegisterWriter() { return true; }

namespace {

// The user a token belongs to, as a copy of its SID's bytes.
bool UserOfToken(HANDLE token, std::string* pSid) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::string buffer(size, '\0');
  if (!::GetTokenInformation(token, TokenUser, &buffer[0], size, &size)) return false;
  PSID sid = reinterpret_cast<TOKEN_USER*>(&buffer[0])->User.Sid;
  if (!::IsValidSid(sid)) return false;
  pSid->assign(static_cast<const char*>(sid), ::GetLengthSid(sid));
  return true;
}

// False only when the process's token names another user; a token we may
// not read (an elevated process of ours) is given the benefit of the doubt.
bool MaybeSameUser(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return true;
  UniqueHandle theirs(raw);
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return true;
  UniqueHandle ours(raw);
  std::string a, b;
  return !UserOfToken(theirs.get(), &a) || !UserOfToken(ours.get(), &b) || a == b;
}

// Alive, or not certainly ended: a process we may not open counts as alive.
bool ProcessAliveById(uint32_t id) {
  if (id == 0) return false;
  UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
  if (!h.valid()) return ::GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD waited = ::WaitForSingleObject(h.get(), 0);
  if (waited == WAIT_OBJECT_0) return false;
  if (waited == WAIT_TIMEOUT) return true;
  DWORD code = 0;
  return !::GetExitCodeProcess(h.get(), &code) || code == STILL_ACTIVE;
}

}  // namespace

bool WriterAlive(uint32_t id) {
  if (id == 0) return false;
  if (id == CurrentProcessId()) return true;
  UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
  if (!h.valid()) return false;  // gone, or not ours to look at: no writer of ours
  DWORD code = 0;
  if (::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0 ||
      (::GetExitCodeProcess(h.get(), &code) && code != STILL_ACTIVE)) {
    return false;
  }
  return MaybeSameUser(h.get());
}

// No copies of old content: nothing is ever rewritten in place here.
namespace replaceseam {
void SetUndoRoot(const std::string&) {}
}  // namespace replaceseam

}  // namespace platform
}  // namespace kelvo
