// kelvo/kelvo.hpp: who owns a database, what an error says and why, what
// typed access refuses, and the order in which groups and records are
// walked.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kelvo/kelvo.hpp"
#include "support/child_process.h"
#include "support/cpp_error.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace {

using testsupport::ErrorOf;
using testsupport::TempDir;
using testsupport::ThrownBy;
using testsupport::UniqueDatabaseName;

static_assert(!std::is_copy_constructible_v<Builder> && !std::is_copy_assignable_v<Builder>);
static_assert(!std::is_copy_constructible_v<Database> && !std::is_copy_assignable_v<Database>);
static_assert(std::is_nothrow_move_constructible_v<Database> &&
              std::is_nothrow_move_assignable_v<Database>);
static_assert(std::is_trivially_copyable_v<Record>);

constexpr std::uint32_t kCodeId = 1, kCodeText = 2, kCodeInt32 = 3, kCodePair = 4;

struct Pair {
  std::uint16_t low, high;
};

// Groups are created in the order Intake, Outlet, Dup; the group information
// table lists them in another order, behind an entry with ID 0 and one for a
// group that does not exist, so that a lookup by ID 0 or by table position
// gives the wrong answer.
class CppWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_ / "plant.kelvo";
    name_ = UniqueDatabaseName("Cpp");
    Builder db(name_);
    for (const char* type : {"Pump", "Valve"}) {
      db.create_field(type, 1, kCodeId, 4)
          .create_field(type, 2, kCodeText, 16)
          .create_field(type, 3, kCodeInt32, 4)
          .create_field(type, 4, kCodePair, 4)
          .create_field(type, 6, kCodeText, 12);
    }
    struct Row {
      const char *type, *group, *name;
      std::uint32_t id;
    };
    for (const Row& row :
         {Row{"Pump", "Intake", "P-101", 101}, Row{"Pump", "Intake", "P-102", 102},
          Row{"Valve", "Intake", "V-111", 111}, Row{"Valve", "Outlet", "Twin", 201},
          Row{"Valve", "Outlet", "V-211", 211}, Row{"Pump", "Dup", "Twin", 301},
          Row{"Pump", "Dup", "D-2", 302}}) {
      Record r = db.create_record(row.type, row.group);
      r.set(1, row.id);
      r.set(2, row.name);
      r.set(TypedField<std::int32_t>(3, kCodeInt32), static_cast<std::int32_t>(row.id * 10));
    }
    db.add_group_info(0, "Outlet", "first, with ID 0", -7)
        .add_group_info(-20, "Dup", "", 0)
        .add_group_info(30, "Spare", "no such group", 3)
        .add_group_info(10, "Intake", "river", 1);
    db.save(path_);
  }

  TempDir dir_;
  std::string path_;
  std::string name_;
};

TEST_F(CppWrapperTest, OwnersCloseOnDestructionAndHandOverOnMove) {
  {
    Database db(path_);
    EXPECT_TRUE(is_shared(path_));
    Database moved(std::move(db));
    EXPECT_FALSE(db);
    EXPECT_TRUE(moved);
    EXPECT_TRUE(is_shared(path_)) << "a move must not close";
    for (const std::function<void()>& use : std::vector<std::function<void()>>{
             [&] { db.record_count(); }, [&] { db.find("P-101"); }, [&] { db.groups(); }}) {
      EXPECT_NE(ErrorOf(use).find("no database"), std::string::npos);
    }
  }
  EXPECT_FALSE(is_shared(path_)) << "the destructor closes";

  // Assigning over a database closes the one it held.
  std::string other = dir_ / "other.kelvo";
  {
    Builder first(UniqueDatabaseName("CppOther"));
    first.create_field("T", 2, kCodeText, 8);
    Builder b = std::move(first);
    EXPECT_EQ(ErrorOf([&] { first.create_record("T", "G"); }),
              "create_record() failed: no database (moved from or closed)");
    b.create_record("T", "G").set(2, "x");
    b.save(other);
  }
  Database db(path_);
  db = Database(other);
  EXPECT_FALSE(is_shared(path_));
  EXPECT_TRUE(is_shared(other));

  // release() hands the handle over; the wrapper no longer closes it.
  DBHandle raw = db.release();
  { Database gone = std::move(db); }
  EXPECT_TRUE(is_shared(other));
  ASSERT_EQ(Kelvo_CloseDatabase(&raw), 1);
  EXPECT_FALSE(is_shared(other));

  // Records are plain values: copies compare equal and outlive nothing.
  Database again(path_);
  Record a = again.at("p-101"), b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.handle(), 0x00010001u);
  EXPECT_NE(a, again.at("P-102"));
}

TEST_F(CppWrapperTest, ErrorsNameTheCallAndItsArgumentsAndGiveTheReason) {
  Database db(path_);
  Record pump = db.at("P-101");
  const std::string missing = dir_ / "missing.kelvo";
  struct Case {
    std::function<void()> call;
    std::string message;
    Reason reason;
  };
  const std::vector<Case> cases = {
      {[&] { Database d(missing); },
       "open(\"" + missing + "\") failed: no such file; check the path", Reason::not_found},
      {[&] { Builder b(std::string(33, 'n')); }, "create(\"" + std::string(33, 'n') + "\") failed",
       Reason::refused},
      {[&] { Builder("B").create_field("Pump", 0, 1, 4); },
       "create_field(\"Pump\", 0, 1, 4) failed", Reason::refused},
      {[&] { Builder("B").create_record("No\"type", "G"); },
       "create_record(\"No\\\"type\", \"G\") failed", Reason::refused},
      {[&] { Builder("B").create_record(std::string("Pu\0mp", 5), "G"); },
       "create_record(\"Pu\\x00mp\", \"G\") failed", Reason::refused},
      {[&] { Builder("B").save(dir_ / "no-dir/x.kelvo"); },
       "save(\"" + dir_.path() + "/no-dir/x.kelvo\") failed: its directory " + dir_.path() +
           "/no-dir does not exist",
       Reason::not_found},
      {[&] { db.at("nobody"); }, "at(\"nobody\") failed", Reason::not_found},
      {[&] { db.at(99u); }, "at(99) failed", Reason::not_found},
      {[&] { pump.get<std::int32_t>(5); }, "get(0x00010001, 5) failed", Reason::not_found},
      {[&] { pump.info(5); }, "info(0x00010001, 5) failed", Reason::not_found},
      {[&] { Record(db.handle(), 0x00090001).set(3, std::int32_t{1}); },
       "set(0x00090001, 3) failed", Reason::not_found},
      {[&] { Record(db.handle(), 0x00090001).name(); }, "name(0x00090001) failed",
       Reason::not_found},
      // Not a record without a class: no record at all.
      {[&] { Record(db.handle(), 0x00090001).record_class(); }, "record_class(0x00090001) failed",
       Reason::not_found},
      {[&] { Record(db.handle(), 0x00090001).type(); }, "type(0x00090001) failed",
       Reason::not_found},
      {[&] { Record(db.handle(), 0x00010009).type_number(); }, "type_number(0x00010009) failed",
       Reason::not_found},
      {[&] { save_time(missing); }, "save_time(\"" + missing + "\") failed", Reason::refused},
      {[&] { saved_at(missing); }, "saved_at(\"" + missing + "\") failed", Reason::refused},
      {[&] { copy_advertised("never-advertised", missing); },
       "copy_advertised(\"never-advertised\", \"" + missing + "\") failed", Reason::refused},
  };
  for (const Case& c : cases) {
    testsupport::Thrown thrown = ThrownBy(c.call);
    EXPECT_EQ(thrown.message, c.message);
    EXPECT_EQ(thrown.reason, c.reason) << c.message;
  }
  // An Error is a std::runtime_error.
  EXPECT_THROW(db.at("nobody"), std::runtime_error);

  // Where a miss is a normal answer nothing is thrown.
  EXPECT_FALSE(Database::try_open(missing));
  EXPECT_TRUE(Database::try_open(path_));
  EXPECT_FALSE(db.find("nobody"));
  EXPECT_FALSE(db.find(std::string("P-101\0x", 7))) << "a zero byte must not cut the name";
  EXPECT_FALSE(db.find(0u));
  EXPECT_FALSE(db.name_of(99));
  EXPECT_FALSE(db.group("intake")) << "group names match exactly";
  EXPECT_FALSE(db.find_group_info(99));
  EXPECT_FALSE(db.find_group_info("intake"));
  EXPECT_FALSE(try_copy_advertised("never-advertised", missing));
  EXPECT_FALSE(pump.field(5));
}

// Every member of a moved-from owner names itself in its error (at() once
// said "find() failed", groups() and find_group_info(name) "group_info()
// failed").
TEST_F(CppWrapperTest, AMovedFromOwnerNamesTheMemberThatWasCalled) {
  Database db(path_);
  Database keeper(std::move(db));
  Builder builder(UniqueDatabaseName("CppMoved"));
  Builder builderKeeper(std::move(builder));
  const TypedField<std::int32_t> speed(3, kCodeInt32);
  const std::vector<std::pair<std::string, std::function<void()>>> members = {
      {"at", [&] { db.at("P-101"); }},
      {"at", [&] { db.at(101u); }},
      {"find", [&] { db.find("P-101"); }},
      {"find", [&] { db.find(101u); }},
      {"record", [&] { db.record(0x00010001); }},
      {"record_count", [&] { db.record_count(); }},
      {"types", [&] { db.types(); }},
      {"type", [&] { db.type(1); }},
      {"type", [&] { db.type("Pump"); }},
      {"name_of", [&] { db.name_of(101); }},
      {"id_of", [&] { db.id_of("P-101"); }},
      {"record_names", [&] { db.record_names(); }},
      {"record_classes", [&] { db.record_classes(); }},
      {"group_count", [&] { db.group_count(); }},
      {"group_info", [&] { db.group_info(); }},
      {"find_group_info", [&] { db.find_group_info(10); }},
      {"find_group_info", [&] { db.find_group_info("Intake"); }},
      {"group", [&] { db.group("Intake"); }},
      {"groups", [&] { db.groups(); }},
      {"wait_for_write",
       [&] {
         std::uint64_t seen = 0;
         db.wait_for_write(seen, std::chrono::milliseconds(0));
       }},
      {"create_field", [&] { builder.create_field("T", 1, 1, 4); }},
      {"create_field", [&] { builder.create_field("T", speed); }},
      {"create_record", [&] { builder.create_record("T", "G"); }},
      {"add_group_info", [&] { builder.add_group_info(1, "G", "", 0); }},
      {"save", [&] { builder.save(dir_ / "never.kelvo"); }},
      {"types", [&] { builder.types(); }},
  };
  for (const auto& [member, call] : members) {
    testsupport::Thrown thrown = ThrownBy(call);
    EXPECT_EQ(thrown.message, member + "() failed: no database (moved from or closed)");
    EXPECT_EQ(thrown.reason, Reason::no_database) << member;
  }
}

// A Record is a view: once its database is closed every use throws (but
// field(), which answers nullopt as for any field it cannot find), also when
// another database has been opened since.
TEST_F(CppWrapperTest, ARecordOfAClosedDatabaseThrows) {
  std::optional<Database> db(std::in_place, path_);
  Record pump = db->at("P-101");
  ASSERT_EQ(pump.get<std::int32_t>(3), 1010);
  db->close();
  Database other(path_);
  const std::vector<std::pair<std::string, std::function<void()>>> uses = {
      {"get(0x00010001, 3)", [&] { pump.get<std::int32_t>(3); }},
      {"get(0x00010001, 2)", [&] { pump.get<std::string>(2); }},
      {"bytes(0x00010001, 3)", [&] { pump.bytes(3); }},
      {"info(0x00010001, 3)", [&] { pump.info(3); }},
      {"set(0x00010001, 3)", [&] { pump.set(3, std::int32_t{1}); }},
      {"set(0x00010001, 6, \"x\")", [&] { pump.set(6, "x"); }},
      {"set_bytes(0x00010001, 3, 1)", [&] { pump.set_bytes(3, "\x01", 1); }},
      {"id(0x00010001)", [&] { pump.id(); }},
      {"name(0x00010001)", [&] { pump.name(); }},
      {"record_class(0x00010001)", [&] { pump.record_class(); }},
      {"type(0x00010001)", [&] { pump.type(); }},
      {"version(0x00010001)", [&] { pump.version(); }},
      {"snapshot(0x00010001)", [&] { pump.snapshot(); }},
  };
  for (const auto& [call, use] : uses) {
    testsupport::Thrown thrown = ThrownBy(use);
    EXPECT_EQ(thrown.message, call + " failed: no database (closed)");
    EXPECT_EQ(thrown.reason, Reason::no_database) << call;
  }
  EXPECT_FALSE(pump.field(3));
  db.reset();  // destroying the closed owner is harmless
  EXPECT_EQ(other.at("P-101").get<std::int32_t>(3), 1010);
}

// Misses are answers, never exceptions: a record's ID, name and class, and a
// type, group or entry that is not there.
TEST_F(CppWrapperTest, MissesAreEmptyOptionals) {
  std::string path = dir_ / "misses.kelvo";
  {
    Builder b(UniqueDatabaseName("CppMisses"));
    b.create_field("Plain", 2, kCodeText, 8);  // no ID, no class
    b.create_field("Zero", 1, kCodeId, 4).create_field("Zero", 2, kCodeText, 8);
    b.create_field("Odd", 1, kCodeId, 2).create_field("Odd", 2, kCodeText, 8);
    b.create_record("Plain", "G").set(2, "plain");
    Record zero = b.create_record("Zero", "G");
    zero.set(2, "zero");
    zero.set(1, std::uint32_t{0});
    Record odd = b.create_record("Odd", "G");
    odd.set(2, "odd");
    odd.set(1, std::uint16_t{7});
    b.save(path);
  }
  Database db(path);
  EXPECT_FALSE(db.id_of("nobody"));
  EXPECT_FALSE(db.id_of("plain")) << "no field 1";
  EXPECT_FALSE(db.id_of("odd")) << "a field 1 of 2 bytes is no ID";
  EXPECT_EQ(db.id_of("ZERO"), std::optional<std::uint32_t>(0));
  EXPECT_FALSE(db.at("plain").record_class());
  EXPECT_EQ(db.at("plain").name(), "plain");
  EXPECT_FALSE(db.type("Pump"));
  EXPECT_FALSE(db.type(4));
  EXPECT_FALSE(db.type(0));
  Database plant(path_);
  EXPECT_EQ(plant.id_of("v-211"), std::optional<std::uint32_t>(211));
  EXPECT_EQ(plant.at("P-102").record_class(), std::optional<std::string>(""));
}

TEST_F(CppWrapperTest, TypedAccessRefusesAWrongSizeOrCode) {
  Database db(path_);
  Record pump = db.at("P-101");
  EXPECT_EQ(pump.get<std::int32_t>(3), 1010);
  EXPECT_EQ(pump.get<std::int32_t>({3, kCodeInt32}), 1010);

  struct Case {
    std::function<void()> call;
    std::string message;
    Reason reason;
  };
  const std::vector<Case> refused = {
      {[&] { pump.get<std::int16_t>(3); },
       "get(0x00010001, 3) failed: the field has 4 bytes, not 2", Reason::size_mismatch},
      {[&] { pump.get<std::int64_t>(3); },
       "get(0x00010001, 3) failed: the field has 4 bytes, not 8", Reason::size_mismatch},
      {[&] {
         pump.get<std::int32_t>({3, 9});
       },
       "get(0x00010001, {3, 9}) failed: the field's type code is 3, not 9", Reason::code_mismatch},
      {[&] { pump.bytes({3, 9}); },
       "bytes(0x00010001, {3, 9}) failed: the field's type code is 3, not 9",
       Reason::code_mismatch},
      {[&] { pump.set(3, std::int64_t{5}); },
       "set(0x00010001, 3) failed: the field has 4 bytes, not 8", Reason::size_mismatch},
      {[&] { pump.set(3, std::uint8_t{5}); },
       "set(0x00010001, 3) failed: the field has 4 bytes, not 1", Reason::size_mismatch},
      {[&] {
         pump.set({3, 9}, std::int32_t{5});
       },
       "set(0x00010001, {3, 9}) failed: the field's type code is 3, not 9", Reason::code_mismatch},
      {[&] { pump.set(6, "twelve chars"); },
       "set(0x00010001, 6, \"twelve chars\") failed: the text needs 13 bytes, the field has 12",
       Reason::text_too_long},
      {[&] { pump.set(6, std::string("a\0b", 3)); },
       "set(0x00010001, 6, \"a\\x00b\") failed: the text holds a zero byte", Reason::refused},
      {[&] { pump.set_bytes(3, "12345", 5); },
       "set_bytes(0x00010001, 3, 5) failed: the field has 4 bytes", Reason::size_mismatch},
  };
  for (const Case& c : refused) {
    testsupport::Thrown thrown = ThrownBy(c.call);
    EXPECT_EQ(thrown.message, c.message);
    EXPECT_EQ(thrown.reason, c.reason) << c.message;
  }
  EXPECT_EQ(pump.get<std::int32_t>(3), 1010) << "a refused write changes nothing";

  // A trivially copyable struct of the field's size goes in and out whole.
  pump.set(TypedField<Pair>(4, kCodePair), Pair{0x0102, 0x0304});
  Pair pair = pump.get(TypedField<Pair>(4, kCodePair));
  EXPECT_EQ(pair.low, 0x0102);
  EXPECT_EQ(pair.high, 0x0304);
  EXPECT_EQ(pump.bytes(4), (std::vector<unsigned char>{0x02, 0x01, 0x04, 0x03}));

  // A typed field converts the value to its own type before the size check.
  const TypedField<std::int32_t> speed(3, kCodeInt32);
  pump.set(speed, 1500L);
  EXPECT_EQ(pump.get(speed), 1500);

  // Text: in as a view, out up to the first zero; exactly full with its zero.
  pump.set(6, std::string_view("eleven char"));
  EXPECT_EQ(pump.get<std::string>(6), "eleven char");
  pump.set(TypedField<std::string>(6), "short");
  EXPECT_EQ(pump.record_class(), "short");
  EXPECT_EQ(pump.bytes(6).size(), 12u);

  // Raw bytes may be shorter than the field.
  pump.set_bytes(3, "\x07\x00", 2);
  EXPECT_EQ(pump.get<std::int32_t>(3), 7);
  ASSERT_TRUE(pump.field(6));
  EXPECT_EQ(pump.field(6)->code, kCodeText);
  EXPECT_EQ(pump.field(6)->size, 12u);
}

// Loaded reads of field 7 through the C interface report field 8's value
// as its type code; here field 7 has its own code in both modes, taken
// from the record's type: typed reads check it, writes need none given.
TEST_F(CppWrapperTest, FieldSevenHasItsOwnTypeCode) {
  const TypedField<std::uint32_t> seven(7, 77), eight(8, 8);
  std::string path = dir_ / "seven.kelvo";
  Builder b(UniqueDatabaseName("CppSeven"));
  b.create_field("T", 2, kCodeText, 8).create_field("T", seven).create_field("T", eight);
  Record built = b.create_record("T", "G");
  built.set(2, "r");
  built.set(seven, 5u);
  built.set(eight, 1234u);
  EXPECT_EQ(built.get(seven), 5u);
  b.save(path);

  Database db(path);
  Record r = db.at("r");
  std::uint32_t reported = 0, size = 4, value = 0;
  ASSERT_EQ(Kelvo_ReadRecord(db.handle(), r.handle(), 7, &value, &reported, &size), 1);
  ASSERT_EQ(reported, 1234u) << "the C interface's rule, which the C++ layer hides";
  EXPECT_EQ(r.info(7).code, 77u);
  EXPECT_EQ(r.field(seven)->code, 77u);
  EXPECT_EQ(r.get(seven), 5u);
  EXPECT_EQ(r.bytes(seven), (std::vector<unsigned char>{5, 0, 0, 0}));
  r.set(7, 6u);
  EXPECT_EQ(r.get(seven), 6u);
  r.set(seven, 8u);
  EXPECT_EQ(r.snapshot().get(seven), 8u);
  EXPECT_EQ(db.group("G")->column(seven), std::vector<std::uint32_t>{8u});
  for (const auto& [message, use] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"set(0x00010001, {7, 78}) failed: the field's type code is 77, not 78",
            [&] { r.set({7, 78}, 9u); }},
           {"get(0x00010001, {7, 1234}) failed: the field's type code is 77, not 1234",
            [&] { r.get<std::uint32_t>({7, 1234}); }}}) {
    testsupport::Thrown thrown = ThrownBy(use);
    EXPECT_EQ(thrown.message, message);
    EXPECT_EQ(thrown.reason, Reason::code_mismatch) << message;
  }
  EXPECT_EQ(r.get(seven), 8u) << "a refused write changes nothing";
}

// A record held by a writer that does not go on (here stopped inside a
// write in another process) is busy, not missing.
TEST_F(CppWrapperTest, ARecordHeldByAStoppedWriterIsBusy) {
  Database db(path_);
  Record pump = db.at("P-101");
  testsupport::Child paused("torn_child", {"pause", path_, std::to_string(pump.handle()), "3",
                                           std::to_string(kCodeInt32), "a5:4", "1"});
  ASSERT_EQ(paused.ReadLine(), "paused");
  const std::vector<std::pair<std::string, std::function<void()>>> uses = {
      {"get(0x00010001, 3)", [&] { pump.get<std::int32_t>(3); }},
      {"set(0x00010001, 3)", [&] { pump.set(3, std::int32_t{1}); }},
      {"write_info(0x00010001)", [&] { pump.write_info(); }},
  };
  for (const auto& [call, use] : uses) {
    testsupport::Thrown thrown = ThrownBy(use);
    EXPECT_EQ(thrown.message,
              call + " failed: the record stayed held by another writer for a second");
    EXPECT_EQ(thrown.reason, Reason::busy) << call;
  }
  EXPECT_EQ(db.at("P-102").get<std::int32_t>(3), 1020) << "other records go on";
  paused.Kill();
  EXPECT_EQ(pump.get<std::int32_t>(3), 1010) << "killed before it copied anything";
}

TEST_F(CppWrapperTest, BuildModeNameAndIdWritesFeedTheIndexes) {
  // A name written through a view that is not zero-terminated, and a short
  // raw ID, must still give the keys the caller meant.
  Builder db(UniqueDatabaseName("CppKeys"));
  db.create_field("T", 1, kCodeId, 4).create_field("T", 2, kCodeText, 16);
  Record r = db.create_record("T", "G");
  std::string buffer = "Pumpkin-soup";
  r.set(2, std::string_view(buffer).substr(0, 7));
  r.set_bytes(1, "\x2a", 1);
  ASSERT_TRUE(db.find("pumpkin"));
  EXPECT_EQ(*db.find("PUMPKIN"), r);
  EXPECT_FALSE(db.find("pumpkin-soup"));
  ASSERT_TRUE(db.find(42u));
  EXPECT_EQ(*db.find(42u), r);
  EXPECT_EQ(r.name(), "Pumpkin");
  EXPECT_EQ(db.record_count(), 1u);
}

TEST_F(CppWrapperTest, GroupsAndRecordsAreWalkedInOrder) {
  Database db(path_);

  std::vector<GroupInfo> info = db.group_info();
  ASSERT_EQ(info.size(), 4u);
  EXPECT_EQ(db.group_count(), 4u);
  const std::vector<std::vector<std::string>> expectedInfo = {
      {"0", "Outlet", "first, with ID 0", "-7"},
      {"-20", "Dup", "", "0"},
      {"30", "Spare", "no such group", "3"},
      {"10", "Intake", "river", "1"}};
  for (std::size_t i = 0; i < info.size(); ++i) {
    EXPECT_EQ((std::vector<std::string>{std::to_string(info[i].id), info[i].name, info[i].text,
                                        std::to_string(info[i].data)}),
              expectedInfo[i])
        << "entry " << i;
  }
  ASSERT_TRUE(db.find_group_info(10));
  EXPECT_EQ(db.find_group_info(10)->name, "Intake");
  ASSERT_TRUE(db.find_group_info("Dup"));
  EXPECT_EQ(db.find_group_info("Dup")->id, -20);

  // Groups in table order, without the entry whose group does not exist;
  // records in record order, with the handles (r << 16) | g. Outlet and Dup
  // both start with a record named Twin, which the name index gives for one
  // of them only: the other must not be taken for it.
  struct Expected {
    std::string group;
    std::uint32_t number;
    std::vector<std::string> names;
  };
  const std::vector<Expected> expected = {{"Outlet", 2, {"Twin", "V-211"}},
                                          {"Dup", 3, {"Twin", "D-2"}},
                                          {"Intake", 1, {"P-101", "P-102", "V-111"}}};
  std::vector<Group> groups = db.groups();
  ASSERT_EQ(groups.size(), expected.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Group& g = groups[i];
    EXPECT_EQ(g.name(), expected[i].group);
    EXPECT_EQ(g.number(), expected[i].number) << g.name();
    EXPECT_EQ(g.record_names(), expected[i].names);
    std::vector<std::string> names;
    std::uint32_t number = 0;
    for (Record r : g) {
      EXPECT_EQ(r.handle(), (++number << 16) | expected[i].number) << g.name();
      names.push_back(r.name());
    }
    EXPECT_EQ(names, expected[i].names) << g.name();
    EXPECT_EQ(g.records().size(), expected[i].names.size());
  }

  EXPECT_EQ(db.record_names(),
            (std::vector<std::string>{"P-101", "P-102", "V-111", "Twin", "V-211", "Twin", "D-2"}));
  EXPECT_EQ(db.name_of(211), "V-211");
  EXPECT_EQ(db.id_of("v-211"), 211u);
}

TEST_F(CppWrapperTest, AGroupWhoseRecordsNoNameFindsIsListedByItsNumber) {
  // One record named twice and one never: the save is accepted, and no name
  // leads to the unnamed record; the group's number does.
  std::string path = dir_ / "unnamed.kelvo";
  {
    Builder b(UniqueDatabaseName("CppUnnamed"));
    b.create_field("T", 2, kCodeText, 8);
    Record named = b.create_record("T", "Named");
    named.set(2, "a");
    named.set(2, "b");
    b.create_record("T", "Unnamed");
    b.add_group_info(1, "Unnamed", "", 0);
    b.save(path);
  }
  Database db(path);
  std::optional<Group> g = db.group("Unnamed");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->size(), 1u);
  EXPECT_EQ(g->number(), 2u);
  EXPECT_EQ(g->record_names(), std::vector<std::string>{""});
  EXPECT_EQ(g->records()[0].handle(), 0x00010002u);
  // Every group, the one the group information names first, with its entry.
  std::vector<Group> groups = db.groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].number(), 2u);
  ASSERT_TRUE(groups[0].info());
  EXPECT_EQ(groups[0].info()->id, 1);
  EXPECT_EQ(groups[1].number(), 1u);
  EXPECT_FALSE(groups[1].info());
  ASSERT_TRUE(db.group("Named"));
  EXPECT_EQ(db.group("Named")->records()[0].handle(), 0x00010001u);
  EXPECT_EQ(db.group("Named")->record_names(), std::vector<std::string>{"b"});
}

// Two lines whose pumps bear the same names, which the library saves: each
// group must be found by its own number and list its own records (they
// were once told apart by their names, and Line2 came out as group 1 with
// Line1's records).
TEST_F(CppWrapperTest, GroupsWhoseRecordsShareNamesListTheirOwnRecords) {
  std::string path = dir_ / "lines.kelvo";
  {
    Builder b(UniqueDatabaseName("CppLines"));
    b.create_field("Pump", 1, kCodeId, 4).create_field("Pump", 2, kCodeText, 16);
    for (std::uint32_t line : {1u, 2u}) {
      for (const char* pump : {"Pump-A", "Pump-B"}) {
        Record r = b.create_record("Pump", "Line" + std::to_string(line));
        r.set(2, pump);
        r.set(1, line * 10 + (pump[5] == 'A' ? 1u : 2u));
      }
    }
    b.add_group_info(1, "Line1", "", 0).add_group_info(2, "Line2", "", 0);
    b.save(path);
  }
  Database db(path);
  std::vector<Group> groups = db.groups();
  ASSERT_EQ(groups.size(), 2u);
  for (std::uint32_t line : {1u, 2u}) {
    const Group& g = groups[line - 1];
    SCOPED_TRACE(g.name());
    EXPECT_EQ(g.name(), "Line" + std::to_string(line));
    EXPECT_EQ(g.number(), line);
    EXPECT_EQ(g.record_names(), (std::vector<std::string>{"Pump-A", "Pump-B"}));
    std::vector<std::uint32_t> ids;
    for (Record r : g) ids.push_back(r.id());
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{line * 10 + 1, line * 10 + 2}));
  }
}

TEST_F(CppWrapperTest, ANameWiderThanASlotIsReadWhole) {
  std::string path = dir_ / "wide.kelvo";
  const std::string longName(63, 'w'), longerName(99, 'v');
  {
    Builder b(UniqueDatabaseName("CppWide"));
    b.create_field("T", 1, kCodeId, 4).create_field("T", 2, kCodeText, 64);
    b.create_field("U", 1, kCodeId, 4).create_field("U", 2, kCodeText, 100);
    Record r = b.create_record("T", "G");
    r.set(1, std::uint32_t{5});
    r.set(2, longName);
    Record u = b.create_record("U", "G");
    u.set(1, std::uint32_t{6});
    u.set(2, longerName);
    b.save(path);
  }
  Database db(path);
  EXPECT_EQ(db.name_of(5), longName);
  EXPECT_EQ(db.at(5u).name(), longName);
  // Beyond the 64 bytes that Kelvo_GetRecordName reads.
  EXPECT_EQ(db.name_of(6), longerName);
  EXPECT_FALSE(db.name_of(7));
}

// A name field wider than the enumerations' 33-byte slots, in group "Wide"
// after a group of narrow names: the enumeration leaves those slots empty,
// and the group could once not be listed at all ("no record of the group is
// found by its name").
TEST_F(CppWrapperTest, NamesWiderThanAnEnumerationSlotAreListed) {
  std::string path = dir_ / "wide-group.kelvo";
  const std::string wide = "a name of forty bytes, wider than a slot";
  {
    Builder b(UniqueDatabaseName("CppWideGroup"));
    b.create_field("Narrow", 2, kCodeText, 16).create_field("Wide", 2, kCodeText, 48);
    b.create_record("Narrow", "Narrow").set(2, "N-1");
    b.create_record("Wide", "Wide").set(2, "W-1");
    b.create_record("Wide", "Wide").set(2, wide);
    b.create_record("Narrow", "Narrow").set(2, "N-2");
    b.add_group_info(1, "Wide", "", 0);
    b.save(path);
  }
  Database db(path);
  EXPECT_EQ(db.record_names(), (std::vector<std::string>{"N-1", "N-2", "W-1", wide}));
  std::optional<Group> g = db.group("Wide");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->number(), 2u);
  EXPECT_EQ(g->record_names(), (std::vector<std::string>{"W-1", wide}));
  std::vector<std::string> names;
  for (Record r : g->records()) names.push_back(r.name());
  EXPECT_EQ(names, g->record_names());
  ASSERT_EQ(db.groups().size(), 2u);
  EXPECT_EQ(db.groups()[0].record_names(), g->record_names());
}

TEST_F(CppWrapperTest, SharingCallsReachTheFileAndTheAdvertisement) {
  EXPECT_EQ(last_save_time(), save_time(path_));
  EXPECT_FALSE(is_shared(path_));
  Database db(path_);
  EXPECT_TRUE(is_shared(path_));
  std::string copy = dir_ / "copy.kelvo";
  EXPECT_FALSE(try_copy_advertised(name_, copy)) << "nothing advertised yet";
  advertise(name_, save_time(path_), path_);
  copy_advertised(name_, copy);
  EXPECT_EQ(save_time(copy), save_time(path_));
  EXPECT_EQ(Database(copy).at("V-211").id(), 211u);
}

TEST(CppExampleTest, RunsThroughTheWrapper) {
#ifdef KELVO_CPP_EXAMPLE
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string command = std::string("'") + KELVO_CPP_EXAMPLE + "' '" + (dir / "plant.kelvo") +
                        "' " + UniqueDatabaseName("CppExample") + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char chunk[512];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* line :
       {"p-101 is record 1 of group 1, ID 101, class centrifugal", "#211 is V-211",
        "no-such-record: not found", "P-101 speed 1450, now 1480",
        "refused: get(0x00010001, 3) failed: the field has 4 bytes, not 2",
        "group Intake (id 10, \"River intake\"): P-101 P-102 V-111",
        "group Outlet (id 20, \"To the town\"): V-211",
        "type 1 Pump: 1 (4 bytes at 0) 2 (24 bytes at 4) 3 (4 bytes at 28) 6 (16 bytes at 32)",
        "type 2 Valve: 1 (4 bytes at 0)", "loaded somewhere: yes"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
#else
  GTEST_SKIP() << "the C++ example is not built";
#endif
}

}  // namespace
}  // namespace kelvo
