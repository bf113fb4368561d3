// Faults around the bridge: a broker killed and started again, a broker
// stopped for longer than the keepalive, a subscriber that stops reading.
// The bridge comes back with the whole state, and its memory stays bounded
// however fast the records are written meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support.h"

namespace kelvo {
namespace mqtttest {
namespace {

const int kPumps = 200;

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plant_ = MakePlant(dir_, kPumps);
    live_.emplace(plant_.path);
    root_ = Root("n1", plant_.name);
  }
  // Every pump written as fast as one thread can, until stopped; the last
  // values are those the test expects afterwards.
  void StartWriting() {
    writer_ = std::thread([this] {
      int32_t v = 0;
      while (!stopWriting_) {
        ++v;
        for (int p = 1; p <= kPumps; ++p) live_->at("P-" + std::to_string(p)).set(3, v);
      }
      last_ = v;
    });
  }
  int32_t StopWriting() {
    stopWriting_ = true;
    writer_.join();
    return last_;
  }
  bool EveryPumpAt(const Client& c, int32_t value) {
    return c.WaitFor([&](const std::vector<Message>& all) {
      std::map<std::string, Json> last;
      for (const Message& m : all) last[m.topic] = Parse(m.payload);
      for (int p = 1; p <= kPumps; ++p) {
        auto it = last.find(root_ + "/rec/Intake/p-" + std::to_string(p));
        // Each pump was written `value` times, as its version says, whatever
        // its bytes read as without a kind.
        if (it == last.end() || it->second["version"] != value) return false;
      }
      return true;
    });
  }

  testsupport::TempDir dir_;
  Plant plant_;
  std::optional<Database> live_;
  std::string root_;
  std::thread writer_;
  std::atomic<bool> stopWriting_{false};
  int32_t last_ = 0;
};

TEST_F(FaultTest, BrokerKilledAndStartedAgainGetsTheWholeStateBack) {
  Broker broker(dir_);
  ASSERT_TRUE(broker.ok());
  Process bridge = Bridge(dir_, plant_.path, broker, "n1");
  ASSERT_TRUE(bridge.WaitForErr("connected to"));
  broker.Kill();
  // Written while there is no broker at all: nothing of it may be lost.
  StartWriting();
  std::this_thread::sleep_for(300ms);
  const int32_t last = StopWriting();
  ASSERT_TRUE(broker.Restart());  // without persistence: no retained message survives
  ASSERT_TRUE(bridge.WaitForErr("again (connection 2)")) << bridge.err();
  Client late(broker.port());
  ASSERT_TRUE(late.Subscribe(root_ + "/#"));
  EXPECT_TRUE(EveryPumpAt(late, last)) << bridge.err();
  std::optional<Message> status = late.Last(root_ + "/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(Parse(status->payload)["state"], "online");
  EXPECT_TRUE(late.Last(root_ + "/schema"));
}

TEST_F(FaultTest, BrokerStoppedPastTheKeepaliveThenResumed) {
  Broker broker(dir_);
  ASSERT_TRUE(broker.ok());
  Process bridge = Bridge(dir_, plant_.path, broker, "n1", {"--keepalive", "5"});
  ASSERT_TRUE(bridge.WaitForErr("connected to"));
  const long before = bridge.RssKb();
  broker.Pause();
  StartWriting();
  // Past the keepalive, the bridge gives the connection up and tries again
  // against a broker that does not answer.
  EXPECT_TRUE(bridge.WaitForErr("lost")) << bridge.err();
  const long during = bridge.RssKb();
  const int32_t last = StopWriting();
  broker.Resume();
  ASSERT_TRUE(bridge.WaitForErr("again (connection")) << bridge.err();
  Client late(broker.port());
  ASSERT_TRUE(late.Subscribe(root_ + "/rec/#"));
  EXPECT_TRUE(EveryPumpAt(late, last)) << bridge.err();
  // Millions of writes went by; a bridge that queued them would hold far
  // more than this. What it holds is its records and a window of messages.
  EXPECT_LT(during - before, 64 * 1024) << before << " kB before, " << during << " kB during";
}

TEST_F(FaultTest, AStopAfterTheKeepaliveWarnsOfNothing) {
  Broker broker(dir_);
  ASSERT_TRUE(broker.ok());
  Process bridge = Bridge(dir_, plant_.path, broker, "n1", {"--keepalive", "5"});
  ASSERT_TRUE(WaitOnline(broker, root_)) << bridge.err();
  // Running past its keepalive (the least there is) is the point.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  bridge.Signal(SIGTERM);
  ASSERT_EQ(bridge.Wait(), 0) << bridge.err();
  EXPECT_EQ(bridge.err().find("within the keepalive"), std::string::npos) << bridge.err();
  EXPECT_EQ(bridge.err().find("lost"), std::string::npos) << bridge.err();
  EXPECT_NE(bridge.err().find("stopped: "), std::string::npos) << bridge.err();
}

TEST_F(FaultTest, ASubscriberThatStopsReadingHoldsNothingUp) {
  // The broker keeps what the stopped subscriber has not read (by default
  // it would drop the oldest), so the test judges the bridge alone.
  Broker broker(dir_, "max_queued_messages 0\nmax_queued_bytes 0");
  ASSERT_TRUE(broker.ok());
  Process bridge = Bridge(dir_, plant_.path, broker, "n1");
  ASSERT_TRUE(bridge.WaitForErr("connected to"));
  Process slow({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q", "1",
                "-t", root_ + "/rec/#", "-v"},
               dir_.File("slow"));
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (slow.out().find("/rec/Intake/p-" + std::to_string(kPumps) + " ") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  slow.Signal(SIGSTOP);
  const long before = bridge.RssKb();
  StartWriting();
  std::this_thread::sleep_for(2s);
  const long during = bridge.RssKb();
  const int32_t last = StopWriting();
  // The others go on getting every value meanwhile.
  Client other(broker.port());
  ASSERT_TRUE(other.Subscribe(root_ + "/rec/#"));
  EXPECT_TRUE(EveryPumpAt(other, last));
  slow.Signal(SIGCONT);
  const std::string tail = " {\"id\":";
  bool all = false;
  while (!all && std::chrono::steady_clock::now() < until + kPatience) {
    // The last line of each pump holds its last value.
    std::map<std::string, std::string> lines;
    std::istringstream out(slow.out());
    std::string line;
    while (std::getline(out, line)) {
      const std::size_t space = line.find(' ');
      if (space != std::string::npos) lines[line.substr(0, space)] = line.substr(space + 1);
    }
    all = true;
    for (int p = 1; p <= kPumps && all; ++p) {
      auto it = lines.find(root_ + "/rec/Intake/p-" + std::to_string(p));
      all = it != lines.end() && Parse(it->second)["version"] == last;
    }
    if (!all) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(all);
  EXPECT_LT(during - before, 64 * 1024) << before << " kB before, " << during << " kB during";
}

}  // namespace
}  // namespace mqtttest
}  // namespace kelvo
