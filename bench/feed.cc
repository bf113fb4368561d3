// The change feed and the batch read, measured on this build:
//  - eight writer processes on different records of one group against one
//    writer: total writes per second;
//  - a change scan over N records in groups of 50,000 (20 groups at a
//    million), k records written in one group and spread over all, scanning
//    as kelvo.h's "Change scans" says;
//  - the wake-up latency from a write in another process to
//    Kelvo_WaitForWrite returning here: median and 99th percentile;
//  - Kelvo_ReadFieldOfRecords of one 4-byte field over N records in random
//    order, against a raw array's random read of the same field and LMDB's
//    mdb_get of the same records, per record.
//
//   kelvo_feed_bench [--n 1000000] [--seconds 1] [--wakes 2000] [--dir DIR]
//                    [--smoke]
#include <lmdb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "kelvo/kelvo.h"

namespace bench {
namespace {

RecordHandle HandleOf(uint32_t i) { return NarrowHandle(i); }

uint64_t RealNs() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

std::string Build(const Dataset& ds, const std::string& dir) { return SaveNarrow(ds, dir, "fb"); }

// ---- The change scan ----------------------------------------------------------

// The scanner of kelvo.h's "Change scans": the versions it last saw, per
// group, per block and per record.
class Scanner {
 public:
  // Block state is one flat array with a full group's share for each group, the last one included;
  // 1,000,000 records make 20 groups. The first Scan starts from zeros and only takes stock, so
  // its result is no count of changes.
  Scanner(DBHandle db, uint32_t n) : db_(db), n_(n) {
    groups_ = (n + kRecordsPerGroup - 1) / kRecordsPerGroup;
    groupSeen_.assign(groups_, 0);
    recheck_.assign(groups_, false);
    blocksPerGroup_ = (kRecordsPerGroup + KELVO_RECORDS_PER_BLOCK - 1) / KELVO_RECORDS_PER_BLOCK;
    blockSeen_.assign(uint64_t(groups_) * blocksPerGroup_, 0);
    blockRecheck_.assign(blockSeen_.size(), false);
    blocks_.resize(blocksPerGroup_);
    versions_.assign(n, 0);
  }
  // Returns the records written since the last scan.
  uint32_t Scan() {
    // Goes from group to block to record, so that record versions are fetched only for blocks that
    // changed or are due for another look.
    uint32_t found = 0;
    for (uint32_t g = 0; g < groups_; ++g) {
      uint64_t v = 0;
      BENCH_CHECK(Kelvo_GetGroupVersion(db_, g + 1, &v) == 1, "group version failed");
      if (v == groupSeen_[g] && !recheck_[g]) continue;
      // The version kept is the one fetched before the blocks and records are read. A write that
      // lands in between moves the group past it, so the next scan looks again; a version fetched
      // afterwards could hide that write.
      groupSeen_[g] = v;
      recheck_[g] = false;
      const uint32_t first = g * kRecordsPerGroup, last = std::min(n_, first + kRecordsPerGroup);
      const uint32_t blocks = Kelvo_GetBlockVersions(db_, g + 1, 0, blocks_.data(),
                                                     uint32_t(blocks_.size()));
      for (uint32_t b = 0; b < blocks; ++b) {
        const uint64_t k = uint64_t(g) * blocksPerGroup_ + b;
        if (blocks_[b] == blockSeen_[k] && !blockRecheck_[k]) continue;
        blockSeen_[k] = blocks_[b];
        blockRecheck_[k] = false;
        const uint32_t from = first + b * KELVO_RECORDS_PER_BLOCK;
        const uint32_t to = std::min(last, from + KELVO_RECORDS_PER_BLOCK);
        RecordHandle handles[KELVO_RECORDS_PER_BLOCK];
        uint64_t versions[KELVO_RECORDS_PER_BLOCK];
        for (uint32_t i = from; i < to; ++i) handles[i - from] = HandleOf(i);
        Kelvo_GetRecordVersions(db_, handles, to - from, versions, nullptr);
        for (uint32_t i = from; i < to; ++i) {
          const uint64_t version = versions[i - from];
          // versions_ stays as it was for such a record, so its change is still counted once a
          // version can be had. Both flags are needed: with the group's alone, the unchanged block
          // would be skipped.
          if (version == KELVO_NO_VERSION) {
            // Held all the call's second: look again next time.
            recheck_[g] = blockRecheck_[k] = true;
            continue;
          }
          if (version != versions_[i]) {
            versions_[i] = version;
            ++found;
          }
        }
      }
    }
    return found;
  }

 private:
  DBHandle db_;
  uint32_t n_, groups_, blocksPerGroup_;
  std::vector<uint64_t> groupSeen_, blockSeen_, blocks_;
  std::vector<bool> recheck_, blockRecheck_;
  std::vector<uint64_t> versions_;
};

void ChangeScan(DBHandle db, const Dataset& ds, int reps) {
  Scanner scanner(db, ds.n);
  scanner.Scan();
  const uint32_t groupSize = std::min(ds.n, kRecordsPerGroup);
  std::printf("\n| changed records | where | us per scan | ns per changed record |\n");
  std::printf("|---:|---|---:|---:|\n");
  for (uint32_t k : {0u, 1u, 10u, 100u, 1000u, 10000u}) {
    for (int spread = 0; spread < 2; ++spread) {
      // k may not exceed the first group, so that the step between records is at least 1 and all k
      // records are distinct. With n of 1,000 the 10,000 rows drop out; k of 0 needs only one row.
      if (k > groupSize || (k == 0 && spread)) continue;
      std::vector<double> t;
      for (int r = 0; r < reps; ++r) {
        // For k of 10 and a million records, one group takes 0, 5,000 and on to 45,000, and spread
        // takes 0, 100,000 and on to 900,000. The spread product is formed in 64 bits because
        // 9,999 times a million exceeds 32.
        for (uint32_t j = 0; j < k; ++j) {
          // One group: the first group's records; spread: evenly over all.
          const uint32_t i = spread ? uint32_t(uint64_t(j) * ds.n / k) : j * (groupSize / k);
          // The same r is written for every k, so a record may get the value it already holds; the
          // check on found needs such a write to count as well.
          uint32_t v = uint32_t(r);
          BENCH_CHECK(Kelvo_WriteRecord(db, HandleOf(i), kValueField, &v, kValueField, 4),
                      "write failed");
        }
        Clock::time_point t0 = Clock::now();
        const uint32_t found = scanner.Scan();
        t.push_back(Seconds(t0, Clock::now()) * 1e6);
        BENCH_CHECK(found == k, "scan found %u of %u", found, k);
      }
      const double us = Median(t);
      std::printf("| %u | %s | %.1f | %s |\n", k, k == 0 ? "none" : spread ? "spread" : "one group",
                  us, k ? std::to_string(int(us * 1000 / k)).c_str() : "-");
    }
  }
}

// ---- Wake-up latency ------------------------------------------------------------

// A child writes one record at random moments and publishes the real time
// just before each write; here a waiter measures when it woke.
void WakeLatency(const std::string& path, int wakes) {
  // The first word works as a mailbox for one stamp: until told to stop, the child fills it only
  // when it is 0 and the parent empties it, so one write is in flight at a time.
  auto* shared = static_cast<std::atomic<uint64_t>*>(::mmap(
      nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  BENCH_CHECK(shared != MAP_FAILED, "mmap failed");
  std::atomic<uint64_t>& sent = shared[0];  // real ns before the write; 0: none
  std::atomic<uint64_t>& stop = shared[1];
  new (&sent) std::atomic<uint64_t>(0);
  new (&stop) std::atomic<uint64_t>(0);
  DBHandle db = Kelvo_OpenDatabase(path.c_str());
  BENCH_CHECK(db, "open failed");
  uint64_t seen = 0;
  // Brings seen up to the writes already made, before the child exists, so that the first timed
  // wait is not ended by an old one.
  Kelvo_WaitForWrite(db, &seen, 0);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  BENCH_CHECK(pid >= 0, "fork failed");
  if (pid == 0) {
    DBHandle child = Kelvo_OpenDatabase(path.c_str());
    if (child == nullptr) ::_exit(1);
    Rng rng(7);
    while (stop.load() == 0) {
      // Wait until the waiter took the last one, then a pause of 0.2-1.2 ms
      // so that the waiter is asleep.
      while (sent.load() != 0 && stop.load() == 0) ::usleep(50);
      ::usleep(200 + rng.Below(1000));
      uint32_t v = rng.Below(1000);
      // The stamp goes out before the write, because the waiter may wake before the write call
      // returns and must find it. The latency therefore includes the write's own work up to the
      // wake-up.
      sent.store(RealNs());
      Kelvo_WriteRecord(child, HandleOf(0), kValueField, &v, kValueField, 4);
    }
    ::_exit(0);
  }
  std::vector<double> latency;
  while (int(latency.size()) < wakes) {
    if (Kelvo_WaitForWrite(db, &seen, 1000) != 1) continue;
    const uint64_t now = RealNs(), at = sent.exchange(0);
    // Drops a wake without a stamp and one where the clock was set back; the loop goes on until
    // enough samples are in.
    if (at != 0 && now >= at) latency.push_back(double(now - at) / 1000.0);
  }
  // Either store frees a child that waits for the mailbox. It may still write once more, and
  // waitpid holds this function until that is over.
  stop = 1;
  sent = 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  Kelvo_CloseDatabase(&db);
  ::munmap(shared, 4096);
  // Percentiles are picked by index from the sorted list: 2,000 wakes use entries 1,000 and 1,980,
  // while 20 use 10 and 19, the latter being also the maximum. There must be at least one wake.
  std::sort(latency.begin(), latency.end());
  std::printf("\nwake-up latency, write in another process to Kelvo_WaitForWrite returning "
              "(%d wakes): median %.1f us, p99 %.1f us, max %.1f us\n",
              wakes, latency[latency.size() / 2], latency[latency.size() * 99 / 100],
              latency.back());
}

// ---- The batch read ---------------------------------------------------------------

#define MDB_CHECK(call)                                                   \
  do {                                                                    \
    int rc_ = (call);                                                     \
    BENCH_CHECK(rc_ == MDB_SUCCESS, "%s: %s", #call, mdb_strerror(rc_)); \
  } while (0)

void BatchRead(DBHandle db, const Dataset& ds, const std::string& dir, int reps) {
  const uint32_t n = ds.n;
  // The same random order of every record for all three.
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  Rng rng(99);
  for (uint32_t i = n; i > 1; --i) std::swap(order[i - 1], order[rng.Below(i)]);
  std::vector<RecordHandle> handles(n);
  for (uint32_t i = 0; i < n; ++i) handles[i] = HandleOf(order[i]);

  // The records as they are now (earlier sections wrote field 3).
  std::vector<RecordImage> array(n);
  for (uint32_t i = 0; i < n; ++i) {
    FillImage(ds, i, &array[i]);
    uint32_t size = 4;
    BENCH_CHECK(Kelvo_ReadRecord(db, HandleOf(i), kValueField, &array[i].value, nullptr, &size),
                "read failed");
  }

  const std::string lmdbDir = dir + "/feed-lmdb-" + std::to_string(getpid());
  RemoveTree(lmdbDir);
  BENCH_CHECK(::mkdir(lmdbDir.c_str(), 0755) == 0, "mkdir failed");
  MDB_env* env = nullptr;
  MDB_CHECK(mdb_env_create(&env));
  // Leaves 512 bytes per 76-byte record plus 64 MiB, since the map does not grow by itself; the
  // mask rounds down to a multiple of 4,096, as LMDB wants whole pages. A million records give
  // 579,108,864 bytes.
  MDB_CHECK(mdb_env_set_mapsize(env, (uint64_t(n) * 512 + (64u << 20)) & ~uint64_t(4095)));
  MDB_CHECK(mdb_env_open(env, lmdbDir.c_str(), MDB_NOSYNC, 0644));
  MDB_txn* txn = nullptr;
  MDB_dbi rec;
  MDB_CHECK(mdb_txn_begin(env, nullptr, 0, &txn));
  MDB_CHECK(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &rec));
  for (uint32_t i = 0; i < n; ++i) {
    MDB_val key{sizeof array[i].id, &array[i].id};
    MDB_val val{sizeof array[i], &array[i]};
    MDB_CHECK(mdb_put(txn, rec, &key, &val, 0));
  }
  MDB_CHECK(mdb_txn_commit(txn));
  // One read transaction serves every repetition, so that beginning one is not part of the time
  // per record.
  MDB_CHECK(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn));

  std::vector<int32_t> out(n);
  std::vector<double> batch, raw, lmdb;
  for (int r = 0; r < reps; ++r) {
    Clock::time_point t0 = Clock::now();
    const uint32_t whole = Kelvo_ReadFieldOfRecords(db, handles.data(), n, kValueField,
                                                    out.data(), 4, nullptr);
    Clock::time_point t1 = Clock::now();
    BENCH_CHECK(whole == n, "batch read %u of %u", whole, n);
    batch.push_back(Seconds(t0, t1) * 1e9 / n);
    uint64_t sum = 0;
    // Summed as unsigned so that all three sums use the same arithmetic; -1 counts as
    // 4,294,967,295. This loop lies outside the batch time, while the other two add inside theirs.
    for (uint32_t i = 0; i < n; ++i) sum += uint32_t(out[i]);

    uint64_t rawSum = 0;
    t0 = Clock::now();
    for (uint32_t i = 0; i < n; ++i) rawSum += uint32_t(array[order[i]].value);
    t1 = Clock::now();
    raw.push_back(Seconds(t0, t1) * 1e9 / n);
    BENCH_CHECK(rawSum == sum, "the batch read gave other values");

    uint64_t lmdbSum = 0;
    t0 = Clock::now();
    for (uint32_t i = 0; i < n; ++i) {
      MDB_val key{sizeof array[0].id, const_cast<uint32_t*>(&ds.ids[order[i]])};
      MDB_val val;
      MDB_CHECK(mdb_get(txn, rec, &key, &val));
      int32_t v;
      // Copied with memcpy because a value in LMDB's map need not be aligned for a 4-byte load;
      // field 3 sits at offset 4 + 32 = 36.
      std::memcpy(&v, static_cast<const uint8_t*>(val.mv_data) + offsetof(RecordImage, value), 4);
      lmdbSum += uint32_t(v);
    }
    t1 = Clock::now();
    lmdb.push_back(Seconds(t0, t1) * 1e9 / n);
    BENCH_CHECK(lmdbSum == sum, "LMDB gave other values");
  }
  // LMDB requires transactions to end before the environment is closed. A reader has nothing to
  // commit, so the abort loses nothing.
  mdb_txn_abort(txn);
  mdb_env_close(env);
  RemoveTree(lmdbDir);
  const double b = Median(batch), a = Median(raw), l = Median(lmdb);
  std::printf("\nbatch read of field 3, %u records in random order, ns per record: "
              "Kelvo_ReadFieldOfRecords %.2f, raw array %.2f, mdb_get %.1f; batch / raw %.2f "
              "(target <= 3), mdb_get / batch %.1f (target >= 20)\n",
              n, b, a, l, b / a, l / b);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  uint32_t n = 1000000;
  double seconds = 1;
  int wakes = 2000, reps = 7;
  std::string dir = "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--smoke") {
      n = 1000;
      seconds = 0.05;
      wakes = 20;
      reps = 1;
      continue;
    }
    if (a == "--n") n = uint32_t(std::strtoul(v, nullptr, 10));
    else if (a == "--seconds") seconds = std::atof(v);
    else if (a == "--wakes") wakes = std::atoi(v);
    else if (a == "--dir") dir = v;
    else Fail("unknown option %s", a.c_str());
    ++i;
  }
  Dataset ds = MakeDataset(n, 1, 20240601);
  const std::string path = Build(ds, dir);
  DBHandle db = Kelvo_OpenDatabase(path.c_str());
  BENCH_CHECK(db, "open failed");

  const double one = NarrowWriterRate(path, n, 1, seconds),
               eight = NarrowWriterRate(path, n, 8, seconds);
  std::printf("writers on different records of one group: one process %.1f M writes/s, eight "
              "%.1f M writes/s in all, %.2f x one (target >= 4)\n",
              one / 1e6, eight / 1e6, eight / one);
  std::fflush(stdout);
  ChangeScan(db, ds, reps);
  std::fflush(stdout);
  WakeLatency(path, wakes);
  std::fflush(stdout);
  BatchRead(db, ds, dir, reps);
  Kelvo_CloseDatabase(&db);
  RemoveTree(path);
  return 0;
}
