// What a mirror does with bad record and schema messages from the node it
// copies: a log line, nothing written, and it goes on; and what it takes of
// a source's schema: the same layout and kinds, or it stops, and the
// source's own names. The test plays the source node itself, with the
// mirror's own schema message as the source's, changed where it says.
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

// The schema message a bridge publishes for the file at `path`.
Json SchemaOf(const testsupport::TempDir& dir, const Broker& broker, const std::string& path,
              const std::string& database) {
  Client c(broker.port());
  const std::string topic = Root("schema-of", database) + "/schema";
  if (!c.Subscribe(topic)) return Json();
  Process bridge = Bridge(dir, path, broker, "schema-of");
  std::optional<Message> m = c.WaitForMessage(topic, [](const Json&) { return true; });
  return m ? Parse(m->payload) : Json();
}

TEST(MirrorInputTest, ASourceOfOtherKindsOrLayoutIsRefused) {
  testsupport::TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.ok());
  Plant plant = MakePlant(dir, 2);
  const Json mine = SchemaOf(dir, broker, plant.path, plant.name);
  ASSERT_TRUE(mine.is_object());
  // Pump's field 5 (type code 9) reads as i32 here, without a schema.
  auto withoutKinds = [](Json s, const Json& kinds) {
    for (Json& t : s["types"]) {
      for (Json& f : t["fields"]) f.erase("kind");
    }
    s["kinds"] = kinds;
    return s;
  };
  struct Case {
    const char* what;
    Json schema;
    std::string error;  // "": mirrored
  };
  Json f32 = mine, wider = mine, named = mine;
  f32["types"][0]["fields"][4]["kind"] = "f32";
  wider["types"][0]["fields"][4]["size"] = 8;
  named["types"][0]["fields"][2]["name"] = "speed";
  named["types"][0]["fields"][2]["unit"] = "rpm";
  named["types"][0]["fields"][2]["max"] = 10;
  const std::vector<Case> cases = {
      {"another kind", f32, "field 5 of record type \"Pump\" is f32 there and i32 here"},
      {"another size", wider, "record type 1 is"},
      {"names, units and ranges of its own", named, ""},
      // A source of an earlier build says its kinds in its schema document only.
      {"kinds in the document", withoutKinds(mine, Json::parse(R"({"types": {"9": "f32"}})")),
       "field 5 of record type \"Pump\" is f32 there and i32 here"},
      {"no kinds in the document", withoutKinds(mine, Json::object()), ""},
      {"no groups", Json{{"types", mine["types"]}}, "it has no \"groups\""},
      {"a field without its size", Json::parse(R"({"types": [{"name": "Pump", "fields": [{"id": 1}]}],
          "groups": []})"), "without \"id\", \"type\" and \"size\""},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string source = "A" + std::to_string(++n);
    Client c(broker.port());
    ASSERT_TRUE(c.Publish(Root(source, plant.name) + "/schema", k.schema.dump(), 1, true));
    Process mirror = Bridge(dir, plant.path, broker, "B" + std::to_string(n),
                            {"--mirror", "--from", source});
    if (k.error.empty()) {
      EXPECT_TRUE(mirror.WaitForErr("mirroring node " + source)) << mirror.err();
      continue;
    }
    ASSERT_EQ(mirror.Wait(), 1) << mirror.err();
    EXPECT_NE(mirror.err().find("node " + source + " publishes a database whose schema differs"),
              std::string::npos)
        << mirror.err();
    EXPECT_NE(mirror.err().find(k.error), std::string::npos) << mirror.err();
  }
}

TEST(MirrorInputTest, RecordMessagesAreReadByTheSourcesNamesAndKeptToTheirType) {
  testsupport::TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.ok());
  Plant plant = MakePlant(dir, 2);
  // The mirror's own schema names field 3 otherwise and bounds it more.
  WriteFile(plant.path + ".schema.json", R"({"fields": {"Pump": {"3": {"name": "rate", "max": 100}}}})");
  Json source = SchemaOf(dir, broker, plant.path, plant.name);
  ASSERT_TRUE(source.is_object());
  source["keys"] = "names";
  source["types"][0]["fields"][2] = {{"id", 3}, {"type", 3}, {"size", 4}, {"kind", "i32"},
                                     {"name", "speed"}};
  // A name that reads as a number stands for nothing: "5" stays field 5.
  source["types"][0]["fields"][3]["name"] = "5";
  Database live(plant.path);
  const std::string a = Root("A", plant.name);
  Client c(broker.port());
  ASSERT_TRUE(c.Publish(a + "/schema", source.dump(), 1, true));
  Process mirror = Bridge(dir, plant.path, broker, "B", {"--mirror", "--from", "A"});
  ASSERT_TRUE(mirror.WaitForErr("mirroring node A")) << mirror.err();
  for (const auto& [record, payload] : std::vector<std::pair<std::string, std::string>>{
           {"Intake/p-1", R"({"type": "Tank", "fields": {"3": 1}})"},
           {"Intake/p-1", R"({"type": "Pump", "fields": {"rate": 1}})"},
           {"Intake/p-1", R"({"type": 7, "fields": {"3": 1}})"}}) {
    ASSERT_TRUE(c.Publish(a + "/rec/" + record, payload));
  }
  // Beyond the mirror's own range: the source checked its values.
  ASSERT_TRUE(c.Publish(a + "/rec/Intake/p-2",
                        R"({"type": "Pump", "fields": {"1": 102, "speed": 500, "4": "x5", "5": 7}})"));
  ASSERT_TRUE(Eventually([&] { return live.at("P-2").get<int32_t>(3) == 500; })) << mirror.err();
  EXPECT_EQ(live.at("P-2").get<std::string>(4), "x5");
  EXPECT_EQ(live.at("P-2").get<int32_t>(5), 7);
  EXPECT_EQ(live.at("P-1").get<int32_t>(3), 1001);
  EXPECT_NE(mirror.err().find("not mirrored: it is a record of type \"Tank\" there and \"Pump\" "
                              "here"),
            std::string::npos)
      << mirror.err();
  mirror.Signal(SIGTERM);
  ASSERT_EQ(mirror.Wait(), 0) << mirror.err();
  EXPECT_NE(mirror.err().find(", 1 messages mirrored"), std::string::npos) << mirror.err();
}

}  // namespace
}  // namespace mqtttest
}  // namespace kelvo
