// The change feed and the reads of many fields across real processes:
// waiters in other processes wake for writes and time out without them,
// versions move by exactly the finished writes, killed waiters and writers
// leave the area usable, a stopped writer costs each call one wait budget,
// and batch reads and snapshots taken while another process writes give
// whole writes only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/change_words.h"
#include "core/database.h"
#include "core/handle.h"
#include "kelvo/containers.h"
#include "kelvo/kelvo.h"
#include "support/child_process.h"
#include "support/owned_db.h"
#include "support/sleepers.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace {

using testsupport::Child;
using testsupport::OwnedDb;
using testsupport::TempDir;
using testsupport::UniqueDatabaseName;

// Type Item: 1 ID, 2 name[33], 3 u32, 4 bytes[40], 6 class[16]. Groups A
// and B of kRecords records each, named a1.. and b1..
const uint32_t kRecords = 60;
const uint32_t kWide = 4, kWideSize = 40, kWideAt = 4 + 33 + 4;

RecordHandle InA(uint32_t r) { return (r << 16) | 1; }
RecordHandle InB(uint32_t r) { return (r << 16) | 2; }

class ChangeFeedProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_ / "feed.kelvo";
    OwnedDb build(Kelvo_CreateDatabase(UniqueDatabaseName("feedp-").c_str()));
    ASSERT_TRUE(build);
    const uint32_t sizes[] = {4, 33, 4, kWideSize, 0, 16};
    for (uint32_t f : {1, 2, 3, 4, 6}) {
      ASSERT_EQ(Kelvo_CreateField(build.get(), "Item", f, f, sizes[f - 1]), f);
    }
    for (const char* group : {"A", "B"}) {
      for (uint32_t r = 1; r <= kRecords; ++r) {
        const RecordHandle h = Kelvo_CreateRecord(build.get(), "Item", group);
        ASSERT_NE(h, 0u);
        const std::string name = std::string(1, char(group[0] + 32)) + std::to_string(r);
        const uint32_t id = h;
        ASSERT_EQ(Kelvo_WriteRecord(build.get(), h, 1, &id, 1, 4), 1);
        ASSERT_EQ(Kelvo_WriteRecord(build.get(), h, 2, name.c_str(), 2, uint32_t(name.size() + 1)),
                  1);
        const std::string cls = "class" + std::to_string(r % 3);
        ASSERT_EQ(Kelvo_WriteRecord(build.get(), h, 6, cls.c_str(), 6, uint32_t(cls.size() + 1)),
                  1);
      }
    }
    ASSERT_EQ(Kelvo_WriteGroupInfo(build.get(), 1, "A", "first", 0), 1);
    ASSERT_EQ(Kelvo_WriteGroupInfo(build.get(), 2, "B", "second", 0), 1);
    ASSERT_EQ(Kelvo_SaveDatabase(build.get(), path_.c_str()), 1);
    db_.Reset(Kelvo_OpenDatabase(path_.c_str()));
    ASSERT_TRUE(db_);
  }

  std::unique_ptr<Child> Waiter(RecordHandle h) {
    std::unique_ptr<Child> child(new Child("feed_child", {"waiter", path_, std::to_string(h)}));
    EXPECT_EQ(child->ReadLine(), "ready");
    return child;
  }

  static std::string Ask(Child& child, const std::string& command) {
    child.Send(command + "\n");
    return child.ReadLine();
  }

  uint64_t Version(RecordHandle h) {
    uint64_t version = ~uint64_t(0);
    EXPECT_EQ(Kelvo_GetRecordVersion(db_.get(), h, &version, nullptr), 1);
    return version;
  }

  int Write(RecordHandle h, uint32_t value) {
    return Kelvo_WriteRecord(db_.get(), h, 3, &value, 3, 4);
  }

  uint64_t AreaWord() const { return *db_.object()->m_area.AreaWord(); }

  TempDir dir_;
  std::string path_;
  OwnedDb db_;
};

TEST_F(ChangeFeedProcess, WaitersInOtherProcessesWakeAndCountFinishedWrites) {
  std::vector<std::unique_ptr<Child>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(Waiter(InA(5)));
  // Asleep first (where the kernel shows it): each wakes for one write
  // here, soon, not at its timeout.
  for (auto& w : waiters) w->Send("wait 10000\n");
  if (testsupport::KernelShowsSleepers()) {
    std::vector<testsupport::Sleeper> sleepers;
    for (auto& w : waiters) sleepers.push_back({w->pid(), w->pid()});
    std::string seen;
    EXPECT_TRUE(testsupport::AllAsleep(sleepers, false, std::chrono::seconds(5), &seen)) << seen;
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(Write(InA(5), 1), 1);
  for (auto& w : waiters) {
    ASSERT_EQ(w->ReadLine(1000), "woke") << "a waiter slept on after the write";
    EXPECT_EQ(Ask(*w, "version"), "1");
  }
  // Without a write each times out.
  for (auto& w : waiters) EXPECT_EQ(Ask(*w, "wait 30"), "timeout");
  // A writer in another process: five finished writes.
  Child writer("feed_child", {"write", path_, std::to_string(InA(5)), "5"});
  EXPECT_EQ(writer.ReadLine(), "wrote 0");
  EXPECT_TRUE(writer.Finish());
  for (auto& w : waiters) {
    EXPECT_EQ(Ask(*w, "wait 600000"), "woke");
    EXPECT_EQ(Ask(*w, "version"), "6");
  }
  // Refused writes move nothing and wake nobody.
  const uint8_t bytes[8] = {};
  EXPECT_EQ(Kelvo_WriteRecord(db_.get(), InA(5), 3, bytes, 99, 4), 0);
  EXPECT_EQ(Kelvo_WriteRecord(db_.get(), InA(5), 3, bytes, 3, 5), 0);
  for (auto& w : waiters) {
    EXPECT_EQ(Ask(*w, "wait 30"), "timeout");
    EXPECT_EQ(Ask(*w, "version"), "6");
  }
  for (auto& w : waiters) EXPECT_TRUE(w->Finish());
}

// A waiter killed asleep leaves its announcement behind: it costs the next
// write one wake, after which writers find nobody waiting again.
TEST_F(ChangeFeedProcess, KilledWaiterLeavesNothingThatSlowsWriters) {
  std::unique_ptr<Child> doomed = Waiter(InB(1));
  doomed->Send("wait 600000\n");
  // Its announcement shows in the area's word once it sleeps.
  for (int i = 0; i < 60000 && (AreaWord() & change::kWaiters) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(AreaWord() & change::kWaiters, 0u);
  doomed->Kill();
  ASSERT_EQ(Write(InB(1), 7), 1);
  EXPECT_EQ(AreaWord() & change::kWaiters, 0u) << "the first write after it woke nobody, once";
  ASSERT_EQ(Write(InB(1), 8), 1);
  EXPECT_EQ(Version(InB(1)), 2u);
  // Later waits work as before.
  std::unique_ptr<Child> waiter = Waiter(InB(1));
  waiter->Send("wait 600000\n");
  ASSERT_EQ(Write(InB(2), 9), 1);
  EXPECT_EQ(waiter->ReadLine(), "woke");
  EXPECT_EQ(Ask(*waiter, "wait 30"), "timeout");
  EXPECT_TRUE(waiter->Finish());
}

// A writer killed inside its write: the next caller to meet the record
// releases it on the writer's behalf, which counts as a finished write,
// moves the group's version and wakes the waiters.
TEST_F(ChangeFeedProcess, KilledWriterCountsAsAFinishedWrite) {
  std::unique_ptr<Child> waiter = Waiter(InA(9));
  uint64_t group = 0;
  ASSERT_EQ(Kelvo_GetGroupVersion(db_.get(), 1, &group), 1);
  Child paused("torn_child", {"pause", path_, std::to_string(InA(9)), std::to_string(kWide),
                              std::to_string(kWide), "a5:40", "2"});
  ASSERT_EQ(paused.ReadLine(), "paused");
  waiter->Send("wait 600000\n");
  paused.Kill();
  // A read waits for the dead holder, releases its record and reads the
  // half-written field.
  uint8_t field[kWideSize];
  uint32_t size = sizeof field;
  ASSERT_EQ(Kelvo_ReadRecord(db_.get(), InA(9), kWide, field, nullptr, &size), 1);
  EXPECT_EQ(field[0], 0xA5);
  EXPECT_EQ(waiter->ReadLine(), "woke");
  EXPECT_EQ(Ask(*waiter, "version"), "1");
  EXPECT_EQ(Version(InA(9)), 1u);
  uint64_t after = 0;
  ASSERT_EQ(Kelvo_GetGroupVersion(db_.get(), 1, &after), 1);
  EXPECT_NE(after, group);
  // And the record works on: one more write, one more version.
  ASSERT_EQ(Write(InA(9), 3), 1);
  EXPECT_EQ(Version(InA(9)), 2u);
  EXPECT_TRUE(waiter->Finish());
}

// Records held by a writer that is stopped (SIGSTOP): every call waits one
// second in all, however many held records it meets, then gives 0; the
// records nobody holds read as ever.
TEST_F(ChangeFeedProcess, StoppedWriterCostsEachCallOneBudget) {
  std::vector<std::string> args = {"hold", path_};
  for (uint32_t r = 1; r <= 50; ++r) args.push_back(std::to_string(InA(r)));
  Child holder("feed_child", args);
  ASSERT_EQ(holder.ReadLine(), "held");
  if (!holder.Stop()) GTEST_SKIP() << "no stop signal here";
  using Clock = std::chrono::steady_clock;
  // Fifty held records would be fifty seconds at a second per record.
  const auto kFarBelowOneSecondPerRecord = std::chrono::seconds(25);
  struct Call {
    const char* label;
    std::function<int()> run;
  };
  std::vector<char> names(33 * 2 * kRecords);
  uint32_t count = 0, width = 0;
  CMapPtrToPtr map;
  std::vector<RecordHandle> handles;
  for (uint32_t r = 1; r <= kRecords; ++r) handles.push_back(InA(r));
  handles.push_back(InB(1));
  std::vector<uint32_t> values(handles.size()), sizes(handles.size());
  std::vector<uint64_t> versions(handles.size());
  const Call calls[] = {
      {"EnumRecordName",
       [&] {
         return Kelvo_EnumRecordName(db_.get(), names.data(), uint32_t(names.size()), &count,
                                     &width);
       }},
      {"EnumRecordNameOfGroup",
       [&] {
         return Kelvo_EnumRecordNameOfGroup(db_.get(), "A", names.data(), uint32_t(names.size()),
                                            &count, &width);
       }},
      {"EnumRecordClass",
       [&] { return Kelvo_EnumRecordClass(db_.get(), names.data(), 0, &count, &width); }},
      {"EnumRecordHandleByGroup", [&] { return Kelvo_EnumRecordHandleByGroup(db_.get(), &map); }},
      {"ReadFieldOfRecords",
       [&] {
         return int(Kelvo_ReadFieldOfRecords(db_.get(), handles.data(), uint32_t(handles.size()),
                                             3, values.data(), 4, sizes.data()));
       }},
      {"GetRecordVersions",
       [&] {
         return int(Kelvo_GetRecordVersions(db_.get(), handles.data(), uint32_t(handles.size()),
                                            versions.data(), nullptr));
       }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.label);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(c.run(), 0);
    EXPECT_LT(Clock::now() - start, kFarBelowOneSecondPerRecord);
  }
  EXPECT_TRUE(std::all_of(names.begin(), names.end(), [](char c) { return c == 0; }))
      << "a refused enumeration leaves its buffer cleared";
  EXPECT_TRUE(map.IsEmpty());
  // The batch read still read the records nobody holds.
  for (uint32_t r = 51; r <= kRecords; ++r) EXPECT_EQ(sizes[r - 1], 4u) << r;
  for (uint32_t r = 1; r <= 50; ++r) EXPECT_EQ(sizes[r - 1], 0u) << r;
  EXPECT_EQ(sizes.back(), 4u);
  for (uint32_t r = 1; r <= 50; ++r) EXPECT_EQ(versions[r - 1], KELVO_NO_VERSION) << r;
  EXPECT_EQ(versions.back(), 0u);
  uint64_t version = 5;
  EXPECT_EQ(Kelvo_GetRecordVersion(db_.get(), InA(1), &version, nullptr), 0);
  EXPECT_EQ(version, 5u);
  EXPECT_EQ(Version(InB(1)), 0u);
  // Once the holder has gone, the next caller releases what it left.
  holder.Kill();
  EXPECT_EQ(Kelvo_EnumRecordName(db_.get(), names.data(), uint32_t(names.size()), &count, &width),
            1);
  EXPECT_EQ(std::string(names.data()), "a1");
}

// A call that has spent its budget on a stopped writer still takes one last
// look at each record it meets: a dead writer's record is released and read,
// not given up on.
TEST_F(ChangeFeedProcess, ASpentBudgetStillReleasesADeadWritersRecord) {
  Child holder("feed_child", {"hold", path_, std::to_string(InA(1))});
  ASSERT_EQ(holder.ReadLine(), "held");
  if (!holder.Stop()) GTEST_SKIP() << "no stop signal here";
  Child paused("torn_child", {"pause", path_, std::to_string(InB(5)), "3", "3", "a5:4", "2"});
  ASSERT_EQ(paused.ReadLine(), "paused");
  paused.Kill();
  const RecordHandle handles[] = {InA(1), InB(5)};
  uint32_t values[2], sizes[2];
  EXPECT_EQ(Kelvo_ReadFieldOfRecords(db_.get(), handles, 2, 3, values, 4, sizes), 0u)
      << "the stopped holder spends the call's budget";
  EXPECT_EQ(sizes[0], 0u);
  EXPECT_EQ(sizes[1], 4u) << "the dead writer's record is released and read all the same";
  EXPECT_EQ(Version(InB(5)), 1u);
  holder.Kill();
}

// ---- Batch reads and snapshots while another process writes ------------------

// The writer alternates two patterns in the wide field of one record, its
// first write the first pattern: a snapshot showing version v holds the
// first pattern when v is odd, the second when v is even (the file's bytes
// at 0), and a batch read of the record among others is one of them.
TEST_F(ChangeFeedProcess, BatchReadsAndSnapshotsSeeWholeWritesOnly) {
  const RecordHandle target = InB(7);
  Child writer("torn_child", {"write", path_, std::to_string(target), std::to_string(kWide),
                              std::to_string(kWide), "a5:40", "5a:40"});
  ASSERT_EQ(writer.ReadLine(), "writing");
  const std::vector<uint8_t> first(kWideSize, 0xA5), second(kWideSize, 0x5A),
      file(kWideSize, 0);
  std::vector<RecordHandle> handles;
  for (uint32_t k = 0; k < 64; ++k) handles.push_back(k % 4 == 0 ? target : InB(1 + k % 30));
  std::vector<uint8_t> out(handles.size() * kWideSize);
  std::vector<uint8_t> body(kWideAt + kWideSize + 16);
  uint64_t torn = 0, mismatched = 0, failed = 0, changes = 0;
  uint64_t lastVersion = 0;
  for (int round = 0; round < 20000; ++round) {
    if (Kelvo_ReadFieldOfRecords(db_.get(), handles.data(), uint32_t(handles.size()), kWide,
                                 out.data(), kWideSize, nullptr) != handles.size()) {
      ++failed;
    }
    for (std::size_t i = 0; i < handles.size(); i += 4) {
      const std::vector<uint8_t> got(out.begin() + i * kWideSize,
                                     out.begin() + (i + 1) * kWideSize);
      torn += got != first && got != second && got != file;
    }
    uint32_t size = uint32_t(body.size());
    uint64_t version = 0;
    if (Kelvo_ReadRecordSnapshot(db_.get(), target, body.data(), &size, &version) != 1) {
      ++failed;
      continue;
    }
    const std::vector<uint8_t> wide(body.begin() + kWideAt, body.begin() + kWideAt + kWideSize);
    const std::vector<uint8_t>& expected = version == 0 ? file : version % 2 ? first : second;
    mismatched += wide != expected;
    changes += version != lastVersion;
    lastVersion = version;
  }
  writer.Send("stop\n");
  EXPECT_EQ(writer.ReadLine().compare(0, 6, "wrote "), 0);
  EXPECT_TRUE(writer.Finish());
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(torn, 0u) << "a batch read gave a mix of two writes";
  EXPECT_EQ(mismatched, 0u) << "a snapshot's bytes are not those of its version";
  EXPECT_GT(changes, 0u) << "the writer was never seen";
}

}  // namespace
}  // namespace kelvo
