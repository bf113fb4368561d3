// Whether a thread sleeps in a futex wait, as the kernel tells it in
// /proc/PID/task/TID/syscall: a test that a write wakes every waiter must
// know that each one sleeps before it writes, or a waiter that had not yet
// gone to sleep would see the write by itself and hide the fault.
#ifndef KELVO_TESTS_SUPPORT_SLEEPERS_H_
#define KELVO_TESTS_SUPPORT_SLEEPERS_H_

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace testsupport {

#ifdef __linux__
inline int ThisProcessId() { return int(::getpid()); }
inline int ThisThreadId() { return int(::syscall(SYS_gettid)); }

// Whether /proc tells the system call a thread is blocked in (not every
// kernel is built to).
inline bool KernelShowsSleepers() {
  std::ifstream in("/proc/self/syscall");
  std::string number;
  return bool(in >> number);
}

// The futex word thread `tid` of process `pid` sleeps on in a wait, or 0
// when it is running or blocked in anything else.
inline uint64_t FutexWordOfSleeper(int pid, int tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  std::string number, word, op;
  if (!(in >> number >> word >> op)) return 0;
  if (std::strtol(number.c_str(), nullptr, 10) != SYS_futex) return 0;
  const unsigned long command = std::strtoul(op.c_str(), nullptr, 16) & FUTEX_CMD_MASK;
  if (command != FUTEX_WAIT && command != FUTEX_WAIT_BITSET) return 0;
  return std::strtoull(word.c_str(), nullptr, 16);
}

struct Sleeper {
  int pid;
  int tid;
};

// Waits up to `timeout` until every one of `sleepers` sleeps in a futex
// wait, all on one word when `oneWord` (threads of one process; processes
// map the word at addresses of their own); false with what was seen last
// otherwise.
inline bool AllAsleep(const std::vector<Sleeper>& sleepers, bool oneWord,
                      std::chrono::milliseconds timeout, std::string* pSeen) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ostringstream seen;
    uint64_t first = 0;
    bool all = true;
    for (const Sleeper& s : sleepers) {
      const uint64_t word = FutexWordOfSleeper(s.pid, s.tid);
      seen << s.pid << "/" << s.tid << ": " << (word ? "asleep on 0x" : "not asleep") << std::hex
           << (word ? word : 0) << std::dec << "; ";
      if (word == 0 || (oneWord && first != 0 && word != first)) all = false;
      if (first == 0) first = word;
    }
    if (all) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      *pSeen = seen.str();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

#else
inline int ThisProcessId() { return 0; }
inline int ThisThreadId() { return 0; }
// Elsewhere there is no such look: tests fall back to a pause.
inline bool KernelShowsSleepers() { return false; }
struct Sleeper {
  int pid;
  int tid;
};
inline bool AllAsleep(const std::vector<Sleeper>&, bool, std::chrono::milliseconds,
                      std::string* pSeen) {
  *pSeen = "no look at sleeping threads on this system";
  return false;
}
#endif

}  // namespace testsupport
}  // namespace kelvo

#endif  // KELVO_TESTS_SUPPORT_SLEEPERS_H_
