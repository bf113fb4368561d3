// The kelvo command's live commands against the record area that this test
// process holds and writes: watch on a pipe and on a terminal, get --json's
// version and write time, and dump's values of many records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define KELVO_HAVE_JSON 1
#endif

#include "kelvo/kelvo.h"
#include "support/child_io.h"
#include "support/tool_fixture.h"

namespace {

using kelvo::testsupport::kTool;
using kelvo::testsupport::Result;

// A `kelvo watch` whose output the test reads as it comes, through a pipe
// or on a terminal of 24 rows and 120 columns.
class WatchProcess {
 public:
  WatchProcess(const std::vector<std::string>& args, bool terminal) {
    std::string slave;
    int pipeFds[2] = {-1, -1};
    if (terminal) {
      fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0) return;
      slave = ::ptsname(fd_);
      winsize size{24, 120, 0, 0};
      ::ioctl(fd_, TIOCSWINSZ, &size);
    } else if (::pipe(pipeFds) == 0) {
      fd_ = pipeFds[0];
    } else {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      if (terminal) {
        ::setsid();
        int tty = ::open(slave.c_str(), O_RDWR);
        ::ioctl(tty, TIOCSCTTY, 0);
        ::dup2(tty, 0);
        ::dup2(tty, 1);
      } else {
        ::dup2(pipeFds[1], 1);
        int none = ::open("/dev/null", O_RDONLY);
        ::dup2(none, 0);
      }
      std::vector<char*> argv{const_cast<char*>(kTool.c_str()), const_cast<char*>("watch")};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(kTool.c_str(), argv.data());
      ::_exit(127);
    }
    if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  }
  ~WatchProcess() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  bool started() const { return pid_ > 0; }
  const std::string& out() const { return out_; }

  // Reads until `text` shows up at or after `from` in the output; false
  // when the output ends first, or nothing comes for a minute (a hang).
  bool ReadUntil(const std::string& text, std::size_t from = 0) {
    while (out_.find(text, from) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  void Stop() { ::kill(pid_, SIGTERM); }
  void Send(const std::string& keys) {
    if (::write(fd_, keys.data(), keys.size()) < 0) ADD_FAILURE() << "no terminal to type on";
  }
  // The rest of the output, then the exit code (-1 for a signal).
  int Wait() {
    while (ReadSome()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool ReadSome() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    char buf[4096];
    // A terminal whose other side has closed reads as an error (EIO).
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, std::size_t(n));
    return true;
  }

  int fd_ = -1;
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string out_;
};

// Frames written off a terminal end with an empty line.
std::vector<std::string> Frames(const std::string& out) {
  std::vector<std::string> frames;
  for (std::size_t at = 0, end; at < out.size(); at = end + 2) {
    end = out.find("\n\n", at);
    if (end == std::string::npos) end = out.size();
    frames.push_back(out.substr(at, end - at));
  }
  return frames;
}

// The line of `frame` that shows the record named `name`; "" when none.
std::string RowOf(const std::string& frame, const std::string& name) {
  const std::size_t at = frame.find("  " + name + " ");
  if (at == std::string::npos) return "";
  const std::size_t start = frame.rfind('\n', at), end = frame.find('\n', at);
  const std::size_t from = start == std::string::npos ? 0 : start + 1;
  return frame.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

class ToolLiveTest : public kelvo::testsupport::ToolFixture {
 protected:
  void WriteSpeed(DBHandle db, const char* pump, int32_t speed) {
    RecordHandle h = Kelvo_GetRecordHandle(db, pump, 0);
    ASSERT_EQ(Kelvo_WriteRecord(db, h, 3, &speed, 3, sizeof speed), 1) << pump;
  }
};

TEST_F(ToolLiveTest, WatchMarksValuesWrittenByAnotherProcess) {
  std::string file = MakeDemo();
  DBHandle db = Kelvo_OpenDatabase(file.c_str());
  ASSERT_NE(db, nullptr);
  // Without writes it would not draw again for ten minutes: the second frame
  // is the write's, however slow the machine.
  WatchProcess watch({file, "--count", "2", "--interval", "600000", "--group", "Intake"}, false);
  ASSERT_TRUE(watch.started());
  ASSERT_TRUE(watch.ReadUntil("\n\n")) << watch.out();
  WriteSpeed(db, "P-102", 990);
  EXPECT_EQ(watch.Wait(), 0) << watch.out();
  Kelvo_CloseDatabase(&db);

  const std::vector<std::string> frames = Frames(watch.out());
  ASSERT_EQ(frames.size(), 2u) << watch.out();
  EXPECT_NE(RowOf(frames[0], "P-102").find("P-102     -  1=102  3=0  "), std::string::npos)
      << "never written: no age\n"
      << frames[0];
  const std::string written = RowOf(frames[1], "P-102");
  EXPECT_NE(written.find("s  1=102  3=990*  4=320"), std::string::npos) << frames[1];
  EXPECT_EQ(frames[1].find("1450*"), std::string::npos) << "unchanged values are not marked";
  EXPECT_EQ(frames[0].find("T-301"), std::string::npos) << "--group shows one group";
}

// After the first frame, a write to one record rewrites that record's line
// (and the clock's), nothing else.
TEST_F(ToolLiveTest, WatchOnATerminalRewritesOnlyTheLineOfAWrittenRecord) {
  std::string file = MakeDemo();
  DBHandle db = Kelvo_OpenDatabase(file.c_str());
  ASSERT_NE(db, nullptr);
  WatchProcess watch({file, "--interval", "600000"}, true);
  ASSERT_TRUE(watch.started());
  ASSERT_TRUE(watch.ReadUntil("T-302")) << watch.out();
  ASSERT_TRUE(watch.ReadUntil("\x1b[K", watch.out().find("T-302"))) << watch.out();
  const std::size_t drawn = watch.out().size();
  WriteSpeed(db, "P-102", 990);
  ASSERT_TRUE(watch.ReadUntil("990", drawn)) << watch.out();
  ASSERT_TRUE(watch.ReadUntil("\x1b[K", watch.out().find("990", drawn))) << watch.out();
  const std::string redraw = watch.out().substr(drawn);
  EXPECT_NE(redraw.find("\x1b[4;1H  0x00020001  P-102"), std::string::npos) << redraw;
  EXPECT_NE(redraw.find("3=\x1b[7m990\x1b[0m"), std::string::npos) << "marked\n" << redraw;
  for (const char* untouched : {"P-101", "V-111", "[Intake]", "T-302"}) {
    EXPECT_EQ(redraw.find(untouched), std::string::npos) << untouched << "\n" << redraw;
  }
  watch.Send("q");
  EXPECT_EQ(watch.Wait(), 0);
  EXPECT_NE(watch.out().find("\x1b[?1049l"), std::string::npos) << "the screen is given back";
  Kelvo_CloseDatabase(&db);
}

// --recent shows a record once it is written and leaves it out again when
// its write is older than the time asked.
TEST_F(ToolLiveTest, WatchRecentShowsOnlyRecordsWrittenLately) {
  std::string file = MakeDemo();
  DBHandle db = Kelvo_OpenDatabase(file.c_str());
  ASSERT_NE(db, nullptr);
  // Frames without writes come every 100 ms; the watch runs until the
  // written record has come and gone, however long that takes here.
  WatchProcess watch({file, "--recent", "1", "--interval", "100"}, false);
  ASSERT_TRUE(watch.started());
  ASSERT_TRUE(watch.ReadUntil("\n\n")) << watch.out();
  WriteSpeed(db, "P-102", 990);
  ASSERT_TRUE(watch.ReadUntil("1 written in the last 1 s")) << watch.out();
  ASSERT_TRUE(watch.ReadUntil("0 written in the last 1 s", watch.out().find("1 written in")))
      << watch.out();
  watch.Stop();
  watch.Wait();
  Kelvo_CloseDatabase(&db);

  const std::vector<std::string> frames = Frames(watch.out());
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames[0].find("0 written in the last 1 s"), std::string::npos) << frames[0];
  EXPECT_EQ(frames[0].find("0x000"), std::string::npos) << "nothing written yet\n" << frames[0];
  std::size_t shown = 0, gone = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const bool has = !RowOf(frames[i], "P-102").empty();
    if (has && shown == 0) {
      shown = i;
      EXPECT_NE(frames[i].find("1 written in the last 1 s"), std::string::npos) << frames[i];
      EXPECT_NE(frames[i].find("[Intake]"), std::string::npos) << frames[i];
      for (const char* other : {"P-101", "[Storage]"}) {
        EXPECT_EQ(frames[i].find(other), std::string::npos) << other << "\n" << frames[i];
      }
    }
    if (!has && shown != 0 && gone == 0) gone = i;
  }
  EXPECT_NE(shown, 0u) << "the written record appears\n" << watch.out();
  EXPECT_NE(gone, 0u) << "and goes once its write is a second old\n" << watch.out();
}

// Between frames the watch sleeps until a write or its interval: two
// seconds of frames without writes take it a small part of that in CPU time.
TEST_F(ToolLiveTest, WatchSleepsBetweenFramesWithoutWrites) {
  std::string file = MakeDemo();
  const auto start = std::chrono::steady_clock::now();
  Result r = Kelvo({"watch", file, "--count", "21", "--interval", "100"});
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Frames(r.out).size(), 21u);
  EXPECT_GE(wall, 2.0);
  EXPECT_LT(r.cpuSeconds, 0.25 * wall) << "it polls instead of sleeping";
}

std::string IsoNs(uint64_t ns) {
  std::time_t t = static_cast<std::time_t>(ns / 1000000000u);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[32], out[48];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(out, sizeof out, "%s.%09uZ", date, unsigned(ns % 1000000000u));
  return out;
}

uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

TEST_F(ToolLiveTest, GetJsonGivesTheVersionAndTheWriteTime) {
#ifdef KELVO_HAVE_JSON
  std::string file = MakeDemo();
  DBHandle db = Kelvo_OpenDatabase(file.c_str());
  ASSERT_NE(db, nullptr);
  const uint64_t before = NowNs();
  WriteSpeed(db, "P-101", 1470);
  WriteSpeed(db, "P-101", 1480);
  const uint64_t after = NowNs();

  Result written = Kelvo({"get", file, "P-101", "3", "--json"});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  nlohmann::json j = nlohmann::json::parse(written.out);
  EXPECT_EQ(j["value"], 1480);
  EXPECT_EQ(j["version"], 2);
  const uint64_t ns = j["writeTimeNs"];
  // A coarse clock's time: within a second of the writes, whatever the tick.
  EXPECT_GE(ns + 1000000000u, before);
  EXPECT_LE(ns, after + 1000000000u);
  EXPECT_EQ(j["writeTime"], IsoNs(ns));

  nlohmann::json never = nlohmann::json::parse(Kelvo({"get", file, "P-102", "3", "--json"}).out);
  EXPECT_EQ(never["version"], 0);
  EXPECT_TRUE(never["writeTime"].is_null());
  EXPECT_EQ(never["writeTimeNs"], 0);
  Kelvo_CloseDatabase(&db);
#else
  GTEST_SKIP() << "no nlohmann-json";
#endif
}

// A group of 600 records of two types whose field 3 differs in size, in
// several windows of dump's batch reads, after live writes to each: every
// value dump shows is the one a single read gives.
TEST_F(ToolLiveTest, DumpShowsTheLiveValueOfEveryFieldOfManyRecords) {
#ifdef KELVO_HAVE_JSON
  const std::string file = dir_ + "/many.kelvo";
  {
    DBHandle b = Kelvo_CreateDatabase(UniqueName("Many").c_str());
    for (const char* type : {"Wide", "Narrow"}) Kelvo_CreateField(b, type, 2, 2, 16);
    Kelvo_CreateField(b, "Wide", 3, 3, 4);
    Kelvo_CreateField(b, "Wide", 4, 9, 12);
    Kelvo_CreateField(b, "Narrow", 3, 4, 2);
    Kelvo_CreateField(b, "Narrow", 5, 9, 8);
    for (int i = 0; i < 603; ++i) {
      RecordHandle h =
          Kelvo_CreateRecord(b, i % 3 == 2 ? "Narrow" : "Wide", i < 600 ? "Many" : "Few");
      const std::string name = "R-" + std::to_string(i);
      ASSERT_EQ(Kelvo_WriteRecord(b, h, 2, name.c_str(), 2, uint32_t(name.size() + 1)), 1);
    }
    ASSERT_EQ(Kelvo_SaveDatabase(b, file.c_str()), 1);
    Kelvo_CloseDatabase(&b);
  }
  DBHandle db = Kelvo_OpenDatabase(file.c_str());
  ASSERT_NE(db, nullptr);
  std::vector<RecordHandle> handles;
  for (uint32_t g = 1; g <= 2; ++g) {
    for (uint32_t r = 1; Kelvo_GetRecordType(db, (r << 16) | g) != 0; ++r) {
      handles.push_back((r << 16) | g);
    }
  }
  ASSERT_EQ(handles.size(), 603u);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    const uint32_t value = uint32_t(i * 2654435761u);
    const bool narrow = Kelvo_GetRecordType(db, handles[i]) == 2;
    ASSERT_EQ(Kelvo_WriteRecord(db, handles[i], 3, &value, narrow ? 4 : 3, narrow ? 2 : 4), 1);
    const uint64_t wide = uint64_t(value) * 31;
    ASSERT_EQ(Kelvo_WriteRecord(db, handles[i], narrow ? 5 : 4, &wide, 9, 8), 1);
  }

  Result dump = Kelvo({"dump", file, "--json"});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  nlohmann::json j = nlohmann::json::parse(dump.out);
  ASSERT_EQ(j["values"], "live");
  std::size_t fields = 0;
  for (const nlohmann::json& group : j["groups"]) {
    for (const nlohmann::json& record : group["records"]) {
      const RecordHandle h =
          RecordHandle(std::stoul(record["handle"].get<std::string>(), nullptr, 16));
      for (const nlohmann::json& field : record["fields"]) {
        const uint32_t id = field["id"];
        uint32_t size = 0;
        Kelvo_ReadRecord(db, h, id, nullptr, nullptr, &size);
        std::vector<uint8_t> bytes(size);
        ASSERT_EQ(Kelvo_ReadRecord(db, h, id, bytes.data(), nullptr, &size), 1);
        EXPECT_EQ(field["hex"], kelvo::testsupport::HexOf(bytes)) << record["handle"] << " field " << id;
        ++fields;
      }
    }
  }
  EXPECT_EQ(fields, 603u * 3);
  Kelvo_CloseDatabase(&db);
#else
  GTEST_SKIP() << "no nlohmann-json";
#endif
}

}  // namespace
