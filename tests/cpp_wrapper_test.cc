// kelvo/kelvo.hpp: who owns a database, what an error says, what typed
// access refuses, and the order in which groups and records are walked.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kelvo/kelvo.hpp"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace {

using testsupport::TempDir;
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

// The message of the kelvo::Error that `call` throws ("" when it throws none).
std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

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

TEST_F(CppWrapperTest, ErrorsNameTheCallAndItsArguments) {
  Database db(path_);
  Record pump = db.at("P-101");
  const std::string missing = dir_ / "missing.kelvo";
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { Database d(missing); }, "open(\"" + missing + "\") failed"},
      {[&] { Builder b(std::string(33, 'n')); }, "create(\"" + std::string(33, 'n') + "\") failed"},
      {[&] { Builder("B").create_field("Pump", 0, 1, 4); },
       "create_field(\"Pump\", 0, 1, 4) failed"},
      {[&] { Builder("B").create_record("No\"type", "G"); },
       "create_record(\"No\\\"type\", \"G\") failed"},
      {[&] { Builder("B").create_record(std::string("Pu\0mp", 5), "G"); },
       "create_record(\"Pu\\x00mp\", \"G\") failed"},
      {[&] { Builder("B").save(dir_ / "no-dir/x.kelvo"); },
       "save(\"" + dir_.path() + "/no-dir/x.kelvo\") failed"},
      {[&] { db.at("nobody"); }, "at(\"nobody\") failed"},
      {[&] { db.at(99u); }, "at(99) failed"},
      {[&] { pump.get<std::int32_t>(5); }, "get(0x00010001, 5) failed"},
      {[&] { Record(db.handle(), 0x00090001).set(3, std::int32_t{1}); },
       "set(0x00090001, 3) failed"},
      {[&] { save_time(missing); }, "save_time(\"" + missing + "\") failed"},
      {[&] { copy_advertised("never-advertised", missing); },
       "copy_advertised(\"never-advertised\", \"" + missing + "\") failed"},
  };
  for (const Case& c : cases) {
    std::string message = ErrorOf(c.call);
    EXPECT_EQ(message, c.message);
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

TEST_F(CppWrapperTest, TypedAccessRefusesAWrongSizeOrCode) {
  Database db(path_);
  Record pump = db.at("P-101");
  EXPECT_EQ(pump.get<std::int32_t>(3), 1010);
  EXPECT_EQ(pump.get<std::int32_t>({3, kCodeInt32}), 1010);

  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> refused = {
      {[&] { pump.get<std::int16_t>(3); },
       "get(0x00010001, 3) failed: the field has 4 bytes, not 2"},
      {[&] { pump.get<std::int64_t>(3); },
       "get(0x00010001, 3) failed: the field has 4 bytes, not 8"},
      {[&] {
         pump.get<std::int32_t>({3, 9});
       },
       "get(0x00010001, {3, 9}) failed: the field's type code is 3, not 9"},
      {[&] { pump.set(3, std::int64_t{5}); },
       "set(0x00010001, 3) failed: the field has 4 bytes, not 8"},
      {[&] { pump.set(3, std::uint8_t{5}); },
       "set(0x00010001, 3) failed: the field has 4 bytes, not 1"},
      {[&] {
         pump.set({3, 9}, std::int32_t{5});
       },
       "set(0x00010001, {3, 9}) failed"},
      {[&] { pump.set(6, "twelve chars"); },
       "set(0x00010001, 6, \"twelve chars\") failed: the text needs 13 bytes, the field has 12"},
      {[&] { pump.set(6, std::string("a\0b", 3)); },
       "set(0x00010001, 6, \"a\\x00b\") failed: the text holds a zero byte"},
      {[&] { pump.set_bytes(3, "12345", 5); },
       "set_bytes(0x00010001, 3, 5) failed: the field has 4 bytes"},
  };
  for (const Case& c : refused) EXPECT_EQ(ErrorOf(c.call), c.message);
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

TEST_F(CppWrapperTest, AGroupWhoseRecordsHaveNoFoundNameCannotListThem) {
  // One record named twice and one never: the save is accepted, and nothing
  // tells which group the unnamed record belongs to.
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
  EXPECT_EQ(g->number(), 0u);
  EXPECT_EQ(ErrorOf([&] { g->records(); }),
            "records(\"Unnamed\") failed: no record of the group is found by its name");
  // The group found by name alone, without group information, lists its records.
  ASSERT_TRUE(db.group("Named"));
  EXPECT_EQ(db.group("Named")->records()[0].handle(), 0x00010001u);
}

TEST_F(CppWrapperTest, ANameWiderThanASlotIsReadWhole) {
  std::string path = dir_ / "wide.kelvo";
  const std::string longName(63, 'w');
  {
    Builder b(UniqueDatabaseName("CppWide"));
    b.create_field("T", 1, kCodeId, 4).create_field("T", 2, kCodeText, 64);
    Record r = b.create_record("T", "G");
    r.set(1, std::uint32_t{5});
    r.set(2, longName);
    b.save(path);
  }
  Database db(path);
  EXPECT_EQ(db.name_of(5), longName);
  EXPECT_EQ(db.at(5u).name(), longName);
  EXPECT_FALSE(db.name_of(6));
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
        "group Outlet (id 20, \"To the town\"): V-211", "loaded somewhere: yes"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
#else
  GTEST_SKIP() << "the C++ example is not built";
#endif
}

}  // namespace
}  // namespace kelvo
