// The change stream (Server-Sent Events) through curl: what a write sends,
// what a quiet database sends, many clients, a client that never reads, a
// client that comes back, and a file saved anew under the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "kelvo/kelvo.hpp"
#include "support.h"
#include "support/child_process.h"
#include "support/unique_name.h"

namespace kelvo {
namespace servetest {
namespace {

class ServeStream : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
  }
  // curl -N on the stream, writing what it gets to its stdout file.
  Process Listen(const Server& s, const std::string& query = "",
                 std::vector<std::string> more = {}) {
    std::vector<std::string> argv{"curl", "-sN", "--max-time", "120"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(s.url("/api/v1/changes" + query));
    return Process(argv, dir_.File("listen-" + testsupport::ProcessUniqueName("", "-")));
  }
  static bool Holds(const Process& p, const std::string& text) {
    return p.out().find(text) != std::string::npos;
  }
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  Json Metrics(const Server& s, const std::string& name) {
    const std::string text = Curl(dir_, s.url("/metrics")).body;
    const std::size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? Json() : Json(std::stod(text.substr(at + name.size() + 2)));
  }
  testsupport::TempDir dir_;
};

TEST_F(ServeStream, AWriteSendsItsRecordOnlyAndAQuietDatabaseOnlyHeartbeats) {
  const Plant plant = MakePlant(dir_);
  Server server(dir_, plant, {"--schema", plant.types, "--heartbeat", "1"});
  ASSERT_TRUE(server.ok()) << server.process().err();
  Process intake = Listen(server, "?group=Intake");
  Process storage = Listen(server, "?group=Storage");
  ASSERT_TRUE(WaitUntil([&] { return Holds(intake, ": kelvo change stream") &&
                                     Holds(storage, ": kelvo change stream"); }));
  ASSERT_TRUE(WaitUntil([&] { return Holds(intake, "event: heartbeat"); }));
  EXPECT_EQ(Count(intake.out(), "event: record"), 0u) << "nothing was written yet";

  ASSERT_TRUE(Set(plant, "P-3", "3", "4321"));
  ASSERT_TRUE(WaitUntil([&] { return Holds(intake, "\"3\":4321"); })) << intake.out();
  const std::string got = intake.out();
  EXPECT_EQ(Count(got, "event: record"), 1u) << got;
  EXPECT_NE(got.find("\"record\":\"P-3\""), std::string::npos) << got;
  EXPECT_NE(got.find("\"version\":1"), std::string::npos) << got;
  EXPECT_NE(got.find("id: "), std::string::npos) << got;
  // Another group's stream had only heartbeats.
  ASSERT_TRUE(WaitUntil([&] { return Count(storage.out(), "event: heartbeat") >= 2; }));
  EXPECT_EQ(Count(storage.out(), "event: record"), 0u) << storage.out();
}

TEST_F(ServeStream, AClientThatComesBackGetsWhatItMissed) {
  const Plant plant = MakePlant(dir_);
  Server server(dir_, plant, {"--schema", plant.types});
  ASSERT_TRUE(server.ok()) << server.process().err();
  std::string lastId;
  {
    Process first = Listen(server);
    ASSERT_TRUE(WaitUntil([&] { return Holds(first, ": kelvo change stream"); }));
    ASSERT_TRUE(Set(plant, "P-1", "3", "11"));
    ASSERT_TRUE(WaitUntil([&] { return Holds(first, "\"3\":11"); }));
    const std::string out = first.out();
    const std::size_t at = out.find("id: ");
    lastId = out.substr(at + 4, out.find('\n', at) - at - 4);
  }
  ASSERT_TRUE(Set(plant, "P-2", "3", "22"));  // while no one listens
  Process back = Listen(server, "", {"-H", "Last-Event-ID: " + lastId});
  ASSERT_TRUE(WaitUntil([&] { return Holds(back, "\"3\":22"); })) << back.out();
  EXPECT_EQ(back.out().find("\"3\":11"), std::string::npos) << "only what came after its id";
  // An id the server never gave: the client is told to load afresh.
  Process stranger = Listen(server, "?after=1-1");
  ASSERT_TRUE(WaitUntil([&] { return Holds(stranger, "event: resync"); })) << stranger.out();
}

TEST_F(ServeStream, AThousandClientsEachGetTheWriteAndMoreAreTurnedAway) {
  if (kSanitized) GTEST_SKIP() << "a thousand threads at once: the normal build's test";
  const Plant plant = MakePlant(dir_);
  // A client that went away is noticed at the next heartbeat.
  Server server(dir_, plant, {"--schema", plant.types, "--max-clients", "1000", "--heartbeat", "1"});
  ASSERT_TRUE(server.ok()) << server.process().err();
  // Four curl processes of 250 transfers each: curl runs at most 300 at once.
  const int kProcesses = 4, kEach = 250;
  std::vector<Process> curls;
  for (int p = 0; p < kProcesses; ++p) {
    const std::string config = dir_.File("many-" + std::to_string(p) + ".conf");
    std::ofstream out(config);
    for (int i = 0; i < kEach; ++i) {
      out << "url = \"" << server.url("/api/v1/changes?group=Intake") << "\"\noutput = \""
          << dir_.File("many-" + std::to_string(p) + "-" + std::to_string(i)) << "\"\n";
    }
    out.close();
    curls.emplace_back(std::vector<std::string>{"curl", "-sN", "--max-time", "60", "--parallel",
                                                "--parallel-immediate", "--parallel-max", "300",
                                                "-K", config},
                       dir_.File("many-" + std::to_string(p)));
    // A quarter at a time, so that a busy machine's accept queue keeps up.
    const int open = (p + 1) * kEach;
    ASSERT_TRUE(WaitUntil([&] {
      std::this_thread::sleep_for(20ms);
      return Metrics(server, "kelvo_serve_streams") == open;
    })) << Metrics(server, "kelvo_serve_streams");
  }
  const Reply extra = Curl(dir_, server.url("/api/v1/changes"));
  EXPECT_EQ(extra.code, 503);
  EXPECT_NE(extra.body.find("--max-clients"), std::string::npos) << extra.body;

  ASSERT_TRUE(Set(plant, "P-1", "3", "999"));
  std::vector<std::string> waiting;
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kEach; ++i) {
      waiting.push_back(dir_.File("many-" + std::to_string(p) + "-" + std::to_string(i)));
    }
  }
  auto all = [&] {
    std::this_thread::sleep_for(50ms);  // a thousand files a look: not too often
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                 [](const std::string& f) {
                                   return ReadFile(f).find("\"3\":999") != std::string::npos;
                                 }),
                  waiting.end());
    return waiting.empty();
  };
  EXPECT_TRUE(WaitUntil(all));
  for (Process& c : curls) c.Signal(SIGTERM);
  for (Process& c : curls) c.Wait();
  EXPECT_TRUE(WaitUntil([&] { return Metrics(server, "kelvo_serve_streams") == 0; }));
  EXPECT_EQ(Metrics(server, "kelvo_serve_streams_dropped_total"), 0);
}

TEST_F(ServeStream, AClientThatNeverReadsIsDroppedWithoutSlowingTheOthers) {
  const Plant plant = MakePlant(dir_, 200);
  Server server(dir_, plant, {"--schema", plant.types, "--client-buffer", "64"});
  ASSERT_TRUE(server.ok()) << server.process().err();
  Process stuck = Listen(server);
  Process reader = Listen(server);
  ASSERT_TRUE(WaitUntil([&] { return Holds(stuck, ": kelvo change stream") &&
                                     Holds(reader, ": kelvo change stream"); }));
  stuck.Signal(SIGSTOP);  // a real client that never reads again
  // Writes of every pump, round after round, until the stuck client's
  // queue has outgrown its bound.
  std::optional<Database> db = Database::try_open(plant.path);
  ASSERT_TRUE(db);
  const long before = server.process().RssKb();
  int32_t round = 0;
  ASSERT_TRUE(WaitUntil([&] {
    ++round;
    for (int i = 1; i <= 200; ++i) db->at("P-" + std::to_string(i)).set(3, round);
    return Metrics(server, "kelvo_serve_streams_dropped_total") == 1;
  }));
  // The reader saw every round's last write of the last pump, at once.
  const std::string last = "\"record\":\"P-200\",\"type\":\"Pump\",\"handle\":13107201,\"version\":" +
                           std::to_string(round);
  EXPECT_TRUE(WaitUntil([&] { return Holds(reader, last); }, 10s)) << round;
  // Its thread ends once the send it is in gives up (a few seconds).
  EXPECT_TRUE(WaitUntil([&] { return Metrics(server, "kelvo_serve_streams") == 1; }, 20s));
  if (!kSanitized) {
    EXPECT_LT(server.process().RssKb() - before, 32 * 1024) << "the stuck client's events were kept";
  }
  stuck.Signal(SIGCONT);
}

// A record held by a writer that does not go on: the stream tells of it
// once, and from then on neither the stream nor requests wait for it (each
// look at it would cost a second); once its writer is gone it comes back.
TEST_F(ServeStream, AHeldRecordDelaysOnlyItself) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  const Plant plant = MakePlant(dir_, 3, true);
  Server server(dir_, plant, {"--allow-set"});
  ASSERT_TRUE(server.ok()) << server.process().err();
  Process stream = Listen(server);
  ASSERT_TRUE(WaitUntil([&] { return Holds(stream, ": kelvo change stream"); }));
  testsupport::Child holder("feed_child", {"hold", plant.path, std::to_string((2 << 16) | 1)});
  ASSERT_EQ(holder.ReadLine(), "held");

  // A write beside it in its block makes the feed meet it.
  ASSERT_TRUE(Set(plant, "P-1", "3", "1"));
  // Its name cannot be read while it is held: its handle says which it is.
  const std::string p2Event = "\"handle\":131073,";
  ASSERT_TRUE(WaitUntil([&] { return Holds(stream, p2Event); })) << stream.out();
  EXPECT_TRUE(Holds(stream, "\"held\":true")) << stream.out();
  ASSERT_TRUE(WaitUntil([&] { return Holds(stream, "\"3\":1,"); })) << stream.out();

  std::vector<long> took;
  for (int v = 2; v <= 7; ++v) {
    const std::string record = v % 2 ? "P-3" : "T-1";
    const auto start = Clock::now();
    ASSERT_TRUE(Set(plant, record, "3", std::to_string(v)));
    const std::string event = "\"record\":\"" + record + "\"";
    const std::string value = "\"3\":" + std::to_string(v);
    ASSERT_TRUE(WaitUntil([&] {
      return Holds(stream, event) && (Holds(stream, value + ",") || Holds(stream, value + "}"));
    })) << stream.out();
    took.push_back(ms(Clock::now() - start));
  }
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[took.size() / 2], 500) << "ms; " << took.back() << " ms at most";
  // Requests that meet it answer at once.
  const std::string p2 = "/api/v1/groups/Intake/records/P-2";
  struct Ask {
    std::string path;
    std::vector<std::string> args;
    int code;
    const char* says;
  } asks[] = {
      {p2, {}, 503, "held by a writer that does not go on"},
      {p2, {"-X", "POST", "-H", "Content-Type: application/json", "--data", R"({"fields": {"3": 5}})"},
       503, "nothing was written"},
      {"/metrics", {}, 200, "record=\"P-3\""},
      {"/?group=Intake", {}, 200, "class=\"held\""},
  };
  for (const Ask& a : asks) {
    const auto start = Clock::now();
    const Reply r = Curl(dir_, server.url(a.path), a.args);
    EXPECT_LT(ms(Clock::now() - start), 500) << a.path;
    EXPECT_EQ(r.code, a.code) << a.path << ": " << r.body;
    EXPECT_NE(r.body.find(a.says), std::string::npos) << a.path << ": " << r.body;
    EXPECT_EQ(r.body.find("record=\"P-2\""), std::string::npos) << "a held record's series";
  }

  // It ends holding the record, which the library then lets go on its behalf.
  holder.CloseInput();
  const std::string read = "\"record\":\"P-2\",\"type\":\"Pump\"," + p2Event;
  ASSERT_TRUE(WaitUntil([&] { return Holds(stream, read); })) << stream.out();
  const std::string out = stream.out();
  const std::string back = out.substr(out.rfind(p2Event));
  EXPECT_EQ(back.substr(0, back.find('\n')).find("held"), std::string::npos) << back;
  EXPECT_EQ(Curl(dir_, server.url(p2)).code, 200);
}

// Records held when the server starts cost its start one second, not one
// each, and are then left alone as above.
TEST_F(ServeStream, RecordsHeldAtTheStartCostItOneSecondInAll) {
  using Clock = std::chrono::steady_clock;
  const Plant plant = MakePlant(dir_, 40, true);
  std::vector<std::string> held{"hold", plant.path};
  for (uint32_t r = 1; r <= 20; ++r) held.push_back(std::to_string((r << 16) | 1));
  testsupport::Child holder("feed_child", held);
  ASSERT_EQ(holder.ReadLine(), "held");
  const auto start = Clock::now();
  Server server(dir_, plant);
  ASSERT_TRUE(server.ok()) << server.process().err();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count(), 5)
      << "twenty held records, a second each";
  // Once the feed has found them, scrapes leave them out and take no second.
  std::string text;
  ASSERT_TRUE(WaitUntil([&] {
    const auto scrape = Clock::now();
    text = Curl(dir_, server.url("/metrics")).body;
    return Clock::now() - scrape < 500ms && text.find("record=\"P-21\"") != std::string::npos &&
           text.find("group=\"Intake\",record=\"@0x00140001\"") == std::string::npos;
  })) << text;
  EXPECT_EQ(Curl(dir_, server.url("/api/v1/groups/Intake/records/@0x00010001")).code, 503);
  holder.CloseInput();
  EXPECT_TRUE(WaitUntil([&] {
    return Curl(dir_, server.url("/api/v1/groups/Intake/records/P-1")).code == 200;
  }));
}

TEST_F(ServeStream, AFileSavedAnewIsOpenedAgainAndWritesGoToIt) {
  const Plant plant = MakePlant(dir_);
  Server server(dir_, plant, {"--schema", plant.types, "--allow-set"});
  ASSERT_TRUE(server.ok()) << server.process().err();
  Process stream = Listen(server);
  ASSERT_TRUE(WaitUntil([&] { return Holds(stream, ": kelvo change stream"); }));

  // The same layout saved anew under another name: its records are not
  // the served ones.
  const std::string renamed = testsupport::UniqueDatabaseName("sn");
  {
    Builder b(renamed);
    for (const char* type : {"Pump", "Tank"}) {
      b.create_field(type, 1, 1, 4).create_field(type, 2, 2, 24).create_field(type, 3, 3, 4);
    }
    b.create_field("Pump", 4, 4, 16).create_field("Pump", 5, 9, 4);
    Record r = b.create_record("Pump", "Intake");
    r.set(1, uint32_t(101));
    r.set(2, "P-1");
    r.set(3, int32_t(4242));
    b.save(plant.path);
  }
  ASSERT_TRUE(WaitUntil([&] { return Holds(stream, "event: reset"); })) << stream.out();
  ASSERT_TRUE(server.process().WaitForErr("serving the new file")) << server.process().err();
  const Json record = Curl(dir_, server.url("/api/v1/groups/Intake/records/P-1")).json();
  EXPECT_EQ(record["fields"]["3"]["value"], 4242);
  const Reply set = Curl(dir_, server.url("/api/v1/groups/Intake/records/P-1"),
                         {"-X", "POST", "-H", "Content-Type: application/json", "--data",
                          R"({"fields": {"3": 77}})"});
  EXPECT_EQ(set.code, 200) << set.body;
  EXPECT_EQ(Get(plant, "P-1", "3")["value"], 77) << "a reader of the file sees the write";
  EXPECT_EQ(Curl(dir_, server.url("/api/v1/schema")).json()["database"], renamed);
}

}  // namespace
}  // namespace servetest
}  // namespace kelvo
