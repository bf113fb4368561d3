// kelvo_bench: Kelvo against LMDB, SQLite and a raw-memory floor on the same
// data in one run, then the build-mode scaling section. Prints ns/op
// (median of repetitions) and the ratios the targets are stated in.
//
//   kelvo_bench [--smoke] [--n 10000,100000,1000000] [--queries Q] [--reps R]
//               [--seed S] [--dir DIR] [--only SYSTEM,...] [--no-scaling]
//               [--scaling-only]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "bench.h"

namespace bench {

namespace {

// Runs the same workloads against five storage systems through the System interface and judges the
// resulting ratios against fixed targets. Main parses the options, then for each size makes one
// data set and one Row per workload; MeasureSystem fills one column of those rows for each
// selected system, and the table and the target checks read the finished rows. A Col value indexes
// the names, the cells of a Row and Main's array of systems alike, so their orders must change
// together. A cell that nobody measured stays NaN, which prints as n/a and makes a target that
// needs it count as not met.
enum Col { kKelvo, kFloor, kLmdb, kSqlMem, kSqlFile, kCols };
// In the order of Col. These are also the names that --only is matched against; PrintTable's
// header spells the same order out by hand.
const char* const kColNames[kCols] = {"kelvo", "floor", "lmdb", "sqlite-mem", "sqlite-file"};

struct Options {
  std::vector<uint32_t> sizes{10000, 100000, 1000000};
  std::size_t queries = 200000;
  int reps = 5;
  uint64_t seed = 20240601;
  std::string dir;
  bool smoke = false;
  bool scaling = true;
  bool systems = true;
  std::string only;  // comma-separated system names; empty: all
};

// One workload at one size, with a time per system in `unit`.
struct Row {
  std::string workload;
  std::string unit;
  uint32_t n = 0;
  double v[kCols];
  Row() {
    for (double& x : v) x = NAN;
  }
};

// Indexed by Workload. CheckTargets recognizes rows by comparing this text, so the names must stay
// distinct.
const char* const kWorkloads[] = {"read field",  "write field", "name (hit)",  "name (miss)",
                                  "id",          "build+save",  "open (first)", "open (attach)",
                                  "read field, group written elsewhere",
                                  "write field, group written elsewhere",
                                  "read field, record written elsewhere"};
const char* const kUnits[] = {"ns/op", "ns/op", "ns/op",   "ns/op",   "ns/op", "ns/rec",
                              "us/open", "us/open", "ns/op", "ns/op", "ns/op"};
// Gives the positions in kWorkloads and kUnits and of the rows in Main, so a new workload needs an
// entry at the same place in all three, before kWorkloadCount.
enum Workload {
  kRead, kWrite, kNameHit, kNameMiss, kId, kBuild, kOpenFirst, kOpenAttach,
  kReadContended, kWriteContended, kReadSameRecord, kWorkloadCount
};

// Per-operation median over repetitions, after one unmeasured warm-up batch.
template <class F>
double PerOp(int reps, std::size_t ops, F&& batch) {
  // The warm-up gets -1, so a batch that derives something from its number never shares it with a
  // measured one, which count from 0.
  batch(-1);
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    Clock::time_point t0 = Clock::now();
    batch(r);
    Clock::time_point t1 = Clock::now();
    // Converts the batch's seconds to ns per operation: 0.002 s for 200,000 operations gives 10
    // ns.
    t.push_back(Seconds(t0, t1) * 1e9 / double(ops));
  }
  return Median(t);
}

// Fills column `col` of the rows. The order of the steps matters: the wide build is discarded
// before the timed builds, the last timed build is kept for Load, and the reads come before the
// writes because their expected sum is taken from the data set's original values.
void MeasureSystem(System& s, int col, const Dataset& ds, const Options& opt,
                   std::vector<Row>& rows) {
  const std::size_t q = ds.qIndex.size();
  // The open workload has records of about 200 bytes of its own; its build
  // is not timed.
  std::fprintf(stderr, "  %-11s open", s.Name());
  // The repetition number that ties this build to its DiscardBuild below; the timed builds count
  // from 0.
  const int kWideRep = 99;
  s.BuildAndSave(ds, kWideRep, true);
  int openReps = opt.smoke ? 2 : 5;
  std::vector<double> t;
  // A false return leaves the cell at NaN, here and for the attached open.
  if (s.OpenFirst(openReps, &t)) rows[kOpenFirst].v[col] = Median(t) * 1e6;
  t.clear();
  // Attaching gets more samples than the first open: 9 against 5, or 3 against 2 in a smoke run.
  if (s.OpenAttached(openReps * 2 - 1, &t)) rows[kOpenAttach].v[col] = Median(t) * 1e6;
  s.DiscardBuild(kWideRep);

  std::fprintf(stderr, ", build");
  // A save ends in fsync, whose latency varies a lot: small builds get more
  // repetitions.
  int buildReps = ds.n >= 1000000 ? 3 : ds.n > 10000 ? std::max(opt.reps, 5) : std::max(opt.reps, 9);
  if (opt.smoke) buildReps = 2;
  t.clear();
  // With the default --reps of 5 this runs 9 times at 10,000 records, 5 times at 100,000 and 3
  // times at 1,000,000; --reps can raise the first two but not the last.
  for (int rep = 0; rep < buildReps; ++rep) {
    Clock::time_point t0 = Clock::now();
    s.BuildAndSave(ds, rep, false);
    Clock::time_point t1 = Clock::now();
    t.push_back(Seconds(t0, t1) * 1e9 / ds.n);
    // Discarding is outside the timed span, and the last build is left in place for the Load that
    // follows.
    if (rep + 1 < buildReps) s.DiscardBuild(rep);
  }
  rows[kBuild].v[col] = Median(t);

  s.Load(ds);
  std::fprintf(stderr, ", read");
  uint64_t expected = 0;
  // Sums over queries, not distinct records, so a record queried twice counts twice. Values are
  // widened as unsigned: a stored -1 adds 4294967295, and ReadField has to sum in the same way to
  // match.
  for (uint32_t k : ds.qIndex) expected += uint32_t(ds.values[k]);
  rows[kRead].v[col] = PerOp(opt.reps, q, [&](int) {
    uint64_t sum = s.ReadField(q);
    BENCH_CHECK(sum == expected, "%s read the wrong values", s.Name());
    Consume(sum);
  });

  std::fprintf(stderr, ", names");
  rows[kNameHit].v[col] = PerOp(opt.reps, q, [&](int) {
    LookupResult r = s.FindByName(ds.qHit.ptrs(), q);
    // One check per batch of q lookups, so it hardly adds to the time per operation. The miss
    // batch below requires the opposite, that no name is found.
    BENCH_CHECK(r.found == q, "%s found %llu of %zu names", s.Name(),
                (unsigned long long)r.found, q);
    Consume(r.checksum);
  });
  rows[kNameMiss].v[col] = PerOp(opt.reps, q, [&](int) {
    LookupResult r = s.FindByName(ds.qMiss.ptrs(), q);
    BENCH_CHECK(r.found == 0, "%s found %llu absent names", s.Name(),
                (unsigned long long)r.found);
    Consume(r.checksum);
  });

  std::fprintf(stderr, ", ids");
  rows[kId].v[col] = PerOp(opt.reps, q, [&](int) {
    LookupResult r = s.FindById(q);
    BENCH_CHECK(r.found == q, "%s found %llu of %zu IDs", s.Name(),
                (unsigned long long)r.found, q);
    Consume(r.checksum);
  });

  std::fprintf(stderr, ", write");
  uint32_t lastSalt = 0;
  rows[kWrite].v[col] = PerOp(opt.reps, q, [&](int r) {
    // A new salt per batch makes each batch write other values than the one before, so a batch
    // that wrote nothing would show in the read-back. The warm-up uses 0x5A5A0000 and the last of
    // 5 repetitions 0x5A5A0005. The variable is captured by reference and so keeps the last salt
    // after PerOp returns.
    lastSalt = 0x5A5A0000u + uint32_t(r + 1);
    Consume(s.WriteField(q, lastSalt));
  });
  // The last batch's values must be what a read now sees.
  std::vector<uint32_t> now(ds.values.begin(), ds.values.end());
  // Replays the last batch in query order: query 3 with salt 0x5A5A0005 leaves 0x5A5A0006. Where a
  // record is queried more than once, the later query's value stands, as it must in the system.
  for (std::size_t k = 0; k < q; ++k) now[ds.qIndex[k]] = uint32_t(k) ^ lastSalt;
  expected = 0;
  for (uint32_t k : ds.qIndex) expected += now[k];
  BENCH_CHECK(s.ReadField(q) == expected, "%s does not read back what it wrote", s.Name());

  ContendedTimes contended;
  // Systems that return false keep NaN in these three rows, for which CheckTargets has no target.
  if (s.Contended(q, opt.reps, &contended)) {
    std::fprintf(stderr, ", contended");
    rows[kReadContended].v[col] = contended.readOtherRecords;
    rows[kWriteContended].v[col] = contended.writeOtherRecords;
    rows[kReadSameRecord].v[col] = contended.readSameRecord;
  }

  s.Unload();
  std::fprintf(stderr, "\n");
}

// Fewer decimals as the number grows: 3.14159 gives 3.14, 57.26 gives 57.3 and 1234.6 gives 1235.
std::string Num(double x) {
  if (std::isnan(x)) return "n/a";
  char buf[32];
  if (x < 10) std::snprintf(buf, sizeof buf, "%.2f", x);
  else if (x < 1000) std::snprintf(buf, sizeof buf, "%.1f", x);
  else std::snprintf(buf, sizeof buf, "%.0f", x);
  return buf;
}

// For display only; the checks divide the raw times themselves. A missing time or a divisor of
// zero gives n/a, 45 over 6 gives 7.50 and 450 over 6 gives 75.0.
std::string Ratio(double a, double b) {
  if (std::isnan(a) || std::isnan(b) || b <= 0) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, a / b < 10 ? "%.2f" : "%.1f", a / b);
  return buf;
}

void PrintTable(const std::vector<Row>& rows) {
  std::printf("| workload | N | unit | kelvo | floor | lmdb | sqlite-mem | sqlite-file "
              "| kelvo/floor | lmdb/kelvo | sqlite-mem/kelvo | sqlite-file/kelvo |\n");
  std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %u | %s", r.workload.c_str(), r.n, r.unit.c_str());
    for (double x : r.v) std::printf(" | %s", Num(x).c_str());
    // The first ratio is Kelvo's cost over the floor, where smaller is better; the other three are
    // peer over Kelvo, where larger is better.
    std::printf(" | %s | %s | %s | %s |\n", Ratio(r.v[kKelvo], r.v[kFloor]).c_str(),
                Ratio(r.v[kLmdb], r.v[kKelvo]).c_str(), Ratio(r.v[kSqlMem], r.v[kKelvo]).c_str(),
                Ratio(r.v[kSqlFile], r.v[kKelvo]).c_str());
  }
}

struct Verdicts {
  int met = 0, missed = 0;
  void Check(bool ok, const std::string& what) {
    (ok ? met : missed)++;
    std::printf("- [%s] %s\n", ok ? "met" : "NOT MET", what.c_str());
  }
};

// "at least `factor` x faster": peer time / Kelvo time >= factor.
void CheckFaster(Verdicts& v, const Row& r, int peer, double factor) {
  // The unrounded ratio is judged, so 1.996 against a target of 2 prints as 2.00 and still misses.
  double ratio = r.v[peer] / r.v[kKelvo];
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s N=%u: %s/kelvo = %s (target >= %g)", r.workload.c_str(), r.n,
                kColNames[peer], Ratio(r.v[peer], r.v[kKelvo]).c_str(), factor);
  v.Check(ratio >= factor, buf);
}

void CheckTargets(const std::vector<Row>& rows, uint32_t largest, Verdicts& v) {
  std::printf("\nTargets:\n");
  for (const Row& r : rows) {
    if (r.workload == kWorkloads[kRead] || r.workload == kWorkloads[kWrite]) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s N=%u: kelvo/floor = %s (target <= 4)", r.workload.c_str(),
                    r.n, Ratio(r.v[kKelvo], r.v[kFloor]).c_str());
      v.Check(r.v[kKelvo] / r.v[kFloor] <= 4, buf);
      CheckFaster(v, r, kLmdb, 20);
      CheckFaster(v, r, kSqlMem, 50);
      CheckFaster(v, r, kSqlFile, 50);
    } else if (r.workload == kWorkloads[kNameHit] || r.workload == kWorkloads[kNameMiss] ||
               r.workload == kWorkloads[kId]) {
      CheckFaster(v, r, kLmdb, 2);
      CheckFaster(v, r, kSqlMem, 2);
      CheckFaster(v, r, kSqlFile, 2);
    } else if (r.workload == kWorkloads[kBuild]) {
      CheckFaster(v, r, kLmdb, 3);
      CheckFaster(v, r, kSqlMem, 3);
      CheckFaster(v, r, kSqlFile, 3);
    }
  }
  const Row* first = nullptr;
  const Row* attach = nullptr;
  for (const Row& r : rows) {
    // The open target is judged once, at the largest size. If that size was listed twice, the
    // later rows win.
    if (r.n != largest) continue;
    if (r.workload == kWorkloads[kOpenFirst]) first = &r;
    if (r.workload == kWorkloads[kOpenAttach]) attach = &r;
  }
  if (first && attach) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "open N=%u: first/attach = %s (target >= 5%s)", largest,
                  Ratio(first->v[kKelvo], attach->v[kKelvo]).c_str(),
                  largest == 1000000 ? "" : "; stated for N=1000000");
    v.Check(first->v[kKelvo] / attach->v[kKelvo] >= 5, buf);
  }
}

std::string FirstLine(const char* file, const char* key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, std::strlen(key), key) == 0) {
      std::size_t colon = line.find(':');
      // Without a colon, npos + 1 wraps to 0 and the whole line is returned. With "MemTotal:
      // 16384 kB" the result is "16384 kB".
      std::size_t start = line.find_first_not_of(" \t", colon + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  // Reached when no line starts with the key, and also when the file could not be opened.
  return "?";
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// What a durable save costs at the least on this disk: 4 KB written, the
// file and its directory synced. It bounds build+save at small N.
double SyncLatency(const std::string& dir) {
  std::string path = dir + "/sync-probe";
  std::vector<char> page(4096, 'x');
  std::vector<double> t;
  for (int r = 0; r < 5; ++r) {
    Clock::time_point t0 = Clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    BENCH_CHECK(fd >= 0 && ::write(fd, page.data(), page.size()) == ssize_t(page.size()),
                "cannot write %s", path.c_str());
    BENCH_CHECK(::fsync(fd) == 0, "fsync failed");
    ::close(fd);
    SyncFile(dir);
    t.push_back(Seconds(t0, Clock::now()));
  }
  RemoveTree(path);
  return Median(t);
}

void PrintMachine(const std::string& dir) {
  std::printf("Machine: %ld CPUs online, %s, memory %s; compiler %s; build %s\n",
              sysconf(_SC_NPROCESSORS_ONLN), FirstLine("/proc/cpuinfo", "model name").c_str(),
              FirstLine("/proc/meminfo", "MemTotal").c_str(), __VERSION__, KELVO_BENCH_BUILD_TYPE);
  std::printf("Load average at start: %s; 4 KB write + fsync + directory fsync: %.2f ms\n",
              LoadAverage().c_str(), SyncLatency(dir) * 1e3);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: kelvo_bench [--smoke] [--n N[,N...]] [--queries Q] [--reps R]\n"
               "                   [--seed S] [--dir DIR] [--only SYSTEM,...] [--no-scaling]\n"
               "                   [--scaling-only]\n"
               "systems: kelvo, floor, lmdb, sqlite-mem, sqlite-file\n");
  std::exit(1);
}

Options Parse(int argc, char** argv) {
  Options opt;
  bool sizesGiven = false, queriesGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--smoke") {
      opt.smoke = true;
    } else if (a == "--n") {
      opt.sizes.clear();
      std::stringstream list(value());
      std::string item;
      while (std::getline(list, item, ',')) opt.sizes.push_back(uint32_t(std::stoul(item)));
      sizesGiven = true;
    } else if (a == "--queries") {
      opt.queries = std::stoul(value());
      queriesGiven = true;
    } else if (a == "--reps") {
      opt.reps = std::stoi(value());
    } else if (a == "--seed") {
      opt.seed = std::stoull(value());
    } else if (a == "--dir") {
      opt.dir = value();
    } else if (a == "--only") {
      // The commas at both ends let Main look for ",lmdb," and match whole names only:
      // "kelvo,lmdb" becomes ",kelvo,lmdb,".
      opt.only = "," + value() + ",";
    } else if (a == "--no-scaling") {
      opt.scaling = false;
    } else if (a == "--scaling-only") {
      opt.systems = false;
    } else {
      Usage();
    }
  }
  // Applied after the loop, so the position of --smoke does not matter. Sizes and queries given
  // explicitly win over the smoke values, but --reps does not.
  if (opt.smoke) {
    if (!sizesGiven) opt.sizes = {1000};
    if (!queriesGiven) opt.queries = 2000;
    opt.reps = 2;
  }
  for (uint32_t n : opt.sizes) {
    if (n == 0) Usage();
  }
  // Times are divided by the query count, and the medians need at least one sample.
  if (opt.queries == 0 || opt.reps < 1) Usage();
  return opt;
}

}  // namespace

int Main(int argc, char** argv) {
  Options opt = Parse(argc, argv);
  // Only a directory named here is removed at the end; one given with --dir stays.
  bool ownDir = opt.dir.empty();
  if (ownDir) opt.dir = "/tmp/kelvo-bench-" + std::to_string(getpid());
  ::mkdir(opt.dir.c_str(), 0755);
  struct stat st;
  // The result of mkdir is ignored because the directory may already exist; this check decides. A
  // missing parent directory ends up here too, since mkdir creates one level only.
  BENCH_CHECK(::stat(opt.dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode), "no directory %s",
              opt.dir.c_str());

  // Must follow the directory check, because the sync probe writes a file there.
  PrintMachine(opt.dir);
  std::printf("Queries per batch %zu, %d repetitions, seed %llu, files in %s\n\n", opt.queries,
              opt.reps, (unsigned long long)opt.seed, opt.dir.c_str());
  int missed = 0;
  if (opt.systems) {
    std::vector<Row> all;
    for (uint32_t n : opt.sizes) {
      std::fprintf(stderr, "N = %u: data set\n", n);
      // Each size gets its own seed, and the same options give the same seed again.
      Dataset ds = MakeDataset(n, opt.queries, opt.seed + n);
      std::vector<Row> rows(kWorkloadCount);
      for (int w = 0; w < kWorkloadCount; ++w) {
        rows[w].workload = kWorkloads[w];
        rows[w].unit = kUnits[w];
        rows[w].n = n;
      }
      std::unique_ptr<System> systems[kCols] = {MakeKelvo(opt.dir), MakeFloor(opt.dir),
                                                MakeLmdb(opt.dir), MakeSqlite(opt.dir, true),
                                                MakeSqlite(opt.dir, false)};
      for (int c = 0; c < kCols; ++c) {
        std::string name = std::string(",") + kColNames[c] + ",";
        if (opt.only.empty() || opt.only.find(name) != std::string::npos) {
          MeasureSystem(*systems[c], c, ds, opt, rows);
        }
        // Destroys each system, measured or skipped, before the next one has its turn.
        systems[c].reset();
      }
      all.insert(all.end(), rows.begin(), rows.end());
    }
    PrintTable(all);
    Verdicts v;
    uint32_t largest = 0;
    for (uint32_t n : opt.sizes) largest = std::max(largest, n);
    CheckTargets(all, largest, v);
    std::printf("Targets met: %d, not met: %d%s\n", v.met, v.missed, SmokeNote(opt.smoke));
    missed += v.missed;
    std::fflush(stdout);
  }
  if (opt.scaling) {
    ScalingOptions s;
    if (opt.smoke) {
      s.smoke = true;
      s.records = 20000;
      s.manyGroups = 1000;
      s.alternations = 2000;
      s.groupInfos = 1000;
      s.reps = 2;
    }
    missed += RunScaling(s, opt.dir);
  }
  if (ownDir) RemoveTree(opt.dir);
  std::printf("\nLoad average at end: %s\nAll targets: %d not met%s\n", LoadAverage().c_str(),
              missed, SmokeNote(opt.smoke));
  // Missed targets are only reported; they do not change the exit status.
  return 0;
}

}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
