// Writes over MQTT: set requests applied with --allow-set, and every kind of
// bad request answered with a clear reply and a log line, nothing written,
// the bridge going on.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support.h"

namespace kelvo {
namespace mqtttest {
namespace {

using SetTest = LivePlantTest;

// One request sets two fields, and its effect is checked in three places: the reply, the database
// read directly through live_, and the record message the bridge publishes afterwards.
TEST_F(SetTest, WritesTheFieldsRepliesAndPublishesTheNewState) {
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--allow-set"});
  // The sets here are sent without the retain flag, so the broker would drop one that arrives
  // before the bridge has subscribed. Waiting for the online status first avoids that.
  ASSERT_TRUE(WaitOnline(broker_, root_)) << bridge.err();
  Client c(broker_.port());
  // Subscribed before the request goes out: the reply is not retained, so a later subscriber would
  // never see it.
  ASSERT_TRUE(c.Subscribe(root_ + "/reply/#"));
  ASSERT_TRUE(c.Subscribe(root_ + "/rec/Intake/p-1"));
  ASSERT_TRUE(c.Publish(root_ + "/set/Intake/p-1", R"({"fields": {"3": -5, "4": "manual"}})", 1,
                        false, {}, "request-7"));
  std::optional<Message> reply =
      c.WaitForMessage(root_ + "/reply/Intake/p-1", [](const Json&) { return true; });
  ASSERT_TRUE(reply) << bridge.err();
  // The request's correlation data, "request-7", is an MQTT 5 property and not part of the JSON,
  // so the reply's payload must hold "ok" and nothing more.
  EXPECT_EQ(Parse(reply->payload), Json({{"ok", true}}));
  EXPECT_FALSE(reply->retained);
  // Read without waiting: the bridge must have written the fields by the time it replies.
  EXPECT_EQ(live_->at("P-1").get<int32_t>(3), -5);
  EXPECT_EQ(live_->at("P-1").get<std::string>(4), "manual");
  // Both fields are tested in the predicate because the subscription can first bring the retained
  // message of the state before the set, which must not end the wait.
  EXPECT_TRUE(c.WaitForMessage(root_ + "/rec/Intake/p-1", [](const Json& j) {
    return j["fields"]["3"] == -5 && j["fields"]["4"] == "manual";
  }));
}

TEST_F(SetTest, RecordNamesMatchIgnoringCaseAndEscapesInEitherCase) {
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--allow-set"});
  ASSERT_TRUE(WaitOnline(broker_, root_)) << bridge.err();
  Client c(broker_.port());
  ASSERT_TRUE(c.Subscribe(root_ + "/reply/#"));
  // The published level is "p-1"; %50 is "P", %70 "p"; "#77" is "%2377".
  struct Case {
    std::string level;
    int32_t value;
  };
  // Each case writes its own value, so the reads after the loop tell which request wrote last: 11
  // to 14 go to P-1, 15 and 16 to record 77.
  const std::vector<Case> cases = {
      {"Intake/P-1", 11}, {"Intake/p-1", 12}, {"Intake/%50-1", 13}, {"Intake/%70-1", 14},
      {"Odd/%2377", 15},  {"Odd/%2377", 16}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.level);
    // Two cases share the topic Odd/%2377. Without the clear, the reply to 15 would end the wait
    // for the reply to 16, and the read at the end could come too early.
    c.Clear();
    ASSERT_TRUE(c.Publish(root_ + "/set/" + k.level,
                          R"({"fields": {"3": )" + std::to_string(k.value) + "}}"));
    // The reply goes to the level as the request spelt it.
    std::optional<Message> reply =
        c.WaitForMessage(root_ + "/reply/" + k.level, [](const Json&) { return true; });
    ASSERT_TRUE(reply) << bridge.err();
    EXPECT_EQ(Parse(reply->payload), Json({{"ok", true}})) << reply->payload;
  }
  // Only the last write of the four, through %70-1, is still there to read. The three before it
  // are vouched for by their "ok" replies.
  EXPECT_EQ(live_->at("P-1").get<int32_t>(3), 14);
  EXPECT_EQ(live_->find(77)->get<int32_t>(3), 16);
}

TEST_F(SetTest, RequestsOfMqtt5GetTheirCorrelationDataBack) {
  // The test client reads no correlation data: mosquitto_sub shows it.
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--allow-set"});
  ASSERT_TRUE(WaitOnline(broker_, root_)) << bridge.err();
  // Correlation data exists only in MQTT 5, hence -V. The format prints the correlation data, a
  // space and the payload, and -C 1 makes mosquitto_sub exit after one message so that its output
  // can be compared whole.
  Process sub({"mosquitto_sub", "-p", std::to_string(broker_.port()), "-h", "127.0.0.1", "-V",
               "mqttv5", "-t", root_ + "/reply/#", "-C", "1", "-F", "%D %p"},
              dir_.File("sub"));
  Client c(broker_.port());
  // mosquitto_sub has subscribed once the broker has logged it.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  // The reply is not retained, so the request must wait until mosquitto_sub is listening. The loop
  // gives up after kPatience and lets the test go on, so a missing subscription shows up in the
  // checks below.
  while (broker_.log().find(root_ + "/reply/#") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(
      c.Publish(root_ + "/set/Intake/p-2", R"({"fields": {"3": 9}})", 1, false, {}, "corr-42"));
  ASSERT_TRUE(sub.Wait());
  EXPECT_EQ(sub.out(), "corr-42 {\"ok\":true}\n");
}

TEST_F(SetTest, BadRequestsAreRefusedAndNothingIsWritten) {
  struct Case {
    const char* what;
    std::string record, payload, error;
  };
  // The brackets balance, so this is well-formed JSON of 200000 characters: it has to be refused
  // for its depth and not for its syntax.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Each error is a part of the reply's text, not the whole of it. A case added here must be
  // refused exactly once, since the summary checked at the end counts cases.size() refusals.
  const std::vector<Case> cases = {
      {"not JSON", "Intake/p-1", "nope", "not JSON"},
      {"empty", "Intake/p-1", "", "not JSON"},
      {"unknown record", "Intake/p-9", R"({"fields": {"3": 1}})", "no record Intake/p-9"},
      {"unknown group", "Pumps/p-1", R"({"fields": {"3": 1}})", "no record Pumps/p-1"},
      {"unknown field", "Intake/p-1", R"({"fields": {"8": 1}})", "has no field 8"},
      {"no field number", "Intake/p-1", R"({"fields": {"x": 1}})", "no field number"},
      {"field 0", "Intake/p-1", R"({"fields": {"03": 1}})", "no field number"},
      {"out of range", "Intake/p-1", R"({"fields": {"3": 5000000000}})", "does not fit"},
      // Field 3 is a 4-byte integer without a schema: never a text.
      {"a word for a number", "Intake/p-1", R"({"fields": {"3": "abc"}})",
       "field 3: \"abc\" is not an integer"},
      {"a float for an integer", "Intake/p-1", R"({"fields": {"3": "1.5"}})",
       "1.5 is not an integer"},
      {"a bool for an integer", "Intake/p-1", R"({"fields": {"3": true}})", "is a bool"},
      {"a name without a schema", "Intake/p-1", R"({"fields": {"speed": 1}})",
       "\"speed\" is no field number (1 to 65535) and no name"},
      {"text too long", "Intake/p-1", R"({"fields": {"4": "sixteen or more chars"}})",
       "does not fit"},
      {"no value", "Intake/p-1", R"({"fields": {"3": [1]}})", "field 3: "},
      {"the name", "Intake/p-1", R"({"fields": {"2": "P-7"}})", "name is not written"},
      {"the ID", "Intake/p-1", R"({"fields": {"1": 7}})", "ID is not written"},
      {"no fields", "Intake/p-1", R"({"fields": {}})", "names no field"},
      {"fields no object", "Intake/p-1", R"({"fields": 3})", "needs an object"},
      {"another member", "Intake/p-1", R"({"fields": {"3": 1}, "more": 1})", "nothing else"},
      {"correlation no text", "Intake/p-1", R"({"fields": {"3": 1}, "correlation": [1]})",
       "\"correlation\" is a text"},
      {"one good, one bad", "Intake/p-1", R"({"fields": {"3": 1, "4": 2.5}})", "field 4: "},
      {"deep nesting", "Intake/p-1", deep, "nested more than"},
      // Larger ones the broker does not pass on (the bridge's maximum packet
      // size): MqttHostileTest.
      {"1 MB", "Intake/p-1", "{\"fields\": {\"4\": \"" + std::string(1 << 20, 'x') + "\"}}",
       "more than the"},
  };
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--allow-set"});
  ASSERT_TRUE(WaitOnline(broker_, root_)) << bridge.err();
  Client c(broker_.port());
  ASSERT_TRUE(c.Subscribe(root_ + "/reply/#"));
  // Taken once before the loop and compared once after it: an applied set moves the version by
  // one, so a single write by any of the cases on P-1 would show. That includes the case whose
  // field 3 is good and whose field 4 is bad.
  const uint64_t before = VersionOf("P-1");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c.Clear();
    ASSERT_TRUE(c.Publish(root_ + "/set/" + k.record, k.payload));
    std::optional<Message> reply =
        c.WaitForMessage(root_ + "/reply/" + k.record, [](const Json&) { return true; });
    ASSERT_TRUE(reply) << bridge.err();
    Json j = Parse(reply->payload);
    EXPECT_EQ(j["ok"], false);
    EXPECT_NE(j["error"].get<std::string>().find(k.error), std::string::npos) << j["error"];
  }
  EXPECT_EQ(VersionOf("P-1"), before);
  EXPECT_TRUE(bridge.Running());
  // The log says why, a few times a minute per kind of fault, and counts the rest.
  EXPECT_NE(bridge.err().find("set Intake/p-1 refused: not JSON"), std::string::npos)
      << bridge.err();
  // It goes on taking good requests.
  ASSERT_TRUE(c.Publish(root_ + "/set/Intake/p-1", R"({"fields": {"3": 77}})"));
  EXPECT_TRUE(
      c.WaitForMessage(root_ + "/reply/Intake/p-1", [](const Json& j) { return j["ok"] == true; }));
  EXPECT_EQ(live_->at("P-1").get<int32_t>(3), 77);
  bridge.Signal(SIGTERM);
  // The summary is looked for only after the bridge has exited. It must count the one good set
  // (77) as applied and all 23 cases as refused.
  ASSERT_EQ(bridge.Wait(), 0);
  EXPECT_NE(bridge.err().find("sets 1 applied and " + std::to_string(cases.size()) + " refused"),
            std::string::npos)
      << bridge.err();
}

TEST_F(SetTest, KindsFromTheTypesFileTakeTheirValues) {
  const std::string types = dir_.File("types.json");
  // Values of type 9 become 4-byte floats, which is what lets field 5 take fractions below. Field
  // 3 has another type and stays an integer, so 0.5 is refused for it.
  WriteFile(types, R"({"types": {"9": "f32"}})");
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--allow-set", "--types", types});
  ASSERT_TRUE(WaitOnline(broker_, root_)) << bridge.err();
  Client c(broker_.port());
  ASSERT_TRUE(c.Subscribe(root_ + "/reply/#"));
  // NaN is sent as a text because JSON has no number for it. 1e300 is a valid JSON number but far
  // above the largest 4-byte float, about 3.4e38.
  for (const auto& [payload, ok] :
       std::vector<std::pair<std::string, bool>>{{R"({"fields": {"5": 0.25}})", true},
                                                 {R"({"fields": {"5": "NaN"}})", true},
                                                 {R"({"fields": {"5": 1e300}})", false},
                                                 {R"({"fields": {"3": 0.5}})", false}}) {
    SCOPED_TRACE(payload);
    c.Clear();
    ASSERT_TRUE(c.Publish(root_ + "/set/Intake/p-1", payload));
    std::optional<Message> reply =
        c.WaitForMessage(root_ + "/reply/Intake/p-1", [](const Json&) { return true; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(Parse(reply->payload)["ok"], ok) << reply->payload;
    // Only 0.25 is read back: a 4-byte float holds it exactly, while NaN compares unequal even to
    // itself.
    if (payload.find("0.25") != std::string::npos) {
      EXPECT_EQ(live_->at("P-1").get<float>(5), 0.25f);
    }
  }
}

TEST_F(SetTest, FieldsByNameTextsOfNumbersAndTheSchemasRange) {
  // Written before the bridge starts, under the name it looks for beside the database, so no flag
  // is needed.
  WriteFile(plant_.path + ".schema.json", R"({"fields": {"Pump": {
      "3": {"name": "speed", "unit": "rpm", "min": 0, "max": 3000},
      "4": {"name": "mode"}, "5": {"kind": "f32", "name": "flow"}}}})");
  struct Case {
    std::string fields;
    std::string error;  // "": applied
    int32_t speed;      // after it
  };
  // The order matters: speed is what field 3 holds after the case, so a refused case repeats the
  // last applied value. The third case leaves 1700, and all the later ones must keep it, even the
  // last, whose speed of 1800 is good but whose mode is not.
  const std::vector<Case> cases = {
      {R"({"speed": 1500})", "", 1500},
      // Dashboards send numbers as texts.
      {R"({"speed": "1600", "mode": "manual", "flow": "0.5"})", "", 1600},
      {R"({"3": 1700, "flow": 2.25})", "", 1700},
      {R"({"speed": 3500})", "field speed: 3500 is outside the field's range (0 to 3000)", 1700},
      {R"({"speed": "-1"})", "-1 is outside the field's range (0 to 3000)", 1700},
      {R"({"speed": 5, "3": 6})", "field 3 is given twice", 1700},
      {R"({"speed": "fast"})", "\"fast\" is not an integer", 1700},
      {R"({"flow": "abc"})", "field flow: \"abc\" is not a number", 1700},
      {R"({"sped": 1})", "no name the schema gives a field of record type \"Pump\" (its names: "
                         "flow, mode, speed)", 1700},
      {R"({"speed": 1800, "mode": "a text too long for it"})", "field mode: ", 1700},
  };
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--allow-set"});
  ASSERT_TRUE(WaitOnline(broker_, root_)) << bridge.err();
  Client c(broker_.port());
  ASSERT_TRUE(c.Subscribe(root_ + "/reply/#"));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fields);
    c.Clear();
    const uint64_t before = VersionOf("P-1");
    ASSERT_TRUE(c.Publish(root_ + "/set/Intake/p-1", "{\"fields\": " + k.fields + "}"));
    std::optional<Message> reply =
        c.WaitForMessage(root_ + "/reply/Intake/p-1", [](const Json&) { return true; });
    ASSERT_TRUE(reply) << bridge.err();
    const Json j = Parse(reply->payload);
    if (k.error.empty()) {
      EXPECT_EQ(j, Json({{"ok", true}}));
    } else {
      EXPECT_EQ(j["ok"], false);
      // A reply without an "error" member reads as an empty text here, so it fails the check with
      // the reply printed.
      EXPECT_NE(j.value("error", "").find(k.error), std::string::npos) << j;
    }
    // All of a set's fields in one write, or nothing.
    EXPECT_EQ(VersionOf("P-1"), before + (k.error.empty() ? 1 : 0));
    EXPECT_EQ(live_->at("P-1").get<int32_t>(3), k.speed);
  }
  // The mode comes from the second case and the flow from the third. The refused sets after them
  // changed neither.
  EXPECT_EQ(live_->at("P-1").get<std::string>(4), "manual");
  EXPECT_EQ(live_->at("P-1").get<float>(5), 2.25f);
}

// Several fields set at once are one write: whatever a subscriber is sent
// (every version, with --interval 0) is a state some set made, never one
// half applied.
TEST_F(SetTest, EveryPublishedStateIsOneASetMade) {
  const int kSets = 300;
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--allow-set", "--interval", "0"});
  ASSERT_TRUE(WaitOnline(broker_, root_)) << bridge.err();
  Client c(broker_.port());
  const std::string rec = root_ + "/rec/Intake/p-1";
  ASSERT_TRUE(c.Subscribe(rec));
  ASSERT_TRUE(c.Subscribe(root_ + "/reply/#"));
  // Read before the first set, so that set k must produce version before + k. The checks below
  // rest on this.
  const uint64_t before = VersionOf("P-1");
  // Set k writes k into field 3, "s<k>" into field 4 and 10000 + k into
  // field 5: three fields that tell which set they came from.
  for (int k = 1; k <= kSets; ++k) {
    // Sent without waiting for replies, so that sets pile up while the bridge is publishing. MQTT
    // keeps the order of one client's messages on a topic, so they arrive as 1, 2, 3 and so on.
    ASSERT_TRUE(c.Publish(root_ + "/set/Intake/p-1",
                          "{\"fields\": {\"3\": " + std::to_string(k) + ", \"4\": \"s" +
                              std::to_string(k) + "\", \"5\": " + std::to_string(10000 + k) + "}}"));
  }
  // This counts refusals as well as successes. That all the sets were applied follows from the
  // next wait, which needs version before + 300.
  ASSERT_TRUE(c.WaitFor([&](const std::vector<Message>& all) {
    return std::count_if(all.begin(), all.end(), [&](const Message& m) {
             return m.topic == root_ + "/reply/Intake/p-1";
           }) == kSets;
  })) << bridge.err();
  ASSERT_TRUE(c.WaitForMessage(rec, [&](const Json& j) { return j["version"] == before + kSets; }))
      << bridge.err();
  EXPECT_EQ(VersionOf("P-1"), before + kSets);  // one version step a set
  std::size_t states = 0, mixed = 0;
  std::set<int64_t> versions;
  for (const Message& m : c.messages()) {
    if (m.topic != rec) continue;
    const Json j = Parse(m.payload);
    if (j["version"] == before) continue;  // the state before the first set
    ++states;
    // The set drops duplicates, so a version published twice leaves it smaller than states. The
    // number of states itself is not checked.
    versions.insert(j["version"].get<int64_t>());
    const Json& f = j["fields"];
    const int64_t k = f["3"].get<int64_t>();
    // Field 3 names the set and the other two must agree: with 7 there, field 4 must be "s7" and
    // field 5 must be 10007. Anything else mixes two sets.
    if (f["4"] != "s" + std::to_string(k) || f["5"] != 10000 + k) {
      ++mixed;
      ADD_FAILURE() << "a state no set made: " << m.payload;
    }
    // Fields that agree with each other could still be sent under the wrong version, so the
    // version is tied to the same k.
    EXPECT_EQ(j["version"], before + uint64_t(k)) << m.payload;
  }
  EXPECT_EQ(mixed, 0u) << "of " << states << " states";
  EXPECT_EQ(versions.size(), states) << "a version sent twice";
}

}  // namespace
}  // namespace mqtttest
}  // namespace kelvo
