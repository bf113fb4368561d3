// Many threads on one freshly opened database: every read-side call and
// field writes at once, each result checked against what one thread saw
// before. Built with KELVO_SANITIZE=thread these runs must give no report.
//
// KELVO_THREAD_ROUNDS sets the number of fresh opens (default 20).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/containers.h"
#include "kelvo/kelvo.h"
#include "support/owned_db.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace {

using testsupport::OwnedDb;
using testsupport::TempDir;
using testsupport::UniqueDatabaseName;

// The split of records among writers rests on 1200 being a multiple of 8: with any other ratio the
// wrap at the end of the record list would hand one thread's records to another.
const uint32_t kThreads = 8;
const uint32_t kRecords = 1200;  // enough names for the lookup hash table
const uint32_t kGroups = 3;
// Field numbers, which SetUp also uses as type codes. Reading kProxy is expected to report as its
// type the 16-bit number stored in kProxySource.
const uint32_t kValue = 3, kWide = 4, kClass = 6, kProxy = 7, kProxySource = 8;
const uint32_t kWideSize = 33;
// Indexed by field number less one, so field 4 is kSizes[3], 33 bytes.
const uint32_t kSizes[] = {4, 24, 4, kWideSize, 1, 16, 4, 2};  // of fields 1 to 8

std::string NameOf(uint32_t k) { return "Rec" + std::to_string(k); }
// Record k falls into group k % 3: records 1, 4 and 7 share "Grp1". As 1200 is a multiple of 3,
// each group gets exactly 400 records.
std::string GroupOf(uint32_t k) { return "Grp" + std::to_string(k % kGroups); }

int Rounds() {
  // The variable is read anew at each test of the round loop. atoi gives 0 for text that does not
  // begin with a number, and then no round runs.
  const char* text = std::getenv("KELVO_THREAD_ROUNDS");
  return text ? std::atoi(text) : 20;
}

// What the enumerations give, taken by one thread.
struct Expected {
  // Whole output buffers, including the zeros behind the last entry, so that two enumerations can
  // be compared with a plain ==.
  std::vector<char> names, classes, groupNames;
  uint32_t nameCount = 0, classCount = 0, classWidth = 0, groupCount = 0;
  // One name buffer per group, in the order Grp0, Grp1, Grp2.
  std::vector<std::vector<char>> groupRecords;
};

class LoadedThreadTest : public ::testing::Test {
 protected:
  // Builds the database once per test and saves it. The tests then open the file themselves, so
  // what they race on is the state of a freshly opened database and not of one just filled.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_ / "threads.kelvo";
    OwnedDb db(Kelvo_CreateDatabase(UniqueDatabaseName("thr-").c_str()));
    ASSERT_TRUE(db);
    // Field k has type code k; field 5 puts the class off alignment.
    for (uint32_t k = 1; k <= 8; ++k) {
      ASSERT_EQ(Kelvo_CreateField(db.get(), "T", k, k, kSizes[k - 1]), k);
    }
    for (uint32_t k = 0; k < kRecords; ++k) {
      RecordHandle h = Kelvo_CreateRecord(db.get(), "T", GroupOf(k).c_str());
      ASSERT_NE(h, 0u);
      // Pushed in creation order, so handles_[k] belongs to the record with name Rec<k> and ID
      // 1000 + k. The lookups in the threads are checked against this.
      handles_.push_back(h);
      uint32_t id = 1000 + k, value = k;
      // Every k is below 1200 and so fits 16 bits without loss.
      uint16_t source = uint16_t(k);
      // Five classes in turn, C0 to C4, which is the class count the baseline must show.
      std::string name = NameOf(k), cls = "C" + std::to_string(k % 5);
      ASSERT_EQ(Kelvo_WriteRecord(db.get(), h, 1, &id, 1, 4), 1);
      // The size counts the terminating zero: "Rec1199" is written as 8 bytes.
      ASSERT_EQ(Kelvo_WriteRecord(db.get(), h, 2, name.c_str(), 2, uint32_t(name.size() + 1)), 1);
      ASSERT_EQ(Kelvo_WriteRecord(db.get(), h, kValue, &value, 3, 4), 1);
      ASSERT_EQ(Kelvo_WriteRecord(db.get(), h, kClass, cls.c_str(), 6, uint32_t(cls.size() + 1)), 1);
      ASSERT_EQ(Kelvo_WriteRecord(db.get(), h, kProxySource, &source, 8, 2), 1);
    }
    // Group IDs start at 1 while the names start at Grp0. The data is 0, 10 and 20.
    for (uint32_t g = 0; g < kGroups; ++g) {
      ASSERT_EQ(Kelvo_WriteGroupInfo(db.get(), int32_t(g + 1), GroupOf(g).c_str(), "text",
                                     int32_t(g * 10)),
                1);
    }
    ASSERT_EQ(Kelvo_SaveDatabase(db.get(), path_.c_str()), 1);
  }

  // Fills e from one pass of the enumerations and stops at the first that fails, leaving e half
  // filled. It touches nothing but db and e, so the threads can call it at once, each with an
  // Expected of its own.
  static bool Enumerate(DBHandle db, Expected* e) {
    uint32_t count = 0, width = 0;
    // Zeroed before the call, since bytes the library leaves alone take part in the later
    // comparison.
    e->names.assign(33 * kRecords, 0);
    if (!Kelvo_EnumRecordName(db, e->names.data(), uint32_t(e->names.size()), &count, &width)) {
      return false;
    }
    // count and width are reused by the next call, so each result has to be copied out before it.
    e->nameCount = count;
    e->classes.assign(64 * 16, 0);
    if (!Kelvo_EnumRecordClass(db, e->classes.data(), uint32_t(e->classes.size()), &count,
                               &width)) {
      return false;
    }
    e->classCount = count;
    e->classWidth = width;
    e->groupNames.assign(33 * kGroups, 0);
    if (!Kelvo_EnumGroupName(db, e->groupNames.data(), uint32_t(e->groupNames.size()), &count,
                             &width)) {
      return false;
    }
    e->groupCount = count;
    e->groupRecords.clear();
    for (uint32_t g = 0; g < kGroups; ++g) {
      // Sized for every record although a group holds a third of them; the unused rest stays zero
      // in the baseline and in the threads' copies alike.
      std::vector<char> names(33 * kRecords, 0);
      if (!Kelvo_EnumRecordNameOfGroup(db, GroupOf(g).c_str(), names.data(),
                                       uint32_t(names.size()), &count, &width)) {
        return false;
      }
      e->groupRecords.push_back(names);
    }
    return true;
  }

  TempDir dir_;
  std::string path_;
  // Taken while the database was being created, then used on databases opened from the file: the
  // tests rely on a record keeping its handle through save and open.
  std::vector<RecordHandle> handles_;
};

// Every read-side call from eight threads at once, with field writes to
// records of their own and to one record they all share.
TEST_F(LoadedThreadTest, EveryReadSideCallAndWritesFromEightThreads) {
  for (int round = 0; round < Rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Opened anew in each round, so that whatever is built on first use is raced for again instead
    // of being ready from the round before.
    OwnedDb db(Kelvo_OpenDatabase(path_.c_str()));
    ASSERT_TRUE(db);
    const DBHandle d = db.get();
    // Threads count failures here instead of asserting. Relaxed increments are enough because the
    // total is read after the joins.
    std::atomic<uint32_t> errors{0};
    // Holds the threads back until all eight exist, so that their first lookups overlap. The
    // release store pairs with the acquire load in the wait loop.
    std::atomic<bool> go{false};
    auto check = [&](bool ok) {
      if (!ok) errors.fetch_add(1, std::memory_order_relaxed);
    };
    // Record 7 is also among thread 7's own records. The two uses do not clash: own records get
    // field 3, the shared one field 4.
    const RecordHandle shared = handles_[7];
    Expected baseline;
    // Taken before any thread starts, so this is the undisturbed answer.
    ASSERT_TRUE(Enumerate(d, &baseline));
    ASSERT_EQ(baseline.nameCount, kRecords);
    ASSERT_EQ(baseline.classCount, 5u);
    ASSERT_EQ(baseline.groupCount, kGroups);
    auto body = [&](uint32_t t) {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      // Lookups first, so that the name table is built while others search.
      for (uint32_t i = 0; i < kRecords; ++i) {
        // 7 has no common factor with 1200, so each thread visits every record once, in an order
        // with its own start: thread 1 goes 131, 138, 145 and so on.
        const uint32_t k = (i * 7 + t * 131) % kRecords;
        std::string name = NameOf(k);
        name[0] = 'r';  // letter case does not count
        check(Kelvo_GetRecordHandle(d, name.c_str(), 0) == handles_[k]);
        check(Kelvo_GetRecordHandle(d, nullptr, 1000 + k) == handles_[k]);
        check(Kelvo_GetRecordID(d, name.c_str()) == 1000 + k);
        char back[33];
        check(Kelvo_GetRecordName(d, 1000 + k, back, sizeof back) == 1 && NameOf(k) == back);
        uint32_t type = 0, size = 4, proxy = 0;
        // Field 7 itself was not written in SetUp. What counts is the type, which must be the
        // number in field 8: for record 300, type 300.
        check(Kelvo_ReadRecord(d, handles_[k], kProxy, &proxy, &type, &size) == 1 &&
              type == (k & 0xFFFF));
      }
      check(Kelvo_GetRecordCount(d) == kRecords);
      Expected e;
      check(Enumerate(d, &e));
      // Other threads may already be in their write loop here. They change fields 3 and 4, which
      // hold neither names nor classes, so the baseline still applies.
      check(e.names == baseline.names && e.classes == baseline.classes &&
            e.groupNames == baseline.groupNames && e.groupRecords == baseline.groupRecords);
      for (uint32_t g = 0; g < kGroups; ++g) {
        check(Kelvo_GetRecordCountOfGroup(d, GroupOf(g).c_str()) == kRecords / kGroups);
        check(Kelvo_GetGroupID(d, GroupOf(g).c_str()) == int32_t(g + 1));
        char name[33] = {}, text[33] = {};
        check(Kelvo_GetGroupName(d, int32_t(g + 1), name, sizeof name) == 1 &&
              GroupOf(g) == name);
        // data starts at -1 so that the 0 expected for the first group cannot come from a call
        // that wrote nothing.
        int32_t id = int32_t(g + 1), data = -1;
        std::strcpy(name, "");
        check(Kelvo_ReadGroupInfo(d, &id, name, sizeof name, text, sizeof text, &data) == 1 &&
              data == int32_t(g * 10));
      }
      check(Kelvo_GetGroupCount(d) == kGroups);
      // Groups, the type and its fields by number.
      for (uint32_t g = 0; g < kGroups; ++g) {
        char name[33];
        check(Kelvo_GetGroupNumber(d, GroupOf(g).c_str()) == g + 1);
        check(Kelvo_GetGroupNameOf(d, g + 1, name, sizeof name) == 1 && GroupOf(g) == name);
      }
      char typeName[33];
      check(Kelvo_GetTypeCount(d) == 1 && Kelvo_GetMaxFieldID(d, 1) == 8 &&
            Kelvo_GetTypeName(d, 1, typeName, sizeof typeName) == 1 &&
            std::strcmp(typeName, "T") == 0);
      for (uint32_t k = 1; k <= 8; ++k) {
        uint32_t code = 0, size = 0;
        check(Kelvo_GetFieldInfo(d, 1, k, &code, &size, nullptr) == 1 && code == k &&
              size == kSizes[k - 1]);
      }
      CMapPtrToPtr map;
      check(Kelvo_EnumRecordHandleByGroup(d, &map) == 1 && map.GetCount() == kGroups);
      Kelvo_EmptyRecordHandle(&map);

      // Writes: the thread's own records, read back at once, and the shared
      // record's wide field, which must always read as one thread's bytes.
      std::vector<uint8_t> mine(kWideSize, uint8_t(0x10 + t)), seen(kWideSize);
      for (uint32_t i = 0; i < 2000; ++i) {
        // Gives thread t the records whose index leaves remainder t when divided by 8: thread 2
        // takes 2, 10, 18, up to 1194, then 2 again. No other thread writes field 3 there, so the
        // read back must match exactly.
        const RecordHandle h = handles_[(t + kThreads * i) % kRecords];
        // Thread in the top byte, pass in the rest: thread 2 at pass 5 writes 0x02000005. A value
        // from another thread or an earlier pass would differ.
        const uint32_t value = t << 24 | i;
        uint32_t back = 0, size = 4;
        check(Kelvo_WriteRecord(d, h, kValue, &value, 3, 4) == 1);
        check(Kelvo_ReadRecord(d, h, kValue, &back, nullptr, &size) == 1 && back == value);
        check(Kelvo_WriteRecord(d, shared, kWide, mine.data(), 4, kWideSize) == 1);
        size = kWideSize;
        check(Kelvo_ReadRecord(d, shared, kWide, seen.data(), nullptr, &size) == 1);
        bool whole = true;
        for (uint8_t b : seen) whole = whole && b == seen[0];
        // The thread has just written the field itself, so the bytes from before the threads
        // started can no longer appear. The value must be one of 0x10 to 0x17.
        check(whole && seen[0] >= 0x10 && seen[0] < 0x10 + kThreads);
      }
    };
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
    go.store(true, std::memory_order_release);
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(errors.load(), 0u);
  }
}

// Writers fill fields of one record with one byte each while readers read
// them through bindings (in line where a field lies within one word, by
// call where not), by batch reads and by single reads: every read is one
// writer's bytes, never a mix.
TEST_F(LoadedThreadTest, BoundAndBatchReadsFromThreadsSeeWholeWrites) {
  OwnedDb db(Kelvo_OpenDatabase(path_.c_str()));
  ASSERT_TRUE(db);
  const DBHandle d = db.get();
  const RecordHandle shared = handles_[9];
  const uint32_t fields[] = {1, 3, 5, 7, 8, kWide};
  for (uint32_t f : fields) {
    // Makes every field uniform before the first read. The stored ID 1009, for one, has unequal
    // bytes and would count as a mix.
    const std::vector<uint8_t> zeros(kSizes[f - 1], 0);
    ASSERT_EQ(Kelvo_WriteRecord(d, shared, f, zeros.data(), f, kSizes[f - 1]), 1);
  }
  std::atomic<uint32_t> errors{0};
  std::atomic<bool> stop{false};
  // True when all n bytes are equal. A one-byte field passes trivially; for it the calls' results
  // are what is tested.
  auto whole = [](const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 1; i < n; ++i) {
      if (bytes[i] != bytes[0]) return false;
    }
    return true;
  };
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      // The readers normally end the writers through stop; the limit keeps them from running on
      // without end.
      for (uint32_t i = 0; !stop.load(std::memory_order_relaxed) && i < 200000; ++i) {
        for (uint32_t f : fields) {
          // Each writer has 64 values of its own: writer 0 uses 0 to 63, writer 1 64 to 127,
          // writer 2 128 to 191. Writer 2 at pass 70 writes 134.
          const std::vector<uint8_t> bytes(kSizes[f - 1], uint8_t(t * 64 + i % 64));
          if (Kelvo_WriteRecord(d, shared, f, bytes.data(), f, kSizes[f - 1]) != 1) ++errors;
        }
      }
    });
  }
  for (uint32_t t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      KelvoBinding bound[sizeof fields / sizeof fields[0]];
      for (std::size_t k = 0; k < sizeof fields / sizeof fields[0]; ++k) {
        if (!Kelvo_BindField(d, shared, fields[k], &bound[k])) ++errors;
      }
      // The same handle 24 times, so one batch call reads the field again and again while it
      // changes. The copies may differ from one another; each must be whole in itself.
      const std::vector<RecordHandle> batch(24, shared);
      std::vector<uint8_t> bytes(kWideSize), copies(24 * kWideSize);
      for (uint32_t i = 0; i < 20000; ++i) {
        for (std::size_t k = 0; k < sizeof fields / sizeof fields[0]; ++k) {
          const uint32_t n = kSizes[fields[k] - 1];
          if (!Kelvo_ReadBound(&bound[k], bytes.data()) || !whole(bytes.data(), n)) ++errors;
          // Passed by address as the buffer size, so it is set afresh for each read.
          uint32_t size = n;
          if (!Kelvo_ReadRecord(d, shared, fields[k], bytes.data(), nullptr, &size) ||
              !whole(bytes.data(), n)) {
            ++errors;
          }
          if (i % 16 != 0) continue;
          if (Kelvo_ReadFieldOfRecords(d, batch.data(), 24, fields[k], copies.data(), n,
                                       nullptr) != 24) {
            ++errors;
          }
          for (uint32_t c = 0; c < 24; ++c) {
            // The copies lie n bytes apart, not kWideSize, because n was the size passed to the
            // batch call.
            if (!whole(copies.data() + c * n, n)) ++errors;
          }
        }
      }
    });
  }
  // Threads 3 to 5 are the readers. They are joined first, so that the writers are told to stop
  // only when no reader needs them any more.
  for (std::size_t k = 3; k < threads.size(); ++k) threads[k].join();
  stop = true;
  for (std::size_t k = 0; k < 3; ++k) threads[k].join();
  EXPECT_EQ(errors.load(), 0u);
}

}  // namespace
}  // namespace kelvo
