// The schema: what it says of each field (kinds, names, units, ranges,
// quality, history), every refusal with its JSON path, its checks against a
// file's record types, and the file beside a database.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_codec/codec.h"
#include "../support/temp_dir.h"

namespace {

using namespace kelvo::codec;
using Json = nlohmann::json;
using kelvo::testsupport::TempDir;

// Parses schema documents into Types and tests what comes out: the merged format and description
// of a field, the refusals, the problems found against a list of record types, and the file kept
// beside a database path. Most tests parse text with Types::ParseText and query the result, while
// failing calls go through Refusal, which turns the thrown Error into text to compare. The file
// tests write into a fresh TempDir and read back through LoadFor. This document is shared by
// several tests and gives code 3 an entry at all three levels, so changing its entries changes
// their expected values.
const char kPlant[] = R"({
  "types": {"3": {"kind": "i32", "unit": "bar", "min": 0}, "4": "f64",
            "Pump": {"3": "f32"}},
  "fields": {"Pump": {"3": {"name": "speed", "unit": "rpm", "description": "shaft speed",
                            "max": 3000},
                      "4": "u16",
                      "5": {"kind": "u8", "name": "mode"},
                      "9": {"kind": "u8", "name": "quality", "quality": true}}},
  "history": {"Pump": {"speed": 3600, "4": {"depth": 100, "groups": ["Intake"]}}}})";

// The message of the Error `body` throws, or "" with a failure.
template <typename Body>
std::string Refusal(Body body) {
  // Only Error is caught, so an exception of another type leaves the helper and fails the test as
  // an unexpected one.
  try {
    body();
  } catch (const Error& e) {
    return e.what();
  }
  // ADD_FAILURE does not stop the test. The empty string returned next then fails the caller's own
  // comparison as well, since no expected fragment is found in it.
  ADD_FAILURE() << "taken";
  return "";
}

TEST(CodecSchemaTest, FieldsWinOverTypesMemberByMember) {
  // The arguments of the queries below are record type, field number and type code, and Format
  // also takes the size in bytes.
  Types t = Types::ParseText(kPlant);
  // The field's own kind over the record type's, its own max beside the
  // code's min; the code's unit gives way to the field's.
  FieldFormat speed = t.Format("Pump", 3, 3, 4);
  EXPECT_EQ(speed.kind, Kind::kF32);
  EXPECT_EQ(speed.min, 0.0);
  EXPECT_EQ(speed.max, 3000.0);
  std::optional<FieldMeta> meta = t.Meta("Pump", 3, 3);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "speed");
  EXPECT_EQ(meta->unit, "rpm");
  EXPECT_EQ(meta->description, "shaft speed");
  EXPECT_FALSE(meta->quality);
  // Another record type has the code's entry alone.
  EXPECT_EQ(t.Format("Valve", 3, 3, 4).kind, Kind::kI32);
  ASSERT_TRUE(t.Meta("Valve", 3, 3));
  EXPECT_EQ(t.Meta("Valve", 3, 3)->unit, "bar");
  EXPECT_EQ(t.Meta("Valve", 3, 3)->name, "");
  EXPECT_FALSE(t.Meta("Valve", 4, 4)) << "a kind alone says nothing more";
  // Field 4 has its own entry, so it is u16 although no entry exists for type code 7.
  EXPECT_EQ(t.KindOf("Pump", 4, 7), Kind::kU16);
  // Nothing in the document covers 7, and the kind falls back to kAuto.
  EXPECT_EQ(t.KindOf("Pump", 7), Kind::kAuto);
  EXPECT_TRUE(t.Meta("Pump", 9, 1)->quality);

  EXPECT_EQ(t.FieldNamed("Pump", "speed"), 3u);
  EXPECT_EQ(t.FieldNamed("Pump", "mode"), 5u);
  EXPECT_FALSE(t.FieldNamed("Pump", "Speed")) << "names match exactly";
  EXPECT_FALSE(t.FieldNamed("Valve", "speed"));
  // Field 4 has a kind but no name, so it is absent from the map.
  EXPECT_EQ(t.NamesOf("Pump"),
            (std::map<uint32_t, std::string>{{3, "speed"}, {5, "mode"}, {9, "quality"}}));

  ASSERT_EQ(t.history().size(), 2u);
  // The loop picks its branch by the field's text, so the order of the history entries is not
  // pinned. `field` keeps the key as the document wrote it, "speed" or "4", while `fieldId` holds
  // the number it resolves to.
  for (const Types::History& h : t.history()) {
    EXPECT_EQ(h.recordType, "Pump");
    if (h.field == "speed") {
      EXPECT_EQ(h.fieldId, 3u);
      EXPECT_EQ(h.depth, 3600u);
      EXPECT_TRUE(h.groups.empty());
    } else {
      EXPECT_EQ(h.field, "4");
      EXPECT_EQ(h.fieldId, 4u);
      EXPECT_EQ(h.depth, 100u);
      EXPECT_EQ(h.groups, std::vector<std::string>{"Intake"});
    }
  }

  // Written back as read, and the ranges apply to what is encoded.
  EXPECT_EQ(Types::Parse(t.ToJson()).ToJson(), t.ToJson());
  // An entry that has only a kind is written in its short form, a plain string rather than an
  // object.
  EXPECT_EQ(t.ToJson()["types"]["4"], "f64");
  // The bounds in the message come from two entries, 0 from the type code's and 3000 from the
  // field's, so this also shows that Encode works with the merged range.
  EXPECT_NE(Refusal([&] { Encode(speed, Value::Float(3000.5)); })
                .find("3000.5 is outside the field's range (0 to 3000)"),
            std::string::npos);
  EXPECT_FALSE(Types::ParseText(kPlant).empty());
  EXPECT_TRUE(Types::ParseText("{}").empty());
  EXPECT_EQ(Types().ToJson(), Json::parse(R"({"types": {}})"));
}

TEST(CodecSchemaTest, RefusesBadDocumentsWithTheirPath) {
  // Each message is a fragment searched for in the whole text, so long lists such as the kinds can
  // be cut short. Two cases depend on more than one entry: a key given twice must be noticed
  // during parsing, because a parsed JSON object holds one value per key, and "speed" beside "3"
  // in a history is a duplicate only once the name is resolved to field 3, even with "history"
  // written before "fields".
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"fields": {"Pump": {"3": "i32"})", "not JSON"},
      {R"({"feilds": {}})", "unknown key \"feilds\" (a schema holds \"types\", \"fields\""},
      {R"({"fields": []})", "fields: expected an object"},
      {R"({"fields": {"Pump": "i32"}})", "fields.Pump: expected an object of field numbers"},
      {R"({"fields": {"Pump": {"3": "f33"}}})", "fields.Pump[\"3\"]: \"f33\" is no kind (i8, i16"},
      {R"({"fields": {"Pump": {"3": {"kind": "float"}}}})",
       "fields.Pump[\"3\"].kind: \"float\" is no kind"},
      {R"({"fields": {"Pump": {"3": {"kind": "i32", "nmae": "x"}}}})",
       "fields.Pump[\"3\"]: unknown key \"nmae\" (a field takes kind, name, unit"},
      {R"({"fields": {"Pump": {"3": {"name": "speed"}, "4": {"name": "speed"}}}})",
       "fields.Pump[\"4\"].name: \"speed\" names field 3 of \"Pump\" already"},
      {R"({"fields": {"Pump": {"3": {"name": "42"}}}})", "\"42\" is all digits"},
      {R"({"fields": {"Pump": {"3": {"name": "a=b"}}}})", "\"a=b\" holds '='"},
      {R"({"fields": {"Pump": {"3": {"name": "in/out"}}}})", "holds '/'"},
      {R"({"fields": {"Pump": {"3": {"name": "a\tb"}}}})", "holds a control character"},
      {R"({"fields": {"Pump": {"3": {"name": ""}}}})", "a field's name is 1 to 64 bytes, not 0"},
      {R"({"fields": {"Pump": {"3": {"name": "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"}}}})",
       "1 to 64 bytes, not 65"},
      {R"({"fields": {"Pump": {"3": {"name": 3}}}})", "fields.Pump[\"3\"].name: expected a string"},
      {R"({"fields": {"Pump": {"0": "i8"}}})", "\"0\" is no field number (1 to 65535)"},
      {R"({"fields": {"Pump": {"65536": "i8"}}})", "\"65536\" is no field number"},
      {R"({"fields": {"Pump": {"03": "i8"}}})", "\"03\" is no field number"},
      {R"({"fields": {"Pump": {"speed": "i8"}}})", "fields.Pump.speed: \"speed\" is no field number"},
      {R"({"fields": {"Pump": {"3": "i8", "3": "u8"}}})", "fields.Pump: \"3\" is given twice"},
      {R"({"fields": {"abcdefghijklmnopqrstuvwxyz0123456": {}}})", "at most 32 bytes"},
      {R"({"types": {"3": {"name": "speed"}}})", "\"name\" belongs to one field"},
      {R"({"types": {"3": {"kind": "i32", "quality": true}}})", "\"quality\" belongs to one field"},
      {R"({"fields": {"P": {"3": {"kind": "text", "min": 0}}}})",
       "fields.P[\"3\"]: a range needs a number; text is none"},
      {R"({"fields": {"P": {"3": {"min": 5, "max": 1}}}})", "min 5 is above max 1"},
      {R"({"fields": {"P": {"3": {"max": "9"}}}})", "fields.P[\"3\"].max: expected a number"},
      {R"({"fields": {"P": {"3": {"kind": "f32", "quality": true}}}})",
       "fields.P[\"3\"].quality: the quality is an integer"},
      {R"({"fields": {"P": {"3": {"quality": 1}}}})", "expected true or false"},
      {R"({"fields": {"P": {"3": {"quality": true}, "4": {"quality": true}}}})",
       "fields.P[\"4\"].quality: field 3 of \"P\" gives its records' quality already"},
      {R"({"history": {"P": {"3": 0}}})", "history.P[\"3\"]: 0 is no depth"},
      {R"({"history": {"P": {"3": 16777217}}})", "16777217 is no depth"},
      {R"({"history": {"P": {"3": 1.5}}})", "1.5 is no depth"},
      {R"({"history": {"P": {"3": {"groups": []}}}})", "\"depth\" is missing"},
      {R"({"history": {"P": {"3": {"depth": 5, "group": []}}}})", "unknown key \"group\""},
      {R"({"history": {"P": {"3": {"depth": 5, "groups": "A"}}}})", "expected an array"},
      {R"({"history": {"P": {"3": {"depth": 5, "groups": ["A", "A"]}}}})",
       "groups[1]: \"A\" is given twice"},
      {R"({"history": {"P": {"spd": 10}}})",
       "history.P.spd: \"spd\" is no field number (1 to 65535) and names no field of \"P\""},
      {R"({"history": {"P": {"speed": 10, "3": 5}}, "fields": {"P": {"3": {"name": "speed"}}}})",
       "field 3 of \"P\" is given twice"},
  };
  for (const Case& c : cases) {
    std::string message = Refusal([&] { Types::ParseText(c.json); });
    // The document and the message received are printed on failure, as the cases have no names of
    // their own.
    EXPECT_NE(message.find(c.message), std::string::npos) << c.json << "\n" << message;
  }
  // Every refusal is a schema's: bindings tell it from a value's.
  try {
    Types::ParseText(R"({"fields": {"P": {"3": "f33"}}})");
  } catch (const Error& e) {
    // The table above sees only the text. Here the reason and the path are read as separate
    // members, and the path comes bare, without the colon and the cause that follow it in the
    // message.
    EXPECT_EQ(e.reason(), Reason::kBadTypes);
    EXPECT_EQ(e.path(), "fields.P[\"3\"]");
  }
}

// Members added one by one, as kelvo load takes them from its types, are
// checked as the document's, at the caller's path.
TEST(CodecSchemaTest, FieldsAddedFromAnotherDocument) {
  Types t = Types::ParseText(R"({"fields": {"Pump": {"3": {"name": "speed"}}}})");
  // The last argument is the prefix for error paths: a bad name in this entry would be reported at
  // types[0].fields[3].name.
  t.AddField("Pump", 4, Json::parse(R"({"kind": "u16", "name": "mode"})"), "types[0].fields[3]");
  EXPECT_EQ(t.FieldNamed("Pump", "mode"), 4u);
  EXPECT_EQ(t.Format("Pump", 4, 9, 2).kind, Kind::kU16);
  // Names must be unique within a record type across both sources, so an added field collides with
  // one from the parsed document.
  EXPECT_EQ(Refusal([&] { t.AddField("Pump", 5, Json::parse(R"({"name": "speed"})"), "types[0].fields[4]"); }),
            "types[0].fields[4].name: \"speed\" names field 3 of \"Pump\" already");
  // Json("i8") is a JSON string, the short form of an entry. The message carries both places, the
  // caller's path for the new entry and the document's path for the existing one.
  EXPECT_EQ(Refusal([&] { t.AddField("Pump", 3, Json("i8"), "types[0].fields[2]"); }),
            "types[0].fields[2]: field 3 of \"Pump\" is given at fields.Pump[\"3\"] already");
  // The first 20 characters end just after "is no kind ", which leaves the list of kinds out of
  // the comparison.
  EXPECT_EQ(Refusal([&] { t.AddField("Pump", 6, Json("f33"), "x"); }).substr(0, 20),
            "x: \"f33\" is no kind ");
}

TEST(CodecSchemaTest, ChecksItselfAgainstTheFilesTypes) {
  Types t = Types::ParseText(R"({
      "types": {"7": "f64", "Tank": {"3": "i8"}},
      "fields": {"Pump": {"3": "f32", "4": {"name": "state", "min": 0},
                          "5": {"name": "q", "quality": true}, "12": {"name": "gone"}},
                 "Mixer": {"3": "u8"}},
      "history": {"Pump": {"state": 10, "13": 5}}})");
  // Each triple is field number, type code and size in bytes. The numbers differ on purpose in
  // places: Pump's field 6 has code 7 with 4 bytes, too few for f64, while Valve's field 3 has the
  // same code with 8 bytes and raises no problem.
  const std::vector<Types::FileType> file = {
      {"Pump", {{1, 1, 4}, {2, 2, 16}, {3, 3, 2}, {4, 4, 12}, {5, 5, 8}, {6, 7, 4}, {13, 3, 4}}},
      {"Valve", {{3, 7, 8}}}};
  std::vector<std::string> problems;
  for (const Types::Problem& p : t.Check(file)) {
    problems.push_back(std::string(p.warning ? "warning " : "error ") + p.Text());
  }
  // The vectors are compared in order, so the warnings about absent names must come before the
  // errors about fields that do not fit. Field 4 is an error because its 12 bytes are no number to
  // which min 0 could apply, and history field 13 is in the file, so it is not listed.
  const std::vector<std::string> expected = {
      "warning types.Tank: the file has no record type \"Tank\"",
      "warning fields.Mixer: the file has no record type \"Mixer\"",
      "warning fields.Pump[\"12\"]: record type \"Pump\" has no field 12",
      "error fields.Pump[\"3\"]: makes field 3 of \"Pump\" (type code 3) f32, which needs 4 "
      "bytes; it has 2",
      "error fields.Pump[\"4\"]: gives a range to field 4 of \"Pump\", which holds no number",
      "error types[\"7\"]: makes field 6 of \"Pump\" (type code 7) f64, which needs 8 bytes; it "
      "has 4",
  };
  EXPECT_EQ(problems, expected);
  // With a limit of 2, Check returns two of the six problems and reports the other 4 through
  // `left`.
  uint64_t left = 0;
  EXPECT_EQ(t.Check(file, 2, &left).size(), 2u);
  EXPECT_EQ(left, expected.size() - 2);
  EXPECT_TRUE(Types().Check(file).empty());
}

TEST(CodecSchemaTest, FileBesideTheDatabase) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string db = dir.File("plant.kelvo");
  const std::string beside = dir.File("plant.kelvo.schema.json");
  EXPECT_EQ(Types::PathBeside(db), beside);

  // Starting from a non-empty value shows that LoadFor clears the string when it finds no file.
  std::string found = "stale";
  EXPECT_TRUE(Types::LoadFor(db, "", &found).empty());
  EXPECT_EQ(found, "") << "nothing beside: no schema, and no error";

  // The database file itself is never created in this test; saving and loading beside it need only
  // its path.
  Types::ParseText(kPlant).SaveBeside(db);
  Types t = Types::LoadFor(db, "", &found);
  EXPECT_EQ(found, beside);
  EXPECT_EQ(t.ToJson(), Types::ParseText(kPlant).ToJson());
  // An explicit file wins; a missing one is an error, never a guess.
  const std::string other = dir.File("other.json");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before LoadFor opens it.
  std::ofstream(other) << R"({"types": {"3": "u8"}})";
  EXPECT_EQ(Types::LoadFor(db, other, &found).KindOf("Pump", 3), Kind::kU8);
  EXPECT_EQ(found, other);
  EXPECT_NE(Refusal([&] { Types::LoadFor(db, dir.File("none.json")); }).find("cannot read"),
            std::string::npos);

  // A broken schema beside the file is reported with both paths.
  std::ofstream(beside) << R"({"fields": {"Pump": {"3": "f33"}}})";
  // A position of 0 requires the message to begin with the file's path, followed by the path
  // inside the document.
  EXPECT_EQ(Refusal([&] { Types::LoadFor(db, ""); }).find(beside + ": fields.Pump[\"3\"]: \"f33\""),
            0u);
  std::ofstream(beside) << "{\"types\": ";
  EXPECT_NE(Refusal([&] { Types::LoadFor(db, ""); }).find(beside + ": not JSON"),
            std::string::npos);

#ifndef _WIN32
  // A save replaces it whole, keeps its permission bits, leaves nothing else.
  ASSERT_EQ(::chmod(beside.c_str(), 0600), 0);
  Types::ParseText(kPlant).SaveBeside(db);
  struct stat st;
  ASSERT_EQ(::stat(beside.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#else
  Types::ParseText(kPlant).SaveBeside(db);
#endif
  EXPECT_EQ(Types::LoadFor(db, "").ToJson(), Types::ParseText(kPlant).ToJson());
  // Listing the directory reveals any temporary file a save left behind. The names are sorted
  // because directory iteration has no specified order.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other.json", "plant.kelvo.schema.json"}));
  // Where it cannot be written, it says so and leaves nothing.
  EXPECT_NE(Refusal([&] { Types().SaveBeside(dir.File("missing/plant.kelvo")); })
                .find("cannot write"),
            std::string::npos);
}

#ifndef _WIN32
// What a lookup meets where a schema is looked for: never a hang on a FIFO,
// never another user's file taken for the database owner's word.
TEST(CodecSchemaTest, OnlyARegularFileOfTheDatabasesOwnerIsReadBesideIt) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string db = dir.File("plant.kelvo");
  // The file must exist here, since its owner is changed and decides which schema files are
  // accepted.
  std::ofstream(db) << "stands for a database";
  const std::string beside = Types::PathBeside(db);
  const uid_t other = 65534;
  struct Case {
    // This text also controls skipping: without root, a case whose text contains "user" is passed
    // over. A new case that needs chown to another user must therefore contain that word, and one
    // that does not need it should avoid it, as "a file everybody may write" does.
    const char* what;
    // An ASSERT inside one of these lambdas returns from the lambda alone, so after a failed setup
    // the loop still goes on to load.
    std::function<void()> make;
    bool explicitPath;    // named with --schema rather than found beside
    const char* refusal;  // "" when it is read
  } cases[] = {
      {"a FIFO beside", [&] { ASSERT_EQ(::mkfifo(beside.c_str(), 0600), 0); }, false,
       "is not a regular file"},
      {"a FIFO named", [&] { ASSERT_EQ(::mkfifo(beside.c_str(), 0600), 0); }, true,
       "is not a regular file"},
      {"a directory beside", [&] { ASSERT_EQ(::mkdir(beside.c_str(), 0700), 0); }, false,
       "is a directory"},
      {"another user's file beside",
       [&] {
         std::ofstream(beside) << kPlant;
         ASSERT_EQ(::chown(beside.c_str(), other, other), 0);
       },
       false, "belongs to another user"},
      {"another user's file named",
       [&] {
         std::ofstream(beside) << kPlant;
         // The owner is the same as in the case before, but the path is given explicitly, and then
         // the file is read.
         ASSERT_EQ(::chown(beside.c_str(), other, other), 0);
       },
       true, ""},
      {"a file everybody may write, beside",
       [&] {
         std::ofstream(beside) << kPlant;
         // The mode is set by chmod because the umask may narrow the one a new file gets.
         ASSERT_EQ(::chmod(beside.c_str(), 0666), 0);
       },
       false, "may be written by every user"},
      {"the database owner's file beside, the database another user's",
       [&] {
         std::ofstream(beside) << kPlant;
         ASSERT_EQ(::chown(beside.c_str(), other, other), 0);
         // Both files now belong to the other user while the process runs as root, so acceptance
         // shows that the schema's owner is compared with the database's owner and not just with
         // the caller.
         ASSERT_EQ(::chown(db.c_str(), other, other), 0);
       },
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // The previous case may have left a FIFO, a directory or a file, and mkfifo and mkdir fail on
    // a name that exists. The error_code overload keeps a failed removal from throwing.
    std::filesystem::remove_all(beside, ignored);
    // Gives the database back to the running user, so that a case which changed its owner does not
    // affect the next.
    ASSERT_EQ(::chown(db.c_str(), ::geteuid(), ::getegid()), 0);
    // Files of another user need root to make.
    if (::geteuid() != 0 && std::string(c.what).find("user") != std::string::npos) continue;
    c.make();
    // Both ways lead to the same file; an empty second argument makes LoadFor look beside the
    // database.
    auto load = [&] { return Types::LoadFor(db, c.explicitPath ? beside : ""); };
    if (*c.refusal) {
      EXPECT_NE(Refusal(load).find(c.refusal), std::string::npos);
    } else {
      // A schema that was not found would load as an empty one, so a non-empty result shows that
      // the file was really read.
      EXPECT_FALSE(load().empty());
    }
  }
}
#endif

}  // namespace
