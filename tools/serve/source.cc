/*
 * Loads schema and database into one Live and publishes it under mutex_, to be replaced when the
 * path names another file. Holders of Current() keep a replaced Live open until the last lets go.
 * Open() must succeed before Refresh(), which dereferences the current Live.
 */
#include "source.h"

namespace kelvo_tool {
namespace serve {

Live::~Live() {
  if (db != nullptr) Kelvo_CloseDatabase(&db);
}

std::shared_ptr<Live> Source::Load(std::string* error, uint64_t generation) const {
  auto live = std::make_shared<Live>();
  live->path = path_;
  live->generation = generation;
  try {
    live->schema = codec::Types::LoadFor(path_, schemaPath_, &live->schemaFile);
  } catch (const codec::Error& e) {
    *error = std::string("schema: ") + e.what();
    return nullptr;
  }
  live->db = Kelvo_OpenDatabase(path_.c_str());
  char name[33] = {};
  // From here an early return drops `live`, whose destructor closes any open handle.
  if (live->db == nullptr || !Kelvo_GetDatabaseName(live->db, name, sizeof name)) {
    *error = "cannot open " + path_ +
             " (missing, not a database file, damaged, or being saved); try: kelvo check " + path_;
    return nullptr;
  }
  live->name = name;
  live->identity = FileIdentity(live->db, path_);
  if (!Catalog::Build(live->db, live->schema, live->schemaFile, &live->catalog, error)) {
    return nullptr;
  }
  return live;
}

bool Source::Open(std::string* error) {
  std::shared_ptr<Live> live = Load(error, 1);
  if (!live) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  live_ = std::move(live);
  return true;
}

std::shared_ptr<const Live> Source::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

Source::Check Source::Refresh(std::string* message) {
  std::lock_guard<std::mutex> refreshing(refreshMutex_);
  std::shared_ptr<const Live> current = Current();
  if (current->identity.Same()) return Check::kSame;
  current->stale = true;
  std::string error;
  // Loading runs outside mutex_, so Current() need not wait for it. A failed try uses up no
  // generation: after 1, each retry still asks for 2.
  std::shared_ptr<Live> live = Load(&error, current->generation + 1);
  if (!live) {
    if (error != lastFault_) {
      lastFault_ = error;
      *message = path_ + " now names another file, which cannot be served yet: " + error;
    }
    return Check::kPending;
  }
  // Cleared so that the same fault is told again if it returns later.
  lastFault_.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // `current` still holds the old Live, so its database cannot close under mutex_.
    live_ = std::move(live);
  }
  ++reopens_;
  *message = path_ + " was saved anew; serving the new file";
  return Check::kReopened;
}

}  // namespace serve
}  // namespace kelvo_tool
