// kelvo.hpp's history members: turning a history on, reading it by time and
// by count with typed values, and what each refusal says.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "history_fixture.h"
#include "kelvo/kelvo.hpp"
#include "support/cpp_error.h"

namespace kelvo {
namespace historytest {
namespace {

using namespace std::chrono_literals;
using testsupport::ThrownBy;

// Carries the field's type code as well as its number, so calls given this one check the code and
// read values as int32 without a template argument.
constexpr TypedField<std::int32_t> kTypedSpeed{kSpeed, kSpeedCode};

// PlantFile supplies path_ and its pumps; each test opens the file itself and turns on the history
// it needs.
class CppHistoryTest : public PlantFile {};

TEST_F(CppHistoryTest, ReadsByTimeAndCountWithTypedValues) {
  Database db(path_);
  db.enable_history("Pump", kTypedSpeed, 8);
  db.enable_history("Pump", kTypedSpeed, 8);  // on already: nothing to do
  EXPECT_EQ(db.history_depth("Pump", kSpeed), std::optional<std::uint32_t>(8));
  EXPECT_EQ(db.history_depth("Pump", kLabel), std::nullopt);
  Record pump = db.at("P-4");
  // A second early, since write times may come from a coarse clock and could fall slightly before
  // a time taken here.
  const TimePoint before = std::chrono::system_clock::now() - 1s;
  // Twelve writes into a ring of 8: 1 to 4 are overwritten, 5 to 12 stay.
  for (std::int32_t v = 1; v <= 12; ++v) pump.set(kTypedSpeed, v);

  // Entries come oldest first, so the last three of twelve are 10, 11 and 12.
  History last = pump.history_last(kTypedSpeed, 3);
  std::vector<HistoryEntry<std::int32_t>> entries = last.entries(kTypedSpeed);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].value, 10);
  EXPECT_EQ(entries[2].value, 12);
  EXPECT_EQ(entries[2].version, pump.version());
  // Four writes have left the ring, but a read by count that gets all 3 entries it asked for has
  // lost nothing.
  EXPECT_FALSE(last.lost());

  History all = pump.history(kTypedSpeed, before);
  EXPECT_EQ(all.size(), 8u);
  EXPECT_EQ(all.depth(), 8u);
  EXPECT_TRUE(all.lost()) << "four of the twelve writes left the ring";
  EXPECT_EQ(all.value<std::int32_t>(0), 5);
  // Not strictly less: writes close together may share a clock tick.
  EXPECT_LE(all.time(0), all.time(7));
  EXPECT_GE(all.time(0), before);
  // Equal bounds give an empty history, while a from later than to is refused.
  EXPECT_TRUE(pump.history(kTypedSpeed, before, before).empty());
}

TEST_F(CppHistoryTest, TextFieldsReadAsText) {
  Database db(path_);
  db.enable_history("Pump", kLabel, 4, "Intake");
  Record pump = db.at("P-2");
  pump.set(kLabel, "running");
  pump.set(kLabel, "off");
  // A count of 0 asks for every entry held, here two in a ring of four.
  History h = pump.history_last(kLabel, 0);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.value<std::string>(0), "running");
  EXPECT_EQ(h.value<std::string>(1), "off");
  // The size is that of the whole field, not the length of the text in it.
  EXPECT_EQ(h.value_size(), kLabelSize);
}

TEST_F(CppHistoryTest, RefusalsSayWhy) {
  Database db(path_);
  // Only Storage is covered, which P-4 belongs to and P-1 does not.
  db.enable_history("Pump", kSpeed, 8, "Storage");
  Record pump = db.at("P-4");
  // Exactly one write, so entry 0 exists and entry 1 is past the end.
  pump.set(kTypedSpeed, 1);
  Builder build("b");
  build.create_field("Pump", kTypedSpeed);
  Record unsaved = build.create_record("Pump", "G");
  // The calls run in the loop below against shared state: each enable_history among them is
  // refused, so the Storage history stays as set up.
  const struct {
    const char* why;
    std::function<void()> call;
    Reason reason;
    const char* says;
  } cases[] = {
      {"another depth", [&] { db.enable_history("Pump", kSpeed, 9, "Storage"); }, Reason::refused,
       "is on with depth 8 already"},
      {"every group over one group's", [&] { db.enable_history("Pump", kSpeed, 8); },
       Reason::refused, "in a group of its own"},
      {"no such type", [&] { db.enable_history("Tank", kSpeed, 8); }, Reason::refused, ""},
      {"a field without history", [&] { pump.history_last(kLabel, 1); }, Reason::not_found,
       "keeps no history"},
      {"a group the history does not cover", [&] { db.at("P-1").history_last(kSpeed, 1); },
       Reason::not_found, "keeps no history"},
      {"a field the record lacks", [&] { pump.history_last(77, 1); }, Reason::not_found, ""},
      {"another code", [&] { pump.history_last(Field(kSpeed, 9), 1); }, Reason::code_mismatch,
       ""},
      {"from after to",
       [&] { pump.history(kSpeed, std::chrono::system_clock::now(), TimePoint()); },
       Reason::refused, "from is after to"},
      {"a value of another size",
       [&] { pump.history_last(kSpeed, 1).value<std::int16_t>(0); }, Reason::size_mismatch,
       "4 bytes, not 2"},
      {"past the last entry", [&] { pump.history_last(kSpeed, 1).version(1); },
       Reason::not_found, "holds 1 entries"},
      {"a build-mode record", [&] { unsaved.history_last(kSpeed, 1); }, Reason::refused,
       "build-mode"},
  };
  for (const auto& c : cases) {
    testsupport::Thrown t = ThrownBy(c.call);
    EXPECT_FALSE(t.message.empty()) << c.why;
    EXPECT_EQ(t.reason, c.reason) << c.why << ": " << t.message;
    // An empty says is found in any message, so those cases check only the reason.
    EXPECT_NE(t.message.find(c.says), std::string::npos) << c.why << ": " << t.message;
  }
  // Closed only after the loop, whose calls need it open; pump outlives it and must then report
  // no_database.
  db.close();
  EXPECT_EQ(ThrownBy([&] { pump.history_last(kSpeed, 1); }).reason, Reason::no_database);
  EXPECT_EQ(ThrownBy([&] { db.enable_history("Pump", kSpeed, 8); }).reason, Reason::no_database);
}

}  // namespace
}  // namespace historytest
}  // namespace kelvo
