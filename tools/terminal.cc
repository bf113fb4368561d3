/*
 * Puts the keyboard into raw mode for an object's lifetime, renders a line's pieces within a
 * column limit, and asks the system for the row count and UTC time.
 */
#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <ctime>

namespace kelvo_tool {

KeyboardMode::KeyboardMode() {
  active_ = ::isatty(0) && ::tcgetattr(0, &saved_) == 0;
  if (!active_) return;
  termios raw = saved_;
  raw.c_lflag &= ~(ICANON | ECHO);
  // With both at 0 a read returns at once when no key waits, so a loop that reads until nothing is
  // left ends instead of blocking.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(0, TCSANOW, &raw);
}

KeyboardMode::~KeyboardMode() {
  if (active_) ::tcsetattr(0, TCSANOW, &saved_);
}

std::string Line::Render(bool tty, unsigned width) const {
  std::string out;
  std::size_t shown = 0;
  for (const auto& part : parts) {
    std::string text = part.first;
    if (part.second && !tty) text += "*";
    if (width != 0 && shown + text.size() > width) text = text.substr(0, width - shown);
    shown += text.size();
    // The escapes go in after the cut and stay out of shown, since they take no columns.
    out += part.second && tty ? "\x1b[7m" + text + "\x1b[0m" : text;
    if (width != 0 && shown >= width) break;
  }
  return out;
}

unsigned TerminalRows() {
  winsize ws{};
  return ::isatty(1) && ::ioctl(1, TIOCGWINSZ, &ws) == 0 ? ws.ws_row : 0;
}

std::string ClockNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace kelvo_tool
