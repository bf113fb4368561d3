// Real clients nobody here wrote: Debian's prometheus scraping /metrics and
// answering a query, promtool checking the text, and Debian's chromium
// showing the page and a value another process writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support.h"

namespace kelvo {
namespace servetest {
namespace {

// Starts the server on small databases made in a temporary directory and lets outside programs
// judge what it serves. The tests follow one path: make a plant, start a Server on it, require
// ok(), then fetch pages with curl, or hand the address to Prometheus or to a browser script run
// by node. Values written by Set or by the script's run must come back through the server, which
// ties the file, the server and the client together. A test whose main tools are not installed is
// skipped, while a missing promtool only turns its check into a pass.
class ServeClients : public ::testing::Test {
 protected:
  // What `promtool check metrics` says of a scrape's text; "" when it passes
  // (or is not installed).
  std::string Promtool(const std::string& text) {
    if (!Have("promtool")) return "";
    // The counter gives each check its own file, so a second call in the same test leaves the
    // first scrape's text in place.
    const std::string file = dir_.File("metrics-" + std::to_string(++checks_) + ".txt");
    WriteFile(file, text);
    // promtool reads the metrics from its standard input, so a shell is needed for the
    // redirection.
    const Ran check = RunToEnd({"sh", "-c", "promtool check metrics < " + file}, file);
    return check.status == 0 ? "" : "status " + std::to_string(check.status) + ": " + check.out +
                                        check.err;
  }
  testsupport::TempDir dir_;
  int checks_ = 0;
};

TEST_F(ServeClients, MetricsAreTextPromtoolPassesAndTheSelectionHolds) {
  if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
  const Plant plant = MakePlant(dir_, 3);
  {
    // This plant has no schema beside its file, so the option supplies it. Fields are then
    // labelled by number, as in field="3".
    Server all(dir_, plant, {"--schema", plant.types});
    ASSERT_TRUE(all.ok()) << all.process().err();
    const std::string text = Curl(dir_, all.url("/metrics")).body;
    // The line break after 1002 is part of the match, so a longer number such as 10020 would not
    // pass.
    EXPECT_NE(text.find("kelvo_field_value{database=\"" + plant.name +
                        "\",group=\"Intake\",record=\"P-2\",field=\"3\"} 1002\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("record=\"P-2\",field=\"5\"} 2.5\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("field=\"4\""), std::string::npos) << "a text field is no gauge";
    EXPECT_EQ(text.find("field=\"1\""), std::string::npos) << "the ID is no measurement";
    EXPECT_EQ(text.find("# EOF"), std::string::npos) << "the older format has no end marker";
    // The same path serves both formats, and the Accept header picks OpenMetrics.
    const std::string om =
        Curl(dir_, all.url("/metrics"), {"-H", "Accept: application/openmetrics-text"}).body;
    // OpenMetrics names a counter's family without the _total ending that its samples carry.
    EXPECT_NE(om.find("# TYPE kelvo_serve_requests counter\n"), std::string::npos) << om;
    // The marker with its line break is six characters, so this demands that nothing follows it.
    EXPECT_EQ(om.substr(om.size() - 6), "# EOF\n");
    EXPECT_EQ(Promtool(text), "");
  }
  // With the schema beside the file: field names, and units, as labels.
  const Plant named = MakePlant(dir_, 3, true);
  {
    Server s(dir_, named);
    ASSERT_TRUE(s.ok()) << s.process().err();
    const std::string text = Curl(dir_, s.url("/metrics")).body;
    // The same sample as above now carries the schema's name in place of the number 3, and a unit
    // label besides.
    EXPECT_NE(text.find("kelvo_field_value{database=\"" + named.name +
                        "\",group=\"Intake\",record=\"P-2\",field=\"speed\",unit=\"rpm\"} 1002\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("record=\"T-1\",field=\"level\",unit=\"cm\"} 70\n"), std::string::npos)
        << text;
    EXPECT_EQ(Promtool(text), "");
  }
  // Each case runs a server of its own and gives the series expected in the scrape and the words
  // expected in the log. The plain plant has seven series: fields 3 and 5 of three pumps, and
  // field 3 of one tank. A limit of 6 is therefore passed by one, and the scrape then shows none
  // of them instead of the first six. Group and field options narrow each other, while a repeated
  // field option adds to the choice: one level and three flows make 4.
  struct Case {
    std::vector<std::string> args;
    int series;
    const char* log;
    const Plant* plant = nullptr;  // the plain one
  } cases[] = {
      {{"--metrics-groups", "Storage"}, 1, "shows 1 series"},
      {{"--metrics-fields", "3"}, 4, "shows 4 series"},
      {{"--metrics-groups", "Intake", "--metrics-fields", "5"}, 3, "shows 3 series"},
      {{"--metrics-limit", "6"}, 0, "more than --metrics-limit 6"},
      {{"--metrics-fields", "speed"}, 3, "shows 3 series", &named},  // a Tank's 3 is "level"
      {{"--metrics-fields", "level", "--metrics-fields", "flow"}, 4, "shows 4 series", &named},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    // Only the plain plant needs the option, since the named one has its schema beside the file.
    if (c.plant == nullptr) args = {"--schema", plant.types};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Server s(dir_, c.plant ? *c.plant : plant, args);
    ASSERT_TRUE(s.ok()) << s.process().err();
    EXPECT_NE(s.process().err().find(c.log), std::string::npos) << s.process().err();
    const std::string text = Curl(dir_, s.url("/metrics")).body;
    std::size_t n = 0;
    // The line break before the name and the brace after it keep the HELP and TYPE lines, which
    // hold the same name, out of the count.
    for (std::size_t at = text.find("\nkelvo_field_value{"); at != std::string::npos;
         at = text.find("\nkelvo_field_value{", at + 1)) {
      ++n;
    }
    EXPECT_EQ(n, std::size_t(c.series)) << c.args[0] << "\n" << text;
  }
}

TEST_F(ServeClients, PrometheusScrapesTheValueJustWritten) {
  if (!Have("prometheus") || !Have("curl")) GTEST_SKIP() << "prometheus or curl is not installed";
  const Plant plant = MakePlant(dir_, 3, true);
  Server server(dir_, plant);
  ASSERT_TRUE(server.ok()) << server.process().err();
  // Written before Prometheus starts, so its first scrape can already find 2999.
  ASSERT_TRUE(Set(plant, "P-1", "speed", "2999"));
  const int port = FreePort();
  const std::string config = dir_.File("prometheus.yml");
  // Prometheus scrapes once a minute by default, too slow for this wait. The timeout is set too,
  // because Prometheus refuses one longer than the interval and its default is ten seconds.
  WriteFile(config, "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: kelvo\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:" + std::to_string(server.port()) + "']\n");
  Process prometheus({"prometheus", "--config.file=" + config,
                      "--storage.tsdb.path=" + dir_.File("tsdb"),
                      "--web.listen-address=127.0.0.1:" + std::to_string(port),
                      "--log.level=warn"},
                     dir_.File("prometheus"));
  ASSERT_TRUE(prometheus.started());
  // The percent codes spell {record="P-1",field="speed"}, since braces and quotes cannot stand
  // bare in the URL.
  const std::string query = "http://127.0.0.1:" + std::to_string(port) +
                            "/api/v1/query?query=kelvo_field_value%7Brecord%3D%22P-1%22%2Cfield%3D%22speed%22%7D";
  Json got;
  const bool seen = WaitUntil([&] {
    std::this_thread::sleep_for(200ms);
    got = Curl(dir_, query).json();
    // The order of the tests matters: until Prometheus answers there may be no object to index,
    // and until it has scraped the result list is empty and has no element 0. A sample's value is
    // a pair of time and text, hence index 1 and a quoted "2999".
    return got.is_object() && got["status"] == "success" && !got["data"]["result"].empty() &&
           got["data"]["result"][0]["value"][1] == "2999";
  });
  EXPECT_TRUE(seen) << got.dump() << "\n" << prometheus.err();
  // Without a result these lookups would reach into an empty list. The check above does not end
  // the test, so Prometheus is still stopped below.
  if (seen) {
    EXPECT_EQ(got["data"]["result"][0]["metric"]["database"], plant.name);
    EXPECT_EQ(got["data"]["result"][0]["metric"]["group"], "Intake");
    EXPECT_EQ(got["data"]["result"][0]["metric"]["unit"], "rpm");
  }
  prometheus.Signal(SIGTERM);
  prometheus.Wait();
}

TEST_F(ServeClients, ChromiumShowsTheRecordsAndAValueWrittenElsewhereWithinASecond) {
  const std::string browser = KELVO_SERVE_BROWSER_DIR;
  // Opening the package's own file is the test of whether puppeteer-core is installed.
  std::ifstream puppeteer(browser + "/node_modules/puppeteer-core/package.json");
  if (!Have("node") || !puppeteer || (!Have("chromium") && !Have("/usr/bin/chromium"))) {
    GTEST_SKIP() << "node, chromium or puppeteer-core (npm ci in " << browser << ") is missing";
  }
  const Plant plant = MakePlant(dir_, 3, true);
  Server server(dir_, plant);
  ASSERT_TRUE(server.ok()) << server.process().err();
  const std::string shot = std::string(KELVO_SERVE_ARTIFACT_DIR) + "/page.png";
  const Ran ran = RunToEnd({"node", browser + "/page_check.mjs", server.url("/?group=Intake"),
                            KELVO_TOOL, plant.path, "P-2", "3", "2468", shot},
                           dir_.File("chromium"));
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  // With exceptions off, output that is not JSON gives a value that is no object, and the next
  // line fails with the output shown.
  const Json result = Json::parse(ran.out, nullptr, false);
  ASSERT_TRUE(result.is_object()) << ran.out;
  // The outer parentheses keep the macro from splitting the list at its commas.
  EXPECT_EQ(result["rows"], (Json{"P-1", "P-2", "P-3"}));
  EXPECT_EQ(result["before"], "1002");
  // The schema's names and units head the columns, and the unit follows the value.
  const std::vector<std::string> heads = result["heads"];
  EXPECT_NE(std::find(heads.begin(), heads.end(), "speed rpm"), heads.end()) << result["heads"];
  EXPECT_NE(std::find(heads.begin(), heads.end(), "flow m3/h"), heads.end()) << result["heads"];
  // Searching backwards from position 0 can only match at the start, so this is a prefix test and
  // more text may follow the unit.
  EXPECT_EQ(result["shown"].get<std::string>().rfind("2468 rpm", 0), 0u) << result["shown"];
  EXPECT_LT(result["seenMs"].get<double>(), 1000);
  EXPECT_TRUE(std::ifstream(shot).good()) << shot;
  // Without JavaScript the page is the same tables.
  const std::string html = Curl(dir_, server.url("/?group=Intake&q=p-3")).body;
  // curl runs no script, so these rows come from the server. The query p-3 finds P-3, so the
  // filter ignores case.
  EXPECT_NE(html.find("<td>P-3</td>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<td>P-1</td>"), std::string::npos) << "the filter is applied by the server";
}

}  // namespace
}  // namespace servetest
}  // namespace kelvo
