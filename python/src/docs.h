// The docstrings of kelvo._kelvo's classes and methods. Each method's opens
// with its signature and "--" (as CPython's own do), which help() and
// inspect.signature() show; the module disables pybind11's signatures.
#ifndef KELVO_PYTHON_DOCS_H_
#define KELVO_PYTHON_DOCS_H_

namespace kelvo_py::doc {

// ---- Databases: what a Builder and a Database both answer -----------------

constexpr const char kClose[] = R"(close($self, /)
--

Closes the database. Its records, groups and feeds raise kelvo.ClosedError
from then on; closing again does nothing. ``with`` closes at its end.)";

// An attribute's text carries no signature and no "--" line, since nothing is called; the same
// holds for the path, name, version and time strings further down.
constexpr const char kClosed[] = "True once the database was closed.";

// CPython takes the signature from the text when it opens with the method's own name and "(", and
// the closing ")" is followed by a newline, "--" and an empty line. Break that form and
// inspect.signature() finds nothing, while help() shows the raw line as prose. "$self" marks the
// bound argument, which is dropped from the shown signature of a bound method; "/" makes the
// arguments before it positional-only.
constexpr const char kGetItem[] = R"(__getitem__($self, key, /)
--

db[key]: the record named `key` (a str or bytes, in any letter case) or
with ID `key` (an int). Raises kelvo.NotFoundError (a KeyError) when there
is none, TypeError for a key of another type.)";

// The example works because a miss returns None, which is falsy, so `or` goes on to the lookup by
// ID. In the raw string the first ")" of the last line belongs to the example and the second ends
// the literal; take care to keep both when editing such an ending.
constexpr const char kFind[] = R"(find($self, key, /)
--

The record named `key` (str or bytes, any letter case) or with ID `key`
(an int), or None: db[key] without the KeyError.

    >>> db.find("p-101") or db.find(101))";

// `in` tests a name or an ID, while iterating the database gives records. Unlike with a dict, what
// a loop yields is therefore not the key that was tested.
constexpr const char kContains[] = R"(__contains__($self, key, /)
--

Whether a record is named `key` or has ID `key`.)";

// An int means something else here than in db[key]: db[101] looks for ID 101, while record(101)
// splits 101 into record number 0 and group number 101, and since record numbers start at 1 that
// names no record. Record 2 of group 3 has handle (2 << 16) | 3 = 131075.
constexpr const char kRecord[] = R"(record($self, handle)
--

The record of `handle` ((record number << 16) | group number, as
Record.handle gives it). Raises kelvo.NotFoundError when no record has it,
TypeError for a handle that is no int.)";

constexpr const char kGroups[] = R"(groups($self)
--

Every group, once each: those the group information names, in its order,
then the others by number. Returns a list of kelvo.Group.)";

// Group names must match exactly, in contrast to record names, which are found in any letter case:
// "intake" does not find the group "Intake".
constexpr const char kGroup[] = R"(group($self, key)
--

The group named `key` (a str, exactly) or numbered `key` (an int, from
1). Raises kelvo.NotFoundError when there is none.

    >>> db.group("Intake").column(3))";

constexpr const char kTypes[] = R"(types($self)
--

The record types, in the order of their definition: a list of
kelvo.RecordType, each with its fields and how they read.)";

constexpr const char kType[] = R"(type($self, key)
--

The record type named `key` (a str, exactly) or numbered `key` (an int,
from 1), as a kelvo.RecordType. Raises kelvo.NotFoundError when there is
none.)";

// This gives an iterator, to be walked once; Group.records() gives a list, which can be indexed
// and walked again.
constexpr const char kRecords[] = R"(records($self)
--

An iterator over every record, group by group, in order (iter(db) does the
same).)";

constexpr const char kIter[] = R"(__iter__($self, /)
--

Every record, group by group.)";

constexpr const char kLen[] = R"(__len__($self, /)
--

The number of records.)";

// Shared by both column() docstrings through the joining of adjacent string literals, so an edit
// here changes both. It ends in a single newline, which lets a caller add another argument
// directly below or a "\n" for an empty line. A backslash must stay the last character of each
// continued line, or the macro ends early.
#define KELVO_COLUMN_ARGS                                                          \
  "field: the field's number.\n"                                                   \
  "dtype: None, so that the field's kind chooses (i32 reads as int32, text as\n"   \
  "    str 'U<size>', bool as bool, bytes as 'V<size>'); or any NumPy integer,\n"  \
  "    float32, float64, bool, str ('U', 'U<n>') or bytes ('S', 'S<n>') dtype,\n"  \
  "    to which each value is converted as its own record's kind reads it; or\n"   \
  "    'V<size>' for the bytes as stored (``.view()`` them as you like).\n"        \
  "default: a value for the records that lack the field, or numpy.ma.masked\n"     \
  "    for a masked array (numpy.ma) that marks them; None: they raise.\n"

// The examples follow from the ranges: an int8 holds -128 to 127, so 300 cannot fit, and an int64
// has no place for the half in 1.5. The text starts without an empty line of its own, so whatever
// stands before it in a docstring must supply one.
#define KELVO_COLUMN_RAISES                                                        \
  "Raises kelvo.NotFoundError for a record without the field and no default\n"     \
  "(or a handle that names no record); kelvo.FieldValueError (a ValueError)\n"     \
  "naming the first record whose value the dtype cannot hold (1.5 for an\n"       \
  "int64, 300 for an int8, a text longer than 'U<n>'), and for records that\n"     \
  "hold the field differently without a dtype (give one); kelvo.FieldTypeError\n"  \
  "(a TypeError) for a dtype that takes no such value (text as int32);\n"          \
  "TypeError for a dtype that holds no field value (object, float16,\n"            \
  "structured); kelvo.BusyError for a record held by a stuck writer.\n"

// Ends in two newlines, so the argument list that follows starts a new paragraph. "One whole
// write" is promised for each value alone; fields that must belong together are a matter for
// table().
#define KELVO_COLUMN_TEXT                                                          \
  "Field `field` of each record as a NumPy array, in one call, each value one\n"   \
  "whole write; with the GIL released.\n\n"

// Built from escaped literals, not one raw string, so that the macros can be spliced in; the
// "\n--\n\n" has to be spelled out for the signature to be found. The example asks for "f8"
// because NaN needs a floating dtype: an integer field's own kind could not hold that default.
// NumPy's "f8" counts bytes (64 bits), while kelvo's "f32" counts bits.
constexpr const char kGroupColumn[] =
    "column($self, field, dtype=None, *, default=None)\n--\n\n" KELVO_COLUMN_TEXT
    KELVO_COLUMN_ARGS "\n" KELVO_COLUMN_RAISES
    "\n    >>> speeds = db.group(\"Intake\").column(3, \"f8\", default=numpy.nan)";

// Differs from the group's version by `records`, whose text sits directly after the shared
// arguments and brings the empty line before the errors itself. Over a whole database, records of
// several types may hold one field differently: with i32 in one type and u16 in another, leaving
// out the dtype raises, while "i8" (int64) can hold the values of both.
constexpr const char kOwnerColumn[] =
    "column($self, field, dtype=None, *, records=None, default=None)\n--\n\n" KELVO_COLUMN_TEXT
    KELVO_COLUMN_ARGS
    "records: the records, as kelvo.Record objects or handles (any iterable, or\n"
    "    an integer array); None: every record, group by group.\n\n" KELVO_COLUMN_RAISES
    "\n    >>> db.column(1, records=[db[\"P-101\"], db[\"P-102\"]])";

// Shared by both table() docstrings. It stops before `versions` so that the database's docstring
// can put `records` in between. With fields=[1, 3] the columns are "1" and "3", as strings; with
// the dict they are "id" and "speed", and dtypes or defaults given as a dict may use either the
// name or the number.
#define KELVO_TABLE_ARGS                                                           \
  "fields: field numbers ([1, 3]), a dict of column names to field numbers\n"      \
  "    ({\"id\": 1, \"speed\": 3}), or None: every field of the records' types.\n" \
  "    Columns are named by the number (\"3\") or by the dict's keys.\n"            \
  "dtypes: None, a dtype per field (a list), or a dict of some fields' dtypes\n"   \
  "    by name or number; each as column() takes it (None: the field's kind).\n"   \
  "default: as column()'s, or a dict of defaults by name or number.\n"

// Kept apart from the other arguments so that it comes last in both docstrings. Zero and NaT stand
// for "no moment known", so code that computes with these columns has to expect them.
#define KELVO_TABLE_VERSIONS                                                       \
  "versions: True adds the columns \"version\" (uint64: the row's moment; 0 in\n"  \
  "    build mode) and \"write_time\" (datetime64[ns], UTC; NaT before a first\n"  \
  "    write, and the time of the write the version counts).\n"

// In the example the dict gives the columns "id" and "speed", and versions=True adds "version" and
// "write_time". The comparison makes one bool per row, the outer index keeps the rows above 1000,
// and ["id"] takes their IDs; as each row is one moment, an ID is never paired with a speed from
// another write.
constexpr const char kGroupTable[] =
    "table($self, fields=None, dtypes=None, *, default=None, versions=False)\n--\n\n"
    "Several fields of each record as a structured NumPy array, each row one\n"
    "moment of its record (fields never mix two writes); with the GIL released.\n\n"
    KELVO_TABLE_ARGS KELVO_TABLE_VERSIONS "\n"
    "Raises as column() does, and ValueError for an empty list of fields, a\n"
    "list of dtypes of another length, or a field named like a versions column.\n"
    "\n    >>> t = g.table({\"id\": 1, \"speed\": 3}, versions=True)\n"
    "    >>> t[t[\"speed\"] > 1000][\"id\"]";

// The `records` text goes between the two shared macros to follow the arguments' order closely.
// Changes to the wording that is written out here need the same change in the group's docstring,
// since that part is not shared.
constexpr const char kOwnerTable[] =
    "table($self, fields=None, dtypes=None, *, records=None, default=None, versions=False)\n--\n\n"
    "Several fields of each record as a structured NumPy array, each row one\n"
    "moment of its record (fields never mix two writes); with the GIL released.\n\n"
    KELVO_TABLE_ARGS
    "records: as column() takes them; None: every record, group by group.\n"
    KELVO_TABLE_VERSIONS "\n"
    "Raises as column() does, and ValueError for an empty list of fields, a\n"
    "list of dtypes of another length, or a field named like a versions column.";

// ---- Database ----------------------------------------------------------------

constexpr const char kDatabase[] = R"(A loaded database: a saved file's records, shared live with every process
that opened the same file. kelvo.open(path, types) makes one.

A Database may be used from many threads at once. Look records up by name
or ID (db["p-101"], db[101], db.find()), by group (db.group("Intake")),
read and write their fields (r[3] = 1500), read many at once (column(),
table(), to_pandas()) and follow changes (changes(), wait_for_write(),
kelvo.ChangeFeed).)";

constexpr const char kDatabaseInit[] = R"(__init__($self, path, types=None)
--

Opens the saved database file at `path` (str, bytes or os.PathLike).
`types` says how fields read: a dict as ``kelvo --types FILE`` holds it
({"3": "i32", "Valve": {"3": "u16"}}), a path to such a file, or a
kelvo.Types; None: fields without a kind read as ``kelvo dump --json``
shows them.

Raises kelvo.FileNotFoundError, PermissionError, IsADirectoryError or
NotADirectoryError (kelvo.PathError, an OSError) for a path at fault;
kelvo.Error for a file that is no database, is damaged, or whose records
cannot be shared; kelvo.TypesError for a bad description; ValueError for a
path with a zero byte.)";

constexpr const char kPath[] = "The path the database was opened from, as given.";

constexpr const char kGroupInfo[] = R"(group_info($self)
--

The group information table: a list of kelvo.GroupInfo(id, name, text,
data), in the file's order.)";

constexpr const char kRecordClasses[] = R"(record_classes($self)
--

The record classes (field 6) the file lists, as str.)";

// A call that returns False does not move the starting point, so a write that falls between two
// calls is still reported by the next one. The default None blocks without end, while changes()
// defaults to 0.0 and returns at once. The 50 ms step bounds how long Ctrl-C or close() may go
// unnoticed.
constexpr const char kWaitForWrite[] = R"(wait_for_write($self, timeout=None)
--

Waits until any process wrote a record since the last call that returned
True (or since the open), and returns True; False after `timeout` seconds
(None: no end; 0: only looks) without one. Waits with the GIL released, in
steps of at most 50 ms, so that Ctrl-C and close() from another thread stop
it. Raises ValueError for a negative or NaN timeout, TypeError for one that
is no number, kelvo.ClosedError once closed.)";

// The database keeps one feed for this method, and each call moves it on. Two threads sharing it
// would split the records between them, each missing what the other got; hence the advice to make
// a feed per thread. Writes made before the first call are not reported, so call it once before
// the work to be followed begins.
constexpr const char kChanges[] = R"(changes($self, timeout=0.0)
--

The records written since the last call (the first call starts the feed
and reports what is written after it), each once, waiting up to `timeout`
seconds (None: no end) for the first. Returns a list of kelvo.Record. One
caller at a time: make a kelvo.ChangeFeed per thread that follows changes.
Raises as wait_for_write() does.

    >>> for r in db.changes(timeout=1.0):
    ...     print(r.name, r[3], r.version))";

// An attribute of an open database, which counts itself among the users. The module function
// is_shared(path) answers the same question without opening the file.
constexpr const char kIsShared[] =
    "Whether the file's records are loaded in some process now (this one counts).";
constexpr const char kLastSaveTime[] =
    "The file's save time stamp (seconds since 1970, UTC), or None when it has none.";
constexpr const char kSavedAt[] = "The file's save time as a datetime (UTC), or None.";

// The copy holds the values of the last save: if a field was saved as 1000 and later set to 1500
// in the live records, the copy still has 1000.
constexpr const char kCopy[] = R"(copy($self, dest)
--

Saves a copy of the file this database was loaded from at `dest`, as it
was saved (live values are not the file's), read-only. Raises kelvo.Error
when the file has been saved anew since it was loaded (it is no longer this
database's), a kelvo.PathError (an OSError) for a destination at fault.)";

// ---- Builder -------------------------------------------------------------------

constexpr const char kBuilder[] = R"(A database in build mode: define record types and their fields, create
records in groups, write their fields, and save it all into one file.

Used from one thread at a time (calls from several are taken in turn).

    >>> with kelvo.Builder("Plant") as b:
    ...     b.field("Pump", 1, type=1, size=4).field("Pump", 2, type=2, size=24)
    ...     p = b.create("Pump", group="Intake")
    ...     p[1], p[2] = 101, "P-101"
    ...     b.save("plant.kelvo"))";

constexpr const char kBuilderInit[] = R"(__init__($self, name, types=None)
--

A new empty database called `name` (at most 32 bytes, no zero byte).
`types` says how fields read and take values, as kelvo.open() takes it.
Raises kelvo.Error for a name that does not fit, kelvo.TypesError for a bad
description.)";

constexpr const char kBuilderName[] = "The database's name.";

// Define a type's fields before creating its records: a field added later is absent from the
// earlier ones, and reading it there raises kelvo.NotFoundError. The chaining in the Builder
// example relies on the returned Builder.
constexpr const char kField[] = R"(field($self, record_type, id, type, size)
--

Defines field `id` (1 to 65535) of record type `record_type` (created by
its first field; at most 32 bytes), with type code `type` (32 bits) and
`size` bytes. Field 1 is the record's ID (4 bytes), field 2 its name, field
6 its class. Records created before keep the fields they had. Returns the
Builder, so that calls chain. Raises kelvo.Error for a number, code or size
out of range or a type that would pass 4 GiB; TypeError for one that is no
int.)";

// The limits come from the handle: its halves have 16 bits each and numbering starts at 1, which
// leaves 1 to 65535 for records and for groups.
constexpr const char kCreate[] = R"(create($self, record_type, group)
--

Creates a record of type `record_type` at the end of group `group` (made by
its first record) and returns it; its fields are zero until written.
Raises kelvo.NotFoundError for a type without fields, kelvo.Error for a
full group (65535 records), 65535 groups or a name that does not fit.)";

// The Python name is group_info, as on a Database, but here the method adds an entry, while there
// it takes no arguments and returns the table.
constexpr const char kAddGroupInfo[] = R"(group_info($self, id, name, text='', data=0)
--

Adds an entry to the group information table: `id` and `data` 32-bit
signed numbers, `name` (usually a group's) and `text` at most 32 bytes
each. Returns the Builder. Raises kelvo.Error for an id or name the table
has already, or values that do not fit.)";

// A new record's fields are zero, so each record needs its field 2 both defined and written before
// this call. As the file is replaced in one step, a refused save leaves an existing file at `path`
// as it was.
constexpr const char kSave[] = R"(save($self, path)
--

Saves the database to `path` (str, bytes or os.PathLike), replacing a file
there as one step (readers see the old file or the new one). Every record
must be named (field 2) exactly once; otherwise nothing is written. The
saved file is read-only. Releases the GIL.

Raises kelvo.Error when a record is not named once or the file could not be
written; a kelvo.PathError (an OSError) for a path at fault; ValueError for
a path with a zero byte.)";

// ---- Group ---------------------------------------------------------------------

constexpr const char kGroupDoc[] = R"(One group's records in order, by index from 0 (g[0], g[-1], g[1:3]), and
their fields many at a time: column(), table(), to_pandas().

    >>> g = db.group("Intake")
    >>> len(g), g[0].name, g.column(3).mean())";

constexpr const char kGroupName[] = "The group's name.";
constexpr const char kGroupNumber[] =
    "The group's number, from 1: the low half of its records' handles.";

// g[1:3] gives the records at indexes 1 and 2 as a plain list, which has no column() or table();
// pass it as `records` to the database's methods instead.
constexpr const char kGroupGetItem[] = R"(__getitem__($self, index, /)
--

g[i]: the record at index `i` (from 0; negative from the end); g[i:j:k]: a
list of them. Raises IndexError past the end, TypeError for an index that
is no int or slice.)";

constexpr const char kGroupRecords[] = R"(records($self)
--

The group's records, as a list.)";

// uint32 fits exactly: the largest handle, record 65535 of group 65535, is 4294967295. Passing
// these back as `records` reads chosen rows without making a Record object for each.
constexpr const char kHandles[] = R"(handles($self)
--

The records' handles as a NumPy uint32 array, for db.column(records=...).)";

// Unnamed records keep their place as None, so the list lines up with records() and handles()
// index by index.
constexpr const char kNames[] = R"(names($self)
--

The records' names (field 2) as a list of str (None for a record without
one).)";

// Compare it for equality with an earlier reading to see whether anything in the group was
// written; the text promises a change, not a count of writes.
constexpr const char kGroupVersion[] = R"(A number that changes whenever a record of the group is written (loaded
mode). Raises kelvo.Error in build mode.)";

constexpr const char kGroupInfoOf[] =
    "The group's entry of the group information table, or None.";

// ---- Record ----------------------------------------------------------------------

constexpr const char kRecordDoc[] = R"(One record of a database: its fields by number, read and written as values.

r[3] reads field 3 as the types description says (kelvo.Types) and r[3] =
1500 writes it, checked as ``kelvo set`` checks a value; r.get(3, "f32")
and r.set(3, 1.5, "f32") name a kind for one call. len(r), iter(r) and
``3 in r`` go over the fields it holds. Reads raise kelvo.NotFoundError
(a KeyError) for a field it lacks; writes raise kelvo.FieldTypeError (a
TypeError) or kelvo.FieldValueError (a ValueError) and write nothing for a
value that does not fit. Records keep their database open, and raise
kelvo.ClosedError once it is closed.)";

// `kind` changes how the stored bytes are read for this call alone and converts nothing: an i32
// field read as "f32" gives the float with the same four bytes, not the same number.
constexpr const char kGet[] = R"(get($self, field, kind=None)
--

Field `field`'s value, read as `kind` (one of kelvo.KINDS: "i32", "f32",
"text", "bytes" ...) or, for None, as the types description says. Raises
kelvo.NotFoundError for a field the record lacks, kelvo.FieldValueError for
a kind that cannot hold the field's size, ValueError for an unknown kind.)";

// An i16 ends at 32767, which is why 70000 is refused. Since a value is checked before it is
// stored, a failed call leaves the old value in place.
constexpr const char kSet[] = R"(set($self, field, value, kind=None)
--

Writes `value` (an int, float, bool, str or bytes) into field `field`,
encoded as `kind` (or, for None, as the types description says). Nothing is
written when it does not fit: kelvo.FieldTypeError for a value of the wrong
type (text for an i32), kelvo.FieldValueError for one out of range (70000
for an i16) or too long. Raises kelvo.BusyError when another writer held
the record for a second.

    >>> r.set(3, 1.5, "f32"))";

constexpr const char kBytes[] = R"(bytes($self, field)
--

Field `field`'s bytes as stored.)";

// With keys() and r[field] present, Python's dict(r) works, but it reads the fields one after
// another and may mix two writes; snapshot() avoids that.
constexpr const char kKeys[] = R"(keys($self)
--

The numbers of the fields the record holds, in order.)";

constexpr const char kSnapshot[] = R"(snapshot($self)
--

Every field as one moment left them (no two writes mixed), with the
record's version then: a kelvo.Snapshot(version, values), values a dict by
field number. Raises kelvo.BusyError for a record held by a stuck writer.)";

// For handle 131075 the high half gives record number 2 (131075 >> 16) and the low half group
// number 3 (131075 & 65535).
constexpr const char kHandle[] = "The record's handle: (record number << 16) | group number.";
constexpr const char kGroupNumberOf[] = "The group's number: the low half of the handle.";
// Counts from 1, whereas g[i] counts from 0, so a record number must not be used as an index.
constexpr const char kNumber[] = "The record's number in its group, from 1.";
constexpr const char kName[] = "Field 2 as text, or None for a record without one.";
constexpr const char kId[] = "Field 1 (4 bytes) as an int, or None for a record without one.";
constexpr const char kRecordClass[] = "Field 6 as text, or None for a record without one.";
constexpr const char kVersion[] =
    "The number of writes finished since the record area was filled (loaded mode; "
    "kelvo.Error in build mode).";
// Two writes close together may carry the same time on a coarse clock; compare `version` to tell
// whether a record changed.
constexpr const char kWriteTime[] =
    "The last write's time in ns since 1970 (UTC), 0 before one; from a coarse real-time "
    "clock: a hint, not an order (loaded mode).";
// A Python datetime stops at microseconds, so the last three digits of the ns value are lost; use
// write_time where they matter.
constexpr const char kWrittenAt[] = "write_time as a datetime (UTC), None before a first write.";
constexpr const char kRecordType[] = "The record's type with its fields, a kelvo.RecordType.";
constexpr const char kRecordGroup[] = "The record's group, a kelvo.Group.";

// ---- Changes, types, module functions ---------------------------------------------

constexpr const char kChangeFeed[] = R"(The records of a loaded database written since the feed's last look, each
once. It starts when it is made; make one per thread that follows changes.

    >>> feed = kelvo.ChangeFeed(db)
    >>> while True:
    ...     for r in feed.changes(timeout=1.0):
    ...         print(r.name, r[3]))";

constexpr const char kChangeFeedInit[] = R"(__init__($self, db)
--

A feed of the changes of kelvo.Database `db`, from now on. Raises
kelvo.Error for a Builder (build mode has no changes), kelvo.ClosedError
for a closed database.)";

// Here the starting point belongs to the feed object, so several feeds on one database each report
// the same write to their own caller. With the default timeout of 0.0 the call only looks, and a
// loop around it would spin without a pause.
constexpr const char kFeedChanges[] = R"(changes($self, timeout=0.0)
--

The records written since the feed's last look, each once, waiting up to
`timeout` seconds (None: no end) for the first; with the GIL released, in
steps of at most 50 ms. Raises ValueError for a negative or NaN timeout,
TypeError for one that is no number, kelvo.ClosedError once closed.)";

// Keys are type codes written as strings, as JSON needs. In the example code 3 reads as u16 in
// "Valve" records and as i32 in those of other types.
constexpr const char kTypesDoc[] = R"(How fields read and take values, by type code and record type: the
description ``kelvo --types FILE`` takes, from a dict or a file.

    >>> t = kelvo.Types({"3": "i32", "Valve": {"3": "u16"}})
    >>> t.kind("Valve", 3)
    'u16')";

// The two forms differ by one level: a dict is the description itself, while a file wraps it in
// {"types": ...}. to_dict() returns the unwrapped form, which fits back in here.
constexpr const char kTypesInit[] = R"(__init__($self, description)
--

`description`: a dict ({"3": "f32"}, keys type codes, or record type names
holding such dicts) or the path of a JSON file holding {"types": ...}.
Raises kelvo.TypesError (a ValueError) naming the place at fault, TypeError
for a description of another type.)";

// `code` is the type code given to Builder.field() as `type`, not the field's number; the two may
// differ, as field 2 may have code 7.
constexpr const char kTypesKind[] = R"(kind($self, record_type, code)
--

The kind fields of type code `code` read as in records of type
`record_type`: one of kelvo.KINDS, or "auto" when the description gives
none. Raises ValueError for a code beyond 32 bits.)";

constexpr const char kTypesToDict[] = R"(to_dict($self)
--

The description as a dict, as a types file holds it under "types".)";

// A module function, so its signature has no "$self"; adding one would hide the first real
// argument.
constexpr const char kIsSharedPath[] = R"(is_shared(path)
--

Whether the records of the database file at `path` are loaded in some
process now.)";

constexpr const char kLastSaveTimePath[] = R"(last_save_time(path=None)
--

The save time stamp (seconds since 1970, UTC) of the file at `path`, or of
this process's last save for None; None when there is none.)";

}  // namespace kelvo_py::doc

#endif  // KELVO_PYTHON_DOCS_H_
