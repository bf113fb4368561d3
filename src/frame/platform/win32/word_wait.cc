// Waiting on a word of a shared section until another process changes it.
#include "frame/platform/win32/win32.h"

#include <cstdint>

namespace kelvo {
namespace platform {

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

}  // namespace platform
}  // namespace kelvo
