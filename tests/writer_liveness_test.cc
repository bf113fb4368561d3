// Telling a dead writer from a live one when all a record says is a process
// id: ids are reused, and another user can make processes until one has a
// dead writer's id. A writer counts as alive only while the process that
// registered under that id (at its first open) runs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame/platform.h"
#include "kelvo/kelvo.h"
#include "support/child_process.h"
#include "support/owned_db.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace kelvo {
namespace {

using platform::WriterAlive;
using testsupport::Child;
using testsupport::OwnedDb;
using testsupport::TempDir;

const char kOtherUser[] = "65534";

uint32_t PidOf(const std::string& line, const std::string& word) {
  if (line.compare(0, word.size() + 1, word + " ") != 0) return 0;
  return uint32_t(std::strtoul(line.c_str() + word.size() + 1, nullptr, 10));
}

// Until process `id` has ended: its death is the kernel's to finish.
bool EndsSoon(uint32_t id) {
  for (int i = 0; i < 10000 && ::kill(pid_t(id), 0) == 0; ++i) {
    if (!WriterAlive(id)) return true;
    ::usleep(1000);
  }
  return !WriterAlive(id);
}

TEST(WriterLivenessTest, OnlyARunningProcessThatRegisteredIsAWriter) {
  ASSERT_TRUE(platform::RegisterWriter());
  EXPECT_TRUE(platform::RegisterWriter()) << "once is enough, and twice is harmless";
  EXPECT_TRUE(WriterAlive(platform::CurrentProcessId()));
  EXPECT_FALSE(WriterAlive(0));

  Child writer("section_child", {"register", "fork", "hold"});
  ASSERT_EQ(writer.ReadLine(), "registered");
  const uint32_t forked = PidOf(writer.ReadLine(), "forked");
  ASSERT_NE(forked, 0u);
  const uint32_t id = uint32_t(writer.pid());
  EXPECT_TRUE(WriterAlive(id));
  EXPECT_TRUE(WriterAlive(forked)) << "a forked child is a writer under its own id";

  // Alive, but never registered: a process of this user that opened no
  // database, and one of another user.
  Child plain("section_child", {"hold"});
  EXPECT_FALSE(WriterAlive(uint32_t(plain.pid())));
  if (::geteuid() == 0) {
    Child other("section_child", {"as", kOtherUser, "hold"});
    ASSERT_EQ(other.ReadLine(), std::string("uid ") + kOtherUser);
    EXPECT_FALSE(WriterAlive(uint32_t(other.pid())));
    EXPECT_TRUE(other.Finish());
  }
  EXPECT_TRUE(plain.Finish());

  // Dead, before its parent has reaped it (a zombie) and after.
  ASSERT_EQ(::kill(pid_t(id), SIGKILL), 0);
  EXPECT_TRUE(EndsSoon(id));
  writer.Wait();
  EXPECT_FALSE(WriterAlive(id));
  EXPECT_TRUE(EndsSoon(forked)) << "the forked child goes with its parent here";
}

// A writer killed inside a write leaves its id on the record. A process
// that takes that id afterwards, of another user or of this one, but opened
// no database, does not keep the record held: the next read and write go
// through (instead of giving 0 after the longest wait, for as long as that
// process likes).
TEST(WriterLivenessTest, ProcessThatTakesADeadWritersIdHoldsNothing) {
  TempDir dir;
  const std::string path = dir / "held.kelvo";
  const std::string name = testsupport::UniqueDatabaseName("Held");
  Child author("kelvo_child", {"build", name, "3", "save", path});
  ASSERT_EQ(author.ReadLines(2), "built 1");
  ASSERT_TRUE(author.Finish());
  OwnedDb db(Kelvo_OpenDatabase(path.c_str()));
  ASSERT_TRUE(db);
  const RecordHandle h = Kelvo_GetRecordHandle(db.get(), "item2", 0);
  ASSERT_NE(h, 0u);

  std::vector<std::string> users = {std::to_string(::geteuid())};
  if (::geteuid() == 0) users.push_back(kOtherUser);
  for (const std::string& uid : users) {
    SCOPED_TRACE("the id taken by uid " + uid);
    std::unique_ptr<Child> taker;
    for (int attempt = 0; attempt < 5 && !taker; ++attempt) {
      Child writer("torn_child", {"pause", path, std::to_string(h), "3", "3", "a5:4", "1"});
      ASSERT_EQ(writer.ReadLine(), "paused");
      const int id = writer.pid();
      writer.Kill();
      taker.reset(new Child("section_child", {"spawn-as-pid", std::to_string(id), uid, "hold"}));
      std::string line = taker->ReadLine();
      if (line == "fail") GTEST_SKIP() << "no clone3 with a chosen id here";
      if (line != "pid " + std::to_string(id)) taker.reset();  // someone else took it first
    }
    ASSERT_TRUE(taker) << "the dead writer's id was taken by others every time";
    uint32_t value = 0, size = 4;
    EXPECT_EQ(Kelvo_ReadRecord(db.get(), h, 3, &value, nullptr, &size), 1);
    const uint32_t fresh = 77;
    EXPECT_EQ(Kelvo_WriteRecord(db.get(), h, 3, &fresh, 3, 4), 1);
    size = 4;
    EXPECT_EQ(Kelvo_ReadRecord(db.get(), h, 3, &value, nullptr, &size), 1);
    EXPECT_EQ(value, fresh);
    EXPECT_TRUE(taker->Finish());
  }
}

}  // namespace
}  // namespace kelvo
