// What changed: wait_for_write(), changes() and kelvo.ChangeFeed, built on
// Kelvo_WaitForWrite and kelvo::ChangeScanner.
#include <chrono>
#include <thread>

#include "common.h"
#include "docs.h"

namespace kelvo_py {

namespace {

using Clock = std::chrono::steady_clock;

// Long waits are taken in slices with the GIL released, so that Ctrl-C
// (a signal handled between them) and close() get through.
constexpr std::uint64_t kSliceMs = 50;

// Runs slice(ms) until it gives true or `ms` milliseconds pass (UINT64_MAX:
// without end); false after a timeout.
template <typename Slice>
bool Sliced(std::uint64_t ms, Slice slice) {
  // Measured from one fixed start on a clock that never goes back, so time spent in signal
  // handlers counts towards the timeout too.
  const Clock::time_point start = Clock::now();
  for (;;) {
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    // A timeout of 120 ms gives slices of about 50, 50 and 20, the last of which ends the loop. A
    // timeout of 0 still runs one slice of 0 ms, which makes the call a poll.
    const std::uint64_t left = ms == UINT64_MAX ? kSliceMs : (ms > elapsed ? ms - elapsed : 0);
    if (slice(static_cast<std::uint32_t>(std::min(left, kSliceMs)))) return true;
    // Runs pending Python signal handlers; one that raises, as Ctrl-C does by default, ends the
    // wait with its exception.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (ms != UINT64_MAX && left <= kSliceMs) return false;
  }
}

void CheckLoaded(State& st, const char* call) {
  st.Use(call);
  if (!st.loaded()) Raise(Fault::kError, "refused", call, "only a loaded database has a change feed");
}

// The Feed sits behind a pointer because it contains a mutex, which cannot be moved, while this
// object is returned by value from the constructor's lambda.
struct FeedObject {
  StatePtr st;
  std::unique_ptr<Feed> feed = std::make_unique<Feed>();
};

}  // namespace

bool WaitForWrite(const StatePtr& st, py::handle timeout) {
  const std::uint64_t ms = TimeoutArgument(timeout, "wait_for_write");
  CheckLoaded(*st, "wait_for_write");
  return Sliced(ms, [&](std::uint32_t slice) {
    // Gives -1 for a closed database, 0 for a quiet slice and 1 for a write. The error is raised
    // outside the lambda, once the GIL is held again.
    int woke = WithoutGil(*st, [&](DBHandle db) {
      if (db == nullptr) return -1;
      if (!st->waitable) {  // an area without groups: nothing is ever written
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        return 0;
      }
      // The library updates a plain integer through a pointer, so the atomic is copied out and
      // stored back after a write, for the next call to go on from.
      std::uint64_t seen = st->seen.load();
      if (!Kelvo_WaitForWrite(db, &seen, slice)) return 0;
      st->seen.store(seen);
      return 1;
    });
    if (woke < 0) Raise(Fault::kClosed, "closed", "wait_for_write", "the database is closed");
    return woke == 1;
  });
}

py::list Changes(const StatePtr& st, Feed& feed, py::handle timeout) {
  const std::uint64_t ms = TimeoutArgument(timeout, "changes");
  CheckLoaded(*st, "changes");
  // Plain handles are gathered while the GIL is released; the Python records are made from them at
  // the end.
  std::vector<RecordHandle> written;
  Sliced(ms, [&](std::uint32_t slice) {
    bool open = WithoutGil(*st, [&](DBHandle db) {
      if (db == nullptr) return false;
      // Threads sharing a feed take turns slice by slice. The lock is taken without the GIL, so a
      // thread waiting for it does not stop the others.
      std::lock_guard<std::mutex> lock(feed.mutex);
      // The first call starts the feed: what was written before it is not reported.
      if (!feed.scanner) feed.scanner = std::make_unique<kelvo::ChangeScanner>(db);
      if (!st->waitable) {
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        return true;
      }
      for (const kelvo::Record& r : feed.scanner->wait(std::chrono::milliseconds(slice))) {
        written.push_back(r.handle());
      }
      return true;
    });
    if (!open) Raise(Fault::kClosed, "closed", "changes", "the database is closed");
    // The first slice that finds something ends the wait; after a timeout the list is empty.
    return !written.empty();
  });
  py::list records;
  for (RecordHandle h : written) records.append(MakeRecord(st, h));
  return records;
}

void BindChanges(py::module_& m) {
  py::class_<FeedObject>(m, "ChangeFeed", py::is_final(), doc::kChangeFeed)
      .def(py::init([](py::handle db) {
             FeedObject f{StateOf(db)};
             CheckLoaded(*f.st, "ChangeFeed");
             Feed& feed = *f.feed;
             bool open = WithoutGil(*f.st, [&](DBHandle handle) {
               if (handle == nullptr) return false;
               // Created here and not at the first changes() call, so that the feed starts with
               // the object itself.
               feed.scanner = std::make_unique<kelvo::ChangeScanner>(handle);
               return true;
             });
             if (!open) Raise(Fault::kClosed, "closed", "ChangeFeed", "the database is closed");
             return f;
           }),
           py::arg("db"), doc::kChangeFeedInit)
      .def(
          "changes",
          [](FeedObject& f, py::handle timeout) { return Changes(f.st, *f.feed, timeout); },
          py::arg("timeout") = 0.0, doc::kFeedChanges)
      .def("__repr__", [](const FeedObject& f) {
        return std::string("<kelvo.ChangeFeed of ") + Repr(f.st->label()) +
               (f.st->closed() ? " (closed)>" : ">");
      });
}

}  // namespace kelvo_py
