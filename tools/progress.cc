/*
 * Keeps a single status line on stderr and redraws it in place. Stage sets the text, total and
 * unit and zeroes the count; Tick holds redraws to one per 100 ms within a stage and calls Draw,
 * which remembers the line's length so that the next Draw or Clear can blank what it leaves
 * behind.
 */
#include "progress.h"

#include <cstdio>
#include <cstdlib>

#include "commands.h"

namespace kelvo_tool {

namespace {

using Clock = std::chrono::steady_clock;

// The wait before the first line; the tests shorten it.
std::chrono::milliseconds FirstLineAfter() {
  const char* given = std::getenv("KELVO_PROGRESS_AFTER_MS");
  // Text that is not a number reads as 0, which makes the first line due at once.
  return std::chrono::milliseconds(given ? std::strtoul(given, nullptr, 10) : 1000);
}

std::string Amount(uint64_t n, Progress::Unit unit) {
  if (unit == Progress::Unit::kRecords) return std::to_string(n);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", double(n) / 1e6);
  return text;
}

}  // namespace

Progress::Progress(const char* command, bool shown)
    : command_(command), shown_(shown), start_(Clock::now()), next_(start_ + FirstLineAfter()) {}

void Progress::Stage(const std::string& what, uint64_t total, Unit unit) {
  what_ = what;
  total_ = total;
  unit_ = unit;
  done_ = 0;
  // A new stage is shown at once once a line is up.
  if (drawn_) next_ = Clock::now();
  // Tick does not look at shown_ itself, so the check comes before the call.
  if (shown_) Tick();
}

void Progress::Tick() {
  const Clock::time_point now = Clock::now();
  if (now < next_) return;
  next_ = now + std::chrono::milliseconds(100);
  Draw();
}

void Progress::Draw() {
  std::string line = std::string("kelvo ") + command_ + ": " + what_;
  if (total_ != 0) {
    // A count past the total is capped: 1500 of 1000 shows as 100% (1000 of 1000).
    const uint64_t done = done_ < total_ ? done_ : total_;
    char percent[16];
    std::snprintf(percent, sizeof percent, " %3u%%", unsigned(done * 100 / total_));
    line += percent;
    line += " (" + Amount(done, unit_) + " of " + Amount(total_, unit_) +
            (unit_ == Unit::kRecords ? " records)" : ")");
  } else if (done_ != 0) {
    line += ": " + Amount(done_, unit_) + (unit_ == Unit::kRecords ? " records" : "");
  }
  // One line, never wrapped: cut to the terminal, the rest of the line
  // before it blanked.
  const unsigned width = StderrWidth();
  // The last column stays free: at width 80, a longer line is cut to 79.
  if (width > 1 && line.size() >= width) line.resize(width - 1);
  std::string padded = line;
  if (padded.size() < drawnLength_) padded.append(drawnLength_ - padded.size(), ' ');
  drawnLength_ = line.size();
  std::fprintf(stderr, "\r%s", padded.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::Clear() {
  if (!drawn_) return;
  // The second return leaves the cursor at the start of the blanked line for whatever prints next.
  std::fprintf(stderr, "\r%s\r", std::string(drawnLength_, ' ').c_str());
  std::fflush(stderr);
  drawn_ = false;
  drawnLength_ = 0;
}

bool ProgressWanted(bool streamsOutput) {
  return StderrIsTerminal() && !(streamsOutput && StdoutIsTerminalOrPipe());
}

}  // namespace kelvo_tool
