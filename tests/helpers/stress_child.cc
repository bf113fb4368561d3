// A second process for the crash, concurrency and resource-limit tests.
// Runs the commands on its command line in order, through the C interface,
// and prints one line per result so that the test can follow on the pipe.
//
// Databases built here ("grids") have one record type: field 1 the ID,
// field 2 the name, fields 3 .. 2+FIELDS u32 values. Record k is named "c<k>",
// has ID k + 1 and lies in group "g<k / 1000>". Field 3 of record 0 holds
// GEN, the marker that tells one save of a grid from another; every other
// value is GridValue(k, field), whatever GEN is.
//
//   save PATH NAME RECORDS FIELDS GEN    builds and saves: saved RC
//   saveloop PATH NAME RECORDS FIELDS GEN
//                                        builds, saves once, prints
//                                        "ready MICROSECONDS" (that save's
//                                        duration), then until killed: sets
//                                        the marker to GEN + 1, GEN + 2, ...,
//                                        printing "saving MARKER" before each
//                                        save over PATH
//   build NAME RECORDS FIELDS GEN        builds and keeps a grid: built
//   save-built PATH                      saves it: save RC LASTTIME LASTPATH
//                                        (the module's last save; "-" for an
//                                        empty path)
//   openloop PATH RECORDS MILLIS         prints "ready", then opens and closes
//                                        PATH for MILLIS ms and until one open
//                                        succeeded (0: until killed),
//                                        checking each open grid's name count
//                                        and last record, and after a refused
//                                        open that the file at PATH is whole:
//                                        opens OK REFUSED BAD
//   open PATH                            opened | fail
//   groups                               groups COUNT (of the open database)
//   write K FIELD VALUE                  ok | fail     (u32 into record c<K>)
//   read K FIELD                         the value | fail
//   readall N FIELD                      values V0 .. V(N-1) (fail for each
//                                        that cannot be read)
//   writer K ITERATIONS FIELDS           writes value i into field
//                                        3 + i % FIELDS of record c<K> for
//                                        i < ITERATIONS, reading each back:
//                                        wrote MISMATCHES
//   verify N ITERATIONS FIELDS           checks the final values every writer
//                                        0 .. N-1 left: verified BAD
//   close                                closed | fail
//   shared PATH                          shared RC
//   copy NAME DEST                       Kelvo_CreateDBFileFromMapping: copy RC
//   limit-fsize BYTES                    RLIMIT_FSIZE, SIGXFSZ ignored: limited
//   await                                prints "waiting", reads one line
//   hold                                 waits for stdin to close: eof
//   kill-self                            raises SIGKILL
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/handle.h"
#include "frame/module.h"
#include "kelvo/kelvo.h"

namespace {

const uint32_t kIdType = 1, kNameType = 2, kValueType = 3;
const uint32_t kNameSize = 16;
const uint32_t kRecordsPerGroup = 1000;
const uint32_t kFirstValueField = 3;

void Say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

uint32_t GridValue(uint32_t k, uint32_t field) { return k * 2654435761u ^ (field * 40503u); }

// The value writer K leaves in field 3 + j after `iterations` writes.
uint32_t WriterValue(uint32_t k, uint32_t i) { return (k + 1) << 24 | i; }

DBHandle BuildGrid(const std::string& name, uint32_t records, uint32_t fields, uint32_t gen) {
  DBHandle db = Kelvo_CreateDatabase(name.c_str());
  if (db == nullptr) return nullptr;
  Kelvo_CreateField(db, "Cell", 1, kIdType, 4);
  Kelvo_CreateField(db, "Cell", 2, kNameType, kNameSize);
  for (uint32_t f = 0; f < fields; ++f)
    Kelvo_CreateField(db, "Cell", kFirstValueField + f, kValueType, 4);
  for (uint32_t k = 0; k < records; ++k) {
    std::string group = "g" + std::to_string(k / kRecordsPerGroup);
    RecordHandle h = Kelvo_CreateRecord(db, "Cell", group.c_str());
    std::string recordName = "c" + std::to_string(k);
    uint32_t id = k + 1;
    bool ok =
        h != 0 && Kelvo_WriteRecord(db, h, 1, &id, kIdType, 4) &&
        Kelvo_WriteRecord(db, h, 2, recordName.c_str(), kNameType, uint32_t(recordName.size() + 1));
    for (uint32_t f = 0; ok && f < fields; ++f) {
      uint32_t field = kFirstValueField + f;
      uint32_t value = k == 0 && f == 0 ? gen : GridValue(k, field);
      ok = Kelvo_WriteRecord(db, h, field, &value, kValueType, 4);
    }
    if (!ok) {
      Kelvo_CloseDatabase(&db);
      return nullptr;
    }
  }
  return db;
}

RecordHandle Record(DBHandle db, uint32_t k) {
  return Kelvo_GetRecordHandle(db, ("c" + std::to_string(k)).c_str(), 0);
}

bool ReadValue(DBHandle db, uint32_t k, uint32_t field, uint32_t* value) {
  uint32_t size = 4;
  return Kelvo_ReadRecord(db, Record(db, k), field, value, nullptr, &size) == 1;
}

bool WriteValue(DBHandle db, uint32_t k, uint32_t field, uint32_t value) {
  return Kelvo_WriteRecord(db, Record(db, k), field, &value, kValueType, 4) == 1;
}

// Unbuffered, so that no line meant for a later "await" is swallowed.
bool ReadLineFromStdin(std::string* line) {
  line->clear();
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    *line += c;
  }
}

// Whether the file at `path` ends with its own length, as a complete
// database file does.
bool WholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  uint8_t tail[4] = {};
  bool whole = ::fstat(fd, &st) == 0 && st.st_size >= 8 &&
               ::pread(fd, tail, 4, st.st_size - 4) == 4 &&
               (uint32_t(tail[0]) | uint32_t(tail[1]) << 8 | uint32_t(tail[2]) << 16 |
                uint32_t(tail[3]) << 24) == uint64_t(st.st_size);
  ::close(fd);
  return whole;
}

uint32_t Number(const char* s) { return uint32_t(std::strtoul(s, nullptr, 0)); }

}  // namespace

int main(int argc, char** argv) {
  DBHandle db = nullptr;     // the open (loaded) database
  DBHandle built = nullptr;  // a grid kept by "build"
  int i = 1;
  auto arg = [&]() -> const char* {
    if (i >= argc) {
      Say("missing argument");
      std::exit(2);
    }
    return argv[i++];
  };
  while (i < argc) {
    std::string command = argv[i++];
    if (command == "save" || command == "saveloop") {
      std::string path = arg(), name = arg();
      uint32_t records = Number(arg()), fields = Number(arg()), gen = Number(arg());
      DBHandle grid = BuildGrid(name, records, fields, gen);
      auto start = std::chrono::steady_clock::now();
      int rc = Kelvo_SaveDatabase(grid, path.c_str());
      auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
      if (command == "save") {
        Say("saved " + std::to_string(rc));
        Kelvo_CloseDatabase(&grid);
        continue;
      }
      if (rc != 1) {
        Say("fail");
        return 1;
      }
      Say("ready " + std::to_string(micros));
      RecordHandle first = Record(grid, 0);
      for (uint32_t marker = gen + 1;; ++marker) {
        Kelvo_WriteRecord(grid, first, kFirstValueField, &marker, kValueType, 4);
        Say("saving " + std::to_string(marker));
        Kelvo_SaveDatabase(grid, path.c_str());
      }
    } else if (command == "build") {
      std::string name = arg();
      uint32_t records = Number(arg()), fields = Number(arg()), gen = Number(arg());
      built = BuildGrid(name, records, fields, gen);
      Say(built ? "built" : "fail");
    } else if (command == "save-built") {
      std::string path = arg();
      int rc = Kelvo_SaveDatabase(built, path.c_str());
      kelvo::CDBModule& module = kelvo::Module();
      std::string last = module.m_strLastSavePath.empty() ? "-" : module.m_strLastSavePath;
      Say("save " + std::to_string(rc) + " " + std::to_string(module.m_lastSaveTime) + " " + last);
    } else if (command == "openloop") {
      std::string path = arg();
      uint32_t records = Number(arg()), millis = Number(arg());
      Say("ready");
      auto start = std::chrono::steady_clock::now();
      auto until = start + std::chrono::milliseconds(millis);
      // On a loaded machine a saver can refuse every open for a while; going
      // on until one succeeds lets the test insist on a whole open.
      auto limit = start + std::chrono::seconds(20);
      uint32_t ok = 0, refused = 0, bad = 0;
      for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (millis != 0 && now >= until && (ok > 0 || now >= limit)) break;
        DBHandle grid = Kelvo_OpenDatabase(path.c_str());
        if (grid == nullptr) {
          // Refused while a save holds the file; but whatever lies at the
          // path must always be a whole file.
          ++(WholeFile(path) ? refused : bad);
          continue;
        }
        uint32_t last = 0, field = kFirstValueField + 1;
        bool whole = Kelvo_GetRecordCount(grid) == records &&
                     ReadValue(grid, records - 1, field, &last) &&
                     last == GridValue(records - 1, field);
        ++(whole ? ok : bad);
        Kelvo_CloseDatabase(&grid);
      }
      Say("opens " + std::to_string(ok) + " " + std::to_string(refused) + " " +
          std::to_string(bad));
    } else if (command == "open") {
      std::string path = arg();
      if (db != nullptr) Kelvo_CloseDatabase(&db);
      db = Kelvo_OpenDatabase(path.c_str());
      Say(db ? "opened" : "fail");
    } else if (command == "groups") {
      Say("groups " + std::to_string(db ? kelvo::FromHandle(db)->GroupCount() : 0));
    } else if (command == "write") {
      uint32_t k = Number(arg()), field = Number(arg()), value = Number(arg());
      Say(WriteValue(db, k, field, value) ? "ok" : "fail");
    } else if (command == "read") {
      uint32_t k = Number(arg()), field = Number(arg());
      uint32_t value = 0;
      Say(ReadValue(db, k, field, &value) ? std::to_string(value) : "fail");
    } else if (command == "readall") {
      uint32_t n = Number(arg()), field = Number(arg());
      std::string line = "values";
      for (uint32_t k = 0; k < n; ++k) {
        uint32_t value = 0;
        line += ReadValue(db, k, field, &value) ? " " + std::to_string(value) : " fail";
      }
      Say(line);
    } else if (command == "writer") {
      uint32_t k = Number(arg()), iterations = Number(arg()), fields = Number(arg());
      RecordHandle h = Record(db, k);
      uint32_t mismatches = 0;
      for (uint32_t n = 0; n < iterations; ++n) {
        uint32_t field = kFirstValueField + n % fields;
        uint32_t value = WriterValue(k, n), back = 0, size = 4;
        if (Kelvo_WriteRecord(db, h, field, &value, kValueType, 4) != 1 ||
            Kelvo_ReadRecord(db, h, field, &back, nullptr, &size) != 1 || back != value) {
          ++mismatches;
        }
      }
      Say("wrote " + std::to_string(mismatches));
    } else if (command == "verify") {
      uint32_t writers = Number(arg()), iterations = Number(arg()), fields = Number(arg());
      uint32_t bad = 0;
      for (uint32_t k = 0; k < writers; ++k) {
        for (uint32_t j = 0; j < fields && j < iterations; ++j) {
          uint32_t last = (iterations - 1 - j) / fields * fields + j;
          uint32_t value = 0;
          if (!ReadValue(db, k, kFirstValueField + j, &value) || value != WriterValue(k, last))
            ++bad;
        }
      }
      Say("verified " + std::to_string(bad));
    } else if (command == "close") {
      Say(Kelvo_CloseDatabase(&db) == 1 ? "closed" : "fail");
    } else if (command == "shared") {
      Say("shared " + std::to_string(Kelvo_IsSharedDatabase(arg())));
    } else if (command == "copy") {
      std::string name = arg(), dest = arg();
      Say("copy " + std::to_string(Kelvo_CreateDBFileFromMapping(name.c_str(), dest.c_str())));
    } else if (command == "limit-fsize") {
      rlimit limit;
      limit.rlim_cur = limit.rlim_max = Number(arg());
      ::signal(SIGXFSZ, SIG_IGN);
      Say(::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? "limited" : "fail");
    } else if (command == "await") {
      Say("waiting");
      std::string line;
      if (!ReadLineFromStdin(&line)) return 0;
    } else if (command == "hold") {
      std::string line;
      while (ReadLineFromStdin(&line)) {
      }
      Say("eof");
    } else if (command == "kill-self") {
      ::raise(SIGKILL);
    } else {
      Say("unknown command " + command);
      return 2;
    }
  }
  Kelvo_CloseDatabase(&db);
  Kelvo_CloseDatabase(&built);
  return 0;
}
