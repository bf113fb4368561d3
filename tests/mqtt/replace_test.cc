// The file saved anew while the bridge runs: the bridge says so, opens the
// new file and publishes its state (and its schema, when that changed), or
// stops with --exit-on-replace; no set is confirmed that readers of the
// file do not see.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "support.h"

namespace kelvo {
namespace mqtttest {
namespace {

// The save stamp of the file moved back, so that a save made now is one of
// another second and so of another record area.
void Backdate(const std::string& path) {
  std::string bytes = ReadFile(path);
  ASSERT_GT(bytes.size(), 37u);
  uint32_t stamp = 0;
  std::memcpy(&stamp, bytes.data() + 33, 4);
  stamp -= 100;
  std::memcpy(&bytes[33], &stamp, 4);
  WriteFile(path, bytes, 0444);
}

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.ok());
    plant_ = MakePlant(dir_, 2);
    ASSERT_NO_FATAL_FAILURE(Backdate(plant_.path));
    root_ = Root("n1", plant_.name);
  }
  // What another process reads at the path now.
  std::string Get(const std::string& record, const std::string& field) {
    Process p = Kelvo({"get", plant_.path, record, field}, dir_.File("get"));
    p.Wait();
    std::string out = p.out();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A file of the same database with one pump more, moved over the path.
  void SaveAnew() {
    Plant next = MakePlant(dir_, 3, plant_.name);
    std::filesystem::rename(next.path, plant_.path);
  }

  testsupport::TempDir dir_;
  Broker broker_{dir_};
  Plant plant_;
  std::string root_;
};

TEST_F(ReplaceTest, SetsLandInTheNewFileOrAreRefused) {
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--allow-set"});
  ASSERT_TRUE(WaitOnline(broker_, root_)) << bridge.err();
  Client c(broker_.port());
  ASSERT_TRUE(c.Subscribe(root_ + "/#"));
  ASSERT_TRUE(c.WaitForMessage(root_ + "/rec/Odd/%2377", [](const Json&) { return true; }));
  ASSERT_TRUE(c.Publish(root_ + "/set/Intake/p-1", R"({"fields": {"3": 10}})"));
  ASSERT_TRUE(c.WaitForMessage(root_ + "/reply/Intake/p-1",
                               [](const Json& j) { return j["ok"] == true; }));
  ASSERT_EQ(Get("P-1", "3"), "10");
  c.Clear();

  ASSERT_NO_FATAL_FAILURE(SaveAnew());
  // At once, before the bridge may have noticed: either the new file's
  // readers see it, or it is refused.
  ASSERT_TRUE(c.Publish(root_ + "/set/Intake/p-2", R"({"fields": {"3": 20}})"));
  std::optional<Message> reply =
      c.WaitForMessage(root_ + "/reply/Intake/p-2", [](const Json&) { return true; });
  ASSERT_TRUE(reply) << bridge.err();
  if (Parse(reply->payload)["ok"] == true) {
    EXPECT_EQ(Get("P-2", "3"), "20") << "confirmed, yet no reader of the file sees it";
  } else {
    EXPECT_NE(reply->payload.find("was saved anew or replaced"), std::string::npos)
        << reply->payload;
  }

  ASSERT_TRUE(bridge.WaitForErr("opened " + plant_.path + " again")) << bridge.err();
  EXPECT_NE(bridge.err().find(plant_.path + " now names another file"), std::string::npos);
  // The new file's state and schema: three pumps now, P-3 among them.
  EXPECT_TRUE(c.WaitForMessage(root_ + "/schema", [](const Json& j) {
    return j["groups"][0] == Json({{"name", "Intake"}, {"records", 3}});
  }));
  EXPECT_TRUE(c.WaitForMessage(root_ + "/rec/Intake/p-3",
                               [](const Json& j) { return j["fields"]["3"] == 1003; }));
  EXPECT_TRUE(c.WaitForMessage(root_ + "/status", [](const Json& j) {
    return j["state"] == "online" && j["records"] == 5;
  }));
  ASSERT_TRUE(c.Publish(root_ + "/set/Intake/p-3", R"({"fields": {"3": 33}})"));
  ASSERT_TRUE(c.WaitForMessage(root_ + "/reply/Intake/p-3",
                               [](const Json& j) { return j["ok"] == true; }))
      << bridge.err();
  EXPECT_EQ(Get("P-3", "3"), "33");
  bridge.Signal(SIGTERM);
  ASSERT_EQ(bridge.Wait(), 0) << bridge.err();
  EXPECT_NE(bridge.err().find("the file opened again 1 times"), std::string::npos)
      << bridge.err();
}

TEST_F(ReplaceTest, ExitOnReplaceStopsWithAnError) {
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--exit-on-replace"});
  ASSERT_TRUE(WaitOnline(broker_, root_)) << bridge.err();
  ASSERT_NO_FATAL_FAILURE(SaveAnew());
  ASSERT_EQ(bridge.Wait(), 1) << bridge.err();
  EXPECT_NE(bridge.err().find("error: " + plant_.path +
                              " was saved anew, replaced or removed (--exit-on-replace)"),
            std::string::npos)
      << bridge.err();
}

TEST_F(ReplaceTest, AFileOfAnotherDatabaseStopsTheBridge) {
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1");
  ASSERT_TRUE(WaitOnline(broker_, root_)) << bridge.err();
  Plant other = MakePlant(dir_, 2);
  std::filesystem::rename(other.path, plant_.path);
  ASSERT_EQ(bridge.Wait(), 1) << bridge.err();
  EXPECT_NE(bridge.err().find("now holds database " + other.name + ", not " + plant_.name),
            std::string::npos)
      << bridge.err();
}

TEST_F(ReplaceTest, ARemovedFileRefusesSetsUntilItIsBack) {
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--allow-set"});
  ASSERT_TRUE(WaitOnline(broker_, root_)) << bridge.err();
  const std::string aside = dir_.File("aside.kelvo");
  std::filesystem::rename(plant_.path, aside);
  ASSERT_TRUE(bridge.WaitForErr("now names another file")) << bridge.err();
  Client c(broker_.port());
  ASSERT_TRUE(c.Subscribe(root_ + "/reply/#"));
  ASSERT_TRUE(c.Publish(root_ + "/set/Intake/p-1", R"({"fields": {"3": 5}})"));
  std::optional<Message> reply =
      c.WaitForMessage(root_ + "/reply/Intake/p-1", [](const Json&) { return true; });
  ASSERT_TRUE(reply);
  EXPECT_EQ(Parse(reply->payload)["ok"], false) << reply->payload;
  EXPECT_TRUE(bridge.Running());
  // Back at its path (the very file): served again, sets applied.
  std::filesystem::rename(aside, plant_.path);
  ASSERT_TRUE(bridge.WaitForErr("opened " + plant_.path + " again")) << bridge.err();
  c.Clear();
  ASSERT_TRUE(c.Publish(root_ + "/set/Intake/p-1", R"({"fields": {"3": 6}})"));
  EXPECT_TRUE(c.WaitForMessage(root_ + "/reply/Intake/p-1",
                               [](const Json& j) { return j["ok"] == true; }));
  EXPECT_EQ(Get("P-1", "3"), "6");
}

TEST_F(ReplaceTest, TheSchemaBesideTheFileIsReadAgainWithIt) {
  Process bridge = Bridge(dir_, plant_.path, broker_, "n1", {"--keys", "names"});
  ASSERT_TRUE(WaitOnline(broker_, root_)) << bridge.err();
  Client c(broker_.port());
  ASSERT_TRUE(c.Subscribe(root_ + "/#"));
  // A save that writes a schema no bridge can read: the bridge says why and
  // keeps trying, and takes the file once the schema is right.
  const std::string beside = plant_.path + ".schema.json";
  WriteFile(beside, R"({"fields": {"Pump": {"3": "f64"}}})");
  ASSERT_NO_FATAL_FAILURE(SaveAnew());
  ASSERT_TRUE(bridge.WaitForErr("the schema " + beside + ": ")) << bridge.err();
  EXPECT_NE(bridge.err().find("trying again every second"), std::string::npos) << bridge.err();
  WriteFile(beside, R"({"fields": {"Pump": {"3": {"name": "speed", "unit": "rpm"}}}})");
  ASSERT_TRUE(bridge.WaitForErr("the schema changed: fields read by the schema " + beside))
      << bridge.err();
  EXPECT_TRUE(c.WaitForMessage(root_ + "/schema", [](const Json& j) {
    return j["types"][0]["fields"][2].value("name", "") == "speed";
  }));
  EXPECT_TRUE(c.WaitForMessage(root_ + "/rec/Intake/p-3",
                               [](const Json& j) { return j["fields"]["speed"] == 1003; }));
}

}  // namespace
}  // namespace mqtttest
}  // namespace kelvo
