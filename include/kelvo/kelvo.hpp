// Kelvo for C++17: a header-only layer over the C interface of kelvo.h.
//
// It adds no exported symbol: every call below is one or more calls of the
// Kelvo_ functions and their extensions, so it cannot change the library's
// ABI. This header includes the others of this directory, one subject each:
// error.hpp (kelvo::Error), diagnose.hpp (why an open or a save failed),
// field.hpp (naming fields), record.hpp (records), snapshot.hpp (a record's fields as of one moment), schema.hpp (record
// types), groups.hpp, database.hpp (the owners), clock.hpp (time points),
// sharing.hpp, changes.hpp (kelvo::ChangeScanner: the records written
// since the last look), bound.hpp (kelvo::Bound<T>: a field read in line)
// and history.hpp (kelvo::History: a field's recent past).
//
// Conventions
//
//  1. Ownership. kelvo::Builder (a build-mode database) and kelvo::Database
//     (a loaded one) own their DBHandle: they are move-only and close it when
//     destroyed. A moved-from object holds no database; using it throws.
//     kelvo::Record, kelvo::Group and the ranges are views: cheap to copy,
//     valid while the database they came from is open. A Record used after
//     its database was closed throws kelvo::Error (Reason::no_database),
//     but for field(), which gives nullopt as for any missing field.
//  2. Errors. A call that the library refuses throws kelvo::Error (a
//     std::runtime_error) whose message names the call and its arguments:
//     `open("plant.kelvo") failed`. Checks the wrapper makes itself add the
//     reason: `get(0x00010001, 3) failed: the field has 8 bytes, not 4`.
//     Error::reason() says the same for a program to act on: no_database,
//     not_found, size_mismatch, code_mismatch, text_too_long, refused (the
//     library gives no reason) or busy (a loaded record stayed held by
//     another writer for a second: the call may be tried again). A refused
//     open or save is looked into from outside (diagnose.hpp) and says why:
//     not_found, permission_denied, not_a_file, not_a_database, damaged,
//     busy (being saved), sections_unusable, or refused with what may be.
//     Where a miss is a normal answer (finding a record, a group, a type, a group
//     information entry, a record's ID, name or class; opening with
//     try_open) the call returns std::optional instead (a moved-from owner
//     still throws).
//  3. Fields. A kelvo::Field is a field number, optionally with the type code
//     the caller expects; a plain number converts to one. get<T> and set<T>
//     take any trivially copyable T whose size equals the field's size;
//     without a code, set writes with the field's own code. A
//     kelvo::TypedField<T> fixes T once: get(f) and set(f, v) need no <T>,
//     and it is a Field wherever one is taken. Text goes in as
//     std::string_view (it must fit with its terminating zero and hold no
//     zero byte) and comes out as std::string (the bytes up to the first
//     zero). bytes() and set_bytes() give and take the raw bytes. Field 7
//     has its own type code here in both modes (field(), info(), the code
//     checks, writes without a code), taken from the record's type, where
//     a loaded Kelvo_ReadRecord reports field 8's value instead (kelvo.h).
//     set_many({{f, v}, ...}) writes several fields as one write, all or
//     none (Kelvo_WriteFields). A loaded record's fields 1 and 2 (ID and
//     name) are refused to every set: the file's indexes keep the saved
//     keys, and the record would no longer be found by the new ones.
//  4. Schema. types() lists the record types, each with the fields it
//     defines (id, type code, size, offset); type(number) and type(name)
//     find one. They answer in both modes.
//  5. Groups. A kelvo::Group is found by its exact name, and its number
//     (the low half of its records' handles) comes from the library
//     (Kelvo_GetGroupNumber), so groups whose records share names are told
//     apart. Database::groups() lists every group, those the group information
//     table names first, each with its entry (Group::info()); before 0.2.0 it
//     listed only those. A group's records are its handles in order,
//     (record number << 16) | group number; record names are read whole,
//     also where a name field is wider than the enumerations' 33-byte slots.
//  6. Threads, per mode, as in kelvo.h. A loaded kelvo::Database may be used
//     from any number of threads at once, with every member but the ones
//     that end or hand over its handle (close, release, moving and
//     assigning it), which must not overlap any other use of it. A
//     kelvo::Builder must be used by one thread at a time. Records and
//     groups share their database's rule.
//  7. Time stamps are seconds since 1970-01-01 UTC; time_of(), saved_at()
//     and last_saved_at() give them as std::chrono::system_clock time
//     points, and write times (nanoseconds) come as time points too.
//  8. Live values and changes (loaded mode). A Record's version() counts its
//     finished writes since its record area was filled, and write_time()
//     says when the last one finished: a hint from a coarse real-time clock,
//     never an order (write_info() gives both as of one moment). snapshot()
//     copies all fields as one moment left them, with that moment's version,
//     so that several fields read from it never mix two writes. A Group's
//     column(f) reads one field of all its records in one batch, each value
//     one whole write. record.bind<T>(f) gives a kelvo::Bound<T>, whose
//     get() reads the field in line, without a call into the library while
//     no write is in progress, at what the memory costs. Database::wait_for_write() sleeps until some record
//     is written; a kelvo::ChangeScanner keeps the versions it saw and gives
//     the records written since its last look.
//  9. History (loaded mode). Database::enable_history(type, field, depth)
//     keeps each record's last `depth` writes of the field in a ring that
//     every process sharing the area appends to and reads, for as long as
//     the record area lives; record.history(f, from, to) gives those
//     written in a std::chrono range, record.history_last(f, n) the last n,
//     as a kelvo::History: times, versions and values, oldest first.
#ifndef KELVO_KELVO_HPP_
#define KELVO_KELVO_HPP_

#include "bound.hpp"
#include "changes.hpp"
#include "clock.hpp"
#include "database.hpp"
#include "error.hpp"
#include "field.hpp"
#include "groups.hpp"
#include "history.hpp"
#include "record.hpp"
#include "schema.hpp"
#include "sharing.hpp"
#include "snapshot.hpp"

#endif  // KELVO_KELVO_HPP_
