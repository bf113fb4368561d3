// What the server tells its operator on stderr: one line a message, from
// any thread, and one summary line at the end.
#ifndef KELVO_TOOLS_SERVE_LOG_H_
#define KELVO_TOOLS_SERVE_LOG_H_

#include <mutex>
#include <string>

namespace kelvo_tool {
namespace serve {

class Log {
 public:
  explicit Log(bool quiet) : quiet_(quiet) {}
  void Info(const std::string& message);  // not with --quiet
  void Warn(const std::string& message);
  void Error(const std::string& message);
  void Summary(const std::string& message);  // always

 private:
  void Line(const std::string& text);
  const bool quiet_;
  std::mutex mutex_;
};

}  // namespace serve
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_SERVE_LOG_H_
