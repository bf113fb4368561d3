// kelvo/kelvo.hpp on live records: versions and write times, snapshots of
// whole records, waits for writes and a group's column, against writers in
// other processes and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame/streams.h"
#include "kelvo/kelvo.hpp"
#include "store/format.h"
#include "support/child_process.h"
#include "support/cpp_error.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::ThrownBy;
using testsupport::UniqueDatabaseName;

constexpr std::uint32_t kCodeId = 1, kCodeText = 2, kCodeBytes = 9;
constexpr TypedField<std::int32_t> kSpeed{3, 3};
constexpr TypedField<double> kLevel{5, 5};
constexpr TypedField<std::int16_t> kValve{3, 4};
// The fields of a Multi record that the writers below fill, in the order
// they fill them: small ones read in one load, wide ones under the guard.
const std::vector<std::uint32_t> kMultiFields = {3, 4, 5, 8};

// Intake holds pumps and a valve (whose field 3 is 2 bytes), Outlet one
// pump and M-1, a record whose fields all take the same code.
class CppLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_ / "live.kelvo";
    Builder db(UniqueDatabaseName("CppLive"));
    db.create_field("Pump", 1, kCodeId, 4)
        .create_field("Pump", 2, kCodeText, 16)
        .create_field("Pump", kSpeed)
        .create_field("Pump", kLevel);
    db.create_field("Valve", 1, kCodeId, 4)
        .create_field("Valve", 2, kCodeText, 16)
        .create_field("Valve", kValve);
    db.create_field("Multi", 2, kCodeText, 16)
        .create_field("Multi", 3, kCodeBytes, 4)
        .create_field("Multi", 4, kCodeBytes, 40)
        .create_field("Multi", 5, kCodeBytes, 8)
        .create_field("Multi", 8, kCodeBytes, 200);
    struct Row {
      const char *type, *group, *name;
    };
    std::uint32_t id = 0;
    for (const Row& row :
         {Row{"Pump", "Intake", "P-1"}, Row{"Pump", "Intake", "P-2"}, Row{"Pump", "Intake", "P-3"},
          Row{"Valve", "Intake", "V-1"}, Row{"Pump", "Intake", "P-4"}, Row{"Pump", "Outlet", "P-5"},
          Row{"Multi", "Outlet", "M-1"}}) {
      Record r = db.create_record(row.type, row.group);
      r.set(2, row.name);
      if (std::string(row.type) == "Multi") continue;
      r.set(1, ++id);
      if (std::string(row.type) == "Pump") r.set(kSpeed, static_cast<std::int32_t>(id * 10));
    }
    db.save(path_);
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(CppLiveTest, SetManyIsOneWriteAllOrNone) {
  Database db(path_);
  Record pump = db.at("P-2");
  const std::uint64_t before = pump.version();
  pump.set_many({{kSpeed, 1480}, {kLevel, 0.5}});
  Snapshot snap = pump.snapshot();
  EXPECT_EQ(snap.get(kSpeed), 1480);
  EXPECT_EQ(snap.get(kLevel), 0.5);
  EXPECT_EQ(snap.version(), before + 1) << "one write, one version step";

  // Each refused as a whole: the first value, which fits, is not written.
  struct Case {
    const char* what;
    std::function<void()> call;
    Reason reason;
    const char* message;
  } cases[] = {
      {"a value of another size", [&] { pump.set_many({{kSpeed, 1}, {5, std::int32_t{1}}}); },
       Reason::size_mismatch, "set_many(0x00020001, {{3, 3}, 5}) failed: field 5: the field "
                              "has 8 bytes, not 4"},
      {"a field the record lacks", [&] { pump.set_many({{kSpeed, 1}, {9, 1}}); },
       Reason::not_found, "no field 9"},
      {"a field twice", [&] { pump.set_many({{kSpeed, 1}, {kSpeed, 2}}); }, Reason::refused,
       "field 3 is given twice"},
      {"another type code", [&] { pump.set_many({{kSpeed, 1}, {Field(5, 99), 0.5}}); },
       Reason::code_mismatch, "the field's type code is 5, not 99"},
      {"the name", [&] { pump.set_many({{kSpeed, 1}, {2, "Q-2"}}); },
       Reason::refused, "field 2 is the record's name"},
      {"the ID", [&] { pump.set_many({{kSpeed, 1}, {1, std::uint32_t{7}}}); }, Reason::refused,
       "field 1 is the record's ID, a key of the file's index"},
      {"nothing", [&] { pump.set_many({}); }, Reason::refused, "no fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::Thrown thrown = ThrownBy(c.call);
    EXPECT_EQ(thrown.reason, c.reason) << thrown.message;
    EXPECT_NE(thrown.message.find(c.message), std::string::npos) << thrown.message;
    Snapshot now = pump.snapshot();
    EXPECT_EQ(now.body(), snap.body());
    EXPECT_EQ(now.version(), snap.version());
  }
}

// A loaded record's keys stay the ones its file's indexes hold: every way
// of writing them is refused, with the reason.
TEST_F(CppLiveTest, KeyFieldsOfALoadedRecordAreRefused) {
  Database db(path_);
  Record pump = db.at("P-2");
  const std::uint32_t id = 9;
  const std::function<void()> writes[] = {
      [&] { pump.set(2, "Q-2"); },
      [&] { pump.set(1, id); },
      [&] { pump.set_bytes(1, &id, sizeof id); },
      [&] { pump.set(TypedField<std::string>(2), "Q-2"); },
  };
  for (const auto& write : writes) {
    testsupport::Thrown thrown = ThrownBy(write);
    EXPECT_EQ(thrown.reason, Reason::refused);
    EXPECT_NE(thrown.message.find("would no longer be found by the new one"), std::string::npos)
        << thrown.message;
  }
  EXPECT_EQ(db.at("p-2").name(), "P-2");
  EXPECT_EQ(db.at("p-2").id(), 2u);
}

// In build mode set_many writes the keys too, feeding the indexes.
TEST_F(CppLiveTest, SetManyBuildsRecordsWithTheirKeys) {
  const std::string path = dir_ / "many.kelvo";
  {
    Builder b(UniqueDatabaseName("CppMany"));
    b.create_field("Pump", 1, kCodeId, 4).create_field("Pump", 2, kCodeText, 16);
    b.create_field("Pump", kSpeed);
    b.create_record("Pump", "G").set_many({{1, std::uint32_t{7}}, {2, "B-7"}, {kSpeed, 5}});
    b.save(path);
  }
  Database db(path);
  EXPECT_EQ(db.at("b-7").get(kSpeed), 5);
  ASSERT_TRUE(db.find(7));
  EXPECT_EQ(db.find(7)->name(), "B-7");
}

TEST_F(CppLiveTest, ASnapshotReadsFieldsAsTheRecordDoes) {
  Database db(path_);
  Record pump = db.at("P-2");
  pump.set(kSpeed, 1450);
  pump.set(kLevel, 0.25);
  const Snapshot snap = pump.snapshot();
  EXPECT_EQ(snap.handle(), pump.handle());
  EXPECT_EQ(snap.version(), 2u);
  EXPECT_EQ(snap.version(), pump.version());
  EXPECT_EQ(snap.type_number(), pump.type_number());
  EXPECT_EQ(snap.body().size(), 32u);
  EXPECT_EQ(snap.get(kSpeed), 1450);
  EXPECT_EQ(snap.get<std::int32_t>(3), pump.get(kSpeed));
  EXPECT_EQ(snap.get(kLevel), 0.25);
  EXPECT_EQ(snap.get<std::string>(2), "P-2");
  EXPECT_EQ(snap.name(), pump.name());
  EXPECT_EQ(snap.id(), pump.id());
  EXPECT_EQ(snap.bytes(kSpeed), pump.bytes(kSpeed));
  EXPECT_FALSE(snap.record_class()) << "a pump has no field 6";
  ASSERT_TRUE(snap.layout(kLevel));
  EXPECT_EQ(*snap.layout(kLevel), (FieldLayout{5, 5, 8, 24}));
  EXPECT_EQ(snap.field(kSpeed)->size, pump.field(kSpeed)->size);

  // Its bytes are its own: later writes do not reach them.
  pump.set(kSpeed, 1500);
  EXPECT_EQ(snap.get(kSpeed), 1450);
  EXPECT_EQ(pump.snapshot().version(), 3u);

  struct Case {
    std::function<void()> call;
    std::string message;
    Reason reason;
  };
  const std::vector<Case> refused = {
      {[&] { snap.get<std::int16_t>(3); },
       "get(0x00020001, 3) failed: the field has 4 bytes, not 2", Reason::size_mismatch},
      {[&] {
         snap.get<std::int32_t>({3, 9});
       },
       "get(0x00020001, {3, 9}) failed: the field's type code is 3, not 9", Reason::code_mismatch},
      {[&] {
         snap.bytes({5, 3});
       },
       "bytes(0x00020001, {5, 3}) failed: the field's type code is 5, not 3",
       Reason::code_mismatch},
      {[&] { snap.get<std::int32_t>(6); }, "get(0x00020001, 6) failed", Reason::not_found},
      {[&] { db.at("M-1").snapshot().id(); }, "id(0x00020002) failed", Reason::not_found},
      {[&] { db.record(0x00090001).snapshot(); }, "snapshot(0x00090001) failed", Reason::not_found},
  };
  for (const Case& c : refused) {
    testsupport::Thrown thrown = ThrownBy(c.call);
    EXPECT_EQ(thrown.message, c.message);
    EXPECT_EQ(thrown.reason, c.reason) << c.message;
  }
}

// A record keeps the body its type had when it was made: a field defined
// after it is missing from its snapshot as from its reads, in both modes.
TEST_F(CppLiveTest, ASnapshotOfAnOlderRecordLacksTheFieldsDefinedAfterIt) {
  const std::string path = dir_ / "grown.kelvo";
  Builder b(UniqueDatabaseName("CppGrown"));
  b.create_field("T", 2, kCodeText, 8).create_field("T", 3, 3, 4);
  Record older = b.create_record("T", "G");
  older.set(2, "old");
  older.set(3, std::int32_t{7});
  b.create_field("T", 4, 3, 4);
  Record newer = b.create_record("T", "G");
  newer.set(2, "new");
  newer.set(4, std::int32_t{9});
  EXPECT_EQ(older.snapshot().body().size(), 12u);
  EXPECT_EQ(older.snapshot().version(), 0u) << "build mode keeps no versions";
  EXPECT_EQ(newer.snapshot().get<std::int32_t>(4), 9);
  b.save(path);

  Database db(path);
  for (const char* name : {"old", "new"}) {
    SCOPED_TRACE(name);
    Record r = db.at(name);
    const Snapshot snap = r.snapshot();
    EXPECT_EQ(snap.field(4).has_value(), r.field(4).has_value());
    EXPECT_EQ(snap.get<std::int32_t>(3), r.get<std::int32_t>(3));
  }
  EXPECT_EQ(ThrownBy([&] { db.at("old").snapshot().get<std::int32_t>(4); }).reason,
            Reason::not_found);
}

// A snapshot outlives its database as bytes; its fields are found through
// the database, so reading one afterwards says the database is closed.
TEST_F(CppLiveTest, ASnapshotOfAClosedDatabaseKeepsItsBytes) {
  std::optional<Database> db(std::in_place, path_);
  const Snapshot snap = db->at("P-1").snapshot();
  db->close();
  EXPECT_EQ(snap.body().size(), 32u);
  EXPECT_FALSE(snap.field(kSpeed));
  for (const auto& [call, use] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"get(0x00010001, {3, 3})", [&] { snap.get(kSpeed); }},
           {"name(0x00010001)", [&] { snap.name(); }},
           {"record_class(0x00010001)", [&] { snap.record_class(); }}}) {
    testsupport::Thrown thrown = ThrownBy(use);
    EXPECT_EQ(thrown.message, call + " failed: no database (closed)");
    EXPECT_EQ(thrown.reason, Reason::no_database) << call;
  }
}

// Expected bytes of M-1's fields after `version` writes by a "rounds"
// writer: round k fills the fields in order with 0xaa (k even) or 0x55, so
// a moment holds the first version % 4 fields of the current round and the
// rest of the round before (or zero before any).
std::vector<unsigned char> ExpectedRounds(std::uint64_t version, std::size_t field) {
  const std::uint64_t round = version / kMultiFields.size(), done = version % kMultiFields.size();
  auto byteOf = [](std::uint64_t k) -> unsigned char { return k % 2 == 0 ? 0xaa : 0x55; };
  if (field < done) return {byteOf(round)};
  if (round == 0) return {0};
  return {byteOf(round - 1)};
}

// Checks that every field of the snapshot is filled with the byte its
// version says; false with a description of the first that is not.
bool MatchesItsVersion(const Snapshot& snap, std::string* why) {
  for (std::size_t i = 0; i < kMultiFields.size(); ++i) {
    const std::vector<unsigned char> bytes = snap.bytes(kMultiFields[i]);
    const unsigned char expected = ExpectedRounds(snap.version(), i)[0];
    for (unsigned char b : bytes) {
      if (b != expected) {
        *why = "version " + std::to_string(snap.version()) + ": field " +
               std::to_string(kMultiFields[i]) + " holds " + std::to_string(b) + ", expected " +
               std::to_string(expected);
        return false;
      }
    }
  }
  return true;
}

// A writer in another process fills four fields of M-1 round after round
// with two patterns in turn. Every snapshot holds exactly what its version
// says: never a torn field, never fields of two moments.
TEST_F(CppLiveTest, ASnapshotNeverMixesTwoMomentsOfAWriterInAnotherProcess) {
  Database db(path_);
  Record multi = db.at("M-1");
  std::vector<std::string> args = {"rounds",
                                   path_,
                                   std::to_string(multi.handle()),
                                   std::to_string(kMultiFields[0]),
                                   std::to_string(kCodeBytes),
                                   "aa",
                                   "55"};
  for (std::size_t i = 1; i < kMultiFields.size(); ++i) {
    args.push_back(std::to_string(kMultiFields[i]));
  }
  testsupport::Child writer("torn_child", args);
  ASSERT_EQ(writer.ReadLine(), "writing");
  const std::uint64_t enough = 4 * 5000;
  std::uint64_t last = 0, mixed = 0, snapshots = 0;
  std::string why;
  for (; last < enough && snapshots < 2000000; ++snapshots) {
    const Snapshot snap = multi.snapshot();
    ASSERT_GE(snap.version(), last) << "versions only grow";
    ASSERT_TRUE(MatchesItsVersion(snap, &why)) << why;
    mixed += snap.version() % kMultiFields.size() != 0;
    last = snap.version();
  }
  writer.Send("stop\n");
  const std::string wrote = writer.ReadLine();
  EXPECT_EQ(wrote.substr(0, 6), "wrote ") << wrote;
  EXPECT_EQ(wrote.substr(wrote.rfind(' ')), " 0") << "no write of the writer failed";
  EXPECT_GE(last, enough) << snapshots << " snapshots, " << mixed << " inside a round";
}

TEST_F(CppLiveTest, VersionsAndWaitsFollowWritesInAnotherProcess) {
  Database db(path_);
  Record p1 = db.at("P-1"), p2 = db.at("P-2");
  EXPECT_EQ(p1.version(), 0u) << "nothing written since the area was filled";
  EXPECT_FALSE(p1.write_time());
  std::uint64_t seen = 0;
  ASSERT_TRUE(db.wait_for_write(seen, 0ms)) << "the moment 0 answers at once";
  EXPECT_FALSE(db.wait_for_write(seen, 20ms)) << "nothing was written";

  const TimePoint before = std::chrono::system_clock::now();
  testsupport::Child child("kelvo_child", {"open", path_, "write", "P-1", "3", "5", "write", "P-1",
                                           "3", "6", "await", "write", "P-2", "3", "7", "await"});
  ASSERT_EQ(child.ReadLines(3), "opened ok ok");
  const TimePoint after = std::chrono::system_clock::now();
  // Writes made before the wait are not lost to it.
  EXPECT_TRUE(db.wait_for_write(seen, 60s));
  EXPECT_FALSE(db.wait_for_write(seen, 20ms));
  const WriteInfo info = p1.write_info();
  EXPECT_EQ(info.version, 2u);
  EXPECT_EQ(p1.version(), 2u);
  ASSERT_TRUE(info.time);
  // A coarse clock's time: within a second of the writes, whatever the tick.
  EXPECT_GE(*info.time, before - 1s);
  EXPECT_LE(*info.time, after + 1s);
  EXPECT_EQ(p1.write_time(), info.time);
  EXPECT_EQ(p1.get(kSpeed), 6);

  // A thread asleep in the wait is woken by the next write.
  std::atomic<bool> woken{false};
  std::thread waiter([&] { woken = db.wait_for_write(seen, 60s); });
  child.Go();
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(child.ReadLines(2), "go ok");
  EXPECT_EQ(p2.version(), 1u);
  EXPECT_EQ(p1.version(), 2u) << "another record's write moves no version here";

  // A refused write moves nothing.
  EXPECT_EQ(ThrownBy([&] { p2.set({3, 9}, std::int32_t{1}); }).reason, Reason::code_mismatch);
  EXPECT_EQ(p2.version(), 1u);
  child.Go();
  EXPECT_EQ(child.ReadLine(), "go");
}

TEST_F(CppLiveTest, VersionsAreRefusedWhereThereAreNone) {
  Builder b(UniqueDatabaseName("CppNoVersions"));
  b.create_field("T", 2, kCodeText, 8);
  Record built = b.create_record("T", "G");
  for (const auto& [call, use] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"version(0x00010001)", [&] { built.version(); }},
           {"write_time(0x00010001)", [&] { built.write_time(); }},
           {"write_info(0x00010001)", [&] { built.write_info(); }}}) {
    testsupport::Thrown thrown = ThrownBy(use);
    EXPECT_EQ(thrown.message, call + " failed: a build-mode record keeps no versions");
    EXPECT_EQ(thrown.reason, Reason::refused) << call;
  }
  Database db(path_);
  EXPECT_EQ(ThrownBy([&] { db.record(0x00090001).version(); }).message,
            "version(0x00090001) failed");
  EXPECT_EQ(ThrownBy([&] { db.record(0x00090001).version(); }).reason, Reason::not_found);
}

// A group table the open cannot read gives a database without groups,
// which no write can reach: the wait says so rather than answer at once
// on every call as if it had timed out.
TEST_F(CppLiveTest, AWaitOnADatabaseWithoutGroupsIsRefused) {
  std::ifstream in(path_, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::uint32_t table = LoadU32(bytes.data() + kHeaderGroupTableOffset);
  bytes.replace(table, 4, std::string(4, '\xff'));  // its total size
  const std::string damaged = dir_ / "no-groups.kelvo";
  std::ofstream(damaged, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));

  Database db(damaged);
  EXPECT_FALSE(db.group("Intake"));
  std::uint64_t seen = 0;
  testsupport::Thrown thrown = ThrownBy([&] { db.wait_for_write(seen, 10ms); });
  EXPECT_EQ(thrown.message, "wait_for_write() failed: the database has no groups to write to");
  EXPECT_EQ(thrown.reason, Reason::refused);

  // A database of no records still has an area to wait on, which no write
  // reaches: the wait sleeps out its time.
  const std::string empty = dir_ / "empty.kelvo";
  {
    Builder b(UniqueDatabaseName("CppEmpty"));
    b.create_field("T", 2, kCodeText, 8);
    b.save(empty);
  }
  Database none(empty);
  seen = 0;
  EXPECT_TRUE(none.wait_for_write(seen, 0ms));
  EXPECT_FALSE(none.wait_for_write(seen, 10ms));
}

TEST_F(CppLiveTest, AColumnIsEachRecordsFieldAsASingleReadGivesIt) {
  Database db(path_);
  const Group intake = *db.group("Intake"), outlet = *db.group("Outlet");
  db.at("P-3").set(kSpeed, -7);
  db.at("P-1").set(kLevel, 1.5);

  // Against single reads; the valve's 2-byte field 3 is no int32.
  std::vector<std::int32_t> singles;
  for (Record r : intake)
    singles.push_back(r.field(kSpeed) && r.info(kSpeed).size == 4 ? r.get(kSpeed) : -1);
  EXPECT_EQ(singles, (std::vector<std::int32_t>{10, 20, -7, -1, 50}));
  EXPECT_EQ(intake.column_or(kSpeed, -1), singles);
  EXPECT_EQ(intake.column_or<std::int32_t>(3, -1), singles);
  db.at("V-1").set(kValve, std::int16_t{12});
  EXPECT_EQ(intake.column_or(kValve, std::int16_t{0}), (std::vector<std::int16_t>{0, 0, 0, 12, 0}));
  EXPECT_EQ(intake.column_or(kLevel, -1), (std::vector<double>{1.5, 0, 0, -1, 0}));
  EXPECT_EQ(outlet.column_or<std::uint32_t>(1, 99), (std::vector<std::uint32_t>{6, 99}));
  // M-1's field 3 has a speed's size but another code: not a speed.
  EXPECT_EQ(outlet.column_or(kSpeed, -1), (std::vector<std::int32_t>{60, -1}));
  EXPECT_EQ(outlet.column<std::int32_t>(3), (std::vector<std::int32_t>{60, 0}));

  struct Case {
    std::function<void()> call;
    std::string message;
    Reason reason;
  };
  const std::vector<Case> refused = {
      {[&] { intake.column(kSpeed); },
       "column(\"Intake\", {3, 3}) failed: record 0x00040001: the field has 2 bytes, not 4",
       Reason::size_mismatch},
      {[&] { intake.column(kLevel); },
       "column(\"Intake\", {5, 5}) failed: record 0x00040001 has no such field", Reason::not_found},
      {[&] {
         intake.column<std::int16_t>({3, 4});
       },
       "column(\"Intake\", {3, 4}) failed: record 0x00010001: the field has 4 bytes, not 2",
       Reason::size_mismatch},
      {[&] {
         outlet.column<std::uint32_t>({1, 7});
       },
       "column(\"Outlet\", {1, 7}) failed: record 0x00010002: the field's type code is 1, not 7",
       Reason::code_mismatch},
      {[&] { outlet.column(kSpeed); },
       "column(\"Outlet\", {3, 3}) failed: record 0x00020002: the field's type code is 9, not 3",
       Reason::code_mismatch},
  };
  for (const Case& c : refused) {
    testsupport::Thrown thrown = ThrownBy(c.call);
    EXPECT_EQ(thrown.message, c.message);
    EXPECT_EQ(thrown.reason, c.reason) << c.message;
  }
}

// A column of a group written by another process meanwhile: each value is
// one of the writes, never a mix of two.
TEST_F(CppLiveTest, AColumnTakesEachValueWholeWhileAnotherProcessWrites) {
  Database db(path_);
  Record multi = db.at("M-1");
  testsupport::Child writer("torn_child", {"rounds", path_, std::to_string(multi.handle()), "8",
                                           std::to_string(kCodeBytes), "aa", "55"});
  ASSERT_EQ(writer.ReadLine(), "writing");
  struct Tail {
    unsigned char bytes[200];
  };
  const Group outlet = *db.group("Outlet");
  std::uint32_t torn = 0, changes = 0;
  unsigned char previous = 0;
  for (int read = 0; read < 20000; ++read) {
    const std::vector<Tail> tails = outlet.column_or<Tail>(8, Tail{});
    ASSERT_EQ(tails.size(), 2u);
    const Tail& t = tails[1];
    for (unsigned char b : t.bytes) torn += b != t.bytes[0];
    changes += t.bytes[0] != previous;
    previous = t.bytes[0];
  }
  writer.Send("stop\n");
  EXPECT_EQ(writer.ReadLine().substr(0, 6), "wrote ");
  EXPECT_EQ(torn, 0u) << changes << " changes seen";
}

// A record held by a writer that does not go on makes the live reads of
// this layer busy, the batch and the snapshot included.
TEST_F(CppLiveTest, ReadsOfARecordHeldByAStoppedWriterAreBusy) {
  Database db(path_);
  Record pump = db.at("P-2");
  const Group intake = *db.group("Intake");
  testsupport::Child paused("torn_child",
                            {"pause", path_, std::to_string(pump.handle()), "3", "3", "a5:4", "1"});
  ASSERT_EQ(paused.ReadLine(), "paused");
  const std::vector<std::pair<std::string, std::function<void()>>> uses = {
      {"snapshot(0x00020001)", [&] { pump.snapshot(); }},
      {"version(0x00020001)", [&] { pump.version(); }},
      {"column_or(\"Intake\", {3, 3})", [&] { intake.column_or(kSpeed, 0); }},
  };
  for (const auto& [call, use] : uses) {
    testsupport::Thrown thrown = ThrownBy(use);
    EXPECT_EQ(thrown.reason, Reason::busy) << call;
    EXPECT_EQ(thrown.message.substr(0, call.size() + 8), call + " failed:") << thrown.message;
    EXPECT_NE(thrown.message.find("held by another writer"), std::string::npos);
  }
  EXPECT_EQ(db.at("P-3").snapshot().get(kSpeed), 30) << "other records go on";
  paused.Kill();
  EXPECT_EQ(pump.snapshot().get(kSpeed), 20) << "killed before it copied anything";
}

// Writers and snapshot readers in threads of one process: the same rule as
// across processes. Built with KELVO_SANITIZE=thread this must give no
// report.
using CppLiveThreadTest = CppLiveTest;

TEST_F(CppLiveThreadTest, SnapshotsAndColumnsInThreadsNeverMixWrites) {
  Database db(path_);
  Record multi = db.at("M-1");
  const Group outlet = *db.group("Outlet");
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> faults{0};
  std::thread writer([&] {
    for (std::uint32_t round = 0; round < 3000; ++round) {
      for (std::uint32_t f : kMultiFields) {
        const std::uint32_t size = multi.info(f).size;
        multi.set_bytes(f, std::vector<unsigned char>(size, round % 2 == 0 ? 0xaa : 0x55));
      }
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::string why;
      while (!done) {
        if (t == 0) {
          std::vector<std::int32_t> speeds = outlet.column_or(kSpeed, 0);
          if (speeds.size() != 2 || speeds[0] != 60) ++faults;
        }
        if (!MatchesItsVersion(multi.snapshot(), &why)) ++faults;
      }
    });
  }
  writer.join();
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(faults.load(), 0u);
  EXPECT_EQ(multi.version(), 3000u * kMultiFields.size());
}

}  // namespace
}  // namespace kelvo
