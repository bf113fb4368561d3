// Several builds of the library in one process, measured in alternating
// rounds over the same random handles, so that a ratio between builds does
// not depend on what the machine did between two separate runs.
//
//   kelvo_builds_bench --lib NAME=PATH [--lib NAME=PATH ...] [--n 10000,1000000]
//                      [--rounds 21] [--ops 200000] [--opens 7] [--dir DIR]
//
// Each library (a libkelvo.so of some commit, loaded with dlopen and
// RTLD_LOCAL, so that each keeps its own module and exports) builds and saves
// its own copy of the data (80-byte records, groups of 50,000), opens it and
// keeps it open. Per round, every library in turn (the order rotating from
// round to round) reads field 3 of the same 200,000 random handles, then
// writes it; the figure is the median of the per-round ns/op and of the
// per-round ratios of the last library named to each of the others. Then
// attaching opens of each copy, alternating, with the library's own handle
// holding the area: of a file unchanged for a few seconds, as a file in use
// is (a build may then know it for the file the area was filled from), and
// of one whose times were just set (a file just saved, or a copy: compared
// whole).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "kelvo/kelvo.h"

namespace bench {
namespace {

struct Library {
  std::string label;
  std::string path;
  void* dl = nullptr;
  decltype(&Kelvo_CreateDatabase) create = nullptr;
  decltype(&Kelvo_CreateField) createField = nullptr;
  decltype(&Kelvo_CreateRecord) createRecord = nullptr;
  decltype(&Kelvo_WriteRecord) write = nullptr;
  decltype(&Kelvo_ReadRecord) read = nullptr;
  decltype(&Kelvo_SaveDatabase) save = nullptr;
  decltype(&Kelvo_OpenDatabase) open = nullptr;
  decltype(&Kelvo_CloseDatabase) close = nullptr;
  decltype(&Kelvo_GetRecordCount) count = nullptr;
  DBHandle db = nullptr;
  std::string file;
};

template <class F>
void Resolve(Library& lib, F* fn, const char* name) {
  *fn = reinterpret_cast<F>(dlsym(lib.dl, name));
  BENCH_CHECK(*fn != nullptr, "%s: no %s", lib.path.c_str(), name);
}

void Load(Library& lib) {
  lib.dl = dlopen(lib.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  BENCH_CHECK(lib.dl != nullptr, "dlopen %s: %s", lib.path.c_str(), dlerror());
  Resolve(lib, &lib.create, "Kelvo_CreateDatabase");
  Resolve(lib, &lib.createField, "Kelvo_CreateField");
  Resolve(lib, &lib.createRecord, "Kelvo_CreateRecord");
  Resolve(lib, &lib.write, "Kelvo_WriteRecord");
  Resolve(lib, &lib.read, "Kelvo_ReadRecord");
  Resolve(lib, &lib.save, "Kelvo_SaveDatabase");
  Resolve(lib, &lib.open, "Kelvo_OpenDatabase");
  Resolve(lib, &lib.close, "Kelvo_CloseDatabase");
  Resolve(lib, &lib.count, "Kelvo_GetRecordCount");
}

RecordHandle HandleOf(uint32_t i) {
  return ((i % kRecordsPerGroup + 1) << 16) | (i / kRecordsPerGroup + 1);
}

// The data set of the main benchmark, saved by `lib` under a name of its
// own (the record area is named after it), then opened and kept open.
void BuildAndOpen(Library& lib, const Dataset& ds, const std::string& dir, std::size_t index) {
  char name[33];
  std::snprintf(name, sizeof name, "bb%d_%zu_%u", int(getpid()), index, ds.n);
  DBHandle db = lib.create(name);
  BENCH_CHECK(db, "%s: create failed", lib.label.c_str());
  for (uint32_t f = 0; f < kNarrowFields; ++f) {
    const FieldDef& d = kFields[f];
    BENCH_CHECK(lib.createField(db, "Rec", d.id, d.type, d.size) == d.id, "field failed");
  }
  for (uint32_t i = 0; i < ds.n; ++i) {
    RecordHandle h = lib.createRecord(db, "Rec", ds.groupNames[i / kRecordsPerGroup].c_str());
    BENCH_CHECK(h == HandleOf(i), "record %u", i);
    const char* n = ds.names[i];
    int ok = lib.write(db, h, 1, &ds.ids[i], 1, 4) &
             lib.write(db, h, 2, n, 2, uint32_t(std::strlen(n) + 1)) &
             lib.write(db, h, 3, &ds.values[i], 3, 4);
    BENCH_CHECK(ok, "write of record %u failed", i);
  }
  lib.file = dir + "/" + name + ".kelvo";
  BENCH_CHECK(lib.save(db, lib.file.c_str()) == 1, "%s: save failed", lib.label.c_str());
  lib.close(&db);
  lib.db = lib.open(lib.file.c_str());
  BENCH_CHECK(lib.db, "%s: open failed", lib.label.c_str());
}

double ReadRound(const Library& lib, const std::vector<RecordHandle>& handles) {
  uint64_t sum = 0, failed = 0;
  Clock::time_point t0 = Clock::now();
  for (RecordHandle h : handles) {
    uint32_t value = 0, size = 4;
    failed += !lib.read(lib.db, h, kValueField, &value, nullptr, &size);
    sum += value;
  }
  Clock::time_point t1 = Clock::now();
  BENCH_CHECK(failed == 0, "%s: reads failed", lib.label.c_str());
  Consume(sum);
  return Seconds(t0, t1) * 1e9 / double(handles.size());
}

double WriteRound(const Library& lib, const std::vector<RecordHandle>& handles, uint32_t salt) {
  uint64_t done = 0;
  Clock::time_point t0 = Clock::now();
  for (std::size_t k = 0; k < handles.size(); ++k) {
    uint32_t value = uint32_t(k) ^ salt;
    done += lib.write(lib.db, handles[k], kValueField, &value, kValueField, 4);
  }
  Clock::time_point t1 = Clock::now();
  BENCH_CHECK(done == handles.size(), "%s: writes failed", lib.label.c_str());
  return Seconds(t0, t1) * 1e9 / double(handles.size());
}

// Sets the file's modification and change times to now.
void Touch(const Library& lib) {
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  BENCH_CHECK(::utimensat(AT_FDCWD, lib.file.c_str(), times, 0) == 0, "utimensat %s",
              lib.file.c_str());
}

double AttachOnce(const Library& lib) {
  Clock::time_point t0 = Clock::now();
  DBHandle db = lib.open(lib.file.c_str());
  Clock::time_point t1 = Clock::now();
  BENCH_CHECK(db, "%s: attaching open failed", lib.label.c_str());
  lib.close(&db);
  return Seconds(t0, t1) * 1e6;
}

// Rounds of `measure` over every library, the order rotating; prints the
// median per library and the last one's median ratio to each other.
void Interleave(const char* what, uint32_t n, const char* unit, std::vector<Library>& libs,
                int rounds, const std::function<double(const Library&, int)>& measure) {
  const std::size_t L = libs.size();
  std::vector<std::vector<double>> values(L), ratios(L);
  for (std::size_t i = 0; i < L; ++i) measure(libs[i], -1);  // warm up
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> v(L);
    for (std::size_t k = 0; k < L; ++k) {
      std::size_t i = (k + std::size_t(r)) % L;
      v[i] = measure(libs[i], r);
    }
    for (std::size_t i = 0; i < L; ++i) {
      values[i].push_back(v[i]);
      ratios[i].push_back(v[L - 1] / v[i]);
    }
  }
  std::printf("| %s | %u |", what, n);
  for (std::size_t i = 0; i < L; ++i) std::printf(" %.1f |", Median(values[i]));
  for (std::size_t i = 0; i + 1 < L; ++i) std::printf(" %.3f |", Median(ratios[i]));
  std::printf(" %s |\n", unit);
  std::fflush(stdout);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  std::vector<Library> libs;
  std::vector<uint32_t> sizes{10000, 1000000};
  int rounds = 21, opens = 7;
  std::size_t ops = 200000;
  std::string dir = "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--lib") {
      std::string named = v;
      std::size_t eq = named.find('=');
      BENCH_CHECK(eq != std::string::npos, "--lib NAME=PATH");
      Library lib;
      lib.label = named.substr(0, eq);
      lib.path = named.substr(eq + 1);
      libs.push_back(lib);
    } else if (a == "--n") {
      sizes = ParseSizes(v);
    } else if (a == "--rounds") {
      rounds = std::atoi(v);
    } else if (a == "--ops") {
      ops = std::strtoull(v, nullptr, 10);
    } else if (a == "--opens") {
      opens = std::atoi(v);
    } else if (a == "--dir") {
      dir = v;
    } else {
      Fail("unknown option %s", a.c_str());
    }
    ++i;
  }
  BENCH_CHECK(!libs.empty(), "name at least one --lib");
  for (Library& lib : libs) Load(lib);

  std::printf("| workload | N |");
  for (const Library& lib : libs) std::printf(" %s |", lib.label.c_str());
  for (std::size_t i = 0; i + 1 < libs.size(); ++i) {
    std::printf(" %s / %s |", libs.back().label.c_str(), libs[i].label.c_str());
  }
  std::printf(" unit |\n|---|---:|");
  for (std::size_t i = 0; i + 1 < 2 * libs.size(); ++i) std::printf("---:|");
  std::printf("---|\n");

  for (uint32_t n : sizes) {
    Dataset ds = MakeDataset(n, ops, 20240601);
    for (std::size_t i = 0; i < libs.size(); ++i) BuildAndOpen(libs[i], ds, dir, i);
    std::vector<RecordHandle> handles;
    for (std::size_t k = 0; k < ops; ++k) handles.push_back(HandleOf(ds.qIndex[k % ds.n]));
    Interleave("read field", n, "ns/op", libs, rounds,
               [&](const Library& lib, int) { return ReadRound(lib, handles); });
    Interleave("write field", n, "ns/op", libs, rounds, [&](const Library& lib, int r) {
      return WriteRound(lib, handles, uint32_t(r) << 20);
    });
    // Older than the two seconds a change time must lie behind the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    Interleave("open (attach)", n, "us/open", libs, opens,
               [&](const Library& lib, int) { return AttachOnce(lib); });
    Interleave("open (attach, just changed)", n, "us/open", libs, opens,
               [&](const Library& lib, int) {
                 Touch(lib);
                 return AttachOnce(lib);
               });
    for (Library& lib : libs) {
      lib.close(&lib.db);
      RemoveTree(lib.file);
    }
  }
  return 0;
}
