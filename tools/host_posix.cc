// What the tool asks of a POSIX host: the terminal's width, its own path.
#include <climits>
#include <sys/ioctl.h>
#include <unistd.h>

#include "commands.h"

namespace kelvo_tool {

unsigned TerminalWidth() {
  winsize ws{};
  return ::isatty(1) && ::ioctl(1, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

std::string SelfPath(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  return argv0;
}

}  // namespace kelvo_tool
