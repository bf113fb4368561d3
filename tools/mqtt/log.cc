/*
 * Formats log lines, the progress line and the summary, and writes them to stderr. Write and
 * Limited take mutex_ and hand over to Emit; Emit and ClearProgress expect the mutex to be held
 * already. progressShown_ records that a progress line stands on the terminal, to be erased before
 * the next line is written.
 */
#include "log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>

namespace kelvo_tool {
namespace mqtt {

namespace {

// Limited allows each kind this many lines in a window, which opens with the first of them.
const unsigned kLinesPerWindow = 5;
const auto kWindow = std::chrono::seconds(60);

const char* LevelName(Level level) {
  switch (level) {
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
    default:
      return "info";
  }
}

uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// For example, 1500000000 gives second 1 and remainder 500000000, so
// 1970-01-01T00:00:01.500000000Z. The remainder is padded to nine digits, or 5 ns would read as
// half a second.
std::string IsoTimeNs(uint64_t ns, bool fraction) {
  const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000u);
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return "?";
  char buf[48];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  if (fraction) {
    std::snprintf(buf + n, sizeof buf - n, ".%09uZ", static_cast<unsigned>(ns % 1000000000u));
  } else {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  }
  return buf;
}

Log::Log(bool json, bool quiet) : json_(json), quiet_(quiet), terminal_(::isatty(2) == 1) {}

void Log::Write(Level level, const std::string& message, const nlohmann::json& details) {
  if (level == Level::kInfo && quiet_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Emit(level, message, details);
}

void Log::Limited(const std::string& kind, Level level, const std::string& message,
                  const nlohmann::json& details) {
  // Tested before the budget, so dropped info lines use none of it.
  if (level == Level::kInfo && quiet_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // The kinds are fixed words of the bridge's own, so the map stays small.
  Budget& budget = budgets_[kind];
  // A new kind has used 0, so its unset start time does not matter. The steady clock keeps windows
  // right when the system time is changed.
  if (budget.used == 0 || now - budget.start >= kWindow) {
    budget.start = now;
    budget.used = 0;
  }
  // Of 12 messages in one window, 5 are written and 7 counted; the first line of a later window
  // then reports 7 more.
  if (budget.used >= kLinesPerWindow) {
    ++budget.dropped;
    return;
  }
  ++budget.used;
  std::string text = message;
  // Must be a JSON object, because a key may be added to it.
  nlohmann::json more = details;
  if (budget.dropped != 0) {
    text += " (and " + std::to_string(budget.dropped) + " more like it not shown)";
    more["suppressed"] = budget.dropped;
    budget.dropped = 0;
  }
  Emit(level, text, more);
}

void Log::Emit(Level level, const std::string& message, const nlohmann::json& details) {
  ClearProgress();
  if (json_) {
    nlohmann::json line = {
        {"time", IsoTimeNs(NowNs())}, {"level", LevelName(level)}, {"message", message}};
    // A detail named time, level or message replaces the standard value.
    for (const auto& item : details.items()) line[item.key()] = item.value();
    // Text that is not valid UTF-8 would make dump throw; the replace handler substitutes the bad
    // bytes instead.
    std::cerr << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    std::cerr << "kelvo mqtt: "
              << (level == Level::kInfo ? "" : std::string(LevelName(level)) + ": ") << message
              << "\n";
  }
  std::cerr.flush();
}

void Log::ClearProgress() {
  if (!progressShown_) return;
  // Goes back to the first column and erases to the end of the line.
  std::cerr << "\r\x1b[K";
  progressShown_ = false;
}

void Log::Progress(const std::string& line) {
  if (!terminal_ || quiet_ || json_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::cerr << "\r\x1b[K" << line;
  std::cerr.flush();
  progressShown_ = true;
}

void Log::Summary(const std::string& line, const nlohmann::json& details) {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearProgress();
  if (json_) {
    nlohmann::json out = {{"time", IsoTimeNs(NowNs())}, {"level", "info"}, {"message", line}};
    // Kept under a key of its own, so the details cannot replace the standard ones.
    out["summary"] = details;
    std::cerr << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    std::cerr << "kelvo mqtt: " << line << "\n";
  }
  std::cerr.flush();
}

}  // namespace mqtt
}  // namespace kelvo_tool
