// Failures from outside: every file operation of a save or a copy made to
// fail in turn, a process whose file size limit cuts a save short, and every
// exported function given bad arguments or bad files. In each case the call
// must fail with 0 and leave files, databases and the module as they were.
//
//   Fault injection: saving           SaveFaultTest
//   Fault injection: copying          CopyFaultTest
//   File size limit                   FileSizeLimitTest (a stress_child process)
//   Bad arguments                     BadInputTest, the table in BadCalls()
//   Bad files                         BadFileTest, the table in BadFiles()
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/handle.h"
#include "frame/module.h"
#include "frame/platform.h"
#include "kelvo/containers.h"
#include "kelvo/kelvo.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "support/unique_name.h"

namespace {

namespace fs = std::filesystem;
namespace fault = kelvo::platform::fault;

using kelvo::testsupport::ReadWholeFile;
using kelvo::testsupport::TempDir;
using kelvo::testsupport::UniqueDatabaseName;


// The stream is a temporary, so it is flushed and closed at the semicolon: whoever opens the path
// next sees all the bytes. Truncation matters because one path is written again and again with
// contents of different lengths, and no tail of a longer one may remain.
void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Describes the name itself and not what a link points to, because lstat does not follow links.
// The value holds the type bits as well as the permissions. It is 0 when there is nothing at the
// path, and then S_ISLNK is false too.
mode_t Mode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : mode_t(0);
}

// A symbolic link counts as existing even when its target is gone, since lstat looks at the link
// alone.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The codes are handed to CreateField and repeated with each WriteRecord. The case "wrong type" in
// BadCalls() relies on kValueType + 1 being 4, a code that another field has but field 3 does not.
const uint32_t kIdType = 1, kNameType = 2, kValueType = 3, kBlobType = 4, kClassType = 5;
const uint32_t kBlobSize = 200;

// Records c0 .. c<n-1> in groups of 500, field 3 = marker + k; a 200-byte
// blob makes a few thousand records span several of the save's writes.
DBHandle BuildCells(const std::string& name, uint32_t records, uint32_t marker) {
  DBHandle db = Kelvo_CreateDatabase(name.c_str());
  if (db == nullptr) return nullptr;
  // Id 5 is left out between 4 and 6: BadCalls() uses it as a field that lies within the range of
  // ids but does not exist. Field 2 is 16 bytes wide, which holds the longest name used here,
  // "c11999" with its zero byte, in 7.
  Kelvo_CreateField(db, "Cell", 1, kIdType, 4);
  Kelvo_CreateField(db, "Cell", 2, kNameType, 16);
  Kelvo_CreateField(db, "Cell", 3, kValueType, 4);
  Kelvo_CreateField(db, "Cell", 4, kBlobType, kBlobSize);
  Kelvo_CreateField(db, "Cell", 6, kClassType, 12);
  std::string blob(kBlobSize, 'b');
  for (uint32_t k = 0; k < records; ++k) {
    // Record 499 is the last of g0 and record 500 the first of g1. So 12000 records fill g0 to
    // g23, while the 40 records of the bad-input tests are all in g0, which the sizes computed in
    // BadCalls() depend on.
    std::string group = "g" + std::to_string(k / 500);
    RecordHandle h = Kelvo_CreateRecord(db, "Cell", group.c_str());
    std::string recordName = "c" + std::to_string(k);
    // Ids start at 1 because an id of 0 in a lookup means that none is given. Record c1 therefore
    // has id 2, the pair that the lookup cases use.
    uint32_t id = k + 1, value = marker + k;
    // This gives two class names, the longer one taking 5 bytes with its zero. That is where the 2
    // * 5 of the EnumRecordClass case comes from.
    const char* cls = k % 2 ? "odd" : "even";
    Kelvo_WriteRecord(db, h, 1, &id, kIdType, 4);
    Kelvo_WriteRecord(db, h, 2, recordName.c_str(), kNameType, uint32_t(recordName.size() + 1));
    Kelvo_WriteRecord(db, h, 3, &value, kValueType, 4);
    Kelvo_WriteRecord(db, h, 4, blob.data(), kBlobType, kBlobSize);
    Kelvo_WriteRecord(db, h, 6, cls, kClassType, uint32_t(std::strlen(cls) + 1));
  }
  // Both entries are written however few records there are, so g1 has information even when no
  // record is in it. The cases "id taken" and "name taken" clash with the first entry, and the
  // EnumGroupName size counts two names.
  Kelvo_WriteGroupInfo(db, 1, "g0", "first", 10);
  Kelvo_WriteGroupInfo(db, 2, "g1", "second", 20);
  return db;
}

// An unknown name gives handle 0, which ReadRecord refuses, so a missing record and a failed read
// both end in 0xDEADBEEF. No marker used in these tests comes near that value. The size goes in as
// the capacity of the buffer, here the 4 bytes of the value.
uint32_t ReadValue(DBHandle db, const char* record) {
  uint32_t value = 0, size = 4;
  if (Kelvo_ReadRecord(db, Kelvo_GetRecordHandle(db, record, 0), 3, &value, nullptr, &size) != 1) {
    return 0xDEADBEEF;
  }
  return value;
}

// The marker of the file at `path`, read through a fresh open; 0xDEADBEEF
// when it does not open.
uint32_t MarkerOf(const std::string& path, uint32_t* pRecords = nullptr) {
  DBHandle db = Kelvo_OpenDatabase(path.c_str());
  if (db == nullptr) return 0xDEADBEEF;
  // Field 3 of c0 is marker + 0, so a single read tells which build a file came from. When the
  // open fails, *pRecords is not touched, which is why callers set it to 0 first.
  uint32_t marker = ReadValue(db, "c0");
  if (pRecords) *pRecords = Kelvo_GetRecordCount(db);
  Kelvo_CloseDatabase(&db);
  return marker;
}

// What a file looks like to someone who relies on it.
struct FileState {
  bool exists = false;
  mode_t mode = 0;
  std::string bytes;
  std::string linkTarget;

  // The mode has to be known before the link is read, because this form of read_symlink throws on
  // anything but a symbolic link. For a link, mode and linkTarget describe the link itself. A
  // missing file keeps mode 0 and empty strings, so two missing files compare equal.
  static FileState Of(const std::string& path) {
    FileState s;
    s.exists = Exists(path);
    s.mode = Mode(path);
    if (S_ISLNK(s.mode)) s.linkTarget = fs::read_symlink(path).string();
    if (s.exists) s.bytes = ReadWholeFile(path);
    return s;
  }
  // The inode is not part of the comparison: a file replaced by another one with the same mode,
  // bytes and link target counts as unchanged.
  bool operator==(const FileState& o) const {
    return exists == o.exists && mode == o.mode && bytes == o.bytes && linkTarget == o.linkTarget;
  }
};

// The module's last save, which only a successful save may change; the
// tests set it to values no save could produce and put it back afterwards.
class LastSaveGuard {
 public:
  // Copies both values before a test overwrites them, so the guard has to be constructed before
  // the first SetSentinel(). The destructor puts them back on an early return from a failed ASSERT
  // as well.
  LastSaveGuard()
      : time_(kelvo::Module().m_lastSaveTime), path_(kelvo::Module().m_strLastSavePath) {}
  ~LastSaveGuard() {
    kelvo::Module().m_lastSaveTime = time_;
    kelvo::Module().m_strLastSavePath = path_;
  }
  // Called before each call that is made to fail. If the two fields were left as an earlier
  // successful save set them, a failed save that stored the same time and path again would go
  // unnoticed.
  static void SetSentinel() {
    kelvo::Module().m_lastSaveTime = kSentinelTime;
    kelvo::Module().m_strLastSavePath = kSentinelPath;
  }
  static bool IsSentinel() {
    return kelvo::Module().m_lastSaveTime == kSentinelTime &&
           kelvo::Module().m_strLastSavePath == kSentinelPath;
  }

 private:
  static constexpr uint32_t kSentinelTime = 12345;
  static constexpr const char* kSentinelPath = "no save has this path";
  uint32_t time_;
  std::string path_;
};

// Disarms the fault seam however a test ends.
struct FaultSeamGuard {
  // A failed ASSERT returns from the test at once, possibly with a fault still armed, which would
  // then hit a file operation of a later test. The argument 0 means that no operation fails.
  ~FaultSeamGuard() { fault::FailOperation(0); }
};

// ---- Fault injection: saving ----------------------------------------------------

// kHardLink: the file has a second name, so the save rewrites it in place.
enum class Target { kExistingFile, kNoFile, kSymbolicLink, kHardLink };

// The name is used twice, as the suffix of the test's name and by PrintTo in messages. GoogleTest
// wants the suffixes within one suite to differ and to consist of letters, digits and underscores.
struct TargetCase {
  const char* name;
  Target target;
  uint32_t records;  // of the new database: 12000 take several writes, 10 one
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TargetCase. Without it a parameter is printed as raw bytes, pointer value included.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class SaveFaultTest : public ::testing::TestWithParam<TargetCase> {};

// The test first counts the operations of a save that succeeds, then repeats the save with
// operation 1, 2 and so on up to that count made to fail, comparing the target with its state
// before. A last save shows that the count was complete and that the database can still be saved
// after all those failures.
TEST_P(SaveFaultTest, EveryFailedOperationLeavesThePreviousFileAndLastSave) {
  const uint32_t kOldMarker = 1000, kNewMarker = 2000, kOldRecords = 30;
  const uint32_t kNewRecords = GetParam().records;
  LastSaveGuard lastSave;
  FaultSeamGuard seam;
  TempDir dir, scratch;
  std::string name = UniqueDatabaseName("rel-");
  std::string path = dir / "db.kelvo";
  if (GetParam().target != Target::kNoFile) {
    DBHandle old = BuildCells(name, kOldRecords, kOldMarker);
    // With a symbolic link the old content is saved under the link's target and the link is made
    // afterwards, so the saves under test meet a link that already leads to a file.
    std::string real = GetParam().target == Target::kSymbolicLink ? dir / "real.kelvo" : path;
    ASSERT_EQ(Kelvo_SaveDatabase(old, real.c_str()), 1);
    Kelvo_CloseDatabase(&old);
    if (GetParam().target == Target::kSymbolicLink) {
      // The link text is relative, so it is resolved from the directory that holds the link and
      // not from the working directory of the test.
      ASSERT_EQ(::symlink("real.kelvo", path.c_str()), 0);
    }
  }
  const bool inPlace = GetParam().target == Target::kHardLink;
  if (inPlace) {
    // The second name raises the link count to 2. Renaming a new file over one name would leave
    // the other with the old content, which is what makes a rewrite in place necessary.
    ASSERT_EQ(::link(path.c_str(), (dir / "second.kelvo").c_str()), 0);
  }
  std::string real = GetParam().target == Target::kSymbolicLink ? dir / "real.kelvo" : path;
  DBHandle next = BuildCells(name, kNewRecords, kNewMarker);
  ASSERT_NE(next, nullptr);

  // A clean save elsewhere tells how many operations a save of `next` makes.
  if (inPlace) {
    // The counted save has to meet the same situation as the real one. In place, the old content
    // is first copied aside, so the number of operations depends on its size too: the scratch file
    // gets the same 30 records and a second name.
    DBHandle old = BuildCells(name, kOldRecords, kOldMarker);
    ASSERT_EQ(Kelvo_SaveDatabase(old, (scratch / "count.kelvo").c_str()), 1);
    Kelvo_CloseDatabase(&old);
    ASSERT_EQ(::link((scratch / "count.kelvo").c_str(), (scratch / "link").c_str()), 0);
  }
  // Arming restarts the count, so OperationCount() below covers this one save and not the saves
  // that prepared the files.
  fault::FailOperation(0);
  ASSERT_EQ(Kelvo_SaveDatabase(next, (scratch / "count.kelvo").c_str()), 1);
  const int operations = fault::OperationCount();
  // The lower bounds keep the loop from passing without testing anything: with a count of 0 it
  // would not run at all. 12000 records carry 2.4 million bytes of blobs and need more than one
  // write, so they must reach 6 where 10 records must reach 5.
  ASSERT_GE(operations, kNewRecords > 1000 ? 6 : 5) << "a save writes, then commits in steps";
  RecordProperty("operations", operations);

  // Both states are taken because a symbolic link and its target can be damaged separately, for
  // instance by a rename that replaces the link. For the other targets the two paths are the same.
  // With no file, both record its absence, and the loop then checks that none appears.
  const FileState link = FileState::Of(path), file = FileState::Of(real);
  const std::set<std::string> entries = dir.Entries();
  for (int n = 1; n <= operations; ++n) {
    LastSaveGuard::SetSentinel();
    fault::FailOperation(n);
    int result = Kelvo_SaveDatabase(next, path.c_str());
    // Disarmed before anything is checked, so that the files read and opened by the checks below
    // cannot meet the fault.
    fault::FailOperation(0);
    EXPECT_EQ(result, 0) << "operation " << n << " of " << operations << " failed";
    EXPECT_TRUE(LastSaveGuard::IsSentinel())
        << "operation " << n << ": a failed save was remembered";
    // Covers temporary files and copies of the old content: a failed save has to remove what it
    // created. For a target that did not exist it also shows that no partial file was left under
    // its name.
    EXPECT_EQ(dir.Entries(), entries)
        << "operation " << n << ": something was left beside the file";
    EXPECT_TRUE(FileState::Of(path) == link || (inPlace && n == operations)) << "operation " << n;
    if (inPlace && n == operations) {
      // Only making the removal of the old content's copy durable failed:
      // the new content is complete in place.
      EXPECT_EQ(MarkerOf(path), kNewMarker);
      continue;
    }
    EXPECT_TRUE(FileState::Of(real) == file) << "operation " << n << ": the previous file changed";
    if (file.exists) {
      // Comparing the bytes would be enough to show that nothing changed; opening the file shows
      // in addition that the old database is still usable through this path, by way of the link if
      // there is one.
      uint32_t records = 0;
      EXPECT_EQ(MarkerOf(path, &records), kOldMarker) << "operation " << n;
      EXPECT_EQ(records, kOldRecords);
    }
  }

  // One beyond the last operation nothing fails: the same save goes through.
  // (In place, the last failure left the new content, whose copy now takes
  // more operations than the old one's did.)
  LastSaveGuard::SetSentinel();
  // With operations + 1 armed, this save also checks the count: if it made one operation more than
  // the counted save did, that one would fail and the result would be 0. The loop would then have
  // missed an operation.
  fault::FailOperation(inPlace ? 0 : operations + 1);
  EXPECT_EQ(Kelvo_SaveDatabase(next, path.c_str()), 1);
  fault::FailOperation(0);
  EXPECT_EQ(kelvo::Module().m_strLastSavePath, path);
  // The first argument 0 asks for the time stamp stored in the file. The module must remember that
  // same stamp, not a time taken at another moment of the save.
  EXPECT_EQ(kelvo::Module().m_lastSaveTime, Kelvo_GetLastDBSaveTime(0, path.c_str()));
  uint32_t records = 0;
  EXPECT_EQ(MarkerOf(path, &records), kNewMarker);
  EXPECT_EQ(records, kNewRecords);
  EXPECT_EQ(S_ISLNK(Mode(path)), GetParam().target == Target::kSymbolicLink)
      << "a link stays a link";
  Kelvo_CloseDatabase(&next);
}

// The two cases with 10 records differ from their counterparts in the number of writes alone. With
// a single write, the first write is the last as well, so its failure comes right before the
// commit steps instead of in the middle of the data.
INSTANTIATE_TEST_SUITE_P(
    Targets, SaveFaultTest,
    ::testing::Values(TargetCase{"existing_file", Target::kExistingFile, 12000},
                      TargetCase{"existing_file_one_write", Target::kExistingFile, 10},
                      TargetCase{"no_file", Target::kNoFile, 12000},
                      TargetCase{"symbolic_link", Target::kSymbolicLink, 12000},
                      TargetCase{"hard_link_in_place", Target::kHardLink, 12000},
                      TargetCase{"hard_link_in_place_one_write", Target::kHardLink, 10}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

// ---- Fault injection: copying ---------------------------------------------------

// With a parameter of true the destination has a second name, so that the
// copy rewrites it in place.
class CopyFaultTest : public ::testing::TestWithParam<bool> {};

// Works like the test for saving, with Kelvo_CreateDBFileFromMapping as the call under test. The
// source carries marker 3000 and the old destination 4000, so MarkerOf tells at every step which
// content the destination has.
TEST_P(CopyFaultTest, EveryFailedOperationLeavesTheDestinationAsItWas) {
  const bool inPlace = GetParam();
  FaultSeamGuard seam;
  LastSaveGuard lastSave;
  TempDir dir, scratch;
  std::string name = UniqueDatabaseName("rel-");
  std::string source = dir / "source.kelvo", dest = dir / "dest.kelvo";
  DBHandle build = BuildCells(name, 12000, 3000);
  ASSERT_EQ(Kelvo_SaveDatabase(build, source.c_str()), 1);
  Kelvo_CloseDatabase(&build);
  // Built under a name of its own, because the name of the source is the one under which its file
  // is advertised below.
  DBHandle old = BuildCells(UniqueDatabaseName("rel-"), 20, 4000);
  ASSERT_EQ(Kelvo_SaveDatabase(old, dest.c_str()), 1);
  if (inPlace) {
    ASSERT_EQ(Kelvo_SaveDatabase(old, (scratch / "count.kelvo").c_str()), 1);
    ASSERT_EQ(::link(dest.c_str(), (dir / "dest.link").c_str()), 0);
    // As in the test for saving, the scratch destination repeats the real one: the same 20 records
    // and a second name, so that the counted copy moves as much old content aside as the copies in
    // the loop.
    ASSERT_EQ(::link((scratch / "count.kelvo").c_str(), (scratch / "link").c_str()), 0);
  }
  Kelvo_CloseDatabase(&old);

  // The copy needs the source's records loaded somewhere and advertised.
  DBHandle loaded = Kelvo_OpenDatabase(source.c_str());
  ASSERT_NE(loaded, nullptr);
  // The stamp is read back from the saved file, so what is advertised agrees with the file that
  // was opened.
  uint32_t stamp = Kelvo_GetLastDBSaveTime(0, source.c_str());
  ASSERT_EQ(Kelvo_CreateDBFileMappingInfo(name.c_str(), stamp, source.c_str()), 1);

  fault::FailOperation(0);
  // For the copy by rename the scratch destination does not exist yet, while the real one does.
  // The count has to be the same in both situations, which the last copy, with operations + 1
  // armed, confirms.
  ASSERT_EQ(Kelvo_CreateDBFileFromMapping(name.c_str(), (scratch / "count.kelvo").c_str()), 1);
  const int operations = fault::OperationCount();
  ASSERT_GE(operations, 5) << "a multi-megabyte copy writes more than once, then commits";
  RecordProperty("operations", operations);

  const FileState before = FileState::Of(dest);
  const std::set<std::string> entries = dir.Entries();
  for (int n = 1; n <= operations; ++n) {
    fault::FailOperation(n);
    int result = Kelvo_CreateDBFileFromMapping(name.c_str(), dest.c_str());
    fault::FailOperation(0);
    EXPECT_EQ(result, 0) << "operation " << n << " of " << operations << " failed";
    EXPECT_EQ(dir.Entries(), entries)
        << "operation " << n << ": something was left beside the file";
    // This is the last round of the loop, so the continue skips no further operation, just the two
    // checks for the old content, which no longer apply once the new content is in place.
    if (inPlace && n == operations) {
      // Only making the removal of the old content's copy durable failed.
      EXPECT_EQ(MarkerOf(dest), 3000u);
      continue;
    }
    EXPECT_TRUE(FileState::Of(dest) == before) << "operation " << n << ": the destination changed";
    EXPECT_EQ(MarkerOf(dest), 4000u) << "operation " << n;
  }

  // In place the fault is off, since the destination now holds the 12000 records of the source
  // instead of 20. Setting them aside takes more writes, so operations + 1 would fall inside the
  // copy.
  fault::FailOperation(inPlace ? 0 : operations + 1);
  EXPECT_EQ(Kelvo_CreateDBFileFromMapping(name.c_str(), dest.c_str()), 1);
  fault::FailOperation(0);
  EXPECT_EQ(ReadWholeFile(dest), ReadWholeFile(source));
  // The mask 0222 covers the write bits of owner, group and others, so none of the three may be
  // set.
  EXPECT_EQ(Mode(dest) & 0222, 0u) << "a copy is read-only";
  if (inPlace) {
    // The other name shows the new bytes only if the file itself was rewritten. A rename over dest
    // would have left the old 20 records under dest.link.
    EXPECT_EQ(ReadWholeFile(dir / "dest.link"), ReadWholeFile(source));
  }
  // Closed last, because the copies above depend on the source's records being loaded. The result
  // 1 shows that the failed copies did not disturb the loaded database.
  EXPECT_EQ(Kelvo_CloseDatabase(&loaded), 1);
}

INSTANTIATE_TEST_SUITE_P(Destinations, CopyFaultTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "rewritten_in_place" : "by_rename");
                         });

// ---- File size limit ------------------------------------------------------------

// A stress_child process: argv commands in, one line per result out.
class StressChild : public kelvo::testsupport::Child {
 public:
  // The arguments are the commands for the program. Its answers are read with ReadLine() in the
  // order of the commands, so a test has to ask for them in that order.
  explicit StressChild(std::vector<std::string> args) : Child("stress_child", std::move(args)) {}
};

enum class Writing { kSave, kCopy };

struct LimitCase {
  const char* name;
  Writing writing;
  uint32_t limitBytes;
  bool fits;  // the control: the same call with room enough
  bool inPlace;  // the file has a second name: it is rewritten in place
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class FileSizeLimitTest : public ::testing::TestWithParam<LimitCase> {};

// The limit applies to the child process alone. This process prepares the files without a limit,
// lets the child save or copy over the target, and then checks the target with its own calls.
TEST_P(FileSizeLimitTest, WriteCutShortLeavesTheFileAsItWas) {
  const LimitCase& c = GetParam();
  TempDir dir;
  std::string path = dir / "target.kelvo";
  // 20 records of a little over 200 bytes each stay far below the small limit of 262144 bytes, so
  // the old content fits in either case and only the new content can exceed it.
  DBHandle old = BuildCells(UniqueDatabaseName("rel-"), 20, 5000);
  ASSERT_EQ(Kelvo_SaveDatabase(old, path.c_str()), 1);
  Kelvo_CloseDatabase(&old);
  if (c.inPlace) {
    ASSERT_EQ(::link(path.c_str(), (dir / "second.kelvo").c_str()), 0);
  }
  const FileState before = FileState::Of(path);
  // Taken before source.kelvo exists in the copy cases, which is why that name is added to the
  // expected entries at the end.
  const std::set<std::string> entries = dir.Entries();
  std::string limit = std::to_string(c.limitBytes);

  std::string source = dir / "source.kelvo";
  DBHandle loaded = nullptr;
  // The limit has to be the first command, so that it is in force when the child starts to write.
  std::vector<std::string> commands = {"limit-fsize", limit};
  std::string name = UniqueDatabaseName("rel-");
  if (c.writing == Writing::kSave) {
    // About 1.5 MB: far beyond the small limit.
    commands.insert(commands.end(), {"build", name, "20000", "4", "7", "save-built", path});
  } else {
    // 6000 records hold 1.2 million bytes of blobs, more than four times the small limit and well
    // within the 64 MiB of the control. The source is built here because the limited child could
    // not write it.
    DBHandle build = BuildCells(name, 6000, 6000);
    ASSERT_EQ(Kelvo_SaveDatabase(build, source.c_str()), 1);
    Kelvo_CloseDatabase(&build);
    // Stays open until the child has finished: the child finds the source through what this
    // process advertises and needs the records to be loaded here.
    loaded = Kelvo_OpenDatabase(source.c_str());
    ASSERT_NE(loaded, nullptr);
    uint32_t stamp = Kelvo_GetLastDBSaveTime(0, source.c_str());
    ASSERT_EQ(Kelvo_CreateDBFileMappingInfo(name.c_str(), stamp, source.c_str()), 1);
    commands.insert(commands.end(), {"copy", name, path});
  }
  StressChild child(commands);
  ASSERT_EQ(child.ReadLine(), "limited");
  if (c.writing == Writing::kSave) {
    ASSERT_EQ(child.ReadLine(), "built");
    std::string line = child.ReadLine();
    if (c.fits) {
      // Only the first 7 characters are compared, because the rest of the line differs from run to
      // run. For an empty or shorter line, compare() gives a nonzero value instead of throwing,
      // and the line is then shown in the message.
      EXPECT_EQ(line.compare(0, 7, "save 1 "), 0) << line;
    } else {
      EXPECT_EQ(line, "save 0 0 -") << "a failed save is not the last save";
    }
  } else {
    EXPECT_EQ(child.ReadLine(), c.fits ? "copy 1" : "copy 0");
  }
  // Going beyond a file size limit raises SIGXFSZ, which ends a process by default. WIFEXITED
  // would then be false, so this check tells a call that returned 0 from a child that was killed.
  // Waiting first also means that nobody is writing when the directory is examined.
  int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child survives the limit";

  std::set<std::string> expectedEntries = entries;
  if (c.writing == Writing::kCopy) expectedEntries.insert("source.kelvo");
  EXPECT_EQ(dir.Entries(), expectedEntries) << "something was left beside the file";
  if (c.fits) {
    EXPECT_EQ(MarkerOf(path), c.writing == Writing::kSave ? 7u : 6000u);
  } else {
    EXPECT_TRUE(FileState::Of(path) == before) << "the previous file changed";
    EXPECT_EQ(MarkerOf(path), 5000u);
  }
  if (loaded != nullptr) Kelvo_CloseDatabase(&loaded);
}

// Each case over the limit has a control that differs in the limit alone, 64 << 20 being 67108864
// bytes. When the control succeeds, a failure of the small case comes from the limit and not from
// the way the child is called.
INSTANTIATE_TEST_SUITE_P(
    Limits, FileSizeLimitTest,
    ::testing::Values(
        LimitCase{"save_over_limit", Writing::kSave, 256 * 1024, false, false},
        LimitCase{"save_within_limit", Writing::kSave, 64 << 20, true, false},
        LimitCase{"copy_over_limit", Writing::kCopy, 256 * 1024, false, false},
        LimitCase{"copy_within_limit", Writing::kCopy, 64 << 20, true, false},
        LimitCase{"save_over_limit_in_place", Writing::kSave, 256 * 1024, false, true},
        LimitCase{"save_within_limit_in_place", Writing::kSave, 64 << 20, true, true},
        LimitCase{"copy_over_limit_in_place", Writing::kCopy, 256 * 1024, false, true},
        LimitCase{"copy_within_limit_in_place", Writing::kCopy, 64 << 20, true, true}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// ---- Bad arguments ---------------------------------------------------------------

// Buffers handed to the library with guard bytes on both sides: the library
// may write inside the size it is told, never beside it.
class GuardedBuffers {
 public:
  // For a size of 4 the block has 132 bytes: 64 of guard, 4 usable, 64 of guard. For 0 the pointer
  // already stands on the rear guard, so a write of even one byte can be noticed. Earlier pointers
  // stay valid when blocks_ grows, since moving an inner vector keeps its storage; cases that take
  // two buffers for one call need that.
  char* Get(uint32_t size) {
    blocks_.emplace_back(size + 2 * kGuard, char(kFill));
    sizes_.push_back(size);
    return &blocks_.back()[kGuard];
  }
  // The usable bytes are skipped, because a refused call may have written there. Both sides of the
  // comparison are converted to char, so it does not matter whether char is signed.
  bool Intact() const {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      const std::vector<char>& b = blocks_[i];
      for (std::size_t j = 0; j < b.size(); ++j) {
        bool guard = j < kGuard || j >= kGuard + sizes_[i];
        if (guard && b[j] != char(kFill)) return false;
      }
    }
    return true;
  }

 private:
  static const std::size_t kGuard = 64;
  static const int kFill = 0xC5;
  std::vector<std::vector<char>> blocks_;
  std::vector<uint32_t> sizes_;
};

// What the calls work on: a build-mode database and a loaded one of the
// same content, with the names and handles the cases need.
struct Env {
  // The names below are fixed by SetUp() for the whole test. dest and missing must not come into
  // being: a refused call that created either would show up in the directory listing of the next
  // snapshot.
  DBHandle build = nullptr;
  DBHandle loaded = nullptr;
  std::string dir, path, missing, dest, name;
  GuardedBuffers buffers;
  RecordHandle valid = 0;  // c1, in both databases
};

// The lengths stand for the longest name accepted, the first one refused, and one far beyond any
// small buffer. They live at namespace scope, so the lambdas below can use them without capturing
// anything.
const std::string kName32(32, 'n'), kName33(33, 'n'), kName10k(10000, 'n');

using Call = std::function<int64_t(Env&, DBHandle)>;

// The result is an int64_t so that ints, 32-bit handles and the comparison of a pointer with null
// all fit without losing a nonzero value. The rule is the same for every case: 0 means refused.
struct BadCall {
  std::string what;
  Call call;
  bool onBuild, onLoaded;  // run once per database it names; neither: once, db null
};

// Only builds the table; nothing runs until BadInputTest goes through it. A case should be wrong
// in one respect and right in all others, otherwise it no longer shows which check refused it. The
// four helpers choose the database or databases a case is run with.
std::vector<BadCall> BadCalls() {
  std::vector<BadCall> calls;
  auto both = [&](std::string what, Call call) { calls.push_back({what, call, true, true}); };
  auto build = [&](std::string what, Call call) { calls.push_back({what, call, true, false}); };
  auto loaded = [&](std::string what, Call call) { calls.push_back({what, call, false, true}); };
  auto none = [&](std::string what, Call call) { calls.push_back({what, call, false, false}); };

  // Database life.
  none("CreateDatabase(null)",
       [](Env&, DBHandle) { return int64_t(Kelvo_CreateDatabase(nullptr) != nullptr); });
  none("CreateDatabase(33 characters)",
       [](Env&, DBHandle) { return int64_t(Kelvo_CreateDatabase(kName33.c_str()) != nullptr); });
  none("CreateDatabase(10000 characters)",
       [](Env&, DBHandle) { return int64_t(Kelvo_CreateDatabase(kName10k.c_str()) != nullptr); });
  none("OpenDatabase(null)",
       [](Env&, DBHandle) { return int64_t(Kelvo_OpenDatabase(nullptr) != nullptr); });
  none("OpenDatabase(\"\")",
       [](Env&, DBHandle) { return int64_t(Kelvo_OpenDatabase("") != nullptr); });
  none("OpenDatabase(missing)",
       [](Env& e, DBHandle) { return int64_t(Kelvo_OpenDatabase(e.missing.c_str()) != nullptr); });
  none("OpenDatabase(directory)",
       [](Env& e, DBHandle) { return int64_t(Kelvo_OpenDatabase(e.dir.c_str()) != nullptr); });
  none("OpenDatabase(10000-character path)",
       [](Env&, DBHandle) { return int64_t(Kelvo_OpenDatabase(kName10k.c_str()) != nullptr); });
  none("SaveDatabase(null db)",
       [](Env& e, DBHandle) { return int64_t(Kelvo_SaveDatabase(nullptr, e.dest.c_str())); });
  both("SaveDatabase(null path)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_SaveDatabase(db, nullptr)); });
  both("SaveDatabase(\"\")", [](Env&, DBHandle db) { return int64_t(Kelvo_SaveDatabase(db, "")); });
  both("SaveDatabase(into a missing directory)", [](Env& e, DBHandle db) {
    return int64_t(Kelvo_SaveDatabase(db, (e.missing + "/x.kelvo").c_str()));
  });
  both("SaveDatabase(over a directory)",
       [](Env& e, DBHandle db) { return int64_t(Kelvo_SaveDatabase(db, e.dir.c_str())); });
  both("SaveDatabase(10000-character path)", [](Env& e, DBHandle db) {
    return int64_t(Kelvo_SaveDatabase(db, (e.dir + "/" + kName10k).c_str()));
  });
  loaded("SaveDatabase(loaded database)",
         [](Env& e, DBHandle db) { return int64_t(Kelvo_SaveDatabase(db, e.dest.c_str())); });
  loaded("SaveDatabase(loaded database over its own file)",
         [](Env& e, DBHandle db) { return int64_t(Kelvo_SaveDatabase(db, e.path.c_str())); });
  none("CloseDatabase(null)", [](Env&, DBHandle) { return int64_t(Kelvo_CloseDatabase(nullptr)); });
  none("CloseDatabase(never returned)", [](Env&, DBHandle) {
    int local = 0;
    // None of the three is a handle that was ever given out: a tiny number, the address of a local
    // variable and all bits set. Closing must find that out without looking at the memory behind
    // the value. Since the table wants 0 for a refusal, a result other than 0 or a changed
    // variable is reported as 1.
    DBHandle values[] = {reinterpret_cast<DBHandle>(uintptr_t(1)),
                         reinterpret_cast<DBHandle>(&local),
                         reinterpret_cast<DBHandle>(~uintptr_t(0))};
    for (DBHandle v : values) {
      DBHandle copy = v;
      if (Kelvo_CloseDatabase(&copy) != 0 || copy != v) return int64_t(1);
    }
    return int64_t(0);
  });

  // Schema and records.
  none("CreateField(null db)",
       [](Env&, DBHandle) { return int64_t(Kelvo_CreateField(nullptr, "Cell", 9, 1, 4)); });
  build("CreateField(null type)",
        [](Env&, DBHandle db) { return int64_t(Kelvo_CreateField(db, nullptr, 9, 1, 4)); });
  build("CreateField(33-character type)",
        [](Env&, DBHandle db) { return int64_t(Kelvo_CreateField(db, kName33.c_str(), 1, 1, 4)); });
  build("CreateField(10000-character type)", [](Env&, DBHandle db) {
    return int64_t(Kelvo_CreateField(db, kName10k.c_str(), 1, 1, 4));
  });
  build("CreateField(id 0 of an existing type)",
        [](Env&, DBHandle db) { return int64_t(Kelvo_CreateField(db, "Cell", 0, 1, 4)); });
  // 65536 is the first id that does not fit in 16 bits; cut to 16 bits it would become 0. The type
  // is a new one, so that a type added before the id is refused would be a change that the
  // snapshot can show.
  build("CreateField(id 65536, new type)",
        [](Env&, DBHandle db) { return int64_t(Kelvo_CreateField(db, "Fresh", 0x10000, 1, 4)); });
  build("CreateField(id 2^32-1, new type)", [](Env&, DBHandle db) {
    return int64_t(Kelvo_CreateField(db, "Fresh", 0xFFFFFFFF, 1, 4));
  });
  loaded("CreateField(loaded)",
         [](Env&, DBHandle db) { return int64_t(Kelvo_CreateField(db, "Cell", 9, 1, 4)); });
  none("CreateRecord(null db)",
       [](Env&, DBHandle) { return int64_t(Kelvo_CreateRecord(nullptr, "Cell", "g0")); });
  build("CreateRecord(null type)",
        [](Env&, DBHandle db) { return int64_t(Kelvo_CreateRecord(db, nullptr, "g0")); });
  build("CreateRecord(null group)",
        [](Env&, DBHandle db) { return int64_t(Kelvo_CreateRecord(db, "Cell", nullptr)); });
  build("CreateRecord(unknown type)",
        [](Env&, DBHandle db) { return int64_t(Kelvo_CreateRecord(db, "Nothing", "g0")); });
  build("CreateRecord(33-character type)",
        [](Env&, DBHandle db) { return int64_t(Kelvo_CreateRecord(db, kName33.c_str(), "g0")); });
  build("CreateRecord(33-character group)",
        [](Env&, DBHandle db) { return int64_t(Kelvo_CreateRecord(db, "Cell", kName33.c_str())); });
  build("CreateRecord(10000-character group)", [](Env&, DBHandle db) {
    return int64_t(Kelvo_CreateRecord(db, "Cell", kName10k.c_str()));
  });
  loaded("CreateRecord(loaded)",
         [](Env&, DBHandle db) { return int64_t(Kelvo_CreateRecord(db, "Cell", "g0")); });

  const RecordHandle kBadHandles[] = {0,          0x00000001, 0x00010000,
                                      0x000103E7, 0xFFFF0001, 0xFFFFFFFF};
  // None of these values may lead to one of the 40 records. The lambdas capture h by value,
  // because they run long after this loop has ended.
  for (RecordHandle h : kBadHandles) {
    char hex[16];
    // %08X gives 8 digits here and the zero byte makes 9, so the text fits in the 16 bytes.
    std::snprintf(hex, sizeof hex, "%08X", h);
    both(std::string("WriteRecord(handle ") + hex + ")", [h](Env&, DBHandle db) {
      uint32_t v = 1;
      return int64_t(Kelvo_WriteRecord(db, h, 3, &v, kValueType, 4));
    });
    both(std::string("ReadRecord(handle ") + hex + ")", [h](Env& e, DBHandle db) {
      uint32_t size = 4;
      return int64_t(Kelvo_ReadRecord(db, h, 3, e.buffers.Get(4), nullptr, &size));
    });
  }
  // BuildCells defines the ids 1, 2, 3, 4 and 6. So 5 falls into the gap, 99 lies beyond the last
  // one, and the two large ids would become 0 and 65535 if they were cut to 16 bits.
  const uint32_t kBadFields[] = {0, 5, 99, 0x10000, 0xFFFFFFFF};
  for (uint32_t f : kBadFields) {
    both("WriteRecord(field " + std::to_string(f) + ")", [f](Env& e, DBHandle db) {
      uint32_t v = 1;
      return int64_t(Kelvo_WriteRecord(db, e.valid, f, &v, kValueType, 4));
    });
    both("ReadRecord(field " + std::to_string(f) + ")", [f](Env& e, DBHandle db) {
      uint32_t size = 4;
      return int64_t(Kelvo_ReadRecord(db, e.valid, f, e.buffers.Get(4), nullptr, &size));
    });
  }
  none("WriteRecord(null db)", [](Env& e, DBHandle) {
    uint32_t v = 1;
    return int64_t(Kelvo_WriteRecord(nullptr, e.valid, 3, &v, kValueType, 4));
  });
  both("WriteRecord(null data, length 4)", [](Env& e, DBHandle db) {
    return int64_t(Kelvo_WriteRecord(db, e.valid, 3, nullptr, kValueType, 4));
  });
  both("WriteRecord(wrong type)", [](Env& e, DBHandle db) {
    uint32_t v = 1;
    return int64_t(Kelvo_WriteRecord(db, e.valid, 3, &v, kValueType + 1, 4));
  });
  // One byte more than the 4 of field 3. The variable has 8 bytes, so even a call that read all 5
  // would stay inside it.
  both("WriteRecord(length beyond the field)", [](Env& e, DBHandle db) {
    uint64_t v = 1;
    return int64_t(Kelvo_WriteRecord(db, e.valid, 3, &v, kValueType, 5));
  });
  both("WriteRecord(length 2^32-1)", [](Env& e, DBHandle db) {
    uint64_t v = 1;
    return int64_t(Kelvo_WriteRecord(db, e.valid, 3, &v, kValueType, 0xFFFFFFFF));
  });
  // The length 10001 counts the zero byte, so the source really has that many bytes and the length
  // is wrong just for the 16-byte field.
  both("WriteRecord(name of 10000 characters)", [](Env& e, DBHandle db) {
    return int64_t(Kelvo_WriteRecord(db, e.valid, 2, kName10k.c_str(), kNameType, 10001));
  });
  none("ReadRecord(null db)", [](Env& e, DBHandle) {
    uint32_t size = 4;
    return int64_t(Kelvo_ReadRecord(nullptr, e.valid, 3, e.buffers.Get(4), nullptr, &size));
  });
  both("ReadRecord(null buffer)", [](Env& e, DBHandle db) {
    uint32_t size = 4, type = 0;
    return int64_t(Kelvo_ReadRecord(db, e.valid, 3, nullptr, &type, &size));
  });
  both("ReadRecord(null size)", [](Env& e, DBHandle db) {
    uint32_t type = 0;
    return int64_t(Kelvo_ReadRecord(db, e.valid, 3, e.buffers.Get(4), &type, nullptr));
  });
  // The buffer is as short as the size says: storing the 4-byte value would put its last byte on
  // the guard. Field 4 with capacity 0 does the same for a 200-byte value.
  both("ReadRecord(capacity one short)", [](Env& e, DBHandle db) {
    uint32_t size = 3;
    return int64_t(Kelvo_ReadRecord(db, e.valid, 3, e.buffers.Get(3), nullptr, &size));
  });
  both("ReadRecord(capacity 0)", [](Env& e, DBHandle db) {
    uint32_t size = 0;
    return int64_t(Kelvo_ReadRecord(db, e.valid, 4, e.buffers.Get(0), nullptr, &size));
  });

  // Lookup.
  none("GetRecordHandle(null db)",
       [](Env&, DBHandle) { return int64_t(Kelvo_GetRecordHandle(nullptr, "c1", 2)); });
  both("GetRecordHandle(no name, no id)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_GetRecordHandle(db, nullptr, 0)); });
  both("GetRecordHandle(\"\")",
       [](Env&, DBHandle db) { return int64_t(Kelvo_GetRecordHandle(db, "", 0)); });
  both("GetRecordHandle(33 characters)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_GetRecordHandle(db, kName33.c_str(), 0)); });
  both("GetRecordHandle(10000 characters)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_GetRecordHandle(db, kName10k.c_str(), 0)); });
  both("GetRecordHandle(unknown id 2^32-1)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_GetRecordHandle(db, nullptr, 0xFFFFFFFF)); });
  none("GetRecordCount(null db)",
       [](Env&, DBHandle) { return int64_t(Kelvo_GetRecordCount(nullptr)); });
  none("GetRecordID(null db)",
       [](Env&, DBHandle) { return int64_t(Kelvo_GetRecordID(nullptr, "c1")); });
  both("GetRecordID(null name)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_GetRecordID(db, nullptr)); });
  both("GetRecordID(33 characters)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_GetRecordID(db, kName33.c_str())); });
  both("GetRecordID(10000 characters)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_GetRecordID(db, kName10k.c_str())); });
  none("GetRecordName(null db)", [](Env& e, DBHandle) {
    return int64_t(Kelvo_GetRecordName(nullptr, 2, e.buffers.Get(33), 33));
  });
  both("GetRecordName(null buffer)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_GetRecordName(db, 2, nullptr, 33)); });
  both("GetRecordName(size 0)", [](Env& e, DBHandle db) {
    return int64_t(Kelvo_GetRecordName(db, 2, e.buffers.Get(0), 0));
  });
  // Id 2 belongs to "c1", which takes 3 bytes with its zero. A size of 2 has room for the
  // characters but not for the zero.
  both("GetRecordName(one short of the zero)", [](Env& e, DBHandle db) {
    return int64_t(Kelvo_GetRecordName(db, 2, e.buffers.Get(2), 2));
  });
  both("GetRecordName(unknown id)", [](Env& e, DBHandle db) {
    return int64_t(Kelvo_GetRecordName(db, 0xFFFFFFFF, e.buffers.Get(33), 33));
  });

  // Group information.
  none("WriteGroupInfo(null db)",
       [](Env&, DBHandle) { return int64_t(Kelvo_WriteGroupInfo(nullptr, 9, "n", "t", 0)); });
  // Id 9 and the name "n" are both free in the group information, so a refusal in these cases can
  // come only from the argument that the label names.
  build("WriteGroupInfo(null name)",
        [](Env&, DBHandle db) { return int64_t(Kelvo_WriteGroupInfo(db, 9, nullptr, "t", 0)); });
  build("WriteGroupInfo(null text)",
        [](Env&, DBHandle db) { return int64_t(Kelvo_WriteGroupInfo(db, 9, "n", nullptr, 0)); });
  build("WriteGroupInfo(33-character name)", [](Env&, DBHandle db) {
    return int64_t(Kelvo_WriteGroupInfo(db, 9, kName33.c_str(), "t", 0));
  });
  build("WriteGroupInfo(33-character text)", [](Env&, DBHandle db) {
    return int64_t(Kelvo_WriteGroupInfo(db, 9, "n", kName33.c_str(), 0));
  });
  build("WriteGroupInfo(10000-character name)", [](Env&, DBHandle db) {
    return int64_t(Kelvo_WriteGroupInfo(db, 9, kName10k.c_str(), "t", 0));
  });
  build("WriteGroupInfo(id taken)",
        [](Env&, DBHandle db) { return int64_t(Kelvo_WriteGroupInfo(db, 1, "other", "t", 0)); });
  build("WriteGroupInfo(name taken)",
        [](Env&, DBHandle db) { return int64_t(Kelvo_WriteGroupInfo(db, 9, "g0", "t", 0)); });
  loaded("WriteGroupInfo(loaded)",
         [](Env&, DBHandle db) { return int64_t(Kelvo_WriteGroupInfo(db, 9, "n", "t", 0)); });
  none("ReadGroupInfo(null db)", [](Env& e, DBHandle) {
    int32_t id = 1, data = 0;
    return int64_t(
        Kelvo_ReadGroupInfo(nullptr, &id, e.buffers.Get(33), 33, e.buffers.Get(33), 33, &data));
  });
  both("ReadGroupInfo(null id)", [](Env& e, DBHandle db) {
    int32_t data = 0;
    return int64_t(
        Kelvo_ReadGroupInfo(db, nullptr, e.buffers.Get(33), 33, e.buffers.Get(33), 33, &data));
  });
  both("ReadGroupInfo(null name)", [](Env& e, DBHandle db) {
    int32_t id = 1, data = 0;
    return int64_t(Kelvo_ReadGroupInfo(db, &id, nullptr, 33, e.buffers.Get(33), 33, &data));
  });
  both("ReadGroupInfo(null text)", [](Env& e, DBHandle db) {
    int32_t id = 1, data = 0;
    return int64_t(Kelvo_ReadGroupInfo(db, &id, e.buffers.Get(33), 33, nullptr, 33, &data));
  });
  both("ReadGroupInfo(null data)", [](Env& e, DBHandle db) {
    int32_t id = 1;
    return int64_t(
        Kelvo_ReadGroupInfo(db, &id, e.buffers.Get(33), 33, e.buffers.Get(33), 33, nullptr));
  });
  // Both the id and the name serve as search keys, so both must be unknown here. The name buffer
  // is input and output at once, which is why the text is written into a guarded buffer.
  both("ReadGroupInfo(nothing matches)", [](Env& e, DBHandle db) {
    int32_t id = 999, data = 0;
    char* name = e.buffers.Get(33);
    std::strcpy(name, "no such group");
    return int64_t(Kelvo_ReadGroupInfo(db, &id, name, 33, e.buffers.Get(33), 33, &data));
  });
  both("ReadGroupInfo(10000-character name)", [](Env& e, DBHandle db) {
    int32_t id = 999, data = 0;
    char* name = e.buffers.Get(10001);
    // The whole string with its zero byte is in the buffer, but the size passed on is still 33:
    // within the size told there is no zero byte, so the name must not be taken as a terminated
    // string.
    std::memcpy(name, kName10k.c_str(), 10001);
    return int64_t(Kelvo_ReadGroupInfo(db, &id, name, 33, e.buffers.Get(33), 33, &data));
  });
  none("GetGroupCount(null db)",
       [](Env&, DBHandle) { return int64_t(Kelvo_GetGroupCount(nullptr)); });
  // Group information was written to this database, and still the answer in build mode is 0. The
  // same holds for the count of the records of a group further down.
  build("GetGroupCount(build mode)",
        [](Env&, DBHandle db) { return int64_t(Kelvo_GetGroupCount(db)); });
  none("GetGroupID(null db)",
       [](Env&, DBHandle) { return int64_t(Kelvo_GetGroupID(nullptr, "g1")); });
  both("GetGroupID(null name)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_GetGroupID(db, nullptr)); });
  both("GetGroupID(33 characters)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_GetGroupID(db, kName33.c_str())); });
  both("GetGroupID(10000 characters)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_GetGroupID(db, kName10k.c_str())); });
  both("GetGroupID(unknown)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_GetGroupID(db, "no such group")); });
  none("GetGroupName(null db)", [](Env& e, DBHandle) {
    return int64_t(Kelvo_GetGroupName(nullptr, 1, e.buffers.Get(33), 33));
  });
  both("GetGroupName(null buffer)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_GetGroupName(db, 1, nullptr, 33)); });
  both("GetGroupName(unknown id)", [](Env& e, DBHandle db) {
    return int64_t(Kelvo_GetGroupName(db, 999, e.buffers.Get(33), 33));
  });

  // Enumeration protocol: null pointers, and buffers of 0 bytes or one short.
  using Enum = int (*)(DBHandle, char*, uint32_t, uint32_t*, uint32_t*);
  struct Named {
    const char* name;
    Enum fn;
    uint32_t needed;  // bytes for the loaded database's items
  };
  // The sizes follow from BuildCells with 40 records. Record names take 40 items of 33 bytes,
  // which is 1320; the classes "odd" and "even" take two items as wide as the longer one, 10; the
  // two group names take 66. Changing the record count or the names there means changing these.
  const Named kEnums[] = {{"EnumRecordName", Kelvo_EnumRecordName, 40 * 33},
                          {"EnumRecordClass", Kelvo_EnumRecordClass, 2 * 5},
                          {"EnumGroupName", Kelvo_EnumGroupName, 2 * 33}};
  for (const Named& en : kEnums) {
    Enum fn = en.fn;
    uint32_t needed = en.needed;
    std::string n = en.name;
    none(n + "(null db)", [fn](Env& e, DBHandle) {
      uint32_t c = 0, w = 0;
      return int64_t(fn(nullptr, e.buffers.Get(33), 33, &c, &w));
    });
    // 4096 bytes hold the largest of the three lists, 1320 bytes, so the size of the buffer cannot
    // be the reason for the refusal.
    both(n + "(null count)", [fn](Env& e, DBHandle db) {
      uint32_t w = 0;
      return int64_t(fn(db, e.buffers.Get(4096), 4096, nullptr, &w));
    });
    both(n + "(null item size)", [fn](Env& e, DBHandle db) {
      uint32_t c = 0;
      return int64_t(fn(db, e.buffers.Get(4096), 4096, &c, nullptr));
    });
    loaded(n + "(0 bytes)", [fn](Env& e, DBHandle db) {
      uint32_t c = 0, w = 0;
      return int64_t(fn(db, e.buffers.Get(0), 0, &c, &w));
    });
    // The buffer has 1319, 9 or 65 bytes. If all items were copied regardless of the size, the
    // last byte would land on the guard.
    loaded(n + "(one byte short)", [fn, needed](Env& e, DBHandle db) {
      uint32_t c = 0, w = 0;
      return int64_t(fn(db, e.buffers.Get(needed - 1), needed - 1, &c, &w));
    });
  }
  none("GetRecordCountOfGroup(null db)",
       [](Env&, DBHandle) { return int64_t(Kelvo_GetRecordCountOfGroup(nullptr, "g0")); });
  both("GetRecordCountOfGroup(null name)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_GetRecordCountOfGroup(db, nullptr)); });
  both("GetRecordCountOfGroup(33 characters)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_GetRecordCountOfGroup(db, kName33.c_str())); });
  both("GetRecordCountOfGroup(10000 characters)", [](Env&, DBHandle db) {
    return int64_t(Kelvo_GetRecordCountOfGroup(db, kName10k.c_str()));
  });
  // Differs from the existing g0 only in case, so this also fixes that group names are compared
  // with regard to case.
  both("GetRecordCountOfGroup(unknown)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_GetRecordCountOfGroup(db, "G0")); });
  build("GetRecordCountOfGroup(build mode)",
        [](Env&, DBHandle db) { return int64_t(Kelvo_GetRecordCountOfGroup(db, "g0")); });
  none("EnumRecordNameOfGroup(null db)", [](Env& e, DBHandle) {
    uint32_t c = 0, w = 0;
    return int64_t(Kelvo_EnumRecordNameOfGroup(nullptr, "g0", e.buffers.Get(4096), 4096, &c, &w));
  });
  both("EnumRecordNameOfGroup(null group)", [](Env& e, DBHandle db) {
    uint32_t c = 0, w = 0;
    return int64_t(Kelvo_EnumRecordNameOfGroup(db, nullptr, e.buffers.Get(4096), 4096, &c, &w));
  });
  both("EnumRecordNameOfGroup(null buffer)", [](Env&, DBHandle db) {
    uint32_t c = 0, w = 0;
    return int64_t(Kelvo_EnumRecordNameOfGroup(db, "g0", nullptr, 4096, &c, &w));
  });
  both("EnumRecordNameOfGroup(null count)", [](Env& e, DBHandle db) {
    uint32_t w = 0;
    return int64_t(Kelvo_EnumRecordNameOfGroup(db, "g0", e.buffers.Get(4096), 4096, nullptr, &w));
  });
  both("EnumRecordNameOfGroup(null item size)", [](Env& e, DBHandle db) {
    uint32_t c = 0;
    return int64_t(Kelvo_EnumRecordNameOfGroup(db, "g0", e.buffers.Get(4096), 4096, &c, nullptr));
  });
  both("EnumRecordNameOfGroup(10000-character group)", [](Env& e, DBHandle db) {
    uint32_t c = 0, w = 0;
    return int64_t(
        Kelvo_EnumRecordNameOfGroup(db, kName10k.c_str(), e.buffers.Get(4096), 4096, &c, &w));
  });
  loaded("EnumRecordNameOfGroup(0 bytes)", [](Env& e, DBHandle db) {
    uint32_t c = 0, w = 0;
    return int64_t(Kelvo_EnumRecordNameOfGroup(db, "g0", e.buffers.Get(0), 0, &c, &w));
  });
  // All 40 records are in g0, so the group's list needs the same 1320 bytes as the list of all
  // records.
  loaded("EnumRecordNameOfGroup(one byte short)", [](Env& e, DBHandle db) {
    uint32_t c = 0, w = 0;
    return int64_t(
        Kelvo_EnumRecordNameOfGroup(db, "g0", e.buffers.Get(40 * 33 - 1), 40 * 33 - 1, &c, &w));
  });
  none("EnumRecordHandleByGroup(null db)", [](Env&, DBHandle) {
    CMapPtrToPtr map;
    return int64_t(Kelvo_EnumRecordHandleByGroup(nullptr, &map));
  });
  both("EnumRecordHandleByGroup(null map)",
       [](Env&, DBHandle db) { return int64_t(Kelvo_EnumRecordHandleByGroup(db, nullptr)); });
  none("EmptyRecordHandle(null map)",
       [](Env&, DBHandle) { return int64_t(Kelvo_EmptyRecordHandle(nullptr)); });
  // Not an error in the arguments: there is nothing to release, and the result is 0 as well.
  none("EmptyRecordHandle(empty map)", [](Env&, DBHandle) {
    CMapPtrToPtr map;
    return int64_t(Kelvo_EmptyRecordHandle(&map));
  });

  // Sharing.
  none("IsSharedDatabase(null)",
       [](Env&, DBHandle) { return int64_t(Kelvo_IsSharedDatabase(nullptr)); });
  none("IsSharedDatabase(\"\")",
       [](Env&, DBHandle) { return int64_t(Kelvo_IsSharedDatabase("")); });
  none("IsSharedDatabase(missing)",
       [](Env& e, DBHandle) { return int64_t(Kelvo_IsSharedDatabase(e.missing.c_str())); });
  none("IsSharedDatabase(directory)",
       [](Env& e, DBHandle) { return int64_t(Kelvo_IsSharedDatabase(e.dir.c_str())); });
  none("IsSharedDatabase(10000-character path)",
       [](Env&, DBHandle) { return int64_t(Kelvo_IsSharedDatabase(kName10k.c_str())); });
  none("GetLastDBSaveTime(file, null)",
       [](Env&, DBHandle) { return int64_t(Kelvo_GetLastDBSaveTime(0, nullptr)); });
  none("GetLastDBSaveTime(file, missing)",
       [](Env& e, DBHandle) { return int64_t(Kelvo_GetLastDBSaveTime(0, e.missing.c_str())); });
  none("GetLastDBSaveTime(file, directory)",
       [](Env& e, DBHandle) { return int64_t(Kelvo_GetLastDBSaveTime(0, e.dir.c_str())); });
  none("CreateDBFileMappingInfo(null name)", [](Env& e, DBHandle) {
    return int64_t(Kelvo_CreateDBFileMappingInfo(nullptr, 1, e.path.c_str()));
  });
  none("CreateDBFileMappingInfo(null path)", [](Env& e, DBHandle) {
    return int64_t(Kelvo_CreateDBFileMappingInfo(e.name.c_str(), 1, nullptr));
  });
  // 50 is the first length refused: a name of 49 characters is accepted in
  // ThirtyTwoCharacterNamesAreAccepted.
  none("CreateDBFileMappingInfo(50-character name)", [](Env& e, DBHandle) {
    return int64_t(Kelvo_CreateDBFileMappingInfo(std::string(50, 'm').c_str(), 1, e.path.c_str()));
  });
  none("CreateDBFileMappingInfo(10000-character name)", [](Env& e, DBHandle) {
    return int64_t(Kelvo_CreateDBFileMappingInfo(kName10k.c_str(), 1, e.path.c_str()));
  });
  none("CreateDBFileMappingInfo(260-character path)", [](Env& e, DBHandle) {
    return int64_t(Kelvo_CreateDBFileMappingInfo(e.name.c_str(), 1, std::string(260, 'p').c_str()));
  });
  none("CreateDBFileMappingInfo(10000-character path)", [](Env& e, DBHandle) {
    return int64_t(Kelvo_CreateDBFileMappingInfo(e.name.c_str(), 1, kName10k.c_str()));
  });
  none("CreateDBFileFromMapping(null name)", [](Env& e, DBHandle) {
    return int64_t(Kelvo_CreateDBFileFromMapping(nullptr, e.dest.c_str()));
  });
  none("CreateDBFileFromMapping(null destination)", [](Env& e, DBHandle) {
    return int64_t(Kelvo_CreateDBFileFromMapping(e.name.c_str(), nullptr));
  });
  none("CreateDBFileFromMapping(50-character name)", [](Env& e, DBHandle) {
    return int64_t(Kelvo_CreateDBFileFromMapping(std::string(50, 'm').c_str(), e.dest.c_str()));
  });
  none("CreateDBFileFromMapping(10000-character name)", [](Env& e, DBHandle) {
    return int64_t(Kelvo_CreateDBFileFromMapping(kName10k.c_str(), e.dest.c_str()));
  });
  // Holds because the cases above that pass e.name to CreateDBFileMappingInfo are themselves
  // refused. A case that advertised this name successfully would have to use another one.
  none("CreateDBFileFromMapping(never advertised)", [](Env& e, DBHandle) {
    return int64_t(Kelvo_CreateDBFileFromMapping(e.name.c_str(), e.dest.c_str()));
  });
  return calls;
}

// Everything a refused call must leave as it was, from the module's
// registries to the bytes of both databases.
struct Snapshot {
  std::size_t openDatabases = 0, sections = 0, locationViews = 0;
  uint32_t lastSaveTime = 0;
  std::string lastSavePath;
  std::string buildImage;  // the build database as a save writes it, time stamp cleared
  std::string recordArea;
  uint32_t loadedNames = 0, loadedGroupInfo = 0;
  std::set<std::string> entries;

  // A field added to Snapshot has to be added here and in Take() too, otherwise a change in it
  // goes unnoticed.
  bool operator==(const Snapshot& o) const {
    return openDatabases == o.openDatabases && sections == o.sections &&
           locationViews == o.locationViews && lastSaveTime == o.lastSaveTime &&
           lastSavePath == o.lastSavePath && buildImage == o.buildImage &&
           recordArea == o.recordArea && loadedNames == o.loadedNames &&
           loadedGroupInfo == o.loadedGroupInfo && entries == o.entries;
  }
};

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    env_.dir = dir_.path();
    env_.path = dir_ / "good.kelvo";
    env_.missing = dir_ / "missing";
    env_.dest = dir_ / "dest.kelvo";
    env_.name = UniqueDatabaseName("rel-");
    // 40 records are few enough for a save per snapshot and still fill a list of more than a
    // thousand bytes. The constants in BadCalls() are computed for this number.
    env_.build = BuildCells(env_.name, 40, 100);
    ASSERT_NE(env_.build, nullptr);
    ASSERT_EQ(Kelvo_SaveDatabase(env_.build, env_.path.c_str()), 1);
    env_.loaded = Kelvo_OpenDatabase(env_.path.c_str());
    ASSERT_NE(env_.loaded, nullptr);
    env_.valid = Kelvo_GetRecordHandle(env_.build, "c1", 0);
    // A case marked for both databases uses a single handle, so the handle of c1 must be the same
    // in the one that was built and the one that was loaded from its file.
    ASSERT_EQ(env_.valid, Kelvo_GetRecordHandle(env_.loaded, "c1", 0));
  }
  // Runs after a failed ASSERT in SetUp() as well. Handles that were never set are still null
  // then, and closing a variable that holds null is accepted.
  void TearDown() override {
    Kelvo_CloseDatabase(&env_.loaded);
    Kelvo_CloseDatabase(&env_.build);
  }

  // The order matters: the module's values are read first, because the save at the end changes the
  // last save and they are needed to put it back. The scratch directory is separate from dir_, so
  // the image does not appear in the listing.
  Snapshot Take() {
    Snapshot s;
    kelvo::CDBModule& module = kelvo::Module();
    s.openDatabases = module.m_openDatabases.size();
    s.sections = module.SectionCount();
    s.locationViews = module.m_locationViews.size();
    s.lastSaveTime = module.m_lastSaveTime;
    s.lastSavePath = module.m_strLastSavePath;
    s.entries = dir_.Entries();
    kelvo::CRecordDatabase* loaded = kelvo::FromHandle(env_.loaded);
    // The bytes of the whole view are copied, so that a refused call that wrote into a loaded
    // record is found even if no read would show it.
    s.recordArea.assign(static_cast<const char*>(loaded->m_pRecordArea),
                        module.ViewSize(loaded->m_pRecordArea));
    s.loadedNames = Kelvo_GetRecordCount(env_.loaded);
    s.loadedGroupInfo = Kelvo_GetGroupCount(env_.loaded);
    // The image comes from a save elsewhere; that save must not count.
    TempDir scratch;
    std::string image = scratch / "image.kelvo";
    Kelvo_SaveDatabase(env_.build, image.c_str());
    module.m_lastSaveTime = s.lastSaveTime;
    module.m_strLastSavePath = s.lastSavePath;
    s.buildImage = ReadWholeFile(image);
    // Bytes 33 to 36 hold the time of the save, which can differ between two snapshots of an
    // unchanged database. Four bytes are replaced by four, so the rest stays where it is. The size
    // check keeps the position inside the string, as replace() throws beyond its end.
    if (s.buildImage.size() > 37) s.buildImage.replace(33, 4, 4, '\0');
    return s;
  }

  TempDir dir_;
  Env env_;
};

TEST_F(BadInputTest, EveryRefusedCallReturnsZeroAndChangesNothing) {
  const std::string goodFile = ReadWholeFile(env_.path);
  for (const BadCall& bad : BadCalls()) {
    std::vector<DBHandle> targets;
    if (bad.onBuild) targets.push_back(env_.build);
    if (bad.onLoaded) targets.push_back(env_.loaded);
    // A case that names neither database still has to run once, with a null handle, which its
    // lambda ignores.
    if (targets.empty()) targets.push_back(nullptr);
    for (DBHandle db : targets) {
      std::string what = bad.what + (db == env_.build ? " [build]" : db ? " [loaded]" : "");
      Snapshot before = Take();
      // Starts with no blocks, so a damaged guard is blamed on this call and not on an earlier
      // one.
      env_.buffers = GuardedBuffers();
      // EXPECT and not ASSERT, so that one accepted call does not hide the results of the cases
      // after it. Each call has its own snapshot before it, so a change is reported once, for the
      // case that made it.
      EXPECT_EQ(bad.call(env_, db), 0) << what;
      EXPECT_TRUE(env_.buffers.Intact()) << what << ": wrote beside a buffer";
      EXPECT_TRUE(Take() == before) << what << ": changed something";
    }
  }
  EXPECT_EQ(ReadWholeFile(env_.path), goodFile);
}

// The boundary of every name limit is exact: 32 characters are accepted
// where 33 were refused above.
TEST_F(BadInputTest, ThirtyTwoCharacterNamesAreAccepted) {
  DBHandle db = Kelvo_CreateDatabase(kName32.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Kelvo_CreateField(db, kName32.c_str(), 1, kIdType, 4), 1u);
  EXPECT_NE(Kelvo_CreateRecord(db, kName32.c_str(), kName32.c_str()), 0u);
  EXPECT_EQ(Kelvo_WriteGroupInfo(db, 5, kName32.c_str(), kName32.c_str(), 0), 1);
  EXPECT_EQ(Kelvo_CloseDatabase(&db), 1);
  // Location sections are per user: a name of our own, padded to 49.
  std::string location = UniqueDatabaseName("rel-") + "-";
  // Fills the name with 'm' up to exactly 49 characters, one less than the length refused in
  // BadCalls().
  location.resize(49, 'm');
  EXPECT_EQ(Kelvo_CreateDBFileMappingInfo(location.c_str(), 1, env_.path.c_str()), 1);
}

// Freeing a handle twice through copies of it: the second copy names no
// open database any more and must be refused, not freed again.
TEST_F(BadInputTest, SecondCloseThroughACopyIsRefused) {
  DBHandle db = Kelvo_CreateDatabase("closed twice");
  ASSERT_NE(db, nullptr);
  DBHandle copy = db;
  EXPECT_EQ(Kelvo_CloseDatabase(&db), 1);
  EXPECT_EQ(db, nullptr);
  // The first close cleared db, but copy still holds the old value. No database is created between
  // the two closes, so that value cannot have come back into use, and the refusal is the right
  // answer.
  EXPECT_EQ(Kelvo_CloseDatabase(&copy), 0);
  EXPECT_NE(copy, nullptr) << "a refused close leaves the variable as it is";
  DBHandle none = nullptr;
  EXPECT_EQ(Kelvo_CloseDatabase(&none), 1) << "a variable holding 0 is closed already";
}

// ---- Bad files -------------------------------------------------------------------

enum class Outcome {
  kRefused,    // not opened; the sharing readers refuse it too
  kNoGroups,   // opened, but no record can be reached
  kNoIndexes,  // opened, records reachable by handle only
  kOpens,      // opened as the good file would be
};

struct BadFile {
  std::string what;
  std::string bytes;
  Outcome outcome;
};

// Stores the lowest byte first: 0xFFFFFFF0 becomes F0 FF FF FF. It overwrites and does not extend,
// so at + 4 must not exceed the size of the string.
void PutU32(std::string* bytes, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = char(v >> (8 * i));
}

uint32_t GetU32(const std::string& bytes, std::size_t at) {
  uint32_t v = 0;
  // The byte passes through uint8_t because char may be signed. F0 converted directly would become
  // 0xFFFFFFF0 and set all the higher bits of the result.
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
  return v;
}

// The positions used below are those of the saved format: 33 bytes of name, the time stamp at 33,
// and four offsets at 37, 41, 45 and 49. The last 4 bytes repeat the length of the file and the 4
// before them hold one more offset. A change of the format has to be followed here and in the
// tests below.
std::vector<BadFile> BadFiles(const std::string& good) {
  const uint32_t length = uint32_t(good.size());
  std::vector<BadFile> files;
  files.push_back({"empty", "", Outcome::kRefused});
  // The end of a good file, complete with its stored length. That length does not match 7, and 7
  // bytes are too few for the two values at the end.
  files.push_back({"7 bytes", good.substr(good.size() - 7), Outcome::kRefused});
  // The extra byte shifts the last four by one: they now read as the old length divided by 256,
  // which cannot equal the new length.
  files.push_back({"one byte appended", good + '\0', Outcome::kRefused});
  files.push_back({"text", std::string(200, 'x') + "\n", Outcome::kRefused});
  std::string elf(4096, '\0');
  // The first 4096 bytes of the running test program itself; on Linux this path names it.
  std::ifstream("/proc/self/exe", std::ios::binary).read(&elf[0], std::streamsize(elf.size()));
  files.push_back({"an executable", elf, Outcome::kRefused});
  // The fixed seed gives the same noise in every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(4096, '\0');
  for (char& c : noise) c = char(random());
  files.push_back({"noise", noise, Outcome::kRefused});
  // Noise that passes the trailer check: only the stored offsets can tell.
  std::string framed = noise;
  PutU32(&framed, framed.size() - 4, uint32_t(framed.size()));
  // The type table offset is far beyond the 4096 bytes. It is also near the top of the range,
  // where adding as little as 16 in 32 bits wraps around to 0, so a check that adds before it
  // compares would be deceived.
  PutU32(&framed, 41, 0xFFFFFFF0);
  files.push_back({"noise with a trailer", framed, Outcome::kRefused});

  struct Field {
    const char* name;
    std::size_t at;
    Outcome whenOutside;
  };
  const Field kOffsets[] = {{"typeTableOffset", 41, Outcome::kRefused},
                            {"offsetTableOffset", 49, Outcome::kRefused},
                            {"groupTableOffset", 45, Outcome::kNoGroups},
                            {"indexOffset", 37, Outcome::kNoIndexes}};
  // The first byte behind the file, the stored length at its end, the largest signed value and the
  // largest unsigned one. With the four offsets this makes 16 files, each a fresh copy of the good
  // one with a single value changed.
  const uint32_t kOutside[] = {length, length - 4, 0x7FFFFFFF, 0xFFFFFFFF};
  for (const Field& f : kOffsets) {
    for (uint32_t v : kOutside) {
      std::string bytes = good;
      PutU32(&bytes, f.at, v);
      files.push_back({std::string(f.name) + " = " + std::to_string(v), bytes, f.whenOutside});
    }
  }
  std::string unterminated = good;
  // Replaces the whole name field, including the place of its last possible zero byte. Reading it
  // as a C string would run on into the time stamp.
  unterminated.replace(0, 33, 33, 'N');
  files.push_back({"name without a zero byte", unterminated, Outcome::kOpens});
  std::string stamp = good;
  PutU32(&stamp, 33, 0xFFFFFFFF);
  files.push_back({"timeStamp = 2^32-1", stamp, Outcome::kOpens});
  std::string info = good;
  PutU32(&info, good.size() - 8, length);
  files.push_back({"groupInfoOffset at the trailer", info, Outcome::kOpens});
  return files;
}

// Nothing else holds this file's record area, so what the sharing readers
// report comes from the damaged file alone.
class BadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    DBHandle db = BuildCells(UniqueDatabaseName("rel-"), 40, 100);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(Kelvo_SaveDatabase(db, (dir_ / "good.kelvo").c_str()), 1);
    // Taken from the database in build mode and used later on the opened files. This works because
    // a record has the same handle in both, as the fixture for bad arguments asserts.
    valid_ = Kelvo_GetRecordHandle(db, "c1", 0);
    Kelvo_CloseDatabase(&db);
    good_ = ReadWholeFile(dir_ / "good.kelvo");
  }

  struct Registries {
    std::size_t openDatabases, sections, locationViews;
    bool operator==(const Registries& o) const {
      return openDatabases == o.openDatabases && sections == o.sections &&
             locationViews == o.locationViews;
    }
  };
  // Taken before and after an open. A refused one has to leave the three sizes as they were, and
  // one that succeeded has to return to them when the database is closed.
  static Registries Take() {
    kelvo::CDBModule& module = kelvo::Module();
    return {module.m_openDatabases.size(), module.SectionCount(), module.m_locationViews.size()};
  }

  TempDir dir_;
  std::string good_;
  RecordHandle valid_ = 0;
};

TEST_F(BadFileTest, DamagedFilesAreRefusedOrOpenWithoutWhatIsDamaged) {
  ASSERT_GT(good_.size(), 100u);
  std::string path = dir_ / "bad.kelvo";
  for (const BadFile& bad : BadFiles(good_)) {
    WriteWholeFile(path, bad.bytes);
    Registries before = Take();
    // 61 is the smallest length with room for the 33-byte name, the five values up to byte 52 and
    // the two at the end: 33 + 20 + 8. The length is tested first, so that size() - 4 cannot wrap
    // around for the empty file.
    bool trailerHolds =
        bad.bytes.size() >= 61 && GetU32(bad.bytes, bad.bytes.size() - 4) == bad.bytes.size();
    // The time stamp depends on the stored length alone and not on the offsets. The noise with a
    // trailer is refused by the open, yet its bytes 33 to 36 are reported here as its time.
    EXPECT_EQ(Kelvo_GetLastDBSaveTime(0, path.c_str()), trailerHolds ? GetU32(bad.bytes, 33) : 0u)
        << bad.what;
    DBHandle db = Kelvo_OpenDatabase(path.c_str());
    if (bad.outcome == Outcome::kRefused) {
      EXPECT_EQ(db, nullptr) << bad.what;
      EXPECT_TRUE(Take() == before) << bad.what << ": a refused open left something behind";
    } else if (db == nullptr) {
      // A null database must not reach the calls in the last branch, but the loop goes on, so that
      // the remaining files are still tested.
      ADD_FAILURE() << bad.what << ": refused";
    } else {
      bool groups = bad.outcome != Outcome::kNoGroups;
      bool indexes = bad.outcome != Outcome::kNoIndexes;
      // The outcome fixes all the values together. Without groups the count is still 40, but
      // reading c1 gives 0 and the file is not reported as shared. Without indexes the count is 0,
      // while c1 can be read by its handle and holds 101, the marker 100 plus 1.
      EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), groups ? 1 : 0) << bad.what;
      EXPECT_EQ(Kelvo_GetRecordCount(db), indexes ? 40u : 0u) << bad.what;
      uint32_t value = 0, size = 4;
      EXPECT_EQ(Kelvo_ReadRecord(db, valid_, 3, &value, nullptr, &size), groups ? 1 : 0)
          << bad.what;
      // After a refused read the value must still be the 0 it started with, so this also shows
      // that such a read does not write to the buffer.
      EXPECT_EQ(value, groups ? 101u : 0u) << bad.what;
      EXPECT_EQ(Kelvo_CloseDatabase(&db), 1);
      EXPECT_TRUE(Take() == before) << bad.what << ": the close left something behind";
    }
    // Asked again with nothing open: the answer 1 above was due to the open database, and it must
    // be gone after the close.
    EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 0) << bad.what;
    EXPECT_EQ(ReadWholeFile(path), bad.bytes) << bad.what << ": the file was changed";
  }
}

TEST_F(BadFileTest, EveryTruncationIsRefused) {
  std::string path = dir_ / "cut.kelvo";
  WriteWholeFile(path, good_);
  Registries before = Take();
  // Cut from the end, so that each length is one truncate of the same file.
  for (std::size_t length = good_.size(); length-- > 0;) {
    ASSERT_EQ(::truncate(path.c_str(), off_t(length)), 0);
    // A cut whose last four bytes happen to hold its length passes the
    // trailer check and is another case.
    if (length >= 8 && GetU32(good_, length - 4) == length) continue;
    EXPECT_EQ(Kelvo_OpenDatabase(path.c_str()), nullptr) << "cut at " << length;
    EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 0) << "cut at " << length;
    EXPECT_EQ(Kelvo_GetLastDBSaveTime(0, path.c_str()), 0u) << "cut at " << length;
  }
  // Checked once for all cuts: anything left behind by a single refused open would still be
  // counted here.
  EXPECT_TRUE(Take() == before);
  EXPECT_EQ(ReadWholeFile(path), "");
}

}  // namespace
