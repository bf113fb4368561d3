// The change feed and the reads of many fields, in one process: record
// versions and write times, group versions, the wait for writes, record
// types, the batch read and the snapshot, each against what single calls
// give. Other processes and threads: change_feed_process_test.cc and the
// ThreadTest suite at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/record_area.h"
#include "core_fixture.h"
#include "frame/platform.h"
#include "kelvo/kelvo.h"
#include "support/owned_db.h"
#include "support/sleepers.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace {

using testsupport::OwnedDb;
using testsupport::TempDir;
using testsupport::UniqueDatabaseName;

// Type Item (1): 1 ID, 2 name[33], 3 u32 value, 4 bytes[64].
// Type Pair (2): 1 ID, 2 name[12], 3 u64 value (a wider field 3).
// Group Line (1): kLine records, Items but every fifth a Pair.
// Group Tank (2): kTank Items.
const uint32_t kLine = 40, kTank = 10;
// Fields are created with the type code equal to the field number, so one constant serves as both
// in a write. Field 4 exists in Items only, which makes it the field a Pair must refuse.
const uint32_t kItemValue = 3, kWide = 4;

// Records 5, 10, ... 40 of Line are Pairs: 8 of the 40.
bool IsPair(uint32_t r) { return r % 5 == 0; }

// Steady time, so that readings taken in two threads can be subtracted without a clock adjustment
// getting between them.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// The record number goes in the high 16 bits and the group number in the low 16, both counted from
// 1: Line(5) is 0x50001.
RecordHandle Line(uint32_t r) { return (r << 16) | 1; }
RecordHandle Tank(uint32_t r) { return (r << 16) | 2; }

// Each test gets a fresh file, so its record versions start at 0. build_ stays open in build mode
// beside the loaded database, because many tests need a handle on which the feed calls are
// refused.
class ChangeFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_ / "feed.kelvo";
    build_.Reset(Kelvo_CreateDatabase(UniqueDatabaseName("feed-").c_str()));
    DBHandle db = build_.get();
    ASSERT_TRUE(db);
    // Field widths in bytes, indexed by field number minus 1. They are packed without gaps in a
    // snapshot, which the snapshot test relies on when it adds them up.
    const uint32_t item[] = {4, 33, 4, 64}, pair[] = {4, 12, 8};
    for (uint32_t f = 1; f <= 4; ++f) ASSERT_EQ(Kelvo_CreateField(db, "Item", f, f, item[f - 1]), f);
    for (uint32_t f = 1; f <= 3; ++f) ASSERT_EQ(Kelvo_CreateField(db, "Pair", f, f, pair[f - 1]), f);
    uint32_t id = 0;
    // One counter runs through both groups: r = 1 to 40 gives Line(1) to Line(40), then r = 43,
    // say, gives Tank(3). The ID keeps counting, so Tank(3) has ID 43 and value 4300.
    for (uint32_t r = 1; r <= kLine + kTank; ++r) {
      const bool line = r <= kLine;
      const uint32_t n = line ? r : r - kLine;
      const bool pair = line && IsPair(n);
      const RecordHandle h = Kelvo_CreateRecord(db, pair ? "Pair" : "Item", line ? "Line" : "Tank");
      // The tests compute handles instead of keeping the ones returned here, so creation order has
      // to give these very numbers.
      ASSERT_EQ(h, line ? Line(n) : Tank(n));
      ++id;
      const std::string name = (line ? "L" : "T") + std::to_string(n);
      ASSERT_EQ(Kelvo_WriteRecord(db, h, 1, &id, 1, 4), 1);
      // The size takes in the terminating zero: "L7" is stored as 3 bytes. The longest name,
      // "L40", needs 4 and so fits the 12 bytes of a Pair as well.
      ASSERT_EQ(Kelvo_WriteRecord(db, h, 2, name.c_str(), 2, uint32_t(name.size() + 1)), 1);
      // Held in 64 bits so that one variable serves both widths. An Item takes its first 4 bytes,
      // which hold the whole value on a little-endian machine, as it is at most 5000.
      const uint64_t value = 100 * id;
      ASSERT_EQ(Kelvo_WriteRecord(db, h, 3, &value, 3, pair ? 8 : 4), 1);
    }
    ASSERT_EQ(Kelvo_SaveDatabase(db, path_.c_str()), 1);
    loaded_.Reset(Kelvo_OpenDatabase(path_.c_str()));
    ASSERT_TRUE(loaded_);
  }

  DBHandle db() const { return loaded_.get(); }

  // Writes 4 bytes whatever the record's type. In a Pair that is less than the 8 bytes of field 3,
  // and such a shorter write is accepted and counted too.
  int WriteValue(DBHandle db, RecordHandle h, uint32_t value) {
    return Kelvo_WriteRecord(db, h, kItemValue, &value, kItemValue, 4);
  }

  // Starts from all ones so that a failed call cannot pass for a small count. The check is EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  uint64_t Version(DBHandle db, RecordHandle h) {
    uint64_t version = ~uint64_t(0);
    EXPECT_EQ(Kelvo_GetRecordVersion(db, h, &version, nullptr), 1) << std::hex << h;
    return version;
  }

  // A failed call leaves 0 here, which no group of a loaded database is expected to give, even
  // before its first write.
  uint64_t GroupVersion(DBHandle db, uint32_t group) {
    uint64_t version = 0;
    EXPECT_EQ(Kelvo_GetGroupVersion(db, group, &version), 1) << group;
    return version;
  }

  // Declared before the databases and therefore destroyed after them: they are closed while the
  // directory object still lives.
  TempDir dir_;
  std::string path_;
  OwnedDb build_, loaded_;
};

// ---- Record versions -------------------------------------------------------------

TEST_F(ChangeFeed, RecordVersionCountsFinishedWritesOnly) {
  // Both start at 7, so the zeros below must have been stored by the call.
  uint64_t version = 7, time = 7;
  ASSERT_EQ(Kelvo_GetRecordVersion(db(), Line(1), &version, &time), 1);
  EXPECT_EQ(version, 0u);
  EXPECT_EQ(time, 0u) << "no write yet";

  // The two readings bracket the writes. The recorded time may lag behind the first by up to 100
  // ms (100000000 ns) but may not pass the second.
  const uint64_t before = platform::CoarseRealTimeNs();
  for (uint32_t k = 1; k <= 5; ++k) ASSERT_EQ(WriteValue(db(), Line(1), 42), 1);
  const uint64_t after = platform::CoarseRealTimeNs();
  ASSERT_EQ(Kelvo_GetRecordVersion(db(), Line(1), &version, &time), 1);
  EXPECT_EQ(version, 5u) << "the same bytes five times are five writes";
  // The coarse clock as a thread of the library keeps it, a few ticks at
  // most behind (frame/platform.h: WriteTimeNs), never ahead.
  EXPECT_GE(time + 100000000, before);
  EXPECT_LE(time, after);

  // Refused writes: wrong type code, too long, no such field, field of a
  // record whose body lacks it.
  const uint8_t bytes[80] = {};
  EXPECT_EQ(Kelvo_WriteRecord(db(), Line(1), kItemValue, bytes, 99, 4), 0);
  EXPECT_EQ(Kelvo_WriteRecord(db(), Line(1), kItemValue, bytes, kItemValue, 5), 0);
  EXPECT_EQ(Kelvo_WriteRecord(db(), Line(1), 9, bytes, 9, 1), 0);
  // Line(5) is a Pair. The type code matches the field number here, so what is refused is the
  // missing field 4 and not the code.
  EXPECT_EQ(Kelvo_WriteRecord(db(), Line(5), kWide, bytes, kWide, 1), 0);
  EXPECT_EQ(Version(db(), Line(1)), 5u);
  EXPECT_EQ(Version(db(), Line(5)), 0u);

  // Other records keep theirs; another open of the file shares them.
  EXPECT_EQ(Version(db(), Line(2)), 0u);
  OwnedDb twin(Kelvo_OpenDatabase(path_.c_str()));
  ASSERT_TRUE(twin);
  EXPECT_EQ(Version(twin.get(), Line(1)), 5u);
  // Written through one handle and counted through the other: the count belongs to the shared
  // record, not to the handle that wrote.
  ASSERT_EQ(WriteValue(twin.get(), Line(1), 43), 1);
  EXPECT_EQ(Version(db(), Line(1)), 6u);

  // Either pointer may be null.
  EXPECT_EQ(Kelvo_GetRecordVersion(db(), Line(1), nullptr, nullptr), 1);
  time = 0;
  EXPECT_EQ(Kelvo_GetRecordVersion(db(), Line(1), nullptr, &time), 1);
  EXPECT_NE(time, 0u);
}

// Many versions at once, bad handles among them: each as a single call
// gives it.
TEST_F(ChangeFeed, RecordVersionsGiveWhatSingleCallsGive) {
  // Writes r % 4 times to records 1, 4, 7, ... 40, so the counts are mixed: Line(1) gets 1 write,
  // Line(4) none, Line(7) 3 and Line(10), a Pair, 2.
  for (uint32_t r = 1; r <= kLine; r += 3) {
    for (uint32_t k = 0; k < r % 4; ++k) ASSERT_EQ(WriteValue(db(), Line(r), k), 1);
  }
  std::vector<RecordHandle> handles;
  // Starts at Line(41), which does not exist. With handle 0 below that makes two bad handles among
  // 43, so 41 must be read.
  for (uint32_t r = kLine + 1; r >= 1; --r) handles.push_back(Line(r));
  handles.push_back(0);
  handles.push_back(Tank(3));
  // No record has been written more than 3 times, so a 5 left in a slot shows that the call
  // skipped it.
  std::vector<uint64_t> versions(handles.size(), 5), times(handles.size(), 5);
  const uint32_t read = Kelvo_GetRecordVersions(db(), handles.data(), uint32_t(handles.size()),
                                                versions.data(), times.data());
  EXPECT_EQ(read, handles.size() - 2);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    SCOPED_TRACE(i);
    uint64_t version = 0, time = 0;
    if (Kelvo_GetRecordVersion(db(), handles[i], &version, &time)) {
      EXPECT_EQ(versions[i], version);
      EXPECT_EQ(times[i], time);
    } else {
      // A bad handle gets a marker of its own because 0 is a valid answer, that of a record not
      // yet written.
      EXPECT_EQ(versions[i], KELVO_NO_VERSION);
      EXPECT_EQ(times[i], 0u);
    }
  }
  EXPECT_EQ(Kelvo_GetRecordVersions(db(), handles.data(), uint32_t(handles.size()),
                                    versions.data(), nullptr),
            read)
      << "write times may be null";
  // The first handle is Line(41), for which a loaded database would store KELVO_NO_VERSION. The 9
  // staying in place shows that these calls are refused as a whole, before any slot is filled.
  uint64_t untouched = 9;
  EXPECT_EQ(Kelvo_GetRecordVersions(build_.get(), handles.data(), 1, &untouched, nullptr), 0u);
  EXPECT_EQ(Kelvo_GetRecordVersions(db(), handles.data(), 0, &untouched, nullptr), 0u);
  EXPECT_EQ(Kelvo_GetRecordVersions(db(), nullptr, 1, &untouched, nullptr), 0u);
  EXPECT_EQ(Kelvo_GetRecordVersions(db(), handles.data(), 1, nullptr, nullptr), 0u);
  EXPECT_EQ(untouched, 9u);
}

TEST_F(ChangeFeed, RecordVersionRefusalsLeaveTheOutputsAlone) {
  struct Case {
    const char* label;
    DBHandle db;
    RecordHandle record;
  };
  // The handles are taken apart by halves: Line(1) & 0xFFFF0000 is record 1 of group 0, the plain
  // 1 is record 0 of group 1, and (1u << 16) | 3 is record 1 of a third group, where there are
  // two.
  const Case cases[] = {
      {"BuildMode", build_.get(), Line(1)},
      {"NullDatabase", nullptr, Line(1)},
      {"GroupZero", db(), Line(1) & 0xFFFF0000},
      {"RecordZero", db(), 1},
      {"GroupBeyond", db(), (1u << 16) | 3},
      {"RecordBeyond", db(), Line(kLine + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    uint64_t version = 77, time = 78;
    EXPECT_EQ(Kelvo_GetRecordVersion(c.db, c.record, &version, &time), 0);
    EXPECT_EQ(version, 77u);
    EXPECT_EQ(time, 78u);
  }
}

// A version's count wraps through the cell's high half.
TEST_F(ChangeFeed, RecordVersionCarriesPastThirtyTwoBits) {
  // Setting the cell by hand puts the count two writes short of 32 bits without making four
  // billion of them. The high half of seq reads as the version, here 0xFFFFFFFE. The second write
  // takes it to 0x100000000, more than that half can hold, so the carry must not be lost.
  CellHeader& cell = *coretest::CellOf(*FromHandle(db()), Line(1));
  cell.seq = uint64_t(0xFFFFFFFE) << 32;
  EXPECT_EQ(Version(db(), Line(1)), 0xFFFFFFFEu);
  ASSERT_EQ(WriteValue(db(), Line(1), 1), 1);
  EXPECT_EQ(Version(db(), Line(1)), 0xFFFFFFFFu);
  ASSERT_EQ(WriteValue(db(), Line(1), 2), 1);
  EXPECT_EQ(Version(db(), Line(1)), 0x100000000u);
  ASSERT_EQ(WriteValue(db(), Line(1), 3), 1);
  EXPECT_EQ(Version(db(), Line(1)), 0x100000001u);
  const RecordHandle one = Line(1);
  uint64_t batch = 0;
  ASSERT_EQ(Kelvo_GetRecordVersions(db(), &one, 1, &batch, nullptr), 1u);
  EXPECT_EQ(batch, 0x100000001u) << "many at once, as one at a time";
}

// ---- Group versions and the wait -------------------------------------------------

TEST_F(ChangeFeed, GroupVersionMovesForWritesOfItsGroupOnly) {
  // Group versions are compared for change and order only. Unlike record versions they are no
  // count of writes and are not 0 at the start.
  const uint64_t line = GroupVersion(db(), 1), tank = GroupVersion(db(), 2);
  EXPECT_NE(line, 0u);
  // Asking must not move the version, or two readers would see changes in each other's looks.
  EXPECT_EQ(GroupVersion(db(), 1), line) << "nothing written";

  ASSERT_EQ(WriteValue(db(), Line(3), 1), 1);
  const uint64_t written = GroupVersion(db(), 1);
  EXPECT_NE(written, line);
  EXPECT_GT(written, line);
  EXPECT_EQ(GroupVersion(db(), 2), tank);
  EXPECT_EQ(GroupVersion(db(), 1), written) << "no write since the last answer";

  // Many writes between two looks move it; a refused write does not.
  for (uint32_t r = 1; r <= kLine; ++r) WriteValue(db(), Line(r), r);
  EXPECT_NE(GroupVersion(db(), 1), written);
  // Two steps tell the writes apart: after quiet come a good write and a refused one, and the
  // version moves; after last comes a refused one alone, and it stays.
  const uint64_t quiet = GroupVersion(db(), 1);
  ASSERT_EQ(WriteValue(db(), Line(1), 1), 1);
  const uint8_t bytes[8] = {};
  EXPECT_EQ(Kelvo_WriteRecord(db(), Line(2), kItemValue, bytes, 99, 4), 0);
  EXPECT_NE(GroupVersion(db(), 1), quiet);
  const uint64_t last = GroupVersion(db(), 1);
  EXPECT_EQ(Kelvo_WriteRecord(db(), Line(2), kItemValue, bytes, 99, 4), 0);
  EXPECT_EQ(GroupVersion(db(), 1), last);

  // Every process's answers come from the same words.
  OwnedDb twin(Kelvo_OpenDatabase(path_.c_str()));
  ASSERT_TRUE(twin);
  EXPECT_EQ(GroupVersion(twin.get(), 1), last);
  // Goes the other way round: the twin writes and the first handle must see Tank move from the
  // value taken at the start of the test.
  ASSERT_EQ(WriteValue(twin.get(), Tank(1), 5), 1);
  EXPECT_NE(GroupVersion(db(), 2), tank);
}

TEST_F(ChangeFeed, GroupVersionRefusals) {
  uint64_t version = 5;
  EXPECT_EQ(Kelvo_GetGroupVersion(db(), 0, &version), 0);
  EXPECT_EQ(Kelvo_GetGroupVersion(db(), 3, &version), 0);
  // The low 16 bits of 0x10001 are 1, so a group number cut to 16 bits would pass for Line. It has
  // to be refused in full width.
  EXPECT_EQ(Kelvo_GetGroupVersion(db(), 0x10001, &version), 0);
  EXPECT_EQ(Kelvo_GetGroupVersion(build_.get(), 1, &version), 0);
  EXPECT_EQ(Kelvo_GetGroupVersion(nullptr, 1, &version), 0);
  EXPECT_EQ(version, 5u);
  EXPECT_EQ(Kelvo_GetGroupVersion(db(), 1, nullptr), 0);
}

// Line's 40 records make two blocks (1-32, 33-40), Tank's 10 one.
TEST_F(ChangeFeed, BlockVersionsMoveForWritesOfTheirRecordsOnly) {
  static_assert(KELVO_RECORDS_PER_BLOCK == 32, "the blocks this test counts on");
  uint64_t blocks[4] = {};
  // Room for 4 is offered and 2 are stored; the return value is the number of blocks stored, not
  // the room given.
  ASSERT_EQ(Kelvo_GetBlockVersions(db(), 1, 0, blocks, 4), 2u);
  const uint64_t first = blocks[0], second = blocks[1];
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_EQ(blocks[2], 0u) << "nothing stored past the group's blocks";

  // Line(33) is the first record of the second block: (33 - 1) / 32 = 1. Line(32), written further
  // down, is the last of the first: (32 - 1) / 32 = 0.
  ASSERT_EQ(WriteValue(db(), Line(33), 1), 1);
  ASSERT_EQ(Kelvo_GetBlockVersions(db(), 1, 0, blocks, 4), 2u);
  EXPECT_EQ(blocks[0], first);
  EXPECT_NE(blocks[1], second);
  const uint64_t moved = blocks[1];
  ASSERT_EQ(WriteValue(db(), Line(32), 1), 1);
  ASSERT_EQ(Kelvo_GetBlockVersions(db(), 1, 1, blocks, 4), 1u) << "from the second block on";
  // Starting from block 1 puts the second block's version into slot 0. It still equals moved, so
  // the write to Line(32) did not reach across the boundary.
  EXPECT_EQ(blocks[0], moved);
  ASSERT_EQ(Kelvo_GetBlockVersions(db(), 1, 0, blocks, 1), 1u) << "no more than asked for";
  EXPECT_NE(blocks[0], first);

  // Tank's block is its own.
  uint64_t tank = 0;
  ASSERT_EQ(Kelvo_GetBlockVersions(db(), 2, 0, &tank, 1), 1u);
  ASSERT_EQ(WriteValue(db(), Line(1), 1), 1);
  uint64_t again = 0;
  ASSERT_EQ(Kelvo_GetBlockVersions(db(), 2, 0, &again, 1), 1u);
  EXPECT_EQ(again, tank);

  // Refusals store nothing.
  uint64_t untouched = 7;
  // Block index 2 is the first one past Line's two blocks.
  EXPECT_EQ(Kelvo_GetBlockVersions(db(), 1, 2, &untouched, 1), 0u);
  EXPECT_EQ(Kelvo_GetBlockVersions(db(), 3, 0, &untouched, 1), 0u);
  EXPECT_EQ(Kelvo_GetBlockVersions(db(), 0, 0, &untouched, 1), 0u);
  EXPECT_EQ(Kelvo_GetBlockVersions(build_.get(), 1, 0, &untouched, 1), 0u);
  EXPECT_EQ(Kelvo_GetBlockVersions(nullptr, 1, 0, &untouched, 1), 0u);
  EXPECT_EQ(Kelvo_GetBlockVersions(db(), 1, 0, nullptr, 1), 0u);
  EXPECT_EQ(Kelvo_GetBlockVersions(db(), 1, 0, &untouched, 0), 0u);
  EXPECT_EQ(untouched, 7u);
}

// The moment is both input and output: the call compares it with the latest write, returns 1 and
// stores the new moment if there was one since, and otherwise returns 0 and leaves it alone.
TEST_F(ChangeFeed, WaitReturnsForWritesAndTimesOutWithout) {
  uint64_t seen = 0;
  ASSERT_EQ(Kelvo_WaitForWrite(db(), &seen, 0), 1) << "seen 0: the current moment at once";
  ASSERT_NE(seen, 0u);
  const uint64_t moment = seen;
  // A timeout of 0 is a poll that does not sleep.
  EXPECT_EQ(Kelvo_WaitForWrite(db(), &seen, 0), 0);
  EXPECT_EQ(Kelvo_WaitForWrite(db(), &seen, 20), 0);
  EXPECT_EQ(seen, moment) << "a wait that times out leaves the moment";

  ASSERT_EQ(WriteValue(db(), Tank(2), 9), 1);
  ASSERT_EQ(Kelvo_WaitForWrite(db(), &seen, 0), 1);
  EXPECT_NE(seen, moment);
  const uint64_t after = seen;
  EXPECT_EQ(Kelvo_WaitForWrite(db(), &seen, 0), 0);

  // Written since any earlier moment: an old moment returns at once.
  uint64_t old = moment;
  // The caller is brought straight to the current moment, the same one seen got, so a reader that
  // fell behind catches up in one call.
  EXPECT_EQ(Kelvo_WaitForWrite(db(), &old, 0), 1);
  EXPECT_EQ(old, after);

  // A write elsewhere in the process wakes a sleeping waiter, soon: a wait
  // that ran to its timeout would return 1 as well.
  std::atomic<int> woke{-1}, tid{0};
  std::atomic<int64_t> returned{0};
  // Not atomic: the waiter alone touches it while it runs, and this thread reads it only after the
  // join.
  uint64_t waiting = after;
  std::thread waiter([&] {
    // Published before the wait begins, so that the main thread can look for this very thread
    // among the sleepers.
    tid = testsupport::ThisThreadId();
    woke = Kelvo_WaitForWrite(db(), &waiting, 10000);
    // Taken in the waiter itself, so the time the main thread needs for the join does not count.
    returned = SteadyNs();
  });
  // The write must meet a waiter that sleeps already. One that came too late would find the write
  // done and return at once, and the wake-up would not be tested. Where sleepers cannot be looked
  // up, 20 ms is given instead.
  if (testsupport::KernelShowsSleepers()) {
    while (tid.load() == 0) std::this_thread::yield();
    // A text for the failure message; it hides the moment of the same name in this block.
    std::string seen;
    EXPECT_TRUE(testsupport::AllAsleep({{testsupport::ThisProcessId(), tid.load()}}, true,
                                       std::chrono::seconds(5), &seen))
        << seen;
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that has not been joined,
  // which ends the process.
  EXPECT_EQ(WriteValue(db(), Line(7), 1), 1);
  // The waiter may return before this reading is taken. The difference is then negative, which the
  // signed type allows and the bound below accepts.
  const int64_t written = SteadyNs();
  waiter.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_NE(waiting, after);
  EXPECT_LT(returned.load() - written, int64_t(1000000000)) << "woken by the timeout, not the write";
}

// A refusal returns the same 0 as a wait that timed out, so the return value alone does not tell a
// caller which it was.
TEST_F(ChangeFeed, WaitRefusals) {
  uint64_t seen = 3;
  EXPECT_EQ(Kelvo_WaitForWrite(build_.get(), &seen, 0), 0);
  EXPECT_EQ(Kelvo_WaitForWrite(nullptr, &seen, 0), 0);
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(Kelvo_WaitForWrite(db(), nullptr, 0), 0);
}

// ---- Record types ------------------------------------------------------------------

TEST_F(ChangeFeed, RecordTypeInBothModes) {
  // Types are numbered from 1 in order of creation, Item then Pair, which leaves 0 free to mean no
  // such record. Handle 3 is record 0 of group 3.
  for (DBHandle d : {build_.get(), db()}) {
    SCOPED_TRACE(d == db() ? "loaded" : "build");
    EXPECT_EQ(Kelvo_GetRecordType(d, Line(1)), 1u);
    EXPECT_EQ(Kelvo_GetRecordType(d, Line(5)), 2u);
    EXPECT_EQ(Kelvo_GetRecordType(d, Tank(kTank)), 1u);
    EXPECT_EQ(Kelvo_GetRecordType(d, Line(kLine + 1)), 0u);
    EXPECT_EQ(Kelvo_GetRecordType(d, 0), 0u);
    EXPECT_EQ(Kelvo_GetRecordType(d, 3), 0u);
  }
  EXPECT_EQ(Kelvo_GetRecordType(nullptr, Line(1)), 0u);
  // A type word another process damaged: an open reads it once, so a later
  // one finds no such record (its group's records differ in type), and this
  // one goes on with what it read.
  coretest::CellOf(*FromHandle(db()), Line(1))->typeIndex = 3;
  EXPECT_EQ(Kelvo_GetRecordType(db(), Line(1)), 1u);
  OwnedDb later(Kelvo_OpenDatabase(path_.c_str()));
  ASSERT_TRUE(later);
  // Type 3 does not exist in this file. The later open loses Line(1) only: Line(5) in the same
  // group keeps its type.
  EXPECT_EQ(Kelvo_GetRecordType(later.get(), Line(1)), 0u);
  EXPECT_EQ(Kelvo_GetRecordType(later.get(), Line(5)), 2u);
  uint32_t value = 0, size = 4;
  EXPECT_EQ(Kelvo_ReadRecord(later.get(), Line(1), 3, &value, nullptr, &size), 0);
}

// ---- The batch read ----------------------------------------------------------------

// Every handle in a mixed order, bad ones included, and field 3, which is
// 4 bytes in Items and 8 in Pairs: the batch gives what single reads give.
TEST_F(ChangeFeed, BatchReadGivesWhatSingleReadsGive) {
  std::vector<RecordHandle> handles;
  for (uint32_t r = kLine; r >= 1; --r) handles.push_back(Line(r));
  for (uint32_t r = 1; r <= kTank; ++r) handles.push_back(Tank(r));
  // The second insert shifts the first, so the bad handles end up at 3 and 8. With Line(3) added
  // once more at the end there are 53 handles, 51 of them good.
  handles.insert(handles.begin() + 7, 0);
  handles.insert(handles.begin() + 3, Tank(kTank + 1));
  handles.push_back(Line(3));
  // Written in the loaded database only, so the two modes must give different answers for Line(3):
  // 300 from the build, 0xABCD here.
  ASSERT_EQ(WriteValue(db(), Line(3), 0xABCD), 1);
  for (DBHandle d : {build_.get(), db()}) {
    // Stride 4 holds an Item's value but not a Pair's, 8 holds both, and 11 leaves spare bytes and
    // slots off any alignment. So 43 records are read whole at stride 4, and 51 at 8 and 11.
    for (uint32_t stride : {4u, 8u, 11u}) {
      SCOPED_TRACE(std::string(d == db() ? "loaded" : "build") + ", stride " +
                   std::to_string(stride));
      // Filled with 0xEE so that a byte the batch leaves alone differs from the zeros expected
      // below.
      std::vector<uint8_t> out(handles.size() * stride, 0xEE);
      std::vector<uint32_t> sizes(handles.size(), 0xEEEEEEEE);
      uint32_t expectedWhole = 0;
      const uint32_t whole = Kelvo_ReadFieldOfRecords(d, handles.data(), uint32_t(handles.size()),
                                                      kItemValue, out.data(), stride, sizes.data());
      for (std::size_t i = 0; i < handles.size(); ++i) {
        SCOPED_TRACE(i);
        uint8_t single[8] = {};
        // Capacity on the way in, the field's length on the way out.
        uint32_t size = sizeof single;
        // A value wider than the stride counts as not read: it is not cut to fit, and its slot is
        // expected as zeros with size 0.
        const bool read =
            Kelvo_ReadRecord(d, handles[i], kItemValue, single, nullptr, &size) == 1 &&
            size <= stride;
        std::vector<uint8_t> slot(out.begin() + i * stride, out.begin() + (i + 1) * stride);
        // The rest of a slot must be cleared as well: at stride 11 a 4-byte value is followed by 7
        // zeros.
        std::vector<uint8_t> want(stride, 0);
        if (read) {
          ++expectedWhole;
          std::memcpy(want.data(), single, size);
        }
        EXPECT_EQ(sizes[i], read ? size : 0u);
        EXPECT_EQ(slot, want);
      }
      EXPECT_EQ(whole, expectedWhole);
      EXPECT_EQ(Kelvo_ReadFieldOfRecords(d, handles.data(), uint32_t(handles.size()), kItemValue,
                                         out.data(), stride, nullptr),
                expectedWhole)
          << "sizes may be null";
    }
  }
}

// A bad handle inside a batch gets a zeroed slot, but a call refused for its arguments must not
// even clear the buffer.
TEST_F(ChangeFeed, BatchReadRefusalsWriteNothing) {
  const RecordHandle handles[] = {Line(1), Line(2)};
  uint8_t out[16];
  std::memset(out, 0x5A, sizeof out);
  uint32_t sizes[2] = {9, 9};
  EXPECT_EQ(Kelvo_ReadFieldOfRecords(nullptr, handles, 2, 3, out, 8, sizes), 0u);
  EXPECT_EQ(Kelvo_ReadFieldOfRecords(db(), handles, 0, 3, out, 8, sizes), 0u);
  EXPECT_EQ(Kelvo_ReadFieldOfRecords(db(), nullptr, 2, 3, out, 8, sizes), 0u);
  EXPECT_EQ(Kelvo_ReadFieldOfRecords(db(), handles, 2, 3, nullptr, 8, sizes), 0u);
  EXPECT_EQ(Kelvo_ReadFieldOfRecords(db(), handles, 2, 3, out, 0, sizes), 0u);
  for (uint8_t b : out) ASSERT_EQ(b, 0x5A);
  EXPECT_EQ(sizes[0], 9u);
  EXPECT_EQ(sizes[1], 9u);
}

// ---- The snapshot ------------------------------------------------------------------

TEST_F(ChangeFeed, SnapshotIsTheRecordsBodyWithItsVersion) {
  // Two writes give the loaded record version 2; the build database is not touched and keeps the
  // value 200.
  ASSERT_EQ(WriteValue(db(), Line(2), 77), 1);
  ASSERT_EQ(WriteValue(db(), Line(2), 78), 1);
  for (DBHandle d : {build_.get(), db()}) {
    SCOPED_TRACE(d == db() ? "loaded" : "build");
    for (RecordHandle h : {Line(2), Line(5)}) {
      SCOPED_TRACE(h);
      // A null buffer with size 0 asks for the length: the call returns 0 but stores the size
      // needed, and leaves the version alone.
      uint32_t size = 0;
      uint64_t version = 99;
      EXPECT_EQ(Kelvo_ReadRecordSnapshot(d, h, nullptr, &size, &version), 0);
      // The sum of the field widths: 24 bytes for the Pair Line(5), 105 for the Item Line(2).
      const uint32_t body = IsPair(h >> 16) ? 4 + 12 + 8 : 4 + 33 + 4 + 64;
      EXPECT_EQ(size, body) << "reported before the buffer is tested";
      EXPECT_EQ(version, 99u);
      // One byte short is refused in full: the needed size is reported again and no part of the
      // body is copied.
      std::vector<uint8_t> small(body - 1, 0x5A);
      size = uint32_t(small.size());
      EXPECT_EQ(Kelvo_ReadRecordSnapshot(d, h, small.data(), &size, &version), 0);
      EXPECT_EQ(size, body);
      EXPECT_EQ(small, std::vector<uint8_t>(body - 1, 0x5A));

      std::vector<uint8_t> copy(body + 3, 0x5A);
      size = uint32_t(copy.size());
      ASSERT_EQ(Kelvo_ReadRecordSnapshot(d, h, copy.data(), &size, &version), 1);
      EXPECT_EQ(size, body);
      EXPECT_EQ(copy[body], 0x5A) << "written past the body";
      // Each field where its type puts it, as single reads give it.
      const uint32_t widths[] = {4, IsPair(h >> 16) ? 12u : 33u, IsPair(h >> 16) ? 8u : 4u};
      // Offset of the next field, moved on by each field's width: 0, 4, 37 in an Item and 0, 4, 16
      // in a Pair.
      uint32_t at = 0;
      for (uint32_t f = 1; f <= 3; ++f) {
        std::vector<uint8_t> field(widths[f - 1]);
        uint32_t fieldSize = uint32_t(field.size());
        ASSERT_EQ(Kelvo_ReadRecord(d, h, f, field.data(), nullptr, &fieldSize), 1);
        EXPECT_EQ(std::vector<uint8_t>(copy.begin() + at, copy.begin() + at + fieldSize), field)
            << "field " << f;
        at += fieldSize;
      }
      // Stays 0 in build mode, where asking for a record's version is refused; the snapshot itself
      // works there and gives version 0.
      uint64_t single = 0;
      if (d == db()) {
        ASSERT_EQ(Kelvo_GetRecordVersion(d, h, &single, nullptr), 1);
      }
      EXPECT_EQ(version, single);
      EXPECT_EQ(version, d == db() && h == Line(2) ? 2u : 0u);
    }
  }
  uint32_t size = 64;
  uint8_t buffer[64];
  // For a missing record there is no length to report, so size keeps its 64, unlike with a short
  // buffer.
  EXPECT_EQ(Kelvo_ReadRecordSnapshot(db(), Line(kLine + 1), buffer, &size, nullptr), 0);
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(Kelvo_ReadRecordSnapshot(db(), Line(1), buffer, nullptr, nullptr), 0);
  EXPECT_EQ(Kelvo_ReadRecordSnapshot(nullptr, Line(1), buffer, &size, nullptr), 0);
}

// ---- Threads -----------------------------------------------------------------------

class ChangeFeedThreadTest : public ChangeFeed {};

// Writers of every record and waiters that scan, keeping the versions they
// saw: no scan sees a version go back or a read fail, and once the writers
// are done a last scan sees exactly the writes made.
TEST_F(ChangeFeedThreadTest, WritersAndScanningWaitersAgree) {
  // The threads count failures in an atomic, and the main thread checks the sum once all have been
  // joined.
  const uint32_t kWriters = 4, kWaiters = 3, kWritesEach = 3000;
  std::vector<RecordHandle> all;
  for (uint32_t r = 1; r <= kLine; ++r) all.push_back(Line(r));
  for (uint32_t r = 1; r <= kTank; ++r) all.push_back(Tank(r));
  std::atomic<uint32_t> writersLeft{kWriters};
  std::atomic<uint32_t> failures{0};
  std::vector<std::thread> threads;
  // Writer w writes the records i with i % kWriters == w, field 3 where it
  // is 4 bytes (Items) and the whole body's ID field elsewhere.
  std::vector<uint32_t> written(all.size(), 0);
  for (uint32_t w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (uint32_t n = 0; n < kWritesEach; ++n) {
        // 50 / 4 is 12, so writer w goes round the 12 records w, w + 4, ... w + 44 and writes each
        // 250 times. Records 48 and 49, Tank(9) and Tank(10), get no writes and must end at
        // version 0.
        const std::size_t i = w + kWriters * (n % (all.size() / kWriters));
        const uint32_t value = n;
        // Field 1 is 4 bytes wide in both types, so the same write fits any record.
        if (Kelvo_WriteRecord(db(), all[i], 1, &value, 1, 4) != 1) ++failures;
        // A plain count is enough: no two writers share an index, and the main thread reads it
        // after the join.
        ++written[i];
      }
      --writersLeft;
    });
  }
  // Sized before the waiters start, so the reference each one holds into it stays valid.
  std::vector<std::vector<uint64_t>> seenBy(kWaiters);
  for (uint32_t k = 0; k < kWaiters; ++k) {
    threads.emplace_back([&, k] {
      std::vector<uint64_t>& versions = seenBy[k];
      versions.assign(all.size(), 0);
      // Moment 0 makes the first wait return at once.
      uint64_t moment = 0, groups[2] = {0, 0};
      std::vector<uint8_t> snapshot(128);
      uint32_t ids[kLine + kTank];
      for (;;) {
        // Read before the scan, not after it. A scan that starts with no writers left sees all
        // their writes; a test made at the end could stop on a scan that had passed some records
        // before their last write.
        const bool last = writersLeft.load() == 0;
        // The result does not matter: after a timeout the scan runs all the same, which also
        // carries the last round, when no more writes come.
        Kelvo_WaitForWrite(db(), &moment, 1);
        for (uint32_t g = 1; g <= 2; ++g) {
          uint64_t v = 0, blocks[2] = {};
          if (Kelvo_GetGroupVersion(db(), g, &v) != 1) ++failures;
          if (v < groups[g - 1]) ++failures;
          groups[g - 1] = v;
          if (Kelvo_GetBlockVersions(db(), g, 0, blocks, 2) == 0) ++failures;
        }
        std::vector<uint64_t> batch(all.size());
        // The batch comes before the single reads, so each of its versions must lie between the
        // one kept from the last scan and the single one: with 4 kept and 7 read singly, 6 is
        // fine, while 3 or 8 is a failure.
        if (Kelvo_GetRecordVersions(db(), all.data(), uint32_t(all.size()), batch.data(),
                                    nullptr) != all.size()) {
          ++failures;
        }
        for (std::size_t i = 0; i < all.size(); ++i) {
          uint64_t v = 0;
          if (Kelvo_GetRecordVersion(db(), all[i], &v, nullptr) != 1 || v < versions[i] ||
              batch[i] < versions[i] || batch[i] > v) {
            ++failures;
          }
          versions[i] = v;
        }
        // Stride 4 is just the width of field 1 in both types, so all 50 records must be read
        // whole, even while they are being written.
        if (Kelvo_ReadFieldOfRecords(db(), all.data(), uint32_t(all.size()), 1, ids, 4,
                                     nullptr) != all.size()) {
          ++failures;
        }
        // Set anew in each round because the call overwrites it with the body's length, 105 for
        // the Items Line(1) to Line(3) read here. The buffer of 128 has room for that.
        uint32_t size = uint32_t(snapshot.size());
        uint64_t version = 0;
        if (Kelvo_ReadRecordSnapshot(db(), all[k], snapshot.data(), &size, &version) != 1) {
          ++failures;
        }
        if (last) break;
      }
    });
  }
  // Joins writers and waiters alike; only then may written and seenBy be read without locks.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0u);
  for (uint32_t k = 0; k < kWaiters; ++k) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      // Equality, not just a lower bound: a write counted twice would show here as much as one
      // that was lost.
      EXPECT_EQ(seenBy[k][i], written[i]) << "waiter " << k << ", record " << i;
    }
  }
}

}  // namespace
}  // namespace kelvo
