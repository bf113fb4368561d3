/*
 * Kelvo: an embedded record database whose records many processes share live.
 *
 * Conventions
 *
 *  1. A DBHandle is an opaque value that names one open database; it is not
 *     an address. It comes from Kelvo_CreateDatabase (build mode: define
 *     types, create records, write fields, save) or Kelvo_OpenDatabase
 *     (loaded mode: the records of a saved file, in a shared record area that
 *     every process opening the same file sees). It stays valid until
 *     Kelvo_CloseDatabase closes it or the library is unloaded: at dlclose,
 *     or at process exit after the program's atexit handlers and the
 *     destructors of its static objects, which may still use their
 *     databases. Every function checks the handle it is given: a null,
 *     closed, forged or never returned value is refused as a null handle is
 *     (0, and no database is reached), and a closed handle never names a
 *     database again, even one opened in its place. Once the library is
 *     unloaded every call returns 0 (threads: convention 7). A process has
 *     at most 65536 databases open at once.
 *  2. A RecordHandle is (record number << 16) | group number, both 1-based.
 *     A value with either half 0 names no record. Handles survive saving and
 *     opening unchanged.
 *  3. Every function reports failure by returning 0 and never says why.
 *     A refused call changes nothing.
 *  4. Strings are zero-terminated byte strings. Names of databases, record
 *     types, groups and group information are at most 32 bytes; record names
 *     are matched ignoring ASCII letter case, every other name exactly.
 *  5. Caller buffers are passed with their size in bytes; the library never
 *     writes past that size, except that the name and text buffers of
 *     Kelvo_ReadGroupInfo and Kelvo_GetGroupName must hold 33 bytes whatever
 *     size is passed (the size only says how much to clear on a miss).
 *     Buffers are cleared before they are filled.
 *     Enumerations report the item count and slot width even when the buffer
 *     is too small, so the caller can allocate and call again. Record names
 *     are enumerated in 33-byte slots: a record whose name field (field 2)
 *     is wider than 33 bytes gets an empty slot, however short its name, and
 *     its name is read through Kelvo_ReadRecord (or Kelvo_GetRecordName,
 *     for fields of up to 64 bytes) instead.
 *  6. The library owns every database until it is closed. The only memory it
 *     hands over is the handle lists of Kelvo_EnumRecordHandleByGroup, owned by
 *     the caller's map until Kelvo_EmptyRecordHandle (see kelvo/containers.h).
 *  7. Live values. In loaded mode every field read returns exactly the bytes
 *     of one completed write (or the file's bytes, before any write), for
 *     any width and alignment, whatever other threads and processes write
 *     at the same moment; a write, the zero fill of a shorter one included,
 *     is seen whole or not at all. A write is seen by every process at once.
 *     Writers of one record take turns. A reader or writer waits for a write
 *     in progress on the same record; if the writing process has died (it
 *     was killed inside a write), the record is released within about a
 *     millisecond and works normally from then on, and the field that was
 *     being written holds a mix of its old bytes, zero bytes and the new
 *     bytes (no other field is touched). Each call waits a second in all,
 *     however many records it touches: a call that has spent that second
 *     waiting for records whose writer is alive but does not go on
 *     (stopped, say in a debugger) returns 0 and changes nothing more (the
 *     enumerations and Kelvo_ReadFieldOfRecords included). A writer is known
 *     by its process id and by a lock its process takes at its first open
 *     and the system drops when it ends (on Windows: by its process id and
 *     its user), so a process that takes a dead writer's id, another user's
 *     or one that opened no database, holds nothing. All processes that
 *     share a record area must see each other's process ids (one PID
 *     namespace); a process of the same user that takes a dead writer's id
 *     and opens a database keeps that record held until it ends.
 *     Threads, per mode. A loaded database may be used from any number of
 *     threads at once, with every function. A build-mode database must be
 *     used by one thread at a time: calls on it must not overlap. In both
 *     modes different databases are independent, databases may be created,
 *     opened, saved and closed from many threads at once, and using a handle
 *     while another thread closes it is outside the contract.
 *  8. Shared sections belong to the user who runs the process: processes of
 *     one user share records; other users cannot see or change them. They
 *     are files in /dev/shm/kelvo-<uid>/, a directory of the user's own
 *     (0700) that depends on the uid alone, so that every process of the
 *     user finds them; when another user has taken that path (or the user
 *     opened it to others), opening a database fails (0). A section goes
 *     with its last view; one left by a killed process is reclaimed by the
 *     next sweep (at a process's first open, then at most once a second) or
 *     by `kelvo gc`. No call waits for a record area another process holds
 *     busy for more than 2 seconds, and closing never waits; the waits
 *     between opens and saves in place are given at Kelvo_SaveDatabase.
 *  9. A child made by fork() without exec inherits its parent's databases;
 *     closing them there (or exiting) leaves the parent's record areas as
 *     they were. A child that goes on working with a database should open
 *     it afresh.
 */
#ifndef KELVO_KELVO_H_
#define KELVO_KELVO_H_

#include <stdint.h>

/* The version of this header and of the library built from the same
 * sources (the build takes its version from here). A program written for
 * one minor version works with later ones of the same major version;
 * KELVO_VERSION compares in order (0.2.0 is 200). */
#define KELVO_VERSION_MAJOR 0
#define KELVO_VERSION_MINOR 2
#define KELVO_VERSION_PATCH 0
#define KELVO_VERSION_STRING "0.2.0"
#define KELVO_VERSION \
  (KELVO_VERSION_MAJOR * 10000 + KELVO_VERSION_MINOR * 100 + KELVO_VERSION_PATCH)

/* On Windows, callers import from kelvo.dll; the library's own build defines
 * KELVO_BUILDING_LIBRARY, and code linked to its static form KELVO_STATIC. */
#if defined(_WIN32)
#if defined(KELVO_BUILDING_LIBRARY)
#define KELVO_EXPORT __declspec(dllexport)
#elif defined(KELVO_STATIC)
#define KELVO_EXPORT
#else
#define KELVO_EXPORT __declspec(dllimport)
#endif
#else
#define KELVO_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
class CMapPtrToPtr;
extern "C" {
#else
typedef struct CMapPtrToPtr CMapPtrToPtr;
#endif

typedef struct KelvoDatabase* DBHandle;
typedef uint32_t RecordHandle;

/* ---- Database life -------------------------------------------------- */

/* A new, empty build-mode database named `name` (at most 32 bytes; the
 * empty name is allowed, names need not be unique). 0 for a null or too
 * long name. */
KELVO_EXPORT DBHandle Kelvo_CreateDatabase(const char* name);

/* Opens the database file at `path` in loaded mode. The first process to
 * open a saved file fills the shared record area from it; later openers
 * attach to that area and see the values written since.
 *
 * Which files share an area: those with the same database name and save
 * time stamp whose bytes outside the records agree (their types, record
 * offsets, indexes and group information, as an open reads them): copies
 * of one file at other paths, and those made by
 * Kelvo_CreateDBFileFromMapping. Such files may differ only in the stored
 * values of their records' fields other than the name and the ID; the
 * values are those of the area, filled from the file opened first. Another
 * file with the same name and stamp never attaches to that area: its open
 * fails (0) while the area lives, and fills an area of its own once every
 * holder of the other has closed it. An attaching open reads all of the
 * file but its records and compares it with what the area was filled
 * from, except where it opens the very file (not a copy) that an earlier
 * open found equal, unchanged since and for two seconds before that open:
 * then it skips the comparison and the record offsets (POSIX; on Windows
 * every attaching open compares).
 *
 * A file whose tables are damaged is refused, except that a group table
 * that is damaged, too large for a record area, or met by a live area of an
 * earlier build's layout (or whose header was damaged) gives a database
 * without groups. 0 when the file cannot be read (missing, no access,
 * rewritten in place by another process for longer than 5 seconds), is no
 * regular file (a FIFO or a device gives 0 at once) or lies on procfs, sysfs
 * or their kin, is not a database file, is damaged, the live area was filled
 * from another file, or no record area can be had at all (see convention 8,
 * or no memory). A save by rename in progress does not stop an open: it
 * reads the previous file. Nor does any lock a mere reader can take: an
 * exclusive lock on the file that announces no rewrite (`flock -x`) delays
 * the open by at most a second, and the file is then read. Before reading,
 * the open removes what killed saves of this file left beside it and, when
 * it may write the file, puts back the previous content of a save of the
 * same user killed while rewriting it in place (see Kelvo_SaveDatabase). */
KELVO_EXPORT DBHandle Kelvo_OpenDatabase(const char* path);

/* Saves a build-mode database to `path`. Returns 1 when the file was
 * written and every record was named exactly once (record count equals
 * name-index count); only then does the save become the process's last save
 * (Kelvo_GetLastDBSaveTime). Returns 0 for a loaded-mode database, a failure
 * to write, or a file that was written but whose name count does not match;
 * the file is complete in that case.
 *
 * An existing file is replaced one of two ways:
 *  - by rename, when that keeps everything its users rely on: the directory
 *    can be written, the file is not a mount point, has one link, and its
 *    owner, group and extended attributes (ACLs included) can be given to the
 *    new file (another user's file: when the saver is root). The new file is
 *    written beside the old one, synced and renamed over it. After a failure
 *    or a crash at any moment the path holds the old file or the new one,
 *    complete. Readers are not disturbed and do not hold the save up.
 *  - in place otherwise (a bind-mounted file, a directory the saver cannot
 *    write, hard links, another user's file the saver may write but not give
 *    away): the old content is first copied to a place only the saving user
 *    controls (beside the file when its directory is the user's own and
 *    writable by nobody else, else /var/tmp/kelvo-<uid>/, a 0700 directory of
 *    the user's own), synced and marked complete; without that copy the save
 *    returns 0 and the file is untouched. Then the space the new content needs
 *    is reserved (a full disk fails the save here, the file untouched), the
 *    file is rewritten, cut to length and synced, and the copy removed. A
 *    failed save puts the old content back at once; after a crash, the next
 *    save or open of the file by the same user does. A copy is used only by
 *    the user who made it, only from that user's places, only when it names
 *    the file and its bytes match its checksum, and it never changes the
 *    file's mode. The rewrite keeps this library's readers out while they
 *    read, waiting at most 2 seconds for each lock a reader holds (then it
 *    goes ahead, and such a reader may see the file mid-rewrite), and at most
 *    5 seconds for another rewrite of the file (then 0); opens wait at most 5
 *    seconds for it. No lock that a user who may only read the file can take
 *    stops a save.
 * Either way the saved file is read-only with every other mode bit kept
 * (set-id and sticky bits included; a saver who may write the file but does
 * not own it leaves its mode alone); a new file gets the default mode, less
 * the write bits. Every symbolic link in `path`, in a directory on the way
 * as at its end, is followed (and kept), except in a sticky world-writable
 * directory (such as /tmp), where a link of another user (not the
 * directory's owner) is refused, as is a dangling link after such a
 * directory and another user's file there. Only a regular file is written:
 * a FIFO, a socket, a device, a directory or anything on procfs, sysfs and
 * their kin at `path` gives 0 at once, with nothing written anywhere. */
KELVO_EXPORT int Kelvo_SaveDatabase(DBHandle db, const char* path);

/* Closes the database whose handle is in *pDb and sets *pDb to 0. Returns 1
 * if *pDb holds 0 afterwards: also for a variable that already held 0.
 * A value that is not an open database gives 0 and is left as it is. */
KELVO_EXPORT int Kelvo_CloseDatabase(DBHandle* pDb);

/* ---- Schema and records --------------------------------------------- */

/* Defines (or redefines) field `fieldId` (1 to 65535) of record type
 * `typeName` with an application type code and a size in bytes, creating
 * the type on first use. Fields are laid out packed in id order. Returns
 * fieldId, or 0 (loaded database, bad name, field id 0 or too large, or a
 * size that would take the type's record size past 4 GiB - 1 bytes, since
 * sizes and offsets are 32-bit; with id 0 a new type is still created). */
KELVO_EXPORT uint32_t Kelvo_CreateField(DBHandle db, const char* typeName,
                                        uint32_t fieldId, uint32_t fieldType,
                                        uint32_t fieldSize);

/* Appends a zeroed record of an existing type to group `groupName`, creating
 * the group on first use. Returns its handle, or 0 (loaded database, unknown
 * type, bad name, group full at 65535 records, no room for a new group, or a
 * record that would end past 4 GiB into its group's block). A refused call
 * creates no group. */
KELVO_EXPORT RecordHandle Kelvo_CreateRecord(DBHandle db, const char* typeName,
                                             const char* groupName);

/* Writes `length` bytes of `data` into a field; `type` must equal the
 * field's type code and `length` may not exceed its size. In build mode the
 * rest of the field keeps its bytes, and writes of field 1 (ID) and field 2
 * (name) add the key taken from `data` to the ID or name index, whatever
 * `length` is: for field 1 `data` must then point to 4 readable bytes, for
 * field 2 to a zero-terminated string. In loaded mode the field is zeroed
 * first and the write is seen at once, and whole, by every process that
 * opened the same file (convention 7); 0 also when the record stays held by
 * a live writer for a second. Loaded writes of fields 1 and 2 change the
 * bytes only: the indexes keep the keys the file was saved with, so the
 * record is still found by its saved ID and name, never by new ones, until
 * a database built anew is saved. Returns 1 or 0. */
KELVO_EXPORT int Kelvo_WriteRecord(DBHandle db, RecordHandle handle,
                                   uint32_t fieldId, const void* data,
                                   uint32_t type, uint32_t length);

/* Copies a whole field into `buffer`. *pSize gives the buffer's capacity on
 * entry (null: 0) and receives the field's size; *pType receives its type
 * code (loaded mode, field 7: the value of field 8 instead). Size and type
 * are reported before the buffer is tested, so a call with a null buffer
 * learns them (and returns 0). Either pointer may be null. In loaded mode
 * the bytes are those of one whole write (convention 7); a read that gives
 * up after waiting a second for a stuck writer returns 0 and touches neither
 * the buffer nor *pSize and *pType. Returns 1 or 0. */
KELVO_EXPORT int Kelvo_ReadRecord(DBHandle db, RecordHandle handle,
                                  uint32_t fieldId, void* buffer,
                                  uint32_t* pType, uint32_t* pSize);

/* ---- Lookup ----------------------------------------------------------- */

/* The handle of the record named `name` (ignoring case; null: not given),
 * else of the record with ID `id` (0: not given). A name found wins. */
KELVO_EXPORT RecordHandle Kelvo_GetRecordHandle(DBHandle db, const char* name,
                                                uint32_t id);

/* The number of entries in the name index (a name written twice counts
 * twice). */
KELVO_EXPORT uint32_t Kelvo_GetRecordCount(DBHandle db);

/* The current content of field 1 of the record named `name`, or 0. */
KELVO_EXPORT uint32_t Kelvo_GetRecordID(DBHandle db, const char* name);

/* Copies the name (field 2) of the record with ID `id` (0 included) and its
 * terminating zero into `buffer`. Returns 0 with `bufferSize` bytes cleared
 * when there is no such record or the name does not fit. */
KELVO_EXPORT int Kelvo_GetRecordName(DBHandle db, uint32_t id, char* buffer,
                                     uint32_t bufferSize);

/* ---- Group information ---------------------------------------------- */

/* Build mode: appends an entry {id, name, text, data} to the group
 * information table (name and text at most 32 bytes). Refused when the id or
 * the exact name is already in the table, and on a loaded database. Entries
 * become readable after the database is saved and opened again. */
KELVO_EXPORT int Kelvo_WriteGroupInfo(DBHandle db, int32_t id,
                                      const char* name, const char* text,
                                      int32_t data);

/* Finds the first loaded entry whose id equals *pId or whose name equals
 * `name`, and copies its id, name, text and data out (`name` and `text`
 * must hold 33 bytes each). When nothing matches, returns 0 with *pId and
 * *pData 0 and the first nameSize / textSize bytes of the buffers cleared. */
KELVO_EXPORT int Kelvo_ReadGroupInfo(DBHandle db, int32_t* pId, char* name,
                                     uint32_t nameSize, char* text,
                                     uint32_t textSize, int32_t* pData);

/* The number of entries in the loaded group information table (0 in build
 * mode). */
KELVO_EXPORT uint32_t Kelvo_GetGroupCount(DBHandle db);

/* The id of the first entry whose id is 0 or whose name is `name`; 0 when
 * none. */
KELVO_EXPORT int32_t Kelvo_GetGroupID(DBHandle db, const char* name);

/* Copies the name of the first entry with id `id` into `name` (33 bytes).
 * The first nameSize bytes are cleared first. */
KELVO_EXPORT int Kelvo_GetGroupName(DBHandle db, int32_t id, char* name,
                                    uint32_t nameSize);

/* Enumerates the entries' names in 33-byte slots. */
KELVO_EXPORT int Kelvo_EnumGroupName(DBHandle db, char* buffer,
                                     uint32_t bufferSize, uint32_t* pCount,
                                     uint32_t* pItemSize);

/* ---- Enumeration ------------------------------------------------------ */

/* The names (field 2) of all records, in group and record order, in 33-byte
 * slots (empty for a name field wider than 33 bytes: convention 5). The
 * buffer must hold 33 x the count that is reported. 0, with the buffer
 * cleared, when held records made the call wait its second in all
 * (convention 7); the same for the other enumerations of records. */
KELVO_EXPORT int Kelvo_EnumRecordName(DBHandle db, char* buffer,
                                      uint32_t bufferSize, uint32_t* pCount,
                                      uint32_t* pItemSize);

/* The distinct non-empty classes (field 6) of all records, each in a slot as
 * wide as the longest class plus its zero. A null buffer counts as 0 bytes. */
KELVO_EXPORT int Kelvo_EnumRecordClass(DBHandle db, char* buffer,
                                       uint32_t bufferSize, uint32_t* pCount,
                                       uint32_t* pItemSize);

/* The number of records in the loaded group named exactly `groupName`. */
KELVO_EXPORT uint32_t Kelvo_GetRecordCountOfGroup(DBHandle db,
                                                  const char* groupName);

/* The names of the records of one loaded group, in 33-byte slots (empty
 * for a name field wider than 33 bytes: convention 5). */
KELVO_EXPORT int Kelvo_EnumRecordNameOfGroup(DBHandle db, const char* groupName,
                                             char* buffer, uint32_t bufferSize,
                                             uint32_t* pCount,
                                             uint32_t* pItemSize);

/* Empties *pMap, then maps each group information id to a new CDWordArray of
 * the handles of that group's records (the first group bearing the entry's
 * name). Each handle is what Kelvo_GetRecordHandle gives for the record's
 * name as Kelvo_EnumRecordNameOfGroup lists it: a name that several records
 * share gives the one the name index holds, and an empty slot (convention
 * 5) gives 0 unless some record is named with the empty string. The arrays
 * belong to the caller until Kelvo_EmptyRecordHandle. The two classes
 * (kelvo/containers.h) have one layout and one allocator (malloc and free)
 * whatever the caller's compiler, standard library and its debug modes. */
KELVO_EXPORT int Kelvo_EnumRecordHandleByGroup(DBHandle db, CMapPtrToPtr* pMap);

/* Destroys the arrays that Kelvo_EnumRecordHandleByGroup put into *pMap and
 * empties it. Returns 0 for an empty map. */
KELVO_EXPORT int Kelvo_EmptyRecordHandle(CMapPtrToPtr* pMap);

/* ---- Sharing ---------------------------------------------------------- */

/* 1 when the records of the database file at `path` are loaded in some
 * process at this moment: a live record area filled from this file or a
 * copy of it (see Kelvo_OpenDatabase), not from another file of the same
 * name and stamp. 0, without reading the indexes, when no area of the
 * file's name and stamp is live; otherwise reads the file as an attaching
 * open does, at its cost: neither another reader's lock nor a save by
 * rename holds it up. */
KELVO_EXPORT int Kelvo_IsSharedDatabase(const char* path);

/* Loaded mode (an extension, ordinal 48). 1 when an open of `path` now
 * would share the record area of `db`: the path still names the file db
 * was opened from, unchanged, or a copy that shares its area (another
 * path, or a copy moved over the file). 0 when the file was saved anew
 * (its save stamp moved), replaced by another file, removed, or changed
 * where an open would tell it from the area's; 0 as well for a null path,
 * a bad handle or a build-mode database. A write to db while this says 0
 * reaches no reader that opens the path from then on: programs that stay
 * open for long (bridges, servers) poll it, about once a second and
 * before they confirm a write to someone else, and open the path again
 * when it says 0.
 * Cost: one look at the path's stamp (a stat) while it is that of a file
 * already found to share the area, the file db was opened from at first;
 * otherwise the file's header, and when its name and save stamp are db's,
 * an attaching open's reading of the file (see Kelvo_IsSharedDatabase),
 * after which the file's stamp is remembered in turn. On Windows the
 * stamp is the file's volume and index, its size and last write time.
 * Threads: any number at once, as every loaded-mode function. */
KELVO_EXPORT int Kelvo_IsFileOfDatabase(DBHandle db, const char* path);

/* bRemembered nonzero: the time stamp of this process's last successful save
 * (0 if none). Otherwise the time stamp stored in the file at `path`, read
 * as an open reads it. */
KELVO_EXPORT uint32_t Kelvo_GetLastDBSaveTime(int bRemembered,
                                              const char* path);

/* Copies the file advertised under `dbName` to `destPath` (read-only), when
 * it is still the advertised version and its records are loaded somewhere.
 * Returns 1 without copying when `destPath` is that file already. An existing
 * destination is replaced exactly as Kelvo_SaveDatabase replaces a file (by
 * rename or in place, links followed by the same rules), with the same
 * guarantees after a failure or a crash. */
KELVO_EXPORT int Kelvo_CreateDBFileFromMapping(const char* dbName,
                                               const char* destPath);

/* Advertises, for every process of this user, that the file of database
 * `dbName` (at most 49 bytes) saved at `timeStamp` lies at `path` (at most 259
 * bytes). The advertisement lasts while this library stays loaded. */
KELVO_EXPORT int Kelvo_CreateDBFileMappingInfo(const char* dbName,
                                               uint32_t timeStamp,
                                               const char* path);

/* ---- Extensions: the change feed and reads of many fields -------------
 *
 * Exported beside the 28 functions, at ordinals 29 onwards (kelvo.def).
 *
 * Versions. The record area keeps, per record, its version (the number of
 * writes of it finished since the area was filled from the file: a write
 * refused with 0 changes nothing, a write of the same bytes counts) and
 * the time of the last one. A reader that sees a version sees at least the
 * values of that write. A writer killed inside a write is released on its
 * behalf (convention 7), which counts as a finished write.
 *
 * The write time is taken by the writer in its write, as it takes the
 * record (again once it has it, when it had to wait for it), from the
 * system's coarse real-time clock, in nanoseconds since 1970-01-01 UTC:
 * on Linux
 * CLOCK_REALTIME_COARSE, which moves once per kernel tick (1 to 10 ms by
 * the kernel's configuration; 4 ms on a kernel built with HZ=250), on
 * Windows GetSystemTimeAsFileTime (one timer interrupt, 1 to 16 ms). A
 * write reads it from a word that a thread of the library refreshes every
 * half tick (1 to 8 ms) while the process writes, so a write's time may
 * lie that much behind the clock (more while that thread is kept off the
 * processor), never ahead of it. The thread starts with the process's
 * first loaded write and sleeps after a second without writes; a forked
 * child starts its own. It is a hint for people and displays: clocks are
 * set and move backwards, two writes within one tick share a time, and
 * nothing may be ordered by it; versions order the writes of one record.
 *
 * Change scans. Kelvo_GetGroupVersion answers a number per group that
 * moves whenever a record of the group was written after the previous
 * answer, Kelvo_GetBlockVersions the same per block of
 * KELVO_RECORDS_PER_BLOCK consecutive records of a group, and
 * Kelvo_WaitForWrite sleeps until a record of the area is written. A
 * program that keeps the versions it last saw finds the records written
 * since with these rules:
 *  - look at a group's blocks only when its version moved since the last
 *    look, at a block's records only when the block's version moved, and
 *    report the records whose version moved (Kelvo_GetRecordVersions reads
 *    a block's in one call);
 *  - a record whose version cannot be read (Kelvo_GetRecordVersion gives 0,
 *    Kelvo_GetRecordVersions KELVO_NO_VERSION: held for the call's
 *    whole second by a writer that does not go on, such as one stopped in a
 *    debugger) may have been written in a way that moves no version: look
 *    at its group and its block again on every later scan, whatever their
 *    versions say, until the record reads again, and meanwhile pass at most
 *    1 ms as the timeout of Kelvo_WaitForWrite, which such a write may not
 *    wake.
 * Kept so, a scan reports every finished write in the same scan or the
 * next one, and never a record that was not written. Looking costs writers
 * nothing: a write checks three words (its block's, its group's and the
 * area's) and writes one only when a reader has looked at it since the
 * last write.
 */

/* Records per change block: block b (from 0) of a group holds its records
 * numbered KELVO_RECORDS_PER_BLOCK * b + 1 onwards. */
#define KELVO_RECORDS_PER_BLOCK 32

/* Loaded mode. The version of `record` (the number of its writes finished
 * since its record area was filled) into *pVersion, and the time of the
 * last one (nanoseconds since 1970-01-01 UTC, see above; 0 when none) into
 * *pWriteTime; either pointer may be NULL. The two are read together, as of
 * one moment. Waits for a write in progress on the record as a read does.
 * Returns 1, or 0 with both untouched for a build-mode database, a bad
 * handle, a record the area does not hold, or a record held by a live
 * writer for the call's second (convention 7). Threads: as field reads. */
KELVO_EXPORT int Kelvo_GetRecordVersion(DBHandle db, RecordHandle record,
                                        uint64_t* pVersion,
                                        uint64_t* pWriteTime);

/* Loaded mode. Kelvo_GetRecordVersion of each of `count` records at once,
 * working ahead of itself as Kelvo_ReadFieldOfRecords does: versions[i]
 * and writeTimes[i] (writeTimes may be NULL) receive those of handles[i],
 * each pair read as Kelvo_GetRecordVersion reads it; a record it cannot
 * read (no such record, or held for the call's second) gets the version
 * KELVO_NO_VERSION (all bits set, which no record reaches) and time 0.
 * Returns the number of records read; 0 for a build-mode database, a bad
 * handle, count 0 or null handles or versions (nothing stored), and 0 as
 * well when held records made the call wait its second in all (what it
 * read is stored all the same). */
#define KELVO_NO_VERSION (~(uint64_t)0)
KELVO_EXPORT uint32_t Kelvo_GetRecordVersions(DBHandle db,
                                              const RecordHandle* handles,
                                              uint32_t count, uint64_t* versions,
                                              uint64_t* writeTimes);

/* Loaded mode. The version of group `group` (the group number of its
 * records' handles, the low 16 bits) into *pVersion: nonzero, and
 * different from every earlier answer for the group (in any process)
 * whenever a record of the group was written after that answer was given
 * (see "Change scans" above). Versions only grow. Looking costs no wait;
 * it writes the group's change word at most once per write seen. Returns
 * 1, or 0 with *pVersion untouched for a build-mode database, a bad handle,
 * a group the area does not hold or a null pointer. */
KELVO_EXPORT int Kelvo_GetGroupVersion(DBHandle db, uint32_t group,
                                       uint64_t* pVersion);

/* Loaded mode. The versions of `count` blocks of group `group` from block
 * `first` on (see "Change scans" above) into versions[0..]: each nonzero,
 * and different from every earlier answer for that block whenever one of
 * its records was written after that answer was given. Returns the number
 * of versions stored: as many as the group has blocks from `first` on, at
 * most `count`; 0 (nothing stored) for `first` past the group's last block,
 * a build-mode database, a bad handle, a group the area does not hold or a
 * null `versions`. */
KELVO_EXPORT uint32_t Kelvo_GetBlockVersions(DBHandle db, uint32_t group,
                                             uint32_t first, uint64_t* versions,
                                             uint32_t count);

/* Loaded mode. Waits for a write to the record area. *pSeen describes a
 * moment: 0, or a value this function stored there before for the same
 * area. Returns 1 at once, with the current moment in *pSeen, when *pSeen
 * is 0 or some record of the area has been written since that moment (the
 * write may still be in progress: a read of the record waits for it);
 * otherwise sleeps until a write by any process sharing the area (this one
 * included) wakes it and then returns 1 likewise, or returns 0 after
 * `timeoutMs` milliseconds without one (0: do not sleep), *pSeen
 * unchanged. See "Change scans" above for the one case a write may not
 * wake it. Several threads and processes may wait at once; a writer pays a
 * system call only when it finds someone waiting (Linux: a futex on a word
 * of the shared area; Windows: waiters look every millisecond, and writers
 * never call the system). A waiter killed while it waits leaves at most one
 * wake for the next writer to make. 0 also for a build-mode database, a
 * bad handle, an area without groups or a null pSeen. */
KELVO_EXPORT int Kelvo_WaitForWrite(DBHandle db, uint64_t* pSeen,
                                    uint32_t timeoutMs);

/* Both modes. The 1-based index of `record`'s type, in the order the types
 * were created (the order of the file's type table), or 0 when `record`
 * names no record. */
KELVO_EXPORT uint32_t Kelvo_GetRecordType(DBHandle db, RecordHandle record);

/* Both modes. The batch read: for each i < count, copies field `fieldId`
 * of handles[i] into the slot of `stride` bytes at out + i * stride, the
 * rest of the slot cleared, and writes its size to sizes[i] (sizes may be
 * NULL). Each field is one whole write, as a single Kelvo_ReadRecord gives
 * it; the records are read one after the other, not as of one moment. A
 * record that has no such field, or whose field is wider than `stride`,
 * gets size 0 and a cleared slot. `out` must hold count * stride bytes
 * (stride at least 1); the records' type codes are not reported (field 7 is
 * its own bytes here). Works ahead of itself, so that a read of a million
 * records in random order runs near the memory's own rate. Returns the
 * number of records copied whole. Returns 0 for a bad handle, count 0, a
 * null handles or out, or stride 0 (nothing written); and 0 as well when
 * held records made the call wait its second in all (convention 7): the
 * records it read are copied and sized all the same, those it could not
 * read have size 0. */
KELVO_EXPORT uint32_t Kelvo_ReadFieldOfRecords(DBHandle db,
                                               const RecordHandle* handles,
                                               uint32_t count, uint32_t fieldId,
                                               void* out, uint32_t stride,
                                               uint32_t* sizes);

/* Both modes. A snapshot of a whole record: copies the record's body (the
 * bytes its fields lie in, laid out as its type block says, as many as the
 * record was created with) into `buffer` as one moment left all of them,
 * so that fields read from the copy never mix two writes, and its version
 * at that moment into *pVersion (may be NULL; build mode: 0). *pSize gives
 * the buffer's capacity on entry and receives the body's size, reported
 * before the buffer is tested, so a call with a null buffer or a small one
 * learns it (and returns 0, the buffer untouched). Returns 1 when copied.
 * Returns 0 for a bad handle, a null pSize or no such record (*pSize then
 * untouched); and 0 with the buffer cleared up to the body's size and
 * *pVersion untouched when the record stayed held by a live writer for the
 * call's second. */
KELVO_EXPORT int Kelvo_ReadRecordSnapshot(DBHandle db, RecordHandle record,
                                          void* buffer, uint32_t* pSize,
                                          uint64_t* pVersion);

/* ---- Extensions: bound fields ------------------------------------------
 *
 * Exported at ordinal 43 of kelvo.dll. A binding resolves one field of one
 * loaded record once (where the record's sequence word and the field's
 * bytes lie in the record area), so that each later read of it costs what
 * the memory costs: Kelvo_ReadBound below reads it in line, without a call
 * into the library, as the library itself does (the sequence word, the
 * field, the word again) and calls Kelvo_ReadRecord only when a write is in
 * progress, the field is wider than one aligned 8-byte word, or the
 * database is gone. Writes go through Kelvo_WriteRecord, which excludes
 * other writers and releases dead ones.
 *
 * A binding is a plain value the caller owns: it needs no release, may be
 * copied and kept anywhere, and any thread may read through it. It stays
 * valid while its database is open. Once the database is closed (or the
 * library is unloaded) it is stale: Kelvo_ReadBound gives 0 on it without
 * touching the record area, which may be unmapped by then, and so it
 * stays, whatever is opened afterwards (a new open of the same file is
 * another database: bind again). Its members are the library's, to be
 * read (size, type) and never written; a binding that was not filled by
 * Kelvo_BindField, or that was written, must not be read through. */
typedef struct KelvoBinding {
  const uintptr_t* live;  /* the library's word that names the database while it is open */
  const uint64_t* word;   /* the aligned word the field lies in; NULL: read by call */
  DBHandle db;
  RecordHandle record;
  uint32_t size;     /* the field's size in bytes */
  uint32_t type;     /* the field's type code (field 7's own, not field 8's value) */
  uint32_t seqBack;  /* bytes from the record's sequence word to *word */
  uint16_t field;
  uint8_t shift;     /* where the field's bits begin in *word */
  uint8_t reserved;
  uint32_t reserved2;
} KelvoBinding;

/* Loaded mode. Binds field `fieldId` (1 to 65535) of `record` into
 * *binding. Returns 1, or 0 with *binding cleared for a build-mode
 * database, a bad handle, a record or field that Kelvo_ReadRecord would
 * refuse (field 7 binds its own bytes), or a null binding. Threads: as
 * field reads. */
KELVO_EXPORT int Kelvo_BindField(DBHandle db, RecordHandle record, uint32_t fieldId,
                                 KelvoBinding* binding);

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define KELVO_INLINE static inline
#else
#define KELVO_INLINE static
#endif

/* The in-line half of Kelvo_ReadBound: the bound field in the low bytes
 * of *pValue (little-endian) and 1, when the binding is live, the field
 * lies within one aligned word and no write holds the record; else 0,
 * having touched nothing of the record area unless the binding is live.
 * With GCC and Clang on little-endian hosts; elsewhere always 0. */
KELVO_INLINE int Kelvo_ReadBoundInLine(const KelvoBinding* binding, uint64_t* pValue) {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  /* The database's word first: only an open database's area is mapped. */
  if (binding->word != 0 &&
      __atomic_load_n(binding->live, __ATOMIC_ACQUIRE) == (uintptr_t)binding->db >> 16) {
    const uint64_t* seq =
        (const uint64_t*)((const unsigned char*)binding->word - binding->seqBack);
    const uint64_t before = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
    if ((uint32_t)before == 0) {
      const uint64_t value = __atomic_load_n(binding->word, __ATOMIC_ACQUIRE) >> binding->shift;
      if (__atomic_load_n(seq, __ATOMIC_RELAXED) == before) {
        *pValue = value;
        return 1;
      }
    }
  }
#else
  (void)binding;
  (void)pValue;
#endif
  return 0;
}

/* Copies the bound field (binding->size bytes) into `buffer` as one whole
 * write left it (convention 7) and returns 1; or returns 0, the buffer
 * untouched, for a stale binding (its database closed) or a record held by
 * a live writer for a second (Kelvo_ReadRecord's wait). In line, not an
 * export: Kelvo_ReadBoundInLine, and where it gives 0 a call of
 * Kelvo_ReadRecord. */
KELVO_INLINE int Kelvo_ReadBound(const KelvoBinding* binding, void* buffer) {
  uint64_t value;
  uint32_t size;
  if (Kelvo_ReadBoundInLine(binding, &value)) {
    unsigned char* to = (unsigned char*)buffer;
    for (size = 0; size < binding->size; ++size) to[size] = (unsigned char)(value >> (8 * size));
    return 1;
  }
  size = binding->size;
  return Kelvo_ReadRecord(binding->db, binding->record, binding->field, buffer, 0, &size) &&
         size == binding->size;
}

/* ---- Extensions: what is there (groups, types and fields) ------------ *
 *
 * Exported beside the 28 functions above, at ordinals 32 to 35, 37 and 40
 * of kelvo.dll. The 28 name groups only by name and give no list of the
 * record types; these answer by number, in build mode and in loaded mode
 * alike. Numbers are 1-based: a group's number is the low half of its
 * records' handles (convention 2), a type's number is its place in the type
 * table (the order of first definition). Name buffers follow convention 5
 * without its exception: `nameSize` bytes are cleared first and nothing is
 * written past them. Every function gives 0 for a bad handle, a number that
 * names nothing, and a loaded group name or type block that is damaged (a
 * name field without its zero byte, a block too short for its header). */

/* The number of the first group named exactly `groupName` (at most 32
 * bytes); 0 when no group bears that name (or the name is null or longer).
 * Build mode: the groups created so far; loaded mode: the file's groups. */
KELVO_EXPORT uint32_t Kelvo_GetGroupNumber(DBHandle db, const char* groupName);

/* Copies the name of group `group` and its terminating zero into `name`.
 * Returns 1, or 0 with the buffer cleared when there is no such group or the
 * name and its zero do not fit in `nameSize` bytes (33 always suffice). */
KELVO_EXPORT int Kelvo_GetGroupNameOf(DBHandle db, uint32_t group, char* name,
                                      uint32_t nameSize);

/* The number of record types; types are numbered 1 to this count. */
KELVO_EXPORT uint32_t Kelvo_GetTypeCount(DBHandle db);

/* Copies the name of type `type` and its terminating zero into `name`, as
 * Kelvo_GetGroupNameOf does for a group. */
KELVO_EXPORT int Kelvo_GetTypeName(DBHandle db, uint32_t type, char* name,
                                   uint32_t nameSize);

/* The highest field id that type `type` has a slot for: each of the fields
 * 1 to this id may be defined or not (Kelvo_GetFieldInfo tells), and none
 * beyond it is. 0 for a type without fields and when there is no such type.
 * Asking Kelvo_GetFieldInfo for the ids up to it lists the type's fields in
 * time proportional to the type's size. */
KELVO_EXPORT uint32_t Kelvo_GetMaxFieldID(DBHandle db, uint32_t type);

/* Field `fieldId` of type `type` as the type defines it: its type code, its
 * size in bytes and its offset in the record body (fields are packed in id
 * order, convention of Kelvo_CreateField). Each pointer may be null; each
 * that is not is set to 0 first. Returns 1, or 0 when the type does not
 * define that field. The type code is the field's own, also for field 7,
 * which loaded reads through Kelvo_ReadRecord report as field 8's value. A
 * record keeps the body its type had when it was created, so a field
 * defined or grown after that record reads as missing there (0 from
 * Kelvo_ReadRecord) although its type defines it. */
KELVO_EXPORT int Kelvo_GetFieldInfo(DBHandle db, uint32_t type, uint32_t fieldId,
                                    uint32_t* pTypeCode, uint32_t* pSize,
                                    uint32_t* pOffset);

/* ---- Extensions: writes of several fields, the database's name ------- *
 *
 * Exported at ordinals 44 and 47 of kelvo.dll. */

/* One field of a Kelvo_WriteFields call. */
typedef struct KelvoFieldValue {
  uint32_t fieldId; /* as Kelvo_WriteRecord's fieldId */
  uint32_t type;    /* must equal the field's type code */
  uint32_t length;  /* bytes at data, at most the field's size */
  const void* data; /* may be NULL when length is 0 */
} KelvoFieldValue;

/* Writes `count` fields of one record as one write: each as
 * Kelvo_WriteRecord would write it, all of them or none. Every field is
 * checked first (the record has it, `type` is its code, `length` fits it,
 * data is given for any length, no field id comes twice); any field refused
 * refuses the whole call and nothing changes. Loaded mode: the record is
 * held once for all the fields, so that a reader of a snapshot
 * (Kelvo_ReadRecordSnapshot) sees all of them or none, and the write counts
 * as one: one version step, one write time, one change for the change
 * feed. Each field is zeroed past its length first; a writer killed inside
 * the call leaves each of its fields as any mix of old, zero and new bytes
 * (convention 7). Fields 1 and 2 change their bytes only, as with
 * Kelvo_WriteRecord: the indexes keep the saved keys. Build mode: the bytes
 * beyond each length are kept, and fields 1 and 2 add their keys as
 * Kelvo_WriteRecord adds them (data must then point to 4 readable bytes
 * for field 1, to a zero-terminated string for field 2); should memory run
 * out while the second of those keys is added, the first one stays in its
 * index and nothing else changes. Returns 1, or 0 (also for a null fields,
 * count 0, and when the record stays held by a live writer for a second). */
KELVO_EXPORT int Kelvo_WriteFields(DBHandle db, RecordHandle handle,
                                   const KelvoFieldValue* fields, uint32_t count);

/* Both modes. Copies the database's name (at most 32 bytes) and its zero
 * into `name`, `nameSize` bytes of which are cleared first. Returns 1, or 0
 * for a bad handle, a null name, or a buffer too small for the name and its
 * zero (33 bytes always suffice). */
KELVO_EXPORT int Kelvo_GetDatabaseName(DBHandle db, char* name, uint32_t nameSize);

/* ---- Extensions: history rings ----------------------------------------- *
 *
 * Exported at ordinals 45 and 46 of kelvo.dll.
 *
 * A history keeps the recent past of one field of a record type's records,
 * in every group or in one: per record, a ring of the last `depth` writes
 * of the field, each entry the write's time, the version it gave the record
 * (see "Versions" above) and the field's bytes as it left them. The rings
 * lie in a shared section beside the record area, so every process sharing
 * the area appends to them and reads them: each finished write of the
 * field (Kelvo_WriteRecord, and each field of a Kelvo_WriteFields) appends,
 * inside the write, in whichever process writes. A write of a field
 * without history costs what it cost before: one more load of a word
 * nobody writes but a process turning a history on.
 *
 * Lifetime. Histories live in memory as long as the record area: they are
 * never saved into the file, and they are gone once every process has
 * closed the database. A history once turned on stays on, with its depth,
 * while the area lives. Its entries are held by the processes that use
 * the area: each that opened the database after the history was turned on,
 * and each other from its first write, history read or Kelvo_WaitForWrite
 * since. Should the last of those close while other processes keep the
 * area, the entries go with it; the ring starts again, empty, at the next
 * write, and reads that reach before that moment report entries lost.
 *
 * Times. An entry's time is its write's (the coarse clock of "Versions"),
 * except that times never fall along a ring: a write whose time is before
 * the newest entry's (the clock was set back, or a writer that read the
 * clock before taking the record came in after one that read it later)
 * takes that entry's time. Versions rise along a ring; equal times are
 * common, since the clock moves once per tick.
 *
 * Memory. A ring takes 64 + depth x (24 + the field's size rounded up to
 * a multiple of 8) bytes, rounded up to a multiple of 64
 * (KELVO_HISTORY_RING_BYTES). A history's
 * section holds one ring per record of the type in its groups, and 64
 * bytes more: at most 4 GiB - 1 bytes in all. A record area holds at most
 * KELVO_HISTORY_MAX_COUNT histories.
 *
 * Faults. A writer killed inside an append leaves the entry it was
 * writing torn: readers never return it, and the next write of the record
 * (once the killed writer's hold is released, convention 7) writes over
 * it. Ring bytes that another process of the user damaged are read within
 * the ring's bounds, and a damaged ring head is refused. Threads and
 * processes: as field reads and writes. */
#define KELVO_HISTORY_MAX_DEPTH 16777216
#define KELVO_HISTORY_MAX_COUNT 128
/* The bytes of one ring (see Memory above). */
#define KELVO_HISTORY_RING_BYTES(depth, size)                                  \
  ((64 + (uint64_t)(depth) * (24 + (((uint64_t)(size) + 7) & ~(uint64_t)7)) + \
    63) & ~(uint64_t)63)

/* Loaded mode. Turns on the history of field `fieldId` of the record type
 * named `typeName` (or, with typeName NULL, of type number `type`, as
 * Kelvo_GetTypeName numbers them) for the records of the first group named
 * exactly `groupName`, or of every group when groupName is NULL, with rings
 * of `depth` entries (1 to KELVO_HISTORY_MAX_DEPTH).
 *
 * Returns `depth` when every record asked for keeps a history of that
 * depth: turned on by this call, or on already (by any process, so that
 * every process may turn on what it needs whenever it opens), for the same
 * records or, when one group is asked, for every group. Returns another
 * depth when some of those records keep a history of the field of that
 * depth already: the same records, every group while one is asked, or one
 * group while every group is asked. Nothing changes then: a history is
 * neither resized nor turned off while its area lives. 0 when refused: a
 * build-mode database, a bad handle, no such type, field or group, a depth
 * past the maximum, every group asked while a group keeps a history of its
 * own of the same depth, KELVO_HISTORY_MAX_COUNT histories on already, a
 * section that cannot be had (more than 4 GiB - 1 bytes, no memory, see
 * convention 8), or another process turning a history on for more than 2
 * seconds. `depth` 0 only asks: returns the depth of a history of the
 * field that covers some of those records (one that covers all of them
 * first), or 0 when none does, and changes nothing. */
KELVO_EXPORT uint32_t Kelvo_EnableHistory(DBHandle db, const char* typeName, uint32_t type,
                                          const char* groupName, uint32_t fieldId,
                                          uint32_t depth);

/* What Kelvo_ReadHistory found. */
typedef struct KelvoHistoryInfo {
  uint32_t count;     /* entries stored in the arrays, from index 0 */
  uint32_t more;      /* entries that matched beyond the capacity (the newest) */
  uint32_t lost;      /* 1: entries the read asked for are no longer held */
  uint32_t depth;     /* the ring's depth */
  uint32_t valueSize; /* bytes of each value: the field's size */
} KelvoHistoryInfo;

/* Loaded mode. Reads the history of field `fieldId` of `record`: the
 * entries whose times (ns since 1970-01-01 UTC) lie in [fromNs, toNs], of
 * those the newest `last` when `last` is not 0, oldest first, at most
 * `capacity` of them (the oldest). Entry i's time goes to times[i], its
 * version to versions[i] and its value to the valueSize bytes at values +
 * i x valueSize; any of the three arrays may be NULL. Every entry is one
 * whole append, and none comes twice, whatever writers do meanwhile. The
 * last n entries: fromNs 0, toNs UINT64_MAX, last n. The arrays' slots past
 * the count may have been written.
 *
 * *pInfo receives the count and the rest. `more` counts the entries that
 * matched but did not fit: ask again from the time of the last entry given,
 * dropping the versions already seen. `lost` is 1 when the ring no longer
 * holds everything written since fromNs and the read gave fewer than it
 * asked for (all of the range, or `last` entries): the ring wrapped past
 * the range's start, entries were overwritten or found torn while they were
 * read, or the ring was started again (see Lifetime above). With capacity
 * 0 a call only counts: `more` is then the number of entries that match.
 *
 * Returns 1, or 0 with *pInfo cleared for a build-mode database, a bad
 * handle, a null pInfo, fromNs past toNs, a record without that field, a
 * field without history on that record, or a damaged ring head. */
KELVO_EXPORT int Kelvo_ReadHistory(DBHandle db, RecordHandle record, uint32_t fieldId,
                                   uint64_t fromNs, uint64_t toNs, uint32_t last,
                                   uint64_t* times, uint64_t* versions, void* values,
                                   uint32_t capacity, KelvoHistoryInfo* pInfo);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_KELVO_H_ */
