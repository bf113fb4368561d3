// Another process for the change feed's tests: a waiter, a writer, or a
// stuck writer that keeps records held. Opens PATH, then:
//
//   waiter PATH HANDLE   takes the current moment and prints "ready"; then
//                        per line on stdin: "wait MS" prints "woke" or
//                        "timeout" (Kelvo_WaitForWrite), "version" prints
//                        HANDLE's version, "group" the version of its group
//   write PATH HANDLE COUNT
//                        writes field 3 (u32, type 3) COUNT times, the
//                        numbers 1 to COUNT, and prints "wrote FAILED"
//   hold PATH HANDLE...  marks the records as held by this process, as a
//                        writer stopped inside its write leaves them,
//                        prints "held" and waits for its stdin to close
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/handle.h"
#include "core/record_guard.h"
#include "frame/platform.h"
#include "kelvo/kelvo.h"
#include "../support/child_io.h"

namespace {

using kelvo::testsupport::Say;
using kelvo::testsupport::ToU32;

uint64_t Version(DBHandle db, RecordHandle h) {
  uint64_t version = 0;
  return Kelvo_GetRecordVersion(db, h, &version, nullptr) ? version : ~uint64_t(0);
}

int Waiter(DBHandle db, RecordHandle h) {
  uint64_t seen = 0;
  if (Kelvo_WaitForWrite(db, &seen, 0) != 1) return 1;
  Say("ready");
  std::string command;
  while (std::cin >> command) {
    if (command == "wait") {
      uint32_t ms = 0;
      std::cin >> ms;
      Say(Kelvo_WaitForWrite(db, &seen, ms) ? "woke" : "timeout");
    } else if (command == "version") {
      Say(std::to_string(Version(db, h)));
    } else if (command == "group") {
      uint64_t version = 0;
      Kelvo_GetGroupVersion(db, h & 0xFFFF, &version);
      Say(std::to_string(version));
    } else {
      return 2;
    }
  }
  return 0;
}

// The record's sequence word, as a writer takes it, without the write.
bool Hold(DBHandle db, RecordHandle h) {
  kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
  kelvo::RecordPlace place;
  if (!d->m_area.Locate(h, &place)) return false;
  uint64_t* word = &place.cell->seq;
  uint64_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  if (kelvo::guard::Held(seen)) return false;
  return __atomic_compare_exchange_n(word, &seen, seen | kelvo::platform::CurrentProcessId(),
                                     false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string command = argv[1];
  DBHandle db = Kelvo_OpenDatabase(argv[2]);
  if (db == nullptr) {
    Say("fail");
    return 1;
  }
  const RecordHandle h = ToU32(argv[3]);
  int status = 0;
  if (command == "waiter") {
    status = Waiter(db, h);
  } else if (command == "write" && argc == 5) {
    const uint32_t count = ToU32(argv[4]);
    uint32_t failed = 0;
    for (uint32_t v = 1; v <= count; ++v) failed += !Kelvo_WriteRecord(db, h, 3, &v, 3, 4);
    Say("wrote " + std::to_string(failed));
  } else if (command == "hold") {
    for (int i = 3; i < argc; ++i) {
      if (!Hold(db, ToU32(argv[i]))) {
        Say("fail");
        return 1;
      }
    }
    Say("held");
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    // Ends holding them: the records are released on this process's behalf
    // by whoever meets them next.
    std::_Exit(0);
  } else {
    return 2;
  }
  Kelvo_CloseDatabase(&db);
  return status;
}
