// A directory of its own for one test, removed with everything in it when
// the test ends.
#ifndef KELVO_TESTS_SUPPORT_TEMP_DIR_H_
#define KELVO_TESTS_SUPPORT_TEMP_DIR_H_

#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace kelvo {
namespace testsupport {

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/kelvo-test-XXXXXX";
#ifdef _WIN32
    // No mkdtemp: a name from the process id and a counter, made or retried.
    static unsigned sequence = 0;
    pattern.resize(pattern.size() - 6);
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      std::string candidate = pattern + std::to_string(::GetCurrentProcessId()) + "-" +
                              std::to_string(++sequence);
      if (::CreateDirectoryA(candidate.c_str(), nullptr)) path_ = candidate;
    }
#else
    if (::mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
#endif
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    if (path_.empty()) return;
    // Tests that take away the directory's permissions must not leave it behind.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
#ifdef _WIN32
    // Nor saved files, which are read-only: Windows deletes no read-only file,
    // and what stays behind takes the names of the next run's directories.
    std::error_code walk;
    for (fs::recursive_directory_iterator it(path_, walk), end; !walk && it != end;
         it.increment(walk)) {
      if (it->symlink_status(ignored).type() == fs::file_type::regular) {
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
      }
    }
#endif
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return File(name); }

  // Every name in the directory or in `sub` within it, hidden ones
  // (temporary files) included.
  std::set<std::string> Entries(const std::string& sub = "") const;

 private:
  std::string path_;
};

// Every name in `dir`, hidden ones included; none when it cannot be read.
inline std::set<std::string> EntriesOf(const std::string& dir) {
  std::set<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

inline std::set<std::string> TempDir::Entries(const std::string& sub) const {
  return EntriesOf(sub.empty() ? path_ : File(sub));
}

}  // namespace testsupport
}  // namespace kelvo

#endif  // KELVO_TESTS_SUPPORT_TEMP_DIR_H_
