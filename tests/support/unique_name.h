// Names no other test process shares: record areas are named after the
// database and sections belong to the user, so parallel runs must not meet.
#ifndef KELVO_TESTS_SUPPORT_UNIQUE_NAME_H_
#define KELVO_TESTS_SUPPORT_UNIQUE_NAME_H_

#include <unistd.h>

#include <string>

namespace kelvo {
namespace testsupport {

// `prefix`, this process's id, `separator`, and a number new on every call.
inline std::string ProcessUniqueName(const std::string& prefix,
                                     const std::string& separator = ".") {
  static int sequence = 0;
  return prefix + std::to_string(::getpid()) + separator + std::to_string(++sequence);
}

// A database name no other test shares, cut to the 32 characters a
// database name may have; `tag`, if any, says which test made it.
inline std::string UniqueDatabaseName(const std::string& prefix,
                                      const std::string& tag = "") {
  std::string name = ProcessUniqueName(prefix, "-");
  if (!tag.empty()) name += "." + tag;
  return name.substr(0, 32);
}

}  // namespace testsupport
}  // namespace kelvo

#endif  // KELVO_TESTS_SUPPORT_UNIQUE_NAME_H_
