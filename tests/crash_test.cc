// Processes that die at the worst moment: a saver killed anywhere in a save
// over an existing database (replaced by rename, or rewritten in place), and
// a holder of a loaded database killed while
// its record area is in use. The dying process is always a real child
// (stress_child), killed with SIGKILL, so nothing of it runs after the kill.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelvo/kelvo.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace {

namespace fs = std::filesystem;

using kelvo::testsupport::StressChild;
using kelvo::testsupport::ReadWholeFile;
using kelvo::testsupport::TempDir;
using kelvo::testsupport::UniqueDatabaseName;


uint32_t LoadU32(const std::string& bytes, std::size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

const std::size_t kStampAt = 33;  // the only header bytes two saves may differ in
const uint32_t kMarkerField = 3;

// Saves a grid through a helper process; 1 when the save succeeded.
int SaveGrid(const std::string& path, const std::string& name, uint32_t records, uint32_t fields,
             uint32_t gen) {
  StressChild child(
      {"save", path, name, std::to_string(records), std::to_string(fields), std::to_string(gen)});
  std::string line = child.ReadLine();
  child.Finish();
  return line == "saved 1" ? 1 : 0;
}

uint32_t ReadU32Field(DBHandle db, const char* record, uint32_t field) {
  uint32_t value = 0, size = 4;
  if (Kelvo_ReadRecord(db, Kelvo_GetRecordHandle(db, record, 0), field, &value, nullptr, &size) !=
      1) {
    return 0xDEADBEEF;
  }
  return value;
}

// ---- A saver killed at a random moment ----------------------------------------

// The grid files of one database name differ only in their time stamp and
// marker, so one reference file gives the exact bytes of every marker.
class GridReference {
 public:
  bool Make(const TempDir& dir, const std::string& name, uint32_t records, uint32_t fields) {
    if (SaveGrid(dir / "ref-a", name, records, fields, 0x11111111) != 1 ||
        SaveGrid(dir / "ref-b", name, records, fields, 0x22222222) != 1) {
      return false;
    }
    bytes_ = ReadWholeFile(dir / "ref-a");
    std::string other = ReadWholeFile(dir / "ref-b");
    if (other.size() != bytes_.size()) return false;
    std::vector<std::size_t> differ;
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
      if ((i < kStampAt || i >= kStampAt + 4) && bytes_[i] != other[i]) differ.push_back(i);
    }
    if (differ.size() != 4 || differ[3] != differ[0] + 3) return false;
    marker_ = differ[0];
    fs::remove(dir / "ref-a");
    fs::remove(dir / "ref-b");
    return true;
  }

  // Whether `file` is the complete grid saved with `marker`.
  bool Matches(const std::string& file, uint32_t marker) const {
    if (file.size() != bytes_.size() || LoadU32(file, marker_) != marker) return false;
    return file.compare(0, kStampAt, bytes_, 0, kStampAt) == 0 &&
           file.compare(kStampAt + 4, marker_ - kStampAt - 4, bytes_, kStampAt + 4,
                        marker_ - kStampAt - 4) == 0 &&
           file.compare(marker_ + 4, std::string::npos, bytes_, marker_ + 4, std::string::npos) ==
               0;
  }

 private:
  std::string bytes_;
  std::size_t marker_ = 0;
};

// A kill lands somewhere in the save cycle; each window covers a part of it,
// measured in units of the child's own first save. With `inPlace` the file
// has a second link, so that every save rewrites it in place.
struct KillWindow {
  const char* name;
  double from, to;
  bool inPlace;
};

void PrintTo(const KillWindow& w, std::ostream* os) { *os << w.name; }

class SaverKilledTest : public ::testing::TestWithParam<KillWindow> {};

TEST_P(SaverKilledTest, FileIsTheOldOrTheNewDatabaseComplete) {
  // About 1.7 MB: a save takes tens of milliseconds, fsync included.
  const uint32_t kRecords = 24000, kFields = 6, kIterations = 25;
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string name = UniqueDatabaseName("crash-");
  std::string path = dir / "grid.kelvo";
  GridReference reference;
  ASSERT_TRUE(reference.Make(dir, name, kRecords, kFields));
  ASSERT_EQ(SaveGrid(path, name, kRecords, kFields, 1), 1);
  if (GetParam().inPlace) {
    ASSERT_EQ(::link(path.c_str(), (dir / "grid.link").c_str()), 0);
  }

  std::mt19937 random(uint32_t(::getpid()) * 2654435761u ^ uint32_t(GetParam().from * 1000));
  uint32_t previous = 1;
  int interrupted = 0;
  for (uint32_t iteration = 0; iteration < kIterations; ++iteration) {
    uint32_t gen = (iteration + 1) * 1000000;
    StressChild saver({"saveloop", path, name, std::to_string(kRecords), std::to_string(kFields),
                       std::to_string(gen)});
    ASSERT_TRUE(saver.started());
    // Kills start after the child's first save, whose duration sets the
    // scale of the delay; the saves after it follow back to back.
    std::string ready = saver.ReadLine();
    ASSERT_EQ(ready.compare(0, 6, "ready "), 0) << ready;
    double saveMicros = std::stod(ready.substr(6));
    std::uniform_real_distribution<double> delay(GetParam().from * saveMicros,
                                                 GetParam().to * saveMicros);
    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(delay(random))));
    saver.Kill();

    // The last announced save may or may not have finished; the one before
    // it has.
    uint32_t announced = gen;
    for (std::string line = saver.ReadLine(); line != "<eof>"; line = saver.ReadLine()) {
      ASSERT_EQ(line.compare(0, 7, "saving "), 0) << line;
      announced = uint32_t(std::stoul(line.substr(7)));
    }
    // The open puts back what a save killed in the middle of a rewrite in
    // place had begun, and removes what it left beside the file.
    DBHandle db = Kelvo_OpenDatabase(path.c_str());
    std::string file = ReadWholeFile(path);
    bool isNew = reference.Matches(file, announced);
    bool isOld = announced > gen && reference.Matches(file, announced - 1);
    ASSERT_TRUE(isNew || isOld) << "iteration " << iteration << ": " << file.size()
                                << " bytes, not the grid saved as " << announced << " or "
                                << announced - 1 << " (previously " << previous << ")";
    if (isOld) ++interrupted;
    previous = isNew ? announced : announced - 1;

    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u) << "a saved database is read-only";
    ASSERT_NE(db, nullptr) << "iteration " << iteration;
    EXPECT_EQ(ReadU32Field(db, "c0", kMarkerField), previous);
    EXPECT_EQ(Kelvo_GetRecordCount(db), kRecords);
    EXPECT_EQ(Kelvo_CloseDatabase(&db), 1);
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_NE(entry.path().filename().string()[0], '.')
          << entry.path() << " left by a killed save, after an open";
    }
    if (GetParam().inPlace) {
      EXPECT_EQ(ReadWholeFile(dir / "grid.link"), file) << "both names show one file";
    }
  }
  std::printf("%d of %u kills interrupted a save\n", interrupted, kIterations);
}

INSTANTIATE_TEST_SUITE_P(Windows, SaverKilledTest,
                         ::testing::Values(KillWindow{"first_quarter", 0.0, 0.25, false},
                                           KillWindow{"second_quarter", 0.25, 0.5, false},
                                           KillWindow{"third_quarter", 0.5, 0.75, false},
                                           KillWindow{"last_quarter_and_next", 0.75, 1.25, false},
                                           KillWindow{"in_place_first_half", 0.0, 0.5, true},
                                           KillWindow{"in_place_second_half_and_next", 0.5,
                                                      1.25, true}),
                         [](const ::testing::TestParamInfo<KillWindow>& info) {
                           return std::string(info.param.name);
                         });

// ---- A holder killed while others use its record area ----------------------------

enum class Survivor { kNone, kThisProcess, kOtherChild };

struct HolderCase {
  const char* name;
  Survivor survivor;
  bool killsItself;  // raises SIGKILL after its write instead of being killed
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class HolderKilledTest : public ::testing::TestWithParam<HolderCase> {};

TEST_P(HolderKilledTest, AreaIsGoneOnceTheLastHolderClosed) {
  const uint32_t kFileValue = 4242, kWritten = 777;
  TempDir dir;
  std::string path = dir / "held.kelvo";
  std::string name = UniqueDatabaseName("crash-");
  ASSERT_EQ(SaveGrid(path, name, 50, 2, kFileValue), 1);
  ASSERT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 0);

  std::vector<std::string> commands = {"open", path, "write", "0", "3", std::to_string(kWritten)};
  commands.push_back(GetParam().killsItself ? "kill-self" : "hold");
  StressChild holder(commands);
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.ReadLine(), "opened");
  ASSERT_EQ(holder.ReadLine(), "ok");

  DBHandle mine = nullptr;
  std::unique_ptr<StressChild> other;
  if (GetParam().survivor == Survivor::kThisProcess) {
    mine = Kelvo_OpenDatabase(path.c_str());
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(ReadU32Field(mine, "c0", kMarkerField), kWritten) << "one area for both";
  } else if (GetParam().survivor == Survivor::kOtherChild) {
    other.reset(new StressChild({"open", path, "read", "0", "3", "hold"}));
    ASSERT_EQ(other->ReadLine(), "opened");
    EXPECT_EQ(other->ReadLine(), std::to_string(kWritten)) << "one area for both";
  }

  if (GetParam().killsItself) {
    int status = holder.Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  } else {
    holder.Kill();
  }

  if (mine != nullptr) {
    EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 1);
    EXPECT_EQ(ReadU32Field(mine, "c0", kMarkerField), kWritten)
        << "the survivor keeps the area, and what was written into it";
    EXPECT_EQ(Kelvo_CloseDatabase(&mine), 1);
  } else if (other != nullptr) {
    EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 1);
    EXPECT_TRUE(other->Finish());
  }
  EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 0) << "the area outlived its last holder";

  DBHandle again = Kelvo_OpenDatabase(path.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ReadU32Field(again, "c0", kMarkerField), kFileValue)
      << "a fresh open reads the file, not a stale area";
  EXPECT_EQ(Kelvo_CloseDatabase(&again), 1);
  EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HolderKilledTest,
    ::testing::Values(HolderCase{"alone", Survivor::kNone, false},
                      HolderCase{"alone_killing_itself", Survivor::kNone, true},
                      HolderCase{"beside_this_process", Survivor::kThisProcess, false},
                      HolderCase{"beside_another_child", Survivor::kOtherChild, false}),
    [](const ::testing::TestParamInfo<HolderCase>& info) { return std::string(info.param.name); });

// ---- An opener killed while it fills the record area --------------------------

// The value stress_child gives field `field` of grid record k (k > 0).
uint32_t GridValue(uint32_t k, uint32_t field) { return k * 2654435761u ^ (field * 40503u); }

TEST(OpenerKilledTest, NextOpenReadsTheFileNotAHalfFilledArea) {
  // About 3 MB of group table, so that filling the area takes milliseconds.
  const uint32_t kRecords = 30000, kFields = 20, kIterations = 30, kMarker = 99;
  TempDir dir;
  std::string path = dir / "opened.kelvo";
  ASSERT_EQ(SaveGrid(path, UniqueDatabaseName("crash-"), kRecords, kFields, kMarker), 1);
  const uint32_t lastField = kMarkerField + kFields - 1;

  std::mt19937 random(uint32_t(::getpid()));
  std::uniform_int_distribution<int> delay(0, 8000);
  for (uint32_t iteration = 0; iteration < kIterations; ++iteration) {
    StressChild opener({"openloop", path, std::to_string(kRecords), "0"});
    ASSERT_EQ(opener.ReadLine(), "ready");
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    opener.Kill();

    ASSERT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 0) << "iteration " << iteration;
    DBHandle db = Kelvo_OpenDatabase(path.c_str());
    ASSERT_NE(db, nullptr) << "iteration " << iteration;
    EXPECT_EQ(ReadU32Field(db, "c0", kMarkerField), kMarker);
    uint32_t wrong = 0;
    for (uint32_t k = 1; k < kRecords; ++k) {
      std::string record = "c" + std::to_string(k);
      if (ReadU32Field(db, record.c_str(), lastField) != GridValue(k, lastField)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "iteration " << iteration << ": records not as in the file";
    EXPECT_EQ(Kelvo_CloseDatabase(&db), 1);
  }
}

}  // namespace
