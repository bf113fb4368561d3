// Enumerating record names, classes and the records of each group, and the
// per-group handle lists handed to the caller's map.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/handle.h"
#include "frame/streams.h"
#include "kelvo/containers.h"
#include "kelvo/kelvo.h"
#include "support/file_bytes.h"
#include "support/map_walk.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using kelvo::LoadU32;
using kelvo::StoreU32;


using kelvo::testsupport::ReadBytes;
using kelvo::testsupport::TempDir;
using kelvo::testsupport::UniqueDatabaseName;
using kelvo::testsupport::WriteBytes;

// Where group g's (0-based) record count stands in a saved file: the group
// table's offset is at 45 in the header, a block's offset at 8 + 4 g in the
// table, the count at 33 in the block.
uint32_t RecordCountOffset(const Bytes& file, uint32_t g) {
  uint32_t table = LoadU32(file.data() + 45);
  return table + LoadU32(file.data() + table + 8 + 4 * g) + 33;
}

std::string Slot(const char* buffer, uint32_t i, uint32_t width = 33) {
  return std::string(buffer + width * i, width);
}

// A slot's expected bytes: the text, then zeros up to the slot's width.
std::string Padded(const std::string& text, uint32_t width = 33) {
  std::string s = text;
  s.resize(width, '\0');
  return s;
}

RecordHandle Handle(uint32_t record, uint32_t group) { return record << 16 | group; }

void* Key(int32_t id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }

// The map's contents as id -> handles, walking it as a caller would; every
// value must be an array.
std::map<intptr_t, std::vector<uint32_t>> Contents(const CMapPtrToPtr& map) {
  std::map<intptr_t, std::vector<uint32_t>> out;
  for (const auto& [key, value] : kelvo::testsupport::Associations(map)) {
    EXPECT_NE(value, nullptr);
    if (value == nullptr) continue;
    const CDWordArray* array = static_cast<const CDWordArray*>(value);
    std::vector<uint32_t> handles;
    for (std::size_t i = 0; i < array->GetSize(); ++i) handles.push_back(array->GetAt(i));
    EXPECT_TRUE(out.emplace(reinterpret_cast<intptr_t>(key), handles).second);
  }
  return out;
}

struct Info {
  int32_t id;
  const char* name;
};

class EnumerateTest : public ::testing::Test {
 protected:
  ~EnumerateTest() override {
    for (DBHandle& h : handles_) Kelvo_CloseDatabase(&h);
  }

  DBHandle Keep(DBHandle db) {
    if (db != nullptr) handles_.push_back(db);
    return db;
  }

  // A build-mode database with the record types the tests use: "Rec" has an
  // ID, a 33-byte name and a 16-byte class; "Bare" has no name field,
  // "Nameless" no class field.
  DBHandle NewBuild() {
    DBHandle db = Keep(Kelvo_CreateDatabase(UniqueDatabaseName("en").c_str()));
    EXPECT_NE(db, nullptr);
    Define(db, "Rec", {{1, 4}, {2, 33}, {6, 16}});
    Define(db, "Bare", {{1, 4}, {6, 16}});
    Define(db, "Nameless", {{1, 4}, {2, 33}});
    return db;
  }

  void Define(DBHandle db, const char* type, const std::vector<std::pair<uint32_t, uint32_t>>& fields) {
    for (const auto& f : fields) {
      EXPECT_EQ(Kelvo_CreateField(db, type, f.first, 100 + f.first, f.second), f.first);
    }
  }

  // Writes `length` bytes of `data` into a field with the type it declares.
  static int Put(DBHandle db, RecordHandle h, uint32_t field, const void* data, uint32_t length) {
    uint32_t type = 0, size = 0;
    Kelvo_ReadRecord(db, h, field, nullptr, &type, &size);
    return Kelvo_WriteRecord(db, h, field, data, type, length);
  }
  static int PutString(DBHandle db, RecordHandle h, uint32_t field, const std::string& s) {
    return Put(db, h, field, s.c_str(), static_cast<uint32_t>(s.size() + 1));
  }

  // A record named `name` (null: never named) of class `cls` (null: none
  // written).
  RecordHandle Add(DBHandle db, const char* type, const char* group, const char* name,
                   const char* cls = nullptr) {
    RecordHandle h = Kelvo_CreateRecord(db, type, group);
    EXPECT_NE(h, 0u) << type << " in " << group;
    if (name != nullptr) {
      EXPECT_EQ(PutString(db, h, 2, name), 1) << name;
    }
    if (cls != nullptr) {
      EXPECT_EQ(PutString(db, h, 6, cls), 1) << cls;
    }
    return h;
  }

  // Entries 1 ... count named `prefix`0 ..., written last first if `reverse`.
  void AddNumberedInfo(DBHandle db, uint32_t count, const std::string& prefix, bool reverse) {
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t i = reverse ? count - 1 - k : k;
      ASSERT_EQ(Kelvo_WriteGroupInfo(db, int32_t(i + 1), (prefix + std::to_string(i)).c_str(),
                                     "", 0),
                1);
    }
  }

  void AddInfo(DBHandle db, const std::vector<Info>& info) {
    for (const Info& i : info) {
      EXPECT_EQ(Kelvo_WriteGroupInfo(db, i.id, i.name, "", 0), 1) << i.name;
    }
  }

  // Groups A (Pump, Valve) and B (Fan), created interleaved so that group
  // order and creation order differ.
  DBHandle PumpsAndFan(const std::vector<Info>& info = {}) {
    DBHandle db = NewBuild();
    pump_ = Add(db, "Rec", "A", "Pump");
    fan_ = Add(db, "Rec", "B", "Fan");
    valve_ = Add(db, "Rec", "A", "Valve");
    AddInfo(db, info);
    return db;
  }

  std::string Save(DBHandle build, int expectedSave = 1) {
    std::string path = dir_ / ("file" + std::to_string(++files_));
    EXPECT_EQ(Kelvo_SaveDatabase(build, path.c_str()), expectedSave);
    return path;
  }

  // `expectedSave` is 0 for a database with records never named: the file
  // is still complete.
  DBHandle SaveAndOpen(DBHandle build, int expectedSave = 1,
                       const std::function<void(Bytes&)>& patch = nullptr) {
    std::string path = Save(build, expectedSave);
    if (patch) {
      Bytes file = ReadBytes(path);
      patch(file);
      WriteBytes(path, file);
    }
    DBHandle db = Keep(Kelvo_OpenDatabase(path.c_str()));
    EXPECT_NE(db, nullptr);
    return db;
  }

  TempDir dir_;
  int files_ = 0;
  std::vector<DBHandle> handles_;
  RecordHandle pump_ = 0, valve_ = 0, fan_ = 0;
};

const uint32_t kGuard = 16;

// The buffer protocol of the enumerations, for each size: the count and slot
// width always reported, the buffer cleared, `items` in it only when they
// all fit (and then 1), and nothing written past the size.
template <class Call>
void ExpectBufferProtocol(Call call, std::initializer_list<uint32_t> sizes, uint32_t count,
                          uint32_t itemSize, const std::string& items) {
  for (uint32_t size : sizes) {
    SCOPED_TRACE("bufferSize " + std::to_string(size));
    std::string buffer(size + kGuard, 'x');
    uint32_t gotCount = 0, gotItemSize = 0;
    int expected = size >= items.size() ? 1 : 0;
    EXPECT_EQ(call(&buffer[0], size, &gotCount, &gotItemSize), expected);
    EXPECT_EQ(gotCount, count);
    EXPECT_EQ(gotItemSize, itemSize);
    std::string cleared(size, '\0');
    if (expected) cleared.replace(0, items.size(), items);
    EXPECT_EQ(buffer.substr(0, size), cleared);
    EXPECT_EQ(buffer.substr(size), std::string(kGuard, 'x'));
  }
}

// ---- Kelvo_EnumRecordName ----------------------------------------------

TEST_F(EnumerateTest, EnumRecordNameListsRecordsInGroupOrderForEachBufferSize) {
  DBHandle db = SaveAndOpen(PumpsAndFan());
  ASSERT_NE(db, nullptr);
  ExpectBufferProtocol(
      [&](char* buffer, uint32_t size, uint32_t* count, uint32_t* itemSize) {
        return Kelvo_EnumRecordName(db, buffer, size, count, itemSize);
      },
      {0u, 32u, 98u, 99u, 140u}, 3, 33, Padded("Pump") + Padded("Valve") + Padded("Fan"));
}

TEST_F(EnumerateTest, EnumRecordNameRefusesNullArguments) {
  DBHandle db = SaveAndOpen(PumpsAndFan());
  ASSERT_NE(db, nullptr);
  char buffer[99];
  std::memset(buffer, 'x', sizeof buffer);
  uint32_t count = 77, itemSize = 77;
  EXPECT_EQ(Kelvo_EnumRecordName(db, nullptr, 99, &count, &itemSize), 0);
  EXPECT_EQ(Kelvo_EnumRecordName(nullptr, buffer, 99, &count, &itemSize), 0);
  EXPECT_EQ(Kelvo_EnumRecordName(db, buffer, 99, nullptr, &itemSize), 0);
  EXPECT_EQ(Kelvo_EnumRecordName(db, buffer, 99, &count, nullptr), 0);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(itemSize, 77u);
  EXPECT_EQ(std::string(buffer, 99), std::string(99, 'x'));
}

TEST_F(EnumerateTest, EnumRecordNameNeverWritesPastBufferWhenRecordsOutnumberNames) {
  DBHandle build = NewBuild();
  Add(build, "Rec", "A", "Pump");
  Add(build, "Bare", "A", nullptr);  // its type has no name field
  Add(build, "Rec", "A", "Valve");
  DBHandle db = SaveAndOpen(build, 0);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(Kelvo_GetRecordCount(db), 2u);

  // Room for the two names the index holds, not for the three records.
  std::string buffer(66 + kGuard, 'x');
  uint32_t count = 0, itemSize = 0;
  EXPECT_EQ(Kelvo_EnumRecordName(db, &buffer[0], 66, &count, &itemSize), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(itemSize, 33u);
  EXPECT_EQ(buffer, std::string(66, '\0') + std::string(kGuard, 'x'));

  // Retried with the count it was given: the unnamed record keeps an empty
  // slot and the records after it are still listed.
  buffer.assign(99, 'x');
  ASSERT_EQ(Kelvo_EnumRecordName(db, &buffer[0], 99, &count, &itemSize), 1);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(buffer, Padded("Pump") + Padded("") + Padded("Valve"));
}

// Another process may change a group's record count at any moment. The
// count that sized the buffer must be the count that fills it.
TEST_F(EnumerateTest, EnumRecordNameWritesPastBufferWhenARecordCountChangesMidCall) {
  DBHandle build = NewBuild();
  Add(build, "Rec", "A", "Pump");
  Add(build, "Rec", "B", "Valve");
  Add(build, "Rec", "B", nullptr);  // a name field never written
  DBHandle db = SaveAndOpen(build, 0);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(Kelvo_GetRecordCount(db), 2u);
  uint8_t* count = kelvo::FromHandle(db)->GroupBlock(1).data + 33;

  // The child shares the record area through the inherited mapping and
  // flips group B between one and two records.
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    volatile uint8_t* first = count;
    *first = 2;
    if (::write(started[1], "s", 1) != 1) ::_exit(1);
    for (long i = 0; i < 4000000000L; ++i) *first = (i & 1) ? 1 : 2;
    ::_exit(0);
  }
  char byte = 0;
  bool flipping = ::read(started[0], &byte, 1) == 1;
  ::close(started[0]);
  ::close(started[1]);
  if (!flipping) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    FAIL() << "the child did not start";
  }

  // Room for the two named records; the guard takes a whole third slot.
  const std::string guard(40, 'x');
  std::string buffer = std::string(66, 'x') + guard;
  bool overran = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!overran && std::chrono::steady_clock::now() < end) {
    uint32_t n = 0, itemSize = 0;
    Kelvo_EnumRecordName(db, &buffer[0], 66, &n, &itemSize);
    overran = buffer.compare(66, guard.size(), guard) != 0;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(overran) << "wrote past the 66 bytes it was given";
}

TEST_F(EnumerateTest, EnumRecordNameTakesNameFieldsThatFitASlot) {
  DBHandle build = NewBuild();
  Define(build, "Name16", {{2, 16}});
  Define(build, "Name40", {{2, 40}});
  Define(build, "Name32", {{2, 32}});
  Add(build, "Name16", "A", "Short");
  Add(build, "Name40", "A", "Wide");
  Add(build, "Name32", "A", std::string(31, 'm').c_str());
  DBHandle db = SaveAndOpen(build);
  ASSERT_NE(db, nullptr);

  char buffer[99];
  uint32_t count = 0, itemSize = 0;
  ASSERT_EQ(Kelvo_EnumRecordName(db, buffer, sizeof buffer, &count, &itemSize), 1);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Slot(buffer, 0), Padded("Short"));
  EXPECT_EQ(Slot(buffer, 1), Padded(""));  // 40 bytes do not fit a slot
  EXPECT_EQ(Slot(buffer, 2), Padded(std::string(31, 'm')));
}

TEST_F(EnumerateTest, NameFillingItsFieldFillsItsSlotOnly) {
  DBHandle db = SaveAndOpen(PumpsAndFan({{10, "A"}}));
  ASSERT_NE(db, nullptr);
  // Loaded-mode writes leave the name index alone, so the stored name can
  // be 33 bytes without a zero.
  const std::string full(33, 'Z');
  ASSERT_EQ(Put(db, pump_, 2, full.data(), 33), 1);

  std::string buffer(99 + kGuard, 'x');
  uint32_t count = 0, itemSize = 0;
  ASSERT_EQ(Kelvo_EnumRecordName(db, &buffer[0], 99, &count, &itemSize), 1);
  EXPECT_EQ(buffer.substr(0, 99), full + Padded("Valve") + Padded("Fan"));
  EXPECT_EQ(buffer.substr(99), std::string(kGuard, 'x'));

  // No record is indexed under that name.
  CMapPtrToPtr map;
  ASSERT_EQ(Kelvo_EnumRecordHandleByGroup(db, &map), 1);
  EXPECT_EQ(Contents(map), (std::map<intptr_t, std::vector<uint32_t>>{{10, {0, valve_}}}));
  Kelvo_EmptyRecordHandle(&map);
}

// ---- Kelvo_EnumRecordClass ---------------------------------------------

TEST_F(EnumerateTest, EnumRecordClassListsEachClassOnceForEachBufferSize) {
  DBHandle build = NewBuild();
  Add(build, "Rec", "A", "M1", "Motor");
  Add(build, "Rec", "A", "P1", "Pump");
  Add(build, "Rec", "B", "M2", "Motor");
  Add(build, "Rec", "B", "E1", "");
  Add(build, "Rec", "B", "U1");           // class never written
  Add(build, "Nameless", "B", "N1");      // type without a class field
  DBHandle db = SaveAndOpen(build);
  ASSERT_NE(db, nullptr);

  ExpectBufferProtocol(
      [&](char* buffer, uint32_t size, uint32_t* count, uint32_t* itemSize) {
        return Kelvo_EnumRecordClass(db, buffer, size, count, itemSize);
      },
      {0u, 11u, 12u, 30u}, 2, 6, Padded("Motor", 6) + Padded("Pump", 6));
}

TEST_F(EnumerateTest, EnumRecordClassWithoutAnyClassSucceedsEmpty) {
  DBHandle build = NewBuild();
  Add(build, "Rec", "A", "Pump", "");
  Add(build, "Rec", "A", "Valve");
  Add(build, "Nameless", "B", "Fan");
  DBHandle db = SaveAndOpen(build);
  ASSERT_NE(db, nullptr);

  char buffer[8];
  for (uint32_t size : {0u, 8u}) {
    std::memset(buffer, 'x', sizeof buffer);
    uint32_t count = 9, itemSize = 9;
    EXPECT_EQ(Kelvo_EnumRecordClass(db, buffer, size, &count, &itemSize), 1) << size;
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(itemSize, 0u);
    EXPECT_EQ(std::string(buffer, size), std::string(size, '\0'));
  }
}

// A null buffer counts as one of 0 bytes, whatever size comes with it; it
// must not reach memset either, even for 0 bytes (the sanitizer build
// aborts on that).
TEST_F(EnumerateTest, EnumRecordClassHandsNoNullBufferToMemset) {
  DBHandle none = NewBuild();
  Add(none, "Rec", "A", "Pump", "");
  DBHandle some = NewBuild();
  Add(some, "Rec", "A", "Pump", "Motor");
  struct Case {
    DBHandle build;
    int expected;
    uint32_t count, itemSize;
  } cases[] = {{none, 1, 0, 0}, {some, 0, 1, 6}};
  for (const Case& c : cases) {
    DBHandle db = SaveAndOpen(c.build);
    ASSERT_NE(db, nullptr);
    for (uint32_t size : {0u, 100u}) {
      SCOPED_TRACE("classes " + std::to_string(c.count) + ", size " + std::to_string(size));
      uint32_t count = 9, itemSize = 9;
      EXPECT_EQ(Kelvo_EnumRecordClass(db, nullptr, size, &count, &itemSize), c.expected);
      EXPECT_EQ(count, c.count);
      EXPECT_EQ(itemSize, c.itemSize);
    }
  }
}

TEST_F(EnumerateTest, ClassesComeInTheOrderFirstMetAndMatchExactly) {
  DBHandle build = NewBuild();
  const char* classes[] = {"Zeta", "Alpha", "alpha", "Zeta", "Mid", "Alpha"};
  int n = 0;
  for (const char* cls : classes) {
    Add(build, "Rec", n % 2 ? "B" : "A", ("R" + std::to_string(n)).c_str(), cls);
    ++n;
  }
  DBHandle db = SaveAndOpen(build);
  ASSERT_NE(db, nullptr);

  // Group A holds Zeta, alpha, Mid; group B holds Alpha, Zeta, Alpha.
  char buffer[64];
  uint32_t count = 0, itemSize = 0;
  ASSERT_EQ(Kelvo_EnumRecordClass(db, buffer, sizeof buffer, &count, &itemSize), 1);
  ASSERT_EQ(count, 4u);
  ASSERT_EQ(itemSize, 6u);
  EXPECT_EQ(std::string(buffer, 24),
            Padded("Zeta", 6) + Padded("alpha", 6) + Padded("Mid", 6) + Padded("Alpha", 6));
}

TEST_F(EnumerateTest, ClassFillingSixtyFourBytesIsHeldWhole) {
  DBHandle build = NewBuild();
  Define(build, "Class64", {{2, 33}, {6, 64}});
  Define(build, "Class80", {{2, 33}, {6, 80}});
  const std::string full(64, 'C');
  RecordHandle h = Add(build, "Class64", "A", "Full");
  ASSERT_EQ(Put(build, h, 6, full.data(), 64), 1);
  Add(build, "Class80", "A", "Big", "Big");  // wider than a class is read
  Add(build, "Class64", "A", "Short", "Motor");
  DBHandle db = SaveAndOpen(build);
  ASSERT_NE(db, nullptr);

  std::string buffer(130 + kGuard, 'x');
  uint32_t count = 0, itemSize = 0;
  ASSERT_EQ(Kelvo_EnumRecordClass(db, &buffer[0], 130, &count, &itemSize), 1);
  ASSERT_EQ(count, 2u);
  ASSERT_EQ(itemSize, 65u);
  EXPECT_EQ(buffer, full + '\0' + Padded("Motor", 65) + std::string(kGuard, 'x'));
}

// ---- Build mode --------------------------------------------------------

TEST_F(EnumerateTest, BuildModeListsFromTheBuildGroups) {
  DBHandle db = PumpsAndFan({{10, "A"}});
  PutString(db, fan_, 6, "Motor");

  char buffer[99];
  uint32_t count = 0, itemSize = 0;
  ASSERT_EQ(Kelvo_EnumRecordName(db, buffer, sizeof buffer, &count, &itemSize), 1);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::string(buffer, 99), Padded("Pump") + Padded("Valve") + Padded("Fan"));

  ASSERT_EQ(Kelvo_EnumRecordClass(db, buffer, sizeof buffer, &count, &itemSize), 1);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(itemSize, 6u);
  EXPECT_EQ(std::string(buffer, 6), Padded("Motor", 6));

  // The per-group functions serve loaded groups only.
  EXPECT_EQ(Kelvo_GetRecordCountOfGroup(db, "A"), 0u);
  count = itemSize = 77;
  EXPECT_EQ(Kelvo_EnumRecordNameOfGroup(db, "A", buffer, sizeof buffer, &count, &itemSize), 0);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(itemSize, 77u);

  int callerValue = 0;
  CMapPtrToPtr map;
  map[Key(10)] = &callerValue;
  EXPECT_EQ(Kelvo_EnumRecordHandleByGroup(db, &map), 1);
  EXPECT_TRUE(map.IsEmpty());
}

// ---- Kelvo_GetRecordCountOfGroup and Kelvo_EnumRecordNameOfGroup --------

TEST_F(EnumerateTest, RecordsOfOneGroupByExactName) {
  DBHandle db = SaveAndOpen(PumpsAndFan());
  ASSERT_NE(db, nullptr);
  const std::string k33(33, 'A');
  struct Case {
    const char* group;
    uint32_t count;
    std::string names;  // empty: no such group
  } cases[] = {
      {"A", 2, Padded("Pump") + Padded("Valve")},
      {"B", 1, Padded("Fan")},
      {"a", 0, ""},  // group names are compared exactly
      {"A ", 0, ""},
      {"", 0, ""},
      {"Missing", 0, ""},
      {k33.c_str(), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("group '") + c.group + "'");
    EXPECT_EQ(Kelvo_GetRecordCountOfGroup(db, c.group), c.count);

    std::string buffer(99 + kGuard, 'x');
    uint32_t count = 77, itemSize = 77;
    int found = c.names.empty() ? 0 : 1;
    EXPECT_EQ(Kelvo_EnumRecordNameOfGroup(db, c.group, &buffer[0], 99, &count, &itemSize),
              found);
    EXPECT_EQ(count, found ? c.count : 77u);
    EXPECT_EQ(itemSize, found ? 33u : 77u);
    EXPECT_EQ(buffer, Padded(c.names, 99) + std::string(kGuard, 'x'));
  }
}

TEST_F(EnumerateTest, EnumRecordNameOfGroupBufferSizes) {
  DBHandle db = SaveAndOpen(PumpsAndFan());
  ASSERT_NE(db, nullptr);
  ExpectBufferProtocol(
      [&](char* buffer, uint32_t size, uint32_t* count, uint32_t* itemSize) {
        return Kelvo_EnumRecordNameOfGroup(db, "A", buffer, size, count, itemSize);
      },
      {0u, 65u, 66u}, 2, 33, Padded("Pump") + Padded("Valve"));

  char buffer[66];
  std::memset(buffer, 'x', sizeof buffer);
  uint32_t count = 77, itemSize = 77;
  EXPECT_EQ(Kelvo_EnumRecordNameOfGroup(db, "A", nullptr, 66, &count, &itemSize), 0);
  EXPECT_EQ(Kelvo_EnumRecordNameOfGroup(db, nullptr, buffer, 66, &count, &itemSize), 0);
  EXPECT_EQ(Kelvo_EnumRecordNameOfGroup(nullptr, "A", buffer, 66, &count, &itemSize), 0);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(itemSize, 77u);
  EXPECT_EQ(std::string(buffer, 66), std::string(66, 'x'));
  EXPECT_EQ(Kelvo_GetRecordCountOfGroup(db, nullptr), 0u);
  EXPECT_EQ(Kelvo_GetRecordCountOfGroup(nullptr, "A"), 0u);
}

TEST_F(EnumerateTest, StoredRecordCountIsBoundedByTheGroupsRecords) {
  struct Case {
    uint32_t stored;
    uint32_t expected;
  } cases[] = {{0, 0}, {1000, 1}, {0xFFFFFFFFu, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("group B's stored record count " + std::to_string(c.stored));
    DBHandle db = SaveAndOpen(PumpsAndFan({{10, "A"}, {20, "B"}}), 1, [&](Bytes& file) {
      StoreU32(file.data() + RecordCountOffset(file, 1), c.stored);
    });
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(Kelvo_GetRecordCountOfGroup(db, "B"), c.expected);

    std::string buffer(99 + kGuard, 'x');
    uint32_t count = 0, itemSize = 0;
    EXPECT_EQ(Kelvo_EnumRecordNameOfGroup(db, "B", &buffer[0], 99, &count, &itemSize), 1);
    EXPECT_EQ(count, c.expected);
    EXPECT_EQ(itemSize, 33u);
    EXPECT_EQ(buffer.substr(0, 33), Padded(c.expected ? "Fan" : ""));

    EXPECT_EQ(Kelvo_EnumRecordName(db, &buffer[0], 99, &count, &itemSize), 1);
    EXPECT_EQ(count, 2 + c.expected);
    EXPECT_EQ(buffer.substr(99), std::string(kGuard, 'x'));

    CMapPtrToPtr map;
    ASSERT_EQ(Kelvo_EnumRecordHandleByGroup(db, &map), 1);
    std::vector<uint32_t> fan;
    if (c.expected) fan.push_back(fan_);
    EXPECT_EQ(Contents(map),
              (std::map<intptr_t, std::vector<uint32_t>>{{10, {pump_, valve_}}, {20, fan}}));
    Kelvo_EmptyRecordHandle(&map);
  }
}

// ---- Kelvo_EnumRecordHandleByGroup and Kelvo_EmptyRecordHandle -----------

TEST_F(EnumerateTest, HandleListsForEveryGroupInfoEntry) {
  DBHandle build = PumpsAndFan({{10, "A"}, {20, "B"}, {30, "C"}, {-5, "a"}});
  Add(build, "Rec", "D", "Drain");  // a group without an entry
  DBHandle db = SaveAndOpen(build);
  ASSERT_NE(db, nullptr);

  // Whatever the map held before is dropped, not destroyed.
  int callerValue = 0;
  CMapPtrToPtr map;
  map[Key(10)] = &callerValue;
  map[Key(99)] = nullptr;
  ASSERT_EQ(Kelvo_EnumRecordHandleByGroup(db, &map), 1);
  EXPECT_EQ(Contents(map), (std::map<intptr_t, std::vector<uint32_t>>{
                               {10, {pump_, valve_}}, {20, {fan_}}, {30, {}}, {-5, {}}}));
  EXPECT_EQ(pump_, Handle(1, 1));
  EXPECT_EQ(valve_, Handle(2, 1));
  EXPECT_EQ(fan_, Handle(1, 2));

  // A negative id is widened with its sign, as a caller would make the key.
  void* value = nullptr;
  EXPECT_TRUE(map.Lookup(Key(-5), value));

  // Filled again, the map holds one fresh set of arrays.
  ASSERT_EQ(Kelvo_EmptyRecordHandle(&map), 1);
  ASSERT_EQ(Kelvo_EnumRecordHandleByGroup(db, &map), 1);
  EXPECT_EQ(map.GetCount(), 4u);

  EXPECT_EQ(Kelvo_EmptyRecordHandle(&map), 1);
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_EQ(Kelvo_EmptyRecordHandle(&map), 0);
}

TEST_F(EnumerateTest, HandleListsComeFromTheNameIndex) {
  DBHandle build = PumpsAndFan({{10, "A"}});
  RecordHandle drain = Add(build, "Rec", "A", "Drain");
  DBHandle db = SaveAndOpen(build);
  ASSERT_NE(db, nullptr);
  // Loaded-mode writes leave the index as saved: Valve's record now bears a
  // name the index gives to Pump's (ignoring case), Drain's one it lacks.
  ASSERT_EQ(PutString(db, valve_, 2, "PUMP"), 1);
  ASSERT_EQ(PutString(db, drain, 2, "Gone"), 1);

  CMapPtrToPtr map;
  ASSERT_EQ(Kelvo_EnumRecordHandleByGroup(db, &map), 1);
  EXPECT_EQ(Contents(map),
            (std::map<intptr_t, std::vector<uint32_t>>{{10, {pump_, pump_, 0}}}));
  Kelvo_EmptyRecordHandle(&map);
}

TEST_F(EnumerateTest, EnumRecordHandleByGroupDestroysTheArrayItDisplaces) {
  // With an entry of id 0 first, every name's id comes back as 0: B's array
  // takes the place of A's under one key.
  DBHandle db = SaveAndOpen(PumpsAndFan({{0, "A"}, {20, "B"}}));
  ASSERT_NE(db, nullptr);
  CMapPtrToPtr map;
  ASSERT_EQ(Kelvo_EnumRecordHandleByGroup(db, &map), 1);
  EXPECT_EQ(Contents(map), (std::map<intptr_t, std::vector<uint32_t>>{{0, {fan_}}}));
  EXPECT_EQ(Kelvo_EmptyRecordHandle(&map), 1);
}

// Kelvo_EnumRecordHandleByGroup as the per-name exports compose it: each
// entry's group found by a walk over every group, its key by a walk over
// every entry.
std::map<intptr_t, std::vector<uint32_t>> ByPerNameCalls(DBHandle db) {
  std::map<intptr_t, std::vector<uint32_t>> out;
  uint32_t n = Kelvo_GetGroupCount(db), count = 0, width = 0;
  std::vector<char> names(33 * n + 1);
  EXPECT_EQ(Kelvo_EnumGroupName(db, names.data(), 33 * n, &count, &width), 1);
  for (uint32_t i = 0; i < n; ++i) {
    const char* name = names.data() + 33 * i;
    uint32_t m = Kelvo_GetRecordCountOfGroup(db, name);
    std::vector<char> slots(33 * m + 1);
    std::vector<uint32_t> handles;
    if (Kelvo_EnumRecordNameOfGroup(db, name, slots.data(), 33 * m, &count, &width)) {
      for (uint32_t j = 0; j < count; ++j) {
        std::string record(slots.data() + 33 * j, 33);
        handles.push_back(Kelvo_GetRecordHandle(db, record.c_str(), 0));
      }
    }
    out[Kelvo_GetGroupID(db, name)] = handles;
  }
  return out;
}

// Where a saved file's group information entry i and group block g begin.
uint32_t GroupInfoEntryOffset(const Bytes& file, uint32_t i) {
  return LoadU32(file.data() + file.size() - 8) + 8 + 76 * i;
}
uint32_t GroupNameOffset(const Bytes& file, uint32_t g) { return RecordCountOffset(file, g) - 33; }

void PutName(Bytes& file, uint32_t at, const std::string& field) {
  std::memset(file.data() + at, 0, 33);
  std::memcpy(file.data() + at, field.data(), field.size());
}

// Names shared by two groups or two entries, a name field with bytes after
// its zero, entries behind one of id 0: the lists come out as the per-name
// calls give them, the first group of a name winning and a later entry's
// array displacing an earlier one's under the same key.
TEST_F(EnumerateTest, HandleListsAgreeWithPerNameLookupsOnDuplicateNames) {
  DBHandle build = NewBuild();
  const RecordHandle a1 = Add(build, "Rec", "A", "A1");
  const RecordHandle b1 = Add(build, "Rec", "B", "B1");
  const RecordHandle b2 = Add(build, "Rec", "B", "B2");
  Add(build, "Rec", "C", "C1");
  Add(build, "Rec", "D", "D1");
  AddInfo(build, {{40, "D"}, {30, "C"}, {20, "B"}, {10, "A"}, {50, "X"}, {60, "Y"},
                  {0, "Z"}, {70, "E"}, {80, "Q"}});
  DBHandle db = SaveAndOpen(build, 1, [](Bytes& file) {
    PutName(file, GroupNameOffset(file, 0), std::string("A\0zz", 4));  // still "A"
    PutName(file, GroupNameOffset(file, 2), "B");                     // a second B
    PutName(file, GroupInfoEntryOffset(file, 0), std::string("D\0junk", 7));
    PutName(file, GroupInfoEntryOffset(file, 4), "B");  // a second entry B
    PutName(file, GroupInfoEntryOffset(file, 5), "C");  // C, which no group bears now
    PutName(file, GroupInfoEntryOffset(file, 8), "A");  // A again, behind id 0
  });
  ASSERT_NE(db, nullptr);
  CMapPtrToPtr map;
  ASSERT_EQ(Kelvo_EnumRecordHandleByGroup(db, &map), 1);
  const auto lists = Contents(map);
  EXPECT_EQ(lists, ByPerNameCalls(db));
  EXPECT_EQ(lists, (std::map<intptr_t, std::vector<uint32_t>>{
                       {0, {}}, {10, {a1}}, {20, {b1, b2}}, {30, {}}}))
      << "D's list lands under id 0, where Z's and E's empty ones displace it";
  Kelvo_EmptyRecordHandle(&map);
}

// Many one-record groups whose entries name them in reverse order.
TEST_F(EnumerateTest, HandleListsOfManyGroupsNamedInReverse) {
  const uint32_t kGroups = 2000;
  DBHandle build = NewBuild();
  std::map<intptr_t, std::vector<uint32_t>> expected;
  for (uint32_t g = 0; g < kGroups; ++g) {
    const std::string name = "g" + std::to_string(g);
    expected[g + 1] = {Add(build, "Rec", name.c_str(), ("r" + name).c_str())};
  }
  AddNumberedInfo(build, kGroups, "g", true);
  DBHandle db = SaveAndOpen(build);
  ASSERT_NE(db, nullptr);
  CMapPtrToPtr map;
  ASSERT_EQ(Kelvo_EnumRecordHandleByGroup(db, &map), 1);
  const auto lists = Contents(map);
  EXPECT_EQ(lists, expected);
  EXPECT_EQ(lists, ByPerNameCalls(db));
  Kelvo_EmptyRecordHandle(&map);
}

TEST_F(EnumerateTest, HashTableIsSizedFromTheEntryCount) {
  struct Case {
    uint32_t entries;
    uint32_t callerSize;  // 0: the map's default
    uint32_t expected;
  } cases[] = {
      {78, 0, 17}, {79, 0, 18}, {100, 0, 23}, {78, 50, 50}, {79, 50, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries, caller's size " +
                 std::to_string(c.callerSize));
    DBHandle build = NewBuild();
    AddNumberedInfo(build, c.entries, "G", false);
    DBHandle db = SaveAndOpen(build);
    ASSERT_NE(db, nullptr);
    CMapPtrToPtr map;
    if (c.callerSize) map.InitHashTable(c.callerSize);
    ASSERT_EQ(Kelvo_EnumRecordHandleByGroup(db, &map), 1);
    EXPECT_EQ(map.GetHashTableSize(), c.expected);
    EXPECT_EQ(map.GetCount(), c.entries);
    EXPECT_EQ(Kelvo_EmptyRecordHandle(&map), 1);
  }
}

TEST_F(EnumerateTest, EnumRecordHandleByGroupWithNullArguments) {
  EXPECT_EQ(Kelvo_EnumRecordHandleByGroup(nullptr, nullptr), 0);
  DBHandle db = SaveAndOpen(PumpsAndFan({{10, "A"}}));
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Kelvo_EnumRecordHandleByGroup(db, nullptr), 0);

  // A null database still empties the map; the caller keeps its values.
  CDWordArray* own = new CDWordArray;
  CMapPtrToPtr map;
  map[Key(10)] = own;
  EXPECT_EQ(Kelvo_EnumRecordHandleByGroup(nullptr, &map), 0);
  EXPECT_TRUE(map.IsEmpty());
  delete own;
}

TEST_F(EnumerateTest, EmptyRecordHandleDestroysArraysAndSkipsNullValues) {
  EXPECT_EQ(Kelvo_EmptyRecordHandle(nullptr), 0);
  CMapPtrToPtr map;
  EXPECT_EQ(Kelvo_EmptyRecordHandle(&map), 0);

  CDWordArray* array = new CDWordArray;
  array->SetAtGrow(3, 7);
  map[Key(1)] = array;
  map[Key(2)] = nullptr;
  EXPECT_EQ(Kelvo_EmptyRecordHandle(&map), 1);
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_EQ(map.GetStartPosition(), nullptr);
}

// ---- A database without groups -----------------------------------------

TEST_F(EnumerateTest, DatabaseWhoseGroupsCannotBePlacedEnumeratesNothing) {
  DBHandle build = PumpsAndFan({{10, "A"}});
  PutString(build, pump_, 6, "Motor");
  std::string path = Save(build);
  DBHandle first = Keep(Kelvo_OpenDatabase(path.c_str()));
  ASSERT_NE(first, nullptr);
  // The record area's header no longer names this build's layout, so a
  // second open attaches to no groups.
  uint8_t* area = static_cast<uint8_t*>(kelvo::FromHandle(first)->m_pRecordArea);
  StoreU32(area + 8, LoadU32(area + 8) + 1);
  DBHandle db = Keep(Kelvo_OpenDatabase(path.c_str()));
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(kelvo::FromHandle(db)->GroupCount(), 0u);

  char buffer[99];
  uint32_t count = 0, itemSize = 0;
  EXPECT_EQ(Kelvo_EnumRecordName(db, buffer, sizeof buffer, &count, &itemSize), 1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Kelvo_EnumRecordClass(db, buffer, sizeof buffer, &count, &itemSize), 1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Kelvo_GetRecordCountOfGroup(db, "A"), 0u);
  EXPECT_EQ(Kelvo_EnumRecordNameOfGroup(db, "A", buffer, sizeof buffer, &count, &itemSize), 0);

  CMapPtrToPtr map;
  ASSERT_EQ(Kelvo_EnumRecordHandleByGroup(db, &map), 1);
  EXPECT_EQ(Contents(map), (std::map<intptr_t, std::vector<uint32_t>>{{10, {}}}));
  Kelvo_EmptyRecordHandle(&map);
}

}  // namespace
