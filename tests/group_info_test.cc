// The group information table: building it, saving it and reading the
// loaded table through the C interface.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/handle.h"
#include "frame/streams.h"
#include "kelvo/kelvo.h"
#include "support/file_bytes.h"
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

// Where a saved file's group information table starts: the first word of
// the 8-byte trailer.
uint32_t GroupInfoOffset(const Bytes& file) { return LoadU32(file.data() + file.size() - 8); }

// Neither string is limited here. EntryBytes copies them whole into 33-byte fields, so an expected
// entry may hold at most 32 characters in each if its closing zero is to remain.
struct Entry {
  int32_t id;
  std::string name;
  std::string text;
  int32_t data;
};

// One entry as it stands in the stream, the file and the loaded table:
// name[33] at 0, text[33] at 33, two reserved zero bytes, id at 68, data at
// 72, integers little-endian.
Bytes EntryBytes(const Entry& e) {
  // 33 + 33 + 2 + 4 + 4 bytes. The zero fill supplies the string terminators, the unused tail of
  // each field and the reserved bytes, so only the payload is copied in.
  Bytes b(76, 0);
  std::memcpy(b.data(), e.name.data(), e.name.size());
  std::memcpy(b.data() + 33, e.text.data(), e.text.size());
  StoreU32(b.data() + 68, static_cast<uint32_t>(e.id));
  StoreU32(b.data() + 72, static_cast<uint32_t>(e.data));
  return b;
}

// The table as it should stand: an 8-byte header of total size and entry count, then the entries.
// The total includes the header itself, so no entries give 8, one gives 84 and two give 160.
Bytes TableBytes(const std::vector<Entry>& entries) {
  Bytes b(8, 0);
  StoreU32(b.data(), static_cast<uint32_t>(8 + 76 * entries.size()));
  StoreU32(b.data() + 4, static_cast<uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    Bytes entry = EntryBytes(e);
    b.insert(b.end(), entry.begin(), entry.end());
  }
  return b;
}

// Reaches behind the C interface to the stream that build mode writes into. The result is a copy,
// so a snapshot taken before a write stays valid for comparison after it.
Bytes StreamBytes(DBHandle db) {
  const kelvo::CMemFile& s = kelvo::FromHandle(db)->m_groupInfoStream;
  return Bytes(s.data(), s.data() + s.GetLength());
}

// Stops at the first zero byte, so checks on what lies behind the terminator build their strings
// with an explicit length instead.
std::string Str(const char* buffer) { return std::string(buffer); }

// The two sides of the length limit: 32 characters and a zero exactly fill a 33-byte field, while
// 33 characters leave no room for the zero.
const std::string k32(32, 'n');
const std::string k33(33, 'n');

// Build makes a database in build mode, Save writes it to a fresh path, and Load runs both and
// opens the file again, with a chance to damage it in between. Every non-null handle that passes
// through Keep is closed when the test ends.
class GroupInfoTest : public ::testing::Test {
 protected:
  using Patch = std::function<void(Bytes& file, uint32_t tableOffset)>;

  // The handles are closed in the destructor body, which runs before the members are destroyed, so
  // dir_ still exists at that point. The loop takes references because the close call wants the
  // address of a handle.
  ~GroupInfoTest() override {
    for (DBHandle& h : handles_) Kelvo_CloseDatabase(&h);
  }

  // Passes null through without storing it, so a failed open reaches the test, which decides
  // whether that is an error.
  DBHandle Keep(DBHandle db) {
    if (db != nullptr) handles_.push_back(db);
    return db;
  }

  // Uses EXPECT rather than ASSERT because the fatal macros only work in functions returning void.
  // Each entry must be accepted, so tests of refused writes make those calls themselves.
  DBHandle Build(const std::vector<Entry>& entries) {
    DBHandle db = Keep(Kelvo_CreateDatabase(UniqueDatabaseName("gi").c_str()));
    EXPECT_NE(db, nullptr);
    for (const Entry& e : entries) {
      EXPECT_EQ(Kelvo_WriteGroupInfo(db, e.id, e.name.c_str(), e.text.c_str(), e.data), 1)
          << "entry " << e.id << " '" << e.name << "'";
    }
    return db;
  }

  // The counter gives each save in a test its own file, so a second save does not overwrite one
  // that is still open.
  std::string Save(DBHandle db) {
    std::string path = dir_ / ("file" + std::to_string(++files_));
    EXPECT_EQ(Kelvo_SaveDatabase(db, path.c_str()), 1);
    return path;
  }

  // A loaded database holding `entries`, its saved file changed by `patch`
  // before the open.
  DBHandle Load(const std::vector<Entry>& entries, const Patch& patch = nullptr) {
    // The building database stays open beside the loaded one until the test ends. The result may
    // be null when a patch makes the library refuse the file, so callers test it before use.
    std::string path = Save(Build(entries));
    if (patch) {
      Bytes file = ReadBytes(path);
      // The offset is read before the patch runs, so a patch that overwrites the trailer still
      // receives the real position of the table.
      patch(file, GroupInfoOffset(file));
      WriteBytes(path, file);
    }
    return Keep(Kelvo_OpenDatabase(path.c_str()));
  }

  TempDir dir_;
  int files_ = 0;
  std::vector<DBHandle> handles_;
};

// ---- Build mode --------------------------------------------------------

TEST_F(GroupInfoTest, StreamHoldsHeaderThenEntriesByteForByte) {
  DBHandle db = Build({});
  // A new database already has its header in the stream: total size 8 and count 0.
  EXPECT_EQ(StreamBytes(db), TableBytes({}));

  const Entry pumps{7, "Pumps", "Main pumps", -3};
  ASSERT_EQ(Kelvo_WriteGroupInfo(db, pumps.id, pumps.name.c_str(), pumps.text.c_str(),
                                 pumps.data),
            1);
  Bytes afterOne = StreamBytes(db);
  ASSERT_EQ(afterOne.size(), 84u);
  EXPECT_EQ(LoadU32(afterOne.data()), 84u);
  EXPECT_EQ(LoadU32(afterOne.data() + 4), 1u);
  EXPECT_EQ(afterOne, TableBytes({pumps}));

  // Both integers at their limits and both strings at their longest, so a lost sign, a narrowed
  // integer or a shifted field would show in the byte comparison.
  const Entry fans{INT32_MIN, k32, k32, INT32_MAX};
  ASSERT_EQ(Kelvo_WriteGroupInfo(db, fans.id, fans.name.c_str(), fans.text.c_str(),
                                 fans.data),
            1);
  EXPECT_EQ(StreamBytes(db), TableBytes({pumps, fans}));

  // The file carries the stream's bytes unchanged, just before the trailer.
  Bytes file = ReadBytes(Save(db));
  // The table takes 8 + 2 * 76 = 160 bytes and the trailer 8.
  ASSERT_GE(file.size(), 8u + 160u);
  uint32_t offset = GroupInfoOffset(file);
  // The sum is made in 64 bits, so a wild offset cannot wrap round to the right size. Equality
  // also shows that nothing lies between the table and the trailer.
  ASSERT_EQ(uint64_t(offset) + 160 + 8, file.size());
  EXPECT_EQ(Bytes(file.begin() + offset, file.end() - 8), TableBytes({pumps, fans}));
}

// Ids and names must each be unique in the table, with names compared by case, while texts may
// repeat. Every case meets the same single entry, so the expected result depends on that entry and
// the length limit alone.
TEST_F(GroupInfoTest, WriteGroupInfoDuplicateAndLengthTests) {
  struct Case {
    const char* what;
    int32_t id;
    std::string name;
    std::string text;
    int expected;
  } cases[] = {
      {"the id of an existing entry with a new name", 1, "Fans", "other", 0},
      {"a new id with the name of an existing entry", 2, "Pumps", "other", 0},
      {"a name differing only in case", 2, "pumps", "other", 1},
      {"a text already in the table", 2, "Fans", "Main pumps", 1},
      {"a name of 32 characters", 2, k32, "", 1},
      {"a name of 33 characters", 2, k33, "", 0},
      {"a text of 32 characters", 2, "Fans", k32, 1},
      {"a text of 33 characters", 2, "Fans", k33, 0},
      {"an empty name", 2, "", "", 1},
      {"the id 0", 0, "Fans", "", 1},
      {"a negative id", -1, "Fans", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new database for each case, since an accepted entry would otherwise take an id or name
    // that a later case needs.
    DBHandle db = Build({{1, "Pumps", "Main pumps", 0}});
    Bytes before = StreamBytes(db);
    EXPECT_EQ(Kelvo_WriteGroupInfo(db, c.id, c.name.c_str(), c.text.c_str(), 5), c.expected);
    Bytes expected = before;
    if (c.expected == 1) {
      expected = TableBytes({{1, "Pumps", "Main pumps", 0}, {c.id, c.name, c.text, 5}});
    }
    // Compares the whole stream, so a refused write must leave the header's size and count
    // unchanged as well as add no entry.
    EXPECT_EQ(StreamBytes(db), expected);
  }
}

TEST_F(GroupInfoTest, RefusedWritesLeaveNoTraceInTheDuplicateTest) {
  DBHandle db = Build({{1, "Pumps", "", 0}});
  // Refused for its length: neither its id nor its name is taken.
  EXPECT_EQ(Kelvo_WriteGroupInfo(db, 5, "Fans", k33.c_str(), 0), 0);
  // Refused for its id: its new name is not taken either.
  EXPECT_EQ(Kelvo_WriteGroupInfo(db, 1, "Valves", "", 0), 0);
  // These two calls reuse the id and names from the refused writes. They would fail if a refusal
  // had recorded 5, Fans or Valves as taken.
  EXPECT_EQ(Kelvo_WriteGroupInfo(db, 5, "Fans", "", 0), 1);
  EXPECT_EQ(Kelvo_WriteGroupInfo(db, 6, "Valves", "", 0), 1);

  // An empty name and the id 0 are ordinary values: allowed once each.
  EXPECT_EQ(Kelvo_WriteGroupInfo(db, 0, "Spare", "", 0), 1);
  // Refused for the id, as 0 was taken by Spare; two lines on, id 9 is refused because the empty
  // name belongs to entry 8.
  EXPECT_EQ(Kelvo_WriteGroupInfo(db, 0, "Other", "", 0), 0);
  EXPECT_EQ(Kelvo_WriteGroupInfo(db, 8, "", "", 0), 1);
  EXPECT_EQ(Kelvo_WriteGroupInfo(db, 9, "", "", 0), 0);
  // Five accepted: Pumps, Fans, Valves, Spare and the one with the empty name.
  EXPECT_EQ(LoadU32(StreamBytes(db).data() + 4), 5u);
}

TEST_F(GroupInfoTest, WriteGroupInfoRefusesNullArguments) {
  DBHandle db = Build({});
  EXPECT_EQ(Kelvo_WriteGroupInfo(nullptr, 1, "A", "", 0), 0);
  EXPECT_EQ(Kelvo_WriteGroupInfo(db, 1, nullptr, "", 0), 0);
  EXPECT_EQ(Kelvo_WriteGroupInfo(db, 1, "A", nullptr, 0), 0);
  // Still the bare header, so none of the refused calls wrote part of an entry.
  EXPECT_EQ(StreamBytes(db), TableBytes({}));
}

TEST_F(GroupInfoTest, EntriesBecomeReadableOnlyAfterSaveAndOpen) {
  DBHandle db = Build({{4, "Pumps", "Main", 44}});

  EXPECT_EQ(Kelvo_GetGroupCount(db), 0u);
  // The query matches the entry just written, and the outputs start with other values, so the
  // zeros expected below show both that the lookup missed and that a miss clears its outputs.
  int32_t id = 4, data = 9;
  char name[33] = "Pumps", text[33] = "junk";
  EXPECT_EQ(Kelvo_ReadGroupInfo(db, &id, name, sizeof name, text, sizeof text, &data), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(data, 0);
  EXPECT_EQ(Bytes(name, name + 33), Bytes(33, 0));
  EXPECT_EQ(Bytes(text, text + 33), Bytes(33, 0));
  EXPECT_EQ(Kelvo_GetGroupID(db, "Pumps"), 0);
  EXPECT_EQ(Kelvo_GetGroupName(db, 4, name, sizeof name), 0);
  char buffer[33];
  uint32_t count = 99, itemSize = 0;
  // Listing an empty table is a success with count 0, not a failure, and the item size is still
  // reported.
  EXPECT_EQ(Kelvo_EnumGroupName(db, buffer, sizeof buffer, &count, &itemSize), 1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(itemSize, 33u);

  DBHandle loaded = Keep(Kelvo_OpenDatabase(Save(db).c_str()));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Kelvo_GetGroupCount(loaded), 1u);
  // Set again because the miss above replaced it with 0.
  id = 4;
  EXPECT_EQ(Kelvo_ReadGroupInfo(loaded, &id, name, sizeof name, text, sizeof text, &data), 1);
  EXPECT_EQ(Str(name), "Pumps");
  EXPECT_EQ(data, 44);
}

// ---- Loaded table ------------------------------------------------------

TEST_F(GroupInfoTest, WriteGroupInfoOnALoadedDatabaseChangesNothing) {
  DBHandle db = Load({{1, "Pumps", "", 0}, {2, "Fans", "", 0}});
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Kelvo_WriteGroupInfo(db, 3, "Valves", "", 0), 0);
  // Repeated to show that the first refusal left nothing behind that changes the next answer.
  EXPECT_EQ(Kelvo_WriteGroupInfo(db, 3, "Valves", "", 0), 0);
  EXPECT_EQ(Kelvo_GetGroupCount(db), 2u);
  EXPECT_EQ(Kelvo_GetGroupID(db, "Valves"), 0);
  // Empty altogether, without even the 8-byte header that a database in build mode starts with.
  EXPECT_EQ(kelvo::FromHandle(db)->m_groupInfoStream.GetLength(), 0u);
}

TEST_F(GroupInfoTest, ReadGroupInfoCopiesTheWholeEntry) {
  DBHandle db = Load({{7, "Pumps", "Main pumps", -3}, {-2, "Fans", k32, INT32_MIN}});
  ASSERT_NE(db, nullptr);

  int32_t id = -2, data = 0;
  char name[40], text[40];
  std::memset(name, 'x', sizeof name);
  std::memset(text, 'y', sizeof text);
  // Makes the query name empty, so the entry can only be found by its id.
  name[0] = 0;
  ASSERT_EQ(Kelvo_ReadGroupInfo(db, &id, name, sizeof name, text, sizeof text, &data), 1);
  EXPECT_EQ(id, -2);
  EXPECT_EQ(data, INT32_MIN);
  EXPECT_EQ(Str(name), "Fans");
  EXPECT_EQ(Str(text), k32);
  // Only the string and its zero are copied; the rest keeps its bytes.
  EXPECT_EQ(std::string(name + 5, 35), std::string(35, 'x'));
  // The string of 32 characters and its zero take 33 of the 40 bytes, leaving 7 untouched; above,
  // Fans takes 5 and leaves 35.
  EXPECT_EQ(std::string(text + 33, 7), std::string(7, 'y'));

  // No entry has this id, so the match must come from the name, and the stored id then replaces
  // it.
  id = 12345;
  std::strcpy(name, "Pumps");
  ASSERT_EQ(Kelvo_ReadGroupInfo(db, &id, name, sizeof name, text, sizeof text, &data), 1);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(Str(text), "Main pumps");
  EXPECT_EQ(data, -3);
}

TEST_F(GroupInfoTest, ReadGroupInfoTakesTheFirstEntryMatchingIdOrName) {
  DBHandle db = Load({{1, "A", "first", 10}, {2, "B", "second", 20}});
  ASSERT_NE(db, nullptr);
  // The search goes entry by entry and tests both keys on each, rather than trying all ids first
  // and then all names. With id 2 and name A, entry 1 is reached first and wins by name although
  // entry 2 has the id asked for.
  struct Case {
    int32_t id;
    const char* name;
    int found;
    int32_t expectedId;
  } cases[] = {
      {2, "A", 1, 1},  // A matches by name before B matches by id
      {1, "B", 1, 1},  // and by id before B matches by name
      {2, "B", 1, 2},    {99, "B", 1, 2}, {2, "", 1, 2},
      {99, "b", 0, 0},  // names are compared exactly
      {99, "Nope", 0, 0}, {0, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " '" + c.name + "'");
    int32_t id = c.id, data = -1;
    char name[33] = {}, text[33];
    std::strcpy(name, c.name);
    EXPECT_EQ(Kelvo_ReadGroupInfo(db, &id, name, sizeof name, text, sizeof text, &data),
              c.found);
    EXPECT_EQ(id, c.expectedId);
    // The stored data is ten times the id, so this line checks that id and data come from the same
    // entry, and on a miss that both are 0.
    EXPECT_EQ(data, c.expectedId * 10);
  }
}

TEST_F(GroupInfoTest, ReadGroupInfoMissClearsOnlyTheStatedSizes) {
  DBHandle db = Load({{1, "Pumps", "", 0}});
  ASSERT_NE(db, nullptr);
  int32_t id = 9, data = 9;
  char name[40], text[40];
  std::memset(name, 'x', sizeof name);
  std::memcpy(name, "Nope", 5);
  std::memset(text, 'y', sizeof text);
  // Ten bytes of name and none of text are declared, though both arrays have 40. The miss may
  // clear just those ten, while the two integers are zeroed in full.
  EXPECT_EQ(Kelvo_ReadGroupInfo(db, &id, name, 10, text, 0, &data), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(data, 0);
  EXPECT_EQ(std::string(name, 10), std::string(10, '\0'));
  EXPECT_EQ(std::string(name + 10, 30), std::string(30, 'x'));
  EXPECT_EQ(std::string(text, 40), std::string(40, 'y'));
}

TEST_F(GroupInfoTest, QueryNameLongerThan32MatchesByIdOnly) {
  DBHandle db = Load({{4, k32, "", 0}});
  ASSERT_NE(db, nullptr);
  char name[40] = {}, text[33];
  int32_t id = 99, data = 0;
  // Its first 32 characters equal the stored name, so a search that cut the query to the field's
  // size would wrongly find the entry.
  std::strcpy(name, k33.c_str());
  EXPECT_EQ(Kelvo_ReadGroupInfo(db, &id, name, sizeof name, text, sizeof text, &data), 0);

  id = 4;
  // Restored because the miss above cleared the buffer. This time the id finds the entry, and the
  // stored 32 characters replace the long query.
  std::strcpy(name, k33.c_str());
  EXPECT_EQ(Kelvo_ReadGroupInfo(db, &id, name, sizeof name, text, sizeof text, &data), 1);
  EXPECT_EQ(Str(name), k32);

  EXPECT_EQ(Kelvo_GetGroupID(db, k33.c_str()), 0);
  EXPECT_EQ(Kelvo_GetGroupID(db, k32.c_str()), 4);
}

TEST_F(GroupInfoTest, ReadFunctionsRefuseNullArguments) {
  DBHandle db = Load({{0, "", "", 0}});  // would match any query
  ASSERT_NE(db, nullptr);
  int32_t id = 5, data = 5;
  char name[33] = "keep", text[33] = "keep";
  EXPECT_EQ(Kelvo_ReadGroupInfo(nullptr, &id, name, 33, text, 33, &data), 0);
  EXPECT_EQ(Kelvo_ReadGroupInfo(db, nullptr, name, 33, text, 33, &data), 0);
  EXPECT_EQ(Kelvo_ReadGroupInfo(db, &id, nullptr, 33, text, 33, &data), 0);
  EXPECT_EQ(Kelvo_ReadGroupInfo(db, &id, name, 33, nullptr, 33, &data), 0);
  EXPECT_EQ(Kelvo_ReadGroupInfo(db, &id, name, 33, text, 33, nullptr), 0);
  // A refused call leaves every output as it was, unlike a miss, which zeroes them. A caller can
  // tell the two apart only by this, since both return 0.
  EXPECT_EQ(id, 5);
  EXPECT_EQ(data, 5);
  EXPECT_EQ(Str(name), "keep");
  EXPECT_EQ(Str(text), "keep");

  EXPECT_EQ(Kelvo_GetGroupCount(nullptr), 0u);
  EXPECT_EQ(Kelvo_GetGroupID(nullptr, ""), 0);
  EXPECT_EQ(Kelvo_GetGroupID(db, nullptr), 0);
  EXPECT_EQ(Kelvo_GetGroupName(nullptr, 0, name, sizeof name), 0);
  EXPECT_EQ(Kelvo_GetGroupName(db, 0, nullptr, 33), 0);
  EXPECT_EQ(Str(name), "keep");
}

TEST_F(GroupInfoTest, GetGroupIdByExactName) {
  // No entry has the id 0 here, so that value can only mean not found in the cases below. The next
  // test covers a table where it does not. The ids are out of order, and two names differ only in
  // case.
  DBHandle db = Load({{5, "Valves", "", 0},
                      {3, "", "", 0},
                      {11, "pumps", "", 0},
                      {12, "Pumps", "", 0},
                      {-7, "Fans", "", 0}});
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Kelvo_GetGroupCount(db), 5u);
  struct Case {
    const char* name;
    int32_t expected;
  } cases[] = {
      {"Valves", 5}, {"pumps", 11}, {"Pumps", 12}, {"PUMPS", 0},
      {"Fans", -7},  {"", 3},       {"Fan", 0},    {"Missing", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Kelvo_GetGroupID(db, c.name), c.expected) << c.name;
}

// Looking up an id by name runs the same first-match search with the query id set to 0. An entry
// with id 0 therefore answers for any name stored behind it, and even for a name that is not in
// the table.
TEST_F(GroupInfoTest, IdZeroAheadOfAnEntryAnswersItsGetGroupId) {
  DBHandle db = Load({{0, "Spare", "", 0}, {9, "Valves", "", 0}, {7, "Fans", "", 0}});
  ASSERT_NE(db, nullptr);
  // The query's id is 0, so the entry with id 0 matches first.
  EXPECT_EQ(Kelvo_GetGroupID(db, "Valves"), 0);
  EXPECT_EQ(Kelvo_GetGroupID(db, "Missing"), 0);

  char name[33];
  // The reverse lookup clears the buffer first, so its query name is empty. No entry here has an
  // empty name, which leaves the id as the only way to match.
  ASSERT_EQ(Kelvo_GetGroupName(db, 9, name, sizeof name), 1);
  EXPECT_EQ(Str(name), "Valves");
  ASSERT_EQ(Kelvo_GetGroupName(db, 0, name, sizeof name), 1);
  EXPECT_EQ(Str(name), "Spare");
  std::memset(name, 'x', sizeof name);
  EXPECT_EQ(Kelvo_GetGroupName(db, 99, name, sizeof name), 0);
  EXPECT_EQ(Bytes(name, name + 33), Bytes(33, 0));
}

TEST_F(GroupInfoTest, EmptyNameAheadOfAnEntryAnswersItsGetGroupName) {
  DBHandle db = Load({{3, "", "", 0}, {7, "Fans", "", 0}});
  ASSERT_NE(db, nullptr);
  // The query's name is the cleared buffer, so the empty name matches first.
  char name[33] = "junk";
  // Entry 3 matches by its empty name before entry 7 is tested, so the call reports success with
  // an empty string instead of Fans.
  EXPECT_EQ(Kelvo_GetGroupName(db, 7, name, sizeof name), 1);
  EXPECT_EQ(Str(name), "");
  // Succeeds for the same reason, although no entry has the id 99; a return of 1 does not prove
  // that the id exists.
  EXPECT_EQ(Kelvo_GetGroupName(db, 99, name, sizeof name), 1);
  // The other direction is not affected: no entry has id 0, and the name Fans matches entry 7
  // only.
  EXPECT_EQ(Kelvo_GetGroupID(db, "Fans"), 7);
}

TEST_F(GroupInfoTest, GetGroupNameSearchesByWhatTheClearedBufferHolds) {
  DBHandle db = Load({{7, "Fans", "", 0}, {8, "Pumps", "", 0}});
  ASSERT_NE(db, nullptr);
  char name[40];

  // nameSize 0 clears nothing: the string in the buffer is the query name.
  std::memset(name, 'x', sizeof name);
  std::memcpy(name, "Pumps", 6);
  // Id 99 is absent, so the hit comes from the name Pumps left in the buffer.
  EXPECT_EQ(Kelvo_GetGroupName(db, 99, name, 0), 1);
  EXPECT_EQ(Str(name), "Pumps");

  std::memset(name, 'x', sizeof name);
  std::memcpy(name, "Nope", 5);
  EXPECT_EQ(Kelvo_GetGroupName(db, 99, name, 0), 0);
  // Five bytes take in the closing zero, so the miss is shown to have written nothing when the
  // stated size is 0.
  EXPECT_EQ(std::string(name, 5), std::string("Nope", 5));
  EXPECT_EQ(std::string(name + 5, 35), std::string(35, 'x'));

  // A partial clear still empties the query name.
  std::memset(name, 'x', sizeof name);
  std::memcpy(name, "Pumps", 6);
  // Five bytes cover the letters of Pumps but not its zero at index 5. The first byte is now zero,
  // so the query name is empty and matches neither entry.
  EXPECT_EQ(Kelvo_GetGroupName(db, 99, name, 5), 0);
  EXPECT_EQ(std::string(name, 5), std::string(5, '\0'));
  // Starts at 6 because index 5 still holds the original terminator.
  EXPECT_EQ(std::string(name + 6, 34), std::string(34, 'x'));

  EXPECT_EQ(Kelvo_GetGroupName(db, 8, name, sizeof name), 1);
  EXPECT_EQ(Str(name), "Pumps");
}

TEST_F(GroupInfoTest, EnumGroupNameBufferSizes) {
  DBHandle db = Load({{1, "Pumps", "", 0}, {2, k32, "", 0}, {3, "", "", 0}});
  ASSERT_NE(db, nullptr);
  // Three slots of 33 bytes: Pumps at 0, the long name at 33, and the empty name at 66, which is
  // all zeros.
  Bytes names(99, 0);
  std::memcpy(names.data(), "Pumps", 5);
  std::memcpy(names.data() + 33, k32.data(), 32);

  const uint32_t kGuard = 16;
  // 99 is the exact need for three names, so 98 and 99 stand on either side of the limit; 0 and 1
  // are the smallest buffers, and 150 leaves room to spare.
  for (uint32_t size : {0u, 1u, 98u, 99u, 150u}) {
    SCOPED_TRACE("bufferSize " + std::to_string(size));
    // The guard bytes after the stated size reveal a write past the end. They also keep the vector
    // non-empty at size 0, so that case tests a small buffer and not a null one.
    Bytes buffer(size + kGuard, 0xAA);
    uint32_t count = 0, itemSize = 0;
    int expected = size >= 99 ? 1 : 0;
    EXPECT_EQ(Kelvo_EnumGroupName(db, reinterpret_cast<char*>(buffer.data()), size, &count,
                                  &itemSize),
              expected);
    // Count and item size are filled in even when the buffer is too small, so a caller can work
    // out 3 * 33 and call again.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(itemSize, 33u);
    // The whole stated size is cleared in both outcomes: a short buffer holds zeros and no partial
    // list, and at size 150 the 51 bytes after the names are zero as well.
    Bytes cleared(size, 0);
    if (expected) std::copy(names.begin(), names.end(), cleared.begin());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), cleared);
    EXPECT_EQ(Bytes(buffer.begin() + size, buffer.end()), Bytes(kGuard, 0xAA));
  }
}

TEST_F(GroupInfoTest, EnumGroupNameRefusesNullArguments) {
  DBHandle db = Load({{1, "Pumps", "", 0}});
  ASSERT_NE(db, nullptr);
  char buffer[33];
  std::memset(buffer, 'x', sizeof buffer);
  uint32_t count = 77, itemSize = 77;
  EXPECT_EQ(Kelvo_EnumGroupName(db, nullptr, 33, &count, &itemSize), 0);
  // Unlike a buffer that is too small, a null one is refused before the count and item size are
  // written.
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(itemSize, 77u);
  EXPECT_EQ(Kelvo_EnumGroupName(db, buffer, sizeof buffer, nullptr, &itemSize), 0);
  EXPECT_EQ(Kelvo_EnumGroupName(db, buffer, sizeof buffer, &count, nullptr), 0);
  EXPECT_EQ(Kelvo_EnumGroupName(nullptr, buffer, sizeof buffer, &count, &itemSize), 0);
  EXPECT_EQ(std::string(buffer, 33), std::string(33, 'x'));
  EXPECT_EQ(itemSize, 77u);
}

// ---- Damaged files -----------------------------------------------------

TEST_F(GroupInfoTest, StoredFieldsWithoutZeroByteAreCutAtTheirField) {
  DBHandle db = Load({{1, "Pumps", "Main", 0}, {2, "Fans", "", 0}},
                     [](Bytes& file, uint32_t table) {
                       // The first entry starts right after the 8-byte header. Filling all 33
                       // bytes of the name and then of the text removes both terminators, so a
                       // reader looking for a zero would run on for 66 characters.
                       std::memset(file.data() + table + 8, 'Q', 33);       // name
                       std::memset(file.data() + table + 8 + 33, 'T', 33);  // text
                     });
  ASSERT_NE(db, nullptr);
  const std::string q32(32, 'Q');

  // Each buffer is the 33 bytes the caller was asked for, then a guard.
  char name[33 + 8], text[33 + 8];
  std::memset(name, 'x', sizeof name);
  std::memset(text, 'x', sizeof text);
  int32_t id = 1, data = 0;
  ASSERT_EQ(Kelvo_ReadGroupInfo(db, &id, name, 33, text, 33, &data), 1);
  // The last of the 33 stored bytes is dropped to make room for a zero, so 32 characters come back
  // and the guard behind the caller's buffer keeps its bytes.
  EXPECT_EQ(Str(name), q32);
  EXPECT_EQ(Str(text), std::string(32, 'T'));
  EXPECT_EQ(std::string(name + 33, 8), std::string(8, 'x'));
  EXPECT_EQ(std::string(text + 33, 8), std::string(8, 'x'));

  std::memset(name, 'x', sizeof name);
  ASSERT_EQ(Kelvo_GetGroupName(db, 1, name, 33), 1);
  EXPECT_EQ(Str(name), q32);
  EXPECT_EQ(std::string(name + 33, 8), std::string(8, 'x'));

  // Two slots of 33 and a guard. The second name must still begin at 33, which shows that the
  // unterminated first one did not spill into it.
  char slots[66 + 8];
  std::memset(slots, 'x', sizeof slots);
  uint32_t count = 0, itemSize = 0;
  ASSERT_EQ(Kelvo_EnumGroupName(db, slots, 66, &count, &itemSize), 1);
  EXPECT_EQ(Str(slots), q32);
  EXPECT_EQ(Str(slots + 33), "Fans");
  EXPECT_EQ(std::string(slots + 66, 8), std::string(8, 'x'));
}

TEST_F(GroupInfoTest, TableHeaderThatDisagreesWithTheFileReadsAsEmpty) {
  // The undamaged table has one entry, so its total size is 84 and its count 1. The first two
  // patches move the count either way from that, so a check for an upper bound alone would not
  // pass; the two must agree exactly.
  struct Case {
    const char* what;
    Patch patch;
  } cases[] = {
      {"count above what totalSize holds",
       [](Bytes& f, uint32_t t) { StoreU32(f.data() + t + 4, 2); }},
      {"count below what totalSize holds",
       [](Bytes& f, uint32_t t) { StoreU32(f.data() + t + 4, 0); }},
      {"consistent header far larger than the file",
       [](Bytes& f, uint32_t t) {
         // Comes to 3,800,000,008, which still fits in 32 bits. The header agrees with itself, and
         // only a comparison with the file's real length exposes it.
         StoreU32(f.data() + t, 8 + 76 * 50000000u);
         StoreU32(f.data() + t + 4, 50000000u);
       }},
      {"totalSize wrapping past 2^32 with its count",
       [](Bytes& f, uint32_t t) {
         // 8 + 76 * count comes to 84 in 32-bit arithmetic.
         StoreU32(f.data() + t, 84);
         // 76 * 2^30 is a multiple of 2^32 and vanishes in 32 bits, leaving 76 + 8 = 84. The size
         // check has to be made in wider arithmetic to notice that the count is wrong.
         StoreU32(f.data() + t + 4, (1u << 30) + 1);
       }},
      {"table offset pointing into the trailer",
       [](Bytes& f, uint32_t) { StoreU32(f.data() + f.size() - 8, uint32_t(f.size() - 8)); }},
      {"table offset beyond the file",
       [](Bytes& f, uint32_t) { StoreU32(f.data() + f.size() - 8, 0xFFFFFFF0u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DBHandle db = Load({{1, "Pumps", "", 0}}, c.patch);
    // Refusing the file is as good as ignoring its table.
    if (db == nullptr) continue;
    // If the file does open, every reader must treat the table as having no entries: counting
    // gives 0, listing succeeds with nothing, and lookups miss.
    EXPECT_EQ(Kelvo_GetGroupCount(db), 0u);
    char buffer[33 * 4];
    uint32_t count = 9, itemSize = 0;
    EXPECT_EQ(Kelvo_EnumGroupName(db, buffer, sizeof buffer, &count, &itemSize), 1);
    EXPECT_EQ(count, 0u);
    int32_t id = 1, data = 0;
    // Asks by both the id and the name of the entry that was saved, so a reader still using the
    // damaged table would be likely to find it.
    char name[33] = "Pumps", text[33];
    EXPECT_EQ(Kelvo_ReadGroupInfo(db, &id, name, 33, text, 33, &data), 0);
    EXPECT_EQ(Kelvo_GetGroupName(db, 2, name, 33), 0);
  }
}

}  // namespace
