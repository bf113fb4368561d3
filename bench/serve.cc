// kelvo_serve_bench: `kelvo serve` measured in one run against its peers.
//
//   latency   a write to the value seen by an SSE client of kelvo serve, and
//             the same write seen by an MQTT subscriber of kelvo mqtt
//             (--interval 0, through mosquitto): median and p99
//   idle      CPU of kelvo serve over 1,000,000 records with 10 change
//             streams open and nothing written, against kelvo mqtt idle on
//             the same file
//   metrics   one /metrics scrape over 100,000 numeric fields, against the
//             batch read of the same fields in this process (the floor) and
//             a request for a small JSON path (the cost of a request)
//
// bench/serve.sh builds and runs it; --smoke runs each phase small.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/kelvo.hpp"
#include "mqtt/support.h"
#include "support/unique_name.h"

namespace {

using namespace kelvo::mqtttest;
using Clock = std::chrono::steady_clock;
using kelvo::testsupport::TempDir;

// Starts the kelvo programs as separate processes, drives them from this one and prints what it
// measures without judging it. Each phase makes its own database file in the shared temporary
// directory, learns the server's port from its error output and gives up early if there is none.
// In the latency phase SseClient notes on its own thread when each version arrives, and the
// writing thread asks for that time by version number. The defaults here are the full run; main
// replaces them for a smoke run.
struct Sizes {
  int samples = 200, idleRecords = 1000000, idleSeconds = 10, metricsRecords = 100000;
  int scrapes = 10;
};

std::string MakeDatabase(const TempDir& dir, int records) {
  const std::string name = kelvo::testsupport::UniqueDatabaseName("sb");
  const std::string path = dir.File(name + ".kelvo");
  kelvo::Builder db(name);
  db.create_field("Pump", 1, 1, 4).create_field("Pump", 2, 2, 24).create_field("Pump", 3, 3, 4);
  for (int i = 0; i < records; ++i) {
    // Fills groups in order, 50,000 records each: record index 49,999 goes to G1 and 50,000 to G2.
    // MetricsScrape computes its handles from this layout, so the two must change together.
    kelvo::Record r = db.create_record("Pump", "G" + std::to_string(i / 50000 + 1));
    r.set(1, uint32_t(i + 1));
    r.set(2, "P-" + std::to_string(i + 1));
    r.set(3, int32_t(i));
  }
  db.save(path);
  return path;
}

// kelvo serve on a free port: the port, once it says where it listens.
int ServePort(Process& p) {
  const std::string marker = "://127.0.0.1:";
  if (!p.WaitForErr(marker)) return 0;
  const std::string err = p.err();
  // The marker is known to be in the text after the wait. atoi reads from just behind it and stops
  // at the first character that is not a digit.
  return std::atoi(err.c_str() + err.find(marker) + marker.size());
}

// A change stream read on a thread of its own; notes when each version of
// field 3's record arrives.
class SseClient {
 public:
  SseClient(int port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves the thread unstarted; Arrival then runs into its timeout, and the
    // destructor finds nothing to join.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ::send(fd_, req.data(), req.size(), 0);
    // Started from the constructor body, when the mutex, the condition variable and the map
    // declared after thread_ already exist.
    thread_ = std::thread([this] { Read(); });
  }
  // The shutdown makes a blocked recv return, which ends Read and lets the join finish. The
  // descriptor is closed only after that, so its number cannot be reused while the thread still
  // reads from it.
  ~SseClient() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // When version `v` arrived, waiting for it at most `timeout`.
  std::optional<Clock::time_point> Arrival(uint64_t v, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first wait, so a version that came in before the call is
    // found at once.
    cv_.wait_for(lock, timeout, [&] { return seen_.count(v) != 0; });
    auto it = seen_.find(v);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }
  bool open() const { return opened_; }

 private:
  void Read() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      // Taken once per chunk and before any parsing, so all versions found in it share one arrival
      // time and the search adds nothing to it.
      const auto now = Clock::now();
      buffer.append(chunk, static_cast<std::size_t>(n));
      opened_ = true;
      std::size_t at;
      while ((at = buffer.find("\"version\":")) != std::string::npos) {
        // The marker is 10 characters long, so the number starts at + 10. Erasing up to there
        // keeps the next search from finding the same marker again.
        const uint64_t v = std::strtoull(buffer.c_str() + at + 10, nullptr, 10);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // emplace keeps the first arrival when a version turns up more than once.
          seen_.emplace(v, now);
        }
        cv_.notify_all();
        buffer.erase(0, at + 10);
      }
      // Drops text already searched but keeps the last 64 bytes, in case a marker is split between
      // two chunks.
      if (buffer.size() > 4096) buffer.erase(0, buffer.size() - 64);
    }
  }
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<uint64_t, Clock::time_point> seen_;
  std::atomic<bool> opened_{false};
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so sorting leaves the caller's samples in order. The rank is rounded to the
// nearest: for 200 values p = 0.99 gives 0.99 * 199 + 0.5 = 197.51, so index 197. An empty list
// gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

// User plus system time, the 14th and 15th fields of the stat file, converted from clock ticks.
// Splitting at white space finds them only if the command name, the second field, has no space in
// it. Too few fields give 0.
double CpuSeconds(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  std::vector<std::string> fields;
  while (in >> field) fields.push_back(field);
  if (fields.size() < 15) return 0;
  return double(std::stoull(fields[13]) + std::stoull(fields[14])) / double(sysconf(_SC_CLK_TCK));
}

void Latency(const TempDir& dir, const Sizes& s) {
  const std::string path = MakeDatabase(dir, 1000);
  Process serve = Kelvo({"serve", path, "--listen", "127.0.0.1:0", "--quiet"}, dir.File("serve"));
  const int port = ServePort(serve);
  Broker broker(dir);
  // The file name without directory and extension. The 7 stands for the slash and the six
  // characters of ".kelvo": "/t/sb1.kelvo" has 12 characters and its last slash at 2, which leaves
  // 12 - 2 - 7 = 3, "sb1".
  const std::string name = path.substr(path.rfind('/') + 1, path.size() - path.rfind('/') - 7);
  Process bridge = Bridge(dir, path, broker, "bench", {"--interval", "0", "--quiet"});
  Client subscriber(broker.port());
  if (port == 0 || !broker.ok() || !WaitOnline(broker, Root("bench", name))) {
    std::printf("latency: a server or bridge did not start\n");
    return;
  }
  const std::string topic = Root("bench", name) + "/rec/G1/p-1";
  // Subscribed before the first write, so that no sample is published unheard.
  subscriber.Subscribe(topic);
  SseClient sse(port, "/api/v1/changes?group=G1");
  kelvo::Database db(path);
  kelvo::Record r = db.at("P-1");
  std::vector<double> sseMs, mqttMs;
  for (int i = 0; i < s.samples; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Taken before the write, so both figures include the write call itself.
    const auto t0 = Clock::now();
    r.set(3, int32_t(i + 1));
    const uint64_t v = r.write_info().version;
    const auto seenSse = sse.Arrival(v, std::chrono::seconds(5));
    const auto message = subscriber.WaitForMessage(
        topic, [&](const Json& j) { return j.value("version", uint64_t(0)) >= v; },
        std::chrono::seconds(5));
    const auto seenMqtt = Clock::now();
    // Writes not seen in time are left out of the figures; the "seen" counts show how many
    // remained.
    if (seenSse) sseMs.push_back(Ms(*seenSse - t0));
    if (message) mqttMs.push_back(Ms(seenMqtt - t0));
  }
  std::printf("latency, a write to the value seen by a client (ms, %d writes)\n", s.samples);
  std::printf("  %-34s median %7.3f  p99 %7.3f  (%zu seen)\n", "kelvo serve, SSE client",
              Percentile(sseMs, 0.5), Percentile(sseMs, 0.99), sseMs.size());
  std::printf("  %-34s median %7.3f  p99 %7.3f  (%zu seen)\n", "kelvo mqtt -> mosquitto -> sub",
              Percentile(mqttMs, 0.5), Percentile(mqttMs, 0.99), mqttMs.size());
  // The small lower bound avoids a division by zero when no sample arrived.
  std::printf("  ratio mqtt/serve: median %.2f, p99 %.2f\n",
              Percentile(mqttMs, 0.5) / std::max(Percentile(sseMs, 0.5), 1e-9),
              Percentile(mqttMs, 0.99) / std::max(Percentile(sseMs, 0.99), 1e-9));
}

void Idle(const TempDir& dir, const Sizes& s) {
  const std::string path = MakeDatabase(dir, s.idleRecords);
  Process serve = Kelvo({"serve", path, "--listen", "127.0.0.1:0", "--quiet", "--metrics-limit", "0"},
                        dir.File("idle-serve"));
  const int port = ServePort(serve);
  Broker broker(dir);
  Process bridge = Bridge(dir, path, broker, "idle", {"--quiet"});
  if (port == 0) return;
  // Held by pointer because a client cannot be moved: it owns a mutex, and its thread uses its
  // address.
  std::vector<std::unique_ptr<SseClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<SseClient>(port, "/api/v1/changes"));
  }
  // Both settled: the bridge has sent its first state of every record.
  std::this_thread::sleep_for(std::chrono::seconds(s.idleSeconds > 2 ? 5 : 1));
  // Only the difference over the interval counts, so the work of starting and loading drops out.
  // 0.05 s of CPU time in 10 s is 0.5 % of a core.
  const double serve0 = CpuSeconds(serve.pid()), bridge0 = CpuSeconds(bridge.pid());
  std::this_thread::sleep_for(std::chrono::seconds(s.idleSeconds));
  const double serveCpu = (CpuSeconds(serve.pid()) - serve0) / s.idleSeconds * 100;
  const double bridgeCpu = (CpuSeconds(bridge.pid()) - bridge0) / s.idleSeconds * 100;
  std::printf("idle CPU over %d records, nothing written, %d s\n", s.idleRecords, s.idleSeconds);
  std::printf("  %-34s %6.2f %% of a core, RSS %ld kB\n", "kelvo serve, 10 change streams",
              serveCpu, serve.RssKb());
  std::printf("  %-34s %6.2f %% of a core, RSS %ld kB\n", "kelvo mqtt", bridgeCpu, bridge.RssKb());
}

void MetricsScrape(const TempDir& dir, const Sizes& s) {
  const std::string path = MakeDatabase(dir, s.metricsRecords);
  Process serve = Kelvo({"serve", path, "--listen", "127.0.0.1:0", "--quiet", "--metrics-fields",
                         "3", "--metrics-limit", std::to_string(s.metricsRecords)},
                        dir.File("metrics-serve"));
  const int port = ServePort(serve);
  if (port == 0) return;
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  // Gives the median time and the size of the last body received. A failed request still adds its
  // time but leaves the size unchanged.
  auto timed = [&](const char* what) {
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int i = 0; i < s.scrapes; ++i) {
      const auto t0 = Clock::now();
      auto res = client.Get(what);
      ms.push_back(Ms(Clock::now() - t0));
      if (res) bytes = res->body.size();
    }
    return std::make_pair(Percentile(ms, 0.5), bytes);
  };
  const auto scrape = timed("/metrics");
  const auto small = timed("/api/v1/groups");
  // The floor: the same fields read in one batch call per group here.
  kelvo::Database db(path);
  std::vector<double> floorMs;
  std::vector<int32_t> values(50000);
  std::vector<RecordHandle> handles;
  for (int i = 0; i < s.scrapes; ++i) {
    const auto t0 = Clock::now();
    // The number of groups, rounded up: 100,000 records give 149,999 / 50,000 = 2, and the smoke
    // run's 10,000 give 1.
    for (uint32_t g = 1; g <= uint32_t(s.metricsRecords + 49999) / 50000; ++g) {
      const uint32_t n = std::min<uint32_t>(50000, uint32_t(s.metricsRecords) - (g - 1) * 50000);
      handles.clear();
      // Builds the handles instead of looking them up: record number in the upper 16 bits, group
      // in the lower, both counted from 1. Record 3 of group 2 is 0x30002.
      for (uint32_t r = 1; r <= n; ++r) handles.push_back((r << 16) | g);
      Kelvo_ReadFieldOfRecords(db.handle(), handles.data(), n, 3, values.data(), 4, nullptr);
    }
    floorMs.push_back(Ms(Clock::now() - t0));
  }
  const double floor = Percentile(floorMs, 0.5);
  std::printf("/metrics over %d numeric fields (median of %d)\n", s.metricsRecords, s.scrapes);
  std::printf("  %-34s %9.3f ms  %zu bytes, %.0f ns a series\n", "one scrape", scrape.first,
              scrape.second, scrape.first * 1e6 / s.metricsRecords);
  std::printf("  %-34s %9.3f ms\n", "GET /api/v1/groups (a request)", small.first);
  std::printf("  %-34s %9.3f ms  (scrape/floor %.1f)\n", "batch read in process (floor)", floor,
              scrape.first / std::max(floor, 1e-9));
}

}  // namespace

int main(int argc, char** argv) {
  Sizes s;
  std::string only = "latency,idle,metrics";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      s.samples = 20;
      s.idleRecords = 20000;
      s.idleSeconds = 2;
      s.metricsRecords = 10000;
      s.scrapes = 3;
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: kelvo_serve_bench [--smoke] [--only latency,idle,metrics]\n");
      return 2;
    }
  }
  TempDir dir;
  // A plain substring test, so the order and separators in --only do not matter, and a text naming
  // no phase runs nothing.
  if (only.find("latency") != std::string::npos) Latency(dir, s);
  if (only.find("idle") != std::string::npos) Idle(dir, s);
  if (only.find("metrics") != std::string::npos) MetricsScrape(dir, s);
  return 0;
}
