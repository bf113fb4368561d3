// A writer or reader of one field in another process, for the tests of
// consistent live values. A VALUE is written BYTE:LENGTH: LENGTH bytes of
// the hex BYTE (a write of that length, so the rest of the field becomes
// zero).
//
// A call the library refuses counts as EARLY when it came back before the
// longest wait for a held record (a second), as LATE after it (see
// Refusals in support/child_io.h).
//
//   write PATH HANDLE FIELD TYPE VALUE...
//        opens PATH, prints "writing", then writes the values in turn until a
//        line or end of file arrives on stdin: wrote COUNT EARLY LATE
//   read PATH HANDLE FIELD COUNT CHANGES VALUE...
//        opens PATH, reads the field at least COUNT times and on until the
//        value has changed CHANGES times (however long the writers take to
//        get there; not once a read was refused early), and checks that
//        every read is exactly one of the values: reads COUNT TORN CHANGES
//        EARLY LATE FIRST FIRST-TORN (the first value read and the first not
//        allowed, in hex; - for none)
//   read-bound, read-batch: the same, reading through a binding (kelvo.h:
//        Kelvo_ReadBound) or by batch reads of kBatch copies of the handle,
//        each copy checked
//   rounds PATH HANDLE FIELD TYPE BYTE BYTE [FIELD...]
//        opens PATH, prints "writing", then writes round after round until a
//        line or end of file arrives on stdin: a round fills each FIELD whole
//        with one BYTE (hex), field after field in the order given, and the
//        two BYTEs take turns, the first in round 0: wrote ROUNDS FAILED
//   pause PATH HANDLE FIELD TYPE VALUE STEP
//        opens PATH and writes VALUE once, stopping inside the write at its
//        STEP (1: after the zero fill, 2: half way through the copy):
//        prints "paused" and waits there until killed
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/record_guard.h"
#include "kelvo/kelvo.h"
#include "../support/child_io.h"

namespace {

using kelvo::testsupport::Refusals;
using kelvo::testsupport::Say;
using kelvo::testsupport::ToU32;

struct Value {
  uint8_t byte;
  uint32_t length;
};

Value ParseValue(const char* text) {
  Value v;
  v.byte = static_cast<uint8_t>(std::strtoul(text, nullptr, 16));
  const char* colon = std::strchr(text, ':');
  v.length = colon ? ToU32(colon + 1) : 0;
  return v;
}

// The field as a write of `v` leaves it.
std::vector<uint8_t> Image(const Value& v, uint32_t width) {
  std::vector<uint8_t> bytes(width, 0);
  if (v.length > 0) std::memset(bytes.data(), v.byte, v.length);
  return bytes;
}

// Input or its end (a closed pipe).
bool StdinHasInput() {
#ifdef _WIN32
  DWORD available = 0;
  return !::PeekNamedPipe(::GetStdHandle(STD_INPUT_HANDLE), nullptr, 0, nullptr, &available,
                          nullptr) ||
         available > 0;
#else
  pollfd p = {0, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
#endif
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  return bytes.empty() ? "-" : kelvo::testsupport::HexOf(bytes);
}

// Records in one batch read: more than it works ahead, so that its
// prefetching runs too.
const uint32_t kBatch = 24;

// The longest wait for a held record (see core/record_guard.h).
const std::chrono::milliseconds kRecordWait(1000);

int g_pauseStep = 0;

void PauseAt(int step) {
  if (step != g_pauseStep) return;
  Say("paused");
#ifdef _WIN32
  for (;;) ::Sleep(INFINITE);
#else
  for (;;) ::pause();
#endif
}

int Run(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string command = argv[1];
  DBHandle db = Kelvo_OpenDatabase(argv[2]);
  if (db == nullptr) {
    Say("fail");
    return 1;
  }
  const RecordHandle handle = ToU32(argv[3]);
  const uint32_t field = ToU32(argv[4]);

  if (command == "write" && argc >= 7) {
    const uint32_t type = ToU32(argv[5]);
    std::vector<Value> values;
    std::vector<std::vector<uint8_t>> data;
    for (int i = 6; i < argc; ++i) {
      values.push_back(ParseValue(argv[i]));
      data.push_back(Image(values.back(), values.back().length));
    }
    Say("writing");
    uint64_t count = 0;
    Refusals refused(kRecordWait);
    for (;;) {
      for (std::size_t i = 0; i < values.size(); ++i, ++count) {
        refused.Start();
        if (!Kelvo_WriteRecord(db, handle, field, data[i].data(), type, values[i].length)) {
          refused.Count();
        }
      }
      if (count % 4096 < values.size() && StdinHasInput()) break;
    }
    Say("wrote " + std::to_string(count) + " " + refused.Text());
  } else if ((command == "read" || command == "read-bound" || command == "read-batch") &&
             argc >= 7) {
    const uint64_t reads = std::strtoull(argv[5], nullptr, 0);
    const uint64_t wanted = std::strtoull(argv[6], nullptr, 0);
    uint32_t width = 0;
    Kelvo_ReadRecord(db, handle, field, nullptr, nullptr, &width);
    std::vector<std::vector<uint8_t>> allowed;
    for (int i = 7; i < argc; ++i) allowed.push_back(Image(ParseValue(argv[i]), width));
    KelvoBinding binding;
    if (command == "read-bound" && !Kelvo_BindField(db, handle, field, &binding)) {
      Say("fail");
      return 1;
    }
    const std::vector<RecordHandle> batch(kBatch, handle);
    std::vector<uint8_t> bytes(width), last, copies(std::size_t(width) * kBatch + 1);
    std::vector<uint32_t> sizes(kBatch);
    auto isAllowed = [&](const uint8_t* b) {
      for (const std::vector<uint8_t>& a : allowed) {
        if (std::memcmp(a.data(), b, width) == 0) return true;
      }
      return false;
    };
    // One read into `bytes`; a batch's other copies are checked here.
    uint64_t tornCopies = 0, n = 0;
    auto readOnce = [&]() -> bool {
      if (command == "read-bound") return Kelvo_ReadBound(&binding, bytes.data()) == 1;
      if (command == "read-batch") {
        if (Kelvo_ReadFieldOfRecords(db, batch.data(), kBatch, field, copies.data(),
                                     width == 0 ? 1 : width, sizes.data()) != kBatch) {
          return false;
        }
        for (uint32_t k = 1; k < kBatch; ++k) tornCopies += !isAllowed(copies.data() + k * width);
        std::memcpy(bytes.data(), copies.data(), width);
        n += kBatch - 1;  // each copy is a read
        return true;
      }
      uint32_t size = width;
      return Kelvo_ReadRecord(db, handle, field, bytes.data(), nullptr, &size) == 1;
    };
    bool read = false;  // last holds a read
    uint64_t torn = 0, changes = 0;
    Refusals refused(kRecordWait);
    std::vector<uint8_t> first, firstTorn;
    for (; n < reads || (changes < wanted && refused.early == 0); ++n) {
      refused.Start();
      if (!readOnce()) {
        refused.Count();
        continue;
      }
      if (n == 0) first = bytes;
      if (read && bytes == last) continue;
      const bool whole = isAllowed(bytes.data());
      if (!whole && torn++ == 0) firstTorn = bytes;
      changes += read;
      last = bytes;
      read = true;
    }
    torn += tornCopies;
    Say("reads " + std::to_string(n) + " " + std::to_string(torn) + " " +
        std::to_string(changes) + " " + refused.Text() + " " + Hex(first) + " " +
        Hex(firstTorn));
  } else if (command == "rounds" && argc >= 8) {
    const uint32_t type = ToU32(argv[5]);
    std::vector<uint32_t> fields{field};
    for (int i = 8; i < argc; ++i) fields.push_back(ToU32(argv[i]));
    std::vector<std::vector<uint8_t>> images[2];
    for (int turn = 0; turn < 2; ++turn) {
      const uint8_t byte = static_cast<uint8_t>(std::strtoul(argv[6 + turn], nullptr, 16));
      for (uint32_t f : fields) {
        uint32_t width = 0;
        Kelvo_ReadRecord(db, handle, f, nullptr, nullptr, &width);
        images[turn].push_back(std::vector<uint8_t>(width, byte));
      }
    }
    Say("writing");
    uint64_t rounds = 0, failed = 0;
    for (;; ++rounds) {
      const std::vector<std::vector<uint8_t>>& round = images[rounds % 2];
      for (std::size_t i = 0; i < fields.size(); ++i) {
        failed += !Kelvo_WriteRecord(db, handle, fields[i], round[i].data(), type,
                                     static_cast<uint32_t>(round[i].size()));
      }
      if (rounds % 256 == 255 && StdinHasInput()) break;
    }
    Say("wrote " + std::to_string(rounds + 1) + " " + std::to_string(failed));
  } else if (command == "pause" && argc >= 8) {
    const uint32_t type = ToU32(argv[5]);
    const Value value = ParseValue(argv[6]);
    g_pauseStep = static_cast<int>(ToU32(argv[7]));
    std::vector<uint8_t> data = Image(value, value.length);
    kelvo::guard::test::SetWriteHook(PauseAt);
    Kelvo_WriteRecord(db, handle, field, data.data(), type, value.length);
    Say("not paused");
  } else {
    return 2;
  }
  Kelvo_CloseDatabase(&db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
