// One open database as the module's objects share it.
#include "common.h"

namespace kelvo_py {

// The early stop relies on ids in ascending order, as ReadType adds them. With fields 1, 3 and 7,
// a search for 4 ends at 7 and gives null.
const FieldEntry* TypeEntry::Field(std::uint32_t id) const {
  for (const FieldEntry& f : fields) {
    if (f.id == id) return &f;
    if (f.id > id) break;
  }
  return nullptr;
}

State::State(DBHandle db, bool loaded, std::string label, codec::Types types)
    : db_(db), loaded_(loaded), label_(std::move(label)), types_(std::move(types)) {
  // Without a loaded database the table stays empty, and Type reads the entry again on each call.
  if (!loaded_) return;
  const std::uint32_t count = Kelvo_GetTypeCount(db);
  typeTable_.reserve(count);
  for (std::uint32_t t = 1; t <= count; ++t) typeTable_.push_back(ReadType(t));
  std::uint64_t now = 0;
  waitable = Kelvo_WaitForWrite(db, &now, 0) != 0;
  seen.store(now);
}

State::~State() {
  DBHandle db = db_.exchange(nullptr);
  if (db != nullptr) Kelvo_CloseDatabase(&db);
}

DBHandle State::Use(const char* call) const {
  DBHandle db = handle();
  if (db == nullptr) Raise(Fault::kClosed, "closed", call, "the database is closed");
  return db;
}

void State::Close() {
  if (closed()) return;
  std::unique_lock<std::shared_mutex> lock(mutex_, std::defer_lock);
  // The thread named in owner goes on without the lock, since locking a shared_mutex the same
  // thread already holds is undefined. Others wait with the GIL released, so that a holder needing
  // the GIL can finish.
  if (owner.load() != std::this_thread::get_id() && !lock.try_lock()) {
    py::gil_scoped_release release;
    lock.lock();
  }
  // A second closer that waited for the lock gets null here, so the handle is closed once.
  DBHandle db = db_.exchange(nullptr);
  if (db != nullptr) Kelvo_CloseDatabase(&db);
}

// The result points into the table or at the caller's scratch, so scratch must outlive its use.
const TypeEntry* State::Type(std::uint32_t number, TypeEntry* scratch) const {
  if (loaded_) {
    return number >= 1 && number <= typeTable_.size() ? &typeTable_[number - 1] : nullptr;
  }
  if (number == 0 || number > Kelvo_GetTypeCount(handle())) return nullptr;
  *scratch = ReadType(number);
  return scratch;
}

TypeEntry State::ReadType(std::uint32_t number) const {
  DBHandle db = handle();
  TypeEntry type;
  type.number = number;
  char name[kelvo::detail::kNameSlot];
  if (Kelvo_GetTypeName(db, number, name, sizeof name)) type.name = name;
  const std::uint32_t limit = Kelvo_GetMaxFieldID(db, number);
  // If limit is the largest 32-bit number, ++id wraps to 0, and the test for 0 ends the loop.
  for (std::uint32_t id = 1; id != 0 && id <= limit; ++id) {
    FieldEntry f;
    if (!Kelvo_GetFieldInfo(db, number, id, &f.code, &f.size, &f.offset)) continue;
    f.id = id;
    // Set before Format is tried, so a field whose kind fails still has a usable entry.
    f.reading = {id, f.size, codec::Kind::kAuto, {}, {}};
    try {
      f.reading = types_.Format(type.name, id, f.code, f.size);
    } catch (const codec::Error& e) {
      f.kindError = e.what();  // told when the field is used
    }
    type.fields.push_back(std::move(f));
  }
  return type;
}

std::uint32_t RecordsOf(DBHandle db, std::uint32_t group) {
  // Records are numbered 1 to the count without gaps: halving finds it
  // without trusting group names to be unique.
  std::uint32_t low = 0, high = 0xffffu;  // record `low` exists, `high` + 1 does not
  if (group == 0 || group > 0xffffu) return 0;
  while (low < high) {
    // Rounding up matters: with low 0 and high 1, mid is 1. Rounded down it would be 0, and low =
    // mid would loop forever.
    const std::uint32_t mid = low + (high - low + 1) / 2;
    if (Kelvo_GetRecordType(db, (mid << 16) | group) != 0) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

}  // namespace kelvo_py
