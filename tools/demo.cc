// kelvo demo: builds a small plant database, saves it, opens it, and lets a
// second process write a live value that this one then reads back.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands.h"
#include "file_image.h"
#include "live.h"

// Builds a sample database from a fixed table, saves it, then opens the file again and tells each
// step on stdout as numbered prose. RunDemo drives it all: Define sets up the fields, Populate
// fills them, and the building handle is closed before the file is opened for the live part. There
// RunChild starts this same program to write a value, and Speed reads it before and after. The
// step texts quote record names, IDs and counts, so they must change together with the table.
extern char** environ;

namespace kelvo_tool {

namespace {

// Type codes are the application's own; the library only compares them.
const uint32_t kCodeId = 1, kCodeText = 2, kCodeInt32 = 3, kCodeUInt16 = 4;

// The type decides where the numbers go. Pump and Tank store live and extra as 4-byte fields 3 and
// 4; a Valve stores live in 2 bytes, and its field 5 is a text derived from live.
struct Plant {
  const char* type;
  const char* group;
  uint32_t id;
  const char* name;
  const char* cls;
  int32_t live;   // field 3
  int32_t extra;  // field 4 or 5, by type
};

// RunDemo looks up P-101 and ID 211 and announces 8 records, so those rows and the count are not
// free to change alone. P-101 starts at 1450.
const Plant kRecords[] = {
    {"Pump", "Intake", 101, "P-101", "centrifugal", 1450, 320},
    {"Pump", "Intake", 102, "P-102", "centrifugal", 0, 320},
    {"Valve", "Intake", 111, "V-111", "butterfly", 100, 0},
    {"Pump", "Treatment", 201, "P-201", "dosing", 60, 2},
    {"Valve", "Treatment", 211, "V-211", "gate", 35, 0},
    {"Valve", "Treatment", 212, "V-212", "check", 0, 0},
    {"Tank", "Storage", 301, "T-301", "reservoir", 4200, 1500},
    {"Tank", "Storage", 302, "T-302", "reservoir", 3900, 1500},
};

bool Define(DBHandle db) {
  struct Field { const char* type; uint32_t id, code, size; };
  // Text sizes include the closing zero: 16 bytes hold a name of up to 15 characters. Valve
  // differs from the others in having a 2-byte field 3 and a text field 5.
  const Field fields[] = {
      {"Pump", 1, kCodeId, 4},     {"Pump", 2, kCodeText, 16},  {"Pump", 3, kCodeInt32, 4},
      {"Pump", 4, kCodeInt32, 4},  {"Pump", 6, kCodeText, 16},  {"Valve", 1, kCodeId, 4},
      {"Valve", 2, kCodeText, 16}, {"Valve", 3, kCodeUInt16, 2}, {"Valve", 5, kCodeText, 12},
      {"Valve", 6, kCodeText, 16}, {"Tank", 1, kCodeId, 4},     {"Tank", 2, kCodeText, 16},
      {"Tank", 3, kCodeInt32, 4},  {"Tank", 4, kCodeInt32, 4},  {"Tank", 6, kCodeText, 16},
  };
  for (const Field& f : fields) {
    // Kelvo_CreateField gives back the field's ID on success, so any other result stops the setup.
    if (Kelvo_CreateField(db, f.type, f.id, f.code, f.size) != f.id) return false;
  }
  return true;
}

// The length sent counts the closing zero.
bool Text(DBHandle db, RecordHandle h, uint32_t field, const char* s) {
  return Kelvo_WriteRecord(db, h, field, s, kCodeText, static_cast<uint32_t>(std::strlen(s) + 1));
}

bool Populate(DBHandle db) {
  for (const Plant& p : kRecords) {
    RecordHandle h = Kelvo_CreateRecord(db, p.type, p.group);
    bool valve = std::strcmp(p.type, "Valve") == 0;
    // A Valve's field 3 is a 2-byte unsigned field, so the value is narrowed into a variable of
    // that width before its address is passed.
    uint16_t opening = static_cast<uint16_t>(p.live);
    // The chain stops at the first failed write. A Valve with live 0, such as V-212, gets "manual"
    // in field 5.
    bool ok = h != 0 && Kelvo_WriteRecord(db, h, 1, &p.id, kCodeId, 4) &&
              Text(db, h, 2, p.name) && Text(db, h, 6, p.cls) &&
              (valve ? Kelvo_WriteRecord(db, h, 3, &opening, kCodeUInt16, 2) &&
                           Text(db, h, 5, p.live ? "electric" : "manual")
                     : Kelvo_WriteRecord(db, h, 3, &p.live, kCodeInt32, 4) &&
                           Kelvo_WriteRecord(db, h, 4, &p.extra, kCodeInt32, 4));
    if (!ok) return false;
  }
  return Kelvo_WriteGroupInfo(db, 10, "Intake", "River intake station", 1) &&
         Kelvo_WriteGroupInfo(db, 20, "Treatment", "Filtration and dosing", 2) &&
         Kelvo_WriteGroupInfo(db, 30, "Storage", "Clean water reservoirs", 3);
}

// Creates each leading part in turn: "a/b" makes "a", then "a/b". Starting at 1 keeps a leading
// slash from yielding an empty part.
bool MakeDirectories(const std::string& dir) {
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos < dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    // A part that already exists is fine, which lets the default "." and repeated runs pass.
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Runs this program as a child with `args`; its output, indented.
bool RunChild(const std::string& self, const std::vector<std::string>& args, pid_t* pid,
              std::string* output) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Errors share the pipe with normal output, so RunDemo can print the child's explanation if it
  // fails.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(self.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Takes self as a path, with no search through PATH. The error comes back as the result, not in
  // errno.
  int error = ::posix_spawn(pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (error != 0) {
    ::close(fds[0]);
    return false;
  }
  char buf[512];
  ssize_t got;
  // Reading ends when no write end is left open, which is why the parent closes its own first.
  // Draining the pipe before waiting also keeps a child with much output from blocking.
  while ((got = ::read(fds[0], buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) output->append(buf, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal counts as a failure, like a nonzero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads field 3 as 4 bytes, which suits Pump and Tank but not the 2-byte field of a Valve.
int32_t Speed(DBHandle db, RecordHandle h) {
  int32_t v = 0;
  uint32_t size = sizeof v;
  Kelvo_ReadRecord(db, h, 3, &v, nullptr, &size);
  return v;
}

}  // namespace

int RunDemo(const DemoOptions& options) {
  // The process ID keeps the names of demos running at the same time apart.
  std::string name = options.name.empty() ? "Plant-" + std::to_string(::getpid()) : options.name;
  if (!MakeDirectories(options.dir)) return Fail("cannot create the directory " + options.dir);
  std::string path = options.dir + "/plant.kelvo";
  std::string pid = std::to_string(::getpid());
  // Prose wraps at 80 columns, or narrower on a narrow terminal.
  unsigned width = TerminalWidth();
  // Width 0 means no terminal and becomes 80; 60 stays 60, and 200 is cut to 80.
  width = width == 0 || width > 80 ? 80 : width;
  auto step = [&](int n, const std::string& text) {
    // Room for a two-digit step: "12. " is four characters and a zero.
    char head[8];
    std::snprintf(head, sizeof head, "%2d. ", n);
    PrintWrapped(head, text, width);
    std::cout << std::flush;
  };

  std::cout << "Kelvo demo: a water plant's pumps, valves and tanks, shared live\n"
               "between processes.\n\n";
  {
    DBHandle db = Kelvo_CreateDatabase(name.c_str());
    if (db == 0) return Fail("cannot create a database named " + name);
    // A failure is carried in ok, not returned at once, so that the database is closed below on
    // either path.
    bool ok = Define(db);
    step(1, "Define record types Pump, Valve and Tank: numbered fixed-size fields, "
            "1 ID, 2 name, 3 live value, 6 class.");
    ok = ok && Populate(db);
    step(2, "Create 8 records in the groups Intake, Treatment and Storage and write "
            "their fields; IDs and names go into the indexes.");
    // Populate has already written these entries; this step only tells of them.
    step(3, "Add a group information entry (ID, text, data) for each group.");
    int saved = ok ? Kelvo_SaveDatabase(db, path.c_str()) : 0;
    Kelvo_CloseDatabase(&db);
    if (!saved) return Fail("building or saving " + path + " failed");
  }
  uint32_t stamp = Kelvo_GetLastDBSaveTime(1, nullptr);
  struct stat st {};
  ::stat(path.c_str(), &st);
  step(4, "Save database " + name + " into one read-only file, " + path + " (" +
              std::to_string(st.st_size) + " bytes, saved " + IsoTime(stamp) + ").");

  {
    // The handle belongs to this block, so that step 12 can ask about the file after it is closed.
    OpenDatabase db(path);
    if (!db) return Fail(OpenFailure(path));
    step(5, "This process (pid " + pid + ") opens the file: its records now live in "
            "the shared record area " + RecordAreaName(name, stamp) + ".");
    // Lower case on purpose: the stored name is "P-101", and step 6 shows that case is ignored.
    RecordHandle pump = Kelvo_GetRecordHandle(db.get(), "p-101", 0);
    if (pump == 0) return Fail("P-101 is not in the name index");
    step(6, "Find P-101 by name, ignoring case (handle " + HandleHex(pump) +
                "): its speed, field 3, reads " + std::to_string(Speed(db.get(), pump)) +
                " rpm.");
    step(7, "A second process opens the same file and writes field 3: kelvo set " + path +
                " P-101 3 1480");
    pid_t child = 0;
    std::string output;
    // The database stays open here while the child writes 1480, so the second call of Speed goes
    // through the same handle as the first.
    if (!RunChild(options.self, {"set", path, "P-101", "3", "1480"}, &child, &output)) {
      std::cout << output;
      return Fail("the second process failed");
    }
    std::cout << "    [pid " << child << "] " << output;
    step(8, "Back in pid " + pid + ", P-101's speed reads " +
                std::to_string(Speed(db.get(), pump)) +
                " rpm: the other process's write, seen at once.");

    FileImage image;
    std::string error;
    const RecordInfo* record = nullptr;
    const TypeInfo* type = nullptr;
    const FieldInfo* field = nullptr;
    std::vector<uint8_t> bytes;
    // Each pointer is tested before the next lookup uses it. If any part fails, step 9 is left out
    // and the demo goes on.
    if (LoadFileImage(path, &image, &error) && (record = image.Record(pump)) &&
        (type = image.TypeOf(*record)) && (field = type->Field(3)) &&
        image.FieldBytes(*record, *field, &bytes)) {
      step(9, "The file still holds " + ReadableString(bytes) +
                  ": live writes go to the shared area, never into the file.");
    }
    // Starts zeroed, so it is a valid empty string before the call.
    char idName[40] = {};
    Kelvo_GetRecordName(db.get(), 211, idName, sizeof idName);
    step(10, "Find by ID: #211 is " + std::string(idName) + "; and P-101's ID is " +
                 std::to_string(Kelvo_GetRecordID(db.get(), "P-101")) + ".");
    // Asked while this process still has the file open; step 12 repeats the question afterwards.
    // The answer may still be yes then, if another process has it open.
    step(11, std::string("Is the file loaded in some process now? ") +
                 (Kelvo_IsSharedDatabase(path.c_str()) ? "yes" : "no") + ".");
  }
  step(12, std::string("After this process closed it: ") +
               (Kelvo_IsSharedDatabase(path.c_str()) ? "still loaded" : "no longer loaded") +
               ". The area lives while a process has the file open; the next open "
               "fills it from the file again.");
  std::cout << "\nThe file stays for you to explore:\n"
               "  kelvo info  " << path << "\n"
               "  kelvo dump  " << path << "\n"
               "  kelvo check " << path << "\n"
               "  kelvo watch " << path << "    (q quits)\n"
               "and, while watch runs, from a second terminal:\n"
               "  kelvo set " << path << " P-101 3 1500\n"
               "  kelvo get " << path << " P-101 3\n";
  return 0;
}

}  // namespace kelvo_tool
