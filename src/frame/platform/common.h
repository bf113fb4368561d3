// What the two implementations of the platform layer share besides the
// fault seam's counting half (fault_seam.h). Only the rooms of
// platform/posix/ and platform/win32/ include it.
#ifndef KELVO_FRAME_PLATFORM_COMMON_H_
#define KELVO_FRAME_PLATFORM_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "frame/platform.h"

namespace kelvo {
namespace platform {

// The one routine behind CreateSection and OpenSection (sections.cc), one
// per platform: maps the live section `name`, or, with `create`, makes it
// as CreateSection describes. `size` is never 0 when `create` is set, and
// *pCreated, when given, is false already.
std::unique_ptr<SectionView> AcquireSection(const std::string& name, bool create,
                                            uint32_t size, const SectionFill* fill,
                                            bool* pCreated);

// Has `child` run in the child of every later fork() (POSIX; nothing on
// Windows, which has none). Only async-signal-safe work in it.
void WhenForked(void (*child)());

// Whether a thread keeps the write clock (write_clock.cc): on POSIX, where
// the clock is a call; not on Windows, whose clock is a word the system
// keeps (GetSystemTimeAsFileTime reads it) and where a thread of a DLL
// cannot be joined as the process exits.
bool KeepsWriteClock();

inline void SetError(FileError* pError, FileError error) {
  if (pError) *pError = error;
}

// The low `digits` hex digits of `v`, in lower case.
inline std::string Hex(uint64_t v, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(std::size_t(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[std::size_t(i)] = kDigits[v & 15];
  return s;
}

// The names under which the fault seam counts and traces the failable
// operations of a file playing `role` ("new file write", "staged sync").
struct FileSteps {
  explicit FileSteps(const std::string& role)
      : write(role + " write"), truncate(role + " truncate"), sync(role + " sync") {}
  std::string write, truncate, sync;
};

}  // namespace platform
}  // namespace kelvo

#endif  // KELVO_FRAME_PLATFORM_COMMON_H_
