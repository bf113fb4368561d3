// What a kelvo.hpp call throws, message and reason, for tables of expected
// failures.
#ifndef KELVO_TESTS_SUPPORT_CPP_ERROR_H_
#define KELVO_TESTS_SUPPORT_CPP_ERROR_H_

#include <functional>
#include <ostream>
#include <string>

#include "kelvo/kelvo.hpp"

namespace kelvo {

// So that a failed comparison names the reason.
inline void PrintTo(Reason reason, std::ostream* os) {
  static const char* const kNames[] = {
      "no_database", "not_found",      "size_mismatch",  "code_mismatch",
      "text_too_long", "refused",      "busy",           "permission_denied",
      "not_a_file",  "not_a_database", "damaged",        "sections_unusable"};
  *os << kNames[static_cast<int>(reason)];
}

namespace testsupport {

struct Thrown {
  std::string message;  // "" when the call threw nothing
  Reason reason = Reason::refused;
};

inline Thrown ThrownBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return {e.what(), e.reason()};
  }
  return {};
}

// The message of the kelvo::Error that `call` throws ("" when it throws none).
inline std::string ErrorOf(const std::function<void()>& call) { return ThrownBy(call).message; }

}  // namespace testsupport
}  // namespace kelvo

#endif  // KELVO_TESTS_SUPPORT_CPP_ERROR_H_
