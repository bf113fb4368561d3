// kelvo::ChangeScanner (kelvo/changes.hpp): the records written since the
// last look, across groups, each once; never one that was not written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/changes.hpp"
#include "kelvo/kelvo.hpp"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::UniqueDatabaseName;

constexpr TypedField<std::uint32_t> kValue{3, 3};
constexpr std::uint32_t kIntake = 30, kOutlet = 20;

RecordHandle Intake(std::uint32_t r) { return (r << 16) | 1; }
RecordHandle Outlet(std::uint32_t r) { return (r << 16) | 2; }

class ChangeScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_ / "changes.kelvo";
    Builder b(UniqueDatabaseName("changes-"));
    b.create_field("Pump", 1, 1, 4).create_field("Pump", 2, 2, 16).create_field("Pump", kValue);
    for (std::uint32_t i = 1; i <= kIntake + kOutlet; ++i) {
      Record r = b.create_record("Pump", i <= kIntake ? "Intake" : "Outlet");
      r.set(1, i);
      r.set(2, "P-" + std::to_string(i));
    }
    b.save(path_);
  }

  std::vector<RecordHandle> Handles(const std::vector<Record>& records) {
    std::vector<RecordHandle> handles;
    for (const Record& r : records) handles.push_back(r.handle());
    return handles;
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(ChangeScannerTest, ReportsEachWrittenRecordOnceInHandleOrder) {
  Database db(path_);
  ChangeScanner scanner(db);
  EXPECT_EQ(scanner.group_count(), 2u);
  EXPECT_EQ(scanner.record_count(1), kIntake);
  EXPECT_EQ(scanner.record_count(2), kOutlet);
  EXPECT_TRUE(scanner.scan().empty()) << "nothing written since it was made";

  const RecordHandle writes[] = {Outlet(3), Intake(5), Intake(5), Intake(1), Outlet(20)};
  for (RecordHandle h : writes) db.record(h).set(kValue, 7u);
  EXPECT_EQ(Handles(scanner.scan()),
            (std::vector<RecordHandle>{Intake(1), Intake(5), Outlet(3), Outlet(20)}));
  EXPECT_EQ(scanner.version(db.record(Intake(5))), 2u);
  EXPECT_EQ(scanner.version(db.record(Intake(2))), 0u);
  EXPECT_TRUE(scanner.scan().empty()) << "reported already";

  // A refused write is no write; a write of the same bytes is one.
  const std::uint32_t one = 1;
  EXPECT_EQ(Kelvo_WriteRecord(db.handle(), Outlet(4), kValue.id(), &one, 99, 4), 0);
  db.record(Outlet(3)).set(kValue, 7u);
  EXPECT_EQ(Handles(scanner.scan()), (std::vector<RecordHandle>{Outlet(3)}));
}

TEST_F(ChangeScannerTest, ScannersOfOneAreaDoNotTakeChangesFromEachOther) {
  Database a(path_), b(path_);
  ChangeScanner first(a), second(b), third(a);
  a.record(Intake(2)).set(kValue, 1u);
  EXPECT_EQ(Handles(first.scan()), (std::vector<RecordHandle>{Intake(2)}));
  b.record(Outlet(2)).set(kValue, 1u);
  EXPECT_EQ(Handles(second.scan()), (std::vector<RecordHandle>{Intake(2), Outlet(2)}));
  EXPECT_EQ(Handles(first.scan()), (std::vector<RecordHandle>{Outlet(2)}));
  EXPECT_EQ(Handles(third.scan()), (std::vector<RecordHandle>{Intake(2), Outlet(2)}));
}

TEST_F(ChangeScannerTest, WaitsForAnotherProcessAndTimesOutQuietly) {
  Database db(path_);
  ChangeScanner scanner(db);
  EXPECT_TRUE(scanner.wait(10ms).empty());
  testsupport::Child writer("kelvo_child", {"open", path_, "write", "P-33", "3", "99"});
  ASSERT_EQ(writer.ReadLines(2), "opened ok");
  // The write happened before the wait: it must not be lost to it.
  const std::vector<Record>& changed = scanner.wait(60s);
  EXPECT_EQ(Handles(changed), (std::vector<RecordHandle>{Outlet(3)}));
  EXPECT_EQ(db.record(Outlet(3)).get(kValue), 99u);
}

// A record held by a writer that does not go on is looked at again on every
// scan, and once it is let go its write is reported.
TEST_F(ChangeScannerTest, KeepsLookingAtARecordHeldByAStoppedWriter) {
  Database db(path_);
  ChangeScanner scanner(db);
  testsupport::Child paused("torn_child", {"pause", path_, std::to_string(Intake(7)), "3", "3",
                                           "a5:4", "2"});
  ASSERT_EQ(paused.ReadLine(), "paused");
  db.record(Intake(8)).set(kValue, 1u);
  EXPECT_EQ(Handles(scanner.scan()), (std::vector<RecordHandle>{Intake(8)}));
  paused.Kill();
  // Released on the dead writer's behalf: a finished write, though a mixed one.
  std::vector<RecordHandle> seen;
  for (int look = 0; look < 100 && seen.empty(); ++look) seen = Handles(scanner.wait(100ms));
  EXPECT_EQ(seen, (std::vector<RecordHandle>{Intake(7)}));
}

class ChangeScannerThreadTest : public ChangeScannerTest {};

// A record held by a writer that does not go on costs the one scan that
// meets it its second (or the scanner's making, when it is held already);
// from then on it is left out, the other records' writes are reported at
// their pace, and the held one is reported once its writer is gone. (The
// scanner's prober thread asks about it meanwhile.)
TEST_F(ChangeScannerThreadTest, ARecordHeldByAStoppedWriterDelaysOnlyItself) {
  using Clock = std::chrono::steady_clock;
  for (const bool heldFirst : {false, true}) {
    SCOPED_TRACE(heldFirst ? "held before the scanner was made" : "held after");
    Database db(path_);
    std::optional<ChangeScanner> scanner;
    if (!heldFirst) scanner.emplace(db);
    testsupport::Child holder("feed_child", {"hold", path_, std::to_string(Intake(7))});
    ASSERT_EQ(holder.ReadLine(), "held");
    if (heldFirst) scanner.emplace(db);
    db.record(Intake(8)).set(kValue, 1u);  // beside it in its block
    EXPECT_EQ(Handles(scanner->wait(60s)), (std::vector<RecordHandle>{Intake(8)}));
    EXPECT_EQ(Handles(scanner->held()), (std::vector<RecordHandle>{Intake(7)}));
    EXPECT_TRUE(scanner->is_held(db.record(Intake(7))));
    EXPECT_EQ(scanner->held_count(), 1u);

    // Writes beside it and in the other group: a scan that asked the held
    // record again would take a second each time.
    std::vector<std::int64_t> took;  // ms
    for (std::uint32_t round = 1; round <= 6; ++round) {
      const RecordHandle h = round % 2 ? Intake(9) : Outlet(1);
      const auto start = Clock::now();
      db.record(h).set(kValue, round);
      std::vector<RecordHandle> got;
      while (got.empty() && Clock::now() - start < 60s) got = Handles(scanner->wait(1s));
      took.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
      EXPECT_EQ(got, (std::vector<RecordHandle>{h})) << "round " << round;
      EXPECT_TRUE(scanner->held().empty()) << "told once";
    }
    std::sort(took.begin(), took.end());
    EXPECT_LT(took[took.size() / 2], 500) << "ms; " << took.back() << " ms at most";

    // It ends holding the record, which the library then lets go on its
    // behalf: a finished write.
    holder.CloseInput();
    std::vector<RecordHandle> released;
    const auto start = Clock::now();
    while (released.empty() && Clock::now() - start < 60s) released = Handles(scanner->wait(1s));
    EXPECT_EQ(released, (std::vector<RecordHandle>{Intake(7)}));
    EXPECT_EQ(scanner->held_count(), 0u);
    EXPECT_FALSE(scanner->is_held(db.record(Intake(7))));
    EXPECT_EQ(scanner->version(db.record(Intake(7))), db.record(Intake(7)).version());
    EXPECT_TRUE(scanner->wait(20ms).empty()) << "reported once";
  }
}

// Writers in threads, a scanner waiting in another: every report is of a
// record whose version moved, once per scan, and when the writers are done
// the versions the scanner holds are the writes made.
TEST_F(ChangeScannerThreadTest, ReportsEveryWriteAndNothingElse) {
  Database db(path_);
  ChangeScanner scanner(db);
  const std::uint32_t kWriters = 3, kWritesEach = 4000, kRecords = kIntake + kOutlet;
  std::vector<RecordHandle> all;
  for (std::uint32_t r = 1; r <= kIntake; ++r) all.push_back(Intake(r));
  for (std::uint32_t r = 1; r <= kOutlet; ++r) all.push_back(Outlet(r));
  std::vector<std::uint32_t> written(kRecords, 0);
  std::atomic<std::uint32_t> left{kWriters};
  std::vector<std::thread> writers;
  for (std::uint32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Writer w owns the records i % kWriters == w; the stride makes some
      // rounds touch one group only.
      for (std::uint32_t n = 0; n < kWritesEach; ++n) {
        const std::uint32_t i = w + kWriters * ((n * 7) % (kRecords / kWriters));
        db.record(all[i]).set(kValue, n);
        ++written[i];
      }
      --left;
    });
  }
  std::vector<std::uint64_t> last(kRecords, 0);
  std::uint32_t faults = 0;
  auto check = [&](const std::vector<Record>& changed) {
    std::set<RecordHandle> once;
    for (const Record& r : changed) {
      if (!once.insert(r.handle()).second) ++faults;
      const std::uint32_t i = r.group_number() == 1 ? r.number() - 1 : kIntake + r.number() - 1;
      const std::uint64_t v = scanner.version(r);
      if (v <= last[i]) ++faults;  // reported without a write since the last report
      last[i] = v;
    }
  };
  while (left.load() != 0) check(scanner.wait(5ms));
  for (std::thread& t : writers) t.join();
  check(scanner.scan());
  EXPECT_EQ(faults, 0u);
  for (std::uint32_t i = 0; i < kRecords; ++i) {
    EXPECT_EQ(last[i], written[i]) << "record " << i;
    EXPECT_EQ(scanner.version(db.record(all[i])), written[i]) << "record " << i;
  }
}

}  // namespace
}  // namespace kelvo
