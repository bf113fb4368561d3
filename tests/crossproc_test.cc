// One record area for every process that opens the same saved file, shown
// with real processes: what one writes the others read, the area ends with
// its last holder (also a killed one), and a save shuts openers out.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace kelvo {
namespace storetest {
namespace {

class CrossProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.File("items.db");
    OwnedDb build(BuildItems(UniqueName("xproc"), kItems));
    ASSERT_TRUE(build);
    ASSERT_EQ(Kelvo_SaveDatabase(build.get(), path_.c_str()), 1);
  }

  static constexpr uint32_t kItems = 8;
  TempDir dir_;
  std::string path_;
};

TEST_F(CrossProcessTest, WrittenFieldIsReadByAnotherProcess) {
  Child writer({"open", path_, "write", "item2", "3", "222", "await", "read", "item1", "3",
                "hold"});
  ASSERT_TRUE(writer.started());
  ASSERT_EQ(writer.ReadLines(2), "opened ok");

  Child reader({"open", path_, "read", "item2", "3", "read", "item3", "3"});
  EXPECT_EQ(reader.ReadLines(3), "opened 222 30") << "the written value, not the file's";
  EXPECT_TRUE(reader.Finish());

  OwnedDb mine(Kelvo_OpenDatabase(path_.c_str()));
  ASSERT_TRUE(mine);
  EXPECT_EQ(ReadValue(mine.get(), "item2"), 222);
  ASSERT_EQ(WriteValue(mine.get(), "item1", 111), 1);
  writer.Go();
  EXPECT_EQ(writer.ReadLines(2), "go 111");

  // Once every process has closed the database, the file's values return.
  EXPECT_TRUE(writer.Finish());
  mine.Reset();
  EXPECT_EQ(Kelvo_IsSharedDatabase(path_.c_str()), 0);
  Child later({"open", path_, "read", "item1", "3", "read", "item2", "3"});
  EXPECT_EQ(later.ReadLines(3), "opened 10 20");
  EXPECT_TRUE(later.Finish());
}

// The area is named from the header alone, so a copy of the file anywhere
// attaches to it.
TEST_F(CrossProcessTest, CopyAtAnotherPathAttachesToTheSameArea) {
  ASSERT_EQ(::mkdir(dir_.File("elsewhere").c_str(), 0755), 0);
  const std::string copy = dir_.File("elsewhere/copy.db");
  ASSERT_TRUE(WriteFileBytes(copy, ReadWholeFile(path_)));
  OwnedDb original(Kelvo_OpenDatabase(path_.c_str()));
  ASSERT_TRUE(original);
  ASSERT_EQ(WriteValue(original.get(), "item4", 4321), 1);

  Child child({"open", copy, "read", "item4", "3", "write", "item5", "3", "1234", "shared",
               copy, "hold"});
  EXPECT_EQ(child.ReadLines(4), "opened 4321 ok 1");
  EXPECT_EQ(ReadValue(original.get(), "item5"), 1234);
  EXPECT_TRUE(child.Finish());
}

// Database names become section names: any byte a name may hold must give
// every process the same area, and no two names the same one.
TEST_F(CrossProcessTest, AnyNameIsSharedUnderItself) {
  const std::string suffixes[] = {"/slash", "%25", " space", "\xc3\x84\xc3\x96", ".", "<@-1>"};
  for (const std::string& suffix : suffixes) {
    std::string name = UniqueName("n") + suffix;
    name.resize(std::min<std::size_t>(name.size(), kMaxNameLength));
    SCOPED_TRACE(name);
    OwnedDb build(BuildItems(name, 2));
    ASSERT_TRUE(build);
    const std::string path = dir_.File("named.db");
    ASSERT_EQ(Kelvo_SaveDatabase(build.get(), path.c_str()), 1);
    OwnedDb mine(Kelvo_OpenDatabase(path.c_str()));
    ASSERT_TRUE(mine);
    ASSERT_EQ(WriteValue(mine.get(), "item2", 2468), 1);
    Child child({"open", path, "read", "item2", "3", "shared", path});
    EXPECT_EQ(child.ReadLines(3), "opened 2468 1");
    EXPECT_TRUE(child.Finish());
  }
}

// A path without a directory is taken in the working directory, for the
// temporary file as for everything else.
TEST_F(CrossProcessTest, RelativePaths) {
  Child child({"build", UniqueName("rel"), "2", "save", "rel.db", "open", "rel.db", "read",
               "item2", "3", "shared", "rel.db", "savetime", "0", "rel.db"},
              dir_.path());
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLines(5), "built 1 opened 20 1");
  EXPECT_EQ(child.ReadLine(), std::to_string(StampOf(ReadWholeFile(dir_.File("rel.db")))));
  EXPECT_TRUE(child.Finish());
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"items.db", "rel.db"}));
}

// All open at the same moment: every process must end on the one area, so
// that no later fill wipes out what an earlier opener wrote.
TEST_F(CrossProcessTest, ProcessesOpeningAtOnceShareOneArea) {
  std::vector<std::unique_ptr<Child>> children;
  for (uint32_t k = 1; k <= kItems; ++k) {
    std::vector<std::string> script = {"await", "open", path_, "write", "item" + std::to_string(k),
                                       "3", std::to_string(1000 + k), "await"};
    for (uint32_t j = 1; j <= kItems; ++j) {
      script.insert(script.end(), {"read", "item" + std::to_string(j), "3"});
    }
    script.push_back("hold");
    children.push_back(std::make_unique<Child>(script));
    ASSERT_TRUE(children.back()->started());
  }
  for (auto& child : children) child->Go();
  for (auto& child : children) EXPECT_EQ(child->ReadLines(3), "go opened ok");

  std::string all = "go";
  for (uint32_t j = 1; j <= kItems; ++j) all += " " + std::to_string(1000 + j);
  for (auto& child : children) child->Go();
  for (std::size_t k = 0; k < children.size(); ++k) {
    SCOPED_TRACE("child " + std::to_string(k + 1));
    EXPECT_EQ(children[k]->ReadLines(1 + kItems), all);
  }
  OwnedDb mine(Kelvo_OpenDatabase(path_.c_str()));
  EXPECT_EQ(ReadValue(mine.get(), "item8"), 1008);
  for (auto& child : children) EXPECT_TRUE(child->Finish());
}

// The kernel releases a killed holder's view: once the others have closed,
// the area is gone and the next open starts again from the file.
TEST_F(CrossProcessTest, KilledHolderLeavesNoArea) {
  struct Case {
    const char* label;
    bool othersOpen;  // this process has the database open as well
  };
  const Case cases[] = {{"OthersStillOpen", true}, {"OnlyHolder", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Child holder({"open", path_, "write", "item1", "3", "5150", "hold"});
    ASSERT_EQ(holder.ReadLines(2), "opened ok");
    OwnedDb mine(c.othersOpen ? Kelvo_OpenDatabase(path_.c_str()) : nullptr);
    if (c.othersOpen) {
      EXPECT_EQ(ReadValue(mine.get(), "item1"), 5150);
    }
    EXPECT_EQ(Kelvo_IsSharedDatabase(path_.c_str()), 1);

    holder.Kill();
    if (c.othersOpen) {
      EXPECT_EQ(Kelvo_IsSharedDatabase(path_.c_str()), 1);
      EXPECT_EQ(ReadValue(mine.get(), "item1"), 5150);
      mine.Reset();
    }
    EXPECT_EQ(Kelvo_IsSharedDatabase(path_.c_str()), 0);
    Child asker({"shared", path_, "open", path_, "read", "item1", "3"});
    EXPECT_EQ(asker.ReadLines(3), "0 opened 10");
    EXPECT_TRUE(asker.Finish());
  }
  Child suicide({"open", path_, "write", "item2", "3", "6", "kill-self"});
  EXPECT_EQ(suicide.ReadLines(3), "opened ok <eof>");
  EXPECT_EQ(Kelvo_IsSharedDatabase(path_.c_str()), 0);
  OwnedDb next(Kelvo_OpenDatabase(path_.c_str()));
  EXPECT_EQ(ReadValue(next.get(), "item2"), 20);
}

// While a save is writing its new file beside the old one, the old file is
// left to its readers: an open, the sharing readers and another save all
// succeed, and see the previous file. The saving child is stopped the moment
// its new file shows up in the directory.
TEST_F(CrossProcessTest, OpeningDuringASaveReadsThePreviousFile) {
  const std::string path = dir_.File("big.db");
  const int kAttempts = 30;
  std::vector<std::string> script = {"big", UniqueName("big"), std::to_string(16 << 20),
                                     "save", path};
  for (int i = 0; i < kAttempts; ++i) script.insert(script.end(), {"await", "save", path});
  Child saver(script);
  ASSERT_EQ(saver.ReadLines(2), "built 1");
  OwnedDb other(BuildItems(UniqueName("other"), 1));

  bool caught = false;
  for (int attempt = 0; attempt < kAttempts && !caught; ++attempt) {
    const std::string before = ReadWholeFile(path).substr(0, 53);
    saver.Go();
    ASSERT_EQ(saver.ReadLine(), "go");
    std::string result = "<timeout>";
    while (result == "<timeout>") {
      std::vector<std::string> temporaries;
      for (const std::string& n : ListDir(dir_.path())) {
        // Only a new file beside the old one proves the rename is still to come.
        if (n.find(".kelvo-") != std::string::npos) temporaries.push_back(n);
      }
      if (!temporaries.empty()) {
        ASSERT_TRUE(saver.Stop());
        std::vector<std::string> now = ListDir(dir_.path());
        if (std::find(now.begin(), now.end(), temporaries[0]) != now.end()) {
          caught = true;
          EXPECT_EQ(temporaries[0].compare(0, 8, ".big.db."), 0)
              << temporaries[0] << ": beside the file it replaces";
          OwnedDb reader(Kelvo_OpenDatabase(path.c_str()));
          EXPECT_TRUE(reader) << "a save in progress does not lock readers out";
          EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), reader ? 1 : 0);
          uint32_t stamp = 0;
          std::memcpy(&stamp, before.data() + 33, 4);
          EXPECT_EQ(Kelvo_GetLastDBSaveTime(0, path.c_str()), stamp);
          EXPECT_EQ(ReadWholeFile(path).substr(0, 53), before) << "still the previous file";
          EXPECT_EQ(Kelvo_SaveDatabase(other.get(), path.c_str()), 1);
        }
        saver.Continue();
        if (caught) break;
      }
      result = saver.ReadLine(0);
    }
    if (result == "<timeout>") result = saver.ReadLine();
    ASSERT_EQ(result, "1");
  }
  EXPECT_TRUE(caught) << "no save was ever caught in progress";
  OwnedDb opened(Kelvo_OpenDatabase(path.c_str()));
  EXPECT_TRUE(opened) << "the save has finished";
  saver.Kill();
}

}  // namespace
}  // namespace storetest
}  // namespace kelvo
