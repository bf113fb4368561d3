// The clock.
#include "frame/platform/win32/win32.h"

#include <cstdint>
#include <ctime>

namespace kelvo {
namespace platform {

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

uint64_t CoarseClockStepNs() {
  DWORD adjustment = 0, increment = 0;
  BOOL disabled = FALSE;
  if (!::GetSystemTimeAdjustment(&adjustment, &increment, &disabled) || increment == 0) {
    return 15625000;
  }
  return uint64_t(increment) * 100;
}

void WhenForked(void (*)()) {}

// The system's time is a word of the shared user data page that the kernel
// updates each timer interrupt: reading it is as cheap as the keeper's
// word, and a keeper's thread would be gone (ended by ExitProcess) before
// the DLL's unload could join it.
bool KeepsWriteClock() { return false; }

}  // namespace platform
}  // namespace kelvo
