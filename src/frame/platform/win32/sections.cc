// Named shared sections: file mappings in the session's namespace.
#include "frame/platform/win32/win32.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvo {
namespace platform {
namespace win32 {

namespace {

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

}  // namespace

}  // namespace win32

using namespace win32;

std::unique_ptr<SectionView> AcquireSection(const std::string& name, bool create,
                                            uint32_t size, const SectionFill* fill,
                                            bool* pCreated) {
  std::wstring object, gate;
  if (!ObjectName(name, "s-", &object) || !ObjectName(name, "g-", &gate)) return nullptr;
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

}  // namespace platform
}  // namespace kelvo
