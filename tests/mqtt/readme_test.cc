// The README's "Across machines" section, run as written: a schema beside
// the file, a broker, the bridge, mosquitto_sub watching, a set by kelvo
// and one over MQTT by name, then a mirror on "another machine" (its own
// IPC and mount namespaces) with the file alone. Only the
// port, the database's name and the first machine's host name are put in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "support.h"
#include "support/unique_name.h"

namespace kelvo {
namespace mqtttest {
namespace {

// The lines of each sh block of the section, comments dropped.
std::vector<std::vector<std::string>> Blocks() {
  const std::string readme = ReadFile(std::string(KELVO_SOURCE_DIR) + "/README.md");
  const std::size_t start = readme.find("\n## Across machines\n");
  const std::size_t end = readme.find("\n## ", start + 1);
  std::istringstream section(readme.substr(start, end - start));
  std::vector<std::vector<std::string>> blocks;
  std::string line;
  bool in = false;
  while (std::getline(section, line)) {
    if (line == "```sh") {
      blocks.emplace_back();
      in = true;
    } else if (line == "```") {
      in = false;
    } else if (in) {
      line = std::regex_replace(line, std::regex("\\s+#\\s.*$"), "");
      if (!line.empty()) blocks.back().push_back(line);
    }
  }
  return blocks;
}

class ReadmeTest : public ::testing::Test {
 protected:
  // The line with the test's port, database name and paths put in.
  std::string Adapt(std::string line, int port, const std::string& name) {
    const std::string p = std::to_string(port);
    line = std::regex_replace(line, std::regex("(localhost|plant1):1883"), "127.0.0.1:" + p);
    line = std::regex_replace(line, std::regex("-p 1883"), "-p " + p);
    line = std::regex_replace(line, std::regex("/Plant/"), "/" + name + "/");
    line = std::regex_replace(
        line, std::regex("examples/plant.json plant.kelvo"),
        std::string(KELVO_SOURCE_DIR) + "/examples/plant.json plant.kelvo --name " + name);
    return line;
  }
  Process Shell(const std::string& command, const std::string& cwd, const std::string& log) {
    const std::string tools = std::filesystem::path(KELVO_TOOL).parent_path().string();
    return Process({"/bin/sh", "-c",
                    "cd " + cwd + " && PATH=" + tools + ":$PATH && export PATH && " + command},
                   dir_.File(log));
  }

  testsupport::TempDir dir_;
};

TEST_F(ReadmeTest, AcrossMachinesRunsAsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "the second machine's namespaces need root";
  const std::vector<std::vector<std::string>> blocks = Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  // A port no other test has; the broker of the README is started by its line.
  Broker probe(dir_);
  const int port = probe.port();
  probe.Kill();
  const std::string name = testsupport::UniqueDatabaseName("readme");
  const std::string root = "kelvo/v1/plant1/" + name;

  std::vector<Process> background;
  std::optional<Process> watcher;
  int n = 0;
  auto seen = [&](const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (watcher->out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  for (const std::string& written : blocks[0]) {
    SCOPED_TRACE(written);
    const std::string line = Adapt(written, port, name);
    const std::string log = "line" + std::to_string(++n);
    if (line.rfind("mosquitto_sub ", 0) == 0) {
      watcher.emplace(Shell("exec " + line, dir_.path(), log));
      ASSERT_TRUE(seen(root + "/rec/Intake/p-101 {")) << watcher->err();
      EXPECT_TRUE(seen(root + "/status {\"state\":\"online\""));
      EXPECT_TRUE(seen(root + "/schema {\"database\":\"" + name + "\""));
      // Without --types: the schema beside the file, found by itself.
      EXPECT_TRUE(seen("\"kind\":\"i32\",\"name\":\"speed\",\"unit\":\"rpm\""));
      EXPECT_TRUE(seen("\"group\":\"Intake\",\"type\":\"Pump\""));
    } else if (line.back() == '&') {
      background.push_back(Shell("exec " + line.substr(0, line.size() - 1), dir_.path(), log));
      if (line.rfind("mosquitto ", 0) == 0) {
        Client c(port);  // the broker is up once it takes a client
        for (int i = 0; i < 600 && !c.connected(); ++i) std::this_thread::sleep_for(100ms);
      } else {
        ASSERT_TRUE(background.back().WaitForErr("connected to")) << background.back().err();
      }
    } else {
      Process p = Shell(line, dir_.path(), log);
      ASSERT_EQ(p.Wait(), 0) << p.err();
    }
    if (line.rfind("kelvo set ", 0) == 0) {
      EXPECT_TRUE(seen("\"3\":1500"));
    }
    if (line.rfind("mosquitto_pub ", 0) == 0) {
      EXPECT_TRUE(seen("\"3\":1600"));
    }
  }
  ASSERT_TRUE(watcher);

  // The second machine: a copy of the file, run in namespaces of its own
  // with a /dev/shm of its own.
  const std::string station = dir_.File("station2");
  std::filesystem::create_directory(station);
  std::filesystem::copy_file(dir_.File("plant.kelvo"), station + "/plant.kelvo");
  std::string script = "mount -t tmpfs tmpfs /dev/shm";
  for (const std::string& written : blocks[1]) {
    const std::string line = Adapt(written, port, name);
    if (line.rfind("kelvo get ", 0) == 0) {
      // The mirror catches up by itself; the line is asked until it has.
      script += "\nfor i in $(seq 600); do v=$(" + line +
                "); [ \"$v\" = 1600 ] && break; "
                "sleep 0.1; done; echo \"$v\"";
    } else {
      script += "\n" + line;
      if (line.back() == '&') script += "\nbridge=$!";
    }
  }
  // The mirror stops cleanly too.
  script += "\nkill $bridge && wait $bridge";
  Process other(
      {"unshare", "--ipc", "--mount", "--propagation", "private", "/bin/sh", "-c",
       "cd " + station + " && PATH=" + std::filesystem::path(KELVO_TOOL).parent_path().string() +
           ":$PATH && " + script},
      dir_.File("station2"));
  ASSERT_EQ(other.Wait(), 0) << other.err();
  EXPECT_EQ(other.out(), "1600\n") << other.err();
}

}  // namespace
}  // namespace mqtttest
}  // namespace kelvo
