// What a set request asks of its reply: MQTT 5's response topic and
// correlation data (with MQTT.js as the requester, as Node programs and
// Node-RED write one), the payload's "correlation", and set messages sent
// with the retain flag, which are refused and never applied.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support.h"

namespace kelvo {
namespace mqtttest {
namespace {

using RequestTest = LivePlantTest;

TEST_F(RequestTest, MqttJsRequesterGetsItsReplyOnItsOwnResponseTopic) {
  const std::string js = std::string(KELVO_JS_DIR);
  if (std::string(KELVO_NODE).empty() ||
      !std::filesystem::exists(js + "/node_modules/mqtt/package.json")) {
    GTEST_SKIP() << "MQTT.js is not installed: run scripts/setup.sh";
  }
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--allow-set"});
  ASSERT_TRUE(WaitOnline(broker_, root_)) << bridge.err();
  Client watch(broker_.port());
  ASSERT_TRUE(watch.Subscribe(root_ + "/reply/#"));
  const std::string mine = "clients/js-test/replies";
  Process requester({KELVO_NODE, js + "/requester.js", "mqtt://127.0.0.1:" +
                         std::to_string(broker_.port()),
                     root_ + "/set/Intake/p-2", R"({"fields": {"3": 4321}})", mine},
                    dir_.File("requester"));
  ASSERT_EQ(requester.Wait(), 0) << requester.err() << bridge.err();
  const Json got = Parse(requester.out());
  EXPECT_EQ(got["topic"], mine) << requester.out();
  EXPECT_EQ(Parse(got["payload"]), Json({{"ok", true}}));
  EXPECT_EQ(got["correlation"], got["sent"]);
  EXPECT_EQ(live_->at("P-2").get<int32_t>(3), 4321);
  // The reply went there only.
  EXPECT_EQ(watch.Count(root_ + "/reply/Intake/p-2"), 0u);
}

TEST_F(RequestTest, WhereTheReplyGoesAndWhatItCarries) {
  struct Case {
    const char* what;
    std::string responseTopic, correlationData, payload;
    std::string replyTopic;  // "" : the bridge's reply topic
    Json reply;              // its payload but "error"
    std::string correlationBack;
    bool applied;
  };
  const std::string own = root_ + "/reply/Intake/p-1";
  const std::vector<Case> cases = {
      {"a response topic and correlation data", "req/1", "c-1", R"({"fields": {"3": 1}})",
       "req/1", {{"ok", true}}, "c-1", true},
      {"a response topic of another bridge's replies", Root("n2", "Other") + "/reply/x", "",
       R"({"fields": {"3": 2}})", Root("n2", "Other") + "/reply/x", {{"ok", true}}, "", true},
      {"correlation in the payload", "", "",
       R"({"fields": {"3": 3}, "correlation": "mine-3"})", "",
       {{"ok", true}, {"correlation", "mine-3"}}, "", true},
      {"both kinds of correlation", "req/4", "c-4", R"({"fields": {"3": 4}, "correlation": 4})",
       "req/4", {{"ok", true}, {"correlation", 4}}, "c-4", true},
      {"a refused set answers where asked", "req/5", "c-5", R"({"fields": {"9": 5}})", "req/5",
       {{"ok", false}}, "c-5", false},
      // A response topic that would make the bridge speak for a record, a
      // status, or send itself a set: refused, answered on its reply topic.
      {"a response topic on a record's topic", root_ + "/rec/Intake/p-1", "c-6",
       R"({"fields": {"3": 6}})", "", {{"ok", false}}, "c-6", false},
      {"a response topic on a set topic", root_ + "/set/Intake/p-1", "",
       R"({"fields": {"3": 7}})", "", {{"ok", false}}, "", false},
      {"a response topic on the status", root_ + "/status", "", R"({"fields": {"3": 8}})", "",
       {{"ok", false}}, "", false},
  };
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--allow-set"});
  ASSERT_TRUE(WaitOnline(broker_, root_)) << bridge.err();
  Client c(broker_.port());
  ASSERT_TRUE(c.Subscribe("#"));
  // The whole state first (the last group's record comes last).
  ASSERT_TRUE(c.WaitForMessage(root_ + "/rec/Odd/%2377", [](const Json&) { return true; }));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c.Clear();
    const uint64_t before = VersionOf("P-1");
    ASSERT_TRUE(c.Publish(root_ + "/set/Intake/p-1", k.payload, 1, false, {}, k.correlationData,
                          k.responseTopic));
    const std::string where = k.replyTopic.empty() ? own : k.replyTopic;
    std::optional<Message> reply = c.WaitForMessage(where, [](const Json&) { return true; });
    ASSERT_TRUE(reply) << bridge.err();
    Json got = Parse(reply->payload);
    got.erase("error");
    EXPECT_EQ(got, k.reply) << reply->payload;
    EXPECT_EQ(reply->correlation, k.correlationBack);
    EXPECT_FALSE(reply->retained);
    EXPECT_EQ(VersionOf("P-1"), before + (k.applied ? 1 : 0));
    // Nothing but the reply, and no reply elsewhere.
    for (const Message& m : c.messages()) {
      if (m.topic != where && m.topic != root_ + "/set/Intake/p-1" &&
          m.topic != root_ + "/rec/Intake/p-1" && m.topic.rfind("test-marker/", 0) != 0) {
        ADD_FAILURE() << "also on " << m.topic << ": " << m.payload;
      }
      if (m.topic == root_ + "/rec/Intake/p-1") {
        EXPECT_TRUE(Parse(m.payload).contains("fields"));
      }
    }
  }
  EXPECT_NE(bridge.err().find("the response topic \"" + root_ + "/rec/Intake/p-1\" is refused"),
            std::string::npos)
      << bridge.err();
}

TEST_F(RequestTest, RetainedSetsAreRefusedToldOnceAndNeverApplied) {
  const std::string set = root_ + "/set/Intake/p-1";
  {
    // Left on the broker before the bridge starts: it comes with the
    // subscription, as it would at every start and reconnect.
    Client early(broker_.port());
    ASSERT_TRUE(early.Publish(set, R"({"fields": {"3": 666}, "correlation": "r1"})", 1, true));
    ASSERT_TRUE(early.Publish(root_ + "/set/Intake/p-2", R"({"fields": {"3": 667}})", 1, true));
    ASSERT_TRUE(early.Subscribe("marker/#"));  // after the broker has taken them
  }
  Client c(broker_.port());
  ASSERT_TRUE(c.Subscribe(root_ + "/reply/#"));
  const uint64_t before = VersionOf("P-1");
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--allow-set"});
  ASSERT_TRUE(WaitOnline(broker_, root_)) << bridge.err();
  // It asked for a reply (a correlation): it gets one, saying how to clear it.
  std::optional<Message> reply =
      c.WaitForMessage(root_ + "/reply/Intake/p-1", [](const Json&) { return true; });
  ASSERT_TRUE(reply) << bridge.err();
  const Json j = Parse(reply->payload);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["correlation"], "r1");
  EXPECT_NE(j["error"].get<std::string>().find("mosquitto_pub -r -n -t '" + set + "'"),
            std::string::npos)
      << j;
  // One sent with the retain flag while the bridge listens: refused too
  // (MQTT 5 keeps the flag for it), answered, logged once.
  c.Clear();
  ASSERT_TRUE(c.Publish(set, R"({"fields": {"3": 668}})", 1, true, {}, "r2"));
  ASSERT_TRUE(c.WaitForMessage(root_ + "/reply/Intake/p-1",
                               [](const Json& k) { return k["ok"] == false; }));
  // A plain set after them is applied: the bridge goes on.
  ASSERT_TRUE(c.Publish(root_ + "/set/Intake/p-2", R"({"fields": {"3": 42}})"));
  ASSERT_TRUE(c.WaitForMessage(root_ + "/reply/Intake/p-2",
                               [](const Json& k) { return k["ok"] == true; }));
  EXPECT_EQ(live_->at("P-2").get<int32_t>(3), 42);
  EXPECT_EQ(VersionOf("P-1"), before);
  EXPECT_NE(live_->at("P-1").get<int32_t>(3), 666);
  // The same retained message again (another subscription brings it back):
  // no more lines, no more replies.
  bridge.Signal(SIGTERM);
  ASSERT_EQ(bridge.Wait(), 0);
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count(bridge.err(), "set Intake/p-1 refused: a retained set"), 2u) << bridge.err();
  EXPECT_EQ(count(bridge.err(), "set Intake/p-2 refused: a retained set"), 1u) << bridge.err();
  // p-2's retained set asked for no reply: none came for it.
  std::size_t repliesP2 = 0;
  for (const Message& m : c.messages()) {
    if (m.topic == root_ + "/reply/Intake/p-2" && Parse(m.payload)["ok"] == false) ++repliesP2;
  }
  EXPECT_EQ(repliesP2, 0u);
}

}  // namespace
}  // namespace mqtttest
}  // namespace kelvo
