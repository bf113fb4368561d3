// What a mirror does with bad record and schema messages from the node it
// copies: a log line, nothing written, and it goes on. The test plays the
// source node itself, with the mirror's own schema.
#include <gtest/gtest.h>

#include <thread>

#include "support.h"

namespace kelvo {
namespace mqtttest {
namespace {

TEST(MirrorInputTest, BadRecordMessagesAreLoggedAndWriteNothing) {
  testsupport::TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.ok());
  Plant plant = MakePlant(dir, 2);
  Database live(plant.path);
  const std::string mine = Root("B", plant.name), source = Root("A", plant.name);
  Client c(broker.port());
  ASSERT_TRUE(c.Subscribe(mine + "/schema"));
  Process mirror = Bridge(dir, plant.path, broker, "B", {"--mirror", "--from", "A"});
  std::optional<Message> schema =
      c.WaitForMessage(mine + "/schema", [](const Json&) { return true; });
  ASSERT_TRUE(schema) << mirror.err();
  // A schema that is not JSON is told and waited past.
  ASSERT_TRUE(c.Publish(source + "/schema", "{not json", 1, true));
  ASSERT_TRUE(mirror.WaitForErr("the schema of node A is unreadable")) << mirror.err();
  ASSERT_TRUE(c.Publish(source + "/schema", schema->payload, 1, true));
  ASSERT_TRUE(mirror.WaitForErr("mirroring node A")) << mirror.err();

  uint64_t before = 0;
  const RecordHandle p1 = live.at("P-1").handle();
  Kelvo_GetRecordVersion(live.handle(), p1, &before, nullptr);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const auto& [record, payload] : std::vector<std::pair<std::string, std::string>>{
           {"Intake/p-1", "not json"},
           {"Intake/p-1", deep},
           {"Intake/p-1", R"({"fields": {"3": null}, "id": 101})"},
           {"Intake/p-1", R"({"fields": {"3": 1e40}})"},
           {"Intake/p-1", R"({"fields": {"9": 1}})"},
           {"Intake/p-1", R"({"fields": [1, 2]})"},
           {"Intake/p-1", R"([])"},
           {"Intake/p-1", "{\"fields\": {\"4\": \"" + std::string(2 << 20, 'x') + "\"}}"},
           {"Intake/p-9", R"({"fields": {"3": 1}})"},
           {"Intake/p-1/more", R"({"fields": {"3": 1}})"}}) {
    ASSERT_TRUE(c.Publish(source + "/rec/" + record, payload));
  }
  // The good one after them: once it is there, the bad ones were handled.
  ASSERT_TRUE(c.Publish(source + "/rec/Intake/p-2", R"({"fields": {"1": 7, "3": 55}})"));
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (live.at("P-2").get<int32_t>(3) != 55 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(live.at("P-2").get<int32_t>(3), 55);
  EXPECT_EQ(live.at("P-2").id(), 102u);  // the ID is not mirrored
  uint64_t after = 0;
  Kelvo_GetRecordVersion(live.handle(), p1, &after, nullptr);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(mirror.Running());
  EXPECT_NE(mirror.err().find("not mirrored: not JSON"), std::string::npos) << mirror.err();
  mirror.Signal(SIGTERM);
  ASSERT_EQ(mirror.Wait(), 0) << mirror.err();
  EXPECT_NE(mirror.err().find(", 1 messages mirrored"), std::string::npos) << mirror.err();
}

}  // namespace
}  // namespace mqtttest
}  // namespace kelvo
