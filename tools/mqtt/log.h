// What the bridge tells its operator: log lines on stderr (text, or one JSON
// object a line with --json-log), a progress line while stderr is a
// terminal, and one summary line at the end. Used from both of the bridge's
// threads.
#ifndef KELVO_TOOLS_MQTT_LOG_H_
#define KELVO_TOOLS_MQTT_LOG_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace kelvo_tool {
namespace mqtt {

enum class Level { kInfo, kWarning, kError };

class Log {
 public:
  Log(bool json, bool quiet);

  // --quiet drops info lines; warnings and errors are always written.
  void Write(Level level, const std::string& message,
             const nlohmann::json& details = nlohmann::json::object());
  void Info(const std::string& message) { Write(Level::kInfo, message); }
  void Warn(const std::string& message) { Write(Level::kWarning, message); }
  void Error(const std::string& message) { Write(Level::kError, message); }

  // For faults that outside input can repeat at any rate (bad messages):
  // at most a few lines a minute per `kind`; the rest are counted and the
  // count is told with the next line of that kind.
  void Limited(const std::string& kind, Level level, const std::string& message,
               const nlohmann::json& details = nlohmann::json::object());

  // The progress line, redrawn in place; only on a terminal, never with
  // --quiet or --json-log.
  void Progress(const std::string& line);
  // The closing line (always written; as JSON with --json-log).
  void Summary(const std::string& line, const nlohmann::json& details);

 private:
  struct Budget {
    std::chrono::steady_clock::time_point start;
    unsigned used = 0;
    uint64_t dropped = 0;
  };

  void Emit(Level level, const std::string& message, const nlohmann::json& details);
  void ClearProgress();

  const bool json_, quiet_, terminal_;
  std::mutex mutex_;
  bool progressShown_ = false;
  std::map<std::string, Budget> budgets_;
};

// Nanoseconds since 1970 as 2026-12-26T10:00:00.123456789Z; with
// `fraction` false, whole seconds only.
std::string IsoTimeNs(uint64_t ns, bool fraction = true);

}  // namespace mqtt
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_MQTT_LOG_H_
