// What the helper programs in tests/helpers share: one flushed line per
// result on stdout, and numbers from the command line.
#ifndef KELVO_TESTS_SUPPORT_CHILD_IO_H_
#define KELVO_TESTS_SUPPORT_CHILD_IO_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kelvo {
namespace testsupport {

// Flushed at once, so that the test reading the pipe sees it.
inline void Say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Lower-case hex, two digits a byte.
inline std::string HexOf(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Decimal, or hex with 0x.
inline uint32_t ToU32(const char* text) {
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
}

// Refused calls, told apart by how long they took. One refused only after
// the library's longest wait for another process (late) is what a busy
// machine can make of any call, keeping that process off the processor or
// letting others beat this one to a lock for that long; one refused sooner
// (early) is a fault.
class Refusals {
 public:
  explicit Refusals(std::chrono::milliseconds longestWait) : longestWait_(longestWait) {}
  // Before each call.
  void Start() { start_ = std::chrono::steady_clock::now(); }
  // After a call that was refused.
  void Count() { ++(std::chrono::steady_clock::now() - start_ < longestWait_ ? early : late); }
  std::string Text() const { return std::to_string(early) + " " + std::to_string(late); }

  uint64_t early = 0, late = 0;

 private:
  std::chrono::milliseconds longestWait_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace testsupport
}  // namespace kelvo

#endif  // KELVO_TESTS_SUPPORT_CHILD_IO_H_
