// Waiting on a word of a shared section until another process changes it.
#include "frame/platform/posix/posix.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

namespace kelvo {
namespace platform {

// Not FUTEX_PRIVATE_FLAG: the word lies in a mapping other processes share,
// and only the shared form finds their waiters by the page's identity.

void WaitForWordChange(const uint32_t* word, uint32_t expected, uint32_t timeoutMs) {
  struct timespec timeout;
  timeout.tv_sec = time_t(timeoutMs / 1000);
  timeout.tv_nsec = long(timeoutMs % 1000) * 1000000L;
  // EINTR, EAGAIN (the word had changed) and ETIMEDOUT all send the caller
  // back to look at the word.
  ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

void WakeWordWaiters(uint32_t* word) {
  ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace platform
}  // namespace kelvo
