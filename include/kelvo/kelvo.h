/*
 * Kelvo: an embedded record database whose records many processes share live.
 *
 * Conventions
 *
 *  1. A DBHandle is an opaque pointer to one open database. It comes from
 *     Kelvo_CreateDatabase (build mode: define types, create records, write
 *     fields, save) or Kelvo_OpenDatabase (loaded mode: the records of a saved
 *     file, in a shared record area that every process opening the same file
 *     sees). It stays valid until Kelvo_CloseDatabase or library unload.
 *     Passing a handle that was closed or never returned is outside the
 *     contract; a null handle is always refused.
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
 *     is too small, so the caller can allocate and call again.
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
 *     bytes (no other field is touched). A call that has waited a second in
 *     all for a record whose writer is alive but does not go on (stopped,
 *     say in a debugger) returns 0 and changes nothing. All processes that
 *     share a record area must see each other's process ids (one PID
 *     namespace); a killed writer's process id that a new process takes
 *     before anyone uses that record again keeps the record held until that
 *     process ends.
 *     Threads. A loaded database may be used from many threads at once:
 *     field reads and writes, lookups by name and ID, Kelvo_GetRecordName,
 *     Kelvo_GetRecordID, Kelvo_GetRecordCount, the enumerations and the
 *     group information. A build-mode database must be used by one thread
 *     at a time. Using a handle while another thread closes it is outside
 *     the contract.
 *  8. Shared sections belong to the user who runs the process: processes of
 *     one user share records; other users cannot see or change them.
 *  9. A child made by fork() without exec inherits its parent's databases;
 *     closing them there (or exiting) leaves the parent's record areas as
 *     they were. A child that goes on working with a database should open
 *     it afresh.
 */
#ifndef KELVO_KELVO_H_
#define KELVO_KELVO_H_

#include <stdint.h>

#define KELVO_EXPORT __attribute__((visibility("default")))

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
 * attach to that area and see the values written since. A file whose tables
 * are damaged is refused, except that a group table that cannot be placed
 * gives a database without groups. 0 when the file cannot be read (missing,
 * being saved), is not a database file, or is damaged. */
KELVO_EXPORT DBHandle Kelvo_OpenDatabase(const char* path);

/* Saves a build-mode database to `path`, replacing any file there at once
 * (a failed save leaves the previous file as it was). The saved file is
 * read-only. Returns 1 when the file was written and every record was named
 * exactly once (record count equals name-index count); only then does the
 * save become the process's last save (Kelvo_GetLastDBSaveTime). Returns 0
 * for a loaded-mode database, a failure to write, or a file that was written
 * but whose name count does not match; the file is complete in that case. */
KELVO_EXPORT int Kelvo_SaveDatabase(DBHandle db, const char* path);

/* Closes the database whose handle is in *pDb and sets *pDb to 0. Returns 1
 * if *pDb holds 0 afterwards: also for a variable that already held 0.
 * A value that is not an open database gives 0 and is left as it is. */
KELVO_EXPORT int Kelvo_CloseDatabase(DBHandle* pDb);

/* ---- Schema and records --------------------------------------------- */

/* Defines (or redefines) field `fieldId` (1 to 65535) of record type
 * `typeName` with an application type code and a size in bytes, creating
 * the type on first use. Fields are laid out packed in id order. Returns
 * fieldId, or 0 (loaded database, bad name, field id 0 or too large; with id
 * 0 a new type is still created). */
KELVO_EXPORT uint32_t Kelvo_CreateField(DBHandle db, const char* typeName,
                                        uint32_t fieldId, uint32_t fieldType,
                                        uint32_t fieldSize);

/* Appends a zeroed record of an existing type to group `groupName`, creating
 * the group on first use. Returns its handle, or 0 (loaded database, unknown
 * type, bad name, group full at 65535 records, or no room for a new group). */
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
 * a live writer for a second. Returns 1 or 0. */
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
 * slots. The buffer must hold 33 x the count that is reported. */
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

/* The names of the records of one loaded group, in 33-byte slots. */
KELVO_EXPORT int Kelvo_EnumRecordNameOfGroup(DBHandle db, const char* groupName,
                                             char* buffer, uint32_t bufferSize,
                                             uint32_t* pCount,
                                             uint32_t* pItemSize);

/* Empties *pMap, then maps each group information id to a new CDWordArray of
 * the handles of that group's records. The arrays belong to the caller until
 * Kelvo_EmptyRecordHandle. */
KELVO_EXPORT int Kelvo_EnumRecordHandleByGroup(DBHandle db, CMapPtrToPtr* pMap);

/* Destroys the arrays that Kelvo_EnumRecordHandleByGroup put into *pMap and
 * empties it. Returns 0 for an empty map. */
KELVO_EXPORT int Kelvo_EmptyRecordHandle(CMapPtrToPtr* pMap);

/* ---- Sharing ---------------------------------------------------------- */

/* 1 when the records of the database file at `path` are loaded in some
 * process at this moment. */
KELVO_EXPORT int Kelvo_IsSharedDatabase(const char* path);

/* bRemembered nonzero: the time stamp of this process's last successful save
 * (0 if none). Otherwise the time stamp stored in the file at `path`. */
KELVO_EXPORT uint32_t Kelvo_GetLastDBSaveTime(int bRemembered,
                                              const char* path);

/* Copies the file advertised under `dbName` to `destPath` (read-only), when
 * it is still the advertised version and its records are loaded somewhere.
 * Returns 1 without copying when `destPath` is that file already. */
KELVO_EXPORT int Kelvo_CreateDBFileFromMapping(const char* dbName,
                                               const char* destPath);

/* Advertises, for every process of this user, that the file of database
 * `dbName` (at most 49 bytes) saved at `timeStamp` lies at `path` (at most 259
 * bytes). The advertisement lasts while this library stays loaded. */
KELVO_EXPORT int Kelvo_CreateDBFileMappingInfo(const char* dbName,
                                               uint32_t timeStamp,
                                               const char* path);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_KELVO_H_ */
