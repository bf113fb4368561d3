// Records held by a writer that does not go on (stopped with SIGSTOP while
// it holds them): each delays only itself. It is published as held, the
// others' messages go on at their pace, and a stop still acts at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support.h"

namespace kelvo {
namespace mqtttest {
namespace {

using Clock = std::chrono::steady_clock;

RecordHandle Pump(uint32_t n) { return (n << 16) | 1; }  // Intake is group 1

class HeldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.ok());
    plant_ = MakePlant(dir_, 70);
    live_.emplace(plant_.path);
    root_ = Root("n1", plant_.name);
  }
  std::string Rec(int pump) { return root_ + "/rec/Intake/p-" + std::to_string(pump); }
  // How long a write of `pump` takes to reach a subscriber.
  std::chrono::milliseconds Latency(Client& c, int pump, int32_t value) {
    const auto start = Clock::now();
    live_->at("P-" + std::to_string(pump)).set(3, value);
    c.WaitForMessage(Rec(pump), [&](const Json& j) { return j["fields"]["3"] == value; });
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  testsupport::TempDir dir_;
  Broker broker_{dir_};
  Plant plant_;
  std::optional<Database> live_;
  std::string root_;
};

TEST_F(HeldTest, SixtyHeldRecordsDelayOnlyThemselves) {
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--allow-set"});
  ASSERT_TRUE(WaitOnline(broker_, root_)) << bridge.err();
  Client c(broker_.port());
  ASSERT_TRUE(c.Subscribe(root_ + "/rec/#"));
  ASSERT_TRUE(c.WaitForMessage(root_ + "/rec/Odd/%2377", [](const Json&) { return true; }));
  std::vector<RecordHandle> held;
  for (uint32_t n = 1; n <= 60; ++n) held.push_back(Pump(n));
  std::optional<StoppedWriter> writer;
  writer.emplace(plant_.path, held);
  ASSERT_TRUE(writer->ok());
  // A write beside them in their block makes the bridge look at them,
  // and learn (once, in one second) that they are held.
  Latency(c, 61, 1);
  EXPECT_TRUE(c.WaitForMessage(Rec(40), [](const Json& j) {
    return j["status"] == "held" && !j.contains("fields") && j["name"] == "P-40" &&
           j["type"] == "Pump";
  })) << bridge.err();
  // From then on, records beside them and elsewhere go at their pace: the
  // stall they cost before was a second and more per look.
  std::vector<std::chrono::milliseconds> latencies;
  for (int32_t v = 2; v <= 11; ++v) latencies.push_back(Latency(c, v % 2 ? 62 : 70, v));
  std::sort(latencies.begin(), latencies.end());
  EXPECT_LT(latencies[latencies.size() / 2].count(), 600)
      << "median " << latencies[latencies.size() / 2].count() << " ms, slowest "
      << latencies.back().count() << " ms";
  // Sets to a held record are refused at once, not after a second each.
  ASSERT_TRUE(c.Subscribe(root_ + "/reply/#"));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(c.Publish(root_ + "/set/Intake/p-40", R"({"fields": {"3": 1}})"));
  }
  EXPECT_TRUE(c.WaitFor([&](const std::vector<Message>& all) {
    return std::count_if(all.begin(), all.end(), [&](const Message& m) {
             return m.topic == root_ + "/reply/Intake/p-40" &&
                    Parse(m.payload)["error"].get<std::string>().find("held by a writer") !=
                        std::string::npos;
           }) == 5;
  }));
  EXPECT_LT(Latency(c, 70, 100).count(), 1000) << "sets to held records hold the others up";
  // Let go: the records read again and are published as they are.
  writer.reset();
  EXPECT_TRUE(c.WaitForMessage(Rec(40), [](const Json& j) {
    return j["status"] == "ok" && j["fields"]["3"] == 1040;
  })) << bridge.err();
  // A stop acts at once. (Reads first let go what the first writer left.)
  for (int n = 1; n <= 60; ++n) live_->at("P-" + std::to_string(n)).get<int32_t>(3);
  writer.emplace(plant_.path, held);
  ASSERT_TRUE(writer->ok());
  Latency(c, 61, 2);
  ASSERT_TRUE(c.WaitForMessage(Rec(40), [](const Json& j) { return j["status"] == "held"; }));
  const auto stop = Clock::now();
  bridge.Signal(SIGTERM);
  ASSERT_EQ(bridge.Wait(), 0) << bridge.err();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop);
  EXPECT_LT(took.count(), 1000) << bridge.err();
}

TEST_F(HeldTest, RecordsHeldAtStartArePublishedOnceTheyRead) {
  std::optional<StoppedWriter> writer;
  writer.emplace(plant_.path, std::vector<RecordHandle>{Pump(1), Pump(2)});
  ASSERT_TRUE(writer->ok());
  Client c(broker_.port());
  ASSERT_TRUE(c.Subscribe(root_ + "/rec/#"));
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--allow-set"});
  ASSERT_TRUE(c.WaitForMessage(Rec(3), [](const Json&) { return true; })) << bridge.err();
  EXPECT_TRUE(bridge.WaitForErr("2 records are held by a writer that does not go on"));
  EXPECT_EQ(c.Count(Rec(1)), 0u);
  writer.reset();
  for (int pump : {1, 2}) {
    EXPECT_TRUE(c.WaitForMessage(Rec(pump), [&](const Json& j) {
      return j["status"] == "ok" && j["fields"]["3"] == 1000 + pump;
    })) << bridge.err();
  }
  // Found by its topic as the others are.
  ASSERT_TRUE(c.Subscribe(root_ + "/reply/#"));
  ASSERT_TRUE(c.Publish(root_ + "/set/Intake/P-2", R"({"fields": {"3": 7}})"));
  EXPECT_TRUE(c.WaitForMessage(root_ + "/reply/Intake/P-2",
                               [](const Json& j) { return j["ok"] == true; }));
  EXPECT_EQ(live_->at("P-2").get<int32_t>(3), 7);
}

}  // namespace
}  // namespace mqtttest
}  // namespace kelvo
