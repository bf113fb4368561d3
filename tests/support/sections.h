// What the section tests share: unique names, the section_child helper, and
// a few looks at a view's bytes.
#ifndef KELVO_TESTS_SUPPORT_SECTIONS_H_
#define KELVO_TESTS_SUPPORT_SECTIONS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/platform.h"
#include "child_process.h"
#include "unique_name.h"

namespace kelvo {
namespace testsupport {

// Section names are per user, so parallel test runs must not share one.
inline std::string UniqueSectionName(const std::string& tag) {
  return ProcessUniqueName("kelvo-test.") + "." + tag;
}

// A section_child process driven over its stdin and stdout.
class SectionChild : public Child {
 public:
  explicit SectionChild(const std::vector<std::string>& commands)
      : Child("section_child", commands) {
    // A broken lock shows as a failure soon, not as a stuck run.
    SetReadTimeout(30000);
  }
};

inline uint8_t* Bytes(const std::unique_ptr<platform::SectionView>& view) {
  return static_cast<uint8_t*>(view->base());
}

inline bool AllZero(const void* base, std::size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(base);
  for (std::size_t i = 0; i < size; ++i)
    if (p[i] != 0) return false;
  return true;
}

inline std::unique_ptr<platform::SectionView> Create(const std::string& name, uint32_t size,
                                                     bool* pCreated = nullptr) {
  return platform::CreateSection(name, size, nullptr, pCreated);
}

// The file that holds section `name` in the user's directory (for names
// made of plain characters only).
inline std::string SectionFilePath(const std::string& name) {
  return platform::SectionDirectory() + "/" + name;
}

}  // namespace testsupport
}  // namespace kelvo

#endif  // KELVO_TESTS_SUPPORT_SECTIONS_H_
