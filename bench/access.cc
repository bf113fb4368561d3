// Field access against a reference seqlock (bench/reference/seqlock.h)
// measured in the same run: single reads and writes behind a call, the
// batch read against the reference's loop, in alternating rounds over the
// same random records, so that each ratio compares two figures taken a
// moment apart on the same caches.
//
//   kelvo_access_bench [--n 10000,1000000] [--rounds 15] [--ops 200000]
//                      [--dir DIR] [--smoke]
//
// Kelvo holds the main benchmark's records (80 bytes, eight fields, groups
// of 50,000) in loaded mode and reads or writes field 3 (4 bytes); the
// reference holds the same values, one 16-byte slot each. Every round reads
// the same `ops` records in the same random order in both; the figure is
// the median over the rounds of the ns/op and of the per-round ratio of
// Kelvo to the reference, and each ratio is judged against its target.

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench.h"
#include "kelvo/kelvo.hpp"
#include "reference/seqlock.h"

namespace bench {
namespace {

RecordHandle HandleOf(uint32_t i) { return NarrowHandle(i); }

DBHandle BuildAndOpen(const Dataset& ds, const std::string& dir, std::string* path) {
  *path = SaveNarrow(ds, dir, "ab");
  DBHandle loaded = Kelvo_OpenDatabase(path->c_str());
  BENCH_CHECK(loaded, "open failed");
  return loaded;
}

struct Work {
  DBHandle db = nullptr;
  std::vector<kelvo::Bound<uint32_t>> bound;  // field 3 of every record, by record number
  reference::Table* ref = nullptr;
  std::vector<RecordHandle> handles;  // the records of one round, in order
  std::vector<uint32_t> index;        // the same records, as reference slots
  uint64_t expected = 0;              // their values' sum, before any write
  std::vector<uint32_t> out;          // batch reads land here
};

double PerOp(Clock::time_point t0, Clock::time_point t1, std::size_t ops) {
  return Seconds(t0, t1) * 1e9 / double(ops);
}

// ---- The measured loops: each returns ns/op and checks what it read ------

double KelvoRead(Work& w) {
  uint64_t sum = 0, failed = 0;
  const DBHandle db = w.db;
  Clock::time_point t0 = Clock::now();
  for (RecordHandle h : w.handles) {
    uint32_t value = 0, size = 4;
    failed += !Kelvo_ReadRecord(db, h, kValueField, &value, nullptr, &size);
    sum += value;
  }
  Clock::time_point t1 = Clock::now();
  BENCH_CHECK(failed == 0 && sum == w.expected, "Kelvo_ReadRecord read wrong values");
  return PerOp(t0, t1, w.handles.size());
}

// The reference's read behind a call, or in line.
template <bool kInline>
double ReferenceRead(Work& w) {
  uint64_t sum = 0, failed = 0;
  const reference::Table* t = w.ref;
  Clock::time_point t0 = Clock::now();
  for (uint32_t i : w.index) {
    uint32_t value = 0;
    failed += kInline ? !reference::ReadInline(t, i, &value) : !reference::Read(t, i, &value);
    sum += value;
  }
  Clock::time_point t1 = Clock::now();
  BENCH_CHECK(failed == 0 && sum == w.expected, "the reference read wrong values");
  return PerOp(t0, t1, w.index.size());
}

// Field 3 through a kelvo::Bound per read, in the order of the reads: a
// program that reads many bound fields holds them in a list it walks, as
// the reference walks its list of slot numbers. (Bindings of every record
// picked by record number, as the reference picks its slots, cost a miss
// more per read: 4.4-4.6 x at 10,000 records, 4.0 x at a million.)
double KelvoBoundRead(Work& w) {
  uint64_t sum = 0;
  const kelvo::Bound<uint32_t>* bound = w.bound.data();
  Clock::time_point t0 = Clock::now();
  for (std::size_t k = 0; k < w.index.size(); ++k) sum += bound[k].get();
  Clock::time_point t1 = Clock::now();
  BENCH_CHECK(sum == w.expected, "kelvo::Bound read wrong values");
  return PerOp(t0, t1, w.index.size());
}

// Writes give each record its value back, so that every round reads the
// same sum.
double KelvoWrite(Work& w, const Dataset& ds) {
  uint64_t done = 0;
  const DBHandle db = w.db;
  Clock::time_point t0 = Clock::now();
  for (std::size_t k = 0; k < w.handles.size(); ++k) {
    const int32_t value = ds.values[w.index[k]];
    done += Kelvo_WriteRecord(db, w.handles[k], kValueField, &value, kValueField, 4);
  }
  Clock::time_point t1 = Clock::now();
  BENCH_CHECK(done == w.handles.size(), "Kelvo_WriteRecord failed");
  return PerOp(t0, t1, w.handles.size());
}

double ReferenceWrite(Work& w, const Dataset& ds) {
  uint64_t done = 0;
  reference::Table* t = w.ref;
  Clock::time_point t0 = Clock::now();
  for (uint32_t i : w.index) done += reference::Write(t, i, uint32_t(ds.values[i]));
  Clock::time_point t1 = Clock::now();
  BENCH_CHECK(done == w.index.size(), "the reference write failed");
  return PerOp(t0, t1, w.index.size());
}

uint64_t Sum(const std::vector<uint32_t>& v) {
  uint64_t s = 0;
  for (uint32_t x : v) s += x;
  return s;
}

double KelvoBatch(Work& w) {
  Clock::time_point t0 = Clock::now();
  const uint32_t read = Kelvo_ReadFieldOfRecords(w.db, w.handles.data(), uint32_t(w.handles.size()),
                                                 kValueField, w.out.data(), 4, nullptr);
  Clock::time_point t1 = Clock::now();
  BENCH_CHECK(read == w.handles.size() && Sum(w.out) == w.expected,
              "Kelvo_ReadFieldOfRecords read wrong values");
  return PerOp(t0, t1, w.handles.size());
}

double ReferenceBatch(Work& w) {
  Clock::time_point t0 = Clock::now();
  const uint32_t read =
      reference::ReadMany(w.ref, w.index.data(), uint32_t(w.index.size()), w.out.data());
  Clock::time_point t1 = Clock::now();
  BENCH_CHECK(read == w.index.size() && Sum(w.out) == w.expected,
              "the reference loop read wrong values");
  return PerOp(t0, t1, w.index.size());
}

// ---- Rounds -------------------------------------------------------------------

struct Row {
  std::string what;
  uint32_t n;
  double kelvo, reference, ratio, target;
};

// `rounds` rounds of the two, the order alternating; medians.
Row Compare(const char* what, uint32_t n, int rounds, double target,
            const std::function<double()>& kelvo, const std::function<double()>& reference) {
  kelvo();  // warm up
  reference();
  std::vector<double> k, r, ratio;
  for (int i = 0; i < rounds; ++i) {
    double a, b;
    if (i % 2 == 0) {
      a = kelvo();
      b = reference();
    } else {
      b = reference();
      a = kelvo();
    }
    k.push_back(a);
    r.push_back(b);
    ratio.push_back(a / b);
  }
  Row row{what, n, Median(k), Median(r), Median(ratio), target};
  char judged[32] = "-";
  if (target > 0) {
    std::snprintf(judged, sizeof judged, "%s %.1f", row.ratio <= target ? "<=" : "NOT <=", target);
  }
  std::printf("| %s | %u | %.2f | %.2f | %.2f | %s |\n", what, n, row.kelvo, row.reference,
              row.ratio, judged);
  std::fflush(stdout);
  return row;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  std::vector<uint32_t> sizes{10000, 1000000};
  int rounds = 15;
  std::size_t ops = 200000;
  std::string dir = "/tmp";
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--smoke") {
      smoke = true;
      continue;
    }
    if (a == "--n") {
      sizes = ParseSizes(v);
    } else if (a == "--rounds") {
      rounds = std::atoi(v);
    } else if (a == "--ops") {
      ops = std::strtoull(v, nullptr, 10);
    } else if (a == "--dir") {
      dir = v;
    } else {
      Fail("unknown option %s", a.c_str());
    }
    ++i;
  }
  if (smoke) {
    sizes = {1000};
    rounds = 1;
    ops = 1000;
  }

  std::printf("| op | N | kelvo ns | reference ns | kelvo / reference | target |\n");
  std::printf("|---|---:|---:|---:|---:|---|\n");
  int missed = 0;
  for (uint32_t n : sizes) {
    const bool large = n >= 1000000;
    Dataset ds = MakeDataset(n, ops, 20240601);
    Work w;
    std::string path;
    w.db = BuildAndOpen(ds, dir, &path);
    w.ref = reference::MakeTable(n);
    BENCH_CHECK(w.ref, "no memory for the reference");
    for (uint32_t i = 0; i < n; ++i) reference::Write(w.ref, i, uint32_t(ds.values[i]));
    for (std::size_t k = 0; k < ops; ++k) {
      const uint32_t i = ds.qIndex[k % ds.qIndex.size()];
      w.index.push_back(i);
      w.handles.push_back(HandleOf(i));
      w.expected += uint32_t(ds.values[i]);
    }
    w.out.resize(ops);
    w.bound.reserve(ops);
    for (std::size_t k = 0; k < ops; ++k) {
      w.bound.push_back(kelvo::Record(w.db, w.handles[k]).bind<uint32_t>(kValueField));
    }

    std::vector<Row> rows;
    rows.push_back(Compare("read, behind a call", n, rounds, large ? 1.5 : 3.0,
                           [&] { return KelvoRead(w); }, [&] { return ReferenceRead<false>(w); }));
    rows.push_back(Compare("bound read, in line", n, rounds, 1.5,
                           [&] { return KelvoBoundRead(w); },
                           [&] { return ReferenceRead<true>(w); }));
    rows.push_back(Compare("write, behind a call", n, rounds, 2.0,
                           [&] { return KelvoWrite(w, ds); }, [&] { return ReferenceWrite(w, ds); }));
    rows.push_back(Compare("batch read", n, rounds, 2.0, [&] { return KelvoBatch(w); },
                           [&] { return ReferenceBatch(w); }));
    for (const Row& r : rows) missed += r.target > 0 && r.ratio > r.target;

    Kelvo_CloseDatabase(&w.db);
    reference::FreeTable(w.ref);
    RemoveTree(path);
  }
  if (!smoke) std::printf("\ntargets missed: %d\n", missed);
  return 0;
}
