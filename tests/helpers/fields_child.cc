// A writer of several fields at once in another process, for the tests of
// Kelvo_WriteFields. Each write gives every FIELD (4 bytes, type code 3) the
// same u32 value.
//
//   write PATH HANDLE COUNT FIELD...
//        opens PATH, prints "writing", then makes COUNT writes that succeed,
//        the n-th giving each field the value n (the record's version once it
//        is done, on an area this process is the only writer of): wrote
//        COUNT REFUSED
//   pause PATH HANDLE VALUE FIELD...
//        opens PATH and writes VALUE into the fields once, stopping inside the
//        write after its first field: prints "paused" and waits there until
//        killed
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/record_guard.h"
#include "kelvo/kelvo.h"
#include "../support/child_io.h"

namespace {

using kelvo::testsupport::Say;
using kelvo::testsupport::ToU32;

const uint32_t kValueType = 3;

void PauseAtFirstField(int) {
  Say("paused");
#ifdef _WIN32
  for (;;) ::Sleep(INFINITE);
#else
  for (;;) ::pause();
#endif
}

// The fields of one write, all pointing at one value.
std::vector<KelvoFieldValue> Fields(char** ids, int n, const uint32_t* value) {
  std::vector<KelvoFieldValue> fields;
  for (int i = 0; i < n; ++i) {
    fields.push_back(KelvoFieldValue{ToU32(ids[i]), kValueType, 4, value});
  }
  return fields;
}

int Run(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string command = argv[1];
  DBHandle db = Kelvo_OpenDatabase(argv[2]);
  if (db == nullptr) {
    Say("fail");
    return 1;
  }
  const RecordHandle handle = ToU32(argv[3]);
  uint32_t value = 0;
  std::vector<KelvoFieldValue> fields = Fields(argv + 5, argc - 5, &value);
  const uint32_t count = static_cast<uint32_t>(fields.size());
  if (command == "write") {
    const uint64_t writes = std::strtoull(argv[4], nullptr, 0);
    uint64_t refused = 0;
    Say("writing");
    for (uint64_t done = 0; done < writes;) {
      value = static_cast<uint32_t>(done + 1);
      if (Kelvo_WriteFields(db, handle, fields.data(), count)) {
        ++done;
      } else {
        ++refused;
      }
    }
    Say("wrote " + std::to_string(writes) + " " + std::to_string(refused));
  } else if (command == "pause") {
    value = ToU32(argv[4]);
    kelvo::guard::test::SetWriteHook(PauseAtFirstField);
    Kelvo_WriteFields(db, handle, fields.data(), count);
    Say("not paused");
  } else {
    return 2;
  }
  Kelvo_CloseDatabase(&db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
