// Replacing a file: a new file beside the target, moved over it.
#include "frame/platform/win32/win32.h"

#include <atomic>
#include <memory>
#include <string>

namespace kelvo {
namespace platform {
namespace win32 {

namespace {

// The new content is written to a slot beside the target, flushed, given the
// target's attributes with read-only and hidden added, and moved over it with
// write-through; the target's read-only bit is cleared only for that move and
// put back when it fails. A crash leaves the old file or the new one. A
// reader that holds the old file for longer than a second makes the move,
// and so the save, fail.

constexpr DWORD kSavedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;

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

}  // namespace win32

using namespace win32;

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

// No copies of old content: nothing is ever rewritten in place here.
namespace replaceseam {
void SetUndoRoot(const std::string&) {}
}  // namespace replaceseam

}  // namespace platform
}  // namespace kelvo
