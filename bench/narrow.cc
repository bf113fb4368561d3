// The data set's narrow records saved by this build's library, and writer
// processes on them, for the benchmarks that link it (feed.cc, access.cc,
// history.cc).
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "bench.h"
#include "kelvo/kelvo.h"

namespace bench {

// The low 16 bits hold the group and the high 16 the place within it, both counted from 1: record
// 0 is 0x10001, and record kRecordsPerGroup, the first of group 2, is 0x10002.
uint32_t NarrowHandle(uint32_t i) {
  return ((i % kRecordsPerGroup + 1) << 16) | (i / kRecordsPerGroup + 1);
}

std::string SaveNarrow(const Dataset& ds, const std::string& dir, const char* tag) {
  char name[33];
  std::snprintf(name, sizeof name, "%s%d_%u", tag, int(getpid()), ds.n);
  DBHandle db = Kelvo_CreateDatabase(name);
  BENCH_CHECK(db, "create failed");
  for (uint32_t f = 0; f < kNarrowFields; ++f) {
    const FieldDef& d = kFields[f];
    BENCH_CHECK(Kelvo_CreateField(db, "Rec", d.id, d.type, d.size) == d.id, "field failed");
  }
  for (uint32_t i = 0; i < ds.n; ++i) {
    RecordHandle h = Kelvo_CreateRecord(db, "Rec", ds.groupNames[i / kRecordsPerGroup].c_str());
    // NarrowWriterRate computes handles without a lookup, so the library must hand them out in
    // exactly this order.
    BENCH_CHECK(h == NarrowHandle(i), "record %u", i);
    const char* n = ds.names[i];
    // The single & makes all three writes run even when one fails; the name is stored with its
    // terminating zero.
    int ok = Kelvo_WriteRecord(db, h, 1, &ds.ids[i], 1, 4) &
             Kelvo_WriteRecord(db, h, 2, n, 2, uint32_t(std::strlen(n) + 1)) &
             Kelvo_WriteRecord(db, h, 3, &ds.values[i], 3, 4);
    BENCH_CHECK(ok, "write of record %u failed", i);
  }
  std::string path = dir + "/" + name + ".kelvo";
  BENCH_CHECK(Kelvo_SaveDatabase(db, path.c_str()) == 1, "save failed");
  Kelvo_CloseDatabase(&db);
  return path;
}

// Each of `processes` processes writes field 3 of its own record of group
// 1 (records far apart, on lines of their own) for `seconds`; returns the
// total writes per second.
double NarrowWriterRate(const std::string& path, uint32_t n, int processes, double seconds) {
  // One page shared across fork: word 0 is go, word 1 ready, and word 8 + p the count of writer p.
  auto* shared = static_cast<std::atomic<uint64_t>*>(::mmap(
      nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  BENCH_CHECK(shared != MAP_FAILED, "mmap failed");
  std::atomic<uint64_t>& go = shared[0];
  std::atomic<uint64_t>& ready = shared[1];
  new (&go) std::atomic<uint64_t>(0);
  new (&ready) std::atomic<uint64_t>(0);
  std::vector<pid_t> children;
  // Flushed before forking, so that no child inherits buffered output it could print again.
  std::fflush(nullptr);
  for (int p = 0; p < processes; ++p) {
    pid_t pid = ::fork();
    BENCH_CHECK(pid >= 0, "fork failed");
    if (pid == 0) {
      DBHandle db = Kelvo_OpenDatabase(path.c_str());
      if (db == nullptr) ::_exit(1);
      const uint32_t group = std::min(n, kRecordsPerGroup);
      // Writers sit an eighth of the group apart: with 1,000 records, at 0, 125, 250 and so on.
      // Distinct records within group 1 need at least 8 records and at most 8 processes.
      const RecordHandle h = NarrowHandle(uint32_t(p) * (group / 8));
      ++ready;
      while (go.load() == 0) {
      }
      uint64_t done = 0, failed = 0;
      // The flag is read once per 256 writes to keep its cost out of the rate; a batch under way
      // at the stop is finished and counted.
      while (go.load(std::memory_order_relaxed) == 1) {
        for (int k = 0; k < 256; ++k, ++done) {
          uint32_t v = uint32_t(done);
          failed += !Kelvo_WriteRecord(db, h, kValueField, &v, kValueField, 4);
        }
      }
      shared[8 + p].store(done);
      ::_exit(failed == 0 ? 0 : 2);
    }
    children.push_back(pid);
  }
  while (ready.load() < uint64_t(processes)) ::usleep(100);
  Clock::time_point t0 = Clock::now();
  // go moves from 0 (wait) to 1 (write) to 2 (stop). Opening the database stays outside the timed
  // span, because every writer is ready by now.
  go = 1;
  ::usleep(useconds_t(seconds * 1e6));
  go = 2;
  Clock::time_point t1 = Clock::now();
  uint64_t total = 0;
  for (int p = 0; p < processes; ++p) {
    int status = 0;
    ::waitpid(children[p], &status, 0);
    BENCH_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "writer %d failed", p);
    // The count is final here, since the writer stored it before exiting and has been waited for.
    total += shared[8 + p].load();
  }
  ::munmap(shared, 4096);
  return double(total) / Seconds(t0, t1);
}

}  // namespace bench
