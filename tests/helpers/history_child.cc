// Another process for the history tests: a writer, a reader that checks
// every entry it reads, or a writer stopped inside its append. Field FIELD
// is a 4-byte field of type code 3; the writers write 1, 2, 3 ... to it.
//
//   write PATH HANDLE FIELD COUNT
//        opens PATH, prints "open", waits for a line on stdin, then writes
//        the numbers 1 to COUNT and prints "wrote FAILED"
//   read PATH HANDLE FIELD LAST
//        opens PATH, prints "reading" and reads the field's history over
//        and over, by count
//        and by time in turn, until it has read the entry of value LAST (at
//        most a minute); every entry must be one write: versions rising by
//        one from entry to entry within a read unless the read says entries
//        were lost, and the value behind each version the same in every
//        read. Prints "reads READS entries ENTRIES bad BAD lost LOST last
//        VALUE" (BAD: entries that broke those rules; LOST: reads that
//        said entries were lost; VALUE: the newest value read)
//   pause PATH HANDLE FIELD VALUE
//        opens PATH and writes VALUE once, stopping inside the append to
//        the field's history: prints "paused" and waits there until killed
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/record_guard.h"
#include "kelvo/kelvo.h"
#include "../support/child_io.h"

namespace {

using kelvo::testsupport::Say;
using kelvo::testsupport::ToU32;

const uint32_t kType = 3;

void PauseInAppend(int step) {
  if (step != 3) return;
  Say("paused");
#ifdef _WIN32
  for (;;) ::Sleep(INFINITE);
#else
  for (;;) ::pause();
#endif
}

int Write(DBHandle db, RecordHandle h, uint32_t field, uint32_t count) {
  Say("open");
  std::string line;
  std::getline(std::cin, line);
  uint32_t failed = 0;
  for (uint32_t v = 1; v <= count; ++v) {
    const int32_t value = int32_t(v);
    failed += !Kelvo_WriteRecord(db, h, field, &value, kType, 4);
  }
  Say("wrote " + std::to_string(failed));
  return 0;
}

int Read(DBHandle db, RecordHandle h, uint32_t field, int32_t last) {
  KelvoHistoryInfo info;
  if (!Kelvo_ReadHistory(db, h, field, 0, UINT64_MAX, 0, nullptr, nullptr, nullptr, 0, &info)) {
    Say("fail");
    return 1;
  }
  Say("reading");
  std::vector<uint64_t> times(info.depth), versions(info.depth);
  std::vector<int32_t> values(info.depth);
  // The version each value was written with, as the first read that had
  // it saw it: one writer writes 1, 2, 3 ..., so each value has one.
  std::map<int32_t, uint64_t> versionOf;
  uint64_t reads = 0, entries = 0, bad = 0, lost = 0;
  int32_t newest = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (newest != last && std::chrono::steady_clock::now() < deadline) {
    const bool byTime = reads % 2 == 1;
    const uint64_t from = byTime && newest != 0 ? times[0] : 0;
    if (!Kelvo_ReadHistory(db, h, field, from, UINT64_MAX, byTime ? 0 : info.depth, times.data(),
                           versions.data(), values.data(), info.depth, &info)) {
      ++bad;
      break;
    }
    ++reads;
    lost += info.lost;
    for (uint32_t i = 0; i < info.count; ++i) {
      ++entries;
      auto known = versionOf.emplace(values[i], versions[i]);
      if (known.first->second != versions[i]) ++bad;
      if (i > 0 && (versions[i] <= versions[i - 1] || times[i] < times[i - 1] ||
                    (!info.lost && versions[i] != versions[i - 1] + 1))) {
        ++bad;
      }
    }
    if (info.count > 0) newest = values[info.count - 1];
  }
  Say("reads " + std::to_string(reads) + " entries " + std::to_string(entries) + " bad " +
      std::to_string(bad) + " lost " + std::to_string(lost) + " last " + std::to_string(newest));
  return 0;
}

int Run(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string command = argv[1];
  DBHandle db = Kelvo_OpenDatabase(argv[2]);
  if (db == nullptr) {
    Say("fail");
    return 1;
  }
  const RecordHandle h = ToU32(argv[3]);
  const uint32_t field = ToU32(argv[4]);
  const uint32_t number = ToU32(argv[5]);
  if (command == "write") return Write(db, h, field, number);
  if (command == "read") return Read(db, h, field, int32_t(number));
  if (command == "pause") {
    kelvo::guard::test::SetWriteHook(PauseInAppend);
    const int32_t value = int32_t(number);
    Kelvo_WriteRecord(db, h, field, &value, kType, 4);
    Say("not paused");
    return 1;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
