// The kelvo command with a schema beside the file: names in get and set,
// several fields in one write, values checked against their kinds and
// ranges, the schema in dump, load, check, info and watch, and bad schema
// files refused with their paths. Run as real processes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>

#include "kelvo/kelvo.h"
#include "support/tool_fixture.h"

namespace {

using kelvo::testsupport::ReadAll;
using kelvo::testsupport::Result;
using Json = nlohmann::json;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The README's schema for the demo's file: Pump 3 speed and 4 power
// (i32, code 3), Valve 3 opening (u16, at most 100) and 5 mode.
std::string PlantSchema() {
  return ReadAll(std::string(KELVO_SOURCE_DIR) + "/examples/plant.schema.json");
}

// The README shows the file as it is, and its commands use it.
TEST(ReadmeSchemaTest, IsTheExamplesFile) {
  const std::string readme = ReadAll(std::string(KELVO_SOURCE_DIR) + "/README.md");
  const std::size_t section = readme.find("### The schema");
  ASSERT_NE(section, std::string::npos);
  const std::size_t start = readme.find("```json\n", section);
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = readme.find("```", start + 8);
  EXPECT_EQ(Json::parse(readme.substr(start + 8, end - start - 8)), Json::parse(PlantSchema()));
}

class ToolSchemaTest : public kelvo::testsupport::ToolFixture {
 protected:
  // The demo's file with the README's schema beside it, held open so that live values
  // stay between commands.
  void SetUp() override {
    ToolFixture::SetUp();
    if (IsSkipped()) return;
    file_ = MakeDemo();
    WriteText(file_ + ".schema.json", PlantSchema());
    db_ = Kelvo_OpenDatabase(file_.c_str());
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override { Kelvo_CloseDatabase(&db_); }

  uint64_t Version(const char* record) {
    uint64_t version = 0;
    Kelvo_GetRecordVersion(db_, Kelvo_GetRecordHandle(db_, record, 0), &version, nullptr);
    return version;
  }
  std::string Get(const char* record, const char* field) {
    return Kelvo({"get", file_, record, field}).out;
  }

  std::string file_;
  DBHandle db_ = nullptr;
};

TEST_F(ToolSchemaTest, GetAndSetByNameInOneWrite) {
  EXPECT_EQ(Get("P-101", "speed"), "1450\n");
  EXPECT_EQ(Get("P-101", "3"), "1450\n");
  Json j = Json::parse(Kelvo({"get", file_, "P-101", "speed", "--json"}).out);
  EXPECT_EQ(j["value"], 1450);
  EXPECT_EQ(j["name"], "speed");
  EXPECT_EQ(j["unit"], "rpm");
  EXPECT_EQ(j["kind"], "i32");

  const uint64_t before = Version("P-101");
  Result set = Kelvo({"set", file_, "P-101", "speed=1480", "power=90"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(set.out, "P-101 speed: 1450 -> 1480 rpm\nP-101 power: 320 -> 90 kW\n");
  EXPECT_EQ(Version("P-101"), before + 1) << "two fields, one write";
  EXPECT_EQ(Get("P-101", "power"), "90\n");
  // The old form, by number, still works.
  ASSERT_EQ(Kelvo({"set", file_, "P-101", "3", "1500"}).exitCode, 0);
  EXPECT_EQ(Get("p-101", "speed"), "1500\n");
  ASSERT_EQ(Kelvo({"set", file_, "V-111", "mode=auto", "opening=70"}).exitCode, 0);
  EXPECT_EQ(Get("V-111", "mode"), "auto\n");
}

// Every refusal names its cause, exits 1 and writes nothing: not the pairs
// before it either.
TEST_F(ToolSchemaTest, BadAssignmentsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"speed"}, "\"speed\" is no FIELD=VALUE"},
      {{"power=1", "=5"}, "\"=5\" is no FIELD=VALUE"},
      {{"power=1", "speed"}, "\"speed\" is no FIELD=VALUE"},
      {{"power=1", "spd=3"},
       "\"spd\" is neither a field number nor the name of a field of Pump in the schema (its "
       "names: speed, power)"},
      {{"power=1", "speed=1.5"}, "speed: 1.5 is not an integer; an i32 field takes"},
      {{"power=1", "speed=abc"}, "speed: \"abc\" is not an integer"},
      {{"power=1", "speed=3500"}, "speed: 3500 is outside the field's range (0 to 3000)"},
      {{"power=1", "speed=-1"}, "speed: -1 is outside the field's range (0 to 3000)"},
      {{"power=1", "speed=1", "3=2"}, "field 3 is given twice"},
      {{"power=1", "2=Q-101"}, "field 2 is the record's name, a key of the file's name index"},
      {{"power=1", "1=7"}, "field 1 is the record's ID"},
      {{"power=1", "9=1"}, "has no field 9"},
  };
  const std::string before = Kelvo({"dump", file_, "--json"}).out;
  const uint64_t version = Version("P-101");
  for (const Case& c : cases) {
    std::vector<std::string> args{"set", file_, "P-101"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Kelvo(args);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(Version("P-101"), version);
  EXPECT_EQ(Kelvo({"dump", file_, "--json"}).out, before);
}

// Without a schema a field of 1, 2, 4 or 8 bytes is an integer: a float or
// a word is refused, not stored as text that reads as another number.
TEST_F(ToolSchemaTest, WithoutASchemaIntegerFieldsTakeIntegers) {
  ASSERT_EQ(std::remove((file_ + ".schema.json").c_str()), 0);
  const uint64_t version = Version("P-101");
  for (const char* value : {"1.5", "abc", "-9223372036854775809", "99999999999999999999"}) {
    Result r = Kelvo({"set", file_, "P-101", "3", value});
    EXPECT_EQ(r.exitCode, 1) << value;
    EXPECT_NE(r.err.find("refused: field 3: "), std::string::npos) << r.err;
  }
  EXPECT_NE(Kelvo({"set", file_, "P-101", "3", "1.5"}).err.find(
                "1.5 is not an integer; a 4-byte field takes an integer (-2147483648 to "
                "4294967295) or hex bytes (a schema can make it f32 or text)"),
            std::string::npos);
  EXPECT_EQ(Version("P-101"), version);
  EXPECT_EQ(Get("P-101", "3"), "1450\n");
  // A wide field without a kind takes text, and names stay names.
  ASSERT_EQ(Kelvo({"set", file_, "V-111", "5", "electric"}).exitCode, 0);
  EXPECT_EQ(Get("V-111", "5"), "electric\n");
  EXPECT_EQ(Kelvo({"set", file_, "P-101", "speed=1"}).exitCode, 1);
}

TEST_F(ToolSchemaTest, DumpShowsNamesAndUnitsAndLoadTakesTheSchemaBack) {
  Result text = Kelvo({"dump", file_});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("speed = 1450 rpm\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("      3          3      4     20  i32 speed (rpm)\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("opening = 100 %\n"), std::string::npos);

  Result dump = Kelvo({"dump", file_, "--json", "--saved"});
  Json j = Json::parse(dump.out);
  EXPECT_EQ(j["schema"], Json::parse(PlantSchema()));
  const std::string doc = dir_ + "/dump.json", copy = dir_ + "/copy.kelvo";
  WriteText(doc, dump.out);
  Result load = Kelvo({"load", doc, copy, "--name", UniqueName("Copy")});
  ASSERT_EQ(load.exitCode, 0) << load.err;
  EXPECT_EQ(Json::parse(ReadAll(copy + ".schema.json")), Json::parse(PlantSchema()));
  EXPECT_EQ(Kelvo({"get", copy, "P-101", "speed"}).out, "1450\n");
}

// A model's fields may carry what the schema says of them; load gathers
// it into the schema beside the new file.
TEST_F(ToolSchemaTest, LoadWritesTheSchemaItsModelCarries) {
  const std::string model = dir_ + "/model.json", out = dir_ + "/m.kelvo";
  const std::string types = R"("types": [{"name": "Pump", "fields": [
        {"id": 1, "type": 1, "size": 4}, {"id": 2, "type": 2, "size": 16},
        {"id": 3, "type": 3, "size": 4, "kind": "f32", "name": "speed", "unit": "rpm"},
        {"id": 4, "type": 3, "size": 8, "kind": "i64"}]}])";
  const std::string groups = R"("groups": [{"name": "G", "records": [
        {"type": "Pump", "name": "T\u00fcr 3", "id": 7, "fields": {"3": 1.5, "4": -9223372036854775808}}]}])";
  WriteText(model, "{\"database\": \"" + UniqueName("M") + "\", " + types + ", " + groups + "}");
  Result load = Kelvo({"load", model, out});
  ASSERT_EQ(load.exitCode, 0) << load.err;
  Json schema = Json::parse(ReadAll(out + ".schema.json"));
  EXPECT_EQ(schema["fields"]["Pump"]["3"],
            Json::parse(R"({"kind": "f32", "name": "speed", "unit": "rpm"})"));
  EXPECT_EQ(Kelvo({"get", out, "#7", "speed"}).out, "1.5\n");
  // UTF-8 names are UTF-8 in every face, dump --json included.
  Json dumped = Json::parse(Kelvo({"dump", out, "--json"}).out);
  EXPECT_EQ(dumped["groups"][0]["records"][0]["name"], "T\xc3\xbcr 3");
  EXPECT_FALSE(dumped["groups"][0]["records"][0].contains("nameHex"));
  EXPECT_NE(Kelvo({"dump", out}).out.find("T\xc3\xbcr 3  #7"), std::string::npos);

  struct Bad {
    std::string document;
    const char* message;
  } bad[] = {
      // Past 64 bits: refused, never taken for the nearest 64-bit integer.
      {"{\"database\": \"B\", " + types + R"(, "groups": [{"name": "G", "records": [
          {"type": "Pump", "name": "a", "fields": {"4": -9223372036854775809}}]}]})",
       "groups[0].records[0].fields[\"4\"]: a number past the 64-bit integers (read as the float "
       "-9223372036854775808) does not fit an i64 field"},
      {R"({"database": "B", "types": [{"name": "P", "fields": [{"id": 2, "type": 2, "size": 8},
          {"id": 3, "type": 3, "size": 8}]}], "groups": [{"name": "G", "records": [
          {"type": "P", "name": "a", "fields": {"3": 18446744073709551616}}]}]})",
       "groups[0].records[0].fields[\"3\"]: a number past the 64-bit integers (read as the float "
       "18446744073709551616) does not fit a 8-byte field"},
      {"{\"database\": \"B\", " + types + R"(, "schema": {"types": {"3": "i32"}}})",
       "schema: comes after \"types\""},
      {R"({"database": "B", "types": [{"name": "P", "fields": [
          {"id": 3, "type": 3, "size": 4, "kind": "float"}]}]})",
       "types[0].fields[0].kind: \"float\" is no kind"},
      {R"({"database": "B", "types": [{"name": "P", "fields": [
          {"id": 3, "type": 3, "size": 4, "name": "x"}, {"id": 4, "type": 3, "size": 4, "name": "x"}]}]})",
       "types[0].fields[1].name: \"x\" names field 3 of \"P\" already"},
      {R"({"database": "B", "schema": {"fields": {"P": {"3": "u8"}}}, "types": [{"name": "P",
          "fields": [{"id": 3, "type": 3, "size": 4, "kind": "i32"}]}]})",
       "types[0].fields[0]: field 3 of \"P\" is given at schema.fields.P[\"3\"] already"},
  };
  for (const Bad& b : bad) {
    const std::string path = dir_ + "/bad.json", target = dir_ + "/bad.kelvo";
    WriteText(path, b.document);
    Result r = Kelvo({"load", path, target});
    EXPECT_EQ(r.exitCode, 1) << b.message;
    EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(target), "") << "a file was left behind";
    EXPECT_EQ(ReadAll(target + ".schema.json"), "") << "a schema was left behind";
  }
}

TEST_F(ToolSchemaTest, CheckAndInfoTellOfTheSchema) {
  Result info = Kelvo({"info", file_});
  EXPECT_NE(info.out.find("schema             " + file_ + ".schema.json\n"), std::string::npos)
      << info.out;
  EXPECT_EQ(Json::parse(Kelvo({"info", file_, "--json"}).out)["schema"], file_ + ".schema.json");
  Result clean = Kelvo({"check", file_});
  EXPECT_EQ(clean.exitCode, 0) << clean.out;

  // Names of fields the file lacks are warnings; a kind that cannot hold
  // its field is an error.
  WriteText(file_ + ".schema.json", R"({"fields": {"Pump": {"3": "i16", "12": {"name": "gone"}},
                                                   "Mixer": {"3": "u8"}}})");
  Result check = Kelvo({"check", file_});
  EXPECT_EQ(check.exitCode, 1);
  const std::string head = "schema " + file_ + ".schema.json: ";
  EXPECT_NE(check.out.find(head + "warning  fields.Mixer: the file has no record type "
                                  "\"Mixer\""),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find(head + "warning  fields.Pump[\"12\"]: record type \"Pump\" has no "
                                  "field 12"),
            std::string::npos);
  EXPECT_NE(check.out.find(head + "error  fields.Pump[\"3\"]: makes field 3 of \"Pump\" (type "
                                  "code 3) i16, which needs 2 bytes; it has 4"),
            std::string::npos);
  EXPECT_NE(check.out.find("its schema does not fit it"), std::string::npos);
  Json j = Json::parse(Kelvo({"check", file_, "--json"}).out);
  EXPECT_EQ(j["clean"], true) << "the file itself is clean";
  EXPECT_EQ(j["schema"]["clean"], false);
  EXPECT_EQ(j["schema"]["problems"].size(), 3u);

  ASSERT_EQ(std::remove((file_ + ".schema.json").c_str()), 0);
  EXPECT_NE(Kelvo({"info", file_}).out.find("schema             none (fields read by the sound "
                                            "guess"),
            std::string::npos);
  EXPECT_TRUE(Json::parse(Kelvo({"info", file_, "--json"}).out)["schema"].is_null());
}

// A schema that is no schema is refused by every command with its path and
// the place in it, never half read nor skipped.
TEST_F(ToolSchemaTest, BadSchemaFilesAreRefusedWithTheirPath) {
  const std::string beside = file_ + ".schema.json";
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"{\"types\": ", "not JSON"},
      {R"({"fields": {"Pump": {"3": "float"}}})", "fields.Pump[\"3\"]: \"float\" is no kind"},
      {R"({"fields": {"Pump": {"3": {"name": "a"}, "4": {"name": "a"}}}})",
       "fields.Pump[\"4\"].name: \"a\" names field 3 of \"Pump\" already"},
      {R"({"fields": {"Pump": {"3": {"name": "17"}}}})", "fields.Pump[\"3\"].name: \"17\" is all digits"},
      {R"({"types": {"3": "i32"}, "typs": {}})", "unknown key \"typs\""},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"get", file_, "P-101", "3"}, {"set", file_, "P-101", "3", "1"}, {"dump", file_},
      {"watch", file_, "--once"},   {"info", file_},                    {"check", file_}};
  for (const Case& c : cases) {
    WriteText(beside, c.text);
    for (const std::vector<std::string>& args : commands) {
      Result r = Kelvo(args);
      // info tells what it finds; the others cannot do their work.
      EXPECT_EQ(r.exitCode, args[0] == "info" ? 0 : 1) << args[0] << ": " << c.text;
      EXPECT_NE((r.out + r.err).find(beside + ": "), std::string::npos) << args[0] << r.err;
      EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << args[0] << r.out << r.err;
    }
  }
  // A kind that cannot hold its field: get refuses it, dump shows the field
  // without it.
  WriteText(beside, R"({"fields": {"Pump": {"3": "f64"}}})");
  Result get = Kelvo({"get", file_, "P-101", "3"});
  EXPECT_EQ(get.exitCode, 1);
  EXPECT_NE(get.err.find("fields.Pump[\"3\"]: makes field 3 of \"Pump\" (type code 3) f64, "
                         "which needs 8 bytes; it has 4"),
            std::string::npos)
      << get.err;
  Result dump = Kelvo({"dump", file_});
  EXPECT_EQ(dump.exitCode, 0);
  EXPECT_NE(dump.err.find("shown without a kind"), std::string::npos);
}

TEST_F(ToolSchemaTest, WatchLabelsFieldsByName) {
  Result watch = Kelvo({"watch", file_, "--once", "--group", "Intake"});
  ASSERT_EQ(watch.exitCode, 0) << watch.err;
  EXPECT_NE(watch.out.find("speed=1450 rpm"), std::string::npos) << watch.out;
  EXPECT_NE(watch.out.find("opening=100 %"), std::string::npos) << watch.out;
}

}  // namespace

#endif  // __has_include(<nlohmann/json.hpp>)
