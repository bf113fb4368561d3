// A waiter in another process for the stress test of the wait for writes
// (tests/wake_test.cc):
//
//   waiter PATH FLAGS ROUNDS WAIT_MS BOUND_MS
//        opens PATH, maps the file FLAGS (a support/wait_rounds.h RoundFlags
//        at its start, shared with the writer), prints "ready", runs the
//        waiter's side of up to ROUNDS rounds (within 20 seconds) and prints
//        what support/wait_rounds.h's WaiterRounds::Text gives
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "kelvo/kelvo.h"
#include "../support/child_io.h"
#include "../support/wait_rounds.h"

namespace {

using kelvo::testsupport::RoundFlags;
using kelvo::testsupport::Say;
using kelvo::testsupport::ToU32;

int Waiter(const char* path, const char* flagsPath, uint32_t rounds, uint32_t waitMs,
           uint32_t boundMs) {
  const int fd = ::open(flagsPath, O_RDWR | O_CLOEXEC);
  void* shared = fd < 0 ? MAP_FAILED
                        : ::mmap(nullptr, sizeof(RoundFlags), PROT_READ | PROT_WRITE,
                                 MAP_SHARED, fd, 0);
  if (fd >= 0) ::close(fd);
  DBHandle db = Kelvo_OpenDatabase(path);
  if (shared == MAP_FAILED || db == nullptr) {
    Say("fail");
    return 1;
  }
  RoundFlags* flags = static_cast<RoundFlags*>(shared);
  Say("ready");
  const int64_t deadline = kelvo::testsupport::SteadyNs() + 20 * int64_t(1000000000);
  const kelvo::testsupport::WaiterRounds result = kelvo::testsupport::RunWaiterRounds(
      db, flags, rounds, waitMs, int64_t(boundMs) * 1000000, deadline);
  Say(result.Text());
  Kelvo_CloseDatabase(&db);
  ::munmap(shared, sizeof(RoundFlags));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "waiter") {
    return Waiter(argv[2], argv[3], ToU32(argv[4]), ToU32(argv[5]), ToU32(argv[6]));
  }
  return 2;
}
