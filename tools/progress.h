// How far a long command is, on one line of stderr: drawn only while
// stderr is a terminal and only once the work has taken a second, redrawn
// at most ten times a second, and cleared when the work is done, so that
// scripts and logs never see it.
#ifndef KELVO_TOOLS_PROGRESS_H_
#define KELVO_TOOLS_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace kelvo_tool {

class Progress {
 public:
  enum class Unit { kBytes, kRecords };

  // `command` heads the line ("load"); `shown` is ProgressWanted's answer.
  Progress(const char* command, bool shown);
  ~Progress() { Clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // A new stage of the work ("reading plant.json") of `total` units, 0
  // when the total is not known. The second before the first line is
  // drawn counts from the start of the work, not of the stage.
  void Stage(const std::string& what, uint64_t total, Unit unit);
  // How far the stage is. Cheap enough to call for every record (a look
  // at the clock, when the line is shown at all).
  void Set(uint64_t done) {
    done_ = done;
    if (shown_) Tick();
  }
  // Takes the line away (before other output, and at the end).
  void Clear();

 private:
  void Tick();
  void Draw();

  const char* command_;
  bool shown_;
  bool drawn_ = false;
  std::size_t drawnLength_ = 0;  // of the line on the screen
  std::chrono::steady_clock::time_point start_, next_;
  std::string what_;
  uint64_t total_ = 0, done_ = 0;
  Unit unit_ = Unit::kBytes;
};

// Whether progress may be drawn: stderr is a terminal, and for a command
// that writes its output as it goes (`streamsOutput`), stdout is neither
// that terminal nor a pipe (a pager such as less draws on the terminal
// too).
bool ProgressWanted(bool streamsOutput);

}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_PROGRESS_H_
