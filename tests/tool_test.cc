// The kelvo command and the C examples, run as real processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
// Set where the JSON library's header is found. Without it the tests still build and check text
// output, while the parts that parse JSON, among them two whole dump tests, drop out of the build.
#define KELVO_HAVE_JSON 1
#endif

#include "fuzz/crafted_files.h"
#include "kelvo/kelvo.h"
#include "support/tool_fixture.h"
#include "support/unique_name.h"

namespace {

using kelvo::testsupport::kTool;
using kelvo::testsupport::ReadAll;
using kelvo::testsupport::Result;

// Goes through ReadAll and converts each char to an unsigned byte, so bytes of 0x80 and up come
// out as 128 to 255 whatever the sign of char. The offset helpers below rely on that when they put
// numbers together.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::string s = ReadAll(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Replaces the whole file. The chmod comes first because an open for writing would fail on a
// read-only file; its result is ignored since the path need not exist yet. Truncation matters
// where a test writes copies of different lengths to one path: a shorter copy must not keep the
// tail of a longer one.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  ::chmod(path.c_str(), 0644);  // saved files are read-only
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Reads four bytes, lowest first, at any offset, aligned or not: the file's stamp sits at 33.
// Bytes aa 05 00 00 give 0x05aa = 1450. Each byte is widened to uint32_t before its shift, since a
// byte of 0x80 or more shifted by 24 as an int would run into the sign bit. The caller must make
// sure that at + 3 lies inside the vector.
uint32_t U32(const std::vector<uint8_t>& b, std::size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

// The counterpart of U32: 0x00090009 is stored as 09 00 09 00. It overwrites in place and does not
// grow the vector, so all four positions must exist already.
void PutU32(std::vector<uint8_t>* b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = uint8_t(v >> (8 * i));
}

// Gives the suite its own name and adds nothing to the fixture. CheckDamageTest derives from it to
// get the same directory and helpers together with a parameter.
class ToolTest : public kelvo::testsupport::ToolFixture {};

// The demo command does the work in processes of its own, so its printed lines are the evidence:
// first read, the other process's write, the read that sees it, the value in the file and the
// unload. The file it leaves is then looked at from outside.
TEST_F(ToolTest, DemoShowsTheOtherProcessWriteAndLeavesACleanFile) {
  Result demo = Kelvo({"demo", dir_ + "/d", "--name", UniqueName("Demo")});
  ASSERT_EQ(demo.exitCode, 0) << demo.err;
  EXPECT_NE(demo.out.find("reads 1450 rpm"), std::string::npos) << demo.out;
  EXPECT_NE(demo.out.find("P-101 field 3: 1450 -> 1480"), std::string::npos) << demo.out;
  EXPECT_NE(demo.out.find("speed reads 1480 rpm"), std::string::npos) << demo.out;
  EXPECT_NE(demo.out.find("file still holds 1450"), std::string::npos) << demo.out;
  EXPECT_NE(demo.out.find("no longer loaded"), std::string::npos) << demo.out;

  std::string file = dir_ + "/d/plant.kelvo";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // 0222 masks the write bits of owner, group and others; all three must be off.
  EXPECT_EQ(st.st_mode & 0222, 0u) << "a saved file is read-only";
  Result check = Kelvo({"check", file});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_NE(check.out.find("clean"), std::string::npos);
}

// Checks the counts in the text form, and in the JSON form compares the reported size and stamp
// with the bytes of the file itself rather than with fixed numbers, since the stamp differs from
// one save to the next.
TEST_F(ToolTest, InfoReportsNamesStampAndCounts) {
  std::string file = MakeDemo();
  Result info = Kelvo({"info", file});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  for (const char* expected : {"record types       3", "groups             3",
                               "records            8", "name index         8 entries",
                               "ID index           8 entries", "group info         3 entries",
                               "loaded now         no", "Demo-"}) {
    EXPECT_NE(info.out.find(expected), std::string::npos) << expected << "\n" << info.out;
  }
#ifdef KELVO_HAVE_JSON
  Result json = Kelvo({"info", file, "--json"});
  ASSERT_EQ(json.exitCode, 0);
  nlohmann::json j = nlohmann::json::parse(json.out);
  std::vector<uint8_t> bytes = ReadBytes(file);
  EXPECT_EQ(j["size"], bytes.size());
  EXPECT_EQ(j["timeStamp"], U32(bytes, 33));
  // The area's name is <database@stamp> with the stamp printed as a signed number, while timeStamp
  // is unsigned. The two agree up to 2147483647; a stamp of 0x80000000 would read 2147483648 in
  // the one and -2147483648 in the other, hence the cast.
  EXPECT_EQ(j["recordArea"], "<" + j["database"].get<std::string>() + "@" +
                                 std::to_string(int32_t(U32(bytes, 33))) + ">");
  EXPECT_EQ(j["loaded"], false);
#endif
}

// The handle is held by the test's own process while info runs in another, so "yes" can only come
// from state the two processes share.
TEST_F(ToolTest, InfoTellsWhetherTheFileIsLoaded) {
  std::string file = MakeDemo();
  DBHandle db = Kelvo_OpenDatabase(file.c_str());
  ASSERT_NE(db, nullptr);
  Result info = Kelvo({"info", file});
  EXPECT_NE(info.out.find("loaded now         yes"), std::string::npos) << info.out;
  Kelvo_CloseDatabase(&db);
}

#ifdef KELVO_HAVE_JSON
// Pins the JSON layout on the demo's first pump and last group. Whole objects are compared where
// possible, so an extra or a missing key fails the test as well as a wrong value.
TEST_F(ToolTest, DumpJsonHoldsSchemaRecordsAndGroupInformation) {
  std::string file = MakeDemo();
  Result dump = Kelvo({"dump", file, "--json"});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  nlohmann::json j = nlohmann::json::parse(dump.out);
  ASSERT_EQ(j["types"].size(), 3u);
  EXPECT_EQ(j["types"][0]["name"], "Pump");
  // Index 2 is the third field, number 3. Its offset is 20 because the fields before it fill bytes
  // 0 to 19. No schema file lies beside this demo, so no kind, name or unit may appear here.
  EXPECT_EQ(j["types"][0]["fields"][2],
            nlohmann::json({{"id", 3}, {"type", 3}, {"size", 4}, {"offset", 20}}));
  ASSERT_EQ(j["groups"].size(), 3u);
  const nlohmann::json& pump = j["groups"][0]["records"][0];
  EXPECT_EQ(pump["handle"], "0x00010001");
  EXPECT_EQ(pump["name"], "P-101");
  EXPECT_EQ(pump["id"], 101);
  EXPECT_EQ(pump["class"], "centrifugal");
  EXPECT_EQ(pump["fields"][2]["value"], 1450);
  // The hex form gives the bytes in stored order: 1450 is 0x05aa, so aa comes first.
  EXPECT_EQ(pump["fields"][2]["hex"], "aa050000");
  ASSERT_EQ(j["groupInfo"].size(), 3u);
  EXPECT_EQ(j["groupInfo"][2], nlohmann::json({{"id", 30}, {"name", "Storage"},
                                               {"text", "Clean water reservoirs"},
                                               {"data", 3}}));

  Result one = Kelvo({"dump", file, "--json", "--group", "Storage"});
  nlohmann::json storage = nlohmann::json::parse(one.out);
  ASSERT_EQ(storage["groups"].size(), 1u);
  EXPECT_EQ(storage["groups"][0]["records"].size(), 2u);
  // Unlike record names, which a lookup finds in any letter case, a group must be spelled exactly;
  // a filter that matches no group is a failure, not an empty dump.
  EXPECT_EQ(Kelvo({"dump", file, "--group", "storage"}).exitCode, 1)
      << "group names are case-sensitive";
}

// Changes a value in the shared area without saving, then dumps twice: plainly, which must show
// 1234, and with --saved, which must show the file's 1450.
TEST_F(ToolTest, DumpShowsLiveValuesWhileTheFileIsLoaded) {
  std::string file = MakeDemo();
  DBHandle db = Kelvo_OpenDatabase(file.c_str());
  ASSERT_NE(db, nullptr);
  RecordHandle pump = Kelvo_GetRecordHandle(db, "P-101", 0);
  int32_t speed = 1234;
  ASSERT_EQ(Kelvo_WriteRecord(db, pump, 3, &speed, 3, 4), 1);
  nlohmann::json live = nlohmann::json::parse(Kelvo({"dump", file, "--json"}).out);
  nlohmann::json saved = nlohmann::json::parse(Kelvo({"dump", file, "--json", "--saved"}).out);
  // Both dumps have to run before this close. Once the last holder is gone the area is filled from
  // the file again, and the live dump would show 1450 too.
  Kelvo_CloseDatabase(&db);
  EXPECT_EQ(live["values"], "live");
  EXPECT_EQ(live["groups"][0]["records"][0]["fields"][2]["value"], 1234);
  EXPECT_EQ(saved["groups"][0]["records"][0]["fields"][2]["value"], 1450);
}
#endif

// Two files of one name saved in the same second share a record-area name;
// while one is loaded the library opens the other without its groups, and
// dump must not show the loaded file's records as the other's.
TEST_F(ToolTest, DumpShowsSavedValuesWhenAnotherFileHoldsTheRecordArea) {
  std::string name = UniqueName("Twin"), first = dir_ + "/first.kelvo",
              second = dir_ + "/second.kelvo";
  // Saves a database of the shared name with the given number of records, r0, r1 and so on, one
  // name field each. The size passed for a name includes its terminating zero, so "r0" is written
  // as 3 bytes. The handle is closed whether or not the save worked, so that the area is not held
  // when the next file is made.
  auto save = [&](const std::string& path, int records) {
    DBHandle db = Kelvo_CreateDatabase(name.c_str());
    Kelvo_CreateField(db, "T", 2, 2, 8);
    for (int i = 0; i < records; ++i) {
      std::string n = "r" + std::to_string(i);
      RecordHandle h = Kelvo_CreateRecord(db, "T", "G");
      Kelvo_WriteRecord(db, h, 2, n.c_str(), 2, uint32_t(n.size() + 1));
    }
    int saved = Kelvo_SaveDatabase(db, path.c_str());
    Kelvo_CloseDatabase(&db);
    return saved == 1;
  };
  // The stamps are equal only if both saves fall within one second, and a pair may straddle the
  // boundary. Each attempt saves both files anew and stops as soon as the stamps at offset 33
  // agree.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(save(first, 1) && save(second, 2));
    if (U32(ReadBytes(first), 33) == U32(ReadBytes(second), 33)) break;
  }
  // The loop may also end with its attempts used up, so the equal stamps are confirmed before
  // anything relies on them.
  ASSERT_EQ(U32(ReadBytes(first), 33), U32(ReadBytes(second), 33)) << "no two saves in one second";
  DBHandle db = Kelvo_OpenDatabase(first.c_str());
  ASSERT_NE(db, nullptr);
  Result dump = Kelvo({"dump", second, "--json"});
  Kelvo_CloseDatabase(&db);
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  // The area was filled from the other file: the library refuses the open,
  // and the warning says so.
  EXPECT_NE(dump.err.find("another file of database \"" + name +
                          "\" saved in the same second"),
            std::string::npos)
      << dump.err;
#ifdef KELVO_HAVE_JSON
  nlohmann::json j = nlohmann::json::parse(dump.out);
  EXPECT_EQ(j["values"], "file");
  // The record counts tell the files apart: the loaded one has a single record, the dumped one
  // two. One record here would mean that the loaded file's area was shown.
  ASSERT_EQ(j["groups"][0]["records"].size(), 2u);
  EXPECT_EQ(j["groups"][0]["records"][1]["name"], "r1");
#endif
}

// The test's process keeps the file open, so a value set by one command is still there for the
// next command and for the library calls made here. The lower-case name and the negative value
// also show that names match in any letter case and that -42 is taken as a value, not as an
// option.
TEST_F(ToolTest, SetWritesTheLiveAreaThatOtherProcessesSee) {
  std::string file = MakeDemo();
  DBHandle db = Kelvo_OpenDatabase(file.c_str());
  ASSERT_NE(db, nullptr);
  Result set = Kelvo({"set", file, "p-101", "3", "-42"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(set.err, "") << "no warning while another process holds the file";
  int32_t speed = 0;
  // The size goes in as the room in the buffer, 4 bytes for an int32_t. The null before it leaves
  // out the field's type, which is not needed here.
  uint32_t size = 4;
  RecordHandle pump = Kelvo_GetRecordHandle(db, "P-101", 0);
  ASSERT_EQ(Kelvo_ReadRecord(db, pump, 3, &speed, nullptr, &size), 1);
  EXPECT_EQ(speed, -42);

  struct Lookup { const char* record; const char* field; const char* value; };
  // The three ways to name a record: by name in any letter case, by ID after #, and by handle
  // after @. The first three rows lead to the same pump.
  const Lookup lookups[] = {
      {"P-101", "3", "-42\n"}, {"#101", "3", "-42\n"}, {"@0x00010001", "2", "P-101\n"},
      {"t-302", "6", "reservoir\n"}, {"#211", "5", "electric\n"},
  };
  for (const Lookup& l : lookups) {
    Result get = Kelvo({"get", file, l.record, l.field});
    EXPECT_EQ(get.exitCode, 0) << l.record << get.err;
    EXPECT_EQ(get.out, l.value) << l.record;
  }
  EXPECT_EQ(Kelvo({"set", file, "V-211", "5", "manual"}).exitCode, 0);
  EXPECT_EQ(Kelvo({"get", file, "V-211", "5"}).out, "manual\n");
  // The bytes are stored as given, lowest first, in a 2-byte field: ff 00 reads back as 255, not
  // as 65280.
  EXPECT_EQ(Kelvo({"set", file, "V-211", "3", "--hex", "ff00"}).exitCode, 0);
  EXPECT_EQ(Kelvo({"get", file, "V-211", "3"}).out, "255\n");
  // From here on nobody holds the area between commands, which is what the next lines depend on;
  // closing later would make the 1450 below fail with -42.
  Kelvo_CloseDatabase(&db);

  // With no process holding it, the record area starts again from the file.
  EXPECT_EQ(Kelvo({"get", file, "P-101", "3"}).out, "1450\n");
  // The write succeeds but has no lasting holder, so the exit code stays 0 and only the warning
  // tells the user that the value will not survive the command.
  Result lonely = Kelvo({"set", file, "P-101", "3", "7"});
  EXPECT_EQ(lonely.exitCode, 0);
  EXPECT_NE(lonely.err.find("gone when this command ends"), std::string::npos);
}

// Each row must fail with exit code 1 and name its cause. The numbers lie one past an edge:
// 4294967296 is 2^32, -2147483649 is one below the lowest 32-bit integer and 65536 is 2^16.
// "twelve chars" has exactly 12 characters, which leaves no room for the terminating zero in a
// 12-byte field. Names and IDs are refused even where the value would fit, because the file's
// indexes are keyed by them.
TEST_F(ToolTest, SetRefusesWhatDoesNotFit) {
  std::string file = MakeDemo();
  struct Case { std::vector<std::string> args; const char* message; };
  const Case cases[] = {
      {{"P-101", "3", "4294967296"}, "does not fit a 4-byte field"},
      {{"P-101", "3", "-2147483649"}, "does not fit a 4-byte field"},
      {{"V-111", "3", "65536"}, "does not fit a 2-byte field"},
      {{"V-111", "5", "twelve chars"}, "does not fit a 12-byte field"},
      {{"V-111", "3", "--hex", "010203"}, "3 bytes do not fit a 2-byte field"},
      {{"V-111", "3", "--hex", "zz"}, "is not hex"},
      {{"V-111", "6", "--number", "5"}, "holds no number"},
      {{"V-111", "2", "Q-111"}, "field 2 is the record's name, a key of the file's name index"},
      {{"V-111", "1", "5"}, "field 1 is the record's ID, a key of the file's ID index"},
      {{"P-101", "3", "--number", "fast"}, "is not an integer"},
      {{"P-999", "3", "1"}, "no record P-999"},
      {{"#999", "3", "1"}, "no record #999"},
      {{"@0x00090001", "3", "1"}, "no record @0x00090001"},
      {{"P-101", "5", "1"}, "has no field 5"},
      {{"P-101", "0", "1"}, "no field number"},
      {{"#x", "3", "1"}, "no record ID"},
  };
  for (const Case& c : cases) {
    // The row holds just the part after the file, so the command and the path are put in front of
    // it.
    std::vector<std::string> args{"set", file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Kelvo(args);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(Kelvo({"get", file, "P-101", "3"}).out, "1450\n");
}

// The lowest signed and the highest unsigned value of each number width are
// taken and read back; one past either is refused.
TEST_F(ToolTest, SetTakesNumbersUpToTheEdgesOfEachWidth) {
  // The position in this array gives the field number: index 0 is field 11 with 1 byte, index 3 is
  // field 14 with 8 bytes. All four share type code 3, so only the width decides the range.
  const uint32_t kWidths[] = {1, 2, 4, 8};  // fields 11 to 14
  std::string file = dir_ + "/edges.kelvo";
  {
    DBHandle build = Kelvo_CreateDatabase(UniqueName("Edges").c_str());
    ASSERT_EQ(Kelvo_CreateField(build, "E", 2, 2, 16), 2u);
    // CreateField returns the field's number when it succeeds, so comparing it with the number
    // asked for catches a failed field before the record is made.
    for (uint32_t i = 0; i < 4; ++i) {
      ASSERT_EQ(Kelvo_CreateField(build, "E", 11 + i, 3, kWidths[i]), 11 + i);
    }
    RecordHandle h = Kelvo_CreateRecord(build, "E", "G");
    ASSERT_EQ(Kelvo_WriteRecord(build, h, 2, "edge", 2, 5), 1);
    ASSERT_EQ(Kelvo_SaveDatabase(build, file.c_str()), 1);
    Kelvo_CloseDatabase(&build);
  }
  DBHandle db = Kelvo_OpenDatabase(file.c_str());  // keeps the values between commands
  ASSERT_NE(db, nullptr);
  // The hex column is the stored byte order, lowest first: -32768 is 0x8000 and appears as 0080.
  // Going by the bytes avoids the question of sign, as ff in one byte could be read as 255 or as
  // -1.
  struct Case { const char* field; const char* value; const char* hex; };  // hex null: refused
  const Case cases[] = {
      {"11", "-128", "80"},
      {"11", "255", "ff"},
      {"11", "-129", nullptr},
      {"11", "256", nullptr},
      {"12", "-32768", "0080"},
      {"12", "65535", "ffff"},
      {"13", "-2147483648", "00000080"},
      {"13", "4294967295", "ffffffff"},
      {"14", "-9223372036854775808", "0000000000000080"},
      {"14", "18446744073709551615", "ffffffffffffffff"},
      {"14", "-9223372036854775809", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("field ") + c.field + " = " + c.value);
    // Every case starts from zero, so that what is read afterwards comes from this case: a refused
    // value must leave the zeros, and an accepted one must have replaced them.
    ASSERT_EQ(Kelvo({"set", file, "edge", c.field, "0"}).exitCode, 0);
    Result set = Kelvo({"set", file, "edge", c.field, c.value});
    Result get = Kelvo({"get", file, "edge", c.field, "--hex"});
    if (c.hex != nullptr) {
      EXPECT_EQ(set.exitCode, 0) << set.err;
      EXPECT_EQ(get.out, std::string(c.hex) + "\n");
    } else {
      EXPECT_EQ(set.exitCode, 1);
      EXPECT_NE(set.err.find("does not fit"), std::string::npos) << set.err;
      // The output must be zeros up to its final newline. For one byte that is "00\n", where the
      // first character other than 0 is at 2, which equals 3 - 1.
      EXPECT_EQ(get.out.find_first_not_of('0'), get.out.size() - 1) << get.out;
    }
  }
  Kelvo_CloseDatabase(&db);
}

// A damaged copy of the demo's file and what check must say about it.
struct Damage {
  // Becomes the last part of the test's name, for which the test library takes only letters,
  // digits and underscores, and it must be unique in the table.
  const char* name;
  // Changes the bytes in memory; the demo's own file stays as it was made.
  std::function<void(std::vector<uint8_t>*)> apply;
  // A part of the message check must print. It is looked for in the raw JSON output too, so it
  // must hold no quote or backslash, which would be escaped there.
  const char* expected;
};

// The header keeps the name index's file offset at byte 37. Read afresh from the bytes each time,
// it follows the demo's layout if that changes.
std::size_t NameIndexAt(const std::vector<uint8_t>& b) { return U32(b, 37); }

// The ID index starts right where the name index ends. An index is 72 bytes of head, with the
// entry count at 64 and the key size at 68, then all keys, then a 4-byte handle for each key. With
// 8 entries of 16-byte keys, for example, that is 72 + 8 * (16 + 4) = 232 bytes further on.
std::size_t IdIndexAt(const std::vector<uint8_t>& b) {
  std::size_t at = NameIndexAt(b);
  return at + 72 + U32(b, at + 64) * (std::size_t(U32(b, at + 68)) + 4);
}

// Exchanges two stretches of n bytes one at a time. They must not overlap and must lie inside the
// vector; no length changes, so the offsets elsewhere stay right.
void SwapRange(std::vector<uint8_t>* b, std::size_t x, std::size_t y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) std::swap((*b)[x + i], (*b)[y + i]);
}

// Keys and handles swapped together: the order is wrong, nothing else.
void SwapIndexEntries(std::vector<uint8_t>* b, std::size_t at, std::size_t i, std::size_t j) {
  uint32_t count = U32(*b, at + 64), keySize = U32(*b, at + 68);
  // Keys and handles are two separate arrays, not pairs, so entry i has its key at i * keySize in
  // the one and its handle at 4 * i in the other. Both must move for the entry to stay whole.
  std::size_t keys = at + 72, handles = keys + std::size_t(count) * keySize;
  SwapRange(b, keys + i * keySize, keys + j * keySize, keySize);
  SwapRange(b, handles + 4 * i, handles + 4 * j, 4);
}

// Each entry breaks one rule so that the check for that rule is the one that speaks. Only the
// first three disturb the trailer, whose last four bytes hold the file's length; the others keep
// the size and the length as they are, or check would stop on the trailer message instead of the
// one expected. The fixed positions are header words: 37 the name index, 41 the type table, 45 the
// group table and 49 the offset table; the type table itself starts at 53.
const Damage kDamages[] = {
    {"TrailerLength", [](std::vector<uint8_t>* b) { b->back() ^= 0x40; }, "trailer: fileLength"},
    {"CutShort", [](std::vector<uint8_t>* b) { b->pop_back(); }, "trailer: fileLength"},
    {"Extended", [](std::vector<uint8_t>* b) { b->push_back(0); }, "trailer: fileLength"},
    {"GroupTableOutsideFile",
     [](std::vector<uint8_t>* b) { PutU32(b, 45, uint32_t(b->size() + 100)); },
     "group table at"},
    {"OffsetTableOutsideFile",
     [](std::vector<uint8_t>* b) { PutU32(b, 49, 0xFFFFFF00u); }, "lies outside the file"},
    {"DescendingGroupOffsets",
     [](std::vector<uint8_t>* b) {
       // The offsets begin 8 bytes into the table, so 12 and 16 are the second and third of the
       // demo's three groups. The first is left alone, as a wrong first offset has a message of
       // its own.
       std::size_t table = U32(*b, 45);
       SwapRange(b, table + 12, table + 16, 4);
     },
     "expected ascending offsets"},
    {"DescendingTypeOffsets",
     [](std::vector<uint8_t>* b) { SwapRange(b, 53 + 12, 53 + 16, 4); },
     "expected ascending offsets"},
    // Three types: the first block starts 8 + 3 * 4 bytes into the table.
    {"FirstTypeOffsetPastTheOffsets",
     [](std::vector<uint8_t>* b) { PutU32(b, 53 + 8, 24); },
     "type table: offsets[0] is 24 (expected 20, right after the offsets)"},
    {"UnsortedNameIndex",
     [](std::vector<uint8_t>* b) { SwapIndexEntries(b, NameIndexAt(*b), 0, 1); },
     "expected ascending keys"},
    {"UnsortedIdIndex",
     [](std::vector<uint8_t>* b) { SwapIndexEntries(b, IdIndexAt(*b), 2, 3); },
     "expected ascending IDs"},
    {"NameIndexLeadsToAnotherRecord",
     [](std::vector<uint8_t>* b) {
       // Only the handles of the first two entries change places. The keys stay sorted, so the
       // order check passes and the fault shows when the name in the record is compared with the
       // key.
       std::size_t at = NameIndexAt(*b);
       std::size_t handles = at + 72 + U32(*b, at + 64) * std::size_t(U32(*b, at + 68));
       SwapRange(b, handles, handles + 4, 4);
     },
     "whose name is"},
    {"IndexHandleNamesNoRecord",
     [](std::vector<uint8_t>* b) {
       // IDs are 4-byte keys, so the handles follow 4 * count bytes after the head. The first one
       // becomes record 9 of group 9, which a file of three groups and eight records does not
       // have.
       std::size_t at = IdIndexAt(*b);
       PutU32(b, at + 72 + 4 * U32(*b, at + 64), 0x00090009);
     },
     "names no record"},
    {"FieldsNotPacked",
     [](std::vector<uint8_t>* b) {
       // Offsets in the type table count from its start: the first is 20, which puts the first
       // type's block at 53 + 20 = 73. Its field entries follow 25 bytes of head, 16 bytes each,
       // and the last four bytes of an entry are the field's offset in the record. This changes
       // entry 3, counted from 0.
       std::size_t type = 53 + U32(*b, 53 + 8);
       PutU32(b, type + 25 + 16 * 3 + 12, 99);
     },
     "fields packed in id order"},
    {"RecordOffsetsDescend",
     [](std::vector<uint8_t>* b) {
       // Two steps lead to the list: the header word gives the offset table, and the word 8 bytes
       // into that gives the first group's list relative to the table. The small value 30 then
       // breaks the rising order.
       std::size_t table = U32(*b, 49);
       std::size_t list = table + U32(*b, table + 8);
       PutU32(b, list + 4, 30);
     },
     "expected ascending record offsets"},
    {"GroupInfoSize",
     [](std::vector<uint8_t>* b) { PutU32(b, U32(*b, b->size() - 8), 1000); },
     "group info: totalSize"},
    {"IndexTagDamaged",
     [](std::vector<uint8_t>* b) { (*b)[NameIndexAt(*b) + 3] = 'x'; }, "are no index record"},
    {"HeaderOffsetsDisagree",
     [](std::vector<uint8_t>* b) { PutU32(b, 41, 61); }, "typeTableOffset is 61"},
};

// Joins the fixture with a Damage as parameter, so that every entry of the table runs as a
// separate test with a fresh directory and demo file.
class CheckDamageTest : public ToolTest, public ::testing::WithParamInterface<Damage> {};

// Runs check on the damaged copy in text and in JSON. The word "error" is required next to the
// message because a mere warning would leave the exit code at 0.
TEST_P(CheckDamageTest, ReportsTheProblemWithItsOffset) {
  std::string file = MakeDemo();
  std::vector<uint8_t> bytes = ReadBytes(file);
  GetParam().apply(&bytes);
  std::string copy = dir_ + "/damaged.kelvo";
  WriteBytes(copy, bytes);
  Result r = Kelvo({"check", copy});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find(GetParam().expected), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("error"), std::string::npos) << r.out;
#ifdef KELVO_HAVE_JSON
  Result json = Kelvo({"check", copy, "--json"});
  EXPECT_EQ(json.exitCode, 1) << json.out;
  // The last argument turns off exceptions: output that is no JSON gives a discarded value, and
  // the assertion after it fails with that output shown.
  nlohmann::json j = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << json.out;
  EXPECT_EQ(j["clean"], false);
  EXPECT_GT(j["errors"], 0);
  EXPECT_NE(json.out.find(GetParam().expected), std::string::npos) << json.out;
#endif
}

// Names each test after its damage, as in
// Damages/CheckDamageTest.ReportsTheProblemWithItsOffset/CutShort, so that one can be picked with
// a filter and keeps its name when the table is reordered.
INSTANTIATE_TEST_SUITE_P(Damages, CheckDamageTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           return std::string(info.param.name);
                         });

// Damaged files whose trailer still passes reach every reader's deeper
// checks; no subcommand may crash on them, and check must not call a
// damaged file clean unless the damage left it well formed.
TEST_F(ToolTest, EverySubcommandSurvivesDamagedFiles) {
  std::string file = MakeDemo();
  const std::vector<uint8_t> good = ReadBytes(file);
  // The seed is fixed and the generator's sequence is laid down by the standard, so a copy number
  // in a failure message leads to the same bytes on the next run, as long as the demo's file has
  // the same size.
  std::mt19937 random(20240131);
  std::vector<std::vector<uint8_t>> copies;
  // Cuts the file after every 97th byte, starting with an empty file. The length in the last four
  // bytes is set to the new size, or every cut would be turned away at the trailer; copies shorter
  // than 8 bytes have no room for a trailer and stay as they are.
  for (std::size_t cut = 0; cut < good.size(); cut += 97) {
    std::vector<uint8_t> b(good.begin(), good.begin() + cut);
    if (b.size() >= 8) PutU32(&b, b.size() - 4, uint32_t(b.size()));
    copies.push_back(b);
  }
  // The other 40 copies keep their size and get 1 to 4 changed bytes. Every third copy gets 0xFF,
  // which makes counts and offsets huge, and the rest get random values. The last 8 bytes, group
  // info offset and length, are left out of the choice.
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> b = good;
    for (int flips = 1 + i % 4; flips > 0; --flips) {
      std::size_t at = random() % (b.size() - 8);
      b[at] = (i % 3 == 0) ? uint8_t(0xFF) : uint8_t(random());
    }
    copies.push_back(b);
  }
  std::string copy = dir_ + "/fuzzed.kelvo";
  for (std::size_t i = 0; i < copies.size(); ++i) {
    WriteBytes(copy, copies[i]);
    const std::vector<std::vector<std::string>> commands = {
        {"check", copy},          {"info", copy},          {"dump", copy},
        {"dump", copy, "--json"}, {"get", copy, "P-101", "3"}, {"watch", copy, "--once"},
    };
    for (const auto& args : commands) {
      Result r = Kelvo(args);
      // Exit codes 0 and 1 are both fine, as some changes hit bytes that do no harm. What counts
      // is that the process ended by itself and not through a signal.
      EXPECT_EQ(r.signal, 0) << args[0] << " on copy " << i << " died";
      EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << args[0] << " on copy " << i;
    }
  }
}

// Files shaped to cost a reader far more than their size. Each subcommand
// must finish within 4 x the file's size + 64 MB of address space, with
// output in proportion to the file.
struct Crafted {
  const char* name;
  // The recipe, not the bytes: Build turns it into a file when a test needs it, so the large files
  // are not all in memory at once.
  kelvo_crafted::Shape shape;
  // How many records a full dump has to show; the bounds test uses it for the least output that
  // dump and watch may give.
  uint64_t records;
};

#if defined(__SANITIZE_ADDRESS__)
#define KELVO_TOOL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The inner test stands in a block of its own because a preprocessor without __has_feature could
// not parse it, even behind a defined() in the same condition.
#define KELVO_TOOL_SANITIZED 1
#endif
#endif

// Each file under a database name of its own: crafted files of one name
// and save stamp but other bytes refuse each other's record areas, and the
// tests that open them run at the same time.
std::vector<Crafted> CraftedCases() {
  using namespace kelvo_crafted;
  std::vector<Crafted> cases = {
      // Every record has 750 fields of 0 bytes.
      {"ZeroSizeFields", ZeroSizeFields(750, 1500), 1500},
      // 5000 fields by 20000 records: 100 million field lines, once.
      {"ManyZeroSizeFieldsTimesRecords", ZeroSizeFields(5000, 20000), 20000},
      // A million records, each a problem for check.
      {"ShortRecords", ShortRecords(1, 1000000), 1000000},
      // Records whose type grew past their body by 3000 fields.
      {"FieldsBeyondTheBody", ShortRecords(3000, 20000), 20000},
      // 80000 name entries leading to a type of 32000 fields without field 2.
      {"NamesLeadToATypeWithoutField2", NamesWithoutNameField(32000, 80000), 1},
      // 250000 name entries leading to one record of 250000 fields, 5.5 MB.
      {"NamesOfOneWideRecord", NamesOfOneWideRecord(250000, 250000), 1},
  };
  // Replaces the name that the shape was built with, before any bytes are made, so the new name
  // ends up in the file and in its record area.
  for (Crafted& c : cases) c.shape.name = kelvo::testsupport::UniqueDatabaseName("crafted-");
  return cases;
}

// 4 x the file's size + 64 MB of address space, or none under a sanitizer,
// which reserves terabytes of it.
uint64_t MemoryBound(uint64_t size) {
#ifdef KELVO_TOOL_SANITIZED
  static_cast<void>(size);
  // Zero stands for no limit, not for a limit of nothing.
  return 0;
#else
  // A file of 5.5 million bytes gets 22 million plus 67 million, about 89 million bytes. The fixed
  // part covers the program and its libraries, which dominate for small files.
  return 4 * size + (64u << 20);
#endif
}

// Runs every reading command on every crafted file under the address-space limit and checks four
// things: that it ends by itself, that its exit code fits, that info comes to the same answer
// about opening as without a limit, and that the output is neither out of proportion nor cut
// short.
TEST_F(ToolTest, EverySubcommandStaysWithinMemoryAndOutputBoundsOnCraftedFiles) {
  using namespace kelvo_crafted;
  const std::vector<Crafted> cases = CraftedCases();
  const std::vector<std::vector<std::string>> commands = {
      {"check"}, {"check", "--json"}, {"info"}, {"info", "--json"}, {"dump"},
      {"dump", "--json"}, {"dump", "--saved"}, {"dump", "--json", "--saved"},
      {"watch", "--once"},
  };
  std::string file = dir_ + "/crafted.kelvo";
  for (const Crafted& c : cases) {
    // A name of this run's own: the shapes share one, and with it their
    // record area, which another process's run may hold with another file.
    Shape shape = c.shape;
    shape.name = UniqueName("Crafted");
    std::vector<uint8_t> bytes = Build(shape);
    WriteBytes(file, bytes);
    uint64_t size = bytes.size();
    uint64_t limit = MemoryBound(size);
    // info must not get past the bound by giving up its open: under the
    // bound it opens the file whenever it does without one.
    Result free = Kelvo({"info", file, "--json"});
    ASSERT_EQ(free.exitCode, 0) << c.name << free.err;
    // Taken from a run without a limit, as the measure for the limited runs below. A file that the
    // library turns down anyway may be reported so there too.
    const bool opens = free.out.find("\"opens\": true") != std::string::npos;
    // The arguments are copied, not referenced, because the path is inserted into them for each
    // file.
    for (std::vector<std::string> args : commands) {
      // The label for messages is put together before the path goes in, so it reads "dump --json
      // --saved" without the long temporary path.
      std::string command = args[0] + (args.size() > 1 ? " " + args[1] : "") +
                            (args.size() > 2 ? " " + args[2] : "");
      args.insert(args.begin() + 1, file);
      Result r = Kelvo(args, limit);
      EXPECT_EQ(r.signal, 0) << c.name << ": " << command << " died\n" << r.err;
      // check may exit 1 because it can find errors in these files; every other command has to
      // succeed.
      EXPECT_TRUE(r.exitCode == 0 || (args[0] == "check" && r.exitCode == 1))
          << c.name << ": " << command << " exits " << r.exitCode << "\n" << r.err;
      if (args[0] == "info") {
        // One phrase comes from the JSON form and the other from the text, so a single test serves
        // both.
        const bool refused = r.out.find("\"opens\": false") != std::string::npos ||
                             r.out.find("the library refuses to open") != std::string::npos;
        EXPECT_EQ(refused, !opens) << c.name << ": " << command << "\n" << r.out;
      }
      bool perRecord = args[0] == "dump" || args[0] == "watch";
      // dump and watch print something for each record and may grow with the file, up to 16 times
      // its size plus 1 MB. info and check get a flat 64 KB, even for a million records that each
      // have a problem.
      uint64_t most = perRecord ? 16 * size + (1u << 20) : 64u << 10;
      EXPECT_LE(r.out.size(), most) << c.name << ": " << command;
      if (perRecord) {
        // The lower bound keeps a command from meeting the upper one by leaving records out: a
        // million records need at least 10 million bytes of output.
        EXPECT_GE(r.out.size(), 10 * c.records) << c.name << ": " << command;
      }
    }
  }
}

// info reads the file and then opens it through the library: the two one
// after the other, never both at once (4 million empty records, 32 MB: the
// two together once took 200 MB).
TEST_F(ToolTest, InfoOpensAFileOfManyEmptyRecordsWithinTheBound) {
  // An empty record still costs 8 bytes in the file, so 4 million make 32 million bytes. The bound
  // is then 128 million plus 67 million, about 195 million bytes, just less than what holding both
  // forms at once used to take.
  kelvo_crafted::Shape shape = kelvo_crafted::ShortRecords(1, 4000000);
  shape.name = UniqueName("Crafted");
  std::vector<uint8_t> bytes = kelvo_crafted::Build(shape);
  std::string file = dir_ + "/empty-records.kelvo";
  WriteBytes(file, bytes);
  for (const char* format : {"--json", ""}) {
    std::vector<std::string> args = {"info", file};
    // The empty string stands for the text form and must not be passed on, as the command would
    // see an empty argument.
    if (*format) args.push_back(format);
    Result r = Kelvo(args, MemoryBound(bytes.size()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("refuses to open"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\"opens\": false"), std::string::npos) << r.out;
  }
}

// The live commands and load on the same files: a record by handle, and
// the file's dump loaded again. They may refuse (no field 2, no names),
// within the same bound.
TEST_F(ToolTest, GetSetAndLoadStayWithinMemoryBoundsOnCraftedFiles) {
  std::string file = dir_ + "/crafted.kelvo", json = dir_ + "/crafted.json";
  for (const Crafted& c : CraftedCases()) {
    std::vector<uint8_t> bytes = kelvo_crafted::Build(c.shape);
    WriteBytes(file, bytes);
    uint64_t limit = MemoryBound(bytes.size());
    const std::vector<std::vector<std::string>> commands = {
        {"get", file, "@0x00010001", "2"},
        {"get", file, "@0x00010001", "1", "--json"},
        {"set", file, "@0x00010001", "2", "x"},
    };
    for (const std::vector<std::string>& args : commands) {
      Result r = Kelvo(args, limit);
      EXPECT_EQ(r.signal, 0) << c.name << ": " << args[0] << " died\n" << r.err;
      EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << c.name << ": " << args[0] << r.err;
    }
    Result dump = Kelvo({"dump", file, "--json", "--saved"});
    ASSERT_EQ(dump.exitCode, 0) << c.name;
    // The stream is a temporary and is closed at the end of this statement, so the JSON is
    // complete on disk before load reads it.
    std::ofstream(json, std::ios::binary | std::ios::trunc) << dump.out;
    Result load = Kelvo({"load", json, dir_ + "/loaded.kelvo", "--quiet"},
                        MemoryBound(dump.out.size()));
    EXPECT_EQ(load.signal, 0) << c.name << ": load died\n" << load.err;
    EXPECT_TRUE(load.exitCode == 0 || load.exitCode == 1) << c.name << ": load" << load.err;
  }
}

// Records that share a name (in any letter case) or an ID are legal, but a
// lookup finds only the first: check and load both warn of them, and of
// nothing else (one record's two entries of one name lead to one record).
TEST_F(ToolTest, CheckAndLoadWarnOfRecordsThatShareANameOrAnId) {
  const std::string file = dir_ + "/twins.kelvo";
  DBHandle db = Kelvo_CreateDatabase(UniqueName("Twins").c_str());
  Kelvo_CreateField(db, "Pump", 1, 1, 4);
  Kelvo_CreateField(db, "Pump", 2, 2, 16);
  struct Made {
    const char* group;
    const char* name;
    uint32_t id;
  };
  // Two clashes in four records: "P-1" and "p-1" differ only in letter case, and the first and the
  // last record both have ID 7. Each clash spans two groups, as names and IDs are looked up across
  // the whole file.
  for (const Made& m : {Made{"Intake", "P-1", 7}, Made{"Intake", "P-2", 8},
                        Made{"Outlet", "p-1", 9}, Made{"Outlet", "P-3", 7}}) {
    RecordHandle h = Kelvo_CreateRecord(db, "Pump", m.group);
    Kelvo_WriteRecord(db, h, 1, &m.id, 1, 4);
    Kelvo_WriteRecord(db, h, 2, m.name, 2, uint32_t(std::strlen(m.name) + 1));
  }
  ASSERT_EQ(Kelvo_SaveDatabase(db, file.c_str()), 1);
  Kelvo_CloseDatabase(&db);

  Result check = Kelvo({"check", file});
  EXPECT_EQ(check.exitCode, 0) << "legal: warnings only\n" << check.out;
  EXPECT_NE(check.out.find("clean but for 2 warnings"), std::string::npos) << check.out;
  // A handle holds the record's number within its group in the high half and the group's number in
  // the low half, both from 1. "p-1" is the first record of Outlet, the second group: 0x00010002.
  // "P-3" is the second one there: 0x00020002.
  EXPECT_NE(check.out.find("name index: the name \"p-1\" (ignoring case) in slot 1 leads to "
                           "record 0x00010002, and to record 0x00010001 in slot 0"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("ID index: the ID 7 in slot 1 leads to record 0x00020002, and to "
                           "record 0x00010001 in slot 0"),
            std::string::npos)
      << check.out;

  // The file's dump loaded again, and the same by hand: load warns alike.
  const std::string json = dir_ + "/twins.json";
  std::ofstream(json, std::ios::binary | std::ios::trunc)
      << Kelvo({"dump", file, "--json", "--saved"}).out;
  const std::string byHand = dir_ + "/by-hand.json";
  std::ofstream(byHand) << R"({"database": "ByHand", "types": [{"name": "Pump", "fields": [
      {"id": 1, "type": 1, "size": 4}, {"id": 2, "type": 2, "size": 16}]}],
    "groups": [{"name": "Intake", "records": [{"type": "Pump", "name": "P-1", "id": 7},
                                              {"type": "Pump", "name": "P-2", "id": 8}]},
               {"name": "Outlet", "records": [{"type": "Pump", "name": "p-1", "id": 9},
                                              {"type": "Pump", "name": "P-3", "id": 7}]}]})";
  // The dumped file and the hand-written one list the records in the same order, so the same
  // paths, counted from 0, must appear for both.
  for (const std::string& input : {json, byHand}) {
    SCOPED_TRACE(input);
    Result load = Kelvo({"load", input, dir_ + "/again.kelvo", "--quiet"});
    EXPECT_EQ(load.exitCode, 0) << load.err;
    EXPECT_NE(load.err.find("warning: the name \"P-1\" (ignoring case) is given to 2 records "
                            "(groups[0].records[0], groups[1].records[0]): a lookup by name "
                            "finds only groups[0].records[0]"),
              std::string::npos)
        << load.err;
    EXPECT_NE(load.err.find("warning: the ID 7 is given to 2 records (groups[0].records[0], "
                            "groups[1].records[1])"),
              std::string::npos)
        << load.err;
    // With --quiet the warnings are all that is printed, one line each, so two newlines mean that
    // no third warning came up.
    EXPECT_EQ(std::count(load.err.begin(), load.err.end(), '\n'), 2) << load.err;
  }
}

// ... and --max 0 shows every one of them, in text and in JSON.
TEST_F(ToolTest, CheckKeepsTheFirstProblemsOfEachKindAndCountsTheRest) {
  std::vector<uint8_t> bytes = kelvo_crafted::Build(kelvo_crafted::ShortRecords(1, 5000));
  std::string file = dir_ + "/short.kelvo";
  WriteBytes(file, bytes);
  Result text = Kelvo({"check", file});
  EXPECT_EQ(text.exitCode, 0) << "short bodies are warnings";
  // Of the 5000 warnings about short bodies the first 20 are printed, which leaves 4980. The total
  // of 5001 includes one warning of another kind.
  EXPECT_NE(text.out.find("... and 4980 more warnings like \"group 1 \"G0\": record 1: body is 0"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("clean but for 5001 warnings"), std::string::npos) << text.out;
  Result all = Kelvo({"check", file, "--max", "0"});
  EXPECT_EQ(all.exitCode, 0);
  EXPECT_EQ(all.out.find("more warnings like"), std::string::npos) << "nothing is left out";
  EXPECT_NE(all.out.find("group 1 \"G0\": record 5000: body is 0"), std::string::npos);
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 5001 + 1)
      << "a line a problem, then the verdict";
#ifdef KELVO_HAVE_JSON
  nlohmann::json j = nlohmann::json::parse(Kelvo({"check", file, "--json"}).out);
  EXPECT_EQ(j["warnings"], 5001);
  // 20 of the one kind and the single one of the other make 21. Only the first kind went past its
  // share, so "omitted" has one entry.
  EXPECT_EQ(j["problems"].size(), 21u);
  ASSERT_EQ(j["omitted"].size(), 1u);
  EXPECT_EQ(j["omitted"][0]["count"], 4980);
  // A maximum of 0 means no maximum rather than no problems: all 5001 are listed and nothing is
  // counted as omitted.
  j = nlohmann::json::parse(Kelvo({"check", file, "--json", "--max", "0"}).out);
  EXPECT_EQ(j["problems"].size(), 5001u);
  EXPECT_EQ(j["omitted"].size(), 0u);
#endif
}

TEST_F(ToolTest, DumpShowsZeroSizeAndMissingFieldsOnceAndLimitsRecords) {
  using namespace kelvo_crafted;
  Shape shape = ShortRecords(3, 10);
  // A fourth field of size 0 is added to the three that lie beyond the records' empty bodies. It
  // takes no bytes, so it cannot be beyond anything: it is shown once with the type, and the count
  // per record stays at 3.
  shape.types[0].fields.push_back({4, 1, 0});
  std::string file = dir_ + "/grown.kelvo";
  WriteBytes(file, Build(shape));
  Result dump = Kelvo({"dump", file, "--saved"});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  EXPECT_NE(dump.out.find("1 field of 0 bytes, shown here only"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("3 fields from 1 beyond its 0-byte body"),
            std::string::npos)
      << dump.out;
  // Ten records with a limit of 4 leave 6, which the output has to say instead of just stopping.
  Result limited = Kelvo({"dump", file, "--saved", "--limit", "4"});
  EXPECT_NE(limited.out.find("... 6 more records (--limit 4)"), std::string::npos)
      << limited.out;
#ifdef KELVO_HAVE_JSON
  nlohmann::json j = nlohmann::json::parse(Kelvo({"dump", file, "--json", "--limit", "4"}).out);
  ASSERT_EQ(j["groups"][0]["records"].size(), 4u);
  const nlohmann::json& record = j["groups"][0]["records"][0];
  EXPECT_EQ(record["fields"].size(), 0u);
  EXPECT_EQ(record["beyond"], 3);
  EXPECT_EQ(record["size"], 0);
#endif
}

// "fieldCount" once meant the highest field number in the JSON and the
// number of fields in the text: now both give the number of fields, and
// the highest number beside it where it differs.
TEST_F(ToolTest, DumpCountsFieldsAlikeInTextAndJson) {
  // Type Gappy has fields 1, 2 and 5, so the number of fields, 3, and the highest number, 5,
  // differ; its records take 4 + 8 + 4 = 16 bytes. Type Full has no gap, so both numbers are 2 and
  // only one is shown.
  std::string file = dir_ + "/gappy.kelvo";
  DBHandle db = Kelvo_CreateDatabase(UniqueName("Gappy").c_str());
  Kelvo_CreateField(db, "Gappy", 1, 1, 4);
  Kelvo_CreateField(db, "Gappy", 2, 2, 8);
  Kelvo_CreateField(db, "Gappy", 5, 5, 4);
  Kelvo_CreateField(db, "Full", 1, 1, 4);
  Kelvo_CreateField(db, "Full", 2, 2, 8);
  for (const char* type : {"Gappy", "Full"}) {
    RecordHandle h = Kelvo_CreateRecord(db, type, "G");
    ASSERT_EQ(Kelvo_WriteRecord(db, h, 2, type, 2, uint32_t(std::strlen(type) + 1)), 1);
  }
  ASSERT_EQ(Kelvo_SaveDatabase(db, file.c_str()), 1);
  Kelvo_CloseDatabase(&db);

  Result text = Kelvo({"dump", file, "--saved"});
  EXPECT_NE(text.out.find("1 Gappy: 16-byte records, 3 fields (the highest is 5)\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("2 Full: 12-byte records, 2 fields\n"), std::string::npos) << text.out;
#ifdef KELVO_HAVE_JSON
  nlohmann::json j = nlohmann::json::parse(Kelvo({"dump", file, "--json", "--saved"}).out);
  EXPECT_EQ(j["types"][0]["fieldCount"], 3);
  EXPECT_EQ(j["types"][0]["highestField"], 5);
  EXPECT_EQ(j["types"][1]["fieldCount"], 2);
  EXPECT_FALSE(j["types"][1].contains("highestField"));

  // A dump of an earlier version, whose "fieldCount" was the highest
  // number, loads too; a count that is neither does not.
  std::string json = dir_ + "/gappy.json";
  // Taken out because the older form did not have it; with it gone, load has only "fieldCount" to
  // go by.
  j["types"][0].erase("highestField");
  // 5 is the highest number and 3 the number of fields, so both load. 4 is neither, and the load
  // must fail.
  for (int count : {5, 3, 4}) {
    j["types"][0]["fieldCount"] = count;
    std::ofstream(json, std::ios::trunc) << j.dump();
    Result load = Kelvo({"load", json, dir_ + "/again.kelvo", "--quiet"});
    EXPECT_EQ(load.exitCode, count == 4 ? 1 : 0) << count << load.err;
  }
#endif
}

TEST_F(ToolTest, UsageErrorsGoToStderrWithExitCode2) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"nonsense"}, {"check"}, {"get", "f", "r"}, {"watch", "f", "--interval", "0"}}) {
    Result r = Kelvo(args);
    // The first case has no arguments at all, so args[0] may only be read after the test for
    // empty.
    EXPECT_EQ(r.exitCode, 2) << (args.empty() ? "" : args[0]);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.out, "");
  }
  for (const char* command : {"demo", "info", "dump", "check", "get", "set", "watch", "load"}) {
    Result r = Kelvo({command, "--help"});
    EXPECT_EQ(r.exitCode, 0) << command;
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << command;
  }
  Result missing = Kelvo({"check", dir_ + "/missing.kelvo"});
  // check keeps exit code 1 for a file it has read and found wrong, so a file it cannot read gives
  // 2. info makes no such difference and gives 1.
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos);
  EXPECT_EQ(Kelvo({"info", dir_ + "/missing.kelvo"}).exitCode, 1);
}

// A path that is no regular file is refused at once, saying what it is:
// a FIFO above all, which a blocking open would wait on until some writer
// came.
TEST_F(ToolTest, FileCommandsRefuseWhatIsNoRegularFile) {
  const std::string fifo = dir_ + "/fifo.kelvo";
  // Nothing ever writes to this FIFO, so a command that opened it in the usual blocking way would
  // hang here rather than fail.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::pair<std::string, std::string> kTargets[] = {
      {fifo, "a FIFO"}, {dir_, "a directory"}, {"/dev/null", "a device"}};
  for (const auto& target : kTargets) {
    for (const char* command : {"info", "dump", "check"}) {
      SCOPED_TRACE(std::string(command) + " " + target.first);
      Result r = Kelvo({command, target.first});
      // Any failure code will do, since the commands do not share one for a file they cannot read.
      EXPECT_NE(r.exitCode, 0);
      EXPECT_NE(r.err.find("it is " + target.second + ", not a database file"),
                std::string::npos)
          << r.err;
    }
  }
  // The live commands open it through the library, which refuses it too.
  EXPECT_NE(Kelvo({"get", fifo, "r", "1"}).exitCode, 0);
}

TEST_F(ToolTest, ExamplesAuthorAndConsumeADatabase) {
#if defined(KELVO_AUTHOR_EXAMPLE) && defined(KELVO_CONSUMER_EXAMPLE)
  // The author example makes the file and the consumer example, a second process, reads and
  // changes its live values. The final check shows that the file is still well formed after both.
  std::string file = dir_ + "/example.kelvo";
  Result author = Run(KELVO_AUTHOR_EXAMPLE, {file, UniqueName("Example")});
  ASSERT_EQ(author.exitCode, 0) << author.err;
  Result consumer = Run(KELVO_CONSUMER_EXAMPLE, {file});
  ASSERT_EQ(consumer.exitCode, 0) << consumer.err;
  for (const char* expected : {"#211 is V-211", "holds 1450", "wrote 1480, reads back 1480",
                               "records: P-101 P-102 V-111 V-211",
                               "group Intake (id 10): 3 records"}) {
    EXPECT_NE(consumer.out.find(expected), std::string::npos) << consumer.out;
  }
  EXPECT_EQ(Kelvo({"check", file}).exitCode, 0);
#else
  // Reported as skipped and not as passed, so that a build without the examples can be told from
  // one where they work.
  GTEST_SKIP() << "the examples are not built";
#endif
}

}  // namespace
