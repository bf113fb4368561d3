// Database handles: a closed, forged or never returned value reaches no
// database, also when its slot and its object's address have been reused.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core_fixture.h"
#include "frame/module.h"
#include "kelvo/containers.h"

namespace kelvo {
namespace coretest {
namespace {

// Puts closed and forged database handles through the C interface and checks that they get the
// same answers as a null handle. Calls() wraps the exports as functions from a handle to text, so
// one loop can run a handle value through them. StaleHandleTest supplies live databases and stale
// handles to their slots, and compares State() before and after to show that nothing changed. The
// later tests fill the handle table and reuse slots from several threads. A handle carries its
// slot in the low bits and a generation above them, and the forged values are built from these
// parts.
uintptr_t Bits(DBHandle h) { return reinterpret_cast<uintptr_t>(h); }
DBHandle FromBits(uintptr_t v) { return reinterpret_cast<DBHandle>(v); }
uint32_t SlotOf(DBHandle h) {
  return static_cast<uint32_t>(Bits(h) & (CHandleTable::kSlots - 1));
}

// Every export that takes a database, run with one handle value; the
// result and everything written through its out-arguments, as text.
struct Call {
  const char* name;
  std::function<std::string(DBHandle)> run;
};

// The length is passed on, so bytes after a terminating zero are in the text too and a stray write
// there is not missed.
std::string Text(const char* bytes, std::size_t n) { return Hex(std::string(bytes, n)); }

// The low half is the group and the high half the record, both counted from 1: the first record of
// the first group, which is the one MakeBuild creates.
const RecordHandle kFirst = 0x00010001;

// The names, IDs and sizes used here match what MakeBuild stores (record "Item" with ID 7, group
// "Shelf" with ID 10). Keep the two in step: a call that wrongly reached a live database should
// find something there and so answer differently from a refused one.
std::vector<Call> Calls(const std::string& scratchPath) {
  auto enumerate = [](auto fn) {
    return [fn](DBHandle db) {
      char buffer[200];
      // The buffer and both counters start with known values and are printed whole, so a refused
      // call that writes to one of them shows up as well as one that returns the wrong code.
      std::memset(buffer, 'x', sizeof buffer);
      uint32_t count = 9, width = 9;
      int rc = fn(db, buffer, sizeof buffer, &count, &width);
      return std::to_string(rc) + " " + std::to_string(count) + " " + std::to_string(width) +
             " " + Text(buffer, sizeof buffer);
    };
  };
  // A call that fills a name buffer of `size` bytes.
  auto named = [](uint32_t size, auto fn) {
    // The size and the function are captured by value because the returned lambda outlives this
    // one's parameters.
    return [size, fn](DBHandle db) {
      std::string name(size, 'x');
      int rc = fn(db, &name[0], size);
      return std::to_string(rc) + " " + Hex(name);
    };
  };
  return {
      {"CreateField",
       [](DBHandle db) { return std::to_string(Kelvo_CreateField(db, "Item", 9, 9, 4)); }},
      {"CreateRecord",
       [](DBHandle db) { return std::to_string(Kelvo_CreateRecord(db, "Item", "New")); }},
      {"WriteRecord",
       [](DBHandle db) {
         uint32_t v = 0xDEAD;
         return std::to_string(Kelvo_WriteRecord(db, kFirst, 3, &v, 3, 4));
       }},
      {"ReadRecord",
       [](DBHandle db) {
         // The size goes in as the room available in v and comes back as the field's size. The 5
         // and 6 differ from the stored value and type, so a read that succeeds can be told from
         // one that left them alone.
         uint32_t v = 5, type = 6, size = 4;
         int rc = Kelvo_ReadRecord(db, kFirst, 3, &v, &type, &size);
         return std::to_string(rc) + " " + std::to_string(v) + " " + std::to_string(type) +
                " " + std::to_string(size);
       }},
      {"WriteGroupInfo",
       [](DBHandle db) { return std::to_string(Kelvo_WriteGroupInfo(db, 77, "New", "t", 1)); }},
      {"ReadGroupInfo",
       [](DBHandle db) {
         int32_t id = 10, data = 3;
         char name[33] = "Shelf", text[33] = "x";
         int rc = Kelvo_ReadGroupInfo(db, &id, name, 33, text, 33, &data);
         return std::to_string(rc) + " " + std::to_string(id) + " " + std::to_string(data) +
                " " + Text(name, 33) + " " + Text(text, 33);
       }},
      {"GetRecordHandle",
       [](DBHandle db) { return std::to_string(Kelvo_GetRecordHandle(db, "Item", 7)); }},
      {"GetRecordCount", [](DBHandle db) { return std::to_string(Kelvo_GetRecordCount(db)); }},
      {"GetRecordID", [](DBHandle db) { return std::to_string(Kelvo_GetRecordID(db, "Item")); }},
      {"GetRecordName", named(40, [](DBHandle db, char* name, uint32_t size) {
         return Kelvo_GetRecordName(db, 7, name, size);
       })},
      {"EnumRecordName", enumerate(Kelvo_EnumRecordName)},
      {"EnumRecordClass", enumerate(Kelvo_EnumRecordClass)},
      {"GetGroupCount", [](DBHandle db) { return std::to_string(Kelvo_GetGroupCount(db)); }},
      {"GetGroupID", [](DBHandle db) { return std::to_string(Kelvo_GetGroupID(db, "Shelf")); }},
      {"GetGroupName", named(33, [](DBHandle db, char* name, uint32_t size) {
         return Kelvo_GetGroupName(db, 10, name, size);
       })},
      {"EnumGroupName", enumerate(Kelvo_EnumGroupName)},
      {"GetRecordCountOfGroup",
       [](DBHandle db) { return std::to_string(Kelvo_GetRecordCountOfGroup(db, "Shelf")); }},
      {"EnumRecordNameOfGroup",
       enumerate([](DBHandle db, char* b, uint32_t n, uint32_t* c, uint32_t* w) {
         return Kelvo_EnumRecordNameOfGroup(db, "Shelf", b, n, c, w);
       })},
      {"EnumRecordHandleByGroup",
       [](DBHandle db) {
         CMapPtrToPtr map;
         // With one entry put in beforehand, the count printed below tells a map that the call
         // emptied from one it did not touch.
         map.SetAt(reinterpret_cast<void*>(1), nullptr);
         int rc = Kelvo_EnumRecordHandleByGroup(db, &map);
         std::string out = std::to_string(rc) + " " + std::to_string(map.GetCount());
         Kelvo_EmptyRecordHandle(&map);
         return out;
       }},
      {"SaveDatabase",
       [scratchPath](DBHandle db) {
         // The path is captured by value since callers pass a temporary string, which is gone by
         // the time the call is run.
         return std::to_string(Kelvo_SaveDatabase(db, scratchPath.c_str()));
       }},
  };
}

// Two live databases, one in each mode, and for each a handle of a closed
// database whose slot it took over: a build-mode database and a loaded one,
// both of one file.
class StaleHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.File("stale.kelvo");
    build_.Reset(MakeBuild());
    ASSERT_TRUE(build_);
    ASSERT_EQ(Kelvo_SaveDatabase(build_.get(), path_.c_str()), 1);
    loaded_.Reset(Kelvo_OpenDatabase(path_.c_str()));
    ASSERT_TRUE(loaded_);

    // Closing and at once making another of the same kind reuses the slot,
    // and with most allocators the object's address too.
    staleBuild_ = build_.get();
    const void* buildObject = build_.object();
    build_.Reset();
    build_.Reset(MakeBuild());
    ASSERT_TRUE(build_);
    staleLoaded_ = loaded_.get();
    const void* loadedObject = loaded_.object();
    loaded_.Reset();
    loaded_.Reset(Kelvo_OpenDatabase(path_.c_str()));
    ASSERT_TRUE(loaded_);
    // Without this the "slot reused" cases could pass merely because the old slot is empty. With a
    // live database in the same slot, only the generation can tell the two handles apart. Reuse of
    // the object's address is up to the allocator, so that is just noted below.
    ASSERT_EQ(SlotOf(staleBuild_), SlotOf(build_.get()));
    ASSERT_EQ(SlotOf(staleLoaded_), SlotOf(loaded_.get()));
    if (buildObject != build_.object() || loadedObject != loaded_.object()) {
      std::printf("note: the allocator did not reuse an object's address\n");
    }
  }

  DBHandle MakeBuild() {
    DBHandle db = Kelvo_CreateDatabase(UniqueName("stale").c_str());
    // These are EXPECT checks because a fatal ASSERT returns without a value, which a function
    // returning a handle does not allow.
    EXPECT_EQ(Kelvo_CreateField(db, "Item", 1, 1, 4), 1u);
    EXPECT_EQ(Kelvo_CreateField(db, "Item", 2, 2, 16), 2u);
    EXPECT_EQ(Kelvo_CreateField(db, "Item", 3, 3, 4), 3u);
    const RecordHandle h = Kelvo_CreateRecord(db, "Item", "Shelf");
    const uint32_t id = 7, value = 0x1234;
    EXPECT_EQ(Kelvo_WriteRecord(db, h, 1, &id, 1, 4), 1);
    EXPECT_EQ(WriteString(db, h, 2, 2, "Item"), 1);
    EXPECT_EQ(Kelvo_WriteRecord(db, h, 3, &value, 3, 4), 1);
    EXPECT_EQ(Kelvo_WriteGroupInfo(db, 10, "Shelf", "text", 1), 1);
    return db;
  }

  // What the live databases hold, to show that no call reached them.
  std::string State() {
    std::string out;
    for (DBHandle db : {build_.get(), loaded_.get()}) {
      for (const Call& c : Calls(dir_.File("probe.kelvo"))) {
        // Just calls that read are picked, since running the others on a live database would
        // itself change the state being compared.
        if (std::string(c.name) == "ReadRecord" || std::string(c.name) == "GetRecordCount" ||
            std::string(c.name) == "EnumRecordName" || std::string(c.name) == "GetGroupCount" ||
            std::string(c.name) == "EnumGroupName") {
          // The parentheses make the right side a std::string first; c.name + ": " would try to
          // add two pointers.
          out += c.name + (": " + c.run(db)) + "\n";
        }
      }
      // The internal counts catch a change that the calls above do not report, such as a new field
      // type or more group text.
      const CRecordDatabase& d = *FromHandle(db);
      out += "types " + std::to_string(d.TypeCount()) + " groups " +
             std::to_string(d.GroupCount()) + " info " +
             std::to_string(d.m_groupInfoStream.GetLength()) + " names " +
             std::to_string(d.m_nameIndex.GetCount()) + "\n";
    }
    return out;
  }

  // Declared first and therefore destroyed last, so the directory object outlives the databases
  // opened from its files.
  TempDir dir_;
  std::string path_;
  OwnedDb build_, loaded_;
  DBHandle staleBuild_ = nullptr, staleLoaded_ = nullptr;
};

TEST_F(StaleHandleTest, EveryCallTreatsABadHandleAsNull) {
  const uintptr_t live = Bits(build_.get());
  // The cast comes before the complement so that the mask has the full width of a handle.
  // Complementing a narrower constant first could clear the upper half of the generation.
  const uintptr_t liveGeneration = live & ~uintptr_t(CHandleTable::kSlots - 1);
  // One step of the generation. Adding it, or twice it, to a live handle leaves the slot bits as
  // they are, so those forged values point at an occupied slot with the wrong generation.
  const uintptr_t generation = uintptr_t(1) << CHandleTable::kSlotBits;
  int local = 0;
  const struct {
    const char* label;
    DBHandle value;
  } bad[] = {
      {"closed build, slot reused", staleBuild_},
      {"closed loaded, slot reused", staleLoaded_},
      {"address of a local", reinterpret_cast<DBHandle>(&local)},
      {"one", FromBits(1)},
      {"all ones", FromBits(~uintptr_t(0))},
      {"live slot, even generation", FromBits(live + generation)},
      {"live slot, a later generation", FromBits(live + 2 * generation)},
      {"slot never handed out", FromBits(liveGeneration | (CHandleTable::kSlots - 1))},
  };
  const std::string before = State();
  const std::vector<Call> calls = Calls(dir_.File("scratch.kelvo"));
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    // The null handle's answer is the yardstick, which spares the test a list of failure values
    // for each export.
    const std::string refused = c.run(nullptr);
    for (const auto& b : bad) {
      // Fatal on purpose: if the value did resolve to a database, the calls below would go on to
      // write into it.
      ASSERT_EQ(FromHandle(b.value), nullptr) << b.label;
      EXPECT_EQ(c.run(b.value), refused) << b.label;
    }
  }
  EXPECT_EQ(State(), before);
  // SaveDatabase ran with null and with each bad value, and none of those runs may have created
  // its target.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("scratch.kelvo")));
  // The live handles still work.
  for (const Call& c : calls) {
    if (std::string(c.name) == "ReadRecord") {
      // Return code 1, then 0x1234 in decimal, type 3 and size 4, as MakeBuild wrote them.
      EXPECT_EQ(c.run(build_.get()), "1 4660 3 4");
      EXPECT_EQ(c.run(loaded_.get()), "1 4660 3 4");
    }
  }
}

TEST_F(StaleHandleTest, ClosingAStaleCopyClosesNothing) {
  for (DBHandle stale : {staleBuild_, staleLoaded_}) {
    DBHandle copy = stale;
    EXPECT_EQ(Kelvo_CloseDatabase(&copy), 0);
    // A refused close must also leave the caller's variable as it was.
    EXPECT_EQ(copy, stale);
  }
  EXPECT_NE(FromHandle(build_.get()), nullptr);
  EXPECT_NE(FromHandle(loaded_.get()), nullptr);
  // The file still counts as shared because loaded_ has it open; closing the new database through
  // the old handle would show here.
  EXPECT_EQ(Kelvo_IsSharedDatabase(path_.c_str()), 1);
}

TEST_F(StaleHandleTest, AHandleNeverMatchesAgainAcrossManyReuses) {
  std::vector<DBHandle> seen = {staleBuild_, build_.get()};
  for (int i = 0; i < 200; ++i) {
    DBHandle db = Kelvo_CreateDatabase("again");
    ASSERT_NE(db, nullptr);
    // Compares with all earlier handles, not just the last, so a generation that came round again
    // within these 200 reuses would be caught.
    for (DBHandle old : seen) ASSERT_NE(db, old);
    // Stored before the close, which is given the variable's address.
    seen.push_back(db);
    ASSERT_EQ(Kelvo_CloseDatabase(&db), 1);
  }
  // Starts at 2 because the first two entries come from the fixture, and the second of them is
  // still open.
  for (std::size_t i = 2; i < seen.size(); ++i) EXPECT_EQ(FromHandle(seen[i]), nullptr);
  EXPECT_NE(FromHandle(build_.get()), nullptr);
}

// Every slot of the handle table taken: the next database, made or opened,
// is refused with 0 and leaves nothing behind, the others keep their own
// records, and closing one makes room for exactly one.
TEST(HandleTableTest, TheDatabaseAfterTheLastSlotIsRefusedAndTheOthersKeepWorking) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("full.kelvo");
  // A database whose record named "r" has the ID `id`; null when it fails.
  auto make = [](const std::string& name, uint32_t id) {
    DBHandle db = Kelvo_CreateDatabase(name.c_str());
    RecordHandle r = 0;
    // The chain stops at the first failure, so r is set before it is written to. On failure db is
    // returned after the close, so the null result relies on the close clearing the variable it is
    // given.
    if (Kelvo_CreateField(db, "T", 1, 1, 4) != 1 || Kelvo_CreateField(db, "T", 2, 2, 8) != 2 ||
        (r = Kelvo_CreateRecord(db, "T", "G")) == 0 ||
        Kelvo_WriteRecord(db, r, 1, &id, 1, 4) != 1 || WriteString(db, r, 2, 2, "r") != 1) {
      Kelvo_CloseDatabase(&db);
    }
    return db;
  };
  {
    // The inner scope closes this database before the taken slots are counted, and leaves just its
    // file for the opens below.
    OwnedDb saved(make(UniqueName("full"), 7));
    ASSERT_TRUE(saved);
    ASSERT_EQ(Kelvo_SaveDatabase(saved.get(), path.c_str()), 1);
  }
  // Slots held by databases still open in this process (the whole suite
  // may run in one process).
  const std::size_t taken = Module().m_openDatabases.size();
  ASSERT_LT(taken, CHandleTable::kSlots);
  // A deque does not move its elements when it grows at the end, so the owners stay where they
  // were built.
  std::deque<OwnedDb> dbs;
  std::unordered_set<DBHandle> handles;
  while (taken + dbs.size() < CHandleTable::kSlots) {
    // The ID is worked out before the element is added: the first database gets 1, and dbs[i] gets
    // i + 1, which the loop below checks to show that no handle leads to another's record.
    dbs.emplace_back(make("full", uint32_t(dbs.size() + 1)));
    ASSERT_TRUE(dbs.back()) << "database " << dbs.size();
    handles.insert(dbs.back().get());
  }
  ASSERT_EQ(handles.size(), dbs.size()) << "a handle given out twice";

  EXPECT_EQ(Kelvo_CreateDatabase("one-more"), nullptr);
  EXPECT_EQ(Kelvo_OpenDatabase(path.c_str()), nullptr);
  EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 0) << "the refused open left its record area";
  for (std::size_t i = 0; i < dbs.size(); ++i) {
    ASSERT_EQ(Kelvo_GetRecordID(dbs[i].get(), "r"), i + 1) << "database " << i;
  }

  // One from the middle is closed, so the free slot is not simply the last one given out. The open
  // takes it, and the refusal at the end shows that no second slot came free.
  dbs[dbs.size() / 2].Reset();
  OwnedDb opened(Kelvo_OpenDatabase(path.c_str()));
  ASSERT_TRUE(opened) << "a closed database's slot is free again";
  EXPECT_EQ(Kelvo_GetRecordID(opened.get(), "r"), 7u);
  EXPECT_EQ(Kelvo_CreateDatabase("one-more"), nullptr);
}

// While other threads create and close databases (reusing slots all the
// time), stale handles keep getting 0 and a live one keeps its values.
TEST(HandleThreadTest, LookupsStayRightWhileOtherThreadsCreateAndClose) {
  OwnedDb live(Kelvo_CreateDatabase("live"));
  ASSERT_EQ(Kelvo_CreateField(live.get(), "Item", 3, 3, 4), 3u);
  const RecordHandle h = Kelvo_CreateRecord(live.get(), "Item", "G");
  const uint32_t value = 0xC0FFEE;
  ASSERT_EQ(Kelvo_WriteRecord(live.get(), h, 3, &value, 3, 4), 1);
  std::vector<DBHandle> stale;
  for (int i = 0; i < 16; ++i) {
    DBHandle db = Kelvo_CreateDatabase("stale");
    // The value is kept before the close, and later rounds and the threads below are free to reuse
    // its slot.
    stale.push_back(db);
    Kelvo_CloseDatabase(&db);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> churnFailures{0};
  std::atomic<int> churned{0};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&] {
      std::vector<DBHandle> mine;
      while (!stop.load()) {
        // Each thread holds eight databases at a time, so the four together keep up to 32 slots
        // changing hands.
        for (int i = 0; i < 8; ++i) mine.push_back(Kelvo_CreateDatabase("churn"));
        for (DBHandle& db : mine) {
          if (Kelvo_CreateField(db, "T", 1, 1, 4) != 1 || Kelvo_CloseDatabase(&db) != 1) {
            ++churnFailures;
          }
        }
        mine.clear();
        // Counted after the whole batch, so it stands for finished rounds of creating and closing.
        ++churned;
      }
    });
  }
  // Failures are counted, not asserted, inside the loop: a fatal assertion would return while the
  // threads are still joinable, and destroying them then ends the process.
  int wrong = 0;
  // Until the other threads have gone round many times.
  for (int round = 0; round < 20000 || churned.load() < 400; ++round) {
    // Set afresh each round because the reads write to all three, and size is also an input.
    uint32_t got = 0, type = 0, size = 4;
    if (Kelvo_ReadRecord(live.get(), h, 3, &got, &type, &size) != 1 || got != value) ++wrong;
    // Cycles through the 16 stale handles; round 17, for example, takes index 1.
    DBHandle s = stale[round % stale.size()];
    if (Kelvo_ReadRecord(s, h, 3, &got, &type, &size) != 0) ++wrong;
    if (Kelvo_CreateField(s, "T", 1, 1, 4) != 0) ++wrong;
  }
  // Must come before the joins, since the threads run until they see it.
  stop = true;
  for (std::thread& t : churn) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(churnFailures.load(), 0);
}

}  // namespace
}  // namespace coretest
}  // namespace kelvo
