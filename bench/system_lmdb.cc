// LMDB: records under their integer IDs, case-folded names to IDs in a
// second database, read through one long-lived read transaction.
#include <lmdb.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>

#include "bench.h"

namespace bench {

namespace {

// Runs the benchmark's build, open, read, write and lookup steps on an LMDB environment in its own
// directory. BuildAndSave sets the path and map size that OpenEnv uses later, so it has to come
// first. OpenFirst times throwaway opens, then Load keeps one environment, its two database
// handles, a read transaction and the list of IDs to query. ReadField, WriteField and the two
// lookups work on that state until Unload closes it and deletes the directory.
#define MDB_CHECK(call)                                                      \
  do {                                                                       \
    int rc_ = (call);                                                        \
    BENCH_CHECK(rc_ == MDB_SUCCESS, "%s: %s", #call, mdb_strerror(rc_));    \
  } while (0)

// Folds a query name and gives its length: the lookup has to do this itself,
// since LMDB compares bytes.
inline std::size_t FoldLength(const char* in, char* out) {
  // The caller's buffer must hold the whole name. No terminator is written, so the returned length
  // has to travel with the bytes.
  std::size_t i = 0;
  for (; in[i]; ++i) {
    char c = in[i];
    // Only ASCII capitals change, as with SQLite's NOCASE: "P-7" becomes "p-7", length 3.
    out[i] = (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
  }
  return i;
}

class LmdbSystem final : public System {
 public:
  explicit LmdbSystem(std::string dir) : dir_(std::move(dir)) {}
  ~LmdbSystem() override { Close(); }
  const char* Name() const override { return "lmdb"; }

  void BuildAndSave(const Dataset& ds, int rep, bool wide) override {
    path_ = Path(rep);
    RemoveTree(path_);
    BENCH_CHECK(::mkdir(path_.c_str(), 0755) == 0, "mkdir %s failed", path_.c_str());
    // 1 KiB a record plus 64 MiB, rounded down to a multiple of 4096: 1001 records give
    // 68,133,888, cut to 68,132,864. This is a ceiling: a build that outgrows it fails.
    mapSize_ = (uint64_t(ds.n) * 1024 + (64u << 20)) & ~uint64_t(4095);
    MDB_env* env = OpenEnv();
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, nullptr, 0, &txn));
    MDB_dbi rec, names;
    MDB_CHECK(mdb_dbi_open(txn, "rec", MDB_CREATE | MDB_INTEGERKEY, &rec));
    MDB_CHECK(mdb_dbi_open(txn, "name", MDB_CREATE, &names));
    char folded[64];
    WideRecordImage image;
    std::memset(&image, 0, sizeof image);
    for (uint32_t i = 0; i < ds.n; ++i) {
      FillImage(ds, i, &image.base);
      if (wide) Description(ds, i, image.descr);
      MDB_val key{sizeof image.base.id, &image.base.id};
      MDB_val val{wide ? sizeof image : sizeof image.base, &image};
      MDB_CHECK(mdb_put(txn, rec, &key, &val, 0));
      // With no flags a put replaces an existing key, so of two names that fold alike the later
      // record's ID stays.
      MDB_val nameKey{FoldLength(ds.names[i], folded), folded};
      MDB_val nameVal{sizeof image.base.id, &image.base.id};
      MDB_CHECK(mdb_put(txn, names, &nameKey, &nameVal, 0));
    }
    // The commit writes and syncs: the save.
    MDB_CHECK(mdb_txn_commit(txn));
    mdb_env_close(env);
  }

  void DiscardBuild(int rep) override { RemoveTree(Path(rep)); }

  bool OpenFirst(int reps, std::vector<double>* times) override {
    for (int r = 0; r < reps; ++r) {
      Clock::time_point t0 = Clock::now();
      MDB_env* env = OpenEnv();
      MDB_txn* txn = nullptr;
      MDB_CHECK(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn));
      MDB_dbi rec, names;
      MDB_CHECK(mdb_dbi_open(txn, "rec", MDB_INTEGERKEY, &rec));
      MDB_CHECK(mdb_dbi_open(txn, "name", 0, &names));
      Clock::time_point t1 = Clock::now();
      times->push_back(Seconds(t0, t1));
      mdb_txn_abort(txn);
      mdb_env_close(env);
    }
    return true;
  }

  // One environment may not be opened twice in one process.
  bool OpenAttached(int, std::vector<double>*) override { return false; }

  void Load(const Dataset& ds) override {
    env_ = OpenEnv();
    // This short transaction is there to open the handles; aborting it instead of committing would
    // close them again.
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn));
    MDB_CHECK(mdb_dbi_open(txn, "rec", MDB_INTEGERKEY, &rec_));
    MDB_CHECK(mdb_dbi_open(txn, "name", 0, &names_));
    MDB_CHECK(mdb_txn_commit(txn));  // keeps the database handles
    MDB_CHECK(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &read_));
    ids_.clear();
    // Turns query positions into IDs up front: qIndex {2, 0} over ids {101, 102, 111} gives {111,
    // 101}. A count used with this list must not exceed its length.
    for (uint32_t k : ds.qIndex) ids_.push_back(ds.ids[k]);
  }

  uint64_t ReadField(std::size_t count) override {
    uint64_t sum = 0, failed = 0;
    const uint32_t* ids = ids_.data();
    for (std::size_t k = 0; k < count; ++k) {
      uint32_t id = ids[k];
      MDB_val key{sizeof id, &id}, val;
      if (mdb_get(read_, rec_, &key, &val) != MDB_SUCCESS) {
        ++failed;
        continue;
      }
      // LMDB does not promise int32_t alignment for values, so the field is copied out. Wide
      // records work too, as they start with the same base.
      int32_t value;
      std::memcpy(&value, static_cast<const char*>(val.mv_data) + offsetof(RecordImage, value),
                  sizeof value);
      // A value of -1 adds 4294967295, the same conversion as in the SQLite version, so the sums
      // can be compared.
      sum += uint32_t(value);
    }
    BENCH_CHECK(failed == 0, "%llu mdb_get failed", (unsigned long long)failed);
    return sum;
  }

  // The least a field update can be: copy the record out, change four
  // bytes, put it back; one transaction for the whole batch.
  uint64_t WriteField(std::size_t count, uint32_t salt) override {
    // Lets go of the old snapshot, so it does not keep the writer from reusing freed pages;
    // mdb_txn_renew below takes a new one that sees this batch.
    mdb_txn_reset(read_);
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env_, nullptr, 0, &txn));
    const uint32_t* ids = ids_.data();
    uint64_t done = 0;
    for (std::size_t k = 0; k < count; ++k) {
      uint32_t id = ids[k];
      MDB_val key{sizeof id, &id}, val;
      if (mdb_get(txn, rec_, &key, &val) != MDB_SUCCESS) continue;
      RecordImage image;
      BENCH_CHECK(val.mv_size == sizeof image, "unexpected LMDB record size");
      std::memcpy(&image, val.mv_data, sizeof image);
      // With salt 8, queries 0, 1 and 2 store 8, 9 and 10; if an ID occurs twice, the later value
      // stays.
      image.value = int32_t(uint32_t(k) ^ salt);
      MDB_val out{sizeof image, &image};
      done += mdb_put(txn, rec_, &key, &out, 0) == MDB_SUCCESS;
    }
    MDB_CHECK(mdb_txn_commit(txn));
    MDB_CHECK(mdb_txn_renew(read_));
    BENCH_CHECK(done == count, "%llu of %zu LMDB writes failed",
                (unsigned long long)(count - done), count);
    return done;
  }

  LookupResult FindByName(const char* const* names, std::size_t count) override {
    LookupResult r;
    char folded[64];
    for (std::size_t k = 0; k < count; ++k) {
      MDB_val key{FoldLength(names[k], folded), folded}, val;
      if (mdb_get(read_, names_, &key, &val) == MDB_SUCCESS) {
        uint32_t id;
        std::memcpy(&id, val.mv_data, sizeof id);
        ++r.found;
        r.checksum += id;
      }
    }
    return r;
  }

  LookupResult FindById(std::size_t count) override {
    LookupResult r;
    const uint32_t* ids = ids_.data();
    for (std::size_t k = 0; k < count; ++k) {
      uint32_t id = ids[k];
      MDB_val key{sizeof id, &id}, val;
      if (mdb_get(read_, rec_, &key, &val) == MDB_SUCCESS) {
        ++r.found;
        // Adds the value's address, not its bytes, so the record itself is not read and the
        // checksum depends on where the map lies.
        r.checksum += reinterpret_cast<uintptr_t>(val.mv_data);
      }
    }
    return r;
  }

  void Unload() override {
    Close();
    RemoveTree(path_);
  }

 private:
  std::string Path(int rep) const { return dir_ + "/lmdb-" + std::to_string(rep); }

  MDB_env* OpenEnv() {
    MDB_env* env = nullptr;
    MDB_CHECK(mdb_env_create(&env));
    // Named databases need this limit raised before the open; 2 covers "rec" and "name".
    MDB_CHECK(mdb_env_set_maxdbs(env, 2));
    MDB_CHECK(mdb_env_set_mapsize(env, mapSize_));
    // NOTLS: the long-lived reader and the write batches share a thread.
    MDB_CHECK(mdb_env_open(env, path_.c_str(), MDB_NOTLS, 0644));
    return env;
  }

  void Close() {
    // The reader must end before its environment closes. Clearing both pointers lets the
    // destructor run after Unload.
    if (read_) mdb_txn_abort(read_);
    read_ = nullptr;
    if (env_) mdb_env_close(env_);
    env_ = nullptr;
  }

  std::string dir_;
  std::string path_;
  uint64_t mapSize_ = 0;
  MDB_env* env_ = nullptr;
  MDB_txn* read_ = nullptr;
  MDB_dbi rec_ = 0, names_ = 0;
  std::vector<uint32_t> ids_;
};

}  // namespace

std::unique_ptr<System> MakeLmdb(const std::string& dir) {
  return std::unique_ptr<System>(new LmdbSystem(dir));
}

}  // namespace bench
