// Mirrors: a second machine, here a process in its own IPC and mount
// namespaces with a /dev/shm of its own, keeps a copy of the file and
// writes the source's record messages into its own record area. Nodes
// that mirror each other do not bounce values; a file of another schema
// is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support.h"

namespace kelvo {
namespace mqtttest {
namespace {

// `kelvo ARGS` run inside the namespaces of process `pid`.
std::string InNamespaceOf(pid_t pid, const testsupport::TempDir& dir,
                          const std::vector<std::string>& command) {
  std::vector<std::string> argv{"nsenter", "-t", std::to_string(pid), "--ipc", "--mount"};
  argv.insert(argv.end(), command.begin(), command.end());
  Process p(argv, dir.File("nsenter"));
  p.Wait();
  return p.out();
}

class MirrorTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
    ASSERT_TRUE(broker_.ok());
    plant_ = MakePlant(dir_, 3);
    copy_ = dir_.File("copy.kelvo");
    std::filesystem::copy_file(plant_.path, copy_);
    live_.emplace(plant_.path);
  }
  // A bridge on "another machine": its own IPC namespace and /dev/shm.
  Process OtherMachine(const std::string& file, const std::string& node,
                       const std::vector<std::string>& more) {
    std::string command = "mount -t tmpfs tmpfs /dev/shm && exec \"$0\" mqtt \"$@\"";
    std::vector<std::string> argv{
        "unshare", "--ipc",    "--mount", "--propagation", "private",         "/bin/sh", "-c",
        command,   KELVO_TOOL, file,      "--broker",      broker_.address(), "--node",  node};
    argv.insert(argv.end(), more.begin(), more.end());
    return Process(argv, dir_.File("machine-" + node));
  }
  std::string GetThere(const Process& machine, const std::string& record,
                       const std::string& field) {
    std::string out = InNamespaceOf(machine.pid(), dir_, {KELVO_TOOL, "get", copy_, record, field});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool WaitThere(const Process& machine, const std::string& record, const std::string& field,
                 const std::string& value) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (GetThere(machine, record, field) == value) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string Root(const std::string& node) { return mqtttest::Root(node, plant_.name); }

  testsupport::TempDir dir_;
  Broker broker_{dir_};
  Plant plant_;
  std::string copy_;
  std::optional<Database> live_;
};

TEST_P(MirrorTest, WritesOnTheSourceAreReadOnTheMirrorAndSetsComeBack) {
  const std::vector<std::string> protocol{"--protocol-version", GetParam()};
  std::vector<std::string> sourceFlags{"--allow-set"};
  sourceFlags.insert(sourceFlags.end(), protocol.begin(), protocol.end());
  live_->at("P-2").set(3, int32_t(77));  // before the mirror: it comes retained
  Process source = Bridge(dir_, plant_.path, broker_, "A", sourceFlags);
  std::vector<std::string> mirrorFlags{"--mirror", "--from", "A"};
  mirrorFlags.insert(mirrorFlags.end(), protocol.begin(), protocol.end());
  Process mirror = OtherMachine(copy_, "B", mirrorFlags);
  ASSERT_TRUE(mirror.WaitForErr("mirroring node A")) << mirror.err();
  EXPECT_TRUE(WaitThere(mirror, "P-2", "3", "77")) << mirror.err();
  // The namespaces are real: the copy's area there is not this one's.
  EXPECT_EQ(GetThere(mirror, "P-1", "3"), "1001");

  live_->at("P-1").set(3, int32_t(4242));
  live_->at("P-3").set(4, "remote");
  EXPECT_TRUE(WaitThere(mirror, "P-1", "3", "4242")) << mirror.err();
  EXPECT_TRUE(WaitThere(mirror, "P-3", "4", "remote"));

  // A set from the mirror's side goes to the source, and comes back.
  InNamespaceOf(mirror.pid(), dir_,
                {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_.port()), "-t",
                 Root("A") + "/set/Storage/t-1", "-m", R"({"fields": {"3": 31}})"});
  EXPECT_TRUE(WaitThere(mirror, "T-1", "3", "31")) << source.err();
  EXPECT_EQ(live_->at("T-1").get<int32_t>(3), 31);

  // A local write on the mirror is published there, and overwritten by the
  // source's next message, which clears the mirror's own message again.
  Client watch(broker_.port());
  const std::string mirrored = Root("B") + "/rec/Intake/p-1";
  ASSERT_TRUE(watch.Subscribe(mirrored));
  EXPECT_EQ(watch.Count(mirrored), 0u);  // a mirror does not send its file's state
  InNamespaceOf(mirror.pid(), dir_, {KELVO_TOOL, "set", "--quiet", copy_, "P-1", "3", "5"});
  EXPECT_TRUE(watch.WaitForMessage(mirrored, [](const Json& j) { return j["fields"]["3"] == 5; }));
  live_->at("P-1").set(3, int32_t(4243));
  EXPECT_TRUE(WaitThere(mirror, "P-1", "3", "4243"));
  EXPECT_TRUE(watch.WaitFor([&](const std::vector<Message>& all) {
    return !all.empty() && all.back().topic == mirrored && all.back().payload.empty();
  }));
}

INSTANTIATE_TEST_SUITE_P(Protocols, MirrorTest, ::testing::Values("mqttv5", "mqttv311"));

using MirrorOnceTest = MirrorTest;

TEST_F(MirrorOnceTest, NodesThatMirrorEachOtherDoNotBounce) {
  Client watch(broker_.port());
  ASSERT_TRUE(watch.Subscribe("kelvo/v1/+/" + plant_.name + "/rec/#"));
  Process a = Bridge(dir_, plant_.path, broker_, "A", {"--mirror", "--from", "B"});
  Process b = OtherMachine(copy_, "B", {"--mirror", "--from", "A"});
  ASSERT_TRUE(a.WaitForErr("mirroring node B")) << a.err();
  ASSERT_TRUE(b.WaitForErr("mirroring node A")) << b.err();
  // P-1 is written on A only, T-1 on B only: one writer machine per record.
  live_->at("P-1").set(3, int32_t(11));
  InNamespaceOf(b.pid(), dir_, {KELVO_TOOL, "set", "--quiet", copy_, "T-1", "3", "22"});
  EXPECT_TRUE(WaitThere(b, "P-1", "3", "11"));
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (live_->at("T-1").get<int32_t>(3) != 22 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(live_->at("T-1").get<int32_t>(3), 22);
  // Neither sends the other's record back, nor its file's state of it.
  const std::string bP1 = Root("B") + "/rec/Intake/p-1", aT1 = Root("A") + "/rec/Storage/t-1";
  ASSERT_TRUE(watch.WaitFor([&](const std::vector<Message>& all) {
    return std::count_if(all.begin(), all.end(), [](const Message& m) {
             return m.payload.find("\"fields\"") != std::string::npos;
           }) == 2;
  }));
  EXPECT_EQ(watch.Count(bP1), 0u);
  EXPECT_EQ(watch.Count(aT1), 0u);
  const std::size_t settled = watch.messages().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(watch.messages().size(), settled) << "values go back and forth";
  EXPECT_EQ(Parse(watch.Last(Root("A") + "/rec/Intake/p-1")->payload)["fields"]["3"], 11);
  EXPECT_EQ(Parse(watch.Last(Root("B") + "/rec/Storage/t-1")->payload)["fields"]["3"], 22);
  // A late subscriber finds each record once, under its writer's node.
  Client late(broker_.port());
  ASSERT_TRUE(late.Subscribe("kelvo/v1/+/" + plant_.name + "/rec/+/p-1"));
  EXPECT_EQ(late.messages().size(), 2u);  // A's P-1 and the marker
}

TEST_F(MirrorOnceTest, MessagesTaggedWithTheMirrorsOwnOriginAreDropped) {
  Client c(broker_.port());
  ASSERT_TRUE(c.Subscribe(Root("B") + "/status"));
  Process source = Bridge(dir_, plant_.path, broker_, "A");
  Process mirror = OtherMachine(copy_, "B", {"--mirror", "--from", "A"});
  ASSERT_TRUE(mirror.WaitForErr("mirroring node A")) << mirror.err();
  std::optional<Message> status =
      c.WaitForMessage(Root("B") + "/status", [](const Json& j) { return j["state"] == "online"; });
  ASSERT_TRUE(status);
  const std::string origin = Parse(status->payload)["origin"];
  const std::string topic = Root("A") + "/rec/Intake/p-3";
  ASSERT_TRUE(c.Publish(topic, R"({"fields": {"3": 999}})", 1, false, {{"origin", origin}}));
  ASSERT_TRUE(c.Publish(topic, R"({"fields": {"3": 998}})", 1, false, {{"origin", "X@1"}}));
  EXPECT_TRUE(WaitThere(mirror, "P-3", "3", "998"));
  EXPECT_EQ(mirror.err().find("not mirrored"), std::string::npos) << mirror.err();
}

TEST_F(MirrorOnceTest, AFileOfAnotherSchemaIsRefused) {
  Plant other = MakePlant(dir_, 4, plant_.name);
  Process source = Bridge(dir_, plant_.path, broker_, "A");
  Process mirror = OtherMachine(other.path, "B", {"--mirror", "--from", "A"});
  ASSERT_EQ(mirror.Wait(), 1) << mirror.err();
  EXPECT_NE(mirror.err().find("node A publishes a database whose schema differs from " +
                              other.path + "'s: group 1 is"),
            std::string::npos)
      << mirror.err();
}

}  // namespace
}  // namespace mqtttest
}  // namespace kelvo
