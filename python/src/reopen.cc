// A long-lived open whose path now names another file: the file was saved
// anew (or replaced, or removed) while this database had it open, and the
// record area it writes is no longer the one readers of the path share.
// Writes look (Kelvo_IsFileOfDatabase, about a stat: 1 us, ten writes'
// worth) unless a write looked less than a millisecond before, so that a
// write acknowledged after the file changed can only be one of that
// millisecond's; waits look when they start and once a second after. Found stale, a database opened
// with follow=True opens the path again, else the call raises
// kelvo.StaleError.
#include <chrono>
#include <cstring>

#include "common.h"

namespace kelvo_py {

namespace {

std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t kWriteLookUs = 1000, kWaitLookUs = 1000000;

// Whether the new file holds the old one's records where the old one held
// them: the same record types with the same fields, the same groups with
// as many records, and each record of the same type, ID and name. Then
// Records and Groups made before go on as they are; otherwise they follow
// their names (MovesOf).
bool SameRecords(DBHandle old, const std::vector<TypeEntry>& oldTypes, DBHandle fresh,
                 const std::vector<TypeEntry>& freshTypes) {
  if (oldTypes.size() != freshTypes.size()) return false;
  for (std::size_t t = 0; t < oldTypes.size(); ++t) {
    const TypeEntry &a = oldTypes[t], &b = freshTypes[t];
    if (a.name != b.name || a.fields.size() != b.fields.size()) return false;
    for (std::size_t f = 0; f < a.fields.size(); ++f) {
      const FieldEntry &x = a.fields[f], &y = b.fields[f];
      if (x.id != y.id || x.code != y.code || x.size != y.size || x.offset != y.offset) return false;
    }
  }
  const std::uint32_t groups = GroupCount(old);
  if (GroupCount(fresh) != groups) return false;
  // A key field's bytes, or nullopt (no such field, or held by a stuck writer).
  auto key = [](DBHandle db, RecordHandle h, std::uint32_t field) {
    std::optional<std::vector<unsigned char>> bytes;
    try {
      kelvo::Record r(db, h);
      if (r.field(field)) bytes = r.bytes(field);
    } catch (const kelvo::Error&) {
      bytes.reset();
    }
    return bytes;
  };
  for (std::uint32_t g = 1; g <= groups; ++g) {
    char nameA[kelvo::detail::kNameSlot] = {}, nameB[kelvo::detail::kNameSlot] = {};
    Kelvo_GetGroupNameOf(old, g, nameA, sizeof nameA);
    Kelvo_GetGroupNameOf(fresh, g, nameB, sizeof nameB);
    const std::uint32_t count = RecordsOf(old, g);
    if (std::strcmp(nameA, nameB) != 0 || RecordsOf(fresh, g) != count) return false;
    for (std::uint32_t r = 1; r <= count; ++r) {
      const RecordHandle h = (r << 16) | g;
      if (Kelvo_GetRecordType(old, h) != Kelvo_GetRecordType(fresh, h)) return false;
      for (std::uint32_t field : {kelvo::detail::kIdField, kelvo::detail::kNameField}) {
        if (key(old, h, field) != key(fresh, h, field)) return false;
      }
    }
  }
  return true;
}

// Where each record of `old` lies in `fresh`: the record of its name, or
// of its ID when it has no name; 0 when there is none.
State::Moves MovesOf(DBHandle old, DBHandle fresh) {
  State::Moves moves(GroupCount(old));
  for (std::uint32_t g = 1; g <= moves.size(); ++g) {
    std::vector<RecordHandle>& records = moves[g - 1];
    records.resize(RecordsOf(old, g));
    for (std::uint32_t r = 1; r <= records.size(); ++r) {
      kelvo::Record record(old, (r << 16) | g);
      try {
        std::optional<kelvo::FieldInfo> id = record.field(kelvo::detail::kIdField);
        if (record.field(kelvo::detail::kNameField) && !record.name().empty()) {
          records[r - 1] = Kelvo_GetRecordHandle(fresh, record.name().c_str(), 0);
        } else if (id && id->size == 4 && record.id() != 0) {
          records[r - 1] = Kelvo_GetRecordHandle(fresh, nullptr, record.id());
        }
      } catch (const kelvo::Error&) {
        // Held by a stuck writer: it is found by no key.
      }
    }
  }
  return moves;
}

std::string PathShown(const State& st) { return Repr(st.label()); }

}  // namespace

bool IsCurrent(State& st, const char* call) {
  DBHandle db = st.Use(call);
  return Kelvo_IsFileOfDatabase(db, st.label().c_str()) != 0;
}

void Reopen(const StatePtr& st, const std::string& call) {
  State& s = *st;
  s.Use(call.c_str());
  const std::uint32_t start = s.generation.load();
  // The schema beside the file is the new file's, as an open would find it.
  SchemaSource schema = s.schema();
  if (schema.beside) schema = SchemaArgument(py::none(), py::none(), s.label(), call);
  struct Opened {
    DBHandle db = nullptr;
    std::vector<TypeEntry> types;
    bool same = false;
    State::Moves moves;
  };
  Opened fresh = WithoutGil(s, [&](DBHandle old) {
    Opened o;
    if (old == nullptr) return o;
    o.db = Kelvo_OpenDatabase(s.label().c_str());
    if (o.db == nullptr) return o;
    for (std::uint32_t t = 1, n = Kelvo_GetTypeCount(o.db); t <= n; ++t) {
      o.types.push_back(ReadType(o.db, schema.schema, t));
    }
    o.same = SameRecords(old, s.typeTable(), o.db, o.types);
    if (!o.same) o.moves = MovesOf(old, o.db);
    return o;
  });
  if (s.closed()) {
    if (fresh.db != nullptr) Kelvo_CloseDatabase(&fresh.db);
    Raise(Fault::kClosed, "closed", call, "the database is closed");
  }
  if (fresh.db == nullptr) {
    const std::string why = "the file at " + PathShown(s) + " was saved anew, replaced or removed, "
                            "and cannot be opened again: ";
    if (int err = PathFault(s.label(), false)) {
      Raise(Fault::kStale, "stale", call, why + std::strerror(err));
    }
    Raise(Fault::kStale, "stale", call,
          why + "it is not a database file, is damaged, or its records cannot be shared");
  }
  // Swapped as close() closes: no call of the old handle is running then.
  {
    std::unique_lock<std::shared_mutex> lock(s.mutex(), std::defer_lock);
    if (s.owner.load() != std::this_thread::get_id() && !lock.try_lock()) {
      py::gil_scoped_release release;
      lock.lock();
    }
    if (s.closed()) {
      Kelvo_CloseDatabase(&fresh.db);
      Raise(Fault::kClosed, "closed", call, "the database is closed");
    }
    if (s.generation.load() != start) {
      // Another thread opened it again meanwhile, from the same path.
      Kelvo_CloseDatabase(&fresh.db);
      return;
    }
    s.Replace(fresh.db, std::move(schema), std::move(fresh.types), fresh.same,
              std::move(fresh.moves));
  }
  s.lastLook.store(NowUs());
  s.lastWriteLook.store(NowUs());
}

bool WriteLookDue(State& st) {
  return NowUs() - st.lastWriteLook.load(std::memory_order_relaxed) >= kWriteLookUs;
}

namespace {

// The path names another file: opens it when the database follows it, else
// raises, saying what `consequence` the call would have had.
void Stale(const StatePtr& st, const std::string& call, const char* consequence) {
  if (!st->follow) {
    Raise(Fault::kStale, "stale", call,
          "the file at " + PathShown(*st) + " was saved anew (or replaced or removed) since "
          "this database opened it, " + consequence + "; reopen() opens it again, "
          "kelvo.open(..., follow=True) does so by itself");
  }
  Reopen(st, call);
}

}  // namespace

void LookBeforeWrite(const StatePtr& st, const std::string& call) {
  const std::int64_t now = NowUs();
  if (IsCurrent(*st, call.c_str())) {
    st->lastWriteLook.store(now, std::memory_order_relaxed);
    return;
  }
  Stale(st, call, "so no reader of it would see the write");
}

bool LookWhileWaiting(const StatePtr& st, const char* call, bool starting) {
  const std::int64_t now = NowUs();
  if (!starting && now - st->lastLook.load() < kWaitLookUs) return false;
  st->lastLook.store(now);
  if (IsCurrent(*st, call)) return false;
  Stale(st, call, "and its writers write the new file");
  return true;
}

void BeforeRead(const StatePtr& st, const std::string& call) {
  if (st->loaded() && st->follow && !IsCurrent(*st, call.c_str())) Reopen(st, call);
}

}  // namespace kelvo_py
