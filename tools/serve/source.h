// The database the server serves: one open of the file, shared by every
// request as it stands, and opened anew when the path comes to name another
// file (a save made a new one), so that no write is acknowledged into
// records that no reader of the file sees any more.
#ifndef KELVO_TOOLS_SERVE_SOURCE_H_
#define KELVO_TOOLS_SERVE_SOURCE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "catalog.h"

namespace kelvo_tool {
namespace serve {

// Whether `path` still names the file `db` was opened from (or a copy that
// shares its records): false once it was saved anew, replaced or removed.
class FileIdentity {
 public:
  FileIdentity() = default;
  FileIdentity(DBHandle db, std::string path) : db_(db), path_(std::move(path)) {}
  bool Same() const { return db_ != nullptr && Kelvo_IsFileOfDatabase(db_, path_.c_str()) != 0; }

 private:
  DBHandle db_ = nullptr;
  std::string path_;
};

// One open of the file. Requests hold it while they use it; it closes with
// the last of them.
struct Live {
  Live() = default;
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
  ~Live();

  DBHandle db = nullptr;
  std::string path, name;  // the file and the database's name
  codec::Types schema;
  std::string schemaFile;  // the schema file read, "" for none
  Catalog catalog;
  FileIdentity identity;
  uint64_t generation = 0;  // 1 for the first open, one more for each reopen
  // Set once the path names another file: its records are no longer the
  // file's, so nothing may be written to them.
  mutable std::atomic<bool> stale{false};
};

class Source {
 public:
  Source(std::string path, std::string schemaPath)
      : path_(std::move(path)), schemaPath_(std::move(schemaPath)) {}

  // The first open. False with *error.
  bool Open(std::string* error);
  std::shared_ptr<const Live> Current() const;

  enum class Check { kSame, kReopened, kPending };
  // Looks whether the path still names the open file; when it does not,
  // marks the current open stale and tries to open the new file (kPending
  // while that fails, with *message saying why, told once per cause).
  Check Refresh(std::string* message);
  uint64_t reopens() const { return reopens_; }

 private:
  std::shared_ptr<Live> Load(std::string* error, uint64_t generation) const;

  const std::string path_, schemaPath_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Live> live_;
  std::mutex refreshMutex_;
  std::string lastFault_;
  std::atomic<uint64_t> reopens_{0};
};

}  // namespace serve
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_SERVE_SOURCE_H_
