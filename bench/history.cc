// History rings, measured on this build:
//  - the single write of field 3 in three record areas of the same data, in
//    alternating rounds over the same random records: no history in the
//    area, a history on another field of the type, a history on field 3;
//  - eight writer processes on different records of one group against one
//    writer, without and with a history on the field;
//  - reading the last 10,000 entries of one record's field through
//    Kelvo_ReadHistory against the same query through SQLite (in memory) on
//    a table of (record, field, time, value) indexed by (record, field,
//    time), in the same run.
//
//   kelvo_history_bench [--n 10000,1000000] [--rounds 15] [--ops 200000]
//                       [--seconds 1] [--depth D] [--entries 10000] [--dir DIR]
//                       [--smoke]
//
// Without --depth the writes are measured with rings of 4 entries and, up
// to 100,000 records, of 256.
#include <sqlite3.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "kelvo/kelvo.h"

namespace bench {
namespace {

const uint32_t kQualityField = 4;

struct Area {
  const char* what;
  std::string path;
  DBHandle db = nullptr;
};

double WriteRound(DBHandle db, const std::vector<RecordHandle>& handles,
                  const std::vector<int32_t>& values) {
  uint64_t done = 0;
  Clock::time_point t0 = Clock::now();
  for (std::size_t k = 0; k < handles.size(); ++k) {
    done += Kelvo_WriteRecord(db, handles[k], kValueField, &values[k], kValueField, 4);
  }
  Clock::time_point t1 = Clock::now();
  BENCH_CHECK(done == handles.size(), "Kelvo_WriteRecord failed");
  return Seconds(t0, t1) * 1e9 / double(handles.size());
}

// Per round every area in turn, the order rotating; medians of the ns/op
// and of the per-round ratios to the first area.
int WriteCost(const std::vector<Area>& areas, const Dataset& ds, uint32_t depth, std::size_t ops,
              int rounds) {
  std::vector<RecordHandle> handles;
  std::vector<int32_t> values;
  for (std::size_t k = 0; k < ops; ++k) {
    const uint32_t i = ds.qIndex[k % ds.qIndex.size()];
    handles.push_back(NarrowHandle(i));
    values.push_back(ds.values[i] + int32_t(k));
  }
  const std::size_t n = areas.size();
  for (const Area& a : areas) WriteRound(a.db, handles, values);  // warm up
  std::vector<std::vector<double>> ns(n), ratio(n);
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> round(n);
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t a = (j + std::size_t(r)) % n;
      round[a] = WriteRound(areas[a].db, handles, values);
    }
    for (std::size_t a = 0; a < n; ++a) {
      ns[a].push_back(round[a]);
      ratio[a].push_back(round[a] / round[0]);
    }
  }
  int missed = 0;
  const double targets[] = {0, 1.05, 1.5};
  for (std::size_t a = 0; a < n; ++a) {
    char judged[32] = "-";
    const double q = Median(ratio[a]);
    if (targets[a] > 0) {
      std::snprintf(judged, sizeof judged, "%s %.2f", q <= targets[a] ? "<=" : "NOT <=",
                    targets[a]);
      missed += q > targets[a];
    }
    std::printf("| write of field 3, %s | %u | %u | %.2f | %.3f | %s |\n", areas[a].what, ds.n,
                depth, Median(ns[a]), q, judged);
  }
  std::fflush(stdout);
  return missed;
}

int Writers(const Area& without, const Area& with, uint32_t n, double seconds) {
  const double one = NarrowWriterRate(without.path, n, 1, seconds);
  const double eight = NarrowWriterRate(without.path, n, 8, seconds);
  const double oneWith = NarrowWriterRate(with.path, n, 1, seconds);
  const double eightWith = NarrowWriterRate(with.path, n, 8, seconds);
  const double scale = eight / one, scaleWith = eightWith / oneWith;
  const bool met = scaleWith >= 0.8 * scale;
  std::printf("\nwriters on different records of one group, M writes/s in all: without history "
              "one %.1f, eight %.1f (%.2f x one); with history on the field one %.1f, eight %.1f "
              "(%.2f x one): %s\n",
              one / 1e6, eight / 1e6, scale, oneWith / 1e6, eightWith / 1e6, scaleWith,
              met ? "scales as without (>= 0.8 of its factor)" : "NOT as without");
  std::fflush(stdout);
  return met ? 0 : 1;
}

// ---- The last entries ------------------------------------------------------------

#define SQL_CHECK(db, call)                                                      \
  do {                                                                           \
    int rc_ = (call);                                                            \
    BENCH_CHECK(rc_ == SQLITE_OK || rc_ == SQLITE_DONE || rc_ == SQLITE_ROW,     \
                "%s: %s", #call, sqlite3_errmsg(db));                            \
  } while (0)

int LastEntries(const std::string& dir, uint32_t records, uint32_t writes, uint32_t entries,
                int rounds) {
  // A ring deep enough for the entries, on `records` records of a small
  // database; each written `writes` times.
  Dataset ds = MakeDataset(records, 1, 77);
  Area ring{"history", SaveNarrow(ds, dir, "last")};
  ring.db = Kelvo_OpenDatabase(ring.path.c_str());
  BENCH_CHECK(ring.db, "open failed");
  BENCH_CHECK(Kelvo_EnableHistory(ring.db, "Rec", 0, nullptr, kValueField, entries) == entries,
              "Kelvo_EnableHistory failed");
  sqlite3* sql = nullptr;
  BENCH_CHECK(sqlite3_open(":memory:", &sql) == SQLITE_OK, "sqlite3_open failed");
  SQL_CHECK(sql, sqlite3_exec(sql,
                              "CREATE TABLE history(record INTEGER, field INTEGER, time INTEGER,"
                              " value INTEGER);"
                              "CREATE INDEX history_at ON history(record, field, time);"
                              "BEGIN",
                              nullptr, nullptr, nullptr));
  sqlite3_stmt* insert = nullptr;
  SQL_CHECK(sql, sqlite3_prepare_v2(sql, "INSERT INTO history VALUES(?1, ?2, ?3, ?4)", -1,
                                    &insert, nullptr));
  std::vector<uint64_t> times(entries), versions(entries);
  std::vector<int32_t> values(entries);
  for (uint32_t w = 0; w < writes; ++w) {
    for (uint32_t i = 0; i < records; ++i) {
      const int32_t v = int32_t(w * 7 + i);
      BENCH_CHECK(Kelvo_WriteRecord(ring.db, NarrowHandle(i), kValueField, &v, kValueField, 4),
                  "write failed");
    }
  }
  // SQLite gets what the rings hold, with the same times.
  for (uint32_t i = 0; i < records; ++i) {
    KelvoHistoryInfo info;
    BENCH_CHECK(Kelvo_ReadHistory(ring.db, NarrowHandle(i), kValueField, 0, UINT64_MAX, 0,
                                  times.data(), versions.data(), values.data(), entries, &info) &&
                    info.count == std::min(writes, entries),
                "history read failed");
    for (uint32_t k = 0; k < info.count; ++k) {
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_int64(insert, 2, kValueField);
      // Equal times are common; SQLite is given them apart, in order.
      sqlite3_bind_int64(insert, 3, int64_t(times[k] + k));
      sqlite3_bind_int64(insert, 4, values[k]);
      SQL_CHECK(sql, sqlite3_step(insert));
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  SQL_CHECK(sql, sqlite3_exec(sql, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_stmt* query = nullptr;
  SQL_CHECK(sql, sqlite3_prepare_v2(sql,
                                    "SELECT time, value FROM history WHERE record = ?1 AND "
                                    "field = ?2 ORDER BY time DESC LIMIT ?3",
                                    -1, &query, nullptr));
  const uint32_t want = std::min(writes, entries);
  Rng rng(5);
  std::vector<double> kelvo, sqlite, ratio;
  std::vector<int64_t> sqlTimes(want);
  std::vector<int32_t> sqlValues(want);
  for (int r = 0; r < rounds; ++r) {
    const uint32_t i = rng.Below(records);
    Clock::time_point t0 = Clock::now();
    KelvoHistoryInfo info;
    const int ok = Kelvo_ReadHistory(ring.db, NarrowHandle(i), kValueField, 0, UINT64_MAX, entries,
                                     times.data(), versions.data(), values.data(), entries, &info);
    Clock::time_point t1 = Clock::now();
    BENCH_CHECK(ok && info.count == want, "history read gave %u", info.count);
    // Oldest first, as the ring gives them.
    sqlite3_bind_int64(query, 1, i);
    sqlite3_bind_int64(query, 2, kValueField);
    sqlite3_bind_int64(query, 3, entries);
    uint32_t got = 0;
    while (sqlite3_step(query) == SQLITE_ROW) {
      const uint32_t at = want - 1 - got++;
      if (at >= want) break;
      sqlTimes[at] = sqlite3_column_int64(query, 0);
      sqlValues[at] = int32_t(sqlite3_column_int64(query, 1));
    }
    sqlite3_reset(query);
    Clock::time_point t2 = Clock::now();
    BENCH_CHECK(got == want && sqlValues == std::vector<int32_t>(values.begin(), values.begin() + want),
                "SQLite gave other entries");
    kelvo.push_back(Seconds(t0, t1) * 1e6);
    sqlite.push_back(Seconds(t1, t2) * 1e6);
    ratio.push_back(sqlite.back() / kelvo.back());
  }
  sqlite3_finalize(query);
  sqlite3_close(sql);
  Kelvo_CloseDatabase(&ring.db);
  RemoveTree(ring.path);
  const double q = Median(ratio);
  std::printf("\nthe last %u entries of one record's field (%u records, %u writes each), us: "
              "Kelvo_ReadHistory %.1f, SQLite in memory %.1f; SQLite / Kelvo %.1f (target >= 20%s)\n",
              want, records, writes, Median(kelvo), Median(sqlite), q, q >= 20 ? "" : ": NOT MET");
  return q >= 20 ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  std::vector<uint32_t> sizes{10000, 1000000};
  int rounds = 15;
  std::size_t ops = 200000;
  double seconds = 1;
  uint32_t entries = 10000, records = 100, writes = 20000;
  // Rings of the write benchmark: 4 entries, which keep a million records'
  // rings to 192 MB and their recent entries near the head's line; and 256,
  // whose entries are out of the caches once many records are written at
  // random, on the sizes up to `deepUpTo` records.
  std::vector<uint32_t> depths{4, 256};
  uint32_t deepUpTo = 100000;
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
    } else if (a == "--seconds") {
      seconds = std::atof(v);
    } else if (a == "--depth") {
      depths = {uint32_t(std::strtoul(v, nullptr, 10))};
      deepUpTo = UINT32_MAX;
    } else if (a == "--entries") {
      entries = uint32_t(std::strtoul(v, nullptr, 10));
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
    seconds = 0.05;
    entries = 100;
    records = 4;
    writes = 300;
  }
  if (smoke) depths = {4};
  int missed = 0;
  std::printf("| op | N | depth | ns/op | / no history | target |\n"
              "|---|---:|---:|---:|---:|---|\n");
  for (uint32_t n : sizes) {
    for (uint32_t depth : depths) {
      if (depth != depths.front() && n > deepUpTo) continue;
      Dataset ds = MakeDataset(n, ops, 20240601);
      std::vector<Area> areas = {{"no history in the area", SaveNarrow(ds, dir, "none")},
                                 {"a history on field 4", SaveNarrow(ds, dir, "other")},
                                 {"a history on field 3", SaveNarrow(ds, dir, "this")}};
      for (Area& a : areas) {
        a.db = Kelvo_OpenDatabase(a.path.c_str());
        BENCH_CHECK(a.db, "open failed");
      }
      BENCH_CHECK(Kelvo_EnableHistory(areas[1].db, "Rec", 0, ds.groupNames[0].c_str(),
                                      kQualityField, depth) == depth,
                  "history on field 4 failed");
      BENCH_CHECK(Kelvo_EnableHistory(areas[2].db, "Rec", 0, nullptr, kValueField, depth) == depth,
                  "history on field 3 failed");
      missed += WriteCost(areas, ds, depth, ops, rounds);
      if (n == sizes.back() && depth == depths.front()) {
        missed += Writers(areas[0], areas[2], n, seconds);
      }
      for (Area& a : areas) {
        Kelvo_CloseDatabase(&a.db);
        RemoveTree(a.path);
      }
    }
  }
  missed += LastEntries(dir, records, writes, entries, smoke ? 1 : rounds);
  if (!smoke) std::printf("\ntargets missed: %d\n", missed);
  return 0;
}
