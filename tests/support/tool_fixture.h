// The kelvo command run as a real process by the tool tests: its output,
// exit and CPU time, and the demo's database to run it on.
#ifndef KELVO_TESTS_SUPPORT_TOOL_FIXTURE_H_
#define KELVO_TESTS_SUPPORT_TOOL_FIXTURE_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace kelvo {
namespace testsupport {

#ifdef KELVO_TOOL
inline const std::string kTool = KELVO_TOOL;
#else
inline const std::string kTool;
#endif

struct Result {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out, err;
  double cpuSeconds = 0;  // user and system time the process used
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ToolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kTool.empty()) GTEST_SKIP() << "the kelvo command is not built";
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
  }

  // A database name no other test of any process uses.
  std::string UniqueName(const char* what) {
    static int serial = 0;
    return std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  }

  // `addressSpace`: a limit in bytes on the child's address space, 0 none.
  Result Run(const std::string& program, const std::vector<std::string>& args,
             uint64_t addressSpace = 0) {
    std::string outPath = dir_ + "/out", errPath = dir_ + "/err";
    pid_t pid = ::fork();
    if (pid == 0) {
      if (addressSpace != 0) {
        rlimit limit{addressSpace, addressSpace};
        ::setrlimit(RLIMIT_AS, &limit);
      }
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::dup2(in, 0);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    Result r;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.out = ReadAll(outPath);
    r.err = ReadAll(errPath);
    return r;
  }
  Result Kelvo(const std::vector<std::string>& args, uint64_t addressSpace = 0) {
    return Run(kTool, args, addressSpace);
  }

  // The demo's database, made under a unique name.
  std::string MakeDemo() {
    Result r = Kelvo({"demo", dir_ + "/demo", "--name", UniqueName("Demo")});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return dir_ + "/demo/plant.kelvo";
  }

  TempDir tmp_;
  std::string dir_;
};

}  // namespace testsupport
}  // namespace kelvo

#endif  // KELVO_TESTS_SUPPORT_TOOL_FIXTURE_H_
