// kelvo_mqtt_bench: `kelvo mqtt` measured in one run against the broker's
// own rate for the same messages from a plain libmosquitto publisher.
//
//   throughput   records written as fast as one thread can, source bridge
//                (--interval 0) -> mosquitto -> mirror bridge on "another
//                machine" (its own IPC and mount namespaces), against a plain
//                publisher -> mosquitto -> plain subscriber, same topics,
//                payload size, QoS and window
//   latency      a write on the source to the value read on the mirror,
//                at 1,000 and 50,000 record changes per second, --interval 0
//                and the default 50
//   initial      100,000 records published after connect, and received by a
//                late subscriber from the broker's retained messages
//   idle         CPU of a bridge on 1,000,000 records where nothing changes
//
// Needs root (namespaces) and mosquitto. bench/mqtt.sh builds and runs it.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kelvo/kelvo.hpp"
#include "mqtt/support.h"
#include "support/unique_name.h"

namespace {

using namespace kelvo::mqtttest;
using Clock = std::chrono::steady_clock;
using kelvo::testsupport::TempDir;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Sizes {
  int records = 1000, seconds = 5, initial = 100000, idle = 1000000, idleSeconds = 10;
  int rounds = 3;
  std::string only = "throughput,latency,initial,idle";
  bool Runs(const char* phase) const { return only.find(phase) != std::string::npos; }
};

// A database of `records` pumps in groups of 50,000; field 3 an i32.
std::string MakeDatabase(const TempDir& dir, const std::string& name, int records) {
  const std::string path = dir.File(name + ".kelvo");
  kelvo::Builder db(name);
  db.create_field("Pump", 1, 1, 4).create_field("Pump", 2, 2, 24).create_field("Pump", 3, 3, 4);
  db.create_field("Pump", 4, 4, 16);
  for (int i = 0; i < records; ++i) {
    kelvo::Record r = db.create_record("Pump", "G" + std::to_string(i / 50000 + 1));
    r.set(1, uint32_t(i + 1));
    r.set(2, "P-" + std::to_string(i + 1));
    r.set(4, "auto");
  }
  db.save(path);
  return path;
}

// A libmosquitto client that counts what it gets (and keeps nothing).
class Counter {
 public:
  explicit Counter(int port) {
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(
        m_, [](mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property*) {
          if (m->payloadlen > 0) static_cast<Counter*>(self)->count_++;
        });
    mosquitto_connect_bind_v5(m_, "127.0.0.1", port, 60, nullptr, nullptr);
    mosquitto_loop_start(m_);
  }
  ~Counter() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  void Subscribe(const std::string& pattern) {
    mosquitto_subscribe_v5(m_, nullptr, pattern.c_str(), 1, 0, nullptr);
  }
  uint64_t count() const { return count_; }
  // Seconds until `n` messages are counted; -1 when they do not come.
  double WaitFor(uint64_t n, Clock::time_point since) const {
    while (count_ < n) {
      if (Seconds(since) > 600) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Seconds(since);
  }

 private:
  mosquitto* m_;
  std::atomic<uint64_t> count_{0};
};

// The plain publisher: the bridge's window of 2,000 messages in flight,
// QoS 1, retained, one topic per record, as fast as it can for `seconds`.
// Counted as the mirror is: what the subscriber got, 2 s of draining
// included, over the time the publisher ran.
double BaselineRate(int port, int records, const std::string& payload, int seconds) {
  Counter sub(port);
  sub.Subscribe("bench/base/#");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  struct State {
    std::atomic<int64_t> outstanding{0};
  } state;
  mosquitto* pub = mosquitto_new(nullptr, true, &state);
  mosquitto_int_option(pub, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(pub, MOSQ_OPT_SEND_MAXIMUM, 2000);
  mosquitto_int_option(pub, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_publish_v5_callback_set(pub,
                                    [](mosquitto*, void* s, int, int, const mosquitto_property*) {
                                      static_cast<State*>(s)->outstanding--;
                                    });
  mosquitto_connect_bind_v5(pub, "127.0.0.1", port, 60, nullptr, nullptr);
  mosquitto_loop_start(pub);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  for (uint64_t i = 0; Clock::now() < until; ++i) {
    while (state.outstanding >= 2000) std::this_thread::yield();
    state.outstanding++;
    const std::string topic = "bench/base/rec/G1/p-" + std::to_string(i % records + 1);
    mosquitto_publish_v5(pub, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1, true,
                         nullptr);
  }
  const double ran = Seconds(start);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t received = sub.count();
  mosquitto_disconnect(pub);
  mosquitto_loop_stop(pub, false);
  mosquitto_destroy(pub);
  return double(received) / ran;
}

// `kelvo mqtt` with its own IPC and mount namespaces and /dev/shm.
Process OtherMachine(const TempDir& dir, const std::string& file, const Broker& broker,
                     const std::vector<std::string>& more) {
  std::vector<std::string> argv{
      "unshare",  "--ipc",   "--mount",  "--propagation",
      "private",  "/bin/sh", "-c",       "mount -t tmpfs tmpfs /dev/shm && exec \"$0\" mqtt \"$@\"",
      KELVO_TOOL, file,      "--broker", broker.address()};
  argv.insert(argv.end(), more.begin(), more.end());
  return Process(argv, dir.File("mirror-" + std::to_string(NowNs())));
}

uint64_t SummaryCount(const std::string& err, const std::string& word) {
  // "... 1234 messages mirrored" / "stopped: 1234 messages of"
  const std::size_t at = err.rfind(word);
  if (at == std::string::npos) return 0;
  std::size_t start = err.rfind(' ', at - 2);
  return std::stoull(err.substr(start + 1, at - start - 1));
}

// Runs inside the mirror's namespaces: prints "value time" for every new
// value of field 3 it sees, until stopped. A mirrored message is several
// field writes, so a record is seen moving more than once per value.
int Reader(const std::string& file, int seconds) {
  kelvo::Database db(file);
  kelvo::ChangeScanner scanner(db);
  std::unordered_map<RecordHandle, int32_t> last;
  std::string out;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    for (const kelvo::Record& r : scanner.wait(std::chrono::milliseconds(50))) {
      const int32_t v = r.get<int32_t>(3);
      auto [it, fresh] = last.emplace(r.handle(), v);
      if (!fresh && it->second == v) continue;
      it->second = v;
      out += std::to_string(v) + " " + std::to_string(NowNs()) + "\n";
    }
  }
  std::cout << out;
  return 0;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Records written as fast as one thread can for `seconds`, source bridge
// (--interval 0) -> broker -> mirror: the messages the mirror applied, 2 s
// of draining included, over the time the source ran.
double BridgeRate(const TempDir& dir, const Broker& broker, const std::string& source,
                  const std::string& copy, int records, int seconds, double* writesPerSecond) {
  Process a = Bridge(dir, source, broker, "A", {"--interval", "0", "-q"});
  Process b = OtherMachine(dir, copy, broker, {"--node", "B", "--mirror", "--from", "A", "-q"});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  kelvo::Database db(source);
  std::vector<kelvo::Record> all;
  for (int i = 1; i <= records; ++i) all.push_back(db.at("P-" + std::to_string(i)));
  std::atomic<bool> stop{false};
  uint64_t writes = 0;
  const auto start = Clock::now();
  std::thread writer([&] {
    for (int32_t v = 1; !stop; ++v) {
      all[v % records].set(3, v);
      ++writes;
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  writer.join();
  a.Signal(SIGTERM);
  a.Wait();
  const double ran = Seconds(start);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  b.Signal(SIGTERM);
  b.Wait();
  *writesPerSecond = double(writes) / ran;
  return double(SummaryCount(b.err(), "messages mirrored")) / ran;
}

struct Latency {
  double median = 0, p99 = 0;
  std::size_t samples = 0;
};

Latency MeasureLatency(const TempDir& dir, const Broker& broker, const std::string& source,
                       const std::string& copy, int records, int rate, int interval, int seconds) {
  Process a = Bridge(dir, source, broker, "A", {"--interval", std::to_string(interval), "-q"});
  Process b = OtherMachine(dir, copy, broker, {"--node", "B", "--mirror", "--from", "A", "-q"});
  a.WaitForErr("x", std::chrono::milliseconds(500));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Process reader({"nsenter", "-t", std::to_string(b.pid()), "--ipc", "--mount",
                  "/proc/" + std::to_string(::getpid()) + "/exe", "--reader", copy,
                  std::to_string(seconds + 3)},
                 dir.File("reader-" + std::to_string(NowNs())));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kelvo::Database db(source);
  std::vector<kelvo::Record> all;
  for (int i = 1; i <= records; ++i) all.push_back(db.at("P-" + std::to_string(i)));
  std::vector<int64_t> written;
  const int64_t start = NowNs(), period = 1000000000LL / rate;
  for (int32_t seq = 1; seq <= rate * seconds; ++seq) {
    const int64_t due = start + period * (seq - 1);
    while (NowNs() < due) {
      if (due - NowNs() > 200000) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    written.push_back(NowNs());
    all[seq % records].set(3, seq);
  }
  reader.Wait(std::chrono::seconds(seconds + 30));
  std::vector<double> ms;
  std::istringstream lines(reader.out());
  int64_t value = 0, when = 0;
  while (lines >> value >> when) {
    if (value >= 1 && value <= int64_t(written.size())) {
      ms.push_back(double(when - written[value - 1]) / 1e6);
    }
  }
  a.Signal(SIGTERM);
  b.Signal(SIGTERM);
  a.Wait();
  b.Wait();
  Latency l;
  l.samples = ms.size();
  if (ms.empty()) return l;
  std::sort(ms.begin(), ms.end());
  l.median = ms[ms.size() / 2];
  l.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return l;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--reader") return Reader(argv[2], std::atoi(argv[3]));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Sizes s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      s.records = 100, s.seconds = 1, s.initial = 2000, s.idle = 20000, s.idleSeconds = 1;
      s.rounds = 1;
    }
    if (a == "--rounds" && i + 1 < argc) s.rounds = std::atoi(argv[++i]);
    if (a == "--records" && i + 1 < argc) s.records = std::atoi(argv[++i]);
    if (a == "--seconds" && i + 1 < argc) s.seconds = std::atoi(argv[++i]);
    if (a == "--only" && i + 1 < argc) s.only = argv[++i];
  }
  if (::geteuid() != 0) {
    std::cerr << "kelvo_mqtt_bench: the mirror's namespaces need root\n";
    return 2;
  }
  mosquitto_lib_init();
  TempDir dir;
  // Unbounded queues for subscribers, so that what is counted is what the
  // bridge and the plain publisher deliver, not what the broker drops.
  Broker broker(dir, "max_queued_messages 0\nmax_queued_bytes 0");
  if (!broker.ok()) {
    std::cerr << "kelvo_mqtt_bench: no broker\n";
    return 1;
  }
  int failures = 0;
  std::printf("kelvo mqtt benchmark (%d records written, %d s a phase)\n\n", s.records, s.seconds);

  // ---- Throughput (the files serve the latency phase too)
  const std::string name = kelvo::testsupport::UniqueDatabaseName("bench");
  const std::string source = MakeDatabase(dir, name, s.records);
  const std::string copy = dir.File("copy.kelvo");
  std::filesystem::copy_file(source, copy);
  if (s.Runs("throughput")) {
    // A message as the bridge sends it, for the baseline's payload.
    const std::string sample = R"({"id":1,"name":"P-1","group":"G1","version":123456,"time":)"
                               R"("2026-12-26T10:00:00.123456789Z","fields":{"1":1,"2":"P-1",)"
                               R"("3":1234567,"4":"auto"}})";
    // Rounds of the two in turn, so that a machine busy with other work
    // weighs on both alike; medians are reported.
    std::vector<double> bridge, plain, writes;
    for (int round = 0; round < s.rounds; ++round) {
      double written = 0;
      const double rate = BridgeRate(dir, broker, source, copy, s.records, s.seconds, &written);
      if (rate == 0) ++failures;
      bridge.push_back(rate);
      writes.push_back(written);
      plain.push_back(BaselineRate(broker.port(), s.records, sample, s.seconds));
    }
    const double b = Median(bridge), p = Median(plain);
    const double ratio = p > 0 ? b / p : 0;
    std::printf("throughput (median of %d rounds each, in turn)\n", s.rounds);
    std::printf("  writes on the source          %12.0f /s\n", Median(writes));
    std::printf("  bridge: source -> mirror      %12.0f messages/s  (rounds:", b);
    for (double r : bridge) std::printf(" %.0f", r);
    std::printf(")\n  plain publisher -> subscriber %12.0f messages/s  (rounds:", p);
    for (double r : plain) std::printf(" %.0f", r);
    std::printf(")\n  bridge / plain                %12.2f   (target >= 0.80: %s)\n\n", ratio,
                ratio >= 0.8 ? "met" : "MISSED");
  }

  // ---- Latency
  if (s.Runs("latency"))
    std::printf("latency, write on the source to the value read on the mirror (ms)\n");
  if (s.Runs("latency"))
    std::printf("  %-10s %-10s %10s %10s %10s\n", "changes/s", "interval", "median", "p99",
                "samples");
  for (int rate : {1000, 50000}) {
    for (int interval : {0, 50}) {
      if (!s.Runs("latency")) continue;
      Latency l = MeasureLatency(dir, broker, source, copy, s.records, rate, interval, s.seconds);
      std::printf("  %-10d %-10d %10.2f %10.2f %10zu\n", rate, interval, l.median, l.p99,
                  l.samples);
      if (l.samples == 0) ++failures;
    }
  }
  std::printf("\n");

  // ---- Initial state
  if (s.Runs("initial")) {
    const std::string big =
        MakeDatabase(dir, kelvo::testsupport::UniqueDatabaseName("init"), s.initial);
    kelvo::Database keep(big);
    const std::string database = std::filesystem::path(big).stem().string();
    Counter early(broker.port());
    early.Subscribe("kelvo/v1/I/" + database + "/rec/#");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    Process bridge = Bridge(dir, big, broker, "I", {"-q"});
    const double published = early.WaitFor(uint64_t(s.initial), start);
    const auto late = Clock::now();
    Counter subscriber(broker.port());
    subscriber.Subscribe("kelvo/v1/I/" + database + "/rec/#");
    const double received = subscriber.WaitFor(uint64_t(s.initial), late);
    std::printf("initial state of %d records\n", s.initial);
    std::printf("  published after the bridge starts  %8.2f s\n", published);
    std::printf("  received by a late subscriber      %8.2f s\n\n", received);
    if (published < 0 || received < 0) ++failures;
  }

  // ---- Idle
  if (s.Runs("idle")) {
    const std::string huge =
        MakeDatabase(dir, kelvo::testsupport::UniqueDatabaseName("idle"), s.idle);
    kelvo::Database keep(huge);
    Counter early(broker.port());
    early.Subscribe("kelvo/v1/Z/#");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Process bridge = Bridge(dir, huge, broker, "Z", {"-q"});
    early.WaitFor(uint64_t(s.idle) + 2, Clock::now());  // the records, the status and the schema
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = CpuSeconds(bridge.pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(s.idleSeconds));
    const double cpu = CpuSeconds(bridge.pid()) - before;
    const double wall = Seconds(start);
    std::printf("idle bridge on %d records, nothing written\n", s.idle);
    std::printf("  CPU %.3f s in %.1f s: %.2f%% of one core (resident %ld kB)\n", cpu, wall,
                100 * cpu / wall, bridge.RssKb());
  }
  mosquitto_lib_cleanup();
  return failures == 0 ? 0 : 1;
}
