// A database handle that is closed when the test ends, whatever failed.
#ifndef KELVO_TESTS_SUPPORT_OWNED_DB_H_
#define KELVO_TESTS_SUPPORT_OWNED_DB_H_

#include "core/database.h"
#include "core/handle.h"
#include "kelvo/kelvo.h"

namespace kelvo {
namespace testsupport {

class OwnedDb {
 public:
  OwnedDb() = default;
  explicit OwnedDb(DBHandle db) : db_(db) {}
  ~OwnedDb() { Reset(); }
  OwnedDb(const OwnedDb&) = delete;
  OwnedDb& operator=(const OwnedDb&) = delete;

  void Reset(DBHandle db = nullptr) {
    if (db_ != nullptr) Kelvo_CloseDatabase(&db_);
    db_ = db;
  }
  DBHandle get() const { return db_; }
  CRecordDatabase* object() const { return FromHandle(db_); }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  DBHandle db_ = nullptr;
};

}  // namespace testsupport
}  // namespace kelvo

#endif  // KELVO_TESTS_SUPPORT_OWNED_DB_H_
