// The data set's narrow records saved by this build's library, for the
// benchmarks that link it (feed.cc, access.cc).
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bench.h"
#include "kelvo/kelvo.h"

namespace bench {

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
    BENCH_CHECK(h == NarrowHandle(i), "record %u", i);
    const char* n = ds.names[i];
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

}  // namespace bench
