// A helper program from tests/helpers run as a real child process, driven
// over pipes on its stdin and stdout.
#ifndef KELVO_TESTS_SUPPORT_CHILD_PROCESS_H_
#define KELVO_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kelvo {
namespace testsupport {

class Child {
 public:
  // `helper` is a program name in KELVO_HELPER_DIR; `cwd`, if not empty, is
  // the child's working directory.
  Child(const std::string& helper, std::vector<std::string> args, const std::string& cwd = "") {
    // A child that dies early must fail the test, not kill the test process.
    ::signal(SIGPIPE, SIG_IGN);
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
      ::close(toChild[0]);
      ::close(toChild[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::string program = std::string(KELVO_HELPER_DIR) + "/" + helper;
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
  }

  ~Child() {
    CloseInput();
    Kill();
    if (out_ >= 0) ::close(out_);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // How long ReadLine waits when not told; some suites fail a hang sooner.
  void SetReadTimeout(int timeoutMs) { readTimeoutMs_ = timeoutMs; }

  // The next line the child printed, "<eof>" when it is gone, "<timeout>"
  // when it hangs, so that a stuck child fails the test instead of the run.
  std::string ReadLine() { return ReadLine(readTimeoutMs_); }
  std::string ReadLine(int timeoutMs) {
    for (;;) {
      std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p = {out_, POLLIN, 0};
      int ready = ::poll(&p, 1, timeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return "<timeout>";
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "<eof>";
      buffer_.append(chunk, std::size_t(n));
    }
  }

  // The next `n` lines, joined by spaces.
  std::string ReadLines(int n) {
    std::string all;
    for (int i = 0; i < n; ++i) all += (i ? " " : "") + ReadLine();
    return all;
  }

  // Skips progress lines such as "filling" up to the next one with `prefix`.
  std::string ReadLineStartingWith(const std::string& prefix) {
    for (;;) {
      std::string line = ReadLine();
      if (line.compare(0, prefix.size(), prefix) == 0 || line[0] == '<') return line;
    }
  }

  // Lets an "await" go on.
  void Go() { Send("go\n"); }

  void Send(const std::string& text) {
    if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
  }

  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Exit status as from waitpid.
  int Wait() {
    int status = -1;
    if (pid_ > 0) {
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return status;
  }

  // SIGKILL, and waits until the process is gone.
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Wait();
  }

  // Stops the process and waits until it has stopped.
  bool Stop() {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
    int status = 0;
    while (::waitpid(pid_, &status, WUNTRACED) < 0) {
      if (errno != EINTR) return false;
    }
    return WIFSTOPPED(status);
  }

  void Continue() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  // Closes stdin (ending a "hold") and expects a clean exit.
  bool Finish() {
    CloseInput();
    int status = Wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int readTimeoutMs_ = 60000;
  std::string buffer_;
};

// The stress_child helper: saves, opens and writes many records on command.
class StressChild : public Child {
 public:
  explicit StressChild(std::vector<std::string> args) : Child("stress_child", std::move(args)) {}
};

}  // namespace testsupport
}  // namespace kelvo

#endif  // KELVO_TESTS_SUPPORT_CHILD_PROCESS_H_
