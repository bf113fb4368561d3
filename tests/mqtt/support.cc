/*
 * Runs real brokers and kelvo processes for the tests and talks to them over MQTT. A Process sends
 * its output to files, which is where its text is later read from, and a broker writes a
 * configuration, starts a Process and counts as started only once that very process is seen
 * listening on its port. A Client shares its message list between libmosquitto's thread, which
 * appends under a mutex and notifies, and the test's thread, which waits on the same condition
 * variable. A typical run starts a broker, saves a plant, starts the bridge on it and calls
 * WaitOnline before relying on the bridge's subscriptions.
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

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/unique_name.h"

extern char** environ;

namespace kelvo {
namespace mqtttest {

// A file that cannot be opened reads as an empty string, not as an error. StatusKb, Listens and
// log() lean on this for processes that are gone and logs that do not exist.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The old file is unlinked, not overwritten, so a process that still has it open keeps the old
// contents. The inner block closes the stream before chmod, which also sets the mode exactly,
// whatever the umask.
void WriteFile(const std::string& path, const std::string& text, int mode) {
  ::unlink(path.c_str());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// ---- Process -----------------------------------------------------------

Process::Process(const std::vector<std::string>& argv, const std::string& logPrefix)
    : outPath_(logPrefix + ".out"), errPath_(logPrefix + ".err") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC drops what an earlier process wrote under the same prefix, so each start that must
  // keep its output needs a prefix of its own.
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The pointers lead into the strings of argv, which outlive the spawn call; the null at the end
  // is what marks the end of the arguments.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // If the spawn fails, pid_ stays -1 and started() is false: that is the only sign of failure, as
  // nothing is thrown.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() { End(); }

void Process::End() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so
  // only an unreaped child is signalled and waited for.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

// The members take their default values first, so the End() inside the assignment finds no process
// to kill.
Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The process held until now is killed before the new one takes its place; assigning an empty
    // Process() is thus a way to end one.
    End();
    pid_ = other.pid_;
    status_ = other.status_;
    outPath_ = std::move(other.outPath_);
    errPath_ = std::move(other.errPath_);
    // Only one object may own a pid: without this the destructor of `other` would kill the process
    // just handed over.
    other.pid_ = -1;
  }
  return *this;
}

void Process::Signal(int signal) const {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A status already collected is returned again, since waitpid reports an ended child only once.
  // A process that never started gives nullopt at once.
  if (status_ || pid_ <= 0) return status_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // With WNOHANG the call gives 0 while the child runs. A child stopped by SIGSTOP is not
    // reported either, so a paused process counts as running.
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      // An exit with code 3 gives 3; a death by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // The clock is read after the look at the child, so even a timeout of 0 looks once. Running()
    // depends on that.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Not const: finding the process ended also reaps it and stores its status, after which Signal()
// does nothing.
bool Process::Running() { return pid_ > 0 && !Wait(0ms); }

bool Process::WaitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (err().find(text) != std::string::npos) return true;
    if (!Running() || std::chrono::steady_clock::now() >= until) {
      // One more look, as the process may have written the text between the read above and its
      // end.
      return err().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(20ms);
  }
}

namespace {

long StatusKb(pid_t pid, const std::string& key) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 tests for a prefix. For "VmRSS:    5120 kB" stol skips the blanks
    // after the key and stops at " kB", giving 5120. Without such a line the result is -1.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

}  // namespace

long Process::RssKb() const { return StatusKb(pid_, "VmRSS:"); }
long Process::PeakRssKb() const { return StatusKb(pid_, "VmHWM:"); }

// ---- Broker ------------------------------------------------------------

namespace {

// Binds to port 0, which lets the kernel choose, and reads the choice back with getsockname. The
// socket is closed before the return so that a broker can bind the port, which is therefore free
// only at that moment. 0 means failure.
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

// A completed connect shows that some process listens on the port, not which one; Listens()
// settles that.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Whether process `pid` holds the socket listening on 127.0.0.1:`port`: the
// socket's inode from the kernel's table, then among the process's files.
bool Listens(pid_t pid, int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", unsigned(port));
  std::istringstream table(ReadFile("/proc/net/tcp"));
  std::string line, inode;
  while (inode.empty() && std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> node;
    // State 0A is a listening socket. Connections accepted on the port have the same local address
    // but another state. The table's heading line matches neither test.
    if (address == local && state == "0A") inode = node;
  }
  if (inode.empty()) return false;
  const std::string want = "socket:[" + inode + "]";
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  // The process may end during the walk; the error_code forms turn that into the end of the loop
  // instead of an exception.
  for (std::filesystem::directory_iterator it(fds, error), end; !error && it != end;
       it.increment(error)) {
    char target[64] = {};
    // readlink writes no terminating zero, so the string is built from the length it returns.
    const ssize_t n = ::readlink(it->path().c_str(), target, sizeof target - 1);
    if (n > 0 && want == std::string(target, std::size_t(n))) return true;
  }
  return false;
}

}  // namespace

Broker::Broker(const testsupport::TempDir& dir, const std::string& config, int port)
    : dir_(dir), config_(config), port_(port) {
  // A free port can be taken by another test between the look and the
  // bind: a broker that cannot listen is tried again on another.
  for (int attempt = 0; attempt < 5 && !process_.started(); ++attempt) {
    // With port 0 every attempt takes a new port; a port the caller named is tried once only. The
    // loop goes by started(), which Listening() makes false again after a failed start.
    if (port == 0) port_ = FreePort();
    if (!Start() && port != 0) break;
  }
}

// Starts nothing. A virtual call in a base constructor reaches the base's own Start(), so a
// derived broker must run the start loop in its own constructor.
Broker::Broker(const testsupport::TempDir& dir, int port, bool) : dir_(dir), port_(port) {}

Broker::~Broker() { Kill(); }

bool Broker::Listening() {
  // Another test's broker may take the port between the look and the bind:
  // what listens must be this one.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  // A broker that could not bind exits, and Running() then ends the wait long before kPatience is
  // over.
  while (std::chrono::steady_clock::now() < until && process_.Running()) {
    if (Accepts(port_) && Listens(process_.pid(), port_)) return true;
    std::this_thread::sleep_for(10ms);
  }
  // Kills a broker that is up but not listening, and makes started() and ok() false, which the
  // start loops test.
  process_ = Process();
  return false;
}

bool Broker::Start() {
  // Files are named by port and start: the second start on port 40001 logs to broker-40001-2.err.
  // The serial number keeps Process from truncating the log of the start before, and log() builds
  // the same names.
  const std::string conf = dir_.File("broker-" + std::to_string(port_) + ".conf");
  WriteFile(conf, "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                      "allow_anonymous true\npersistence false\nlog_dest stderr\nlog_type all\n" +
                      // As root it would turn to the mosquitto user, who may not read
                      // the test's files.
                      (::geteuid() == 0 ? "user root\n" : "") + config_ + "\n");
  process_ = Process({KELVO_MOSQUITTO, "-c", conf}, dir_.File("broker-" + std::to_string(port_) +
                                                              "-" + std::to_string(++serial_)));
  return Listening();
}

NatsBroker::NatsBroker(const testsupport::TempDir& dir) : Broker(dir, 0, false) {
  // Start() here is NatsBroker's own, as the base part is already built; each failed attempt moves
  // on to another port.
  for (int attempt = 0; attempt < 5 && !process_.started(); ++attempt) {
    port_ = FreePort();
    Start();
  }
}

NatsBroker::~NatsBroker() { Kill(); }

// Goes by the macro alone; nothing is started or looked up on disk.
bool NatsBroker::Available() { return std::string(KELVO_NATS_SERVER).size() != 0; }

bool NatsBroker::Start() {
  // The store directory is named by port as well, so a restart on the same port finds the
  // JetStream state of the run before. The client listener's -1 asks the server for a random port.
  const std::string name = "nats-" + std::to_string(port_);
  const std::string conf = dir_.File(name + ".conf");
  // Its MQTT listener needs JetStream, which keeps its state in a
  // directory of the test's own.
  WriteFile(conf, "listen: 127.0.0.1:-1\nserver_name: kelvo_test_" + std::to_string(port_) +
                      "\njetstream { store_dir: \"" + dir_.File(name) + "\" }\n" +
                      "mqtt { listen: 127.0.0.1:" + std::to_string(port_) + " }\n" + config_ +
                      "\n");
  process_ = Process({KELVO_NATS_SERVER, "-c", conf},
                     dir_.File("broker-" + std::to_string(port_) + "-" + std::to_string(++serial_)));
  return Listening();
}

// Wait() reaps the process and keeps its status, so a second Kill() signals nothing. The pid is
// kept too: ok() says that the last start succeeded, not that the broker still runs.
void Broker::Kill() {
  process_.Signal(SIGCONT);
  process_.Signal(SIGKILL);
  process_.Wait();
}

// The old process must be gone first, as it holds the port that the new one binds.
bool Broker::Restart() {
  Kill();
  return Start();
}

std::string Broker::log() const {
  std::string all;
  // serial_ also counts failed attempts on other ports. If the first attempt was on another port,
  // the name for 1 does not exist under port_ and adds nothing, and the name for 2 gives the log.
  for (int i = 1; i <= serial_; ++i) {
    all +=
        ReadFile(dir_.File("broker-" + std::to_string(port_) + "-" + std::to_string(i) + ".err"));
  }
  return all;
}

// ---- Client ------------------------------------------------------------

Client::Client(int port, const std::string& id, int protocol) : v5_(protocol == MQTT_PROTOCOL_V5) {
  // The library is set up once per process, however many clients there are and whichever thread
  // makes the first.
  static std::once_flag init;
  std::call_once(init, [] { mosquitto_lib_init(); });
  // A broker drops a client when another connects with the same ID, so clients made without one
  // get a generated name.
  const std::string clientId = id.empty() ? testsupport::ProcessUniqueName("test-", "-") : id;
  // The session is clean, so nothing subscribed earlier under this ID comes back. `this` is what
  // the callbacks receive as `self`, so the object must stay at its address.
  m_ = mosquitto_new(clientId.c_str(), true, this);
  mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, protocol);
  // Callbacks are set before the loop thread starts and before connecting, so no event can come
  // without its handler.
  mosquitto_message_v5_callback_set(m_, OnMessage);
  mosquitto_connect_v5_callback_set(m_, OnConnect);
  mosquitto_loop_start(m_);
  mosquitto_connect_bind_v5(m_, "127.0.0.1", port, 60, nullptr, nullptr);
  // The constructor returns whether or not the connection came about; connected() tells. A refused
  // CONNECT leaves connected_ false, so the wait then runs to its full bound.
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, kPatience, [this] { return connected_; });
}

Client::~Client() {
  // The order matters: the disconnect lets the loop thread finish, the stop without force joins
  // it, and only then can no callback use the members or the handle that is destroyed.
  mosquitto_disconnect(m_);
  mosquitto_loop_stop(m_, false);
  mosquitto_destroy(m_);
}

bool Client::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

void Client::OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
  auto* c = static_cast<Client*>(self);
  std::lock_guard<std::mutex> lock(c->mutex_);
  // Holds the answer to the last CONNECT, where 0 means accepted. A connection lost later does not
  // reset it.
  c->connected_ = rc == 0;
  c->changed_.notify_all();
}

// Runs on the library's thread. The message belongs to the library and lasts only for the
// callback, so everything is copied, and the lock is taken only for the append.
void Client::OnMessage(mosquitto*, void* self, const mosquitto_message* m,
                       const mosquitto_property* props) {
  auto* c = static_cast<Client*>(self);
  Message message;
  message.topic = m->topic;
  message.payload.assign(static_cast<const char*>(m->payload),
                         static_cast<std::size_t>(m->payloadlen));
  message.retained = m->retain;
  const mosquitto_property* p = props;
  bool skip = false;
  for (;;) {
    char* key = nullptr;
    char* value = nullptr;
    // The first call searches from the head of the list; later ones start at the property just
    // read and skip it, or they would find it for ever. Key and value are allocated for the caller
    // to free. A key sent twice keeps its last value.
    p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &key, &value, skip);
    if (p == nullptr) break;
    message.user[key] = value;
    free(key);
    free(value);
    skip = true;
  }
  void* data = nullptr;
  uint16_t length = 0;
  if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
    message.correlation.assign(static_cast<const char*>(data), length);
    free(data);
  }
  std::lock_guard<std::mutex> lock(c->mutex_);
  c->messages_.push_back(std::move(message));
  c->changed_.notify_all();
}

bool Client::Subscribe(const std::string& pattern, int qos) {
  // Subscriptions are confirmed by a message the test sends itself on a
  // topic of its own after them: the broker handles a client's packets in
  // order.
  if (mosquitto_subscribe_v5(m_, nullptr, pattern.c_str(), qos, 0, nullptr) != MOSQ_ERR_SUCCESS) {
    return false;
  }
  // A new marker for each call, so that one left from an earlier call cannot end this wait. The
  // marker message stays in messages_, where a test that looks at the whole list will meet it.
  const std::string marker = "test-marker/" + testsupport::ProcessUniqueName("", "-");
  if (mosquitto_subscribe_v5(m_, nullptr, marker.c_str(), 1, 0, nullptr) != MOSQ_ERR_SUCCESS ||
      !Publish(marker, "x", 1)) {
    return false;
  }
  return WaitFor([&](const std::vector<Message>& all) {
    for (const Message& m : all) {
      if (m.topic == marker) return true;
    }
    return false;
  });
}

bool Client::Publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                     const std::map<std::string, std::string>& user,
                     const std::string& correlation, const std::string& responseTopic) {
  // The list stays null when there is nothing to add; the add functions allocate its entries.
  mosquitto_property* props = nullptr;
  if (!responseTopic.empty()) {
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
  }
  for (const auto& kv : user) {
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, kv.first.c_str(),
                                       kv.second.c_str());
  }
  if (!correlation.empty()) {
    // An MQTT binary property has a two-byte length, so `correlation` may hold at most 65535
    // bytes.
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                  static_cast<uint16_t>(correlation.size()));
  }
  // MQTT 3.1.1 has no properties: for such a client the user properties, the correlation data and
  // the response topic are left out. Success means the library took the message, not that the
  // broker has it.
  const int rc = mosquitto_publish_v5(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), qos, retain, v5_ ? props : nullptr);
  // The library does not take over the list, so it is freed here whether or not the publish
  // succeeded.
  mosquitto_property_free_all(&props);
  return rc == MOSQ_ERR_SUCCESS;
}

std::vector<Message> Client::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, which the caller can walk while the library's thread goes on appending.
  return messages_;
}

std::optional<Message> Client::Last(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it->topic == topic) return *it;
  }
  return std::nullopt;
}

// Compares whole topics; wildcards mean nothing here.
std::size_t Client::Count(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const Message& m : messages_) n += m.topic == topic;
  return n;
}

bool Client::WaitFor(const std::function<bool(const std::vector<Message>&)>& done,
                     std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // `done` is tried at once, so messages that came before the call count. It runs with mutex_ held
  // and must not call this client's other methods, which would lock it again.
  return changed_.wait_for(lock, timeout, [&] { return done(messages_); });
}

std::optional<Message> Client::WaitForMessage(const std::string& topic,
                                              const std::function<bool(const Json&)>& match,
                                              std::chrono::milliseconds timeout) const {
  std::optional<Message> found;
  WaitFor(
      [&](const std::vector<Message>& all) {
        for (const Message& m : all) {
          // The earliest match wins, even one received before the call; Clear() beforehand limits
          // the search to what comes later.
          if (m.topic == topic && match(Parse(m.payload))) {
            found = m;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

void Client::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}

// With exceptions off, text that is not JSON gives a discarded value, to be tested with
// is_discarded().
Json Parse(const std::string& payload) { return Json::parse(payload, nullptr, false); }

// ---- The database and the bridge ---------------------------------------

Plant MakePlant(const testsupport::TempDir& dir, int pumps, const std::string& name) {
  Plant plant;
  plant.name = name.empty() ? testsupport::UniqueDatabaseName("mq") : name;
  // The pump count is in the file name, so two plants of one name but different sizes do not
  // overwrite each other.
  plant.path = dir.File(plant.name + "-" + std::to_string(pumps) + ".kelvo");
  plant.pumps = pumps;
  Builder db(plant.name);
  for (const char* type : {"Pump", "Tank"}) {
    // The arguments are the type, the field's number, its type code and its size in bytes. Field 1
    // is the ID, field 2 the name, field 3 an i32.
    db.create_field(type, 1, 1, 4).create_field(type, 2, 2, 24).create_field(type, 3, 3, 4);
  }
  db.create_field("Pump", 4, 4, 16).create_field("Pump", 5, 9, 4);
  db.create_field("Odd", 1, 1, 4).create_field("Odd", 2, 2, 8).create_field("Odd", 3, 3, 4);
  for (int i = 1; i <= pumps; ++i) {
    // Pump 2 gets ID 102, name "P-2" and speed 1002, so a test can work out each value from the
    // number. Field 5 is never set.
    Record r = db.create_record("Pump", "Intake");
    r.set(1, uint32_t(100 + i));
    r.set(2, "P-" + std::to_string(i));
    r.set(3, int32_t(1000 + i));
    r.set(4, "auto");
  }
  Record tank = db.create_record("Tank", "Storage");
  tank.set(1, uint32_t(500));
  tank.set(2, "T-1");
  // A save takes only records named once: these two are, by the empty name.
  Record nameless = db.create_record("Odd", "Odd");
  nameless.set(1, uint32_t(77));
  nameless.set(2, "");
  db.create_record("Odd", "Odd").set(2, "");
  db.save(plant.path);
  return plant;
}

Process Kelvo(const std::vector<std::string>& args, const std::string& logPrefix) {
  std::vector<std::string> argv{KELVO_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  // The caller must keep the result: dropping it kills the process.
  return Process(argv, logPrefix);
}

Process Bridge(const testsupport::TempDir& dir, const std::string& file, const Broker& broker,
               const std::string& node, std::vector<std::string> more) {
  std::vector<std::string> args{"mqtt", file, "--broker", broker.address(), "--node", node};
  args.insert(args.end(), more.begin(), more.end());
  // The generated part keeps the logs of two bridges with the same node apart.
  return Kelvo(args, dir.File("bridge-" + node + "-" + testsupport::ProcessUniqueName("", "-")));
}

std::string Root(const std::string& node, const std::string& database) {
  // The parts are joined as they are, while Topics escapes a node such as n/1 to n%2F1; pass only
  // names that need no escaping.
  return "kelvo/v1/" + node + "/" + database;
}

bool WaitOnline(const Broker& broker, const std::string& root, int protocol) {
  // Pass MQTT 3.1.1 for a NatsBroker, which refuses an MQTT 5 client. This client is gone again on
  // return.
  Client c(broker.port(), "", protocol);
  return c.Subscribe(root + "/status") &&
         c.WaitForMessage(root + "/status", [](const Json& j) { return j["state"] == "online"; });
}

StoppedWriter::StoppedWriter(const std::string& path, const std::vector<RecordHandle>& handles) {
  std::vector<std::string> args{"hold", path};
  for (RecordHandle h : handles) args.push_back(std::to_string(h));
  child_ = std::make_unique<testsupport::Child>("feed_child", args);
  // The child is stopped only after it has said "held"; stopped sooner, it might not hold the
  // records yet.
  ok_ = child_->ReadLine() == "held" && child_->Stop();
}

StoppedWriter::~StoppedWriter() {
  child_->Continue();
  child_->Kill();
}

void LivePlantTest::SetUp() {
  // On failure SetUp returns here and live_ stays empty; googletest then does not run the test's
  // body.
  ASSERT_TRUE(broker_.ok());
  plant_ = MakePlant(dir_, 2);
  // Opened only after MakePlant has saved the file.
  live_.emplace(plant_.path);
  root_ = Root("n1", plant_.name);
}

uint64_t LivePlantTest::VersionOf(const std::string& name) {
  uint64_t v = 0;
  Kelvo_GetRecordVersion(live_->handle(), live_->at(name).handle(), &v, nullptr);
  return v;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // `done` is tried before the clock is read, so it runs at least once even with a timeout of 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace mqtttest
}  // namespace kelvo
