// SQLite, in memory or on a file: one table keyed by INTEGER PRIMARY KEY
// (the ID), a COLLATE NOCASE index on the name, prepared statements.
#include <sqlite3.h>

#include <cstring>

#include "bench.h"

namespace bench {

namespace {

// Puts the same workload through SQL statements, with mem_ choosing between a memory database and
// a file. In both modes BuildAndSave leaves a file at path_, and OpenForUse turns that file into a
// connection with four prepared statements. OpenFirst times this and closes it each round, while
// Load keeps it and begins a transaction that the queries run in. WriteField ends that
// transaction, does its batch in another and begins a new one, so Load must come first. Unload
// closes everything and deletes the files.
const char kSchema[] =
    "CREATE TABLE rec(id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE,"
    " class TEXT NOT NULL, value INTEGER NOT NULL, quality INTEGER NOT NULL DEFAULT 0,"
    " scaled REAL NOT NULL DEFAULT 0, unit INTEGER NOT NULL DEFAULT 0,"
    " kind INTEGER NOT NULL DEFAULT 0, descr TEXT)";

class SqliteSystem final : public System {
 public:
  SqliteSystem(std::string dir, bool inMemory) : dir_(std::move(dir)), mem_(inMemory) {}
  ~SqliteSystem() override { Close(); }
  const char* Name() const override { return mem_ ? "sqlite-mem" : "sqlite-file"; }

  void BuildAndSave(const Dataset& ds, int rep, bool wide) override {
    path_ = Path(rep);
    RemoveFiles(path_);
    sqlite3* db = OpenDb(mem_ ? ":memory:" : path_.c_str());
    Exec(db, "BEGIN");
    Exec(db, kSchema);
    sqlite3_stmt* insert =
        Prepare(db, "INSERT INTO rec(id, name, class, value, descr) VALUES(?1, ?2, ?3, ?4, ?5)");
    char descr[120];
    for (uint32_t i = 0; i < ds.n; ++i) {
      sqlite3_bind_int64(insert, 1, ds.ids[i]);
      // SQLITE_STATIC makes SQLite keep the pointer without copying. The text must stay unchanged
      // until the step below has run, after which descr can be reused for the next row.
      sqlite3_bind_text(insert, 2, ds.names[i], -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, ds.classes[i], -1, SQLITE_STATIC);
      sqlite3_bind_int(insert, 4, ds.values[i]);
      if (wide) {
        int length = int(Description(ds, i, descr));
        sqlite3_bind_text(insert, 5, descr, length, SQLITE_STATIC);
      } else {
        sqlite3_bind_null(insert, 5);
      }
      Step(db, insert, SQLITE_DONE);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    // After the rows: the fastest way to a filled index.
    Exec(db, "CREATE INDEX rec_name ON rec(name)");
    Exec(db, "COMMIT");
    if (mem_) {
      // Saving a memory database: copy it into a file with the backup API.
      sqlite3* file = OpenDb(path_.c_str());
      Copy(db, file);
      sqlite3_close(file);
    }
    sqlite3_close(db);
  }

  void DiscardBuild(int rep) override { RemoveFiles(Path(rep)); }

  bool OpenFirst(int reps, std::vector<double>* times) override {
    for (int r = 0; r < reps; ++r) {
      Clock::time_point t0 = Clock::now();
      // In memory mode this time includes copying the whole file; in file mode the prepares at
      // least make SQLite read the schema.
      OpenForUse();
      Clock::time_point t1 = Clock::now();
      times->push_back(Seconds(t0, t1));
      Close();
    }
    return true;
  }

  // A connection shares nothing live with another one's memory database, and
  // a second file connection is just another open.
  bool OpenAttached(int, std::vector<double>*) override { return false; }

  void Load(const Dataset& ds) override {
    OpenForUse();
    sqlite3_stmt* plan = Prepare(db_, "EXPLAIN QUERY PLAN SELECT id FROM rec WHERE name = ?1");
    std::string detail;
    while (sqlite3_step(plan) == SQLITE_ROW) {
      // Column 3 holds the plan's text, which names the index if SQLite picks it. A lookup that
      // scanned the table would still give right answers, only slowly, hence the check.
      detail += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
    }
    sqlite3_finalize(plan);
    BENCH_CHECK(detail.find("rec_name") != std::string::npos,
                "SQLite does not use the name index: %s", detail.c_str());
    ids_.clear();
    for (uint32_t k : ds.qIndex) ids_.push_back(ds.ids[k]);
    // Like LMDB's, one long-lived read transaction: without it every query
    // locks the file and checks the change counter on its own.
    Exec(db_, "BEGIN");
  }

  uint64_t ReadField(std::size_t count) override {
    uint64_t sum = 0;
    const uint32_t* ids = ids_.data();
    for (std::size_t k = 0; k < count; ++k) {
      sqlite3_bind_int64(read_, 1, ids[k]);
      // An ID that is not found gives SQLITE_DONE and fails here, unlike in FindById, where it
      // just goes uncounted.
      Step(db_, read_, SQLITE_ROW);
      sum += uint32_t(sqlite3_column_int(read_, 0));
      sqlite3_reset(read_);
    }
    return sum;
  }

  uint64_t WriteField(std::size_t count, uint32_t salt) override {
    const uint32_t* ids = ids_.data();
    uint64_t done = 0;
    Exec(db_, "COMMIT");  // the read transaction
    Exec(db_, "BEGIN");
    for (std::size_t k = 0; k < count; ++k) {
      sqlite3_bind_int(write_, 1, int32_t(uint32_t(k) ^ salt));
      sqlite3_bind_int64(write_, 2, ids[k]);
      Step(db_, write_, SQLITE_DONE);
      // An UPDATE that matches no row also ends in SQLITE_DONE, so the row count is what shows a
      // missing ID: 1 for a hit, 0 for a miss.
      done += sqlite3_changes(db_);
      sqlite3_reset(write_);
    }
    Exec(db_, "COMMIT");
    // Restores the state Load left; without it the next WriteField's COMMIT would fail for want of
    // a transaction.
    Exec(db_, "BEGIN");
    BENCH_CHECK(done == count, "%llu of %zu SQLite updates failed",
                (unsigned long long)(count - done), count);
    return done;
  }

  LookupResult FindByName(const char* const* names, std::size_t count) override {
    LookupResult r;
    for (std::size_t k = 0; k < count; ++k) {
      // No folding here: the column's NOCASE collation makes the comparison ignore ASCII case.
      sqlite3_bind_text(byName_, 1, names[k], -1, SQLITE_STATIC);
      if (sqlite3_step(byName_) == SQLITE_ROW) {
        ++r.found;
        r.checksum += uint64_t(sqlite3_column_int64(byName_, 0));
      }
      // The first match is enough; the reset drops any further rows, which can exist as the index
      // is not unique.
      sqlite3_reset(byName_);
    }
    return r;
  }

  LookupResult FindById(std::size_t count) override {
    LookupResult r;
    const uint32_t* ids = ids_.data();
    for (std::size_t k = 0; k < count; ++k) {
      sqlite3_bind_int64(byId_, 1, ids[k]);
      if (sqlite3_step(byId_) == SQLITE_ROW) {
        ++r.found;
        r.checksum += uint64_t(sqlite3_column_int64(byId_, 0));
      }
      sqlite3_reset(byId_);
    }
    return r;
  }

  void Unload() override {
    Close();
    RemoveFiles(path_);
  }

 private:
  // Name() keeps the two modes apart in one directory: rep 2 in memory mode gives
  // "sqlite-mem-2.db".
  std::string Path(int rep) const {
    return dir_ + "/" + Name() + "-" + std::to_string(rep) + ".db";
  }

  static void RemoveFiles(const std::string& path) {
    // A journal left beside a new database of the same name could be taken for its own and played
    // back into it.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) RemoveTree(path + suffix);
  }

  static sqlite3* OpenDb(const char* path) {
    sqlite3* db = nullptr;
    // A missing file is created empty rather than refused; OpenForUse then fails at its first
    // prepare, since there is no rec table.
    int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    BENCH_CHECK(rc == SQLITE_OK, "sqlite3_open_v2 %s: %s", path, sqlite3_errstr(rc));
    return db;
  }

  static void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    BENCH_CHECK(rc == SQLITE_OK, "%s: %s", sql, error ? error : sqlite3_errstr(rc));
  }

  static sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    BENCH_CHECK(rc == SQLITE_OK, "prepare %s: %s", sql, sqlite3_errmsg(db));
    return stmt;
  }

  static void Step(sqlite3* db, sqlite3_stmt* stmt, int expected) {
    int rc = sqlite3_step(stmt);
    BENCH_CHECK(rc == expected, "sqlite3_step: %s", sqlite3_errmsg(db));
  }

  static void Copy(sqlite3* from, sqlite3* to) {
    // Replaces the content of `to`. The -1 below copies all pages in one step, and the finish call
    // frees the backup object.
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    BENCH_CHECK(backup, "sqlite3_backup_init: %s", sqlite3_errmsg(to));
    BENCH_CHECK(sqlite3_backup_step(backup, -1) == SQLITE_DONE, "sqlite3_backup_step failed");
    BENCH_CHECK(sqlite3_backup_finish(backup) == SQLITE_OK, "sqlite3_backup_finish failed");
  }

  // Ready to answer queries: a memory database is first filled from the
  // file, a file database gets a page cache big enough for all of it.
  void OpenForUse() {
    if (mem_) {
      db_ = OpenDb(":memory:");
      sqlite3* file = OpenDb(path_.c_str());
      Copy(file, db_);
      sqlite3_close(file);
    } else {
      db_ = OpenDb(path_.c_str());
      // A negative size is in KiB, so this allows about 4 GB. It is a limit for this connection,
      // not memory taken at once, and must be set on every open.
      Exec(db_, "PRAGMA cache_size = -4000000");
    }
    read_ = Prepare(db_, "SELECT value FROM rec WHERE id = ?1");
    write_ = Prepare(db_, "UPDATE rec SET value = ?1 WHERE id = ?2");
    byName_ = Prepare(db_, "SELECT id FROM rec WHERE name = ?1");
    byId_ = Prepare(db_, "SELECT id FROM rec WHERE id = ?1");
  }

  void Close() {
    // Statements go first, because sqlite3_close refuses while any are left. Finalizing null does
    // nothing, so Close may run again from the destructor. A transaction still open is rolled
    // back, which loses nothing: WriteField has committed its own.
    for (sqlite3_stmt** s : {&read_, &write_, &byName_, &byId_}) {
      sqlite3_finalize(*s);
      *s = nullptr;
    }
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }

  std::string dir_;
  bool mem_;
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* read_ = nullptr;
  sqlite3_stmt* write_ = nullptr;
  sqlite3_stmt* byName_ = nullptr;
  sqlite3_stmt* byId_ = nullptr;
  std::vector<uint32_t> ids_;
};

}  // namespace

std::unique_ptr<System> MakeSqlite(const std::string& dir, bool inMemory) {
  return std::unique_ptr<System>(new SqliteSystem(dir, inMemory));
}

}  // namespace bench
