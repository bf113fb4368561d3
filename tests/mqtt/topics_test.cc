// Topic levels and addresses: the escaping other tools rely on, the parts
// of an incoming topic, broker addresses and prefixes.
#include "topics.h"

#include <gtest/gtest.h>

#include "options.h"

namespace kelvo_tool {
namespace mqtt {
namespace {

TEST(MqttTopicsTest, LevelsEscapeWhatWouldSplitOrMatchThem) {
  // Each escaped byte becomes % and two uppercase hex digits, so the two UTF-8 bytes of é give two
  // escapes. The percent sign is escaped too, or "a%2Fb" could stand for two names. The string
  // with a zero inside needs its length, or it would end at "n".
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
  // Letters are lowered but the escape's digits are not: "/" stays %2F.
  EXPECT_EQ(RecordLevel("P-101/B"), "p-101%2Fb");
  EXPECT_EQ(RecordLevel("\xc3\x89T\xc3\x89"), "%C3%89t%C3%89");  // ASCII letters only
  // The level is "#77" with its # escaped as %23.
  EXPECT_EQ(IdLevel(77), "%2377");
}

TEST(MqttTopicsTest, SuffixTakesExactlyTwoLevelsAfterItsKind) {
  const Topics t("kelvo/v1", "n/1", "Plant");
  EXPECT_EQ(t.root(), "kelvo/v1/n%2F1/Plant");
  struct Case {
    std::string topic;
    bool ok;
    std::string group, record;
  };
  // An empty group is a level like any other, hence "set//p-1" passes. One level more or fewer,
  // another kind, or a database name that merely begins with "Plant" must fail.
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
  // Without a port the default given below, 1883, applies. Ports run from 1 to 65535. An
  // unbracketed "::1" is all host, since its last colon cannot be told from a port's.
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
    // The host and port in refused rows are only fillers and are not compared.
    if (!k.ok) continue;
    EXPECT_EQ(host, k.host) << k.text;
    EXPECT_EQ(port, k.port) << k.text;
  }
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
    // The error text must be set exactly when the prefix is refused.
    EXPECT_EQ(error.empty(), ok);
  }
}

}  // namespace
}  // namespace mqtt
}  // namespace kelvo_tool
