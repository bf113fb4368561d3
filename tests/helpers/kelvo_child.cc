// A second process for the store and sharing tests, using nothing but the C
// interface. Runs the commands on its command line in order and prints one
// line per command, flushed, so that the test can follow along on the pipe.
// Databases use the record type "Item": field 1 ID, field 2 name (33
// bytes), field 3 a 4-byte value.
//
//   open PATH            opened | fail      the newest handle is the current one
//   close                closed | fail      closes the current handle
//   write NAME FIELD V   ok | fail          u32 V into a field of record NAME
//   read NAME FIELD      the field's first 4 bytes as u32 | fail
//   records              the number of records the enumeration finds | fail
//   shared PATH          Kelvo_IsSharedDatabase: 1 | 0
//   advertise DB STAMP PATH   Kelvo_CreateDBFileMappingInfo: 1 | 0
//   copy DB DEST         Kelvo_CreateDBFileFromMapping: 1 | 0
//   savetime FLAG PATH   Kelvo_GetLastDBSaveTime, in decimal
//   build NAME COUNT     built | fail       a build-mode database of COUNT
//                                           items item1.. in group G, ID i,
//                                           value 10 i; becomes current
//   big NAME BYTES       built | fail       one record "big" whose field 3 is
//                                           BYTES bytes long
//   save PATH            Kelvo_SaveDatabase of the current handle: 1 | 0
//   fsize BYTES          limited | fail     RLIMIT_FSIZE, SIGXFSZ ignored
//   vmpeak               the peak of the address space so far, in KiB: an
//                                           allocation shows here even when
//                                           it was freed without being touched
//   await                reads a line from stdin: go | eof
//   hold                 waits for stdin to close: eof
//   kill-self            raises SIGKILL
//   exit                 ends at once (the library unloads normally)
#include <signal.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>  // no file size limit; kill-self ends the process hard
#else
#include <sys/resource.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/kelvo.h"
#include "../support/child_io.h"

namespace {

using kelvo::testsupport::Say;
using kelvo::testsupport::ToU32;

std::vector<DBHandle> g_handles;

DBHandle Current() { return g_handles.empty() ? nullptr : g_handles.back(); }

bool DefineItem(DBHandle db, uint32_t valueSize) {
  return Kelvo_CreateField(db, "Item", 1, 1, 4) == 1 &&
         Kelvo_CreateField(db, "Item", 2, 2, 33) == 2 &&
         Kelvo_CreateField(db, "Item", 3, 3, valueSize) == 3;
}

bool AddItem(DBHandle db, const std::string& name, uint32_t id, const void* value,
             uint32_t valueSize) {
  RecordHandle h = Kelvo_CreateRecord(db, "Item", "G");
  return h != 0 && Kelvo_WriteRecord(db, h, 1, &id, 1, 4) == 1 &&
         Kelvo_WriteRecord(db, h, 2, name.c_str(), 2,
                           static_cast<uint32_t>(name.size() + 1)) == 1 &&
         Kelvo_WriteRecord(db, h, 3, value, 3, valueSize) == 1;
}

bool Build(const char* name, uint32_t count) {
  DBHandle db = Kelvo_CreateDatabase(name);
  bool ok = db != nullptr && DefineItem(db, 4);
  for (uint32_t i = 1; ok && i <= count; ++i) {
    uint32_t value = 10 * i;
    ok = AddItem(db, "item" + std::to_string(i), i, &value, 4);
  }
  if (db != nullptr) g_handles.push_back(db);
  return ok;
}

bool BuildBig(const char* name, uint32_t bytes) {
  DBHandle db = Kelvo_CreateDatabase(name);
  bool ok = db != nullptr && DefineItem(db, bytes);
  std::vector<unsigned char> value(bytes, 0xB5);
  ok = ok && AddItem(db, "big", 1, value.data(), bytes);
  if (db != nullptr) g_handles.push_back(db);
  return ok;
}

std::string Read(const char* name, uint32_t field) {
  DBHandle db = Current();
  RecordHandle h = Kelvo_GetRecordHandle(db, name, 0);
  uint32_t type = 0, size = 0;
  if (h == 0) return "fail";
  Kelvo_ReadRecord(db, h, field, nullptr, &type, &size);
  std::vector<unsigned char> buffer(size < 4 ? 4 : size, 0);
  if (Kelvo_ReadRecord(db, h, field, buffer.data(), &type, &size) != 1) return "fail";
  uint32_t value = buffer[0] | buffer[1] << 8 | buffer[2] << 16 | uint32_t(buffer[3]) << 24;
  return std::to_string(value);
}

bool Write(const char* name, uint32_t field, uint32_t value) {
  DBHandle db = Current();
  RecordHandle h = Kelvo_GetRecordHandle(db, name, 0);
  uint32_t type = 0, size = 0;
  if (h == 0) return false;
  // The field's type code must be named in the write; a read learns it.
  Kelvo_ReadRecord(db, h, field, nullptr, &type, &size);
  unsigned char bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                            uint8_t(value >> 24)};
  return Kelvo_WriteRecord(db, h, field, bytes, type, size < 4 ? size : 4) == 1;
}

#ifndef _WIN32
bool Limit(int resource, rlim_t bytes) {
  struct rlimit limit = {bytes, bytes};
  return ::setrlimit(resource, &limit) == 0;
}
#endif

std::string VmPeak() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return "fail";
  char line[256];
  std::string peak = "fail";
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned long kib = 0;
    if (std::sscanf(line, "VmPeak: %lu kB", &kib) == 1) peak = std::to_string(kib);
  }
  std::fclose(status);
  return peak;
}

std::string AwaitLine() {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n <= 0) return "eof";
    if (c == '\n') return line.empty() ? "go" : line;
    line += c;
  }
}

void Hold() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::size_t i = 0;
  // The command's operands; a missing one is an empty string.
  auto arg = [&](std::size_t k) -> const char* {
    return i + k < args.size() ? args[i + k].c_str() : "";
  };
  while (i < args.size()) {
    const std::string& cmd = args[i];
    std::size_t operands = 0;
    if (cmd == "open") {
      DBHandle db = Kelvo_OpenDatabase(arg(1));
      if (db != nullptr) g_handles.push_back(db);
      Say(db ? "opened" : "fail");
      operands = 1;
    } else if (cmd == "close") {
      bool ok = !g_handles.empty() && Kelvo_CloseDatabase(&g_handles.back()) == 1;
      if (ok) g_handles.pop_back();
      Say(ok ? "closed" : "fail");
    } else if (cmd == "write") {
      Say(Write(arg(1), ToU32(arg(2)), ToU32(arg(3))) ? "ok" : "fail");
      operands = 3;
    } else if (cmd == "read") {
      Say(Read(arg(1), ToU32(arg(2))));
      operands = 2;
    } else if (cmd == "records") {
      std::vector<char> buffer(33 * 256);
      uint32_t count = 0, width = 0;
      int ok = Kelvo_EnumRecordName(Current(), buffer.data(),
                                    static_cast<uint32_t>(buffer.size()), &count, &width);
      Say(ok ? std::to_string(count) : "fail");
    } else if (cmd == "shared") {
      Say(std::to_string(Kelvo_IsSharedDatabase(arg(1))));
      operands = 1;
    } else if (cmd == "advertise") {
      Say(std::to_string(Kelvo_CreateDBFileMappingInfo(arg(1), ToU32(arg(2)), arg(3))));
      operands = 3;
    } else if (cmd == "copy") {
      Say(std::to_string(Kelvo_CreateDBFileFromMapping(arg(1), arg(2))));
      operands = 2;
    } else if (cmd == "savetime") {
      Say(std::to_string(Kelvo_GetLastDBSaveTime(int(ToU32(arg(1))), arg(2))));
      operands = 2;
    } else if (cmd == "build") {
      Say(Build(arg(1), ToU32(arg(2))) ? "built" : "fail");
      operands = 2;
    } else if (cmd == "big") {
      Say(BuildBig(arg(1), ToU32(arg(2))) ? "built" : "fail");
      operands = 2;
    } else if (cmd == "save") {
      Say(std::to_string(Kelvo_SaveDatabase(Current(), arg(1))));
      operands = 1;
    } else if (cmd == "fsize") {
#ifdef _WIN32
      Say("fail");
#else
      ::signal(SIGXFSZ, SIG_IGN);
      Say(Limit(RLIMIT_FSIZE, ToU32(arg(1))) ? "limited" : "fail");
#endif
      operands = 1;
    } else if (cmd == "vmpeak") {
      Say(VmPeak());
    } else if (cmd == "await") {
      Say(AwaitLine());
    } else if (cmd == "hold") {
      Hold();
      Say("eof");
    } else if (cmd == "kill-self") {
#ifdef _WIN32
      ::TerminateProcess(::GetCurrentProcess(), 9);
#else
      ::raise(SIGKILL);
#endif
    } else if (cmd == "exit") {
      return 0;
    } else {
      Say("unknown " + cmd);
      return 2;
    }
    i += 1 + operands;
  }
  return 0;
}
