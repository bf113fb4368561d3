// The clock.
#include "frame/platform/posix/posix.h"

#include <time.h>

#include <cstdint>

namespace kelvo {
namespace platform {

uint32_t UnixTime() { return static_cast<uint32_t>(::time(nullptr)); }

// The coarse clock is read from the vDSO without a system call; it advances
// once per kernel tick (1 to 10 ms, by CONFIG_HZ).
uint64_t CoarseRealTimeNs() {
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || now.tv_sec < 0) return 0;
  return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

const char* const kCoarseClockNote = "CLOCK_REALTIME_COARSE, one kernel tick (1-10 ms)";

}  // namespace platform
}  // namespace kelvo
