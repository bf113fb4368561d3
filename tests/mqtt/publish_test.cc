// What the bridge publishes: the status, the schema and one retained
// message per record, in that order on every connection; coalescing by
// version; the goodbye and the last will.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support.h"
#include "support/unique_name.h"
#include "topics.h"

namespace kelvo {
namespace mqtttest {
namespace {

// Runs the bridge as a process of its own against a broker started for the test, and checks it by
// the messages a client receives, by what it logs and by how it exits. The fixture supplies a
// directory, a broker, a plant file and an open handle on that file, through which a test writes
// records that the bridge then publishes. Clients mostly subscribe before the bridge starts, so
// that they see its messages as they are sent and not just the retained ones left at the broker.
// Expected topics go through the tool's own level escaping.
std::string EscapeFor(const std::string& name) { return kelvo_tool::mqtt::EscapeLevel(name); }

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.ok());
    plant_ = MakePlant(dir_, 3);
    live_.emplace(plant_.path);  // keeps the record area between writes
  }
  // The rest must already be escaped as it stands in the topic, such as "Odd/%2377"; nothing is
  // escaped here.
  std::string Rec(const std::string& node, const std::string& rest) {
    return Root(node, plant_.name) + "/rec/" + rest;
  }

  // Declared first because the broker and the plant use it: members are built in this order and
  // destroyed in reverse, so the directory outlives both.
  testsupport::TempDir dir_;
  Broker broker_{dir_};
  Plant plant_;
  std::optional<Database> live_;
};

TEST_F(PublishTest, StatusThenSchemaThenEveryRecordRetained) {
  Client early(broker_.port());
  ASSERT_TRUE(early.Subscribe("kelvo/#"));
  // The one write to P-2 before the bridge starts. It is why the record is later expected with
  // version 1 and 1450 in field 3, while the record nobody wrote has version 0 and no time.
  live_->at("P-2").set(3, int32_t(1450));
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1");
  const std::string root = Root("n1", plant_.name);
  // Five published records: three pumps, the tank, the record with only an ID.
  ASSERT_TRUE(early.WaitFor([&](const std::vector<Message>& all) {
    return std::count_if(all.begin(), all.end(), [&](const Message& m) {
             return m.topic.rfind(root + "/rec/", 0) == 0;
           }) == 5;
  })) << bridge.err();
  // Topics relative to the root, in order of arrival. Seven are the least there can be: status,
  // schema and five records. The size is asserted first because the two lines after it index the
  // vector.
  std::vector<std::string> order;
  for (const Message& m : early.messages()) {
    if (m.topic.rfind(root, 0) == 0) order.push_back(m.topic.substr(root.size() + 1));
  }
  ASSERT_GE(order.size(), 7u);
  EXPECT_EQ(order[0], "status");
  EXPECT_EQ(order[1], "schema");

  Json status = Parse(early.Last(root + "/status")->payload);
  EXPECT_EQ(status["state"], "online");
  EXPECT_EQ(status["records"], 5);
  EXPECT_TRUE(status["since"].is_string());
  // The origin travels twice, as a user property of the message and in its payload, and both must
  // agree.
  EXPECT_EQ(early.Last(root + "/status")->user["origin"], status["origin"]);

  Json schema = Parse(early.Last(root + "/schema")->payload);
  EXPECT_EQ(schema["database"], plant_.name);
  ASSERT_EQ(schema["types"].size(), 3u);
  EXPECT_EQ(schema["types"][0]["name"], "Pump");
  // Without a schema, the kinds the sound guess reads the fields as.
  EXPECT_EQ(schema["keys"], "numbers");
  EXPECT_EQ(schema["types"][0]["fields"], Json::parse(R"([
      {"id": 1, "type": 1, "size": 4, "kind": "u32"}, {"id": 2, "type": 2, "size": 24, "kind": "text"},
      {"id": 3, "type": 3, "size": 4, "kind": "i32"}, {"id": 4, "type": 4, "size": 16, "kind": "auto"},
      {"id": 5, "type": 9, "size": 4, "kind": "i32"}])"));
  // The groups count 3 + 1 + 2 = 6 records, one more than the status does: the record in Odd with
  // neither name nor ID belongs to its group but has no topic to go to.
  EXPECT_EQ(schema["groups"], Json::parse(R"([{"name": "Intake", "records": 3},
      {"name": "Storage", "records": 1}, {"name": "Odd", "records": 2}])"));

  // A late subscriber gets every record at once, from the broker.
  Client late(broker_.port());
  // The messages are looked up right after this call without a further wait, so the test relies on
  // the retained ones having arrived when Subscribe returns.
  ASSERT_TRUE(late.Subscribe(root + "/rec/#"));
  std::optional<Message> p2 = late.Last(Rec("n1", "Intake/p-2"));
  ASSERT_TRUE(p2);
  EXPECT_TRUE(p2->retained);
  Json j = Parse(p2->payload);
  EXPECT_EQ(j["id"], 102);
  EXPECT_EQ(j["name"], "P-2");
  EXPECT_EQ(j["group"], "Intake");
  EXPECT_EQ(j["type"], "Pump");
  EXPECT_EQ(j["version"], 1);
  EXPECT_TRUE(j["time"].is_string());
  EXPECT_EQ(j["fields"], Json::parse(R"({"1": 102, "2": "P-2", "3": 1450, "4": "auto",
      "5": 0})"));
  // A record without a name gets a # and a number as its topic level, and the # is escaped as %23
  // because MQTT reserves it as a wildcard.
  Json nameless = Parse(late.Last(Rec("n1", "Odd/%2377"))->payload);
  EXPECT_EQ(nameless["name"], "");
  EXPECT_EQ(nameless["version"], 0);
  EXPECT_TRUE(nameless["time"].is_null());
  EXPECT_EQ(late.messages().size(), 6u);  // five records and the marker
  EXPECT_NE(bridge.err().find("1 record has neither a name nor an ID"), std::string::npos)
      << bridge.err();
}

TEST_F(PublishTest, WritesArePublishedAndCoalescedByVersion) {
  Client sub(broker_.port());
  const std::string topic = Rec("n1", "Intake/p-1");
  ASSERT_TRUE(sub.Subscribe(topic));
  const auto started = std::chrono::steady_clock::now();
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--interval", "200"});
  // Waiting for the first message makes sure the bridge is serving the file before the burst of
  // writes begins.
  ASSERT_TRUE(sub.WaitForMessage(topic, [](const Json&) { return true; }));

  // A writer as fast as it can go, for a while: the bridge sends at most one
  // message per interval, and the last value whatever came before.
  Record pump = live_->at("P-1");
  int32_t value = 0;
  const auto writeUntil = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < writeUntil) pump.set(3, ++value);
  // The last message has the last version, and with it the last value.
  uint64_t version = 0;
  // Read once the writing is over, so this version is final. Each set raises it by one from 0, so
  // it equals the number of writes and also the last value.
  ASSERT_TRUE(Kelvo_GetRecordVersion(live_->handle(), pump.handle(), &version, nullptr));
  ASSERT_EQ(version, uint64_t(value));
  std::optional<Message> last =
      sub.WaitForMessage(topic, [&](const Json& j) { return j["version"] == version; });
  ASSERT_TRUE(last) << "the last value " << value << " never came; the last message: "
                    << sub.Last(topic).value_or(Message{}).payload;
  EXPECT_EQ(Parse(last->payload)["fields"]["3"], value);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t messages = sub.Count(topic);
  // At one message per 0.2 s, 2.1 s allow 10, plus 2 of slack, so 12. The time runs from before
  // the bridge started, which makes the bound a little wider still.
  EXPECT_LE(messages, static_cast<std::size_t>(elapsed / 0.2) + 2)
      << messages << " messages in " << elapsed << " s";
  EXPECT_LT(messages, static_cast<std::size_t>(value) / 10);
  // Versions only grow along the messages.
  int64_t previous = -1;
  for (const Message& m : sub.messages()) {
    if (m.topic != topic) continue;
    const int64_t v = Parse(m.payload)["version"];
    EXPECT_GT(v, previous);
    previous = v;
  }
}

TEST_F(PublishTest, EveryRecordWrittenFastStillEndsAtItsLastValue) {
  Client sub(broker_.port());
  ASSERT_TRUE(sub.Subscribe(Root("n1", plant_.name) + "/rec/#"));
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--interval", "0"});
  // Six are the five records and the subscription's marker; the writers start only once the
  // initial state is in.
  ASSERT_TRUE(sub.WaitFor([](const std::vector<Message>& all) { return all.size() >= 6; }));
  std::vector<std::thread> writers;
  for (int p = 1; p <= 3; ++p) {
    // The pump number is captured by value, since the loop changes it while the threads run. The
    // totals differ, 20000, 40000 and 60000, so the writers stop at different times and each pump
    // has a last value of its own.
    writers.emplace_back([&, p] {
      Record r = live_->at("P-" + std::to_string(p));
      for (int32_t v = 1; v <= 20000 * p; ++v) r.set(3, v);
    });
  }
  // After the join no further write can prompt the bridge, so the last values must arrive without
  // one.
  for (std::thread& t : writers) t.join();
  for (int p = 1; p <= 3; ++p) {
    EXPECT_TRUE(sub.WaitForMessage(Rec("n1", "Intake/p-" + std::to_string(p)),
                                   [&](const Json& j) { return j["fields"]["3"] == 20000 * p; }))
        << "pump " << p;
  }
}

TEST_F(PublishTest, KindsFromTypesFileShapeTheValues) {
  // Split in two because a hex escape takes every hex digit after it, and b is one. With the
  // closing zero the array has four bytes, 61 ff 62 00, which the 16-byte field pads with zeros to
  // the hex text expected below.
  const char odd[] =
      "a\xff"
      "b";
  live_->at("P-1").set(5, 1.5f);
  live_->at("P-2").set_bytes(4, odd, 4);
  // A number as key stands for a field type, so "9" makes field 5 an f32 and its 1.5 readable; a
  // record type's name as key holds kinds by field ID.
  const std::string description = R"({"types": {"9": "f32", "4": "text", "Pump": {"3": "u32"}}})";
  const std::string types = dir_.File("types.json");
  WriteFile(types, description);
  Client sub(broker_.port());
  ASSERT_TRUE(sub.Subscribe(Root("n1", plant_.name) + "/#"));
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--types", types});
  for (const auto& [record, fields] : std::vector<std::pair<std::string, Json>>{
           {"p-1", {{"3", 1001}, {"4", "auto"}, {"5", 1.5}}},
           // A text that is not UTF-8 goes as its bytes, which a mirror stores as they are.
           {"p-2",
            {{"3", 1002}, {"4", {{"hex", "61ff6200000000000000000000000000"}}}, {"5", 0}}}}) {
    std::optional<Message> m =
        sub.WaitForMessage(Rec("n1", "Intake/" + record), [](const Json&) { return true; });
    ASSERT_TRUE(m) << bridge.err();
    Json got = Parse(m->payload)["fields"];
    for (const auto& item : fields.items()) EXPECT_EQ(got[item.key()], item.value()) << record;
  }
  // The schema says which kinds the values follow, for readers such as a mirror.
  std::optional<Message> schema = sub.Last(Root("n1", plant_.name) + "/schema");
  ASSERT_TRUE(schema);
  EXPECT_EQ(Parse(schema->payload)["kinds"], Json::parse(description));
}

TEST_F(PublishTest, NamesAreEscapedAndTopicsAreNeverShared) {
  const std::string name = "Odd/" + testsupport::UniqueDatabaseName("n");
  const std::string path = dir_.File("odd.kelvo");
  {
    Builder db(name.substr(0, 32));
    db.create_field("T", 1, 1, 4).create_field("T", 2, 2, 24);
    // "A" and "a" are one record name to the library and one topic level.
    for (const char* n : {"A", "a", "x+y#z", "50%"}) db.create_record("T", "Line/1").set(2, n);
    db.save(path);
  }
  Database keep(path);
  // The slashes in the database and group names and the # in the node are escaped, so each name
  // stays a single topic level.
  const std::string root = "kelvo/v1/n%231/" + EscapeFor(name.substr(0, 32)) + "/rec/Line%2F1/";
  Client sub(broker_.port());
  ASSERT_TRUE(sub.Subscribe("kelvo/#"));
  Process bridge = Bridge(dir_, path, broker_, "n#1");
  ASSERT_TRUE(sub.WaitFor([&](const std::vector<Message>& all) {
    // Four records but three topics, since "A" and "a" share one. "A" was created first, so it is
    // the one published there, under its own spelling.
    return std::count_if(all.begin(), all.end(),
                         [&](const Message& m) { return m.topic.rfind(root, 0) == 0; }) == 3;
  })) << bridge.err();
  EXPECT_TRUE(sub.Last(root + "a"));
  EXPECT_TRUE(sub.Last(root + "x%2By%23z"));
  EXPECT_TRUE(sub.Last(root + "50%25"));
  EXPECT_EQ(Parse(sub.Last(root + "a")->payload)["name"], "A");
  EXPECT_NE(bridge.err().find("records share the topic level Line%2F1/a; only the first is "
                              "published"),
            std::string::npos)
      << bridge.err();
}

TEST_F(PublishTest, StopSaysOfflineAndKillLeavesTheWill) {
  Client sub(broker_.port());
  const std::string status = Root("n1", plant_.name) + "/status";
  ASSERT_TRUE(sub.Subscribe(status));
  for (int signal : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(signal);
    // Drops the last round's messages, so that an old "online" or "offline" cannot satisfy the
    // waits of this one.
    sub.Clear();
    Process bridge = Bridge(dir_, plant_.path, broker_, "n1");
    ASSERT_TRUE(sub.WaitForMessage(status, [](const Json& j) { return j["state"] == "online"; }));
    bridge.Signal(signal);
    // The whole payload is compared, so the goodbye and the will must be the same message. After
    // SIGKILL the process can send nothing itself, so there it comes from the broker.
    EXPECT_TRUE(sub.WaitForMessage(status, [](const Json& j) {
      return j == Json({{"state", "offline"}});
    })) << bridge.err();
    std::optional<int> code = bridge.Wait();
    ASSERT_TRUE(code);
    // A killed process neither chooses its exit code nor logs a summary, so only its end is
    // checked.
    if (signal == SIGKILL) continue;
    EXPECT_EQ(*code, 0) << bridge.err();
    EXPECT_NE(bridge.err().find("kelvo mqtt: stopped: "), std::string::npos) << bridge.err();
  }
}

TEST_F(PublishTest, JsonLogLinesAreJsonObjects) {
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--json-log"});
  ASSERT_TRUE(bridge.WaitForErr("connected to"));
  bridge.Signal(SIGTERM);
  // The log is read only after the exit, so that it is complete and its last line is the one with
  // the summary.
  ASSERT_TRUE(bridge.Wait());
  std::istringstream lines(bridge.err());
  std::string line;
  Json last;
  int count = 0;
  while (std::getline(lines, line)) {
    last = Parse(line);
    ASSERT_TRUE(last.is_object()) << line;
    EXPECT_TRUE(last.contains("time") && last.contains("level") && last.contains("message"))
        << line;
    ++count;
  }
  EXPECT_GE(count, 3);
  EXPECT_EQ(last["summary"]["records"], 5) << last;
}

}  // namespace
}  // namespace mqtttest
}  // namespace kelvo
