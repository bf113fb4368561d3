// Retained record messages this node left on the broker for records the
// file no longer has: cleared at start (the summary says how many), kept
// with --no-clean-retained; others' and current records' messages kept.
#include <gtest/gtest.h>

#include "support.h"

namespace kelvo {
namespace mqtttest {
namespace {

TEST(RetainedTest, MessagesOfRecordsTheFileLacksAreClearedAtStart) {
  struct Case {
    std::vector<std::string> flags;
    bool cleared;
  };
  const std::vector<Case> cases = {{{}, true},
                                   {{"--clean-retained"}, true},
                                   {{"--no-clean-retained"}, false},
                                   {{"--protocol-version", "mqttv311"}, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags.empty() ? "default" : k.flags.back());
    testsupport::TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.ok());
    Plant plant = MakePlant(dir, 2);
    const std::string root = Root("n1", plant.name);
    const std::vector<std::string> gone = {root + "/rec/Intake/p-7", root + "/rec/Gone/x",
                                           root + "/rec/Intake/p-1/extra"};
    const std::string current = root + "/rec/Intake/p-1";
    const std::string others = Root("n2", plant.name) + "/rec/Intake/p-7";
    {
      Client early(broker.port());
      for (const std::string& topic : gone) ASSERT_TRUE(early.Publish(topic, "{}", 1, true));
      ASSERT_TRUE(early.Publish(current, R"({"stale": true})", 1, true));
      ASSERT_TRUE(early.Publish(others, "{}", 1, true));
      // Its round trip comes after the broker has taken them all.
      ASSERT_TRUE(early.Subscribe("marker/#"));
    }
    Process bridge = Bridge(dir, plant.path, broker, "n1", k.flags);
    ASSERT_TRUE(WaitOnline(broker, root)) << bridge.err();
    if (k.cleared) {
      ASSERT_TRUE(bridge.WaitForErr("cleared 3 retained record messages")) << bridge.err();
    }
    // What a late subscriber finds now: the file's records and, kept,
    // the others' message; the current record's message is the new one.
    Client late(broker.port());
    ASSERT_TRUE(late.Subscribe("kelvo/#"));
    ASSERT_TRUE(late.WaitForMessage(current, [](const Json& j) { return j.contains("fields"); }))
        << bridge.err();
    for (const std::string& topic : gone) {
      EXPECT_EQ(late.Count(topic), k.cleared ? 0u : 1u) << topic;
    }
    EXPECT_EQ(late.Count(others), 1u);
    bridge.Signal(SIGTERM);
    ASSERT_EQ(bridge.Wait(), 0) << bridge.err();
    EXPECT_NE(bridge.err().find(", " + std::to_string(k.cleared ? 3 : 0) +
                                " retained messages cleared"),
              std::string::npos)
        << bridge.err();
  }
}

}  // namespace
}  // namespace mqtttest
}  // namespace kelvo
