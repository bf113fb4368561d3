// kelvo history and the rings of kelvo info, against a record area this
// test process holds: the schema's history turned on by a live command,
// the entries in each output form, the ranges, and what is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
// Without the JSON header the text and CSV checks still run; the JSON block of the first test is
// left out.
#define KELVO_HAVE_JSON 1
#endif

#include "kelvo/kelvo.h"
#include "support/owned_db.h"
#include "support/tool_fixture.h"

namespace {

using kelvo::testsupport::OwnedDb;
using kelvo::testsupport::Result;

// A closing newline adds no empty element: "a\nb\n" gives two lines, and so does "a\nb". The tests
// can therefore take size() as the number of rows printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ToolHistoryTest : public kelvo::testsupport::ToolFixture {
 protected:
  // GTEST_SKIP in the base leaves just the base's SetUp, so the skip has to be asked for again
  // here; otherwise MakeDemo would run an empty program path. The schema is on disk before the
  // first command that is to read it.
  void SetUp() override {
    ToolFixture::SetUp();
    if (IsSkipped()) return;
    file_ = MakeDemo();
    WriteSchema(3);
    // This process holds the area, and so what the tool's opens put in it.
    db_.Reset(Kelvo_OpenDatabase(file_.c_str()));
    ASSERT_TRUE(db_);
    pump_ = Kelvo_GetRecordHandle(db_.get(), "P-101", 0);
    ASSERT_NE(pump_, 0u);
  }

  // Replaces the whole file. The stream is a temporary, closed at the end of the statement, so a
  // command started next reads complete text.
  void WriteSchema(uint32_t depth) {
    std::ofstream(file_ + ".schema.json")
        << R"({"fields": {"Pump": {"3": {"kind": "i32", "name": "speed"}}},)"
        << R"( "history": {"Pump": {"speed": )" << depth << "}}}";
  }

  // Writes first to last, both included, one write per value. On a field not written before, value
  // and version run alike: the fifth write stores 5 as version 5.
  void WriteSpeeds(int32_t first, int32_t last) {
    for (int32_t v = first; v <= last; ++v) {
      ASSERT_EQ(Kelvo_WriteRecord(db_.get(), pump_, 3, &v, 3, 4), 1);
    }
  }

  std::string file_;
  OwnedDb db_;
  RecordHandle pump_ = 0;
};

// A live command turns the schema's history on; the writes after it are
// read back by field number and by name, in every form.
TEST_F(ToolHistoryTest, ShowsTheEntriesTheSchemasHistoryKeeps) {
  Result get = Kelvo({"get", file_, "P-101", "3"});
  ASSERT_EQ(get.exitCode, 0) << get.err;
  // The get above has to come first: it is what turns the history on. The 3 expected here is the
  // depth in the schema.
  EXPECT_EQ(Kelvo_EnableHistory(db_.get(), "Pump", 0, nullptr, 3, 0), 3u);
  // Five writes into a ring of three push out 1 and 2, so what is left is 3, 4 and 5. The sizes,
  // the last values and the loss message checked below follow from this.
  WriteSpeeds(1, 5);

  Result text = Kelvo({"history", file_, "P-101", "speed"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  const std::vector<std::string> lines = Lines(text.out);
  ASSERT_EQ(lines.size(), 3u) << text.out;
  EXPECT_NE(lines[0].find("Z  v"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[2].substr(lines[2].size() - 1), "5");
  EXPECT_NE(text.err.find("no longer holds"), std::string::npos) << text.err;

  // A header and two entries make three rows. The two newest are still held, so nothing asked for
  // is lost and the message seen above must be absent.
  Result csv = Kelvo({"history", file_, "P-101", "3", "--csv", "--last", "2"});
  ASSERT_EQ(csv.exitCode, 0) << csv.err;
  const std::vector<std::string> rows = Lines(csv.out);
  ASSERT_EQ(rows.size(), 3u) << csv.out;
  EXPECT_EQ(rows[0], "time,timeNs,version,value");
  EXPECT_EQ(rows[2].substr(rows[2].rfind(',')), ",5");
  EXPECT_EQ(csv.err.find("no longer holds"), std::string::npos) << "two of three asked";

#ifdef KELVO_HAVE_JSON
  Result json = Kelvo({"history", file_, "P-101", "speed", "--since", "1h", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const nlohmann::json j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["field"], 3);
  EXPECT_EQ(j["name"], "speed");
  EXPECT_EQ(j["depth"], 3);
  EXPECT_EQ(j["lost"], true);
  ASSERT_EQ(j["entries"].size(), 3u);
  EXPECT_EQ(j["entries"][0]["value"], 3);
  EXPECT_EQ(j["entries"][2]["version"], 5);
  // One nanosecond past the newest entry is the tightest range that holds nothing. An empty range
  // is a success with no output, not an error.
  const uint64_t newest = j["entries"][2]["timeNs"];
  Result since = Kelvo({"history", file_, "P-101", "3", "--from", std::to_string(newest + 1)});
  EXPECT_EQ(since.exitCode, 0);
  EXPECT_TRUE(since.out.empty()) << "nothing after the last entry: " << since.out;
#endif

  Result info = Kelvo({"info", file_});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  // Two pumps in Intake, rings of 3 entries of 4 bytes: 64 + 3 x 32, to 64.
  EXPECT_NE(info.out.find("Pump field 3 (speed) in Intake: depth 3, 2 rings of 192 bytes (384 in all)"),
            std::string::npos)
      << info.out;
}

TEST_F(ToolHistoryTest, RefusalsSayWhy) {
  // This get turns on a ring of depth 3. The schema then asks for 4, and the next get must still
  // succeed, keeping the ring there is and saying so on its error output.
  ASSERT_EQ(Kelvo({"get", file_, "P-101", "3"}).exitCode, 0);
  WriteSchema(4);
  Result note = Kelvo({"get", file_, "P-101", "3"});
  EXPECT_EQ(note.exitCode, 0);
  EXPECT_NE(note.err.find("not turned on with depth 4: one of depth 3 is on already"),
            std::string::npos)
      << note.err;
  // Each row's arguments follow "history" and the file; `says` is a part of the message. Field 4
  // and field 9 differ on purpose: one exists without a history, the other does not exist.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"P-101", "spead"}, "no field named \"spead\" in record type Pump"},
      {{"P-101", "4"}, "keeps no history here"},
      {{"P-101", "9"}, "has no field 9"},
      {{"P-999", "3"}, "no record P-999"},
      {{"P-101", "3", "--since", "10x"}, "is no span of time"},
      {{"P-101", "3", "--from", "yesterday"}, "is no time"},
      {{"P-101", "3", "--from", "2026-01-02T00:00:00Z", "--to", "2026-01-01T00:00:00Z"},
       "ends before it starts"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"history", file_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Kelvo(args);
    EXPECT_EQ(r.exitCode, 1) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
