// History rings shared by processes: writers and readers in other
// processes across the wrap, a writer killed inside its append, and a
// writer that opened before the history was turned on.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "history_fixture.h"
#include "kelvo/kelvo.h"
#include "support/child_process.h"

namespace kelvo {
namespace historytest {
namespace {

using testsupport::Child;

class HistoryProcessTest : public PlantFile {
 protected:
  std::unique_ptr<Child> Start(const std::string& command, RecordHandle h, uint32_t number) {
    return std::make_unique<Child>("history_child",
                                   std::vector<std::string>{command, path_, std::to_string(h),
                                                            std::to_string(kSpeed),
                                                            std::to_string(number)});
  }
};

struct ReaderLine {
  uint64_t reads = 0, entries = 0, bad = 0, lost = 0;
  int64_t last = -1;
};

ReaderLine Parse(const std::string& line) {
  ReaderLine r;
  std::istringstream in(line);
  std::string word;
  in >> word >> r.reads >> word >> r.entries >> word >> r.bad >> word >> r.lost >> word >> r.last;
  return r;
}

// Two processes read while a third writes far past the ring's depth: every
// entry they read is one whole write, in order, never two values for one
// version; and all of them find the last write in the end.
TEST_F(HistoryProcessTest, ReadersInOtherProcessesSeeEveryEntryWholeAcrossTheWrap) {
  OwnedDb db(Open());
  ASSERT_EQ(Kelvo_EnableHistory(db.get(), "Pump", 0, nullptr, kSpeed, 64), 64u);
  const uint32_t kWrites = 200000;
  std::vector<std::unique_ptr<Child>> readers;
  for (int i = 0; i < 2; ++i) {
    readers.push_back(Start("read", kP2, kWrites));
    ASSERT_EQ(readers.back()->ReadLine(), "reading");
  }
  std::unique_ptr<Child> writer = Start("write", kP2, kWrites);
  ASSERT_EQ(writer->ReadLine(), "open");
  writer->Send("go\n");
  EXPECT_EQ(writer->ReadLine(), "wrote 0");
  for (auto& reader : readers) {
    const std::string line = reader->ReadLine();
    const ReaderLine r = Parse(line);
    EXPECT_EQ(r.bad, 0u) << line;
    EXPECT_EQ(r.last, int64_t(kWrites)) << line;
    EXPECT_GT(r.entries, 0u) << line;
  }
  Entries e = ReadSpeeds(db.get(), kP2);
  ASSERT_EQ(e.info.count, 64u);
  EXPECT_EQ(e.values.back(), int32_t(kWrites));
  EXPECT_EQ(e.versions.back(), uint64_t(kWrites));
  EXPECT_EQ(e.versions.front(), uint64_t(kWrites - 63));
  EXPECT_EQ(e.info.lost, 1u);
}

// A writer killed inside its append: while it holds the record readers of
// the ring get the entries before it; once it is dead the next write goes
// on from there, and the value it was writing is never read.
TEST_F(HistoryProcessTest, AWriterKilledInsideItsAppendLeavesNothingToRead) {
  const struct {
    int32_t before;  // whole writes first, into a ring of 4
    std::vector<int32_t> whilePaused, afterNext;
    uint32_t lostWhilePaused;
  } cases[] = {
      {2, {1, 2}, {1, 2, 3}, 0},
      {4, {2, 3, 4}, {2, 3, 4, 5}, 1},  // the torn entry took the oldest's place
  };
  for (const auto& c : cases) {
    OwnedDb db(Open());
    ASSERT_EQ(Kelvo_EnableHistory(db.get(), "Pump", 0, nullptr, kSpeed, 4), 4u);
    for (int32_t v = 1; v <= c.before; ++v) ASSERT_TRUE(WriteSpeed(db.get(), kP3, v));
    std::unique_ptr<Child> paused = Start("pause", kP3, 999);
    ASSERT_EQ(paused->ReadLine(), "paused");
    Entries during = ReadSpeeds(db.get(), kP3);
    ASSERT_EQ(during.ok, 1);
    EXPECT_EQ(during.values, c.whilePaused) << c.before;
    EXPECT_EQ(during.info.lost, c.lostWhilePaused) << c.before;
    paused->Kill();
    ASSERT_TRUE(WriteSpeed(db.get(), kP3, c.before + 1));
    Entries after = ReadSpeeds(db.get(), kP3);
    EXPECT_EQ(after.values, c.afterNext) << c.before;
    // The killed writer's release counted as a write of the record.
    EXPECT_EQ(after.versions.back(), uint64_t(c.before + 2)) << c.before;
    db.Reset();
    ASSERT_EQ(Kelvo_IsSharedDatabase(path_.c_str()), 0);
  }
}

// A process that opened before the history was turned on appends from its
// first write after it.
TEST_F(HistoryProcessTest, AWriterThatOpenedBeforeTheHistoryAppendsToIt) {
  OwnedDb db(Open());
  std::unique_ptr<Child> writer = Start("write", kP5, 100);
  ASSERT_EQ(writer->ReadLine(), "open");
  ASSERT_EQ(Kelvo_EnableHistory(db.get(), "Pump", 0, "Storage", kSpeed, 64), 64u);
  writer->Send("go\n");
  ASSERT_EQ(writer->ReadLine(), "wrote 0");
  Entries e = ReadSpeeds(db.get(), kP5);
  ASSERT_EQ(e.info.count, 64u);
  EXPECT_EQ(e.values.front(), 37);
  EXPECT_EQ(e.values.back(), 100);
}

}  // namespace
}  // namespace historytest
}  // namespace kelvo
