// The progress line of the kelvo command's long work: drawn on stderr while
// it is a terminal, never into a file, a pipe or a log, and gone when the
// work is done. The tests take away the second it waits before the first
// line (KELVO_PROGRESS_AFTER_MS), so that small files show it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/tool_fixture.h"

namespace {

using kelvo::testsupport::kTool;

struct Drawn {
  int exitCode = -1;
  std::string err;  // what the terminal (or the file) on stderr got
};

enum class Out { kFile, kPipe };

// The tool with stdout to a file or a pipe, and stderr on a terminal of 80
// columns or, when `terminal` is false, in a file.
Drawn RunTool(const std::vector<std::string>& args, Out out, bool terminal,
            const std::string& dir) {
  Drawn run;
  int master = -1, pipeFds[2] = {-1, -1};
  std::string slave;
  if (terminal) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return run;
    slave = ::ptsname(master);
    winsize size{24, 80, 0, 0};
    ::ioctl(master, TIOCSWINSZ, &size);
  }
  if (out == Out::kPipe && ::pipe(pipeFds) != 0) return run;
  const std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("KELVO_PROGRESS_AFTER_MS", "0", 1);
    int err = terminal ? ::open(slave.c_str(), O_RDWR | O_NOCTTY)
                       : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int stdoutFd = out == Out::kPipe ? pipeFds[1]
                                     : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(stdoutFd, 1);
    ::dup2(err, 2);
    int none = ::open("/dev/null", O_RDONLY);
    ::dup2(none, 0);
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(kTool.c_str(), argv.data());
    ::_exit(127);
  }
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  // The pipe is drained as the tool writes; the terminal once it is done.
  char buf[4096];
  if (pipeFds[0] >= 0) {
    while (::read(pipeFds[0], buf, sizeof buf) > 0) {
    }
    ::close(pipeFds[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (terminal) {
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      run.err.append(buf, std::size_t(n));
    }
    ::close(master);
  } else {
    run.err = kelvo::testsupport::ReadAll(errPath);
  }
  return run;
}

// Blank once the work is done: the last line drawn was wiped out.
bool Cleared(const std::string& err) {
  const std::size_t last = err.rfind('\r');
  if (last == std::string::npos || last == 0) return false;
  const std::size_t before = err.rfind('\r', last - 1);
  if (before == std::string::npos || before + 1 == last) return false;
  const std::string wiped = err.substr(before + 1, last - before - 1);
  return wiped.find_first_not_of(' ') == std::string::npos && err.substr(last + 1).empty();
}

class ToolProgressTest : public kelvo::testsupport::ToolFixture {};

TEST_F(ToolProgressTest, ShownOnATerminalOnlyAndWipedAtTheEnd) {
  const std::string file = MakeDemo(), loaded = dir_ + "/loaded.kelvo";
  struct Case {
    std::vector<std::string> args;
    Out out;
    bool terminal;
    const char* shows;  // "": no progress at all
  };
  const std::vector<Case> cases = {
      {{"load", KELVO_EXAMPLE_JSON, loaded, "--quiet"}, Out::kFile, true, "kelvo load: building"},
      {{"check", file}, Out::kFile, true, "kelvo check: checking"},
      {{"dump", file}, Out::kFile, true, "kelvo dump: writing"},
      // A pager on the same terminal would be drawn over.
      {{"dump", file}, Out::kPipe, true, ""},
      {{"check", file, "--max", "0"}, Out::kPipe, true, ""},
      // Logs and scripts never see it.
      {{"load", KELVO_EXAMPLE_JSON, loaded, "--quiet"}, Out::kFile, false, ""},
      {{"dump", file}, Out::kFile, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.out == Out::kPipe ? " | pipe" : " > file") +
                 (c.terminal ? ", stderr a terminal" : ", stderr a file"));
    ::unlink(loaded.c_str());
    Drawn run = RunTool(c.args, c.out, c.terminal, dir_);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    if (*c.shows) {
      EXPECT_NE(run.err.find(c.shows), std::string::npos) << run.err;
      EXPECT_TRUE(Cleared(run.err)) << run.err;
    } else {
      EXPECT_EQ(run.err.find("kelvo " + c.args[0] + ":"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
