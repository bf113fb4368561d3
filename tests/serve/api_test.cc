// The JSON interface and its refusals, through curl against a running
// `kelvo serve`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "support.h"

namespace kelvo {
namespace servetest {
namespace {

const std::string kJson = "Content-Type: application/json";

class ServeApi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
  }
  Reply Post(const Server& s, const std::string& path, const std::string& body,
             std::vector<std::string> more = {}) {
    std::vector<std::string> args{"-X", "POST", "--data-binary", body};
    if (std::find(more.begin(), more.end(), "Content-Type: text/plain") == more.end()) {
      args.insert(args.end(), {"-H", kJson});
    }
    args.insert(args.end(), more.begin(), more.end());
    return Curl(dir_, s.url(path), args);
  }
  testsupport::TempDir dir_;
};

TEST_F(ServeApi, ReadsTheSchemaGroupsAndRecordsWithKindsVersionsAndTimes) {
  const Plant plant = MakePlant(dir_);
  Server server(dir_, plant, {"--schema", plant.types});
  ASSERT_TRUE(server.ok()) << server.process().err();
  ASSERT_TRUE(Set(plant, "P-2", "3", "1234"));

  const Json schema = Curl(dir_, server.url("/api/v1/schema")).json();
  EXPECT_EQ(schema["database"], plant.name);
  EXPECT_EQ(schema["schemaFile"], plant.types);
  EXPECT_EQ(schema["records"], 4);
  ASSERT_EQ(schema["types"].size(), 2u);
  EXPECT_EQ(schema["types"][0]["fields"][4]["kind"], "f32");

  const Json groups = Curl(dir_, server.url("/api/v1/groups")).json();
  ASSERT_EQ(groups["groups"].size(), 2u);
  EXPECT_EQ(groups["groups"][1], (Json{{"name", "Storage"}, {"number", 2}, {"records", 1}}));

  const Json list = Curl(dir_, server.url("/api/v1/groups/Intake?offset=1&limit=1")).json();
  ASSERT_EQ(list["list"].size(), 1u);
  EXPECT_EQ(list["list"][0]["record"], "P-2");
  EXPECT_EQ(list["list"][0]["version"], 1);
  EXPECT_TRUE(list["list"][0]["writeTime"].is_string());

  // By name in any case, by #ID and by @HANDLE.
  for (const char* key : {"p-2", "%23102", "@0x00020001"}) {
    const Reply r = Curl(dir_, server.url(std::string("/api/v1/groups/Intake/records/") + key));
    ASSERT_EQ(r.code, 200) << key << ": " << r.body;
    const Json j = r.json();
    EXPECT_EQ(j["record"], "P-2") << key;
    EXPECT_EQ(j["fields"]["3"]["value"], 1234);
    EXPECT_EQ(j["fields"]["3"]["kind"], "i32");
    EXPECT_EQ(j["fields"]["3"]["version"], 1);
    EXPECT_EQ(j["fields"]["5"]["value"], 2.5);
    EXPECT_EQ(j["fields"]["4"]["value"], "auto");
    EXPECT_TRUE(j["fields"]["3"]["writeTime"].is_string());
  }
  // Fields keep no history yet: the path answers so.
  const Reply history = Curl(dir_, server.url("/api/v1/groups/Intake/records/P-2/fields/3/history"));
  EXPECT_EQ(history.code, 404);
  EXPECT_NE(history.body.find("has no history"), std::string::npos) << history.body;

  struct Miss {
    const char* path;
    const char* reason;
  } misses[] = {
      {"/api/v1/groups/Nowhere", "no group"},
      {"/api/v1/groups/Intake/records/P-9", "no record"},
      {"/api/v1/groups/Storage/records/P-1", "no record"},  // another group's
      {"/api/v1/groups/Intake/records/P-1/fields/99/history", "no field"},
      {"/api/v1/other", "no such path"},
      {"/nothing", "no such path"},
  };
  for (const Miss& m : misses) {
    const Reply r = Curl(dir_, server.url(m.path));
    EXPECT_EQ(r.code, 404) << m.path;
    EXPECT_NE(r.body.find(m.reason), std::string::npos) << m.path << ": " << r.body;
    EXPECT_EQ(r.json()["ok"], false) << m.path;
  }
}

TEST_F(ServeApi, WritesAllFieldsAsOneAndRefusesWhatTheRecordDoesNotTake) {
  const Plant plant = MakePlant(dir_);
  Server server(dir_, plant, {"--schema", plant.types, "--allow-set-group", "Intake"});
  ASSERT_TRUE(server.ok()) << server.process().err();
  const std::string p1 = "/api/v1/groups/Intake/records/P-1";

  const Reply ok = Post(server, p1, R"({"fields": {"3": 1500, "5": 7.25, "4": "manual"}})");
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(ok.json()["version"], 1) << "three fields, one write";
  EXPECT_EQ(Get(plant, "P-1", "3")["value"], 1500);
  EXPECT_EQ(Get(plant, "P-1", "5")["value"], 7.25);

  struct Refusal {
    std::string path, body;
    std::vector<std::string> more;
    int code;
    const char* reason;
  } refusals[] = {
      {p1, R"({"fields": {"3": 1)", {}, 400, "not JSON"},
      {p1, R"({"fields": {"33": 1}})", {}, 422, "no field \"33\""},
      {p1, R"({"fields": {"3": 1, "4": "far too long a text"}})", {}, 422, "field 4"},
      {p1, R"({"fields": {"2": "X-1"}})", {}, 422, "name is not written"},
      {p1, R"({"fields": {"3": 1}})", {"-H", "Content-Type: text/plain"}, 415, "JSON"},
      {"/api/v1/groups/Storage/records/T-1", R"({"fields": {"3": 1}})", {}, 403,
       "takes no writes here"},
      {"/api/v1/groups/Intake/records/P-9", R"({"fields": {"3": 1}})", {}, 404, "no record"},
      {"/api/v1/groups/Intake", R"({"fields": {"3": 1}})", {}, 404, "POST goes to"},
  };
  for (const Refusal& r : refusals) {
    const Reply got = Post(server, r.path, r.body, r.more);
    EXPECT_EQ(got.code, r.code) << r.body << ": " << got.body;
    EXPECT_NE(got.json().value("error", "").find(r.reason), std::string::npos)
        << r.body << ": " << got.body;
  }
  // Nothing refused changed anything.
  EXPECT_EQ(Get(plant, "P-1", "3")["value"], 1500);
  EXPECT_EQ(Get(plant, "P-1", "4")["value"], "manual");
  EXPECT_EQ(Get(plant, "T-1", "3")["value"], 70);

  // A body of 100 MB is refused by its length, and the server goes on.
  const std::string big = dir_.File("big.json");
  {
    FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string chunk(1 << 20, ' ');
    for (int i = 0; i < 100; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
  }
  const Reply huge = Post(server, p1, "@" + big);
  EXPECT_EQ(huge.code, 413) << huge.body;
  if (!kSanitized) {
    EXPECT_LT(server.process().RssKb(), 64 * 1024) << "the body was never held";
  }
  EXPECT_EQ(Post(server, p1, R"({"fields": {"3": 1501}})").code, 200);
}

// The schema beside the file, found without --schema: names and units in
// the JSON, writes by name, numbers as strings, and its bounds refused with
// the bounds in the reply.
TEST_F(ServeApi, NamesUnitsAndBoundsComeFromTheSchemaBesideTheFile) {
  const Plant plant = MakePlant(dir_, 3, true);
  Server server(dir_, plant, {"--allow-set"});
  ASSERT_TRUE(server.ok()) << server.process().err();

  const Json schema = Curl(dir_, server.url("/api/v1/schema")).json();
  EXPECT_EQ(schema["schemaFile"], plant.path + ".schema.json");
  const Json speed = schema["types"][0]["fields"][2];
  EXPECT_EQ(speed, (Json{{"id", 3}, {"name", "speed"}, {"type", 3}, {"size", 4}, {"kind", "i32"},
                         {"unit", "rpm"}, {"description", "shaft speed"}, {"min", 0},
                         {"max", 3000}}));

  const std::string p1 = "/api/v1/groups/Intake/records/P-1";
  const Json byNumber = Curl(dir_, server.url(p1)).json();
  EXPECT_EQ(byNumber["fields"]["3"]["name"], "speed");
  EXPECT_EQ(byNumber["fields"]["3"]["unit"], "rpm");
  EXPECT_EQ(byNumber["fields"]["3"]["value"], 1001);
  const Json byName = Curl(dir_, server.url(p1 + "?keys=names")).json();
  EXPECT_EQ(byName["fields"]["speed"]["value"], 1001);
  EXPECT_EQ(byName["fields"]["flow"]["unit"], "m3/h");
  EXPECT_EQ(byName["fields"]["4"]["value"], "auto") << "a field without a name keeps its number";
  EXPECT_FALSE(byName["fields"].contains("3"));

  const Reply ok = Post(server, p1, R"({"fields": {"speed": "1500", "flow": 7.5}})");
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(Get(plant, "P-1", "3")["value"], 1500);
  EXPECT_EQ(Get(plant, "P-1", "5")["value"], 7.5);

  struct Refusal {
    const char* body;
    const char* reason;
    const char* field;
    bool bounds;
  } refusals[] = {
      {R"({"fields": {"speed": 3500}})", "outside the field's range (0 to 3000)", "speed", true},
      {R"({"fields": {"3": -1, "flow": 1}})", "outside the field's range", "3", true},
      {R"({"fields": {"speed": "abc"}})", "field speed: ", "speed", false},
      {R"({"fields": {"level": 5}})", "has no field \"level\"", "level", false},  // a Tank's
  };
  for (const Refusal& r : refusals) {
    const Reply got = Post(server, p1, r.body);
    EXPECT_EQ(got.code, 422) << r.body << ": " << got.body;
    const Json j = got.json();
    EXPECT_NE(j.value("error", "").find(r.reason), std::string::npos) << r.body << ": " << got.body;
    EXPECT_EQ(j.value("field", ""), r.field) << got.body;
    EXPECT_EQ(got.body.find("\"min\":0,\"max\":3000}") != std::string::npos, r.bounds)
        << got.body;
  }
  EXPECT_EQ(Get(plant, "P-1", "3")["value"], 1500) << "nothing refused was written";
  EXPECT_EQ(Get(plant, "P-1", "5")["value"], 7.5);
  const Reply history = Curl(dir_, server.url(p1 + "/fields/speed/history"));
  EXPECT_EQ(history.code, 404);
  EXPECT_NE(history.body.find("field speed has no history"), std::string::npos) << history.body;
}

TEST_F(ServeApi, SetsAreOffUnlessAllowed) {
  const Plant plant = MakePlant(dir_);
  Server server(dir_, plant);
  ASSERT_TRUE(server.ok()) << server.process().err();
  const Reply r = Post(server, "/api/v1/groups/Intake/records/P-1", R"({"fields": {"3": 9}})");
  EXPECT_EQ(r.code, 403);
  EXPECT_NE(r.body.find("--allow-set"), std::string::npos) << r.body;
  EXPECT_EQ(Curl(dir_, server.url("/api/v1/groups/Intake/records/P-1"), {"-X", "DELETE"}).code,
            405);
}

TEST_F(ServeApi, TokensAreAskedForAndHostsOtherThanLoopbackRefused) {
  const Plant plant = MakePlant(dir_);
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string tokenFile = dir_.File("token");
  WriteFile(tokenFile, token + "\n", 0600);
  Server server(dir_, plant, {"--token-file", tokenFile, "--allow-set"});
  ASSERT_TRUE(server.ok()) << server.process().err();
  const std::string record = server.url("/api/v1/groups/Intake/records/P-1");
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, 401},
      {{"-H", "Authorization: Bearer wrong"}, 401},
      {{"-H", "Authorization: Bearer " + token + "x"}, 401},
      {{"-H", "Authorization: Basic " + token}, 401},
      {{"-H", "Authorization: Bearer " + token}, 200},
      {{"-H", "Cookie: kelvo_token=" + token}, 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Curl(dir_, record, c.args).code, c.code) << (c.args.empty() ? "" : c.args[1]);
  }
  EXPECT_EQ(Curl(dir_, server.url("/metrics")).code, 401);
  // A write needs the header: a cookie a browser sends by itself is not enough.
  EXPECT_EQ(Post(server, "/api/v1/groups/Intake/records/P-1", R"({"fields": {"3": 5}})",
                 {"-H", "Cookie: kelvo_token=" + token})
                .code,
            401);
  EXPECT_EQ(Post(server, "/api/v1/groups/Intake/records/P-1", R"({"fields": {"3": 5}})",
                 {"-H", "Authorization: Bearer " + token})
                .code,
            200);
  // The page's link stores the token in a cookie and sends the browser on.
  const Reply link = Curl(dir_, server.url("/?token=" + token), {"-i"});
  EXPECT_NE(link.body.find("Set-Cookie: kelvo_token="), std::string::npos) << link.body;
  EXPECT_NE(link.body.find("HttpOnly"), std::string::npos);

  // Without a token, loopback answers to loopback names only.
  Server open(dir_, plant);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(Curl(dir_, open.url("/api/v1/groups"), {"-H", "Host: attacker.example:80"}).code, 421);
  EXPECT_EQ(Curl(dir_, open.url("/api/v1/groups"), {"-H", "Host: localhost:1"}).code, 200);
}

TEST_F(ServeApi, OptionsThatWouldExposeTheDatabaseAreRefused) {
  const Plant plant = MakePlant(dir_);
  const std::string shared = dir_.File("shared-token"), shortToken = dir_.File("short-token");
  WriteFile(shared, "0123456789abcdef0123\n", 0644);
  WriteFile(shortToken, "secret\n", 0600);
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"--listen", "0.0.0.0:0"}, "give --token-file"},
      {{"--listen", "[::]:0"}, "give --token-file"},
      {{"--listen", "127.0.0.1"}, "is not HOST:PORT"},
      {{"--token-file", shared}, "others may read"},
      {{"--token-file", shortToken}, "at least 16"},
      {{"--token-file", dir_.File("none")}, "No such file"},
      {{"--allow-set-group", "Nowhere"}, "no group"},
      {{"--metrics-groups", "Nowhere"}, "no group"},
      {{"--metrics-fields", "speed"}, "no record type has a numeric field"},
      {{"--tls-cert", plant.types, "--tls-key", plant.types}, "do not make a TLS server"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{KELVO_TOOL, "serve", plant.path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Ran ran = RunToEnd(argv, dir_.File("refused"));
    EXPECT_EQ(ran.status, 1) << c.args[0] << ": " << ran.err;
    EXPECT_NE(ran.err.find(c.reason), std::string::npos) << c.args[0] << ": " << ran.err;
  }
  const Ran missing = RunToEnd({KELVO_TOOL, "serve", dir_.File("missing.kelvo")}, dir_.File("missing"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
}

TEST_F(ServeApi, StopsCleanlyOnSignalsWithOneSummaryLine) {
  const Plant plant = MakePlant(dir_);
  for (int signal : {SIGINT, SIGTERM}) {
    Server server(dir_, plant);
    ASSERT_TRUE(server.ok()) << server.process().err();
    EXPECT_EQ(Curl(dir_, server.url("/api/v1/groups")).code, 200);
    server.process().Signal(signal);
    EXPECT_EQ(server.process().Wait(), 0);
    const std::string err = server.process().err();
    const std::size_t at = err.find("stopped after");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("stopped", at + 1), std::string::npos) << err;
    EXPECT_NE(err.find(": 1 request,"), std::string::npos) << err;
  }
}

TEST_F(ServeApi, ServesOverTlsWithTheToken) {
  if (!Have("openssl")) GTEST_SKIP() << "openssl is not installed";
  const Plant plant = MakePlant(dir_);
  const std::string cert = dir_.File("cert.pem"), key = dir_.File("key.pem");
  const Ran made = RunToEnd({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key,
                        "-out", cert},
                       dir_.File("openssl"));
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string tokenFile = dir_.File("token");
  WriteFile(tokenFile, "fedcba9876543210fedcba9876543210\n", 0600);
  Server server(dir_, plant, {"--tls-cert", cert, "--tls-key", key, "--token-file", tokenFile},
                "https");
  ASSERT_TRUE(server.ok()) << server.process().err();
  const std::vector<std::string> trust{"--cacert", cert};
  std::vector<std::string> withToken = trust;
  withToken.insert(withToken.end(), {"-H", "Authorization: Bearer fedcba9876543210fedcba9876543210"});
  EXPECT_EQ(Curl(dir_, server.url("/api/v1/groups"), withToken).code, 200);
  EXPECT_EQ(Curl(dir_, server.url("/api/v1/groups"), trust).code, 401);
  // Plain HTTP to the TLS port gets no answer.
  EXPECT_EQ(Curl(dir_, "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/groups").code,
            0);
}

}  // namespace
}  // namespace servetest
}  // namespace kelvo
