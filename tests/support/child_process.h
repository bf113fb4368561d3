// A helper program from tests/helpers run as a real child process, driven
// over pipes on its stdin and stdout: spawned with posix_spawn, or with
// CreateProcess on Windows.
#ifndef KELVO_TESTS_SUPPORT_CHILD_PROCESS_H_
#define KELVO_TESTS_SUPPORT_CHILD_PROCESS_H_

#ifdef _WIN32
#include <windows.h>
// Child::Wait gives the exit code: a "status" that always says it exited.
#define WIFEXITED(status) ((status) >= 0)
#define WEXITSTATUS(status) (status)
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
extern char** environ;
#endif

namespace kelvo {
namespace testsupport {

#ifdef _WIN32
class Child {
 public:
  // `helper` is a program name in KELVO_HELPER_DIR; `cwd`, if not empty, is
  // the child's working directory. Its stdin and stdout are pipes; only
  // those two handles are inherited.
  Child(const std::string& helper, std::vector<std::string> args, const std::string& cwd = "") {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    if (!::CreatePipe(&childIn, &in_, &inherit, 0)) return;
    if (!::CreatePipe(&out_, &childOut, &inherit, 0)) {
      ::CloseHandle(childIn);
      return;
    }
    ::SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    std::string program = std::string(KELVO_HELPER_DIR) + "/" + helper + ".exe";
    std::string command = Quote(program);
    for (const std::string& a : args) command += " " + Quote(a);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info = {};
    if (::CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                         cwd.empty() ? nullptr : cwd.c_str(), &startup, &info)) {
      ::CloseHandle(info.hThread);
      process_ = info.hProcess;
      pid_ = int(info.dwProcessId);
    }
    ::CloseHandle(childIn);
    ::CloseHandle(childOut);
  }

  ~Child() {
    CloseInput();
    Kill();
    if (out_) ::CloseHandle(out_);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }

  static constexpr int kNoDeadline = -1;
  void SetReadTimeout(int timeoutMs) { readTimeoutMs_ = timeoutMs; }

  std::string ReadLine() { return ReadLine(readTimeoutMs_); }
  std::string ReadLine(int timeoutMs) {
    const ULONGLONG deadline =
        timeoutMs == kNoDeadline ? ~ULONGLONG(0) : ::GetTickCount64() + ULONGLONG(timeoutMs);
    for (;;) {
      std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Anonymous pipes do not wait with a timeout: look, then nap.
      DWORD available = 0;
      if (!::PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr)) return "<eof>";
      if (available == 0) {
        if (::GetTickCount64() >= deadline) return "<timeout>";
        ::Sleep(1);
        continue;
      }
      char chunk[4096];
      DWORD n = 0;
      if (!::ReadFile(out_, chunk, available < sizeof chunk ? available : sizeof chunk, &n,
                      nullptr) || n == 0)
        return "<eof>";
      buffer_.append(chunk, std::size_t(n));
    }
  }

  std::string ReadLines(int n) {
    std::string all;
    for (int i = 0; i < n; ++i) all += (i ? " " : "") + ReadLine();
    return all;
  }

  std::string ReadLineStartingWith(const std::string& prefix) {
    for (;;) {
      std::string line = ReadLine();
      if (line.compare(0, prefix.size(), prefix) == 0 || line[0] == '<') return line;
    }
  }

  void Go() { Send("go\n"); }

  void Send(const std::string& text) {
    DWORD put = 0;
    if (in_) ::WriteFile(in_, text.data(), DWORD(text.size()), &put, nullptr);
  }

  void CloseInput() {
    if (in_) ::CloseHandle(in_);
    in_ = nullptr;
  }

  // The exit code, or -1.
  int Wait() {
    int code = -1;
    if (process_) {
      ::WaitForSingleObject(process_, INFINITE);
      DWORD exitCode = 0;
      if (::GetExitCodeProcess(process_, &exitCode)) code = int(exitCode);
      ::CloseHandle(process_);
      process_ = nullptr;
      pid_ = -1;
    }
    return code;
  }

  void Kill() {
    if (process_) ::TerminateProcess(process_, 9);
    Wait();
  }

  // Ends the process and waits until it has ended, keeping its handle: its
  // id stays taken, as a zombie's does, until Wait or Kill.
  void KillUnreaped() {
    if (!process_) return;
    ::TerminateProcess(process_, 9);
    ::WaitForSingleObject(process_, INFINITE);
  }

  // Whether the process has not ended yet.
  bool Running() const { return process_ && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

  // Windows has no stop signal for a whole process; tests that need one skip.
  bool Stop() { return false; }
  void Continue() {}

  bool Finish() {
    CloseInput();
    return Wait() == 0;
  }

 private:
  static std::string Quote(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t slashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
      slashes = 0;
      out += c;
    }
    out.append(2 * slashes, '\\');
    return out + "\"";
  }

  HANDLE process_ = nullptr;
  int pid_ = -1;
  HANDLE in_ = nullptr;
  HANDLE out_ = nullptr;
  int readTimeoutMs_ = 60000;
  std::string buffer_;
};

#else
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
  // kNoDeadline: for a child whose pace is the machine's, as long as it
  // takes (the test's own time limit still ends a hang).
  static constexpr int kNoDeadline = -1;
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

  // SIGKILL, and waits until the process has died without reaping it: it
  // stays a zombie until Wait or Kill.
  void KillUnreaped() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    siginfo_t info;
    while (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }

  // Whether the process has not ended yet (a zombie has); reaps nothing.
  bool Running() const {
    if (pid_ <= 0) return false;
    siginfo_t info = {};
    return ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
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
#endif  // _WIN32

// The stress_child helper: saves, opens and writes many records on command.
class StressChild : public Child {
 public:
  explicit StressChild(std::vector<std::string> args) : Child("stress_child", std::move(args)) {}
};

}  // namespace testsupport
}  // namespace kelvo

#endif  // KELVO_TESTS_SUPPORT_CHILD_PROCESS_H_
