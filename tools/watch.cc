// kelvo watch: a table of records and their live field values, redrawn at
// an interval, with the values that changed since the last redraw marked.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <algorithm>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "commands.h"
#include "file_image.h"
#include "live.h"

namespace kelvo_tool {

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Keys without Enter and without echo while the table is up; the terminal
// gets its settings back however the loop ends.
class KeyboardMode {
 public:
  KeyboardMode() {
    active_ = ::isatty(0) && ::tcgetattr(0, &saved_) == 0;
    if (!active_) return;
    termios raw = saved_;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(0, TCSANOW, &raw);
  }
  ~KeyboardMode() {
    if (active_) ::tcsetattr(0, TCSANOW, &saved_);
  }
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
  std::string Render(bool tty, unsigned width) const {
    std::string out;
    std::size_t shown = 0;
    for (const auto& part : parts) {
      std::string text = part.first;
      if (part.second && !tty) text += "*";
      if (width != 0 && shown + text.size() > width) text = text.substr(0, width - shown);
      shown += text.size();
      out += part.second && tty ? "\x1b[7m" + text + "\x1b[0m" : text;
      if (width != 0 && shown >= width) break;
    }
    return out;
  }
};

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

}  // namespace

int RunWatch(const WatchOptions& options) {
  FileImage image;
  std::string error;
  if (!LoadFileImage(options.file, &image, &error)) return Fail(error);
  if (!image.isDatabase) return Fail(OpenFailure(options.file));
  const GroupBlock* only = nullptr;
  if (!options.group.empty() && (only = image.Group(options.group)) == nullptr) {
    return Fail("no group named \"" + options.group + "\" (names are case-sensitive)");
  }
  OpenDatabase db(options.file);
  if (!db) return Fail(OpenFailure(options.file));

  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: the wait below must wake up
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  const bool tty = ::isatty(1);
  KeyboardMode keyboard;
  if (tty) std::cout << "\x1b[?1049h\x1b[?25l";  // own screen, no cursor

  // The shown fields' bytes of the last frame, back to back in the order
  // they are shown: the layout never changes, so a frame compares by
  // position, and the memory is at most the records' own bytes.
  std::vector<uint8_t> previous, current;
  std::size_t nameWidth = 4;
  uint64_t named = 0;
  for (const GroupBlock& g : image.groups) {
    for (const RecordInfo& r : g.records) {
      if (options.limit && ++named > options.limit) break;
      std::vector<uint8_t> name;
      if (ReadField(db.get(), r.handle, 2, &name)) {
        std::string text(name.begin(), name.end());
        nameWidth = std::max(nameWidth, Printable(text.c_str()).size());
      }
    }
  }
  nameWidth = std::min<std::size_t>(nameWidth, 24);

  for (unsigned frame = 0; !g_stop; ++frame) {
    // Off a terminal every record, unless limited; on one, what fits.
    unsigned width = TerminalWidth(), rows = TerminalRows();
    uint64_t limit = options.limit ? options.limit
                   : rows > 1     ? rows
                                  : UINT64_MAX;
    std::size_t fit = tty && rows > 1 ? rows - 1 : SIZE_MAX;
    std::size_t emitted = 0, dropped = 0;
    // Lines go out as they are made: a frame of a million records is never
    // held whole.
    std::string out = tty ? "\x1b[H" : "";
    auto emit = [&](const Line& line) {
      if (emitted == fit) {
        ++dropped;
        return;
      }
      ++emitted;
      out += line.Render(tty, width) + (tty ? "\x1b[K\n" : "\n");
      if (!tty && out.size() > (1u << 16)) {
        std::cout << out;
        out.clear();
      }
    };
    bool firstFrame = previous.empty() && frame == 0;
    current.clear();
    uint64_t shownRecords = 0;
    Line head;
    head.Add(Printable(image.name) + "  " + std::to_string(image.recordCount) +
             " records  every " + std::to_string(options.intervalMs) + " ms  " + ClockNow() +
             " UTC" + (keyboard.active() ? "   q: quit" : ""));
    emit(head);
    for (const GroupBlock& g : image.groups) {
      if (only && &g != only) continue;
      if (shownRecords >= limit) break;
      Line title;
      title.Add("[" + Printable(g.name) + "]");
      emit(title);
      for (const RecordInfo& r : g.records) {
        if (++shownRecords > limit) break;
        const TypeInfo* type = image.TypeOf(r);
        Line line;
        std::vector<uint8_t> bytes;
        std::string name = ReadField(db.get(), r.handle, 2, &bytes)
                               ? Printable(std::string(bytes.begin(), bytes.end()).c_str())
                               : "";
        char head[64];
        std::snprintf(head, sizeof head, "  %s  %-*.*s", HandleHex(r.handle).c_str(),
                      static_cast<int>(nameWidth), static_cast<int>(nameWidth), name.c_str());
        line.Add(head);
        // The fields the body holds, none of 0 bytes: a line costs what the
        // record's bytes do.
        std::size_t fitting = type ? type->ShownWithin(r.bodySize) : 0;
        for (std::size_t i = 0; i < fitting; ++i) {
          const FieldInfo& f = type->fields[type->shown[i]];
          if (f.id == 2) continue;
          if (!ReadField(db.get(), r.handle, f.id, &bytes)) continue;
          std::string shown = ReadableString(bytes, f.id);
          if (shown.empty()) shown = codec::Hex(bytes, 8);
          std::size_t at = current.size();
          current.insert(current.end(), bytes.begin(), bytes.end());
          bool changed = !firstFrame && at + bytes.size() <= previous.size() &&
                         !std::equal(bytes.begin(), bytes.end(), previous.begin() + at);
          line.Add("  " + std::to_string(f.id) + "=");
          line.Add(Printable(shown), changed);
        }
        emit(line);
      }
    }
    previous.swap(current);
    if (dropped) {
      out += "... " + std::to_string(dropped) + " more lines (--group narrows)";
    } else if (shownRecords > limit) {
      out += "... more records (--limit " + std::to_string(limit) + ")";
    }
    if (tty) out += "\x1b[J";
    std::cout << out << (tty ? "" : "\n") << std::flush;

    if (options.count != 0 && frame + 1 >= options.count) break;
    pollfd in{0, POLLIN, 0};
    int ready = ::poll(keyboard.active() ? &in : nullptr, keyboard.active() ? 1 : 0,
                       static_cast<int>(options.intervalMs));
    if (ready > 0) {
      char key = 0;
      while (::read(0, &key, 1) == 1) {
        if (key == 'q' || key == 'Q') g_stop = 1;
      }
    }
  }
  if (tty) std::cout << "\x1b[?25h\x1b[?1049l" << std::flush;
  return 0;
}

}  // namespace kelvo_tool
