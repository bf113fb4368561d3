// The terminal side of `kelvo watch`: keys read raw while the table is up,
// lines cut to the screen's width, and the screen's size and clock.
#ifndef KELVO_TOOLS_TERMINAL_H_
#define KELVO_TOOLS_TERMINAL_H_

#include <termios.h>

#include <string>
#include <utility>
#include <vector>

namespace kelvo_tool {

// Keys without Enter and without echo while the table is up; the terminal
// gets its settings back however the loop ends.
class KeyboardMode {
 public:
  KeyboardMode();
  ~KeyboardMode();
  KeyboardMode(const KeyboardMode&) = delete;
  KeyboardMode& operator=(const KeyboardMode&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
  termios saved_{};
};

// Text pieces of one line, some highlighted, cut to the terminal's width
// by what shows on screen rather than by bytes.
struct Line {
  std::vector<std::pair<std::string, bool>> parts;
  void Add(const std::string& text, bool mark = false) { parts.emplace_back(text, mark); }
  // Marked pieces in reverse video on a terminal, with a trailing * off it.
  std::string Render(bool tty, unsigned width) const;
};

// The rows of the terminal on standard output; 0 when it is none.
unsigned TerminalRows();

// The time of day, UTC, as the watch's header shows it: 12:00:00.
std::string ClockNow();

}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_TERMINAL_H_
