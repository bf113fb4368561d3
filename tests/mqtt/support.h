// What the bridge's tests share: real processes (the kelvo command, a
// mosquitto broker on a free loopback port), an MQTT client in the test
// process, and a small plant database.
#ifndef KELVO_TESTS_MQTT_SUPPORT_H_
#define KELVO_TESTS_MQTT_SUPPORT_H_

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/kelvo.hpp"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelvo {
namespace mqtttest {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Long enough for a loaded machine: waits end as soon as what they wait
// for is there, so the bound only says when to give up.
inline constexpr auto kPatience = std::chrono::seconds(60);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text, int mode = 0644);

// A process started with posix_spawn; stdout and stderr go to files. Its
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
  // The exit status (WEXITSTATUS, or 128 + the signal); nullopt while it
  // runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = kPatience);
  bool Running();
  std::string out() const { return ReadFile(outPath_); }
  std::string err() const { return ReadFile(errPath_); }
  // Waits until stderr holds `text`; false when the process ends first.
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout = kPatience);
  // Kilobytes of resident memory, now and at its peak so far, from /proc.
  long RssKb() const;
  long PeakRssKb() const;

 private:
  void End();

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

// A mosquitto broker of the test's own on a free loopback port.
class Broker {
 public:
  // `config`: lines added to the listener's configuration.
  Broker(const testsupport::TempDir& dir, const std::string& config = "", int port = 0);
  virtual ~Broker();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return process_.started(); }
  void Kill();     // SIGKILL, and waits
  bool Restart();  // on the same port
  void Pause() { process_.Signal(SIGSTOP); }
  void Resume() { process_.Signal(SIGCONT); }
  std::string log() const;

 protected:
  Broker(const testsupport::TempDir& dir, int port, bool start);
  virtual bool Start();
  bool Listening();

  const testsupport::TempDir& dir_;
  std::string config_;
  int port_ = 0;
  int serial_ = 0;
  Process process_;
};

// A nats-server whose MQTT listener speaks MQTT 3.1.1 only (it refuses an
// MQTT 5 CONNECT), on a free loopback port; its own client port is another.
class NatsBroker : public Broker {
 public:
  explicit NatsBroker(const testsupport::TempDir& dir);
  ~NatsBroker() override;
  static bool Available();

 protected:
  bool Start() override;
};

struct Message {
  std::string topic, payload;
  bool retained = false;
  std::map<std::string, std::string> user;  // user properties
  std::string correlation;                   // correlation data
};

// An MQTT client of the test process (MQTT 5 unless told), on libmosquitto's
// own thread.
class Client {
 public:
  Client(int port, const std::string& id = "", int protocol = MQTT_PROTOCOL_V5);
  ~Client();
  bool connected() const;
  bool Subscribe(const std::string& pattern, int qos = 1);
  bool Publish(const std::string& topic, const std::string& payload, int qos = 1,
               bool retain = false, const std::map<std::string, std::string>& user = {},
               const std::string& correlation = "", const std::string& responseTopic = "");
  // Every message so far, in arrival order.
  std::vector<Message> messages() const;
  // The last message on `topic`, if any.
  std::optional<Message> Last(const std::string& topic) const;
  std::size_t Count(const std::string& topic) const;
  // Waits until `done` holds for the messages received so far.
  bool WaitFor(const std::function<bool(const std::vector<Message>&)>& done,
               std::chrono::milliseconds timeout = kPatience) const;
  // Waits for a message on `topic` whose payload `match` accepts.
  std::optional<Message> WaitForMessage(const std::string& topic,
                                        const std::function<bool(const Json&)>& match,
                                        std::chrono::milliseconds timeout = kPatience) const;
  void Clear();

 private:
  static void OnMessage(mosquitto*, void*, const mosquitto_message*, const mosquitto_property*);
  static void OnConnect(mosquitto*, void*, int, int, const mosquitto_property*);

  mosquitto* m_ = nullptr;
  bool v5_ = true;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Message> messages_;
  bool connected_ = false;
};

// The parsed payload, or null for text that is not JSON.
Json Parse(const std::string& payload);

// A plant database: group Intake with pumps P-1 .. P-n (field 3: speed,
// i32; field 4: a 16-byte text; field 5: f32 by type code 9), group
// Storage with tank T-1, and in group Odd a record without a name (ID 77)
// and one with neither name nor ID.
struct Plant {
  std::string path, name;
  int pumps = 0;
};
// `name`, when given, is the database's name (a file of another schema
// under the same name).
Plant MakePlant(const testsupport::TempDir& dir, int pumps = 3, const std::string& name = "");

// The kelvo command with these arguments.
Process Kelvo(const std::vector<std::string>& args, const std::string& logPrefix);
// `kelvo mqtt FILE --broker ADDRESS --node NODE ...`.
Process Bridge(const testsupport::TempDir& dir, const std::string& file, const Broker& broker,
               const std::string& node, std::vector<std::string> more = {});

std::string Root(const std::string& node, const std::string& database);

// Waits for the bridge under `root` to say it is online: its subscriptions
// are in place by then.
bool WaitOnline(const Broker& broker, const std::string& root, int protocol = MQTT_PROTOCOL_V5);

// The records `handles` of the database at `path` held by a process that
// then stops (SIGSTOP), as a writer stopped in a debugger leaves them; gone
// (and the records let go) with the object.
class StoppedWriter {
 public:
  StoppedWriter(const std::string& path, const std::vector<RecordHandle>& handles);
  ~StoppedWriter();
  bool ok() const { return ok_; }

 private:
  std::unique_ptr<testsupport::Child> child_;
  bool ok_ = false;
};

// A broker and a small plant (two pumps) kept open, for the bridge as node
// n1 under root_.
class LivePlantTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The record's version as this process reads it now.
  uint64_t VersionOf(const std::string& name);

  testsupport::TempDir dir_;
  Broker broker_{dir_};
  Plant plant_;
  std::optional<Database> live_;
  std::string root_;
};

// Waits until `done` holds, looking every 20 ms; false after `timeout`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience);

}  // namespace mqtttest
}  // namespace kelvo

#endif  // KELVO_TESTS_MQTT_SUPPORT_H_
