#include "log.h"

#include <cstdio>

#include "kelvo_codec/codec.h"

namespace kelvo_tool {
namespace serve {

void Log::Line(const std::string& text) {
  // Names from the file may hold anything: the terminal gets them escaped.
  const std::string line = "kelvo serve: " + kelvo::codec::Printable(text) + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Log::Info(const std::string& message) {
  if (!quiet_) Line(message);
}
void Log::Warn(const std::string& message) { Line("warning: " + message); }
void Log::Error(const std::string& message) { Line("error: " + message); }
void Log::Summary(const std::string& message) { Line(message); }

}  // namespace serve
}  // namespace kelvo_tool
