// kelvo load: databases written by the library, dumped and loaded again,
// come back byte for byte but the save time stamp; JSON written by hand
// builds a database; bad input is refused with the JSON path of the fault.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo/kelvo.h"
#include "support/temp_dir.h"

// The tests build JSON with the library the tool reads it with.
#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>

namespace {

#ifdef KELVO_TOOL
const std::string kTool = KELVO_TOOL;
#else
// An empty path makes SetUp skip the tests of this file instead of failing them.
const std::string kTool;
#endif

// A file that cannot be opened reads as an empty string, so a caller that must tell the two apart
// has to check the size or the exit code too.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is flushed and closed when the statement ends, which is what lets a child
// started on the next line read the full text.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Used after a refused load to show that it left nothing at the output path.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

struct Result {
  // Stays -1 when a signal ends the command, so a crash cannot pass for a refusal, which exits
  // with 1.
  int exitCode = -1;
  std::string out, err;
};

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kTool.empty()) GTEST_SKIP() << "the kelvo command is not built";
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
  }

  // `addressSpace`: a limit in bytes on the child's address space, 0 none.
  Result Kelvo(const std::vector<std::string>& args, const std::string& input = "",
               uint64_t addressSpace = 0) {
    // The same three files serve every call, so commands of one test run one after another; the
    // Result holds copies of the text and outlives the next call.
    std::string in = dir_ + "/in", out = dir_ + "/out", err = dir_ + "/err";
    // Written before the fork, and also when there is no input: a command that reads its standard
    // input then meets the end of the file at once instead of waiting on the terminal.
    WriteAll(in, input);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (addressSpace != 0) {
        // Set in the child, so the test process keeps its own limit, and kept across execv. With
        // the hard limit as low as the soft one, an unprivileged command cannot raise it again.
        rlimit limit{addressSpace, addressSpace};
        ::setrlimit(RLIMIT_AS, &limit);
      }
      int i = ::open(in.c_str(), O_RDONLY);
      // O_TRUNC clears what the previous command wrote; a shorter output would otherwise end in
      // the tail of the older one.
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // execv takes pointers to non-const characters but does not change them, hence the casts.
      // The strings belong to kTool and `args`, which live until the call, and the list must end
      // in a null pointer.
      std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(kTool.c_str(), argv.data());
      ::_exit(127);
    }
    // The output files are read after the child has ended, so they are complete. If execv fails
    // the child leaves with 127, which no test here expects.
    int status = 0;
    ::waitpid(pid, &status, 0);
    Result r;
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
  }

  // The remainder keeps the process id to five digits at most, so names stay short: process
  // 1234567 asking first for "RT" gets "RT34567-1". The counter is static and so goes on across
  // the tests of one process.
  std::string UniqueName(const char* what) {
    static int serial = 0;
    return std::string(what) + std::to_string(::getpid() % 100000) + "-" +
           std::to_string(++serial);
  }

  kelvo::testsupport::TempDir tmp_;
  std::string dir_;
};

// A database authored through the C interface, as an application would.
struct Authored {
  // Also becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters and digits.
  const char* name;
  // Gets a new database without types or records and leaves it open; the test saves and closes it.
  std::function<void(DBHandle)> build;
};

// Makes a record and writes its name to field 2 with the closing zero, so "P-1" takes 4 bytes. The
// type needs a field 2 with room for that before the call. Failures are reported without stopping,
// and the handle is returned either way.
RecordHandle Named(DBHandle db, const char* type, const char* group, const char* name,
                   uint32_t nameType = 2) {
  RecordHandle h = Kelvo_CreateRecord(db, type, group);
  EXPECT_NE(h, 0u) << type << " in " << group;
  EXPECT_EQ(Kelvo_WriteRecord(db, h, 2, name, nameType, uint32_t(std::strlen(name) + 1)), 1)
      << name;
  return h;
}

// Hands over four bytes in the machine's own order, whatever the type code says they are.
void WriteU32(DBHandle db, RecordHandle h, uint32_t field, uint32_t type, uint32_t value) {
  EXPECT_EQ(Kelvo_WriteRecord(db, h, field, &value, type, 4), 1) << field;
}

// Each entry builds a layout that is hard to give back exactly: the order of definitions, records
// older than their type's present form, ties in the indexes and names at the limits. The order of
// calls inside an entry is part of what it tests.
const Authored kAuthored[] = {
    {"SeveralTypesFieldsInAnyOrderAndRedefined",
     [](DBHandle db) {
       // The fields are defined as 6, 3, 1, 2, not in the order of their numbers.
       Kelvo_CreateField(db, "Pump", 6, 6, 12);
       Kelvo_CreateField(db, "Pump", 3, 3, 8);
       Kelvo_CreateField(db, "Pump", 1, 1, 4);
       Kelvo_CreateField(db, "Pump", 2, 2, 16);
       Kelvo_CreateField(db, "Pump", 3, 3, 4);  // redefined smaller
       Kelvo_CreateField(db, "Valve", 2, 2, 8);
       Kelvo_CreateField(db, "Valve", 9, 7, 1);
       Kelvo_CreateField(db, "Empty", 0, 0, 0);  // a type without fields
       RecordHandle p = Named(db, "Pump", "Intake", "P-1");
       WriteU32(db, p, 1, 1, 101);
       WriteU32(db, p, 3, 3, 1450);
       // Eleven characters and the zero fill the 12-byte field to its end; the quote and the
       // backslash are the two that JSON has to escape.
       EXPECT_EQ(Kelvo_WriteRecord(db, p, 6, "cent\"ri\\fug", 6, 12), 1);  // JSON escapes
       RecordHandle v = Named(db, "Valve", "Intake", "V-1");
       EXPECT_EQ(Kelvo_WriteRecord(db, v, 9, "\x7f", 7, 1), 1);
       Named(db, "Pump", "Storage", "P-2");
     }},
    {"FieldsAddedAfterRecordsExist",
     [](DBHandle db) {
       Kelvo_CreateField(db, "Tank", 2, 2, 8);
       Kelvo_CreateField(db, "Tank", 4, 3, 2);
       RecordHandle old = Named(db, "Tank", "G", "old");
       // The record is written while Tank has fields 2 and 4 alone, so it is older than the two
       // definitions that follow.
       EXPECT_EQ(Kelvo_WriteRecord(db, old, 4, "\x01\x02", 3, 2), 1);
       Kelvo_CreateField(db, "Tank", 1, 1, 4);  // moves fields 2 and 4
       Kelvo_CreateField(db, "Tank", 5, 3, 8);
       RecordHandle now = Named(db, "Tank", "G", "new");
       WriteU32(db, now, 1, 1, 7);
       // A type of fields 1 and 2 only, grown under an older record.
       Kelvo_CreateField(db, "Tag", 2, 2, 6);
       // "tag-1" and its zero fill the 6 bytes exactly, before field 1 exists. After the field has
       // shrunk to 3 bytes, "ab" and its zero fill it again, so each size is used to its end.
       Named(db, "Tag", "G", "tag-1");
       Kelvo_CreateField(db, "Tag", 1, 1, 4);
       RecordHandle t = Named(db, "Tag", "G", "tag-2");
       WriteU32(db, t, 1, 1, 99);
       // Has to come after both tags are made: the file then holds bodies of one type made under
       // three different definitions of it.
       Kelvo_CreateField(db, "Tag", 2, 2, 3);  // shrunk: older bodies are longer
       Named(db, "Tag", "H", "ab");
     }},
    {"RecordsNamedTwiceOrNotAtAllDuplicateNamesAndIds",
     [](DBHandle db) {
       Kelvo_CreateField(db, "T", 1, 1, 4);
       Kelvo_CreateField(db, "T", 2, 2, 12);
       Kelvo_CreateField(db, "T", 3, 3, 4);
       RecordHandle twice = Named(db, "T", "G", "Pumpkin");
       // Equal to the name before it but for upper and lower case, so the order of the two has to
       // come back as it was and cannot be worked out from the folded name.
       Named(db, "T", "G", "PUMPKIN");  // a tie with different bytes
       EXPECT_EQ(Kelvo_WriteRecord(db, twice, 2, "pump", 2, 5), 1);  // named again
       Kelvo_CreateRecord(db, "T", "G");                               // no name, no ID
       // Two records share a name, and together with `twice` three share the ID 5, so neither a
       // name nor an ID says which record an index entry belongs to.
       RecordHandle a = Named(db, "T", "G", "same");
       RecordHandle b = Named(db, "T", "G", "same");
       WriteU32(db, a, 1, 1, 5);
       WriteU32(db, b, 1, 1, 5);
       WriteU32(db, twice, 1, 1, 5);
       // Has a value in field 3 but neither a name nor an ID, unlike the bare record above, which
       // has nothing written at all.
       RecordHandle none = Kelvo_CreateRecord(db, "T", "G");
       WriteU32(db, none, 3, 3, 0xdeadbeef);
       // Names longer than what they store, on a type with and without a
       // field besides 1 and 2.
       RecordHandle part = Named(db, "T", "G", "x");
       // The count of 3 covers "Pum" and leaves out the closing zero. This is also the record's
       // second name, after "x".
       EXPECT_EQ(Kelvo_WriteRecord(db, part, 2, "Pumpkin", 2, 3), 1);
       Kelvo_CreateField(db, "N", 2, 2, 4);
       RecordHandle n = Kelvo_CreateRecord(db, "N", "G");
       EXPECT_EQ(Kelvo_WriteRecord(db, n, 2, "Cucumber", 2, 3), 1);
       // Many ties, past the sizes where the indexes sort another way.
       for (int i = 0; i < 150; ++i) {
         // 75 records are called "TIE" and 75 "tie", in turn, and the IDs 0, 1 and 2 go to 50
         // records each, so the long runs of equal keys cross each other in the two indexes.
         RecordHandle h = Named(db, "T", "Many", i % 2 ? "tie" : "TIE");
         WriteU32(db, h, 1, 1, uint32_t(i % 3));
       }
     }},
    {"EmptyAnd32CharacterNamesNegativeGroupInfo",
     [](DBHandle db) {
       // 26 letters and 6 digits make the 32 characters; the fields for it are 33 bytes wide to
       // take the zero as well.
       const char* n32 = "abcdefghijklmnopqrstuvwxyz012345";
       Kelvo_CreateField(db, "", 2, 2, 33);
       Kelvo_CreateField(db, n32, 2, 2, 33);
       Kelvo_CreateField(db, n32, 1, 1, 4);
       Named(db, "", "", "");
       Named(db, n32, n32, n32);
       // Control bytes and bytes above 0x7f that are not valid UTF-8, which a JSON string cannot
       // carry as they are; they still have to come back unchanged.
       Named(db, "", "\x01odd\xe9", "\x02\xff");
       // The lowest 32-bit number is written as a difference because 2147483648 does not fit an
       // int. The IDs -5, 2147483647 and 0 are given out of order and cover both signs.
       EXPECT_EQ(Kelvo_WriteGroupInfo(db, -5, "", "", -2147483647 - 1), 1);
       EXPECT_EQ(Kelvo_WriteGroupInfo(db, 2147483647, n32, n32, -1), 1);
       EXPECT_EQ(Kelvo_WriteGroupInfo(db, 0, "\x01odd\xe9", "back\\slash", 0), 1);
     }},
    {"NothingButTheName", [](DBHandle) {}},
};

// Gives the parametrised tests the fixture's directory and its Kelvo() call, one test for each
// entry of kAuthored.
class RoundTripTest : public LoadTest, public ::testing::WithParamInterface<Authored> {};

// Builds and saves a database through the library, dumps it with the command, loads the dump into
// a second file and compares the two. The same dump is then used for a new name, for kinds and for
// the size limit, so its text has to stay as the first command gave it.
TEST_P(RoundTripTest, DumpThenLoadGivesTheSameBytesButTheStamp) {
  // The entry about 32-character names gets a database name of that length too: 10 digits and 22
  // letters.
  std::string name = GetParam().name == std::string("EmptyAnd32CharacterNamesNegativeGroupInfo")
                         ? "0123456789abcdefghijklmnopqrstuv"
                         : UniqueName("RT");
  DBHandle db = Kelvo_CreateDatabase(name.c_str());
  ASSERT_NE(db, nullptr);
  GetParam().build(db);
  std::string original = dir_ + "/original.kelvo", copy = dir_ + "/copy.kelvo";
  ASSERT_EQ(Kelvo_SaveDatabase(db, original.c_str()), 1);
  // The library's part is finished here; from now on the commands work from the saved file.
  Kelvo_CloseDatabase(&db);

  Result dump = Kelvo({"dump", "--json", "--saved", original});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  Result load = Kelvo({"load", "-", copy}, dump.out);
  ASSERT_EQ(load.exitCode, 0) << load.err;
  std::string a = ReadAll(original), b = ReadAll(copy);
  // Equal sizes let one index run over both strings, and at least 37 bytes are needed for the four
  // bytes from 33 on to lie inside them.
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GE(a.size(), 37u);
  // Bytes 33 to 36 are the save time stamp, the one part that may differ between the files, so
  // both are set to zero before the comparison.
  std::memset(&a[33], 0, 4);
  std::memset(&b[33], 0, 4);
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i], b[i]) << "first difference at byte " << i;
  }

  Result renamed = Kelvo({"load", "-", dir_ + "/renamed.kelvo", "--name", "Other"}, dump.out);
  ASSERT_EQ(renamed.exitCode, 0) << renamed.err;
  // The length is given because a string made from the literal alone would stop at the zero, and
  // that zero is part of what is checked: it shows that nothing of the longer old name follows
  // directly.
  EXPECT_EQ(ReadAll(dir_ + "/renamed.kelvo").substr(0, 6), std::string("Other\0", 6));

  // A dump with kinds loads to the same bytes, with or without them; a
  // kind that does not fit a field leaves it as it was read before.
  std::string types = dir_ + "/types.json";
  // The outer numbers are type codes, and the entries under a type's name take precedence for that
  // type. Tank's field 4 has 2 bytes and suits i16; its field 5 has the same code but 8 bytes, so
  // there the kind does not fit.
  WriteAll(types, R"({"types": {"1": "u32", "2": "text", "3": "i32", "6": "text", "7": "bytes",
                                  "Valve": {"7": "u8"}, "Tank": {"3": "i16"}}})");
  Result typed = Kelvo({"dump", "--json", "--saved", "--types", types, original});
  ASSERT_EQ(typed.exitCode, 0) << typed.err;
  for (bool withTypes : {false, true}) {
    std::string again = dir_ + "/again.kelvo";
    ::unlink(again.c_str());
    // Both passes write to the same path, so the file of the first is removed before the second;
    // in the first pass there is nothing to remove, and the result of unlink is not looked at.
    std::vector<std::string> args{"load", "-", again};
    if (withTypes) args.insert(args.end(), {"--types", types});
    Result load = Kelvo(args, typed.out);
    ASSERT_EQ(load.exitCode, 0) << load.err;
    std::string c = ReadAll(again);
    ASSERT_EQ(c.size(), a.size());
    // `a` had its stamp cleared above, so this copy is the one left to clear.
    std::memset(&c[33], 0, 4);
    EXPECT_TRUE(c == a) << "with --types: " << withTypes;
  }

  // What load adds up against --max-size is the file's size exactly.
  std::string size = std::to_string(a.size());
  std::string smaller = std::to_string(a.size() - 1);
  EXPECT_EQ(Kelvo({"load", "-", dir_ + "/fits.kelvo", "--max-size", size}, dump.out).exitCode, 0);
  Result over = Kelvo({"load", "-", dir_ + "/over.kelvo", "--max-size", smaller}, dump.out);
  EXPECT_EQ(over.exitCode, 1);
  EXPECT_NE(over.err.find("takes the file past --max-size (" + smaller + " bytes)"),
            std::string::npos)
      << over.err;
  EXPECT_FALSE(Exists(dir_ + "/over.kelvo"));
}

INSTANTIATE_TEST_SUITE_P(Authored, RoundTripTest, ::testing::ValuesIn(kAuthored),
                         [](const ::testing::TestParamInfo<Authored>& info) {
                           // GoogleTest builds the full test name from this, which lets a single
                           // entry be picked with a filter.
                           return std::string(info.param.name);
                         });

// The valid document that each bad input starts from. Its positions and sizes are quoted in the
// messages of kBadInputs, so a change here has to be carried over there: Pump has four fields, the
// highest is 5 with 4 left out, field 3 has 2 bytes and field 5 has 12.
const char kHandWritten[] = R"({
  "database": "Plant",
  "types": [
    {"name": "Pump", "fields": [
      {"id": 1, "type": 1, "size": 4}, {"id": 2, "type": 2, "size": 16},
      {"id": 3, "type": 3, "size": 2}, {"id": 5, "type": 4, "size": 12}]}
  ],
  "groups": [
    {"name": "Intake", "records": [
      {"type": "Pump", "name": "P-101", "id": 101, "fields": {"3": 1450, "5": "electric"}},
      {"type": "Pump", "name": "P-102", "id": 102, "fields": {"3": -3, "5": {"hex": "ff01"}}}
    ]}
  ],
  "groupInfo": [{"id": 10, "name": "Intake", "text": "Raw water", "data": -1}]
})";

TEST_F(LoadTest, HandWrittenJsonBuildsADatabase) {
  std::string file = dir_ + "/plant.kelvo";
  WriteAll(dir_ + "/plant.json", kHandWritten);
  // The name given here replaces "Plant", so that parallel runs do not meet in one record area.
  Result load = Kelvo({"load", dir_ + "/plant.json", file, "--name", UniqueName("Hand")});
  ASSERT_EQ(load.exitCode, 0) << load.err;
  EXPECT_EQ(Kelvo({"check", file}).exitCode, 0);
  struct Read { const char* record; const char* field; const char* value; };
  // A record is found by name whatever its case, or by ID after "#". The ID and the name given as
  // keys of the JSON record end up in fields 1 and 2, which is why field 2 of #101 reads "P-101".
  const Read reads[] = {{"p-101", "3", "1450\n"}, {"#102", "3", "-3\n"},
                        {"P-101", "5", "electric\n"}, {"#101", "2", "P-101\n"}};
  for (const Read& r : reads) {
    EXPECT_EQ(Kelvo({"get", file, r.record, r.field}).out, r.value) << r.record;
  }
  // The two bytes given as hex are followed by ten zeros to fill the 12-byte field.
  EXPECT_EQ(Kelvo({"get", file, "P-102", "5", "--hex"}).out, "ff0100000000000000000000\n");
  nlohmann::json j = nlohmann::json::parse(Kelvo({"dump", "--json", file}).out);
  EXPECT_EQ(j["groupInfo"][0]["data"], -1);
}

TEST_F(LoadTest, TheExampleLoads) {
#ifdef KELVO_EXAMPLE_JSON
  std::string file = dir_ + "/example.kelvo";
  // The path comes from the build. The new name keeps this run apart from others that load the
  // same example.
  Result load = Kelvo({"load", KELVO_EXAMPLE_JSON, file, "--name", UniqueName("Example")});
  ASSERT_EQ(load.exitCode, 0) << load.err;
  EXPECT_EQ(Kelvo({"check", file}).exitCode, 0);
#else
  GTEST_SKIP() << "no example JSON";
#endif
}

// A fault in hand-written JSON, and the path and words the message has.
struct BadInput {
  const char* name;
  // Changes one thing in a parsed copy of kHandWritten. Empty for the entry whose text is not
  // JSON, since no parsed document can stand for that.
  std::function<void(nlohmann::json*)> apply;
  // Has to appear somewhere in the error output; it need not be the whole message.
  const char* message;
};

// Positions in the paths count from 0, so groups[0].records[1] is P-102. The values lie just past
// a rule where that matters: "far too long" has 12 characters and would need 13 bytes with its
// zero, one more than field 5 has.
const BadInput kBadInputs[] = {
    {"NumberTooLarge",
     [](nlohmann::json* j) { (*j)["groups"][0]["records"][1]["fields"]["3"] = 70000; },
     "groups[0].records[1].fields[\"3\"]: 70000 does not fit a 2-byte field"},
    {"TextTooLong",
     [](nlohmann::json* j) { (*j)["groups"][0]["records"][0]["fields"]["5"] = "far too long"; },
     "groups[0].records[0].fields[\"5\"]: text of 12 characters"},
    {"NoSuchField",
     [](nlohmann::json* j) { (*j)["groups"][0]["records"][0]["fields"]["4"] = 1; },
     "groups[0].records[0].fields[\"4\"]: type \"Pump\" has no field 4"},
    {"NoSuchType", [](nlohmann::json* j) { (*j)["groups"][0]["records"][1]["type"] = "Pipe"; },
     "groups[0].records[1].type: no type \"Pipe\""},
    {"BadHex",
     [](nlohmann::json* j) {
       (*j)["groups"][0]["records"][0]["fields"]["5"] = {{"hex", "xyz1"}};
     },
     "groups[0].records[0].fields[\"5\"]: \"xyz1\" is not hex"},
    {"NameTooLong",
     [](nlohmann::json* j) { (*j)["groups"][0]["name"] = std::string(33, 'g'); },
     "groups[0].name: \"ggg"},
    {"FieldIdZero",
     [](nlohmann::json* j) { (*j)["types"][0]["fields"][1]["id"] = 0; },
     "types[0].fields[1].id: 0 is out of range"},
    {"FieldTwice",
     [](nlohmann::json* j) { (*j)["types"][0]["fields"][1]["id"] = 1; },
     "types[0].fields[1].id: field 1 is defined twice"},
    {"FieldValueTwiceInTheArrayForm",
     [](nlohmann::json* j) {
       (*j)["groups"][0]["records"][0]["fields"] = nlohmann::json::array(
           {{{"id", 3}, {"number", 1450}}, {{"id", 5}, {"hex", "ff"}}, {{"id", 3}, {"number", 7}}});
     },
     "groups[0].records[0].fields[2]: field 3 is given twice"},
    {"FieldValueTwiceUnderTwoSpellings",
     [](nlohmann::json* j) { (*j)["groups"][0]["records"][0]["fields"]["03"] = 7; },
     "groups[0].records[0].fields[\"3\"]: field 3 is given twice"},
    {"EmptyGroup", [](nlohmann::json* j) { (*j)["groups"][0]["records"] = nlohmann::json::array(); },
     "groups[0].records: a group comes into being with its first record"},
    {"DuplicateGroupInfo",
     [](nlohmann::json* j) {
       (*j)["groupInfo"].push_back({{"id", 10}, {"name", "Other"}, {"text", ""}, {"data", 0}});
     },
     "groupInfo[1]: the library refuses it"},
    {"NotNamedOnce",
     [](nlohmann::json* j) { (*j)["groups"][0]["records"][1].erase("name"); },
     "nameIndex: the library saves a database only when every record is named exactly once"},
    {"HandleOutOfPlace",
     [](nlohmann::json* j) { (*j)["groups"][0]["records"][1]["handle"] = "0x00010001"; },
     "groups[0].records[1].handle"},
    {"IndexNamesNoRecord",
     [](nlohmann::json* j) {
       (*j)["nameIndex"] = {{{"key", "a"}, {"handle", "0x00030001"}},
                            {{"key", "b"}, {"handle", "0x00010001"}}};
     },
     "nameIndex[0]: 0x00030001 names no record"},
    {"UnknownKeyOfARecord",
     [](nlohmann::json* j) {
       // Moves the values to a misspelt key. Were unknown keys passed over, the record would load
       // with its fields unset and nobody would be told.
       nlohmann::json& r = (*j)["groups"][0]["records"][1];
       r["feilds"] = r["fields"];
       r.erase("fields");
     },
     "groups[0].records[1]: unknown key \"feilds\" (did you mean \"fields\"?)"},
    {"UnknownKeyOfAType", [](nlohmann::json* j) { (*j)["types"][0]["colour"] = "red"; },
     "types[0]: unknown key \"colour\" (a type takes index, name, nameHex, recordSize"},
    {"UnknownKeyOfAFieldDefinition",
     [](nlohmann::json* j) { (*j)["types"][0]["fields"][2]["sise"] = 2; },
     "types[0].fields[2]: unknown key \"sise\" (did you mean \"size\"?)"},
    {"UnknownKeyOfAGroup", [](nlohmann::json* j) { (*j)["groups"][0]["record"] = 1; },
     "groups[0]: unknown key \"record\" (did you mean \"records\"?)"},
    {"UnknownKeyOfAValue",
     [](nlohmann::json* j) { (*j)["groups"][0]["records"][0]["fields"]["3"] = {{"hx", "01"}}; },
     "groups[0].records[0].fields[\"3\"]: unknown key \"hx\""},
    {"UnknownKeyOfGroupInfo", [](nlohmann::json* j) { (*j)["groupInfo"][0]["txt"] = "x"; },
     "groupInfo[0]: unknown key \"txt\" (did you mean \"text\"?)"},
    {"UnknownKeyAtTheTop", [](nlohmann::json* j) { (*j)["group"] = nlohmann::json::array(); },
     "unknown key \"group\" (did you mean \"groups\"?)"},
    {"FloatWithoutAKind",
     [](nlohmann::json* j) { (*j)["groups"][0]["records"][0]["fields"]["3"] = 1.5; },
     "groups[0].records[0].fields[\"3\"]: 1.5 is not an integer; a 2-byte field takes an "
     "integer (-32768 to 65535) or hex bytes"},
    {"BoolWithoutAKind",
     [](nlohmann::json* j) { (*j)["groups"][0]["records"][0]["fields"]["3"] = true; },
     "true is a bool; a 2-byte field takes"},
    {"NullValue",
     [](nlohmann::json* j) { (*j)["groups"][0]["records"][0]["fields"]["5"] = nullptr; },
     "null is no value; a 12-byte field takes a text of up to 11 characters or hex bytes"},
    {"TypeNumberOutOfPlace", [](nlohmann::json* j) { (*j)["types"][0]["index"] = 2; },
     "types[0].index: is 2, but this is type 1"},
    {"GroupNumberOutOfPlace", [](nlohmann::json* j) { (*j)["groups"][0]["number"] = 3; },
     "groups[0].number: is 3, but this is group 1"},
    {"FieldCountWrong", [](nlohmann::json* j) { (*j)["types"][0]["fieldCount"] = 3; },
     "types[0].fieldCount: is 3, but the type has 4 fields"},
    {"HighestFieldWrong", [](nlohmann::json* j) { (*j)["types"][0]["highestField"] = 4; },
     "types[0].highestField: is 4, but the highest field is 5"},
    {"BodyPastMaxSize",
     [](nlohmann::json* j) { (*j)["groups"][0]["records"][0]["size"] = 4000000000u; },
     "groups[0].records[0].size: a body of 4000000000 bytes takes the file past --max-size "
     "(1073741824 bytes)"},
    {"TooManyFieldsInAType",
     [](nlohmann::json* j) {
       nlohmann::json& fields = (*j)["types"][0]["fields"];
       // With the four fields already there this makes 65539. The repeated ID 9 is a fault as
       // well, so the expected message also shows that the number of members is checked before the
       // fields are compared.
       for (int i = 0; i < 65535; ++i) fields.push_back({{"id", 9}, {"size", 0}});
     },
     "types[0].fields: more than 65535 members"},
    {"NotJson", nullptr, "not JSON"},
};

class BadInputTest : public LoadTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, NamesThePathExitsOneAndLeavesNoFile) {
  // Breaks off after the colon, so it is no JSON; it is what the command gets when the entry has
  // no change to apply.
  std::string text = "{\"database\": ";
  if (GetParam().apply) {
    nlohmann::json j = nlohmann::json::parse(kHandWritten);
    GetParam().apply(&j);
    text = j.dump();
  }
  std::string file = dir_ + "/bad.kelvo";
  Result r = Kelvo({"load", "-", file}, text);
  // Exactly 1, which tells a refusal from a crash (-1) and from a command that could not be
  // started (127).
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(file));
}

INSTANTIATE_TEST_SUITE_P(Faults, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInput>& info) {
                           return std::string(info.param.name);
                         });

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature.
#define KELVO_LOAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test for the feature stands in an #if of its own because a preprocessor that does not know
// __has_feature could not parse the call, even after a defined() in the same condition.
#define KELVO_LOAD_SANITIZED 1
#endif
#endif

// Faults that nlohmann::json cannot hold, written as text: keys given twice
// (which it would keep the last of) and documents that ask for far more
// than they are. Each is refused at once, under a memory limit far below
// what it asks for (none under AddressSanitizer, which reserves terabytes
// of address space).
TEST_F(LoadTest, RefusesKeysGivenTwiceAndWhatADocumentCannotAsk) {
  // Ends inside the open list of groups; each case that uses it adds a group and closes the list
  // and the document itself.
  const std::string head =
      R"({"database": "P", "types": [{"name": "T", "fields": [{"id": 1, "type": 1, "size": 4},
         {"id": 2, "type": 2, "size": 8}, {"id": 3, "type": 3, "size": 4}]}], "groups": [)";
  struct Case {
    const char* name;
    std::string text;
    // Placed after the file name. One case fills it, to raise --max-size so far that the memory
    // limit is met first, and the loop below recognises that case by it.
    std::vector<std::string> options;
    const char* message;
  } cases[] = {
      {"DatabaseTwice", R"({"database": "P", "database": "Q"})", {},
       "kelvo: \"database\" is given twice"},
      {"IdTwice", head + R"({"name": "G", "records": [{"type": "T", "name": "a", "id": 1,
                                                     "id": 2}]}]})",
       {}, "groups[0].records[0]: \"id\" is given twice"},
      {"FieldValueTwice", head + R"({"name": "G", "records": [{"type": "T", "name": "a",
                                     "fields": {"3": 1, "3": 2}}]}]})",
       {}, "groups[0].records[0].fields: \"3\" is given twice"},
      {"TypeFieldKeyTwice", R"({"types": [{"name": "T", "name": "U"}]})", {},
       "types[0]: \"name\" is given twice"},
      // The issue's 245 bytes: a record of 4 GB, refused before its body is made.
      {"HugeBody", head + R"({"name": "G", "records": [{"type": "T", "name": "a",
                                                        "size": 4000000000}]}]})",
       {}, "takes the file past --max-size (1073741824 bytes)"},
      {"HugeBodyWithinALargerMaxSize", head + R"({"name": "G", "records": [{"type": "T",
                                                 "name": "a", "size": 4000000000}]}]})",
       // The limit met is the memory's, and the message names it, not --max-size.
       {"--max-size", "5000000000"},
       "not enough memory to build the database the document describes (4000000194 bytes of "
       "file so far; building takes about twice the file, more for records of a few bytes): "
       "this process may use at most 256 MB (ulimit -v)"},
      // 1100 entries whose slots are all as wide as a 1 MB key: over a gigabyte.
      {"WideNameIndex", [&] {
         std::string t = head + R"({"name": "G", "records": [{"type": "T"}]}], "nameIndex": [)";
         // One key of 1048576 bytes makes each slot 1048577 bytes with its zero. 1023 entries take
         // 1072694271 bytes and still fit under 1073741824; the 1024th brings 1073742848. That is
         // why the message names nameIndex[1023], though the document itself is little more than a
         // megabyte.
         t += R"({"key": ")" + std::string(1 << 20, 'k') + R"(", "handle": "0x00010001"})";
         for (int i = 0; i < 1100; ++i) t += R"(, {"key": "k", "handle": "0x00010001"})";
         return t + "]}";
       }(),
       {}, "nameIndex[1023]: this name index entry (1024 entries, each as wide as the "
           "longest key, 1048576 bytes, and its zero) takes the file past --max-size"},
      {"TypesOfManySlots", [] {
         std::string t = R"({"types": [)";
         for (int i = 0; i < 2000; ++i) {
           // A single field numbered 65535 gives a type that many slots, although the field has no
           // size. 2000 such types ask for 131070000 slots in a short text; the comma is left out
           // before the first.
           t += std::string(i ? "," : "") + R"({"name": "T)" + std::to_string(i) +
                R"(", "fields": [{"id": 65535, "size": 0}]})";
         }
         return t + "]}";
       }(),
       {}, "with 65535 field slots takes the file past --max-size"},
      {"DeepNesting", std::string(100000, '['), {}, "nested deeper than any part of a database"},
  };
#ifdef KELVO_LOAD_SANITIZED
  // Kelvo() takes 0 as no limit.
  const uint64_t limit = 0;
#else
  // 268435456 bytes, the 256 MB that one of the messages above quotes; the two have to change
  // together.
  const uint64_t limit = 256u << 20;
#endif
  for (const Case& c : cases) {
    // Without the limit, the 4 GB that a larger --max-size allows would be had.
    if (limit == 0 && !c.options.empty()) continue;
    std::string file = dir_ + "/bad.kelvo";
    std::vector<std::string> args{"load", "-", file};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = Kelvo(args, c.text, limit);
    // Also shows that the command ended by itself under the limit: had a signal killed it, the
    // code would be -1.
    EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_FALSE(Exists(file)) << c.name;
  }
}

// A types description gives fields kinds: floats load into f32 and f64
// fields, and get, set and dump read and write the same kinds; a kind that
// does not fit its field is refused where a value is given for it.
TEST_F(LoadTest, TypesGiveFieldsKindsInLoadGetSetAndDump) {
  // Field 4 holds 1.5 and field 7 of the pump 0.1, which no integer field can take, so this
  // document loads only with a description of the kinds. The same code 7 has 8 bytes in Pump and 4
  // in Tank.
  const char kDoc[] = R"({"database": "Typed",
    "types": [
      {"name": "Pump", "fields": [{"id": 1, "type": 1, "size": 4}, {"id": 2, "type": 2, "size": 16},
        {"id": 3, "type": 3, "size": 2}, {"id": 4, "type": 4, "size": 4},
        {"id": 7, "type": 7, "size": 8}, {"id": 9, "type": 9, "size": 1}]},
      {"name": "Tank", "fields": [{"id": 2, "type": 2, "size": 16},
        {"id": 7, "type": 7, "size": 4}]}],
    "groups": [{"name": "G", "records": [
      {"type": "Pump", "name": "P-1", "id": 1,
       "fields": {"3": -5, "4": 1.5, "7": 0.1, "9": true}},
      {"type": "Tank", "name": "T-1", "fields": {"7": 70000}}]}]})";
  std::string types = dir_ + "/types.json", file = dir_ + "/typed.kelvo";
  // The f64 for code 7 stands under Pump alone. Given for every type it would not fit Tank's
  // 4-byte field, whose 70000 is meant to stay an integer.
  WriteAll(types, R"({"types": {"3": "i16", "4": "f32", "9": "bool", "Pump": {"7": "f64"}}})");
  WriteAll(dir_ + "/doc.json", kDoc);
  std::string name = UniqueName("Typed");

  // First without kinds: the -5 of field 3 passes as an integer, and 1.5 in field 4 is the first
  // value to be refused.
  Result plain = Kelvo({"load", dir_ + "/doc.json", file, "--name", name});
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_NE(plain.err.find("groups[0].records[0].fields[\"4\"]: 1.5 is not an integer; a "
                           "4-byte field takes an integer"),
            std::string::npos)
      << plain.err;
  Result load = Kelvo({"load", dir_ + "/doc.json", file, "--name", name, "--types", types});
  ASSERT_EQ(load.exitCode, 0) << load.err;

  DBHandle db = Kelvo_OpenDatabase(file.c_str());  // holds the live values between commands
  ASSERT_NE(db, nullptr);
  struct Read {
    const char* record;
    const char* field;
    // `typed` is what get prints when it knows the kind, `plain` what it prints for the same bytes
    // without one. The f32 1.5 has the bits 0x3fc00000, which as an integer are 1069547520; -5
    // reads alike both ways.
    const char* typed;
    const char* plain;
  } reads[] = {
      {"P-1", "3", "-5\n", "-5\n"},
      {"P-1", "4", "1.5\n", "1069547520\n"},
      {"P-1", "7", "0.1\n", "4591870180066957722\n"},
      {"P-1", "9", "true\n", "1\n"},
      {"T-1", "7", "70000\n", "70000\n"},  // code 7 is f64 for pumps only
  };
  // The schema went beside the file: get finds it by itself. Without it,
  // every field reads by the sound guess.
  const std::string beside = file + ".schema.json";
  EXPECT_EQ(load.out, "saved " + file + " and its schema, " + beside + "\n");
  // The description given on the command line and the one that load put beside the file must lead
  // to the same text.
  for (const Read& r : reads) {
    EXPECT_EQ(Kelvo({"get", file, r.record, r.field, "--types", types}).out, r.typed) << r.field;
    EXPECT_EQ(Kelvo({"get", file, r.record, r.field}).out, r.typed) << r.field;
  }
  const std::string aside = dir_ + "/aside.json";
  // Moved away so that get finds no description, then moved back so that the commands after this
  // see the file as load left it.
  ASSERT_EQ(std::rename(beside.c_str(), aside.c_str()), 0);
  for (const Read& r : reads) {
    EXPECT_EQ(Kelvo({"get", file, r.record, r.field}).out, r.plain) << r.field;
  }
  ASSERT_EQ(std::rename(aside.c_str(), beside.c_str()), 0);
  nlohmann::json got =
      nlohmann::json::parse(Kelvo({"get", file, "P-1", "4", "--json", "--types", types}).out);
  EXPECT_EQ(got["kind"], "f32");
  EXPECT_EQ(got["value"], 1.5);
  // The bytes in the order they are stored, lowest first: 0x3fc00000 becomes 00 00 c0 3f.
  EXPECT_EQ(got["hex"], "0000c03f");

  // The rows run in order on one database, and the old value in each message comes from the rows
  // before it. Field 4 goes from 1.5 to -2.25 and then to 1; the last row still finding -2.25
  // shows that the refused text between them changed nothing.
  struct Write {
    std::vector<std::string> args;
    int exitCode;
    const char* said;
  } writes[] = {
      {{"P-1", "4", "-2.25"}, 0, "1.5 -> -2.25"},
      {{"P-1", "3", "40000"}, 1,
       "refused: field 3: 40000 does not fit an i16 field (-32768 to 32767)"},
      {{"P-1", "9", "yes"}, 1, "refused: field 9: \"yes\" is not a bool (true, false, 1 or 0)"},
      {{"P-1", "4", "--text", "x"}, 1, "refused: field 4: \"x\" is a text; an f32 field takes"},
      {{"P-1", "7", "--number", "3"}, 0, "0.1 -> 3"},
      {{"P-1", "4", "--hex", "0000803f"}, 0, "-2.25 -> 1"},
  };
  for (const Write& w : writes) {
    std::vector<std::string> args{"set", file};
    args.insert(args.end(), w.args.begin(), w.args.end());
    args.insert(args.end(), {"--types", types});
    Result r = Kelvo(args);
    EXPECT_EQ(r.exitCode, w.exitCode) << w.said << r.err;
    // A success is reported on one stream and a refusal on the other, so the two are searched
    // together.
    EXPECT_NE((r.out + r.err).find(w.said), std::string::npos) << r.out << r.err;
  }

  nlohmann::json dump =
      nlohmann::json::parse(Kelvo({"dump", "--json", file, "--types", types}).out);
  // Positions here are not field numbers: the pump's fields are 1, 2, 3, 4, 7 and 9, so fields[3]
  // is field 4 and fields[4] is field 7. Both must show what the set commands wrote.
  const nlohmann::json& fields = dump["groups"][0]["records"][0]["fields"];
  EXPECT_EQ(fields[3], nlohmann::json::parse(R"({"id": 4, "type": 4, "size": 4,
                                               "hex": "0000803f", "kind": "f32", "value": 1.0})"));
  EXPECT_EQ(fields[4]["value"], 3.0);
  EXPECT_EQ(dump["groups"][0]["records"][1]["fields"][1]["value"], 70000);
  Result text = Kelvo({"dump", file, "--types", types});
  EXPECT_NE(text.out.find("0000803f                            1\n"), std::string::npos)
      << text.out;
  Kelvo_CloseDatabase(&db);

  // A kind that cannot hold its field: a warning in dump, a refusal where
  // a value is given or asked for.
  std::string wrong = dir_ + "/wrong.json";
  // Asks for a 4-byte kind on the 2-byte field 3. dump can still show the bytes and exits with 0,
  // while get and load, which need the value itself, refuse.
  WriteAll(wrong, R"({"types": {"3": "i32"}})");
  Result warned = Kelvo({"dump", file, "--types", wrong});
  EXPECT_EQ(warned.exitCode, 0);
  EXPECT_NE(warned.err.find("types[\"3\"]: makes field 3 of \"Pump\" (type code 3) i32, which "
                            "needs 4 bytes; it has 2; shown without a kind"),
            std::string::npos)
      << warned.err;
  EXPECT_NE(Kelvo({"get", file, "P-1", "3", "--types", wrong}).err.find("field 3 of \"Pump\""),
            std::string::npos);
  Result refused = Kelvo({"load", dir_ + "/doc.json", dir_ + "/x.kelvo", "--types", wrong});
  EXPECT_NE(refused.err.find("groups[0].records[0].fields[\"3\"]: schema: types[\"3\"]: makes "
                             "field 3 of \"Pump\" (type code 3) i32"),
            std::string::npos)
      << refused.err;

  // A description that is no description, for every command that takes one.
  WriteAll(wrong, R"({"types": {"3": "int"}})");
  for (const char* command : {"get", "set", "dump", "load"}) {
    // dump needs no more than the command and the file. get and set add a record, a field and a
    // value where due, and load gets a list of its own because its first argument is the document.
    std::vector<std::string> args{command, file};
    if (command == std::string("get")) args.insert(args.end(), {"P-1", "3"});
    if (command == std::string("set")) args.insert(args.end(), {"P-1", "3", "1"});
    if (command == std::string("load")) args = {"load", dir_ + "/doc.json", dir_ + "/y.kelvo"};
    args.insert(args.end(), {"--types", wrong});
    Result r = Kelvo(args);
    // "int" is no kind at all, so unlike the misfit above it stops every one of these commands,
    // dump included.
    EXPECT_EQ(r.exitCode, 1) << command;
    // --types is --schema by its old name.
    EXPECT_NE(r.err.find("--schema " + wrong + ": types[\"3\"]: \"int\" is no kind"),
              std::string::npos)
        << command << ": " << r.err;
  }
}

}  // namespace

#endif  // __has_include(<nlohmann/json.hpp>)
