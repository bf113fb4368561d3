// Kelvo through its C interface, as an application sees it.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "bench.h"
#include "kelvo/kelvo.h"

namespace bench {

namespace {

// Runs the benchmark workloads on a Kelvo database, with record handles computed from dataset
// positions instead of stored. BuildAndSave creates, fills and saves a database, and leaves its
// path and record count for the open measurements, which open and close databases of their own.
// Load opens the one that the read, write, find and contended workloads share until Unload closes
// it and removes the file. Contended adds a second process that writes to the same database,
// steered through one atomic in shared memory.
const char kType[] = "Rec";

// The group number goes in the low 16 bits and the record's number within its group in the high
// 16, both counted from 1. Position 0 gives 0x00010001, and position kRecordsPerGroup, the first
// of the second group, gives 0x00010002. It holds only if records are created in dataset order,
// one group after another, which BuildAndSave checks for each record.
RecordHandle HandleOf(uint32_t i) {
  return ((i % kRecordsPerGroup + 1) << 16) | (i / kRecordsPerGroup + 1);
}

class KelvoSystem final : public System {
 public:
  explicit KelvoSystem(std::string dir) : dir_(std::move(dir)) {}
  ~KelvoSystem() override {
    if (db_) Kelvo_CloseDatabase(&db_);
  }
  const char* Name() const override { return "kelvo"; }

  void BuildAndSave(const Dataset& ds, int rep, bool wide) override {
    // The record area is named from the database name and the save second:
    // a name of its own per run and build keeps areas apart.
    char dbName[33];
    std::snprintf(dbName, sizeof dbName, "kb%d_%u_%d", int(getpid()), ds.n, rep);
    DBHandle db = Kelvo_CreateDatabase(dbName);
    BENCH_CHECK(db, "Kelvo_CreateDatabase failed");
    // The narrow layout is the front part of the same field table, so only the number of fields
    // differs between the two.
    for (uint32_t f = 0; f < (wide ? kWideFields : kNarrowFields); ++f) {
      const FieldDef& d = kFields[f];
      BENCH_CHECK(Kelvo_CreateField(db, kType, d.id, d.type, d.size) == d.id,
                  "Kelvo_CreateField %u failed", d.id);
    }
    char descr[120];
    for (uint32_t i = 0; i < ds.n; ++i) {
      RecordHandle h =
          Kelvo_CreateRecord(db, kType, ds.groupNames[i / kRecordsPerGroup].c_str());
      BENCH_CHECK(h == HandleOf(i), "Kelvo_CreateRecord %u gave %08x", i, h);
      const char* name = ds.names[i];
      const char* cls = ds.classes[i];
      // Joined with & and not &&, so all four writes are made even if one fails, and ok stays 1
      // only if each returned 1. String lengths include the terminating zero.
      int ok = Kelvo_WriteRecord(db, h, 1, &ds.ids[i], 1, 4) &
               Kelvo_WriteRecord(db, h, 2, name, 2, uint32_t(std::strlen(name) + 1)) &
               Kelvo_WriteRecord(db, h, 6, cls, 6, uint32_t(std::strlen(cls) + 1)) &
               Kelvo_WriteRecord(db, h, 3, &ds.values[i], 3, 4);
      if (wide) {
        uint32_t length = uint32_t(Description(ds, i, descr) + 1);
        ok &= Kelvo_WriteRecord(db, h, 9, descr, 9, length);
      }
      BENCH_CHECK(ok, "Kelvo_WriteRecord failed on record %u", i);
    }
    path_ = Path(rep);
    BENCH_CHECK(Kelvo_SaveDatabase(db, path_.c_str()) == 1, "Kelvo_SaveDatabase failed");
    Kelvo_CloseDatabase(&db);
    // The open measurements compare the count of an opened database with this, and Contended uses
    // it to limit its first group.
    n_ = ds.n;
  }

  void DiscardBuild(int rep) override { RemoveTree(Path(rep)); }

  bool OpenFirst(int reps, std::vector<double>* times) override {
    for (int r = 0; r < reps; ++r) {
      // Nobody may hold the area, or this would measure an attach.
      BENCH_CHECK(!Kelvo_IsSharedDatabase(path_.c_str()),
                  "the record area is still loaded before a first open");
      Clock::time_point t0 = Clock::now();
      DBHandle db = Kelvo_OpenDatabase(path_.c_str());
      Clock::time_point t1 = Clock::now();
      BENCH_CHECK(db, "Kelvo_OpenDatabase failed");
      // Checked after the second clock reading, so the count is not part of the open time.
      BENCH_CHECK(Kelvo_GetRecordCount(db) == n_, "opened database has %u names",
                  Kelvo_GetRecordCount(db));
      times->push_back(Seconds(t0, t1));
      // Has to happen before the next round, whose check requires that the area is no longer
      // loaded.
      Kelvo_CloseDatabase(&db);
    }
    return true;
  }

  bool OpenAttached(int reps, std::vector<double>* times) override {
    // Stays open through all rounds, so that each timed open attaches to an area already loaded.
    // It is closed only after the last round.
    DBHandle holder = Kelvo_OpenDatabase(path_.c_str());
    BENCH_CHECK(holder, "Kelvo_OpenDatabase failed");
    BENCH_CHECK(Kelvo_IsSharedDatabase(path_.c_str()), "area not shared while held");
    for (int r = 0; r < reps; ++r) {
      Clock::time_point t0 = Clock::now();
      DBHandle db = Kelvo_OpenDatabase(path_.c_str());
      Clock::time_point t1 = Clock::now();
      BENCH_CHECK(db, "attaching Kelvo_OpenDatabase failed");
      BENCH_CHECK(Kelvo_GetRecordCount(db) == n_, "attached database has %u names",
                  Kelvo_GetRecordCount(db));
      times->push_back(Seconds(t0, t1));
      Kelvo_CloseDatabase(&db);
    }
    Kelvo_CloseDatabase(&holder);
    return true;
  }

  void Load(const Dataset& ds) override {
    db_ = Kelvo_OpenDatabase(path_.c_str());
    BENCH_CHECK(db_, "Kelvo_OpenDatabase failed");
    handles_.clear();
    ids_.clear();
    // Contended needs the dataset positions again, to tell even records from odd ones; the handles
    // alone serve the other workloads.
    qOrder_ = ds.qIndex;
    for (uint32_t k : ds.qIndex) {
      handles_.push_back(HandleOf(k));
      ids_.push_back(ds.ids[k]);
    }
    // Handles survive saving and opening: the ones of the build are valid.
    for (uint32_t k = 0; k < ds.n; k += 997) {
      // A sample of every 997th record, looked up by name, compared with the computed handle. If
      // the two differed, all workloads that use handles_ would touch the wrong records.
      BENCH_CHECK(Kelvo_GetRecordHandle(db_, ds.names[k], 0) == HandleOf(k),
                  "record %u has another handle after the open", k);
    }
  }

  uint64_t ReadField(std::size_t count) override {
    uint64_t sum = 0, failed = 0;
    const RecordHandle* h = handles_.data();
    for (std::size_t k = 0; k < count; ++k) {
      // Set anew for each read, because the call gets their addresses and may change them; size
      // goes in as the 4 bytes that value can hold.
      uint32_t value = 0, type = 0, size = 4;
      failed += !Kelvo_ReadRecord(db_, h[k], kValueField, &value, &type, &size);
      sum += value;
    }
    BENCH_CHECK(failed == 0, "%llu reads failed", (unsigned long long)failed);
    return sum;
  }

  uint64_t WriteField(std::size_t count, uint32_t salt) override {
    uint64_t done = 0;
    const RecordHandle* h = handles_.data();
    for (std::size_t k = 0; k < count; ++k) {
      uint32_t value = uint32_t(k) ^ salt;
      // Each successful write adds 1, so done equals count only if none failed.
      done += Kelvo_WriteRecord(db_, h[k], kValueField, &value, kValueField, 4);
    }
    BENCH_CHECK(done == count, "%llu of %zu writes failed",
                (unsigned long long)(count - done), count);
    return done;
  }

  LookupResult FindByName(const char* const* names, std::size_t count) override {
    LookupResult r;
    for (std::size_t k = 0; k < count; ++k) {
      RecordHandle h = Kelvo_GetRecordHandle(db_, names[k], 0);
      // A handle of 0 means not found. It adds nothing to the checksum, and a miss is left for the
      // caller to judge from found.
      r.found += h != 0;
      r.checksum += h;
    }
    return r;
  }

  LookupResult FindById(std::size_t count) override {
    LookupResult r;
    const uint32_t* ids = ids_.data();
    for (std::size_t k = 0; k < count; ++k) {
      RecordHandle h = Kelvo_GetRecordHandle(db_, nullptr, ids[k]);
      r.found += h != 0;
      r.checksum += h;
    }
    return r;
  }

  bool Contended(std::size_t count, int reps, ContendedTimes* times) override {
    // Group 1's even records are read (and written) here while another
    // process writes its odd records; then both work on record 1.
    const uint32_t group = std::min<uint32_t>(n_, kRecordsPerGroup);
    std::vector<RecordHandle> even, odd;
    for (uint32_t k : qOrder_) {
      // Keeps the query order within each half. Even and odd go by dataset position counted from
      // 0, so HandleOf(0), record 1 of the group, is on the even side and the first writer does
      // not touch it.
      if (k < group) (k % 2 ? odd : even).push_back(HandleOf(k));
    }
    // Without records on both sides there is nothing to contend for; this returns before a writer
    // process exists.
    if (even.empty() || odd.empty()) return false;
    std::vector<RecordHandle> reads(count), same(count, HandleOf(0));
    // Goes round the even records until count is reached: with 3 of them and a count of 7 the
    // order is 0,1,2,0,1,2,0.
    for (std::size_t i = 0; i < count; ++i) reads[i] = even[i % even.size()];

    StartWriter(odd);
    times->readOtherRecords = Timed(reps, count, [&] { ReadHandles(reads); });
    times->writeOtherRecords = Timed(reps, count, [&] { WriteHandles(reads, 0x77000000u); });
    // The writer works on the targets it had at the fork, so changing to record 1 takes a new
    // process.
    StopWriter();
    StartWriter({HandleOf(0)});
    times->readSameRecord = Timed(reps, count, [&] { ReadHandles(same); });
    StopWriter();
    return true;
  }

  void Unload() override {
    Kelvo_CloseDatabase(&db_);
    RemoveTree(path_);
  }

 private:
  std::string Path(int rep) const { return dir_ + "/kelvo-" + std::to_string(rep) + ".kdb"; }

  template <class F>
  static double Timed(int reps, std::size_t count, F&& batch) {
    // One batch runs untimed first, so the effects of a first pass over the records stay out of
    // the median.
    batch();
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
      Clock::time_point t0 = Clock::now();
      batch();
      t.push_back(Seconds(t0, Clock::now()) * 1e9 / double(count));
    }
    return Median(t);
  }

  void ReadHandles(const std::vector<RecordHandle>& handles) {
    uint64_t sum = 0, failed = 0;
    for (RecordHandle h : handles) {
      uint32_t value = 0, size = 4;
      failed += !Kelvo_ReadRecord(db_, h, kValueField, &value, nullptr, &size);
      sum += value;
    }
    BENCH_CHECK(failed == 0, "%llu contended reads failed", (unsigned long long)failed);
    Consume(sum);
  }

  void WriteHandles(const std::vector<RecordHandle>& handles, uint32_t salt) {
    uint64_t done = 0;
    for (std::size_t k = 0; k < handles.size(); ++k) {
      uint32_t value = uint32_t(k) ^ salt;
      done += Kelvo_WriteRecord(db_, handles[k], kValueField, &value, kValueField, 4);
    }
    BENCH_CHECK(done == handles.size(), "contended writes failed");
  }

  // A process of its own that opens the database and writes field 3 of
  // `targets` round and round until StopWriter.
  void StartWriter(const std::vector<RecordHandle>& targets) {
    // Shared and anonymous, so parent and child see the same atomic after the fork. In ordinary
    // memory each would have its own copy, and neither would notice what the other stores.
    void* flag = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    BENCH_CHECK(flag != MAP_FAILED, "mmap failed");
    stop_ = new (flag) std::atomic<int>(0);
    // Empties the output buffers before the fork, so the child does not inherit text that the
    // parent has yet to print.
    std::fflush(nullptr);
    writer_ = ::fork();
    BENCH_CHECK(writer_ >= 0, "fork failed");
    if (writer_ == 0) {
      // The child opens the database for itself and does not use the db_ it inherited from the
      // parent.
      DBHandle db = Kelvo_OpenDatabase(path_.c_str());
      if (db == nullptr) ::_exit(1);
      // Stored only once the open has succeeded. The parent waits for this before it returns, so
      // timing starts with the writer ready.
      stop_->store(1);  // started
      // Looked at once per round over the targets, so a stop takes effect after the current round.
      // Relaxed order is enough, as no other data is passed along with the flag.
      for (uint32_t v = 0; stop_->load(std::memory_order_relaxed) != 2; ++v) {
        for (RecordHandle h : targets) Kelvo_WriteRecord(db, h, kValueField, &v, kValueField, 4);
      }
      ::_exit(0);
    }
    while (stop_->load() == 0) ::usleep(100);
  }

  void StopWriter() {
    // Must come before the wait, since the writer leaves its loop only when it sees 2.
    stop_->store(2);
    int status = 0;
    ::waitpid(writer_, &status, 0);
    // The exit status is the only word from the child: a crash or a failed open shows here and not
    // in its figures.
    BENCH_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the writer process failed");
    ::munmap(stop_, sizeof(std::atomic<int>));
    stop_ = nullptr;
  }

  std::string dir_;
  std::string path_;
  uint32_t n_ = 0;
  DBHandle db_ = nullptr;
  std::vector<RecordHandle> handles_;
  std::vector<uint32_t> ids_;
  std::vector<uint32_t> qOrder_;
  pid_t writer_ = -1;
  // Valid only between StartWriter and StopWriter, which map and unmap it.
  std::atomic<int>* stop_ = nullptr;  // 0 starting, 1 writing, 2 stop
};

}  // namespace

std::unique_ptr<System> MakeKelvo(const std::string& dir) {
  return std::unique_ptr<System>(new KelvoSystem(dir));
}

}  // namespace bench
