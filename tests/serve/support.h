// What the server's tests share: real processes (the kelvo command, curl,
// prometheus), a small plant database, and a server on a free loopback port.
#ifndef KELVO_TESTS_SERVE_SUPPORT_H_
#define KELVO_TESTS_SERVE_SUPPORT_H_

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kelvo {
namespace servetest {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Sanitizers hold freed memory back and slow thread starts: memory bounds
// and a thousand connections at once are checked in the normal build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Long enough for a loaded machine: waits end as soon as what they wait
// for is there.
inline constexpr auto kPatience = std::chrono::seconds(60);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text, int mode = 0644);
// Whether a program is on PATH (or at this absolute path).
bool Have(const std::string& program);

// A process started with posix_spawnp; stdout and stderr go to files. Its
// destructor kills what is still running, by its pid.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::string& logPrefix);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signal) const;
  // The exit status (128 + the signal for a killed one); nullopt while it
  // runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = kPatience);
  std::string out() const { return ReadFile(outPath_); }
  std::string err() const { return ReadFile(errPath_); }
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout = kPatience);
  long RssKb() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

// Runs to the end; the exit status with what it wrote.
struct Ran {
  int status = -1;
  std::string out, err;
};
Ran RunToEnd(const std::vector<std::string>& argv, const std::string& logPrefix);

// A plant: group Intake with pumps P-1 .. P-n (field 3 speed, i32; field 4
// a 16-byte text; field 5 a flow, f32 by type code 9), group Storage with
// tank T-1 (field 3 a level, i32). `types` names a file that gives the
// kinds. With `named`, the schema beside the file (which every server
// finds by itself) gives them too, and names, units and bounds: Pump's
// field 3 is "speed" in rpm (0 to 3000), 5 "flow" in m3/h; Tank's 3 is
// "level" in cm.
struct Plant {
  std::string path, types, name;
};
Plant MakePlant(const testsupport::TempDir& dir, int pumps = 3, bool named = false);

// `kelvo serve PLANT --listen 127.0.0.1:0 ...`, ready once it says where it
// listens.
class Server {
 public:
  Server(const testsupport::TempDir& dir, const Plant& plant, std::vector<std::string> more = {},
         const std::string& scheme = "http");
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  Process& process() { return process_; }

 private:
  Process process_;
  int port_ = 0;
  std::string scheme_;
};

struct Reply {
  int code = 0;  // the HTTP status, 0 when none came
  std::string body;
  Json json() const;  // null when the body is not JSON
};
// curl with these arguments and the URL; -s, and the status appended.
Reply Curl(const testsupport::TempDir& dir, const std::string& url,
           std::vector<std::string> args = {});

// What `kelvo get FILE RECORD FIELD --json` says (the file must be held open).
Json Get(const Plant& plant, const std::string& record, const std::string& field);
bool Set(const Plant& plant, const std::string& record, const std::string& field,
         const std::string& value);

// Waits for `done`, looking every few milliseconds.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience);

// A free loopback port, as the kernel gives one out now.
int FreePort();

}  // namespace servetest
}  // namespace kelvo

#endif  // KELVO_TESTS_SERVE_SUPPORT_H_
