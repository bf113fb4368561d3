// The server's parts that judge outside input, on their own: addresses,
// paths, write bodies, label and HTML text, and the hub's bounds.
#include <gtest/gtest.h>

#include <algorithm>

#include "catalog.h"
#include "hub.h"
#include "metrics.h"
#include "options.h"
#include "page.h"
#include "routes.h"
#include "set.h"

namespace kelvo_tool {
namespace serve {
namespace {

// Calls the server's parsing, escaping and event-queue code directly, with no server process or
// socket. Tables of inputs cover addresses, paths and write bodies, with refused ones beside
// accepted ones. The write tests share a pump type built from one schema, so that names, numbers,
// sizes and bounds can be checked against a known layout. The hub tests join streams, publish, and
// read with a wait of zero on a single thread, so the order of their calls alone decides what each
// stream holds.
TEST(ServeOptions, ListenAddressesAndWhichAreLoopback) {
  struct Case {
    const char* text;
    // When this is false the rest of the row is filler and is not compared.
    bool parses;
    const char* host;
    int port;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8087", true, "127.0.0.1", 8087, true},
      {"127.1.2.3:0", true, "127.1.2.3", 0, true},
      {"localhost:80", true, "localhost", 80, true},
      {"[::1]:9000", true, "::1", 9000, true},
      {"0.0.0.0:8087", true, "0.0.0.0", 8087, false},
      {"[::]:8087", true, "::", 8087, false},
      {"10.0.0.1:8087", true, "10.0.0.1", 8087, false},
      {"localhost.example.com:1", true, "localhost.example.com", 1, false},
      {"128.0.0.1:1", true, "128.0.0.1", 1, false},
      {"::1:8087", false, "", 0, false},  // a bare IPv6 address needs brackets
      {"127.0.0.1", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {":8087", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:-1", false, "", 0, false},
      {"[::1]8087", false, "", 0, false},
  };
  for (const Case& c : cases) {
    std::string host;
    // Starting from -1 shows that a port of 0 was really written by the parser.
    int port = -1;
    EXPECT_EQ(ParseListen(c.text, &host, &port), c.parses) << c.text;
    if (!c.parses) continue;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_EQ(IsLoopback(host), c.loopback) << c.text;
  }
}

TEST(ServeRoutes, PathsSplitIntoDecodedSegments) {
  struct Case {
    const char* target;
    bool ok;
    // Splitting comes before decoding: A%2FB stays one segment, "A/B", where decoding first would
    // make two. In %23101 only the two digits after the percent sign are taken, which gives
    // "#101". A decoded zero byte is kept, so that row's string needs an explicit length.
    std::vector<std::string> segments;
  } cases[] = {
      {"/", true, {}},
      {"/metrics?x=1", true, {"metrics"}},
      {"/api/v1/groups/Intake/records/%23101", true, {"api", "v1", "groups", "Intake", "records", "#101"}},
      {"/api/v1/groups/A%2FB", true, {"api", "v1", "groups", "A/B"}},
      {"/api/v1/groups/T%C3%BCr/", true, {"api", "v1", "groups", "Tür"}},  // a last / is dropped
      {"/a/%00b", true, {"a", std::string("\0b", 2)}},
      {"/a/%4", false, {}},
      {"/a/%zz", false, {}},
      {"/a/%", false, {}},
      {"relative", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> segments;
    EXPECT_EQ(SplitPath(c.target, &segments), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(segments, c.segments) << c.target;
    }
  }
  std::vector<std::string> segments;
  // Every character here is acceptable, so it is the length of 3001 that gets the path refused.
  EXPECT_FALSE(SplitPath("/" + std::string(3000, 'a'), &segments));
}

// A record type as the catalog gives it: ID, name, a speed the schema
// names and bounds, a 4-byte text, a flow and a 4-byte field without a kind.
const codec::Types& PumpSchema() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for every type made from it.
  static const codec::Types schema = codec::Types::ParseText(R"({"fields": {"Pump": {
      "3": {"kind": "i32", "name": "speed", "unit": "rpm", "min": 0, "max": 3000},
      "4": "text", "5": {"kind": "f32", "name": "flow"}}}})");
  return schema;
}

// In each row the first number is the field's ID, the third its size and the fourth its offset.
// The fields lie end to end: the name starts at 4 and takes 8 bytes, so field 3 starts at 12.
// There is no field 6, and field 7 has no entry in the schema, so it is known by number only.
Type PumpType() {
  return Type::Make(1, "Pump",
                    {{1, 1, 4, 0}, {2, 2, 8, 4}, {3, 3, 4, 12}, {4, 4, 4, 16}, {5, 5, 4, 20},
                     {7, 7, 4, 24}},
                    PumpSchema());
}

TEST(ServeSet, BodiesAreCheckedWholeAndRefusedWithAReason) {
  const Type pump = PumpType();
  // The last field starts at 24 and takes 4 bytes, which makes 28.
  ASSERT_EQ(pump.bodySize, 28u);
  // Name and number lead to the same field, which is what lets a body giving both "speed" and "3"
  // be refused as naming one field twice.
  EXPECT_EQ(pump.Named("speed"), pump.Find(3));
  EXPECT_EQ(pump.Find(3)->label, "speed");
  EXPECT_EQ(pump.Find(3)->meta.unit, "rpm");
  struct Case {
    std::string body;
    // In this table 400 stands for a body of the wrong shape, and 422 for one of the right shape
    // whose fields or values cannot be taken.
    int status;  // 0: taken
    const char* reason;
    // The refusal repeats the client's own spelling: -1 for "3" names "3", while 3500 for "speed"
    // names "speed".
    const char* field = "";  // the field the refusal names
    bool bounds = false;     // it gives the schema's bounds
  } cases[] = {
      {R"({"fields": {"3": 1500}})", 0, ""},
      {R"({"fields": {"speed": 7, "4": "ab"}})", 0, ""},
      // Numbers as strings, as dashboards send them, for fields that read as numbers.
      {R"({"fields": {"speed": "1500", "flow": "2.5", "7": "-3"}})", 0, ""},
      {R"({"fields": {"flow": "NaN"}})", 0, ""},
      {"{\"fields\": {\"3\": 15", 400, "not JSON"},
      {"[1, 2]", 400, "needs an object \"fields\""},
      {R"({"fields": 3})", 400, "needs an object \"fields\""},
      {R"({"fields": {"3": 1}, "more": 1})", 400, "one member"},
      {std::string(20, '[') + std::string(20, ']'), 400, "nested more than"},
      {R"({"fields": {}})", 422, "names no field"},
      {R"({"fields": {"9": 1}})", 422, "has no field \"9\"", "9"},
      {R"({"fields": {"sped": 1}})", 422, "has no field \"sped\"", "sped"},
      {R"({"fields": {"1": 5}})", 422, "the record's ID is not written", "1"},
      {R"({"fields": {"2": "Q"}})", 422, "the record's name is not written", "2"},
      {R"({"fields": {"speed": 3500}})", 422, "outside the field's range (0 to 3000)", "speed", true},
      {R"({"fields": {"3": -1}})", 422, "outside the field's range", "3", true},
      {R"({"fields": {"speed": "3001"}})", 422, "outside the field's range", "speed", true},
      {R"({"fields": {"3": 1.5}})", 422, "field 3: ", "3"},
      {R"({"fields": {"speed": "1.5"}})", 422, "not an integer", "speed"},
      {R"({"fields": {"speed": "abc"}})", 422, "field speed: ", "speed"},
      {R"({"fields": {"7": "abc"}})", 422, "field 7: ", "7"},
      {R"({"fields": {"7": 4294967296}})", 422, "does not fit", "7"},
      {R"({"fields": {"4": "abcd"}})", 422, "field 4: ", "4"},
      {R"({"fields": {"speed": 1, "3": 2}})", 422, "given twice", "speed"},
      {R"({"fields": {"3": null}})", 422, "field 3: ", "3"},
  };
  for (const Case& c : cases) {
    std::vector<FieldBytes> writes;
    // Fresh for each case, so a field or bound left from an earlier refusal cannot pass for this
    // one's.
    SetRefusal refusal;
    // The size of the record's body is passed apart from the type, because a record may be shorter
    // than its type says.
    const bool taken = ParseSet(c.body, pump, pump.bodySize, &writes, &refusal);
    EXPECT_EQ(taken, c.status == 0) << c.body << ": " << refusal.error;
    if (c.status == 0) {
      // A write covers its whole field: the two characters "ab" for field 4 still give 4 bytes.
      for (const FieldBytes& w : writes) EXPECT_EQ(w.bytes.size(), pump.Find(w.id)->size);
      continue;
    }
    EXPECT_EQ(refusal.status, c.status) << c.body;
    EXPECT_NE(refusal.error.find(c.reason), std::string::npos) << c.body << ": " << refusal.error;
    EXPECT_EQ(refusal.field, c.field) << c.body;
    // An absent bound differs from a bound of 0, so a refusal for another reason must leave both
    // empty.
    EXPECT_EQ(refusal.min, c.bounds ? std::optional<double>(0) : std::nullopt) << c.body;
    EXPECT_EQ(refusal.max, c.bounds ? std::optional<double>(3000) : std::nullopt) << c.body;
    EXPECT_TRUE(writes.empty() || !taken);
  }
  // A string is read as the number it writes.
  std::vector<FieldBytes> writes;
  SetRefusal refusal;
  ASSERT_TRUE(ParseSet(R"({"fields": {"speed": "1500", "7": "-2"}})", pump, pump.bodySize, &writes,
                       &refusal))
      << refusal.error;
  ASSERT_EQ(writes.size(), 2u);
  // Sorting by ID puts field 3 before field 7, so the checks below do not depend on the order in
  // which the parser hands them over.
  std::sort(writes.begin(), writes.end(),
            [](const FieldBytes& a, const FieldBytes& b) { return a.id < b.id; });
  // 1500 is 0x05dc, stored with the low byte first.
  EXPECT_EQ(writes[0].bytes, (std::vector<uint8_t>{0xdc, 0x05, 0, 0}));
  // Field 7 has no kind in the schema, yet the text "-2" is stored as a signed 4-byte number in
  // two's complement.
  EXPECT_EQ(writes[1].bytes, (std::vector<uint8_t>{0xfe, 0xff, 0xff, 0xff}));
  // An older record whose body ends before field 4.
  EXPECT_FALSE(ParseSet(R"({"fields": {"4": "a"}})", pump, 16, &writes, &refusal));
  EXPECT_NE(refusal.error.find("in this record"), std::string::npos) << refusal.error;
}

TEST(ServeText, LabelsAndHtmlStayWellFormedWhateverTheNames) {
  EXPECT_EQ(LabelValue("P-1"), "P-1");
  // Quote, backslash and line break are the three characters that would end or break a label in
  // the metrics text.
  EXPECT_EQ(LabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(LabelValue("T\xc3\xbcr"), "T\xc3\xbcr");
  // Each of the three bytes that are not valid UTF-8 becomes one replacement character of its own,
  // while the valid text before them stays.
  EXPECT_EQ(LabelValue("bad\xff\xc0\x80"), "bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(Html("<script>alert('x')&\"</script>"),
            "&lt;script&gt;alert(&#39;x&#39;)&amp;&quot;&lt;/script&gt;");
  // The length of 4 keeps the zero byte in the string. It and the control character become
  // replacement characters, since neither may stand in HTML.
  EXPECT_EQ(Html(std::string("a\0b\x01", 4)), "a&#xFFFD;b&#xFFFD;");
  EXPECT_EQ(UrlComponent("A/B #1&x"), "A%2FB%20%231%26x");
}

// Collects what is waiting without blocking. Next gives true with an empty text when nothing is
// queued, and false when the stream is over; either ends the loop, so the result alone does not
// tell them apart.
std::vector<std::string> Drain(Hub& hub, Hub::Stream& s) {
  std::vector<std::string> got;
  std::string text;
  while (hub.Next(s, std::chrono::milliseconds(0), &text) && !text.empty()) got.push_back(text);
  return got;
}

TEST(ServeHub, AStreamTooSlowIsDroppedAloneAndOthersGoOn) {
  // The first number bounds what may wait for one stream, the second how many streams may be open.
  Hub hub(1024, 10);
  // Group 0 means every group, false asks for field numbers, and an empty ID means there is
  // nothing to catch up on.
  auto slow = hub.Join(0, false, "");
  auto reader = hub.Join(0, false, "");
  ASSERT_TRUE(slow && reader);
  const std::string data(100, 'x');
  std::string text;
  // Fifty events of at least 100 bytes come to 5000 or more, far past 1024. The reader takes each
  // one before the next is published and so stays within the bound, while the slow stream takes
  // none.
  for (int i = 0; i < 50; ++i) {
    hub.Publish(1, "record", data);
    ASSERT_TRUE(hub.Next(*reader, std::chrono::milliseconds(0), &text));
    EXPECT_NE(text.find(data), std::string::npos);
  }
  // A dropped stream learns of it here: Next gives false, not an empty text.
  EXPECT_FALSE(hub.Next(*slow, std::chrono::milliseconds(0), &text));
  EXPECT_EQ(hub.dropped(), 1u);
}

TEST(ServeHub, StreamsGetTheirGroupAndWhatTheyMissedOrAResync) {
  Hub hub(1 << 20, 3);
  // Taken before anything is published, so a stream that joins with it has missed all three
  // events.
  const std::string start = hub.LastId();
  hub.Publish(1, "record", "one");
  hub.Publish(2, "record", "two");
  hub.Publish(1, "record", "three");
  auto all = hub.Join(0, false, start);
  auto first = hub.Join(1, false, start);
  ASSERT_TRUE(all && first);
  // Both joined after the events were published, so what they hold comes from the hub's kept
  // history. The stream for group 1 gets "one" and "three" but not "two".
  const std::vector<std::string> a = Drain(hub, *all), f = Drain(hub, *first);
  ASSERT_EQ(a.size(), 1u);  // everything waiting goes out in one text
  EXPECT_NE(a[0].find("two"), std::string::npos);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].find("two"), std::string::npos);
  EXPECT_NE(f[0].find("three"), std::string::npos);
  // An id of another run, or one the hub no longer holds: load afresh.
  auto other = hub.Join(0, false, "123-1");
  ASSERT_TRUE(other);
  const std::vector<std::string> o = Drain(hub, *other);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_NE(o[0].find("event: resync"), std::string::npos);
  EXPECT_EQ(hub.Join(0, false, ""), nullptr) << "a fourth stream past the bound of 3";
  // A reset makes the IDs given before it stale, so start, which could be resumed from above, now
  // leads to a resync.
  hub.Reset("{}");
  auto late = hub.Join(0, false, start);
  EXPECT_EQ(late, nullptr);  // still three open
  // Leaving frees the place at once, and the same Join that was refused above now succeeds.
  hub.Leave(other);
  late = hub.Join(0, false, start);
  ASSERT_TRUE(late);
  const std::vector<std::string> l = Drain(hub, *late);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("event: resync"), std::string::npos) << "events of an earlier open";
  hub.Stop();
  std::string text;
  // This stream never left and was not dropped; Stop alone makes Next give false.
  EXPECT_FALSE(hub.Next(*all, std::chrono::milliseconds(1000), &text));
}

// Streams that asked for names get each event in that form, the others in
// numbers; when both forms are one, both get it, and so do returning ones.
TEST(ServeHub, StreamsGetTheFormTheyAskedFor) {
  Hub hub(1 << 20, 4);
  const std::string start = hub.LastId();
  auto numbers = hub.Join(0, false, ""), names = hub.Join(0, true, "");
  ASSERT_TRUE(numbers && names);
  // The first text is for streams that asked for numbers, the second for those that asked for
  // names.
  hub.Publish(1, "record", R"({"fields":{"3":1}})", R"({"fields":{"speed":1}})");
  // With one text given, it serves both forms.
  hub.Publish(1, "record", R"({"fields":{"9":2}})");
  const std::vector<std::string> n = Drain(hub, *numbers), m = Drain(hub, *names);
  ASSERT_EQ(n.size(), 1u);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NE(n[0].find(R"("3":1)"), std::string::npos) << n[0];
  EXPECT_EQ(n[0].find("speed"), std::string::npos) << n[0];
  EXPECT_NE(m[0].find(R"("speed":1)"), std::string::npos) << m[0];
  EXPECT_EQ(m[0].find(R"("3":1)"), std::string::npos) << m[0];
  EXPECT_NE(m[0].find(R"("9":2)"), std::string::npos) << m[0];
  // Joining with the earlier ID replays both events. The history must therefore keep the two forms
  // apart, or a returning stream could get numbers where it asked for names.
  auto back = hub.Join(0, true, start);
  ASSERT_TRUE(back);
  const std::vector<std::string> b = Drain(hub, *back);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(b[0].find(R"("speed":1)"), std::string::npos) << b[0];
}

}  // namespace
}  // namespace serve
}  // namespace kelvo_tool
