// What the tool asks of a POSIX host: the terminal's width, its own path,
// its memory.
#include <climits>
#include <cstdio>
#include <fstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "commands.h"

namespace kelvo_tool {

namespace {

// Columns of the terminal on `fd`, 0 when it is none.
unsigned Columns(int fd) {
  winsize ws{};
  return ::isatty(fd) && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

}  // namespace

unsigned TerminalWidth() { return Columns(1); }

bool StderrIsTerminal() { return ::isatty(2) != 0; }

unsigned StderrWidth() { return Columns(2); }

bool StdoutIsTerminalOrPipe() {
  struct stat st;
  // The fstat runs only when descriptor 1 is no terminal, and st is read only after it succeeds. A
  // regular file, or a failed fstat, gives false.
  return ::isatty(1) || (::fstat(1, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)));
}

void ReturnFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

std::string MemoryLimits() {
  std::string limits;
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    limits = "this process may use at most " + Megabytes(uint64_t(limit.rlim_cur)) + " (ulimit -v)";
  }
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  unsigned long long kb = 0;
  // Each turn reads a label and a number; the ignore below drops the rest of the line, such as the
  // unit, so the next read starts at a label. If the file cannot be opened, the loop never runs.
  while (meminfo >> key >> kb) {
    if (key == "MemAvailable:") {
      // The shift turns units of 1024 bytes into bytes: 2048 becomes 2097152.
      limits += (limits.empty() ? "" : "; ") + std::string("the system has ") +
                Megabytes(uint64_t(kb) << 10) + " available";
      break;
    }
    meminfo.ignore(256, '\n');
  }
  return limits;
}

std::string SelfPath(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating zero, so the string takes its length from n.
  if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  return argv0;
}

}  // namespace kelvo_tool
