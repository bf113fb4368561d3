// What the tests of saves over existing files share: the replace_child
// helper (tests/helpers/replace_child.cc), the words that make it another
// user, and looks at the files a case leaves.
#ifndef KELVO_TESTS_SUPPORT_REPLACE_CHILD_H_
#define KELVO_TESTS_SUPPORT_REPLACE_CHILD_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "file_bytes.h"

namespace kelvo {
namespace testsupport {

inline bool IsRoot() { return ::geteuid() == 0; }

const uid_t kOtherUser = 65534;  // nobody

class ReplaceChild : public Child {
 public:
  explicit ReplaceChild(std::vector<std::string> args) : Child("replace_child", std::move(args)) {}
};

// The words that make a helper another user: none when the test is not
// root (it then stays this user).
inline std::vector<std::string> As(uid_t uid, std::vector<std::string> commands) {
  if (IsRoot()) commands.insert(commands.begin(), {"drop", std::to_string(uid)});
  return commands;
}

// st_ino is 0 when there is nothing at `path`.
inline struct stat StatOf(const std::string& path, bool follow = true) {
  struct stat st = {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) st.st_ino = 0;
  return st;
}

// A database file of `records` records at `path`, made by a child so that
// the test process keeps no last save of its own; gives its name.
inline std::string SaveOld(const std::string& path, int records = 3) {
  ReplaceChild child({"write", "save", path, "/", std::to_string(records)});
  std::string line = child.ReadLine();
  child.Finish();
  std::size_t space = line.find(' ');
  EXPECT_EQ(line.substr(space + 1), "1") << line;
  return line.substr(0, space);
}

// Names a save or copy may leave beside a file while it works.
inline std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find(".kelvo-") != std::string::npos) found.push_back(name);
  }
  return found;
}

}  // namespace testsupport
}  // namespace kelvo

#endif  // KELVO_TESTS_SUPPORT_REPLACE_CHILD_H_
