// Topic levels and addresses: the escaping other tools rely on, the parts
// of an incoming topic, broker addresses and prefixes.
#include "topics.h"

#include <gtest/gtest.h>

#include "options.h"

namespace kelvo_tool {
namespace mqtt {
namespace {

// The escape is % and two upper-case hex digits for each byte, so é, two bytes in UTF-8, becomes
// %C3%A9. The separator, the wildcards, % itself, control bytes and bytes outside ASCII are
// escaped; a space is not.
TEST(MqttTopicsTest, LevelsEscapeWhatWouldSplitOrMatchThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Intake", "Intake"},
      {"Line 1", "Line 1"},
      {"a/b", "a%2Fb"},
      {"x+y#z", "x%2By%23z"},
      {"50%", "50%25"},
      {std::string("n\0l", 3), "n%00l"},
      {"tab\there", "tab%09here"},
      {"\x7f", "%7F"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"", ""},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(EscapeLevel(name), level) << name;
  // Record levels are lower-cased too, but the hex digits of an escape stay upper-case: the slash
  // gives %2F, not %2f.
  EXPECT_EQ(RecordLevel("P-101/B"), "p-101%2Fb");
  EXPECT_EQ(RecordLevel("\xc3\x89T\xc3\x89"), "%C3%89t%C3%89");  // ASCII letters only
  // An ID's level is # and the number, with the # escaped to %23: 77 gives %23 followed by 77.
  EXPECT_EQ(IdLevel(77), "%2377");
}

// Either case of hex digit is read, and a % that starts no full escape stays as typed instead of
// failing.
TEST(MqttTopicsTest, LevelsTypedByHandReadAsTheNamesTheyStandFor) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"p-1", "p-1"},
      {"a%2Fb", "a/b"},
      {"a%2fb", "a/b"},
      {"50%25", "50%"},
      {"50%", "50%"},      // a lone % is itself
      {"%2", "%2"},        // so is one without two hex digits
      {"%zz", "%zz"},
      {"caf%C3%A9", "caf\xc3\xa9"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"%00", std::string("\0", 1)},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(UnescapeLevel(level), name) << level;
  // Escaped again, every spelling gives the level the bridge publishes.
  for (const char* name : {"P-101/B", "50%", "x+y#z", "caf\xc3\xa9"}) {
    // P-101/B gives p-101%2Fb, which reads as p-101/b and gives p-101%2Fb again; lower-casing a
    // second time changes nothing.
    EXPECT_EQ(RecordLevel(UnescapeLevel(RecordLevel(name))), RecordLevel(name)) << name;
  }
}

TEST(MqttTopicsTest, RepliesGoOnlyWhereNoBridgeSpeaksForARecord) {
  struct Case {
    std::string topic;
    bool allowed;
  };
  // Under the prefix and v1 only topics whose kind is exactly "reply" pass; "replyx" shows that
  // the whole level is compared. Elsewhere anything that can be published to is allowed, which
  // rules out wildcards, an empty topic, a NUL and bytes that are not UTF-8.
  const std::vector<Case> cases = {
      {"clients/42/replies", true},
      {"kelvo/v2/n1/Plant/rec/Intake/p-1", true},  // another layout's: not this one's to guard
      {"kelvo/v1/n1/Plant/reply/Intake/p-1", true},
      {"kelvo/v1/n2/Other/reply/x", true},
      {"kelvo/v1/n1/Plant/rec/Intake/p-1", false},
      {"kelvo/v1/n1/Plant/set/Intake/p-1", false},
      {"kelvo/v1/n1/Plant/status", false},
      {"kelvo/v1/n1/Plant/schema", false},
      {"kelvo/v1/n1", false},
      {"kelvo/v1/n1/Plant/replyx", false},
      {"a/+/b", false},
      {"a/#", false},
      {"", false},
      {std::string("a\0b", 3), false},
      {"\xff", false},
  };
  for (const Case& k : cases) EXPECT_EQ(ReplyTopicAllowed("kelvo", k.topic), k.allowed) << k.topic;
}

TEST(MqttTopicsTest, ThePrefixHoldsNoLayoutVersion) {
  struct Case {
    std::string prefix;
    bool ok;
    std::string kept, message;
  };
  // A last level of v1 is taken off with a warning, since Topics adds it and it would otherwise
  // stand there twice. Another version is refused, and so is v1 alone, which would leave no
  // prefix. "vote" and "v" are ordinary names, having no number after the v.
  const std::vector<Case> cases = {
      {"kelvo", true, "kelvo", ""},
      {"site/plant", true, "site/plant", ""},
      {"kelvo/v1", true, "kelvo", "pass --prefix kelvo (the topics stay kelvo/v1/...)"},
      {"site/a/v1", true, "site/a", "pass --prefix site/a"},
      {"vote", true, "vote", ""},
      {"v", true, "v", ""},
      {"kelvo/v2", false, "", "ends in a layout version; the bridge puts its own (v1)"},
      {"v1", false, "", "(the default is kelvo)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.prefix);
    Options o;
    // Broker and node are filled in so that the prefix alone decides the outcome.
    o.broker = "localhost";
    o.node = "n1";
    o.prefix = k.prefix;
    std::string error;
    ASSERT_EQ(Resolve(&o, &error), k.ok) << error;
    if (!k.ok) {
      EXPECT_NE(error.find(k.message), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(o.prefix, k.kept);
    EXPECT_EQ(o.warnings.empty(), k.message.empty());
    if (!k.message.empty()) {
      EXPECT_NE(o.warnings[0].find(k.message), std::string::npos) << o.warnings[0];
    }
    // The kept prefix goes through Topics to show that the root holds the version once: "kelvo/v1"
    // ends as kelvo/v1/n1/P.
    EXPECT_EQ(Topics(o.prefix, "n1", "P").root(), k.kept + "/v1/n1/P");
  }
}

TEST(MqttTopicsTest, SuffixTakesExactlyTwoLevelsAfterItsKind) {
  // The slash in the node is escaped, so the node remains one level and the levels after it keep
  // their places.
  const Topics t("kelvo", "n/1", "Plant");
  EXPECT_EQ(t.root(), "kelvo/v1/n%2F1/Plant");
  struct Case {
    std::string topic;
    bool ok;
    std::string group, record;
  };
  // An empty group is still a level, so "set//p-1" is accepted with group "". "Plants" fails
  // although it begins with "Plant": the root must end at a level's end.
  const std::vector<Case> cases = {
      {"kelvo/v1/n%2F1/Plant/set/Intake/p-1", true, "Intake", "p-1"},
      {"kelvo/v1/n%2F1/Plant/set//p-1", true, "", "p-1"},
      {"kelvo/v1/n%2F1/Plant/set/Intake/p-1/x", false, "", ""},
      {"kelvo/v1/n%2F1/Plant/set/Intake", false, "", ""},
      {"kelvo/v1/n%2F1/Plant/rec/Intake/p-1", false, "", ""},
      {"kelvo/v1/n%2F1/Plants/set/Intake/p-1", false, "", ""},
      {"kelvo/v1/n%2F1/Plant/set", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& k : cases) {
    std::string_view g, r;
    EXPECT_EQ(t.Suffix(k.topic, "set", &g, &r), k.ok) << k.topic;
    // The group and record are looked at only after success; for a refused topic nothing is
    // expected of them.
    if (k.ok) {
      EXPECT_EQ(g, k.group);
      EXPECT_EQ(r, k.record);
    }
  }
}

TEST(MqttTopicsTest, BrokerAddressesAndPrefixes) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
  };
  // Without a port the 1883 passed in below applies. "::1" has several colons and is read as a
  // bare IPv6 host, so an IPv6 address needs brackets to carry a port. Ports run from 1 to 65535,
  // and nothing may follow the digits or the bracket.
  const std::vector<Case> cases = {
      {"localhost", true, "localhost", 1883},
      {"broker.plant:1884", true, "broker.plant", 1884},
      {"10.0.0.1:65535", true, "10.0.0.1", 65535},
      {"[::1]:1885", true, "::1", 1885},
      {"[::1]", true, "::1", 1883},
      {"::1", true, "::1", 1883},
      {"", false, "", 0},
      {":1883", false, "", 0},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:12x", false, "", 0},
      {"[::1", false, "", 0},
      {"[::1]x", false, "", 0},
  };
  for (const Case& k : cases) {
    std::string host;
    int port = 0;
    EXPECT_EQ(ParseBroker(k.text, 1883, &host, &port), k.ok) << k.text;
    if (!k.ok) continue;
    EXPECT_EQ(host, k.host) << k.text;
    EXPECT_EQ(port, k.port) << k.text;
  }
  // "kelvo/v1" passes here: the rule about layout versions belongs to Resolve, while this check
  // asks only whether the text can begin a topic.
  for (const auto& [prefix, ok] :
       std::vector<std::pair<std::string, bool>>{{"kelvo/v1", true},
                                                 {"a b/c", true},
                                                 {"", false},
                                                 {"a/#", false},
                                                 {"+", false},
                                                 {std::string("a\0b", 3), false},
                                                 {"\xff", false}}) {
    std::string error;
    EXPECT_EQ(CheckPrefix(prefix, &error), ok) << prefix;
    // An error text is there exactly when the check fails, so callers can show it without a
    // further test.
    EXPECT_EQ(error.empty(), ok);
  }
}

}  // namespace
}  // namespace mqtt
}  // namespace kelvo_tool
