// A broker that speaks MQTT 3.1.1 only (nats-server's MQTT listener, which
// refuses an MQTT 5 CONNECT): with --protocol-version mqttv311, mirroring
// and set replies work without MQTT 5's properties. Own messages are told
// by the origin in their payload, replies carry the request's correlation
// in theirs; paho-mqtt is the requester.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support.h"

namespace kelvo {
namespace mqtttest {
namespace {

const std::vector<std::string> k311 = {"--protocol-version", "mqttv311"};

std::vector<std::string> With(std::vector<std::string> flags) {
  flags.insert(flags.end(), k311.begin(), k311.end());
  return flags;
}

class Protocol311Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NatsBroker::Available()) GTEST_SKIP() << "nats-server is not installed";
    broker_.emplace(dir_);
    ASSERT_TRUE(broker_->ok()) << broker_->log();
    plant_ = MakePlant(dir_, 3);
    live_.emplace(plant_.path);
  }
  std::string Root(const std::string& node) { return mqtttest::Root(node, plant_.name); }

  testsupport::TempDir dir_;
  std::optional<NatsBroker> broker_;
  Plant plant_;
  std::optional<Database> live_;
};

TEST_F(Protocol311Test, TheBrokerRefusesMqtt5AndTheBridgeSaysSo) {
  Process bridge = Bridge(dir_, plant_.path, *broker_, "n1");
  EXPECT_TRUE(bridge.WaitForErr("refused the connection")) << bridge.err();
  EXPECT_EQ(bridge.err().find("connected to"), std::string::npos) << bridge.err();
}

TEST_F(Protocol311Test, SetRepliesCarryTheCorrelationOfThePayload) {
  Process bridge = Bridge(dir_, plant_.path, *broker_, "A", With({"--allow-set"}));
  ASSERT_TRUE(WaitOnline(*broker_, Root("A"), MQTT_PROTOCOL_V311)) << bridge.err();
  const std::string set = Root("A") + "/set/Intake/p-2", reply = Root("A") + "/reply/Intake/p-2";
  Process paho({KELVO_PYTHON, std::string(KELVO_SOURCE_DIR) + "/tests/mqtt/paho_requester.py",
                std::to_string(broker_->port()), set, reply, R"({"3": 2468})", "paho-1"},
               dir_.File("paho"));
  ASSERT_EQ(paho.Wait(), 0) << paho.err() << bridge.err();
  EXPECT_EQ(Parse(paho.out()), Json({{"ok", true}, {"correlation", "paho-1"}})) << paho.out();
  EXPECT_EQ(live_->at("P-2").get<int32_t>(3), 2468);
  // A refusal carries it too.
  Process refused({KELVO_PYTHON, std::string(KELVO_SOURCE_DIR) + "/tests/mqtt/paho_requester.py",
                   std::to_string(broker_->port()), set, reply, R"({"9": 1})", "paho-2"},
                  dir_.File("paho2"));
  ASSERT_EQ(refused.Wait(), 0) << refused.err();
  const Json j = Parse(refused.out());
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["correlation"], "paho-2");
  // The record messages say whose they are in the payload.
  Client c(broker_->port(), "", MQTT_PROTOCOL_V311);
  ASSERT_TRUE(c.Subscribe(Root("A") + "/rec/Intake/p-2"));
  std::optional<Message> state =
      c.WaitForMessage(Root("A") + "/rec/Intake/p-2", [](const Json&) { return true; });
  ASSERT_TRUE(state);
  EXPECT_EQ(Parse(state->payload)["origin"].get<std::string>().rfind("A@", 0), 0u)
      << state->payload;
}

// A second machine: a copy of the file in namespaces of its own, with a
// /dev/shm of its own.
TEST_F(Protocol311Test, MirrorsFollowTheSourceAndDropTheirOwnMessages) {
  if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
  const std::string copy = dir_.File("copy.kelvo");
  std::filesystem::copy_file(plant_.path, copy);
  live_->at("P-2").set(3, int32_t(77));
  Process source = Bridge(dir_, plant_.path, *broker_, "A", k311);
  std::vector<std::string> argv{"unshare", "--ipc", "--mount", "--propagation", "private",
                                "/bin/sh", "-c",
                                "mount -t tmpfs tmpfs /dev/shm && exec \"$0\" mqtt \"$@\"",
                                KELVO_TOOL, copy, "--broker", broker_->address(), "--node", "B",
                                "--mirror", "--from", "A"};
  argv.insert(argv.end(), k311.begin(), k311.end());
  Process mirror(argv, dir_.File("machine-B"));
  ASSERT_TRUE(mirror.WaitForErr("mirroring node A")) << mirror.err();
  auto there = [&](const std::string& record) {
    Process p({"nsenter", "-t", std::to_string(mirror.pid()), "--ipc", "--mount", KELVO_TOOL,
               "get", copy, record, "3"},
              dir_.File("nsenter"));
    p.Wait();
    std::string out = p.out();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  EXPECT_TRUE(Eventually([&] { return there("P-2") == "77"; })) << mirror.err();
  live_->at("P-1").set(3, int32_t(4242));
  EXPECT_TRUE(Eventually([&] { return there("P-1") == "4242"; })) << mirror.err();
  // Without user properties, the payload's origin tells the mirror its own
  // message (one a broker's bridge sent back under A's topics).
  Client c(broker_->port(), "", MQTT_PROTOCOL_V311);
  ASSERT_TRUE(c.Subscribe(Root("B") + "/status"));
  std::optional<Message> status =
      c.WaitForMessage(Root("B") + "/status", [](const Json& j) { return j["state"] == "online"; });
  ASSERT_TRUE(status);
  const std::string origin = Parse(status->payload)["origin"];
  ASSERT_TRUE(c.Publish(Root("A") + "/rec/Intake/p-3",
                        R"({"fields": {"3": 999}, "origin": ")" + origin + "\"}"));
  // Another's after it, on another record: once that is in, the first was seen.
  ASSERT_TRUE(c.Publish(Root("A") + "/rec/Intake/p-1", R"({"fields": {"3": 998}, "origin": "X@1"})"));
  EXPECT_TRUE(Eventually([&] { return there("P-1") == "998"; }));
  EXPECT_EQ(there("P-3"), "1003");
  mirror.Signal(SIGTERM);
  ASSERT_EQ(mirror.Wait(), 0) << mirror.err();
  // Its own came back and was dropped, not written nor refused.
  EXPECT_EQ(mirror.err().find("not mirrored"), std::string::npos) << mirror.err();
}

}  // namespace
}  // namespace mqtttest
}  // namespace kelvo
