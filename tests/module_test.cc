// The module object: the database registry, shared sections, unload order,
// and what the shared library shows to the outside.
#include "frame/module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "support/child_process.h"
#ifdef _WIN32
#include "support/pe_exports.h"
#endif

// C linkage makes the linker look for the plain name, as a C source file defines it.
// HeaderWorksFromC expects the result 1.
extern "C" int kelvo_c_header_check(void);

namespace kelvo {
namespace coretest {
namespace {

// Copies the pointers into a vector so that tests can index from the end. It is a snapshot without
// ownership and has to be taken again after each create or close.
std::vector<CRecordDatabase*> Registered() {
  const std::list<CRecordDatabase*>& list = Module().m_openDatabases;
  return std::vector<CRecordDatabase*>(list.begin(), list.end());
}

// The search compares pointer values, so a test can also ask about a handle whose database has
// been closed.
bool IsRegistered(DBHandle db) {
  const std::vector<CRecordDatabase*> all = Registered();
  return std::find(all.begin(), all.end(), FromHandle(db)) != all.end();
}

// ---- Kelvo_CreateDatabase ------------------------------------------------------

TEST(CreateDatabaseTest, NameLimits) {
  // A std::string cannot stand for a null pointer, so isNull selects that case separately from the
  // empty name, which is accepted.
  struct Case {
    const char* label;
    std::string name;
    bool isNull;
    bool accepted;
  };
  const Case cases[] = {
      {"Longest", std::string(32, 'd'), false, true},
      {"OneTooLong", std::string(33, 'd'), false, false},
      {"MuchTooLong", std::string(4096, 'd'), false, false},
      {"Empty", "", false, true},
      {"Null", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Measured afresh for each case instead of assuming an empty registry. The owner closes its
    // database at the end of each pass, so a case leaves nothing behind for the next.
    const std::size_t before = Module().m_openDatabases.size();
    OwnedDb db(Kelvo_CreateDatabase(c.isNull ? nullptr : c.name.c_str()));
    EXPECT_EQ(bool(db), c.accepted);
    EXPECT_EQ(Module().m_openDatabases.size(), before + (c.accepted ? 1 : 0));
    if (!db) continue;
    EXPECT_EQ(Registered().back(), db.object());
    EXPECT_EQ(db.object()->m_strName, c.name);
  }
}

TEST(CreateDatabaseTest, NewDatabaseIsEmptyBuildMode) {
  OwnedDb db(Kelvo_CreateDatabase(UniqueName("empty").c_str()));
  ASSERT_TRUE(db);
  const CRecordDatabase& d = *db.object();
  EXPECT_EQ(d.m_bBuildMode, 1u);
  EXPECT_EQ(d.TypeCount(), 0u);
  EXPECT_EQ(d.GroupCount(), 0u);
  EXPECT_TRUE(d.m_recordOffsets.empty());
  EXPECT_EQ(d.m_nameIndex.GetCount(), 0u);
  EXPECT_EQ(d.m_idIndex.GetCount(), 0u);
  // The group information table's header: total size 8, no entries.
  ASSERT_EQ(d.m_groupInfoStream.GetLength(), 8u);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(d.m_groupInfoStream.data()), 8)),
            "08 00 00 00 00 00 00 00");
  // These pointers stay null while a database is being built; the test of closing a loaded one
  // shows the record area set after opening.
  EXPECT_EQ(d.m_pTypeArea, nullptr);
  EXPECT_EQ(d.m_pRecordArea, nullptr);
  EXPECT_EQ(d.m_pGroupInfoArea, nullptr);
}

// The name is no key in the registry: a second create with the same name adds a second object
// instead of returning the first.
TEST(CreateDatabaseTest, SameNameTwiceGivesTwoDatabases) {
  const std::string name = UniqueName("twin");
  OwnedDb first(Kelvo_CreateDatabase(name.c_str()));
  OwnedDb second(Kelvo_CreateDatabase(name.c_str()));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first.get(), second.get());
  const std::vector<CRecordDatabase*> all = Registered();
  ASSERT_GE(all.size(), 2u);
  // Registered at the tail, in order of creation.
  EXPECT_EQ(all[all.size() - 2], first.object());
  EXPECT_EQ(all[all.size() - 1], second.object());
}

// ---- Kelvo_CloseDatabase -------------------------------------------------------

TEST(CloseDatabaseTest, ClosingSetsVariableToZeroAndSecondCloseDoesNothing) {
  // Plain handles instead of owners, because the test watches what closing does to the variables
  // themselves.
  DBHandle a = Kelvo_CreateDatabase(UniqueName("closeA").c_str());
  DBHandle b = Kelvo_CreateDatabase(UniqueName("closeB").c_str());
  DBHandle c = Kelvo_CreateDatabase(UniqueName("closeC").c_str());
  ASSERT_TRUE(a && b && c);
  const std::size_t before = Module().m_openDatabases.size();

  EXPECT_EQ(Kelvo_CloseDatabase(&b), 1);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(Module().m_openDatabases.size(), before - 1);
  // The variable is null by now, and closing it counts as success without touching the registry. A
  // null address of a variable, by contrast, gives 0.
  EXPECT_EQ(Kelvo_CloseDatabase(&b), 1);
  EXPECT_EQ(Module().m_openDatabases.size(), before - 1);

  // The others stay registered, in their order.
  const std::vector<CRecordDatabase*> all = Registered();
  // With b gone, a and c are the last two entries, so removal from the middle keeps the order of
  // the rest.
  EXPECT_EQ(all[all.size() - 2], FromHandle(a));
  EXPECT_EQ(all[all.size() - 1], FromHandle(c));
  EXPECT_EQ(Kelvo_CloseDatabase(&a), 1);
  EXPECT_EQ(Kelvo_CloseDatabase(&c), 1);
  EXPECT_EQ(Module().m_openDatabases.size(), before - 3);
}

// A value the registry does not hold gives 0 and stays in the caller's variable; only a successful
// close sets the variable to null.
TEST(CloseDatabaseTest, UnregisteredValueIsRefusedAndKept) {
  int notADatabase = 0;
  const DBHandle stranger = reinterpret_cast<DBHandle>(&notADatabase);
  DBHandle variable = stranger;
  const std::size_t before = Module().m_openDatabases.size();
  EXPECT_EQ(Kelvo_CloseDatabase(&variable), 0);
  EXPECT_EQ(variable, stranger);
  EXPECT_EQ(Module().m_openDatabases.size(), before);
  EXPECT_EQ(Kelvo_CloseDatabase(nullptr), 0);
}

TEST(CloseDatabaseTest, ClosedHandleValueIsNoLongerRegistered) {
  DBHandle db = Kelvo_CreateDatabase(UniqueName("stale").c_str());
  ASSERT_TRUE(db);
  // Closing clears db, so the old value has to be kept here to look for it afterwards.
  DBHandle copy = db;
  ASSERT_EQ(Kelvo_CloseDatabase(&db), 1);
  EXPECT_FALSE(IsRegistered(copy));
}

TEST(CloseDatabaseTest, ClosingLoadedDatabaseReleasesItsRecordArea) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  OwnedDb build(Kelvo_CreateDatabase(UniqueName("area").c_str()));
  ASSERT_EQ(Kelvo_CreateField(build.get(), "Item", 2, 2, 8), 2u);
  const RecordHandle h = Kelvo_CreateRecord(build.get(), "Item", "Shelf");
  ASSERT_EQ(WriteString(build.get(), h, 2, 2, "Item"), 1);
  const std::string path = dir.File("area.kdb");
  ASSERT_EQ(Kelvo_SaveDatabase(build.get(), path.c_str()), 1);

  // Taken after the save, so that the difference of one below comes from the open alone.
  const std::size_t sectionsBefore = Module().SectionCount();
  DBHandle loaded = Kelvo_OpenDatabase(path.c_str());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(FromHandle(loaded)->m_bBuildMode, 0u);
  // A database being built starts with an 8-byte header in this stream, whereas a loaded one
  // leaves it empty.
  EXPECT_EQ(FromHandle(loaded)->m_groupInfoStream.GetLength(), 0u);
  EXPECT_EQ(Registered().back(), FromHandle(loaded));
  // The address is kept beyond the close only as a key for ViewSize. The memory behind it must not
  // be read once the database is closed.
  const void* area = FromHandle(loaded)->m_pRecordArea;
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(Module().SectionCount(), sectionsBefore + 1);
  EXPECT_GT(Module().ViewSize(area), 0u);

  EXPECT_EQ(Kelvo_CloseDatabase(&loaded), 1);
  EXPECT_EQ(loaded, nullptr);
  EXPECT_EQ(Module().SectionCount(), sectionsBefore);
  // ViewSize gives 0 for an address that is no longer a registered view, which shows that the area
  // was released along with its entry.
  EXPECT_EQ(Module().ViewSize(area), 0u);
}

// ---- Unload ------------------------------------------------------------------

class TracedDatabase : public CRecordDatabase {
 public:
  // The log is borrowed and written to in the destructor, so it must be declared before the module
  // that destroys these objects.
  TracedDatabase(const char* name, std::vector<std::string>* log)
      : CRecordDatabase(name), log_(log) {}
  // A derived destructor body runs before the base class is taken apart, so m_strName can still be
  // read here.
  ~TracedDatabase() override { log_->push_back(m_strName); }

 private:
  std::vector<std::string>* log_;
};

TEST(ExitInstanceTest, DestroysDatabasesInOrderOfRegistration) {
  std::vector<std::string> destroyed;
  {
    // A module of the test's own, so that ending it leaves the process-wide one working for the
    // other tests. The inner scope runs its destructor before the final count is checked.
    CDBModule module;
    for (const char* name : {"first", "second", "third"}) {
      // A successful Register hands the object over to the module, which destroys it on close or
      // exit; the test must not delete it.
      module.Register(new TracedDatabase(name, &destroyed));
    }
    // Picks "second" while three are registered. CloseDatabase takes the pointer variable by
    // reference and sets it to null, as the check below shows.
    CRecordDatabase* middle = *std::next(module.m_openDatabases.begin());
    module.Register(new TracedDatabase("fourth", &destroyed));
    ASSERT_EQ(module.CloseDatabase(middle), 1);
    EXPECT_EQ(middle, nullptr);
    EXPECT_EQ(destroyed, std::vector<std::string>({"second"}));

    module.ExitInstance();
    EXPECT_TRUE(module.m_openDatabases.empty());
    // "second" was closed by hand and so comes first; the rest follow in order of registration,
    // with "fourth" last although it was added just before the close.
    EXPECT_EQ(destroyed, std::vector<std::string>({"second", "first", "third", "fourth"}));
    // Once only: the destructor does not destroy them again.
  }
  EXPECT_EQ(destroyed.size(), 4u);
}

// Once a module has exited, nothing may enter its lists again, because no later exit would release
// it. Each way in is tried here and must refuse and leave the lists and the caller's variables
// unchanged.
TEST(ExitInstanceTest, AfterItEveryRegistryRefuses) {
  std::vector<std::string> destroyed;
  CDBModule module;
  module.Register(new TracedDatabase("open", &destroyed));
  module.ExitInstance();
  EXPECT_EQ(module.ExitInstance(), 0);
  EXPECT_EQ(destroyed, std::vector<std::string>({"open"}));
  EXPECT_TRUE(module.Exited());

  EXPECT_EQ(module.CreateDatabase("late"), nullptr);
  // This object lives on the stack, so a refused Register must leave it with the caller. Its
  // destructor adds to the log only at the end of the test, after the log has been checked.
  TracedDatabase late("late", &destroyed);
  EXPECT_FALSE(module.Register(&late));
  EXPECT_TRUE(module.m_openDatabases.empty());
  void* view = nullptr;
  EXPECT_EQ(module.CreateSection(&view, UniqueName("late"), 64), 0);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(module.SectionCount(), 0u);
  // Any non-null address will do here, since the call is expected to refuse it and not keep it.
  EXPECT_FALSE(module.AddLocationView(&view));
  std::string path = "late.kelvo";
  // The time 7 must be ignored, so the last save time still reads 0 below.
  module.SetLastSave(7, path);
  EXPECT_EQ(module.LastSaveTime(), 0u);
}

// Leaving the scope without calling ExitInstance must give the same destruction in the same order.
TEST(ExitInstanceTest, DestructorRunsItWhenNobodyDid) {
  std::vector<std::string> destroyed;
  {
    CDBModule module;
    module.Register(new TracedDatabase("a", &destroyed));
    module.Register(new TracedDatabase("b", &destroyed));
  }
  EXPECT_EQ(destroyed, std::vector<std::string>({"a", "b"}));
}

TEST(ExitInstanceTest, ReleasesLocationViews) {
  const std::string names[] = {UniqueName("loc1"), UniqueName("loc2")};
  CDBModule module;
  for (const std::string& name : names) {
    void* view = nullptr;
    ASSERT_EQ(module.CreateSection(&view, name, 264), 1);
    // Puts the view straight into the list of location views, so that ExitInstance has to release
    // it; the test keeps no address of its own.
    module.m_locationViews.push_back(view);
  }
  ASSERT_EQ(module.SectionCount(), 2u);
  module.ExitInstance();
  EXPECT_EQ(module.SectionCount(), 0u);
  // This process held the only views, so the sections are gone.
  for (const std::string& name : names) {
    void* view = nullptr;
    EXPECT_EQ(module.OpenSection(&view, name), 0) << name;
    EXPECT_EQ(view, nullptr);
  }
}

// ---- Library load and unload -------------------------------------------------
//
// Programs that use the shared library as applications do (tests/consumers).

const char kUsedAtExit[] = "write=1 read=1 value=77 close=1 cleared=1 shared=0";

// An atexit handler registered before the first call, and a static object
// constructed before it, run before the library's own unload: their
// databases are still open and close normally.
TEST(LibraryUnloadTest, ExitHandlersAndStaticDestructorsStillHaveTheirDatabases) {
  for (const char* program : {"exit_atexit", "exit_static"}) {
    SCOPED_TRACE(program);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The program runs as a separate process, because what happens during its exit can only be
    // observed from outside.
    testsupport::Child child(program, {dir.path()});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.ReadLine(), kUsedAtExit);
    // The line alone does not prove a clean end: a crash later in the exit would show only here,
    // as a signal or a non-zero code.
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

// dlclose with a database and an advertisement still open unloads the
// library and releases both; a fresh dlopen starts from nothing.
TEST(LibraryUnloadTest, DlcloseReleasesEverythingAndAFreshLoadStartsClean) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so nothing below it runs on Windows.
  GTEST_SKIP() << "exit_dlopen loads the library with dlopen, which Windows does not have";
#endif
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string name = UniqueName("dl");
  const std::string path = dir.File("dl.kelvo");
  {
    // The inner scope closes this process's database before the child starts, so the final check
    // is not affected by a database still open here.
    OwnedDb build(Kelvo_CreateDatabase(name.c_str()));
    ASSERT_EQ(Kelvo_CreateField(build.get(), "Item", 2, 2, 8), 2u);
    const RecordHandle h = Kelvo_CreateRecord(build.get(), "Item", "Shelf");
    ASSERT_EQ(WriteString(build.get(), h, 2, 2, "Item"), 1);
    ASSERT_EQ(Kelvo_SaveDatabase(build.get(), path.c_str()), 1);
  }
  testsupport::Child child("exit_dlopen", {KELVO_SHARED_LIBRARY, path, name});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLine(), "before=1 unloaded=1 after=0 advert=0 fresh=1");
  EXPECT_TRUE(child.Finish());
  // Asked from this process after the child has ended: nothing the child opened may still make the
  // path count as shared.
  EXPECT_EQ(Kelvo_IsSharedDatabase(path.c_str()), 0);
}

// After the unload hook has run (here by hand, with a database open and
// advertised), every call gives 0, the record area is gone, and the hook
// running again at exit does nothing.
TEST(LibraryUnloadTest, AfterUnloadEveryCallFailsAndUnloadRunsOnce) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The hook leaves the library refusing every call for the rest of the process, so it has to run
  // in a child and not among the other tests.
  testsupport::Child child("unload_child", {dir.path()});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLine(), "refused");
  int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(Kelvo_IsSharedDatabase(dir.File("unload.kelvo").c_str()), 0);
}

// ---- Many threads ----------------------------------------------------------------

// Threads creating, saving, opening and closing databases of their own at
// once, each also advertising and reading the last save: every call
// succeeds, each handle reaches its own database, and the registries end as
// they began (plus the advertisements, which stay until unload).
TEST(ModuleThreadTest, ManyThreadsCreateSaveOpenAndCloseDatabases) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const int kThreads = 8, kRounds = 12;
  const std::size_t databasesBefore = Module().m_openDatabases.size();
  const std::size_t sectionsBefore = Module().SectionCount();
  // Each thread writes only the element with its own number and the vector is never resized, so no
  // lock is needed. The main thread reads it after the joins.
  std::vector<std::string> failures(kThreads);
  // The process ID keeps names apart when two runs of these tests overlap on one machine.
  const std::string tag = std::to_string(::getpid());

  auto work = [&](int t) {
    std::string& failed = failures[t];
    // Keeps only the first failure, since later ones often follow from it. It also returns the
    // condition unchanged.
    auto check = [&](bool ok, const std::string& what) {
      if (!ok && failed.empty()) failed = what;
      return ok;
    };
    // A failure ends the thread's loop before its next round; the remaining calls of the current
    // round still run.
    for (int r = 0; r < kRounds && failed.empty(); ++r) {
      const std::string name = "mt" + tag + "-" + std::to_string(t) + "-" + std::to_string(r);
      const std::string path = dir.File(name + ".kelvo");
      DBHandle build = Kelvo_CreateDatabase(name.c_str());
      // Has the same name as build, so closing it further down must pick the database by its
      // handle, or the save that follows would lose its source.
      DBHandle other = Kelvo_CreateDatabase(name.c_str());  // closed at once
      // Different for every thread and round, since rounds stay below 1000: thread 3 in round 5
      // writes 3005. Data read from another thread's database is therefore noticed.
      uint32_t value = uint32_t(t * 1000 + r);
      check(Kelvo_CreateField(build, "Item", 2, 2, 33) == 2 &&
                Kelvo_CreateField(build, "Item", 3, 3, 4) == 3,
            "fields");
      RecordHandle h = Kelvo_CreateRecord(build, "Item", "G");
      check(h != 0 && Kelvo_WriteRecord(build, h, 2, name.c_str(), 2,
                                        uint32_t(name.size() + 1)) == 1 &&
                Kelvo_WriteRecord(build, h, 3, &value, 3, 4) == 1,
            "writes");
      check(Kelvo_CloseDatabase(&other) == 1 && other == nullptr, "close other");
      check(Kelvo_SaveDatabase(build, path.c_str()) == 1, "save");
      // Other threads save at the same time, so only a non-zero time can be expected, not that of
      // this thread's own save.
      check(Kelvo_GetLastDBSaveTime(1, nullptr) != 0, "last save");
      DBHandle loaded = Kelvo_OpenDatabase(path.c_str());
      check(loaded != nullptr && Kelvo_IsSharedDatabase(path.c_str()) == 1, "open");
      RecordHandle found = Kelvo_GetRecordHandle(loaded, name.c_str(), 0);
      uint32_t got = 0, type = 0, size = 4;
      // The handle found by name in the loaded database must equal the one given while building.
      check(found == h && Kelvo_ReadRecord(loaded, found, 3, &got, &type, &size) == 1 &&
                got == value,
            "read back");
      // Once per thread is enough: each advertisement stays until unload, which makes up the
      // kThreads extra sections expected at the end.
      if (r == 0) {
        check(Kelvo_CreateDBFileMappingInfo(name.c_str(), 1, path.c_str()) == 1, "advertise");
      }
      check(Kelvo_CloseDatabase(&loaded) == 1 && Kelvo_CloseDatabase(&build) == 1, "close");
      // The close has set loaded to null, so this read goes through a null handle and must give 0,
      // although found still holds a valid record number.
      check(Kelvo_ReadRecord(loaded, found, 3, &got, &type, &size) == 0, "closed read");
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(Module().m_openDatabases.size(), databasesBefore);
  // The sections of all 96 opened databases are gone again; only the eight advertisements from the
  // first rounds remain.
  EXPECT_EQ(Module().SectionCount(), sectionsBefore + kThreads);
}

// ---- Named shared sections -----------------------------------------------------

class ModuleSectionTest : public ::testing::Test {
 protected:
  // A module of its own for each test makes SectionCount start at 0, whatever the process-wide
  // module holds.
  CDBModule module_;
  const std::string name_ = UniqueName("section");
};

TEST_F(ModuleSectionTest, CreateMapsAndRegistersOneView) {
  void* view = nullptr;
  ASSERT_EQ(module_.CreateSection(&view, name_, 4096), 1);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(module_.SectionCount(), 1u);
  // At least, not exactly: the system may round a view up to whole pages. Filling all 4096 bytes
  // then shows that the requested range can be written.
  EXPECT_GE(module_.ViewSize(view), 4096u);
  std::memset(view, 0x33, 4096);
  EXPECT_EQ(module_.ReleaseSection(&view), 1);
}

// Overwriting the variable would lose the only address through which the earlier view can be
// released. Create and open therefore refuse when it is not null, whether the name is new or
// already in use.
TEST_F(ModuleSectionTest, VariableHoldingAViewIsNeverOverwritten) {
  void* view = nullptr;
  ASSERT_EQ(module_.CreateSection(&view, name_, 64), 1);
  void* const held = view;
  const std::string other = UniqueName("other");
  EXPECT_EQ(module_.CreateSection(&view, other, 64), 0);
  EXPECT_EQ(module_.CreateSection(&view, name_, 64), 0);
  EXPECT_EQ(module_.OpenSection(&view, name_), 0);
  EXPECT_EQ(view, held);
  EXPECT_EQ(module_.SectionCount(), 1u);
  // The refused create made no section either.
  void* probe = nullptr;
  EXPECT_EQ(module_.OpenSection(&probe, other), 0);
  EXPECT_EQ(module_.ReleaseSection(&view), 1);
}

// A create on a live name attaches to the existing section, and each view has its own address and
// its own entry. Asking for 4096 bytes the second time does not enlarge the 64-byte section.
TEST_F(ModuleSectionTest, TwoViewsOfOneNameAreTwoEntriesOnOneMemory) {
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(module_.CreateSection(&first, name_, 64), 1);
  ASSERT_EQ(module_.CreateSection(&second, name_, 4096), 1);  // takes the live one
  void* third = nullptr;
  ASSERT_EQ(module_.OpenSection(&third, name_), 1);
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  EXPECT_EQ(module_.SectionCount(), 3u);
  // Written through one view and read through the others, which proves shared memory and not three
  // copies.
  static_cast<char*>(first)[10] = 'k';
  EXPECT_EQ(static_cast<char*>(second)[10], 'k');
  EXPECT_EQ(static_cast<char*>(third)[10], 'k');
  // A live section keeps the size it was created with.
  EXPECT_EQ(module_.ViewSize(second), module_.ViewSize(first));

  EXPECT_EQ(module_.ReleaseSection(&first), 1);
  EXPECT_EQ(module_.SectionCount(), 2u);
  // Releasing one view unmaps only that address; the section lives on through the remaining two.
  EXPECT_EQ(static_cast<char*>(second)[10], 'k');
  EXPECT_EQ(module_.ReleaseSection(&second), 1);
  EXPECT_EQ(module_.ReleaseSection(&third), 1);
  EXPECT_EQ(module_.SectionCount(), 0u);
}

// Opening never creates: the name stays unknown, the variable stays null and no entry is added.
TEST_F(ModuleSectionTest, OpenOfUnknownNameFails) {
  void* view = nullptr;
  EXPECT_EQ(module_.OpenSection(&view, name_), 0);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(module_.SectionCount(), 0u);
}

TEST_F(ModuleSectionTest, SectionIsGoneAfterItsLastViewIsReleased) {
  void* view = nullptr;
  ASSERT_EQ(module_.CreateSection(&view, name_, 64), 1);
  // A mark that would still be there if the later create took up the old memory again.
  static_cast<char*>(view)[0] = 'x';
  ASSERT_EQ(module_.ReleaseSection(&view), 1);
  EXPECT_EQ(module_.OpenSection(&view, name_), 0);
  // A new create starts from zero bytes.
  ASSERT_EQ(module_.CreateSection(&view, name_, 64), 1);
  EXPECT_EQ(static_cast<char*>(view)[0], 0);
  EXPECT_EQ(module_.ReleaseSection(&view), 1);
}

// The first release clears the variable, so the second call sees null and gives 0. The copy then
// tries the old address itself, which must be refused because its entry is gone.
TEST_F(ModuleSectionTest, ReleaseTwiceGivesZeroTheSecondTime) {
  void* view = nullptr;
  ASSERT_EQ(module_.CreateSection(&view, name_, 64), 1);
  void* copy = view;
  EXPECT_NE(module_.ReleaseSection(&view), 0);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(module_.SectionCount(), 0u);
  EXPECT_EQ(module_.ReleaseSection(&view), 0);
  // The old address is no longer a registered view.
  EXPECT_EQ(module_.ReleaseSection(&copy), 0);
  EXPECT_EQ(module_.ViewSize(copy), 0u);
}

TEST_F(ModuleSectionTest, NullVariableAddressIsRefused) {
  EXPECT_EQ(module_.CreateSection(nullptr, name_, 64), 0);
  EXPECT_EQ(module_.OpenSection(nullptr, name_), 0);
  EXPECT_EQ(module_.ReleaseSection(nullptr), 0);
  EXPECT_EQ(module_.SectionCount(), 0u);
  // Confirms that the refused create above left no section behind under this name.
  void* view = nullptr;
  EXPECT_EQ(module_.OpenSection(&view, name_), 0);
}

// ---- What the shared library exports ------------------------------------------

// The 28 functions of the interface, at ordinals 1 to 28 in this order.
const char* const kExports[] = {
    "Kelvo_CreateDatabase",          "Kelvo_OpenDatabase",
    "Kelvo_SaveDatabase",            "Kelvo_CloseDatabase",
    "Kelvo_CreateField",             "Kelvo_CreateRecord",
    "Kelvo_WriteRecord",             "Kelvo_ReadRecord",
    "Kelvo_WriteGroupInfo",          "Kelvo_ReadGroupInfo",
    "Kelvo_GetRecordHandle",         "Kelvo_GetRecordCount",
    "Kelvo_GetRecordID",             "Kelvo_GetRecordName",
    "Kelvo_EnumRecordName",          "Kelvo_EnumRecordClass",
    "Kelvo_GetGroupCount",           "Kelvo_GetGroupID",
    "Kelvo_GetGroupName",            "Kelvo_EnumGroupName",
    "Kelvo_GetRecordCountOfGroup",   "Kelvo_EnumRecordNameOfGroup",
    "Kelvo_IsSharedDatabase",        "Kelvo_EnumRecordHandleByGroup",
    "Kelvo_EmptyRecordHandle",       "Kelvo_GetLastDBSaveTime",
    "Kelvo_CreateDBFileFromMapping", "Kelvo_CreateDBFileMappingInfo",
};

// Ordinal to name, as src/kelvo.def lists the exports: the 28, then the
// extensions.
std::map<unsigned, std::string> DefinedExports() {
  // Reads the definition file line by line as a name and an ordinal, so "Kelvo_CreateDatabase @1"
  // becomes entry 1. Other lines are passed over, and a file that cannot be opened gives an empty
  // map, which the calling test has to notice.
  std::map<unsigned, std::string> exports;
  std::ifstream def(KELVO_EXPORTS_DEF);
  std::string line;
  while (std::getline(def, line)) {
    std::istringstream fields(line);
    std::string name, ordinal;
    // The extractions come first: ordinal[0] is looked at only when both words were read and the
    // ordinal is therefore not empty.
    if (fields >> name >> ordinal && name.rfind("Kelvo_", 0) == 0 && ordinal[0] == '@') {
      exports[unsigned(std::stoul(ordinal.substr(1)))] = name;
    }
  }
  return exports;
}

// The size must be strictly greater than 28 because the extensions follow the fixed interface.
// After that each ordinal from 1 on has to carry its name from the list, since programs linked by
// ordinal depend on that number.
TEST(ExportTest, DefinitionFileKeepsTheInterfaceAtItsOrdinals) {
  const std::map<unsigned, std::string> defined = DefinedExports();
  ASSERT_GT(defined.size(), std::size(kExports)) << KELVO_EXPORTS_DEF;
  for (std::size_t i = 0; i < std::size(kExports); ++i) {
    EXPECT_EQ(defined.at(unsigned(i + 1)), kExports[i]);
  }
}

// What `nm OPTIONS FILE` prints, or "" with a failure when nm fails.
std::string Nm(const std::string& options, const std::string& file) {
  // The quotes keep a path with spaces in one piece, and error text is dropped so that only
  // symbols reach the output.
  const std::string command = "nm " + options + " '" + file + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << command;
    return std::string();
  }
  std::string output;
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  // The exit status is known only here, after the output has been read to its end. Output from a
  // failed run is discarded instead of being taken as a complete list.
  if (::pclose(pipe) != 0) {
    ADD_FAILURE() << "nm failed on " << file;
    return std::string();
  }
  return output;
}

// Both directions count: a missing function and an additional one are equally a failure. On
// Windows the ordinals are compared as well; elsewhere only the names can be.
TEST(ExportTest, SharedLibraryExportsExactlyTheInterface) {
  const std::map<unsigned, std::string> expected = DefinedExports();
#ifdef _WIN32
  // Exactly these names, at these ordinals.
  std::map<unsigned, std::string> exports;
  ASSERT_TRUE(testsupport::DllExports(KELVO_SHARED_LIBRARY, &exports)) << KELVO_SHARED_LIBRARY;
  EXPECT_EQ(exports, expected);
  return;
#endif
  // -D reads the dynamic symbol table, which is what other programs can link to, and not the
  // library's internal symbols.
  const std::string output = Nm("-D --defined-only", KELVO_SHARED_LIBRARY);
  ASSERT_FALSE(output.empty());

  std::set<std::string> functions;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, kind, symbol;
    // A defined symbol is printed as address, kind and name; lines with fewer words are not
    // symbols.
    if (!(fields >> address >> kind >> symbol)) continue;
    // Absolute symbols are version nodes, not code or data.
    if (kind == "A") continue;
    // Applies to every kind of symbol, so exported data or C++ names without the prefix fail here,
    // even though only functions (kind T) are collected for the comparison.
    EXPECT_EQ(symbol.rfind("Kelvo_", 0), 0u) << "exported: " << line;
    if (kind == "T") functions.insert(symbol);
  }
  std::set<std::string> names;
  for (const auto& e : expected) names.insert(e.second);
  EXPECT_EQ(functions, names);
}

TEST(ExportTest, HeaderWorksFromC) { EXPECT_EQ(kelvo_c_header_check(), 1); }

#ifdef KELVO_TOOL
// The tool compiles in part of the platform layer for `kelvo gc`. A Kelvo_
// function defined in the tool itself (the internal library or the module
// linked in) would take the place of the shared library's: the tool would
// work on a module of its own, which no other process's databases are in.
TEST(ExportTest, ToolReachesTheSharedLibrarysInterface) {
  // Without -D this covers the tool's full symbol table, including functions it does not export.
  const std::string defined = Nm("--defined-only", KELVO_TOOL);
  ASSERT_FALSE(defined.empty());
  std::istringstream lines(defined);
  std::string line;
  while (std::getline(lines, line)) {
    // The leading space ties the match to the start of a symbol's name, so a longer name that
    // merely contains Kelvo_ does not count.
    EXPECT_EQ(line.find(" Kelvo_"), std::string::npos) << "defined in the tool: " << line;
  }
  // The other half of the proof: the tool refers to Kelvo_OpenDatabase without defining it, so the
  // function has to come from a library at load time.
  EXPECT_NE(Nm("--undefined-only", KELVO_TOOL).find(" Kelvo_OpenDatabase"), std::string::npos);
}
#endif

}  // namespace
}  // namespace coretest
}  // namespace kelvo
