/*
 * Runs programs as real child processes and hands back what they leave behind: exit status, log
 * files and HTTP replies. Process is the base. RunToEnd wraps it for commands that finish, and
 * Curl, Get and Set go through RunToEnd, while Server keeps its Process running and reads the port
 * from its stderr. MakePlant comes first in a test, since Server, Get and Set work on the paths in
 * the Plant it returns. Nothing here asserts, so callers check the returned values.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "kelvo/kelvo.hpp"
#include "support/unique_name.h"

extern char** environ;

namespace kelvo {
namespace servetest {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Unlinking first gives the path a new file, so a read-only file already there does not block the
// write and its other hard links keep their content. The chmod sets the exact mode, whatever the
// umask.
void WriteFile(const std::string& path, const std::string& text, int mode) {
  ::unlink(path.c_str());
  {
    // The inner scope closes the stream, so the text is written out before the mode changes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool Have(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  // An unset PATH leaves no directories to try, and the answer is false.
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

Process::Process(const std::vector<std::string>& argv, const std::string& logPrefix)
    : outPath_(logPrefix + ".out"), errPath_(logPrefix + ".err") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input sees end of file at once instead of waiting on the test's own
  // stdin.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> args;
  // These pointers borrow from argv, which outlives the spawn call; the list must end with a null.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // If the spawn fails, pid_ stays -1: started() is false, Signal does nothing and Wait returns
  // nullopt at once.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  // A stored status means the child was already reaped, and its pid may by now belong to another
  // process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    // Reaping the killed child keeps it from staying behind as a zombie.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    this->~Process();
    pid_ = other.pid_;
    status_ = other.status_;
    outPath_ = std::move(other.outPath_);
    errPath_ = std::move(other.errPath_);
    other.pid_ = -1;
  }
  return *this;
}

void Process::Signal(int signal) const {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // The status can be collected from the kernel once only, so later calls answer from the stored
  // one.
  if (status_ || pid_ <= 0) return status_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // The deadline is tested after the poll, so a timeout of zero still looks once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool Process::WaitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  // Wait(0ms) holds a value once the child has ended, even for status 0, which stops the wait
  // early. The second search then tells whether the text came, including text written just before
  // the exit.
  return WaitUntil([&] { return err().find(text) != std::string::npos || Wait(0ms); }, timeout) &&
         err().find(text) != std::string::npos;
}

long Process::RssKb() const {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid_) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // "VmRSS:" is six characters; stol skips the blanks after it and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

Ran RunToEnd(const std::vector<std::string>& argv, const std::string& logPrefix) {
  Process p(argv, logPrefix);
  Ran ran;
  // -1 stands for a child that never started or outlasted the timeout; the destructor kills the
  // latter.
  ran.status = p.Wait().value_or(-1);
  ran.out = p.out();
  ran.err = p.err();
  return ran;
}

Plant MakePlant(const testsupport::TempDir& dir, int pumps, bool named) {
  Plant plant;
  plant.name = testsupport::UniqueDatabaseName("sv");
  plant.path = dir.File(plant.name + ".kelvo");
  plant.types = dir.File(plant.name + ".types.json");
  Builder db(plant.name);
  for (const char* type : {"Pump", "Tank"}) {
    db.create_field(type, 1, 1, 4).create_field(type, 2, 2, 24).create_field(type, 3, 3, 4);
  }
  db.create_field("Pump", 4, 4, 16).create_field("Pump", 5, 9, 4);
  // Pump 3 gets 103, "P-3" and 1003 in fields 1 to 3.
  for (int i = 1; i <= pumps; ++i) {
    Record r = db.create_record("Pump", "Intake");
    r.set(1, uint32_t(100 + i));
    r.set(2, "P-" + std::to_string(i));
    r.set(3, int32_t(1000 + i));
    r.set(4, "auto");
    r.set(5, 2.5f);
  }
  Record tank = db.create_record("Tank", "Storage");
  tank.set(1, uint32_t(500));
  tank.set(2, "T-1");
  tank.set(3, int32_t(70));
  db.save(plant.path);
  // The keys are type codes, the third argument of create_field, not field numbers.
  WriteFile(plant.types, R"({"types": {"3": "i32", "4": "text", "9": "f32"}})");
  if (named) {
    WriteFile(plant.path + ".schema.json", R"({"types": {"3": "i32", "4": "text", "9": "f32"},
 "fields": {"Pump": {"3": {"name": "speed", "unit": "rpm", "description": "shaft speed",
                           "min": 0, "max": 3000},
                     "5": {"name": "flow", "unit": "m3/h"}},
            "Tank": {"3": {"name": "level", "unit": "cm"}}}})");
  }
  return plant;
}

Server::Server(const testsupport::TempDir& dir, const Plant& plant, std::vector<std::string> more,
               const std::string& scheme)
    : scheme_(scheme) {
  std::vector<std::string> argv{KELVO_TOOL, "serve", plant.path, "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), more.begin(), more.end());
  process_ = Process(argv, dir.File("serve-" + testsupport::ProcessUniqueName("", "-")));
  const std::string marker = "://127.0.0.1:";
  if (!process_.WaitForErr(marker)) return;
  const std::string err = process_.err();
  // The marker leaves out the scheme, so it fits http and https alike. atoi stops at the first
  // character that is no digit.
  port_ = std::atoi(err.c_str() + err.find(marker) + marker.size());
}

std::string Server::url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

// With exceptions off, text that does not parse gives a discarded value instead of a throw.
Json Reply::json() const { return Json::parse(body, nullptr, false); }

Reply Curl(const testsupport::TempDir& dir, const std::string& url, std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-s", "--max-time", "60", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  const Ran ran = RunToEnd(argv, dir.File("curl-" + testsupport::ProcessUniqueName("", "-")));
  Reply reply;
  // The status follows the last newline, so newlines in the body survive: "a\nb\n200" gives body
  // "a\nb" and code 200.
  const std::size_t cut = ran.out.rfind('\n');
  if (cut == std::string::npos) return reply;
  reply.body = ran.out.substr(0, cut);
  reply.code = std::atoi(ran.out.c_str() + cut + 1);
  return reply;
}

Json Get(const Plant& plant, const std::string& record, const std::string& field) {
  static int n = 0;
  const Ran ran = RunToEnd({KELVO_TOOL, "get", plant.path, record, field, "--json", "--types", plant.types},
                      plant.path + "-get-" + std::to_string(++n));
  return Json::parse(ran.out, nullptr, false);
}

bool Set(const Plant& plant, const std::string& record, const std::string& field,
         const std::string& value) {
  // The counter gives each call log files of its own.
  static int n = 0;
  const Ran ran = RunToEnd({KELVO_TOOL, "set", plant.path, record, field, value, "--quiet"},
                      plant.path + "-set-" + std::to_string(++n));
  return ran.status == 0;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The condition is tried before the clock, so it runs at least once.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Binding to port 0 makes the kernel choose. The socket is closed before returning, so the port is
// not reserved for the caller; 0 means failure.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace servetest
}  // namespace kelvo
