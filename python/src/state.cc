// One open database as the module's objects share it.
#include <algorithm>

#include "common.h"

namespace kelvo_py {

const FieldEntry* TypeEntry::Field(std::uint32_t id) const {
  for (const FieldEntry& f : fields) {
    if (f.id == id) return &f;
    if (f.id > id) break;
  }
  return nullptr;
}

const FieldEntry* TypeEntry::Named(std::string_view name) const {
  auto at = std::lower_bound(names.begin(), names.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  return at != names.end() && at->first == name ? Field(at->second) : nullptr;
}

State::State(DBHandle db, bool loaded, std::string label, SchemaSource schema)
    : db_(db), loaded_(loaded), label_(std::move(label)), schema_(std::move(schema)) {
  if (!loaded_) return;
  ReadTypes();
  StartWaits();
}

void State::ReadTypes() {
  DBHandle db = handle();
  const std::uint32_t count = Kelvo_GetTypeCount(db);
  typeTable_.reserve(count);
  for (std::uint32_t t = 1; t <= count; ++t) typeTable_.push_back(ReadType(db, types(), t));
}

void State::StartWaits() {
  std::uint64_t now = 0;
  waitable = Kelvo_WaitForWrite(handle(), &now, 0) != 0;
  seen.store(now);
}

void State::Replace(DBHandle db, SchemaSource schema, std::vector<TypeEntry> types,
                    bool inPlace, Moves moves) {
  DBHandle old = db_.exchange(db);
  schema_ = std::move(schema);
  typeTable_ = std::move(types);
  StartWaits();
  everyRecord.reset();
  stamp = Kelvo_GetLastDBSaveTime(0, label_.c_str());
  advertised.clear();
  const std::uint32_t next = generation.load() + 1;
  if (!inPlace) {
    movedFrom_ = validFrom.load();
    moves_ = std::move(moves);
    validFrom.store(next, std::memory_order_release);
  }
  generation.store(next, std::memory_order_release);
  if (old != nullptr) Kelvo_CloseDatabase(&old);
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
  if (owner.load() != std::this_thread::get_id() && !lock.try_lock()) {
    py::gil_scoped_release release;
    lock.lock();
  }
  DBHandle db = db_.exchange(nullptr);
  if (db != nullptr) Kelvo_CloseDatabase(&db);
}

RecordHandle State::MovedTo(RecordHandle handle, std::uint32_t generation) const {
  const std::uint32_t group = handle & 0xffffu, record = handle >> 16;
  if (generation < movedFrom_ || group == 0 || group > moves_.size()) return 0;
  const std::vector<RecordHandle>& records = moves_[group - 1];
  return record >= 1 && record <= records.size() ? records[record - 1] : 0;
}

const TypeEntry* State::Type(std::uint32_t number, TypeEntry* scratch) const {
  if (loaded_) {
    return number >= 1 && number <= typeTable_.size() ? &typeTable_[number - 1] : nullptr;
  }
  if (number == 0 || number > Kelvo_GetTypeCount(handle())) return nullptr;
  *scratch = ReadType(handle(), types(), number);
  return scratch;
}

TypeEntry ReadType(DBHandle db, const codec::Types& schema, std::uint32_t number) {
  TypeEntry type;
  type.number = number;
  char name[kelvo::detail::kNameSlot];
  if (Kelvo_GetTypeName(db, number, name, sizeof name)) type.name = name;
  const std::uint32_t limit = Kelvo_GetMaxFieldID(db, number);
  for (std::uint32_t id = 1; id != 0 && id <= limit; ++id) {
    FieldEntry f;
    if (!Kelvo_GetFieldInfo(db, number, id, &f.code, &f.size, &f.offset)) continue;
    f.id = id;
    f.reading = {id, f.size, codec::Kind::kAuto, {}, {}};
    try {
      f.reading = schema.Format(type.name, id, f.code, f.size);
    } catch (const codec::Error& e) {
      f.kindError = e.what();  // told when the field is used
    }
    if (std::optional<codec::FieldMeta> meta = schema.Meta(type.name, id, f.code)) f.meta = *meta;
    if (!f.meta.name.empty()) type.names.emplace_back(f.meta.name, id);
    type.fields.push_back(std::move(f));
  }
  std::sort(type.names.begin(), type.names.end());
  return type;
}

std::uint32_t RecordsOf(DBHandle db, std::uint32_t group) {
  // Records are numbered 1 to the count without gaps: halving finds it
  // without trusting group names to be unique.
  std::uint32_t low = 0, high = 0xffffu;  // record `low` exists, `high` + 1 does not
  if (group == 0 || group > 0xffffu) return 0;
  while (low < high) {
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
