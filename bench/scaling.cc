// Build-mode costs that must not grow with the work already done: records
// spread over few or many groups, names written and looked up in turn, and
// a long group information table. All through the C interface.
#include <unistd.h>

#include <cstring>

#include "bench.h"
#include "kelvo/kelvo.h"

namespace bench {

namespace {

// Times build-mode calls at different sizes or in different orders and judges the ratio of the
// costs rather than the absolute figures. Each measurement fills a new database from NewDatabase,
// counts failures while the clock runs and checks the count once it has stopped, so that a run
// with refused calls gives no figure. One Verdicts object passes through the three phases, and its
// count of missed targets becomes the result of RunScaling.
const char kType[] = "Rec";
const uint32_t kGroupLimit = 65535;

DBHandle NewDatabase(const char* tag) {
  // Holds 32 characters and the terminator; snprintf cuts a longer name. Repetitions use the same
  // name again, so each caller closes its database before making the next.
  char name[33];
  std::snprintf(name, sizeof name, "ks%d_%s", int(getpid()), tag);
  DBHandle db = Kelvo_CreateDatabase(name);
  BENCH_CHECK(db, "Kelvo_CreateDatabase failed");
  for (const FieldDef& f : kFields) {
    BENCH_CHECK(Kelvo_CreateField(db, kType, f.id, f.type, f.size) == f.id,
                "Kelvo_CreateField failed");
  }
  return db;
}

struct Verdicts {
  int missed = 0;
  void Check(bool ok, const char* what) {
    // Adds 1 for a failed check and 0 for a passed one.
    missed += !ok;
    std::printf("- [%s] %s\n", ok ? "met" : "NOT MET", what);
  }
};

// ---- Records over groups ----------------------------------------------------

struct GroupCase {
  uint32_t groups;
  uint32_t records;
};

// Gives the median nanoseconds per record. The group names and the group of each record are worked
// out beforehand, so the clock covers little besides the create calls. groupOf points into names,
// which must not change after it is filled.
double CreateRecords(const GroupCase& c, bool interleaved, int reps) {
  std::vector<std::string> names(c.groups);
  for (uint32_t g = 0; g < c.groups; ++g) names[g] = "Group" + std::to_string(g);
  // Rounded up so that i / perGroup stays below the number of groups. Ten records over 4 groups
  // give 3 each, and the last record falls in group 9 / 3 = 3; rounded down to 2, it would be 9 /
  // 2 = 4, past the end of names.
  uint32_t perGroup = (c.records + c.groups - 1) / c.groups;
  std::vector<const char*> groupOf(c.records);
  for (uint32_t i = 0; i < c.records; ++i) {
    groupOf[i] = names[interleaved ? i % c.groups : i / perGroup].c_str();
  }
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    DBHandle db = NewDatabase("groups");
    uint64_t failed = 0;
    Clock::time_point t0 = Clock::now();
    for (uint32_t i = 0; i < c.records; ++i) failed += Kelvo_CreateRecord(db, kType, groupOf[i]) == 0;
    Clock::time_point t1 = Clock::now();
    BENCH_CHECK(failed == 0, "%llu of %u records not created", (unsigned long long)failed,
                c.records);
    Kelvo_CloseDatabase(&db);
    t.push_back(Seconds(t0, t1) * 1e9 / c.records);
  }
  return Median(t);
}

void GroupScaling(const ScalingOptions& opt, Verdicts& v) {
  std::vector<GroupCase> cases;
  // Ten groups hold at most ten full groups' worth of records.
  cases.push_back({10, std::min(opt.records, 10 * kGroupLimit)});
  // The fewest groups that can hold all the records, rounded up: 1,000,000 records need 1,065,534
  // / 65,535 = 16. At 10 or fewer the case above already covers it.
  uint32_t fewest = (opt.records + kGroupLimit - 1) / kGroupLimit;
  if (fewest > 10) cases.push_back({fewest, opt.records});
  cases.push_back({opt.manyGroups, opt.records});

  std::printf("\n| records | groups | order | ns/record |\n|---:|---:|---|---:|\n");
  // Rows are the two orders, columns the cases; at most three cases are pushed above, so three
  // columns are enough.
  double ns[2][3] = {};
  for (int order = 0; order < 2; ++order) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
      std::fprintf(stderr, "  scaling: %u records over %u groups\n", cases[c].records,
                   cases[c].groups);
      ns[order][c] = CreateRecords(cases[c], order == 1, opt.reps);
      std::printf("| %u | %u | %s | %.1f |\n", cases[c].records, cases[c].groups,
                  order ? "interleaved" : "group by group", ns[order][c]);
    }
  }
  std::printf("\n");
  // The many-groups case was pushed last; each of the others is compared with it.
  std::size_t many = cases.size() - 1;
  for (int order = 0; order < 2; ++order) {
    for (std::size_t c = 0; c < many; ++c) {
      // Larger over smaller, so the ratio is never below 1 and a gap in either direction can miss
      // the target: 100 against 160 ns is 1.6 whichever case is the slower.
      double hi = std::max(ns[order][c], ns[order][many]);
      double lo = std::min(ns[order][c], ns[order][many]);
      char buf[200];
      std::snprintf(buf, sizeof buf,
                    "create records, %s: %u groups %.1f ns vs %u groups %.1f ns, ratio %.2f "
                    "(target <= 1.5)",
                    order ? "interleaved" : "group by group", cases[many].groups,
                    ns[order][many], cases[c].groups, ns[order][c], hi / lo);
      v.Check(hi / lo <= 1.5, buf);
    }
  }
}

// ---- Keys written and looked up in turn -------------------------------------

struct KeyRun {
  DBHandle db;
  std::vector<RecordHandle> handles;
};

// Makes the records without writing a key field, so the key writes are left to the timed part.
// handles[i] belongs to record i of the dataset.
KeyRun Prepare(uint32_t n) {
  KeyRun run{NewDatabase("keys"), {}};
  for (uint32_t i = 0; i < n; ++i) {
    char group[16];
    std::snprintf(group, sizeof group, "K%u", i / kRecordsPerGroup);
    RecordHandle h = Kelvo_CreateRecord(run.db, kType, group);
    BENCH_CHECK(h, "Kelvo_CreateRecord failed");
    run.handles.push_back(h);
  }
  return run;
}

// Seconds for n writes of field 1 or 2 and n lookups, in turn or all writes
// first. Lookup k asks for record target[k] <= k, so that in turn it asks
// for something already written.
double KeyWork(const Dataset& ds, const std::vector<uint32_t>& target, uint32_t n, bool byName,
               bool alternate) {
  KeyRun run = Prepare(n);
  const char* const* query = ds.qHit.ptrs();
  uint64_t wrong = 0;
  auto write = [&](uint32_t i) {
    int ok = byName ? Kelvo_WriteRecord(run.db, run.handles[i], 2, ds.names[i], 2,
                                        uint32_t(std::strlen(ds.names[i]) + 1))
                    : Kelvo_WriteRecord(run.db, run.handles[i], 1, &ds.ids[i], 1, 4);
    wrong += !ok;
  };
  auto find = [&](uint32_t k) {
    RecordHandle h = byName ? Kelvo_GetRecordHandle(run.db, query[k], 0)
                            : Kelvo_GetRecordHandle(run.db, nullptr, ds.ids[target[k]]);
    // Compares with the exact handle expected, so finding the wrong record counts as an error just
    // as finding none does.
    wrong += h != run.handles[target[k]];
  };
  Clock::time_point t0 = Clock::now();
  if (alternate) {
    for (uint32_t i = 0; i < n; ++i) {
      // The write must come first: target[i] may be i itself, and for i = 0 it can be nothing
      // else.
      write(i);
      find(i);
    }
  } else {
    for (uint32_t i = 0; i < n; ++i) write(i);
    for (uint32_t i = 0; i < n; ++i) find(i);
  }
  Clock::time_point t1 = Clock::now();
  BENCH_CHECK(wrong == 0, "%llu key writes or lookups went wrong", (unsigned long long)wrong);
  Kelvo_CloseDatabase(&run.db);
  return Seconds(t0, t1);
}

void KeyScaling(const ScalingOptions& opt, Verdicts& v) {
  const uint32_t n = opt.alternations;
  // Names, and for lookup k a case-scrambled name of a record written by then.
  Dataset ds = MakeDataset(n, 0, 77);
  Rng rng(78);
  std::vector<uint32_t> target(n);
  for (uint32_t k = 0; k < n; ++k) target[k] = rng.Below(k + 1);
  StringList queries;
  for (uint32_t k = 0; k < n; ++k) {
    std::string q = ds.names[target[k]];
    for (char& c : q) {
      // Each character has an even chance of being left alone; a letter that is not left changes
      // its case, and other characters stay as they are.
      if (!(rng.Next() & 1)) continue;
      if (c >= 'a' && c <= 'z') c = char(c - ('a' - 'A'));
      else if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
    }
    queries.Add(q);
  }
  ds.qHit = std::move(queries);
  ds.qHit.Freeze();

  std::printf("| keys | pattern | n | ns per write+lookup |\n|---|---|---:|---:|\n");
  for (int byName = 1; byName >= 0; --byName) {
    const char* key = byName ? "names" : "IDs";
    double alt = 0, bulk = 0;
    // The larger size runs last, so alt and bulk hold the figures for n when the verdict is made
    // after the loop. With n below 10 the first size is 0 and is skipped, since the cost is
    // divided by it.
    for (uint32_t size : {n / 10, n}) {
      if (size == 0) continue;
      std::fprintf(stderr, "  scaling: %u %s in turn and in bulk\n", size, key);
      std::vector<double> a, b;
      for (int r = 0; r < opt.reps; ++r) {
        a.push_back(KeyWork(ds, target, size, byName, true) * 1e9 / size);
        b.push_back(KeyWork(ds, target, size, byName, false) * 1e9 / size);
        // Checked after both patterns have run, so a and b stay equally long. The product is the
        // total in nanoseconds: 60,000 ns at size 100,000 is 6e9, or 6 s, and ends the
        // repetitions.
        if (a.back() * size > 5e9) break;  // one slow repetition says enough
      }
      alt = Median(a);
      bulk = Median(b);
      std::printf("| %s | in turn | %u | %.1f |\n| %s | all writes, then all lookups | %u | %.1f |\n",
                  key, size, alt, key, size, bulk);
    }
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "%u %s in turn %.1f ns vs in bulk %.1f ns per write+lookup, ratio %.2f "
                  "(target <= 3%s)",
                  n, key, alt, bulk, alt / bulk, byName ? "" : "; not a stated target");
    if (byName) {
      v.Check(alt / bulk <= 3, buf);
    } else {
      std::printf("- [info] %s\n", buf);
    }
  }
}

// ---- Group information table ------------------------------------------------

void GroupInfoScaling(const ScalingOptions& opt, Verdicts& v) {
  const uint32_t n = opt.groupInfos;
  const uint32_t block = 100;
  std::vector<std::string> names(n), texts(n);
  for (uint32_t i = 0; i < n; ++i) {
    names[i] = "Info" + std::to_string(i);
    texts[i] = "Text of entry " + std::to_string(i);
  }
  std::vector<double> first, all, last;
  // Runs at least 11 times even when fewer repetitions are asked for, because a block covers only
  // 100 short calls and one reading is easily disturbed.
  for (int r = 0; r < std::max(opt.reps, 11); ++r) {
    DBHandle db = NewDatabase("ginfo");
    std::vector<double> blocks;
    uint64_t failed = 0;
    Clock::time_point start = Clock::now(), t0 = start;
    for (uint32_t i = 0; i < n; ++i) {
      failed += !Kelvo_WriteGroupInfo(db, int32_t(i + 1), names[i].c_str(), texts[i].c_str(),
                                      int32_t(i));
      if ((i + 1) % block == 0 || i + 1 == n) {
        Clock::time_point t1 = Clock::now();
        // (i % block) + 1 is the number of entries in the block just ended, also when the last one
        // is short: with 250 entries it ends at i = 249 and holds 50.
        blocks.push_back(Seconds(t0, t1) * 1e9 / ((i % block) + 1));
        // The next block starts where this one ended. After the last entry t0 is therefore the end
        // of the whole run, which the overall figure uses.
        t0 = t1;
      }
    }
    BENCH_CHECK(failed == 0, "%llu group information entries refused", (unsigned long long)failed);
    first.push_back(blocks.front());
    last.push_back(blocks.back());
    all.push_back(Seconds(start, t0) * 1e9 / n);
    Kelvo_CloseDatabase(&db);
  }
  double f = Median(first), a = Median(all), l = Median(last);
  std::printf("\n| group information entries | ns/entry |\n|---|---:|\n");
  std::printf("| first %u | %.1f |\n| all %u | %.1f |\n| last %u | %.1f |\n\n", block, f, n, a,
              block, l);
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "group information: all %u %.1f ns vs first %u %.1f ns per entry, ratio %.2f "
                "(target <= 1.5; last %u: %.2f)",
                n, a, block, f, a / f, block, l / f);
  // Only the average over all entries against the first block is judged; the ratio for the last
  // block is printed for information.
  v.Check(a / f <= 1.5, buf);
}

}  // namespace

int RunScaling(const ScalingOptions& opt, const std::string& /*dir*/) {
  std::printf("\nScaling in build mode (median of %d repetitions; a case slower than 5 s\n"
              "runs once)\n", opt.reps);
  Verdicts v;
  GroupScaling(opt, v);
  std::printf("\n");
  KeyScaling(opt, v);
  GroupInfoScaling(opt, v);
  std::printf("Scaling targets not met: %d%s\n", v.missed, SmokeNote(opt.smoke));
  return v.missed;
}

}  // namespace bench
