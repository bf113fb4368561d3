// What readers of a record get while a writer works on it, through the
// calls that read many records at once, and what a write that had to wait
// for another keeps: batch field reads give whole values of fields of 8
// bytes or less at every alignment; batch version reads give versions that
// never go back, each with the write time of that very version, across the
// wrap of the 32-bit write count; a write that waited for the record
// carries a time from after it got it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/record_guard.h"  // the write hook
#include "kelvo/kelvo.h"
#include "support/child_io.h"
#include "support/named_records.h"
#include "support/owned_db.h"
#include "support/sequence_word.h"
#include "support/temp_dir.h"
#include "support/wait_rounds.h"  // SpinUntil

namespace kelvo {
namespace {

using testsupport::OwnedDb;
using testsupport::Refusals;
using testsupport::TempDir;

using Clock = std::chrono::steady_clock;

// A call refused only after the library's longest wait for a held record
// (a second) is what a busy machine can make of any call, keeping a writer
// off the processor that long; one refused sooner is a fault.
const std::chrono::milliseconds kLongestWait(1000);

// Type Flip (support/named_records.h): 1 ID, 2 name[16], then the flipped
// fields, each followed by a one-byte spacer so that fields of one width
// lie at every alignment whatever the record's own: one of 1 byte, two of
// 2, four of 4 and eight of 8 (9 bytes apart: offsets k mod 8 for k =
// 0..7). Group G of kRecords records.
const uint32_t kType = 9;
const uint32_t kRecords = 8;
struct Flipped {
  uint32_t field, width;
};

std::vector<Flipped> FlippedFields() {
  std::vector<Flipped> fields;
  uint32_t id = 10;
  for (uint32_t width : {1u, 2u, 4u, 8u}) {
    for (uint32_t k = 0; k < width; ++k) {
      fields.push_back({id, width});
      id += 2;  // the spacer between
    }
  }
  return fields;
}

RecordHandle InG(uint32_t r) { return (r << 16) | 1; }

class ContendedRecordThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_ / "flip.kelvo";
    std::vector<testsupport::FieldSpec> fields;
    for (const Flipped& f : FlippedFields()) {
      fields.push_back({f.field, kType, f.width});
      fields.push_back({f.field + 1, kType, 1});
    }
    ASSERT_TRUE(testsupport::SaveNamedRecords(path_, "flip", "Flip", fields, kRecords));
    db_.Reset(Kelvo_OpenDatabase(path_.c_str()));
    ASSERT_TRUE(db_);
  }

  // The handles a batch reads: the written record at every other place.
  static std::vector<RecordHandle> Batch(RecordHandle written) {
    std::vector<RecordHandle> handles;
    for (uint32_t i = 0; i < 64; ++i) handles.push_back(i % 2 ? InG(2 + i / 2 % (kRecords - 1)) : written);
    return handles;
  }

  TempDir dir_;
  std::string path_;
  OwnedDb db_;
};

std::string Hex(const uint8_t* bytes, uint32_t n) {
  std::ostringstream out;
  for (uint32_t i = 0; i < n; ++i) out << std::hex << std::setw(2) << std::setfill('0') << int(bytes[i]);
  return out.str();
}

// ---- Batch reads of small fields -------------------------------------------------

// A writer flips the fields of record 1 between all zero and all ones, one
// field at a time for 30 ms each (by the clock, which both sides read);
// readers in two threads read that field of it, among other records, in
// batches: every value is one of the two, whole.
TEST_F(ContendedRecordThreadTest, BatchReadsGiveSmallFieldsWholeAtEveryAlignment) {
  const std::vector<Flipped> fields = FlippedFields();
  const RecordHandle target = InG(1);
  const std::vector<RecordHandle> handles = Batch(target);
  const auto kPhase = std::chrono::milliseconds(30);
  const Clock::time_point start = Clock::now(), until = start + kPhase * int(fields.size());
  auto current = [&]() -> const Flipped& {
    return fields[std::size_t((Clock::now() - start) / kPhase) % fields.size()];
  };
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> flips{0};
  Refusals refusedWrites(kLongestWait);
  std::thread writer([&] {
    const uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, zeros[8] = {};
    std::vector<bool> set(40, false);
    while (!stop.load()) {
      const Flipped& f = current();
      for (int i = 0; i < 64; ++i) {
        set[f.field] = !set[f.field];
        refusedWrites.Start();
        if (Kelvo_WriteRecord(db_.get(), target, f.field, set[f.field] ? ones : zeros, kType,
                              f.width) != 1) {
          refusedWrites.Count();
        }
      }
      flips += 64;
    }
  });
  struct Seen {
    uint64_t batches = 0, values = 0, torn = 0;
    Refusals refused{kLongestWait};
    uint64_t tornOfWidth[9] = {};
    std::string firstTorn;
  } seen[2];
  std::vector<std::thread> readers;
  for (Seen& s : seen) {
    readers.emplace_back([&, pSeen = &s] {
      Seen& s = *pSeen;
      std::vector<uint8_t> out(handles.size() * 8);
      std::vector<uint32_t> sizes(handles.size());
      while (Clock::now() < until) {
        const Flipped& f = current();
        ++s.batches;
        s.refused.Start();
        if (Kelvo_ReadFieldOfRecords(db_.get(), handles.data(), uint32_t(handles.size()), f.field,
                                     out.data(), 8, sizes.data()) != handles.size()) {
          s.refused.Count();
          continue;
        }
        for (std::size_t i = 0; i < handles.size(); i += 2) {
          const uint8_t* v = out.data() + i * 8;
          const bool zero = std::all_of(v, v + f.width, [](uint8_t b) { return b == 0; });
          const bool ones = std::all_of(v, v + f.width, [](uint8_t b) { return b == 0xFF; });
          ++s.values;
          if (sizes[i] != f.width || (!zero && !ones)) {
            ++s.tornOfWidth[f.width];
            if (s.torn++ == 0) {
              s.firstTorn = "field " + std::to_string(f.field) + " of " +
                            std::to_string(f.width) + " bytes: " + Hex(v, f.width);
            }
          }
        }
      }
    });
  }
  for (std::thread& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(refusedWrites.early, 0u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.refused.early, 0u);
    EXPECT_EQ(s.torn, 0u) << "of " << s.values << " values read (of fields of 1, 2, 4, 8 bytes: "
                          << s.tornOfWidth[1] << ", " << s.tornOfWidth[2] << ", "
                          << s.tornOfWidth[4] << ", " << s.tornOfWidth[8] << "), first "
                          << s.firstTorn;
  }
  EXPECT_GT(flips.load(), 0u);
  std::cout << flips.load() << " flips, " << seen[0].values + seen[1].values
            << " values read\n";
}

// ---- Batch reads of versions across the wrap ------------------------------------------

struct VersionTime {
  uint64_t version, time;
  bool operator<(const VersionTime& o) const { return version < o.version; }
};

// A record's count starts 8 writes short of the 32-bit wrap, and each time
// it has passed it by 5 writes the writer moves it there again (under its
// own hold of the record, as a writer would), so that the wrap comes every
// 13 writes. The writer logs each version with its write time as a single
// read gives it; readers in two threads read the version and time of the
// record, among others, in batches. Every version read is one the record
// had, never less than one read before it, and with that version's time.
//
// The sequence word holds the same value again 13 writes later, where the
// real count takes 2^32 writes to come back: after the wrap and after each
// move the writer waits until every reader has made a whole batch call
// since, so that no read sees the word leave a value and come back to it
// (and takes two moments for one): between two such waits the word takes
// each value once.
TEST_F(ContendedRecordThreadTest, BatchVersionReadsNeverGoBackAndPairEachVersionWithItsTime) {
  const RecordHandle target = InG(1);
  const uint32_t kField = 10, kWidth = 1;
  std::string why;
  uint64_t* seq = testsupport::FindSequenceWord(db_.get(), target, kField, kType, kWidth, &why);
  ASSERT_NE(seq, nullptr) << why;
  const uint64_t kNearWrap = 0xFFFFFFF8;
  auto version = [&] {
    VersionTime vt{0, 0};
    EXPECT_EQ(Kelvo_GetRecordVersion(db_.get(), target, &vt.version, &vt.time), 1);
    return vt;
  };
  // Moves the count to kNearWrap, taking the record as a writer does.
  auto moveNearWrap = [&] {
    for (;;) {
      uint64_t seen = __atomic_load_n(seq, __ATOMIC_RELAXED);
      if ((seen & 0xFFFFFFFF) != 0) {
        std::this_thread::yield();  // held by a reader that took it for one copy
        continue;
      }
      if (__atomic_compare_exchange_n(seq, &seen, kNearWrap << 32, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_RELAXED)) {
        return;
      }
    }
  };

  // Alone first: the version is where the word says, and steps by one
  // through the wrap.
  const uint64_t high = version().version >> 32;
  moveNearWrap();
  ASSERT_EQ(version().version, high << 32 | kNearWrap) << "the word found is not the record's";
  uint8_t byte = 0;
  for (uint64_t n = 1; n <= 10; ++n) {
    ASSERT_EQ(Kelvo_WriteRecord(db_.get(), target, kField, &byte, kType, kWidth), 1);
    ASSERT_EQ(version().version, (high << 32) + kNearWrap + n);
  }

  std::vector<VersionTime> log;
  log.push_back(version());
  std::atomic<bool> done{false};
  Refusals refusedWrites(kLongestWait);
  std::atomic<uint64_t> batches[2];
  for (std::atomic<uint64_t>& b : batches) b = 0;
  const auto until = Clock::now() + std::chrono::milliseconds(400);
  const int64_t giveUp = testsupport::SteadyNs() + int64_t(20) * 1000000000;
  auto readersCameBy = [&] {
    const uint64_t seen[2] = {batches[0].load(), batches[1].load()};
    // One batch may have begun before; the next begins after.
    return testsupport::SpinUntil([&] { return batches[0].load() >= seen[0] + 2; }, giveUp) &&
           testsupport::SpinUntil([&] { return batches[1].load() >= seen[1] + 2; }, giveUp);
  };
  std::thread writer([&] {
    for (uint64_t n = 0; Clock::now() < until && n < 2000000; ++n) {
      byte = uint8_t(n);
      refusedWrites.Start();
      if (Kelvo_WriteRecord(db_.get(), target, kField, &byte, kType, kWidth) != 1) {
        refusedWrites.Count();
      }
      log.push_back(version());
      if ((log.back().version & 0xFFFFFFFF) == 0 && !readersCameBy()) break;
      if ((log.back().version & 0xFFFFFFFF) == 5) {
        const uint64_t time = log.back().time;
        moveNearWrap();
        log.push_back({(log.back().version & ~uint64_t(0xFFFFFFFF)) | kNearWrap, time});
        if (!readersCameBy()) break;
      }
    }
    done = true;
  });
  struct Seen {
    uint64_t reads = 0, back = 0;
    Refusals refused{kLongestWait};
    std::string firstBack;
    std::vector<VersionTime> pairs;  // each change of version seen
  } seen[2];
  std::vector<std::thread> readers;
  const std::vector<RecordHandle> handles = Batch(target);
  for (int k = 0; k < 2; ++k) {
    readers.emplace_back([&, k] {
      Seen& s = seen[k];
      std::vector<uint64_t> versions(handles.size()), times(handles.size());
      VersionTime last{0, 0};
      while (!done.load()) {
        s.refused.Start();
        const uint32_t read = Kelvo_GetRecordVersions(
            db_.get(), handles.data(), uint32_t(handles.size()), versions.data(), times.data());
        ++batches[k];
        if (read != handles.size()) {
          s.refused.Count();
          continue;
        }
        for (std::size_t i = 0; i < handles.size(); i += 2) {
          ++s.reads;
          const VersionTime now{versions[i], times[i]};
          if (now.version < last.version && s.back++ == 0) {
            std::ostringstream text;
            text << std::hex << "0x" << last.version << " then 0x" << now.version;
            s.firstBack = text.str();
          }
          if (now.version != last.version || now.time != last.time) s.pairs.push_back(now);
          last = now;
        }
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(refusedWrites.early, 0u);
  uint64_t wraps = 0;
  for (std::size_t i = 1; i < log.size(); ++i) wraps += (log[i].version >> 32) != (log[i - 1].version >> 32);
  EXPECT_GT(wraps, 0u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.refused.early, 0u);
    EXPECT_EQ(s.back, 0u) << "a version read went back: " << s.firstBack;
    uint64_t unreal = 0;
    std::string firstUnreal;
    for (const VersionTime& p : s.pairs) {
      const auto at = std::lower_bound(log.begin(), log.end(), p);
      const bool real = at != log.end() && at->version == p.version && at->time == p.time;
      if (!real && unreal++ == 0) {
        std::ostringstream text;
        text << std::hex << "version 0x" << p.version << std::dec << " with time " << p.time
             << (at != log.end() && at->version == p.version
                     ? ", which is " + std::to_string(at->time)
                     : std::string(", a version the record never had"));
        firstUnreal = text.str();
      }
    }
    EXPECT_EQ(unreal, 0u) << "of " << s.pairs.size() << " pairs read, first " << firstUnreal;
  }
  std::cout << log.size() << " versions, " << wraps << " wraps, " << seen[0].reads + seen[1].reads
            << " versions read\n";
}

// ---- A write that waited -------------------------------------------------------------

// Holds the first write of the holding thread inside its write, after it
// took the record, until released.
std::atomic<int> g_holding{0};  // 1 while held, 2 once released
thread_local bool t_holder = false;

void HoldInsideTheWrite(int step) {
  if (step != 1 || !t_holder) return;
  g_holding = 1;
  while (g_holding.load() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int64_t RealNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A writer holds the record for 200 ms while a second write waits for it:
// the second write's time comes from after it got the record, not from
// when it began waiting (the clock a write reads is coarse: a tick or two
// behind at most).
TEST_F(ContendedRecordThreadTest, WriteThatWaitedCarriesATimeFromAfterItGotTheRecord) {
  const RecordHandle target = InG(3);
  const uint32_t kField = 24;  // 8 bytes
  const int64_t kCoarseLag = 20 * 1000000;
  guard::test::SetWriteHook(HoldInsideTheWrite);
  g_holding = 0;
  const uint64_t first = 1, second = 2;
  std::atomic<bool> held{true};
  std::thread holder([&] {
    t_holder = true;
    held = Kelvo_WriteRecord(db_.get(), target, kField, &first, kType, 8) == 1;
  });
  while (g_holding.load() != 1 && held.load()) std::this_thread::yield();
  if (!held.load()) {
    holder.join();
    guard::test::SetWriteHook(nullptr);
    FAIL() << "the first write was refused";
  }
  std::atomic<int64_t> began{0};
  std::thread waiter([&] {
    began = RealNs();
    EXPECT_EQ(Kelvo_WriteRecord(db_.get(), target, kField, &second, kType, 8), 1);
  });
  while (began.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t released = RealNs();
  g_holding = 2;
  holder.join();
  waiter.join();
  guard::test::SetWriteHook(nullptr);
  EXPECT_TRUE(held.load());

  uint64_t version = 0, time = 0, value = 0;
  uint32_t size = 8;
  ASSERT_EQ(Kelvo_GetRecordVersion(db_.get(), target, &version, &time), 1);
  ASSERT_EQ(Kelvo_ReadRecord(db_.get(), target, kField, &value, nullptr, &size), 1);
  EXPECT_EQ(version, 2u);
  EXPECT_EQ(value, second) << "the waiting write came last";
  EXPECT_GE(int64_t(time), released - kCoarseLag)
      << "the write's time is " << (released - int64_t(time)) / 1000000
      << " ms before the record was free; it began waiting "
      << (released - began.load()) / 1000000 << " ms before";
}

}  // namespace
}  // namespace kelvo
