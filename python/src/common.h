// What the files of the kelvo Python extension share: the state of one open
// database that Builders, Databases, Records, Groups and feeds hold, the
// errors they raise, and the rules for the GIL and the database's lock.
//
// Locking. Every call that runs with the GIL released holds the state's
// lock (shared for a loaded database, whose calls may overlap; exclusive
// for a build-mode one, whose calls must not), and takes it only after
// releasing the GIL. A build-mode call that keeps the GIL takes the lock
// too, and waits for it without the GIL. Closing takes it exclusively and
// then the GIL as well, so that no call of either kind is running when the
// handle is closed. Nobody waits for the lock while holding the GIL, so the
// two never deadlock; and a close from Python code that a call of the same
// thread runs (a finalizer) closes at once instead of waiting for itself.
#ifndef KELVO_PYTHON_COMMON_H_
#define KELVO_PYTHON_COMMON_H_

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/kelvo.hpp"
#include "kelvo_codec/codec.h"

namespace kelvo_py {

namespace py = pybind11;
namespace codec = kelvo::codec;

// ---- Errors ---------------------------------------------------------------

// The Python classes raised, from the most general.
enum class Fault {
  kError,      // kelvo.Error
  kNotFound,   // kelvo.NotFoundError (a KeyError)
  kWrongType,  // kelvo.FieldTypeError (a TypeError)
  kBadValue,   // kelvo.FieldValueError (a ValueError)
  kTypes,      // kelvo.TypesError (a ValueError): a types description
  kBusy,       // kelvo.BusyError (a TimeoutError)
  kClosed,     // kelvo.ClosedError
};

// Raises `fault` with the message "CALL failed: WHY" (or "CALL failed") and
// the attributes call and reason; always throws py::error_already_set.
[[noreturn]] void Raise(Fault fault, const char* reason, const std::string& call,
                        const std::string& why = "");
// The same for a path at fault: the OSError subclass of errno `err`.
[[noreturn]] void RaisePath(int err, const std::string& call, const std::string& why,
                            const std::string& path);
// Translations of the C++ layers' errors, the call named as the module names it.
[[noreturn]] void Raise(const kelvo::Error& e, const std::string& call);
[[noreturn]] void Raise(const codec::Error& e, const std::string& call);

// The errno of what is wrong with `path` for reading it (writing = false)
// or for saving over it, asked of the package's own probe (os calls); 0
// when nothing is.
int PathFault(const std::string& path, bool writing);

// Instances of the named tuples the package defines (GroupInfo, RecordType,
// FieldLayout, Snapshot).
py::object Make(const char* name, py::tuple args);

// Called once by kelvo/__init__.py with its classes and helpers.
void Setup(py::kwargs classes);

// Text for people (messages), whatever its bytes: UTF-8, the rest escaped.
py::object Text(const std::string& text);
// Python's repr of a str, for messages: 'P-101'.
std::string Repr(const std::string& text);
std::string Repr(py::handle object);
// 0x00010001
std::string HandleText(RecordHandle handle);

// ---- The schema ------------------------------------------------------------

// One field as its record type defines it, and how its bytes read.
struct FieldEntry {
  std::uint32_t id = 0, code = 0, size = 0, offset = 0;
  codec::FieldFormat reading;  // the kind from the types description
  std::string kindError;  // why the description's kind cannot hold it, or ""
};

struct TypeEntry {
  std::uint32_t number = 0;
  std::string name;
  std::vector<FieldEntry> fields;  // in id order
  const FieldEntry* Field(std::uint32_t id) const;
};

// ---- One database ------------------------------------------------------------

// The stages of a loaded database's change feed (kelvo::ChangeScanner),
// used by one thread at a time.
struct Feed {
  std::mutex mutex;
  std::unique_ptr<kelvo::ChangeScanner> scanner;
};

class State {
 public:
  // Takes over an open handle. `label` is the path of a loaded database or
  // the name of a build-mode one.
  State(DBHandle db, bool loaded, std::string label, codec::Types types);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  bool loaded() const { return loaded_; }
  const std::string& label() const { return label_; }
  const codec::Types& types() const { return types_; }
  std::shared_mutex& mutex() { return mutex_; }
  // The thread that holds the lock exclusively with the GIL (Held), if any.
  std::atomic<std::thread::id> owner{};

  // The handle; null once closed.
  DBHandle handle() const { return db_.load(std::memory_order_acquire); }
  // The handle for `call`; raises kelvo.ClosedError once closed.
  DBHandle Use(const char* call) const;
  bool closed() const { return handle() == nullptr; }
  // With the GIL held. Closing twice is fine.
  void Close();

  // Record type `number`, or null when there is none. A loaded database's
  // types never change and are answered from a table made at open; a
  // build-mode database's are read afresh into *scratch.
  const TypeEntry* Type(std::uint32_t number, TypeEntry* scratch) const;

  // The moment wait_for_write() last saw (Kelvo_WaitForWrite), and whether
  // the area can be waited on at all (a loaded area with groups).
  std::atomic<std::uint64_t> seen{0};
  bool waitable = false;
  // Loaded mode: every record's handle, group by group, once asked for
  // (with the GIL held).
  std::unique_ptr<std::vector<RecordHandle>> everyRecord;
  // db.changes()'s feed, made by its first call.
  Feed feed;
  // Loaded mode: the save time stamp read at open, and the advertisement
  // that copy() made (kelvo_py::Copy).
  std::uint32_t stamp = 0;
  std::string advertised;
  std::uint32_t advertisedStamp = 0;

 private:
  TypeEntry ReadType(std::uint32_t number) const;

  std::atomic<DBHandle> db_;
  const bool loaded_;
  const std::string label_;
  const codec::Types types_;
  std::vector<TypeEntry> typeTable_;  // loaded mode
  std::shared_mutex mutex_;
};

using StatePtr = std::shared_ptr<State>;

// A call with the GIL held (see Locking above).
class Held {
 public:
  explicit Held(State& st) {
    if (st.loaded() || st.owner.load() == std::this_thread::get_id()) return;
    lock_ = std::unique_lock<std::shared_mutex>(st.mutex(), std::try_to_lock);
    if (!lock_.owns_lock()) {
      py::gil_scoped_release release;
      lock_.lock();
    }
    owner_ = &st.owner;
    owner_->store(std::this_thread::get_id());
  }
  ~Held() {
    if (owner_ != nullptr) owner_->store(std::thread::id());
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  std::unique_lock<std::shared_mutex> lock_;
  std::atomic<std::thread::id>* owner_ = nullptr;
};

// Runs fn(handle) with the GIL released and the state's lock held; the
// handle is null when the database was closed before.
template <typename Fn>
auto WithoutGil(State& st, Fn&& fn) {
  py::gil_scoped_release release;
  if (st.loaded()) {
    std::shared_lock<std::shared_mutex> lock(st.mutex());
    return fn(st.handle());
  }
  std::unique_lock<std::shared_mutex> lock(st.mutex());
  return fn(st.handle());
}

// ---- Records --------------------------------------------------------------------

struct Record {
  StatePtr st;
  RecordHandle handle = 0;
  std::uint32_t type = 0;  // the record's type number, 0 until asked
};

py::object MakeRecord(const StatePtr& st, RecordHandle handle);
// The Record of a kelvo.Record object, or null for any other object.
Record* RecordIn(py::handle object);
// The handle of a Record of `st`, or of an int; raises otherwise.
RecordHandle HandleOf(const StatePtr& st, py::handle record, const char* call);
// The record's type (cached in the Record), or null when it has none.
const TypeEntry* TypeOf(Record& r, TypeEntry* scratch);
// "Intake/P-101 #101", as reprs name a record (an unnamed one by "#ID",
// one without either by "@HANDLE"); Name() leaves out the ID of a named
// one, as messages name a record in a call: "Intake/P-101[3] = 70000".
std::string Describe(const Record& r);
std::string Name(const Record& r);
std::string Describe(const StatePtr& st, RecordHandle handle, bool withId = true);

// The number of records of group `group` (0 for no such group).
std::uint32_t RecordsOf(DBHandle db, std::uint32_t group);
// The groups' numbers, 1 to the last that has a name.
std::uint32_t GroupCount(DBHandle db);
py::object MakeGroup(const StatePtr& st, std::uint32_t number);
// A record type as Python sees it: RecordType(number, name, fields).
py::object TypeObject(const TypeEntry& type);

// Iterates every record of the groups, in order.
py::object RecordsOfGroups(const StatePtr& st, std::vector<std::uint32_t> groups);
// Every record of the database, group by group.
std::vector<RecordHandle> AllHandles(const StatePtr& st);
// The group information table: [GroupInfo(id, name, text, data)].
py::list GroupInfoList(const StatePtr& st);

// Opens a loaded database with the GIL released; null when the library
// refuses.
StatePtr WithoutGilOpen(const std::string& file, codec::Types types);
// The state of a kelvo.Builder or kelvo.Database.
StatePtr StateOf(py::handle owner);

// ---- The change feed --------------------------------------------------------------

// Whether a record was written since the last call returned True (or the
// open), waiting up to `timeout` seconds.
bool WaitForWrite(const StatePtr& st, py::handle timeout);
// The records written since the feed's last call, waiting up to `timeout`
// seconds for the first.
py::list Changes(const StatePtr& st, Feed& feed, py::handle timeout);

// ---- Columns (NumPy) ------------------------------------------------------------

// One field of each record as a NumPy array (`dtype` None: by the field's
// kind); records without it get `fallback`, or raise when it is None.
py::object Column(const StatePtr& st, const std::vector<RecordHandle>& handles, py::handle field,
                  py::handle dtype, py::handle fallback, const std::string& call);
// Several fields of each record as a structured array, each row one moment
// of its record (`fields` None: every field of the records' types).
struct TableOptions {
  bool versions = false;  // each row's version and write time too
  bool promote = false;   // fields that types hold differently: a dtype for all (NumPy's rule)
};
py::object Table(const StatePtr& st, const std::vector<RecordHandle>& handles, py::handle fields,
                 py::handle dtypes, py::handle fallback, TableOptions options,
                 const std::string& call);
// The records= argument: Records or handles, in any sequence or array.
std::vector<RecordHandle> HandlesArgument(const StatePtr& st, py::handle records, const char* call);

// ---- Values ---------------------------------------------------------------------

py::object ToPython(const codec::Value& value);
// Whether `value` is a bool: Python's or NumPy's (whose __index__ warns).
bool IsBool(py::handle value);
// An int argument (an int, or what has __index__, but no bool), saturated
// to 64 bits so that a range check refuses whatever lies beyond; nullopt
// for anything else.
std::optional<std::int64_t> IntArgument(py::handle value);
// A Python value for a field, not yet checked against it (codec::Encode
// does that). Throws codec::Error (kWrongType, or kOutOfRange for an int
// beyond 64 bits), which the caller raises naming its call.
codec::Value FromPython(py::handle value, const codec::FieldFormat& reading);
// A kind by name ("i32"), or kAuto for None; raises ValueError otherwise.
codec::Kind KindArgument(py::handle kind);
// The types= argument: None, a kelvo.Types, a path or a dict.
codec::Types TypesArgument(py::handle types);
// Seconds (None: forever) as milliseconds; raises ValueError when negative.
// Forever is UINT64_MAX.
std::uint64_t TimeoutArgument(py::handle timeout, const char* call);

// Runs the body of a slot or a raw CPython function: a C++ exception
// becomes the Python error, and `failed` is returned.
template <typename Fn, typename Result>
Result Protect(Fn fn, Result failed) {
  try {
    return fn();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return failed;
}

// ---- Binding -----------------------------------------------------------------

void BindTypes(py::module_& m);
void BindRecord(py::module_& m);
void BindGroups(py::module_& m);
void BindDatabases(py::module_& m);
void BindBuilder(py::module_& m);
void BindChanges(py::module_& m);

}  // namespace kelvo_py

#endif  // KELVO_PYTHON_COMMON_H_
