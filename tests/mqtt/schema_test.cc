// What the schema gives the bridge's messages: the file beside the database
// found by itself (or the one --schema, or its old name --types, names),
// the kinds its values have (the sound guess without one), field names as
// keys with --keys names, and the schema message that lets a subscriber
// read every record message without the file. A schema the bridge cannot
// use stops it at start, naming the file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "kelvo_codec/codec.h"
#include "support.h"
#include "support/unique_name.h"

namespace kelvo {
namespace mqtttest {
namespace {

// Bytes that look like a text to a guess that looks for texts: 4407873 is
// "ABC" and a zero.
const int32_t kPrintable = 4407873;
const uint32_t kLargeId = 3000000000u;

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.ok());
    name_ = testsupport::UniqueDatabaseName("sch");
    path_ = dir_.File("plant.kelvo");
    Builder db(name_);
    db.create_field("Pump", 1, 1, 4).create_field("Pump", 2, 2, 24).create_field("Pump", 3, 3, 4);
    db.create_field("Pump", 4, 4, 16).create_field("Pump", 5, 9, 4);
    Record p = db.create_record("Pump", "Intake");
    p.set(1, kLargeId);
    p.set(2, "P-1");
    p.set(3, kPrintable);
    p.set(4, "auto");
    p.set(5, 1.5f);
    db.save(path_);
    live_.emplace(path_);
  }
  std::string Root(const std::string& node) const { return mqtttest::Root(node, name_); }

  testsupport::TempDir dir_;
  Broker broker_{dir_};
  std::string name_, path_;
  std::optional<Database> live_;
};

const char kBeside[] = R"({"fields": {"Pump": {
    "3": {"name": "speed", "unit": "rpm", "min": 0, "max": 5000000, "description": "shaft speed"},
    "5": {"kind": "f32", "name": "flow", "unit": "m3/h"}}}})";

TEST_F(SchemaTest, ValuesHaveTheKindsOfTheSchemaFoundOrNamedOrTheGuess) {
  float flow = 1.5f;
  uint32_t flowBits = 0;
  std::memcpy(&flowBits, &flow, 4);
  const std::string other = dir_.File("other.json");
  WriteFile(other, R"({"types": {"9": "u32"}})");
  struct Case {
    const char* what;
    bool beside;
    std::vector<std::string> flags;
    Json fields;   // what the record message's "fields" must hold
    Json field5;   // the schema message's entry of field 5
    std::string log;
  };
  const std::vector<Case> cases = {
      {"no schema: the sound guess", false, {},
       {{"1", kLargeId}, {"3", kPrintable}, {"4", "auto"}, {"5", flowBits}},
       {{"id", 5}, {"type", 9}, {"size", 4}, {"kind", "i32"}},
       "no schema (" + path_ + ".schema.json): fields read by the sound guess"},
      {"the schema beside the file", true, {},
       {{"1", kLargeId}, {"3", kPrintable}, {"5", 1.5}},
       {{"id", 5}, {"type", 9}, {"size", 4}, {"kind", "f32"}, {"name", "flow"}, {"unit", "m3/h"}},
       "fields read by the schema " + path_ + ".schema.json"},
      {"--schema wins over the file beside", true, {"--schema", other},
       {{"3", kPrintable}, {"5", flowBits}},
       {{"id", 5}, {"type", 9}, {"size", 4}, {"kind", "u32"}},
       "fields read by the schema " + other},
      {"--types is --schema", true, {"--types", other},
       {{"5", flowBits}},
       {{"id", 5}, {"type", 9}, {"size", 4}, {"kind", "u32"}},
       "fields read by the schema " + other},
      {"--keys names", true, {"--keys", "names"},
       {{"1", kLargeId}, {"2", "P-1"}, {"speed", kPrintable}, {"4", "auto"}, {"flow", 1.5}},
       {{"id", 5}, {"type", 9}, {"size", 4}, {"kind", "f32"}, {"name", "flow"}, {"unit", "m3/h"}},
       "fields read by the schema"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.beside) {
      WriteFile(path_ + ".schema.json", kBeside);
    } else {
      ::unlink((path_ + ".schema.json").c_str());
    }
    const std::string node = "n" + std::to_string(++n);
    Client c(broker_.port());
    ASSERT_TRUE(c.Subscribe(Root(node) + "/#"));
    Process bridge = Bridge(dir_, path_, broker_, node, k.flags);
    std::optional<Message> m =
        c.WaitForMessage(Root(node) + "/rec/Intake/p-1", [](const Json&) { return true; });
    ASSERT_TRUE(m) << bridge.err();
    const Json record = Parse(m->payload);
    EXPECT_EQ(record["type"], "Pump");
    EXPECT_EQ(record["id"], kLargeId);
    for (const auto& item : k.fields.items()) {
      const Json& got = record["fields"][item.key()];
      EXPECT_EQ(got, item.value()) << item.key() << " in " << m->payload;
      // A float stays a float and an integer an integer, whatever their values.
      EXPECT_EQ(got.is_number_float(), item.value().is_number_float()) << item.key();
    }
    if (k.flags.size() == 2 && k.flags[1] == "names") {
      EXPECT_FALSE(record["fields"].contains("3")) << m->payload;
    }
    std::optional<Message> schema = c.Last(Root(node) + "/schema");
    ASSERT_TRUE(schema);
    const Json s = Parse(schema->payload);
    EXPECT_EQ(s["types"][0]["fields"][4], k.field5) << schema->payload;
    EXPECT_EQ(s["keys"], k.flags.size() == 2 && k.flags[1] == "names" ? "names" : "numbers");
    EXPECT_TRUE(bridge.WaitForErr(k.log)) << bridge.err();
  }
}

TEST_F(SchemaTest, TheSchemaMessageDescribesEveryField) {
  WriteFile(path_ + ".schema.json", kBeside);
  Client c(broker_.port());
  ASSERT_TRUE(c.Subscribe(Root("n1") + "/schema"));
  Process bridge = Bridge(dir_, path_, broker_, "n1");
  std::optional<Message> m = c.WaitForMessage(Root("n1") + "/schema", [](const Json&) { return true; });
  ASSERT_TRUE(m) << bridge.err();
  const Json s = Parse(m->payload);
  EXPECT_EQ(s["database"], name_);
  EXPECT_EQ(s["types"], Json::parse(R"([{"name": "Pump", "fields": [
      {"id": 1, "type": 1, "size": 4, "kind": "u32"},
      {"id": 2, "type": 2, "size": 24, "kind": "text"},
      {"id": 3, "type": 3, "size": 4, "kind": "i32", "name": "speed", "unit": "rpm",
       "description": "shaft speed", "min": 0, "max": 5000000},
      {"id": 4, "type": 4, "size": 16, "kind": "auto"},
      {"id": 5, "type": 9, "size": 4, "kind": "f32", "name": "flow", "unit": "m3/h"}]}])"))
      << m->payload;
  // Bounds written as the schema wrote them, integers as integers.
  EXPECT_TRUE(s["types"][0]["fields"][2]["max"].is_number_integer());
  EXPECT_EQ(s["groups"], Json::parse(R"([{"name": "Intake", "records": 1}])"));
  // The schema document itself, for readers that take it whole.
  EXPECT_EQ(codec::Types::Parse(s["kinds"]).ToJson(), codec::Types::ParseText(kBeside).ToJson());
}

TEST_F(SchemaTest, ASchemaThatCannotServeStopsTheBridgeAtStart) {
  const std::string beside = path_ + ".schema.json";
  struct Case {
    const char* what;
    std::string schema;
    std::vector<std::string> flags;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"fields\": ", {}, beside},
      {"no kind", R"({"types": {"3": "float"}})", {}, "\"float\" is no kind"},
      {"a kind that cannot hold its field", R"({"fields": {"Pump": {"3": "f64"}}})", {},
       "needs 8 bytes"},
      {"a file named that is no schema", "", {"--schema", path_}, "--schema " + path_},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (!k.schema.empty()) WriteFile(beside, k.schema);
    Process bridge = Bridge(dir_, path_, broker_, "n1", k.flags);
    ASSERT_EQ(bridge.Wait(), 1) << bridge.err();
    EXPECT_NE(bridge.err().find(k.error), std::string::npos) << bridge.err();
    if (k.flags.empty()) {
      EXPECT_NE(bridge.err().find(beside), std::string::npos) << bridge.err();
    }
  }
  // Nothing was published under any of them.
  Client late(broker_.port());
  ASSERT_TRUE(late.Subscribe(Root("n1") + "/#"));
  EXPECT_EQ(late.Count(Root("n1") + "/schema"), 0u);
}

// The clients that found the faults, as dashboards use them: each reads the
// types its JSON parser gives the values (ints as ints, floats as floats),
// names the fields by the schema message alone, and sets fields by name.
TEST_F(SchemaTest, RealClientsReadKindsAndNamesAndSetByName) {
  WriteFile(path_ + ".schema.json", kBeside);
  const std::string js = std::string(KELVO_JS_DIR);
  Process probe({KELVO_PYTHON, "-c", "import paho.mqtt"}, dir_.File("probe"));
  const bool paho = probe.Wait() == 0;
  const bool mqttJs = !std::string(KELVO_NODE).empty() &&
                      std::filesystem::exists(js + "/node_modules/mqtt/package.json");
  if (!paho && !mqttJs) GTEST_SKIP() << "neither paho-mqtt nor MQTT.js: run scripts/setup.sh";
  struct Case {
    const char* client;
    bool available;
    std::vector<std::string> keys;
    std::function<std::vector<std::string>(const std::string& root)> command;
    Json set, after;
  };
  const std::string port = std::to_string(broker_.port());
  const std::vector<Case> cases = {
      {"paho-mqtt", paho, {},
       [&](const std::string& root) {
         return std::vector<std::string>{KELVO_PYTHON,
                                         std::string(KELVO_SOURCE_DIR) + "/tests/mqtt/paho_reader.py",
                                         port, root, "Intake/p-1"};
       },
       {{"speed", 1200}, {"flow", 2.25}}, {{"speed", 1200}, {"flow", 2.25}}},
      // Keys by name, and numbers sent as texts, as Node-RED's dashboards do.
      {"MQTT.js", mqttJs, {"--keys", "names"},
       [&](const std::string& root) {
         return std::vector<std::string>{KELVO_NODE, js + "/reader.js", "mqtt://127.0.0.1:" + port,
                                         root, "Intake/p-1"};
       },
       {{"speed", "1500"}, {"flow", "0.75"}}, {{"speed", 1500}, {"flow", 0.75}}},
  };
  const Json kinds = {{"1", "int"}, {"2", "str"}, {"speed", "int"}, {"4", "str"}, {"flow", "float"}};
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.client);
    if (!k.available) continue;
    const std::string node = "c" + std::to_string(++n);
    std::vector<std::string> flags{"--allow-set"};
    flags.insert(flags.end(), k.keys.begin(), k.keys.end());
    Process bridge = Bridge(dir_, path_, broker_, node, flags);
    ASSERT_TRUE(WaitOnline(broker_, Root(node))) << bridge.err();
    std::vector<std::string> command = k.command(Root(node));
    command.push_back(k.set.dump());
    Process client(command, dir_.File(std::string("client-") + node));
    ASSERT_EQ(client.Wait(), 0) << client.err() << bridge.err();
    std::istringstream lines(client.out());
    std::string line;
    std::vector<Json> states;
    while (std::getline(lines, line)) states.push_back(Parse(line));
    ASSERT_EQ(states.size(), 2u) << client.out();
    for (const Json& state : states) {
      EXPECT_EQ(state["type"], "Pump");
      EXPECT_EQ(state["kinds"], kinds) << state;
      EXPECT_EQ(state["values"]["1"], kLargeId);
      EXPECT_EQ(state["values"]["4"], "auto");
    }
    EXPECT_EQ(states[1]["reply"]["ok"], true) << states[1];
    for (const auto& item : k.after.items()) {
      EXPECT_EQ(states[1]["values"][item.key()], item.value()) << item.key();
    }
    EXPECT_EQ(states[1]["version"], states[0]["version"].get<int64_t>() + 1);
  }
  EXPECT_EQ(live_->at("P-1").get<float>(5), mqttJs ? 0.75f : 2.25f);
}

}  // namespace
}  // namespace mqtttest
}  // namespace kelvo
