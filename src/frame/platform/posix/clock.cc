// The clock.
#include "frame/platform/posix/posix.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <cstdint>

namespace kelvo {
namespace platform {

uint32_t UnixTime() { return static_cast<uint32_t>(::time(nullptr)); }

namespace {

// The vDSO's clock_gettime, called directly: glibc's wrapper around it
// costs about as much again (2 ns a call here), and the coarse clock is
// read on every loaded field write. Found once, as the library is loaded
// (an object already loaded: nothing is loaded or run); null where there
// is none, or where its timespec may not be the caller's (32-bit hosts).
using ClockFunction = int (*)(clockid_t, struct timespec*);

ClockFunction FindVdsoClock() {
#if defined(__x86_64__) || defined(__aarch64__)
  void* vdso = ::dlopen("linux-vdso.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (vdso == nullptr) return nullptr;
  void* found = ::dlsym(vdso, "__vdso_clock_gettime");
  if (found == nullptr) found = ::dlsym(vdso, "__kernel_clock_gettime");
  ::dlclose(vdso);
  return reinterpret_cast<ClockFunction>(found);
#else
  return nullptr;
#endif
}

const ClockFunction g_vdsoClock = FindVdsoClock();

}  // namespace

// The coarse clock is read from the vDSO without a system call; it advances
// once per kernel tick (1 to 10 ms, by CONFIG_HZ).
uint64_t CoarseRealTimeNs() {
  struct timespec now;
  const int failed = g_vdsoClock != nullptr ? g_vdsoClock(CLOCK_REALTIME_COARSE, &now)
                                            : ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (failed != 0 || now.tv_sec < 0) return 0;
  return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

const char* const kCoarseClockNote = "CLOCK_REALTIME_COARSE, one kernel tick (1-10 ms)";

uint64_t CoarseClockStepNs() {
  struct timespec step;
  if (::clock_getres(CLOCK_REALTIME_COARSE, &step) != 0 || step.tv_sec < 0) return 4000000;
  return uint64_t(step.tv_sec) * 1000000000u + uint64_t(step.tv_nsec);
}

void WhenForked(void (*child)()) { ::pthread_atfork(nullptr, nullptr, child); }

bool KeepsWriteClock() { return true; }

}  // namespace platform
}  // namespace kelvo
