// kelvo/kelvo.hpp beyond records: the schema in both modes, typed fields
// where fields are taken, time stamps as time points, random access to a
// group's records, hashing records, and one database from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "kelvo/kelvo.hpp"
#include "frame/streams.h"
#include "store/format.h"
#include "support/cpp_error.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {

// Found by argument-dependent lookup, so that a failed comparison shows it.
void PrintTo(const FieldLayout& f, std::ostream* os) {
  *os << "{id " << f.id << ", code " << f.code << ", size " << f.size << ", offset " << f.offset
      << "}";
}

namespace {

using testsupport::TempDir;
using testsupport::ThrownBy;
using testsupport::UniqueDatabaseName;

constexpr std::uint32_t kCodeId = 1, kCodeText = 2, kCodeInt32 = 3, kCodeReal = 9;
// The size comes from the C++ type and the code from the second argument, so defining a field with
// kSpeed gives 4 bytes with code 3.
constexpr TypedField<std::int32_t> kSpeed{3, kCodeInt32};
constexpr TypedField<double> kLevel{5, kCodeReal};

// Implicit conversion is what lets kSpeed be passed where a plain Field is taken, as in
// info(kSpeed) and bytes(kSpeed) below.
static_assert(std::is_convertible_v<TypedField<std::int32_t>, Field>);
static_assert(std::is_same_v<std::iterator_traits<RecordRange::iterator>::iterator_category,
                             std::random_access_iterator_tag>);

// Pump defines fields 1, 2, 3 and 6, Valve 2 and 5 (5 from a typed field,
// defined first); Empty none. Group Intake holds five pumps, Outlet one valve.
void Define(Builder& db) {
  // Types are numbered in the order they are first named here, so moving these calls changes the
  // numbers 1, 2 and 3 that ExpectedTypes() and the tests rely on.
  db.create_field("Pump", 1, kCodeId, 4)
      .create_field("Pump", 2, kCodeText, 16)
      .create_field("Pump", kSpeed)
      .create_field("Pump", 6, kCodeText, 12)
      .create_field("Valve", kLevel)
      .create_field("Valve", 2, kCodeText, 40);
  // The call is refused, yet its type name stays: ExpectedTypes() lists Empty as type 3 with no
  // fields.
  EXPECT_EQ(ThrownBy([&] { db.create_field("Empty", 0, 0, 0); }).reason, Reason::refused);
  // Pump i gets ID 100 + i, name P-i and speed i * 10, so P-2 has ID 102 and speed 20. Later tests
  // depend on these values.
  for (std::uint32_t i = 1; i <= 5; ++i) {
    Record r = db.create_record("Pump", "Intake");
    r.set(1, 100 + i);
    r.set(2, "P-" + std::to_string(i));
    r.set(kSpeed, static_cast<std::int32_t>(i * 10));
  }
  Record valve = db.create_record("Valve", "Outlet");
  valve.set(2, "V-1");
  valve.set(kLevel, 0.5);
  EXPECT_EQ(valve.type_number(), 2u);
  EXPECT_EQ(valve.type().name, "Valve");
  // The order of these entries is the order in which groups() is expected to list the groups:
  // Intake first, then Outlet.
  db.add_group_info(1, "Intake", "", 0).add_group_info(2, "Outlet", "", 0);
}

// Fields are laid out by ascending ID, not in order of definition, each starting where the one
// before ends. For Pump that gives 0, 0 + 4 = 4, 4 + 16 = 20 and 20 + 4 = 24; Valve's field 5 was
// defined first but follows the 40 bytes of field 2.
const std::vector<RecordType>& ExpectedTypes() {
  static const std::vector<RecordType> types = {
      {1, "Pump", {{1, kCodeId, 4, 0}, {2, kCodeText, 16, 4}, {3, kCodeInt32, 4, 20},
                   {6, kCodeText, 12, 24}}},
      {2, "Valve", {{2, kCodeText, 40, 0}, {5, kCodeReal, 8, 40}}},
      {3, "Empty", {}},
  };
  return types;
}

void ExpectTypes(const std::vector<RecordType>& types) {
  const std::vector<RecordType>& expected = ExpectedTypes();
  // The assertion guards the indexing of expected below. It leaves only this helper, so a caller
  // carries on after a mismatch.
  ASSERT_EQ(types.size(), expected.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(types[i].number, expected[i].number);
    EXPECT_EQ(types[i].name, expected[i].name);
    EXPECT_EQ(types[i].fields, expected[i].fields) << types[i].name;
  }
}

class CppSchemaTest : public ::testing::Test {
 protected:
  // Runs before each test and checks the schema in build mode. The Builder is gone when it
  // returns, so the tests work on the saved file, and values that one test overwrites are back to
  // those of Define() in the next.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_ / "schema.kelvo";
    name_ = UniqueDatabaseName("CppSchema");
    Builder db(name_);
    Define(db);
    ExpectTypes(db.types());
    db.save(path_);
  }

  TempDir dir_;
  std::string path_;
  std::string name_;
};

TEST_F(CppSchemaTest, TypesAndTheirFieldsInBothModes) {
  Database db(path_);
  ExpectTypes(db.types());
  std::optional<RecordType> valve = db.type("Valve");
  ASSERT_TRUE(valve);
  EXPECT_EQ(valve->number, 2u);
  // Comparing the optional itself makes a missing field a plain test failure, with no empty
  // optional dereferenced.
  EXPECT_EQ(valve->field(5), (FieldLayout{5, kCodeReal, 8, 40}));
  EXPECT_FALSE(valve->field(1));
  ASSERT_TRUE(db.type(1));
  EXPECT_EQ(db.type(1)->name, "Pump");
  EXPECT_FALSE(db.type("valve")) << "type names match exactly";
  // A record's field as the type lays it out.
  Record pump = db.at("P-1");
  std::optional<FieldLayout> speed = db.type("Pump")->field(kSpeed.id());
  ASSERT_TRUE(speed);
  EXPECT_EQ(pump.info(kSpeed).size, speed->size);
  EXPECT_EQ(pump.info(kSpeed).code, speed->code);
  // A record's own type, found by its number rather than by its fields.
  EXPECT_EQ(pump.type_number(), 1u);
  EXPECT_EQ(pump.type().name, "Pump");
  EXPECT_EQ(pump.type().fields, ExpectedTypes()[0].fields);
  EXPECT_EQ(db.at("V-1").type().fields, ExpectedTypes()[1].fields);
}

// A type whose stored name has lost its zero byte is refused, not guessed:
// the file opens, the other types stay readable.
TEST_F(CppSchemaTest, ATypeWhoseNameIsDamagedIsRefused) {
  std::ifstream in(path_, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const uint32_t table = LoadU32(bytes.data() + kHeaderTypeTableOffset);
  // The header gives the table's place in the file. After the table's own header come 4-byte
  // entries, one per type, counted from the start of the table; the + 4 skips type 1 and picks
  // type 2, Valve.
  const uint32_t valve = table + LoadU32(bytes.data() + table + kTableHeaderSize + 4);
  // Fills the whole name with letters, leaving no zero byte to end it. The length stays the same,
  // so every other offset in the file still holds.
  bytes.replace(valve, kNameBytes, std::string(kNameBytes, 'V'));
  const std::string damaged = dir_ / "damaged.kelvo";
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the file is opened below.
  std::ofstream(damaged, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));

  Database db(damaged);
  for (const auto& [call, use] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"types()", [&] { db.types(); }}, {"type(2)", [&] { db.type(2); }}}) {
    testsupport::Thrown thrown = ThrownBy(use);
    EXPECT_EQ(thrown.message, call + " failed: the name of type 2 cannot be read");
    EXPECT_EQ(thrown.reason, Reason::refused);
  }
  EXPECT_EQ(db.type("Pump")->fields, ExpectedTypes()[0].fields);
  // Looking up the very bytes now stored must not match the damaged type either; a lookup by name
  // answers with an empty optional instead of throwing.
  EXPECT_FALSE(db.type(std::string(kNameBytes, 'V')));
}

TEST_F(CppSchemaTest, ATypedFieldIsAFieldWhereverOneIsTaken) {
  Database db(path_);
  Record pump = db.at("P-2");
  EXPECT_EQ(pump.field(kSpeed)->size, 4u);
  EXPECT_EQ(pump.info(kSpeed).code, kCodeInt32);
  EXPECT_EQ(pump.get<std::int32_t>(kSpeed), 20);
  // The bytes appear in stored order, lowest first: 20 is {20, 0, 0, 0}.
  EXPECT_EQ(pump.bytes(kSpeed), (std::vector<unsigned char>{20, 0, 0, 0}));
  // Writes one byte into a 4-byte field. The upper three bytes were already zero, so the value
  // reads as 7 whether a short write clears them or keeps them.
  pump.set_bytes(kSpeed, "\x07", 1);
  EXPECT_EQ(pump.get(kSpeed), 7);
  pump.set(kSpeed, 1500L);  // converts to the field's int32_t
  EXPECT_EQ(pump.get(kSpeed), 1500);
  Record valve = db.at("V-1");
  EXPECT_EQ(valve.get(kLevel), 0.5);
  valve.set(kLevel, 2);
  EXPECT_EQ(valve.get(kLevel), 2.0);

  // A typed field without a code has none to define a field with.
  Builder b(UniqueDatabaseName("CppTypedCode"));
  testsupport::Thrown thrown = ThrownBy([&] { b.create_field("T", TypedField<std::int64_t>(4)); });
  EXPECT_EQ(thrown.message,
            "create_field(\"T\", 4) failed: the typed field names no type code");
  EXPECT_EQ(thrown.reason, Reason::refused);
  // With a code given the same definition is accepted: 8 bytes from std::int64_t, at offset 0 as
  // the only field of T.
  b.create_field("T", TypedField<std::int64_t>(4, 64));
  EXPECT_EQ(b.type("T")->field(4), (FieldLayout{4, 64, 8, 0}));
}

TEST_F(CppSchemaTest, TimeStampsAreSystemClockTimePoints) {
  const std::uint32_t stamp = save_time(path_);
  EXPECT_EQ(saved_at(path_), time_of(stamp));
  EXPECT_EQ(std::chrono::system_clock::to_time_t(saved_at(path_)), std::time_t(stamp));
  ASSERT_TRUE(last_saved_at());
  EXPECT_EQ(*last_saved_at(), time_of(*last_save_time()));

  // Advertised with the time point, copied as with the stamp.
  Database db(path_);
  const std::string& dbName = name_;
  advertise(dbName, saved_at(path_), path_);
  copy_advertised(dbName, dir_ / "copy.kelvo");
  EXPECT_EQ(saved_at(dir_ / "copy.kelvo"), saved_at(path_));
  // One second past the largest 32-bit stamp, 4294967295, must be refused and not wrap round to 0.
  const auto tooLate = time_of(UINT32_MAX) + std::chrono::seconds(1);
  EXPECT_EQ(ThrownBy([&] { advertise(dbName, tooLate, path_); }).reason, Reason::refused);
}

TEST_F(CppSchemaTest, GroupRecordsAreRandomAccess) {
  Database db(path_);
  RecordRange pumps = db.group("Intake")->records();
  ASSERT_EQ(pumps.size(), 5u);
  RecordRange::iterator first = pumps.begin(), last = pumps.end();
  EXPECT_EQ(std::distance(first, last), 5);
  EXPECT_EQ(last - first, 5);
  EXPECT_EQ((first + 3)->name(), "P-4");
  EXPECT_EQ(first[4].name(), "P-5");
  EXPECT_EQ((2 + first)->name(), "P-3");
  EXPECT_EQ((last - 1)->name(), "P-5");
  // The iterator goes to index 4, then 3 (P-4). The postfix step yields P-4 and moves to 2, the
  // prefix step moves to 1 and yields P-2, so the comparisons below see it strictly between first
  // and last.
  RecordRange::iterator it = first;
  it += 4;
  it -= 1;
  EXPECT_EQ(*it, pumps[3]);
  EXPECT_EQ((it--)->name(), "P-4");
  EXPECT_EQ((--it)->name(), "P-2");
  EXPECT_TRUE(first < it && it <= it && last > it && last >= first && !(it < first));
  std::vector<std::string> backwards;
  for (auto r = std::make_reverse_iterator(last); r != std::make_reverse_iterator(first); ++r) {
    backwards.push_back(r->name());
  }
  EXPECT_EQ(backwards, (std::vector<std::string>{"P-5", "P-4", "P-3", "P-2", "P-1"}));
  std::vector<Record> copied(first, last);
  EXPECT_EQ(copied.size(), 5u);
  EXPECT_EQ(copied[2], pumps[2]);
}

TEST_F(CppSchemaTest, RecordsHashAsTheyCompare) {
  // Both objects open the same file, which shows that equality depends on the database object as
  // well as on the record's handle.
  Database db(path_), twin(path_);
  std::unordered_set<Record> seen;
  for (const Group& g : db.groups()) {
    for (Record r : g) seen.insert(r);
  }
  for (const Group& g : db.groups()) {
    for (Record r : g) seen.insert(db.record(r.handle()));  // equal: nothing new
  }
  // Five pumps and one valve; the second pass added none.
  EXPECT_EQ(seen.size(), 6u);
  // Names are looked up without regard to case, so both spellings lead to one record and must hash
  // alike.
  EXPECT_EQ(std::hash<Record>()(db.at("P-1")), std::hash<Record>()(db.at("p-1")));
  EXPECT_EQ(seen.count(twin.at("P-1")), 0u) << "another database's record is another record";
}

// One loaded database from eight threads through the wrapper: the schema,
// the groups and lookups agree with one thread's answers while each thread
// writes records of its own. Built with KELVO_SANITIZE=thread this must give
// no report.
using CppThreadTest = CppSchemaTest;

TEST_F(CppThreadTest, OneDatabaseFromEightThreads) {
  const Database db(path_);
  const std::vector<RecordType> types = db.types();
  const std::vector<std::string> names = db.record_names();
  // Worker threads only count failures here, and the main thread reports them. Relaxed order is
  // enough because the total is read after join(), which makes all their work visible.
  std::atomic<std::uint32_t> errors{0};
  auto check = [&](bool ok) {
    if (!ok) errors.fetch_add(1, std::memory_order_relaxed);
  };
  auto body = [&](std::uint32_t t) {
    for (int round = 0; round < 50; ++round) {
      std::vector<RecordType> seen = db.types();
      // The size is compared first so that seen[1] is reached only when it exists; the groups
      // check below relies on the same order.
      check(seen.size() == types.size() && seen[1].fields == types[1].fields);
      check(db.record_names() == names);
      std::vector<Group> groups = db.groups();
      check(groups.size() == 2 && groups[0].number() == 1 && groups[1].number() == 2);
      // Thread t owns pump t % 5 + 1 for its writes; every thread reads all.
      Record mine = db.at("P-" + std::to_string(t % 5 + 1));
      // Threads 5 to 7 would map to pumps 1 to 3 again, so only the first five write. With one
      // writer per pump, a thread must read back exactly what it wrote: thread 2 in round 7 writes
      // 2007 to P-3.
      if (t < 5) {
        mine.set(kSpeed, static_cast<std::int32_t>(t * 1000 + round));
        check(mine.get(kSpeed) == static_cast<std::int32_t>(t * 1000 + round));
      }
      for (Record r : groups[0]) check(r.id() >= 101 && r.id() <= 105);
      // Valve has no field 1, so V-1 has no ID to return, while ID 103 belongs to the third pump.
      check(db.id_of("v-1") == std::nullopt && db.name_of(103) == std::string("P-3"));
    }
  };
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 8; ++t) threads.emplace_back(body, t);
  // The threads use this function's locals by reference, so all must finish before it returns and
  // before errors is read.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0u);
}

}  // namespace
}  // namespace kelvo
