// Messages larger than anything the bridge can need, on the topics it
// listens to: under MQTT 5 the broker is told the bridge's maximum packet
// size at connect and keeps them back, so they cost the bridge nothing;
// under MQTT 3.1.1 the bridge refuses them on arrival with a log line.
// Either way nothing is written and the bridge goes on.
#include <gtest/gtest.h>

#include <thread>

#include "support.h"

namespace kelvo {
namespace mqtttest {
namespace {

const std::size_t kBomb = 60 << 20;

TEST(MqttHostileTest, OversizedMessagesCostNothingAndWriteNothing) {
  struct Case {
    const char* what;
    std::string protocol;
    bool mirror;  // the bomb on the mirrored node's schema, else on a set topic
  };
  const std::vector<Case> cases = {
      {"a 60 MB retained schema to a mirror (MQTT 5)", "mqttv5", true},
      {"a 60 MB set (MQTT 5)", "mqttv5", false},
      {"a 60 MB retained schema to a mirror (MQTT 3.1.1)", "mqttv311", true},
  };
  testsupport::TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.ok());
  Plant plant = MakePlant(dir, 1);  // four records
  Database live(plant.path);
  // The bridge's memory as it is without any bomb, measured in this run.
  long normal = 0;
  std::string schema;
  {
    Process bridge = Bridge(dir, plant.path, broker, "calm", {"--allow-set"});
    Client c(broker.port());
    ASSERT_TRUE(c.Subscribe(Root("calm", plant.name) + "/schema"));
    std::optional<Message> m =
        c.WaitForMessage(Root("calm", plant.name) + "/schema", [](const Json&) { return true; });
    ASSERT_TRUE(m) << bridge.err();
    schema = m->payload;
    ASSERT_TRUE(c.Subscribe(Root("calm", plant.name) + "/rec/#"));
    normal = bridge.PeakRssKb();
  }
  int serial = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string node = "n" + std::to_string(++serial), source = "src" + node;
    const std::string root = Root(node, plant.name), from = Root(source, plant.name);
    Client c(broker.port());
    const std::string bomb(kBomb, ' ');
    if (k.mirror) {
      ASSERT_TRUE(c.Publish(from + "/schema", bomb, 1, true));
    }
    std::vector<std::string> flags{"--protocol-version", k.protocol};
    if (k.mirror) {
      flags.insert(flags.end(), {"--mirror", "--from", source});
    } else {
      flags.push_back("--allow-set");
    }
    Process bridge = Bridge(dir, plant.path, broker, node, flags);
    ASSERT_TRUE(WaitOnline(broker, root)) << bridge.err();
    ASSERT_TRUE(c.Subscribe(root + "/reply/#"));
    if (!k.mirror) {
      ASSERT_TRUE(c.Publish(root + "/set/Intake/p-1", bomb));
    }
    // Then what it does take, which it reaches only past the bomb.
    if (k.mirror) {
      ASSERT_TRUE(c.Publish(from + "/schema", schema, 1, true));
      ASSERT_TRUE(bridge.WaitForErr("mirroring node " + source)) << bridge.err();
      // Retained: the mirror subscribes to the records once it has the
      // schema, maybe after this message.
      ASSERT_TRUE(c.Publish(from + "/rec/Intake/p-1",
                            R"({"fields": {"3": )" + std::to_string(serial) + "}}", 1, true));
      EXPECT_TRUE(Eventually([&] { return live.at("P-1").get<int32_t>(3) == serial; }));
    } else {
      ASSERT_TRUE(c.Publish(root + "/set/Intake/p-1", R"({"fields": {"3": 5}})"));
      EXPECT_TRUE(c.WaitForMessage(root + "/reply/Intake/p-1",
                                   [](const Json& j) { return j["ok"] == true; }));
      EXPECT_EQ(c.Count(root + "/reply/Intake/p-1"), 1u) << "the bomb was answered";
    }
    EXPECT_TRUE(bridge.Running());
    if (k.protocol == "mqttv5") {
      // The broker kept it back: the bridge never held it.
      EXPECT_LT(bridge.PeakRssKb(), normal + 8 * 1024)
          << normal << " kB without a bomb, " << bridge.PeakRssKb() << " kB at the peak";
    } else {
      // libmosquitto reads a message whole before anyone sees it; the
      // bridge refuses it at once, told in one line.
      EXPECT_TRUE(bridge.WaitForErr("a message of " + std::to_string(kBomb) + " bytes on " +
                                    from + "/schema is refused"))
          << bridge.err();
    }
    if (k.mirror) {
      ASSERT_TRUE(c.Publish(from + "/schema", "", 1, true));
      ASSERT_TRUE(c.Publish(from + "/rec/Intake/p-1", "", 1, true));
    }
  }
}

}  // namespace
}  // namespace mqtttest
}  // namespace kelvo
