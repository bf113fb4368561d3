// History rings through the C interface, in one process: turning histories
// on and what is refused, what each write appends across the wrap, reads by
// count and by time, which records each history covers, and what a
// database opened before a history learns of it. Ring reads by time over
// crafted rings, and damaged rings, are in history_ring_test.cc; other
// processes in history_process_test.cc.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/platform.h"
#include "history_fixture.h"
#include "kelvo/kelvo.h"

namespace kelvo {
namespace historytest {
namespace {

class HistoryTest : public PlantFile {};

// Each step in turn on one database: the answer is the depth that covers
// the records asked for, 0 for a refusal.
TEST_F(HistoryTest, EnableAnswersWithTheDepthTheRecordsKeep) {
  OwnedDb db(Open());
  ASSERT_TRUE(db);
  const struct Step {
    const char* why;
    const char* type;
    uint32_t number;
    const char* group;
    uint32_t field, depth, answer;
  } steps[] = {
      {"asked before any is on", "Pump", 0, nullptr, kSpeed, 0, 0},
      {"turned on", "Pump", 0, nullptr, kSpeed, 100, 100},
      {"on already with that depth", "Pump", 0, nullptr, kSpeed, 100, 100},
      {"another depth is refused", "Pump", 0, nullptr, kSpeed, 50, 100},
      {"one group is covered by every group's", "Pump", 0, "Storage", kSpeed, 100, 100},
      {"one group with another depth", "Pump", 0, "Storage", kSpeed, 7, 100},
      {"by type number", nullptr, 1, nullptr, kSpeed, 0, 100},
      {"one group of another field", "Pump", 0, "Storage", kLabel, 20, 20},
      {"every group over one group of the same depth", "Pump", 0, nullptr, kLabel, 20, 0},
      {"every group over one group of another depth", "Pump", 0, nullptr, kLabel, 30, 20},
      {"asked for every group", "Pump", 0, nullptr, kLabel, 0, 20},
      {"another group", "Pump", 0, "Intake", kLabel, 30, 30},
      {"the type name wins over the number", "Valve", 1, nullptr, kValveOpen, 5, 5},
      {"no such type", "Tank", 0, nullptr, kSpeed, 10, 0},
      {"type number 0", nullptr, 0, nullptr, kSpeed, 10, 0},
      {"type number past the last", nullptr, 3, nullptr, kSpeed, 10, 0},
      {"a field the type does not define", "Valve", 0, nullptr, kLabel, 10, 0},
      {"field 0", "Pump", 0, nullptr, 0, 10, 0},
      {"no such group", "Pump", 0, "Outlet", 1, 10, 0},
      {"a name too long for any group", "Pump", 0, "123456789012345678901234567890123", 1, 10, 0},
      {"deeper than the deepest", "Pump", 0, "Storage", 1, KELVO_HISTORY_MAX_DEPTH + 1, 0},
      {"a section past 4 GiB", "Pump", 0, "Storage", kWide, 1u << 22, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Kelvo_EnableHistory(db.get(), s.type, s.number, s.group, s.field, s.depth), s.answer)
        << s.why;
  }
  EXPECT_EQ(Kelvo_EnableHistory(nullptr, "Pump", 0, nullptr, kSpeed, 0), 0u);
}

TEST_F(HistoryTest, BuildModeKeepsNoHistory) {
  OwnedDb build(Kelvo_CreateDatabase("b"));
  ASSERT_EQ(Kelvo_CreateField(build.get(), "Pump", kSpeed, kSpeedCode, 4), kSpeed);
  const RecordHandle h = Kelvo_CreateRecord(build.get(), "Pump", "G");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(Kelvo_EnableHistory(build.get(), "Pump", 0, nullptr, kSpeed, 10), 0u);
  KelvoHistoryInfo info;
  EXPECT_EQ(Kelvo_ReadHistory(build.get(), h, kSpeed, 0, UINT64_MAX, 0, nullptr, nullptr, nullptr,
                              0, &info),
            0);
}

TEST_F(HistoryTest, ReadsRefusedLeaveTheInfoCleared) {
  OwnedDb db(Open());
  ASSERT_EQ(Kelvo_EnableHistory(db.get(), "Pump", 0, "Storage", kSpeed, 8), 8u);
  ASSERT_TRUE(WriteSpeed(db.get(), kP4, 1));
  const struct {
    const char* why;
    DBHandle db;
    RecordHandle record;
    uint32_t field;
    uint64_t from, to;
  } cases[] = {
      {"a bad handle", nullptr, kP4, kSpeed, 0, UINT64_MAX},
      {"from past to", db.get(), kP4, kSpeed, 2, 1},
      {"a record the area does not hold", db.get(), Handle(3, 2), kSpeed, 0, UINT64_MAX},
      {"a field the record lacks", db.get(), kV1, kSpeed, 0, UINT64_MAX},
      {"a field without history", db.get(), kP4, kLabel, 0, UINT64_MAX},
      {"a group the history does not cover", db.get(), kP1, kSpeed, 0, UINT64_MAX},
  };
  for (const auto& c : cases) {
    KelvoHistoryInfo info;
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(Kelvo_ReadHistory(c.db, c.record, c.field, c.from, c.to, 0, nullptr, nullptr,
                                nullptr, 0, &info),
              0)
        << c.why;
    EXPECT_EQ(info.count + info.more + info.lost + info.depth + info.valueSize, 0u) << c.why;
  }
  EXPECT_EQ(Kelvo_ReadHistory(db.get(), kP4, kSpeed, 0, UINT64_MAX, 0, nullptr, nullptr, nullptr,
                              0, nullptr),
            0);
}

// Ten writes into a ring of four: the newest four stay, oldest first, each
// with the version its write gave the record.
TEST_F(HistoryTest, WritesAppendAndTheRingKeepsTheNewest) {
  OwnedDb db(Open());
  ASSERT_EQ(Kelvo_EnableHistory(db.get(), "Pump", 0, nullptr, kSpeed, 4), 4u);
  for (int32_t v = 1; v <= 10; ++v) ASSERT_TRUE(WriteSpeed(db.get(), kP2, v));
  uint64_t version = 0, written = 0;
  ASSERT_EQ(Kelvo_GetRecordVersion(db.get(), kP2, &version, &written), 1);
  ASSERT_EQ(version, 10u);

  const struct {
    const char* why;
    uint32_t last, capacity;
    std::vector<int32_t> values;
    uint32_t more, lost;
  } cases[] = {
      {"all it holds, and the rest was lost", 0, 4, {7, 8, 9, 10}, 0, 1},
      {"more asked than it holds", 100, 4, {7, 8, 9, 10}, 0, 1},
      {"the last three: nothing lost", 3, 4, {8, 9, 10}, 0, 0},
      {"the oldest of the last three that fit", 3, 2, {8, 9}, 1, 0},
      {"only counted", 0, 0, {}, 4, 1},
  };
  for (const auto& c : cases) {
    Entries e;
    if (c.capacity == 0) {
      e.ok = Kelvo_ReadHistory(db.get(), kP2, kSpeed, 0, UINT64_MAX, c.last, nullptr, nullptr,
                               nullptr, 0, &e.info);
    } else {
      e = ReadSpeeds(db.get(), kP2, 0, UINT64_MAX, c.last, c.capacity);
    }
    ASSERT_EQ(e.ok, 1) << c.why;
    EXPECT_EQ(e.values, c.values) << c.why;
    EXPECT_EQ(e.info.more, c.more) << c.why;
    EXPECT_EQ(e.info.lost, c.lost) << c.why;
    EXPECT_EQ(e.info.depth, 4u);
    EXPECT_EQ(e.info.valueSize, 4u);
    for (std::size_t i = 0; i < e.values.size(); ++i) {
      EXPECT_EQ(e.versions[i], uint64_t(e.values[i])) << c.why;
      EXPECT_LE(e.times[i], written) << c.why;
      if (i > 0) {
        EXPECT_LE(e.times[i - 1], e.times[i]) << c.why;
      }
    }
  }
  // Other records of the type have rings of their own.
  Entries other = ReadSpeeds(db.get(), kP5);
  ASSERT_EQ(other.ok, 1);
  EXPECT_EQ(other.info.count + other.info.lost, 0u);
}

// The field as each write left it: a shorter write's zero fill included.
TEST_F(HistoryTest, EntriesHoldTheFieldAsTheWriteLeftIt) {
  OwnedDb db(Open());
  ASSERT_EQ(Kelvo_EnableHistory(db.get(), "Pump", 0, nullptr, kLabel, 3), 3u);
  const std::vector<std::string> labels = {"twelve chars", "ab", ""};
  for (const std::string& label : labels) {
    ASSERT_EQ(Kelvo_WriteRecord(db.get(), kP1, kLabel, label.c_str(), kLabelCode,
                                uint32_t(label.size())),
              1);
  }
  std::vector<uint8_t> values(3 * kLabelSize, 0xEE);
  KelvoHistoryInfo info;
  ASSERT_EQ(Kelvo_ReadHistory(db.get(), kP1, kLabel, 0, UINT64_MAX, 0, nullptr, nullptr,
                              values.data(), 3, &info),
            1);
  ASSERT_EQ(info.count, 3u);
  EXPECT_EQ(info.valueSize, kLabelSize);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::vector<uint8_t> want(kLabelSize, 0);
    std::memcpy(want.data(), labels[i].data(), labels[i].size());
    EXPECT_EQ(std::vector<uint8_t>(values.begin() + i * kLabelSize,
                                   values.begin() + (i + 1) * kLabelSize),
              want)
        << i;
  }
}

// One write of several fields appends to each field's ring the write's one
// version and time; a field without history among them appends nothing.
TEST_F(HistoryTest, AWriteOfSeveralFieldsAppendsEachAsOneWrite) {
  OwnedDb db(Open());
  ASSERT_EQ(Kelvo_EnableHistory(db.get(), "Pump", 0, nullptr, kSpeed, 8), 8u);
  ASSERT_EQ(Kelvo_EnableHistory(db.get(), "Pump", 0, nullptr, kLabel, 8), 8u);
  const int32_t speed = 1500;
  const char label[] = "fast";
  const uint32_t id = 41;
  const KelvoFieldValue fields[] = {{kLabel, kLabelCode, 5, label},
                                    {1, 1, 4, &id},
                                    {kSpeed, kSpeedCode, 4, &speed}};
  ASSERT_EQ(Kelvo_WriteFields(db.get(), kP3, fields, 3), 1);
  ASSERT_TRUE(WriteSpeed(db.get(), kP3, 1600));
  Entries speeds = ReadSpeeds(db.get(), kP3);
  EXPECT_EQ(speeds.values, (std::vector<int32_t>{1500, 1600}));
  EXPECT_EQ(speeds.versions, (std::vector<uint64_t>{1, 2}));
  uint64_t times[8], versions[8];
  char labels[8 * kLabelSize];
  KelvoHistoryInfo info;
  ASSERT_EQ(Kelvo_ReadHistory(db.get(), kP3, kLabel, 0, UINT64_MAX, 0, times, versions, labels, 8,
                              &info),
            1);
  ASSERT_EQ(info.count, 1u);
  EXPECT_STREQ(labels, "fast");
  EXPECT_EQ(versions[0], 1u);
  EXPECT_EQ(times[0], speeds.times[0]);
  // A refused call appends nothing.
  const KelvoFieldValue refused[] = {{kSpeed, kSpeedCode, 4, &speed}, {kLabel, 99, 5, label}};
  EXPECT_EQ(Kelvo_WriteFields(db.get(), kP3, refused, 2), 0);
  EXPECT_EQ(ReadSpeeds(db.get(), kP3).values.size(), 2u);
}

// A group of pumps and a valve, and a group of pumps alone: a history of
// one group covers its pumps only, and every pump has its own ring.
TEST_F(HistoryTest, EachRecordOfTheCoveredGroupsHasItsOwnRing) {
  OwnedDb db(Open());
  ASSERT_EQ(Kelvo_EnableHistory(db.get(), "Pump", 0, "Intake", kSpeed, 16), 16u);
  ASSERT_EQ(Kelvo_EnableHistory(db.get(), "Valve", 0, nullptr, kValveOpen, 16), 16u);
  const RecordHandle pumps[] = {kP1, kP2, kP3, kP4, kP5};
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < 5; ++i) {
      ASSERT_TRUE(WriteSpeed(db.get(), pumps[i], int32_t(100 * (i + 1) + round)));
    }
    const uint8_t open = uint8_t(round);
    ASSERT_EQ(Kelvo_WriteRecord(db.get(), kV1, kValveOpen, &open, 5, 1), 1);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    Entries e = ReadSpeeds(db.get(), pumps[i]);
    ASSERT_EQ(e.ok, 1) << i;
    const int32_t base = int32_t(100 * (i + 1));
    EXPECT_EQ(e.values, (std::vector<int32_t>{base, base + 1, base + 2})) << i;
  }
  for (RecordHandle outside : {kP4, kP5}) EXPECT_EQ(ReadSpeeds(db.get(), outside).ok, 0);
  uint8_t opens[16];
  KelvoHistoryInfo info;
  ASSERT_EQ(Kelvo_ReadHistory(db.get(), kV1, kValveOpen, 0, UINT64_MAX, 0, nullptr, nullptr, opens,
                              16, &info),
            1);
  EXPECT_EQ(std::vector<uint8_t>(opens, opens + info.count), (std::vector<uint8_t>{0, 1, 2}));
}

TEST_F(HistoryTest, ReadsByTimeTakeTheWritesOfTheRange) {
  OwnedDb db(Open());
  ASSERT_EQ(Kelvo_EnableHistory(db.get(), "Pump", 0, nullptr, kSpeed, 64), 64u);
  for (int32_t v = 1; v <= 40; ++v) ASSERT_TRUE(WriteSpeed(db.get(), kP3, v));
  Entries all = ReadSpeeds(db.get(), kP3);
  ASSERT_EQ(all.info.count, 40u);
  // Whatever the clock did, each time range gives the entries whose times
  // lie in it, in order, and says nothing was lost.
  const uint64_t first = all.times.front(), last = all.times.back();
  const uint64_t middle = all.times[20];
  const struct {
    uint64_t from, to;
  } ranges[] = {{0, UINT64_MAX}, {first, last}, {middle, middle}, {middle, UINT64_MAX},
                {0, middle},     {last + 1, UINT64_MAX}, {0, first - 1}};
  for (const auto& r : ranges) {
    Entries e = ReadSpeeds(db.get(), kP3, r.from, r.to);
    ASSERT_EQ(e.ok, 1);
    std::vector<int32_t> want;
    for (std::size_t i = 0; i < all.times.size(); ++i) {
      if (all.times[i] >= r.from && all.times[i] <= r.to) want.push_back(all.values[i]);
    }
    EXPECT_EQ(e.values, want) << r.from << " to " << r.to;
    EXPECT_EQ(e.info.lost, 0u);
  }
}

// A database opened before another turned a history on appends from its
// next write, and reads what the other wrote.
TEST_F(HistoryTest, AnOpenerLearnsOfHistoriesTurnedOnSinceItOpened) {
  OwnedDb early(Open()), late(Open());
  ASSERT_TRUE(early && late);
  ASSERT_TRUE(WriteSpeed(early.get(), kP1, 1));  // before: no history yet
  ASSERT_EQ(Kelvo_EnableHistory(late.get(), "Pump", 0, nullptr, kSpeed, 8), 8u);
  ASSERT_TRUE(WriteSpeed(early.get(), kP1, 2));
  ASSERT_TRUE(WriteSpeed(late.get(), kP1, 3));
  for (DBHandle reader : {early.get(), late.get()}) {
    Entries e = ReadSpeeds(reader, kP1);
    ASSERT_EQ(e.ok, 1);
    EXPECT_EQ(e.values, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(e.versions, (std::vector<uint64_t>{2, 3}));
  }
  EXPECT_EQ(Kelvo_EnableHistory(early.get(), "Pump", 0, nullptr, kSpeed, 0), 8u);
}

// History lives as long as the record area: an area filled again from the
// file has none.
TEST_F(HistoryTest, HistoriesGoWithTheRecordArea) {
  {
    OwnedDb db(Open());
    ASSERT_EQ(Kelvo_EnableHistory(db.get(), "Pump", 0, nullptr, kSpeed, 8), 8u);
    ASSERT_TRUE(WriteSpeed(db.get(), kP1, 5));
  }
  ASSERT_EQ(Kelvo_IsSharedDatabase(path_.c_str()), 0);
  OwnedDb again(Open());
  EXPECT_EQ(Kelvo_EnableHistory(again.get(), "Pump", 0, nullptr, kSpeed, 0), 0u);
  EXPECT_EQ(ReadSpeeds(again.get(), kP1).ok, 0);
}

#ifndef _WIN32
// The names of the ring sections of this test's database (Windows lists
// none: its sections go with their last handle, and none are files).
std::vector<std::string> RingSections(const std::string& databaseName) {
  std::vector<platform::SectionEntry> entries;
  std::vector<std::string> rings;
  if (!platform::ListSections(false, &entries)) return rings;
  for (const platform::SectionEntry& e : entries) {
    if (e.name.rfind("<" + databaseName + "@", 0) == 0 && e.name.find("~h") != std::string::npos &&
        e.state == platform::SectionEntry::State::kLive) {
      rings.push_back(e.name);
    }
  }
  return rings;
}

// The file of section `name` in the user's directory: bytes other than
// letters, digits, '.', '_' and '-' written as %XX.
std::string SectionFile(const std::string& name) {
  std::string object;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      object += char(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      object += hex;
    }
  }
  return platform::SectionDirectory() + "/" + object;
}
#endif

// Writes until the record's history reads again, for at most 5 seconds: a
// process that could not have a ring tries again a second later.
bool WriteUntilKept(DBHandle db, RecordHandle h, int32_t value) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!WriteSpeed(db, h, value)) return false;
    if (ReadSpeeds(db, h).ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A ring lives while some process holds it. `early` holds the area but
// never looked at the table while `late` turned a history on, wrote and
// closed: the ring went with `late`, and `early`'s next write makes it
// again, empty, and says entries were lost. The section's place taken by
// another user meanwhile makes the history wait, never fail a write.
TEST_F(HistoryTest, ARingWhoseHoldersAllClosedStartsAgain) {
  OwnedDb early(Open());
  std::string ring;
  {
    OwnedDb late(Open());
    ASSERT_EQ(Kelvo_EnableHistory(late.get(), "Pump", 0, nullptr, kSpeed, 8), 8u);
    for (int32_t v = 1; v <= 3; ++v) ASSERT_TRUE(WriteSpeed(late.get(), kP1, v));
#ifndef _WIN32
    const std::vector<std::string> rings = RingSections(name_);
    ASSERT_EQ(rings.size(), 1u);
    ring = rings[0];
#endif
  }
#ifndef _WIN32
  EXPECT_TRUE(RingSections(name_).empty());
  const std::string place = SectionFile(ring);
  int squat = -1;
  if (::geteuid() == 0) {
    squat = ::open(place.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(squat, 0) << place;
    ASSERT_EQ(::fchown(squat, 65534, 65534), 0);
    ASSERT_EQ(::ftruncate(squat, 4096), 0);
    EXPECT_TRUE(WriteSpeed(early.get(), kP1, 9));
    EXPECT_EQ(ReadSpeeds(early.get(), kP1).ok, 0);
    ::close(squat);
    ::unlink(place.c_str());
  }
#endif
  ASSERT_TRUE(WriteUntilKept(early.get(), kP1, 4));
  Entries e = ReadSpeeds(early.get(), kP1);
  EXPECT_EQ(e.values, std::vector<int32_t>{4});
  EXPECT_EQ(e.info.lost, 1u);
  EXPECT_EQ(Kelvo_EnableHistory(early.get(), "Pump", 0, nullptr, kSpeed, 0), 8u);
}

// Threads of one process writing their own records, reading them and
// turning histories on at once, through one handle and through a second:
// each entry is one whole write, in order.
class HistoryThreadTest : public PlantFile {};

TEST_F(HistoryThreadTest, ThreadsWriteReadAndTurnHistoriesOnAtOnce) {
  OwnedDb db(Open()), other(Open());
  ASSERT_EQ(Kelvo_EnableHistory(db.get(), "Pump", 0, nullptr, kSpeed, 32), 32u);
  const RecordHandle records[] = {kP1, kP2, kP4, kP5};
  const int32_t kWrites = 20000;
  std::atomic<int> bad{0}, writing{4};
  std::vector<std::thread> threads;
  for (RecordHandle h : records) {
    threads.emplace_back([&, h] {
      for (int32_t v = 1; v <= kWrites; ++v) bad += !WriteSpeed(db.get(), h, v);
      --writing;
    });
  }
  for (DBHandle reader : {db.get(), other.get()}) {
    threads.emplace_back([&, reader] {
      while (writing.load() > 0) {
        for (RecordHandle h : records) {
          Entries e = ReadSpeeds(reader, h, 0, UINT64_MAX, 16);
          for (std::size_t i = 0; i < e.values.size(); ++i) {
            // One writer per record: its n-th write gives version n.
            if (e.versions[i] != uint64_t(e.values[i]) ||
                (i > 0 && e.versions[i] <= e.versions[i - 1])) {
              ++bad;
            }
          }
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (uint32_t depth = 1; depth <= 4; ++depth) {
      const char* groups[] = {"Intake", "Storage"};
      Kelvo_EnableHistory(other.get(), "Pump", 0, groups[depth % 2], kLabel, depth);
      Kelvo_EnableHistory(other.get(), "Valve", 0, nullptr, kValveOpen, depth);
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  for (RecordHandle h : records) {
    Entries e = ReadSpeeds(other.get(), h);
    ASSERT_EQ(e.info.count, 32u);
    EXPECT_EQ(e.values.back(), kWrites);
  }
}

}  // namespace
}  // namespace historytest
}  // namespace kelvo
