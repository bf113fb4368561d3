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

constexpr const char kClosed[] = "True once the database was closed.";

constexpr const char kGetItem[] = R"(__getitem__($self, key, /)
--

db[key]: the record named `key` (a str or bytes, in any letter case) or
with ID `key` (an int). Raises kelvo.NotFoundError (a KeyError) when there
is none, TypeError for a key of another type.)";

constexpr const char kFind[] = R"(find($self, key, /)
--

The record named `key` (str or bytes, any letter case) or with ID `key`
(an int), or None: db[key] without the KeyError.

    >>> db.find("p-101") or db.find(101))";

constexpr const char kContains[] = R"(__contains__($self, key, /)
--

Whether a record is named `key` or has ID `key`.)";

constexpr const char kRecord[] = R"(record($self, handle)
--

The record of `handle` ((record number << 16) | group number, as
Record.handle gives it). Raises kelvo.NotFoundError when no record has it,
TypeError for a handle that is no int.)";

constexpr const char kGroups[] = R"(groups($self)
--

Every group, once each: those the group information names, in its order,
then the others by number. Returns a list of kelvo.Group.)";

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

#define KELVO_COLUMN_ARGS                                                          \
  "field: the field's number, or its name in the schema (each record's type\n"    \
  "    holds its own field of that name; records whose type names none lack it).\n" \
  "dtype: None, so that the field's kind chooses (i32 reads as int32, text as\n"   \
  "    str 'U<size>', bool as bool, bytes as 'V<size>'); or any NumPy integer,\n"  \
  "    float32, float64, bool, str ('U', 'U<n>') or bytes ('S', 'S<n>') dtype,\n"  \
  "    to which each value is converted as its own record's kind reads it; or\n"   \
  "    'V<size>' for the bytes as stored (``.view()`` them as you like).\n"        \
  "default: a value for the records that lack the field, or numpy.ma.masked\n"     \
  "    for a masked array (numpy.ma) that marks them; None: they raise.\n"

#define KELVO_COLUMN_RAISES                                                        \
  "Raises kelvo.NotFoundError for a record without the field and no default\n"     \
  "(or a handle that names no record); kelvo.FieldValueError (a ValueError)\n"     \
  "naming the first record whose value the dtype cannot hold (1.5 for an\n"       \
  "int64, 300 for an int8, a text longer than 'U<n>'), and for records that\n"     \
  "hold the field differently without a dtype (give one); kelvo.FieldTypeError\n"  \
  "(a TypeError) for a dtype that takes no such value (text as int32);\n"          \
  "TypeError for a dtype that holds no field value (object, float16,\n"            \
  "structured); kelvo.BusyError for a record held by a stuck writer.\n"

#define KELVO_COLUMN_TEXT                                                          \
  "Field `field` of each record as a NumPy array, in one call, each value one\n"   \
  "whole write; with the GIL released.\n\n"

constexpr const char kGroupColumn[] =
    "column($self, field, dtype=None, *, default=None)\n--\n\n" KELVO_COLUMN_TEXT
    KELVO_COLUMN_ARGS "\n" KELVO_COLUMN_RAISES
    "\n    >>> speeds = db.group(\"Intake\").column(3, \"f8\", default=numpy.nan)";

constexpr const char kOwnerColumn[] =
    "column($self, field, dtype=None, *, records=None, default=None)\n--\n\n" KELVO_COLUMN_TEXT
    KELVO_COLUMN_ARGS
    "records: the records, as kelvo.Record objects or handles (any iterable, or\n"
    "    an integer array); None: every record, group by group.\n\n" KELVO_COLUMN_RAISES
    "\n    >>> db.column(1, records=[db[\"P-101\"], db[\"P-102\"]])";

#define KELVO_TABLE_ARGS                                                           \
  "fields: field numbers or names ([1, \"speed\"]), a dict of column names to\n"   \
  "    them ({\"id\": 1, \"rpm\": \"speed\"}), or None: every field of the records'\n" \
  "    types. Columns are named by the dict's keys, else by the field's name in\n"  \
  "    the schema (when every type that holds it names it alike), else by its\n"   \
  "    number (\"3\").\n"                                                           \
  "dtypes: None, a dtype per field (a list), or a dict of some fields' dtypes\n"   \
  "    by name or number; each as column() takes it (None: the field's kind).\n"   \
  "default: as column()'s, or a dict of defaults by name or number.\n"

#define KELVO_TABLE_VERSIONS                                                       \
  "versions: True adds the columns \"version\" (uint64: the row's moment; 0 in\n"  \
  "    build mode) and \"write_time\" (datetime64[ns], UTC; NaT before a first\n"  \
  "    write, and the time of the write the version counts).\n"

constexpr const char kGroupTable[] =
    "table($self, fields=None, dtypes=None, *, default=None, versions=False)\n--\n\n"
    "Several fields of each record as a structured NumPy array, each row one\n"
    "moment of its record (fields never mix two writes); with the GIL released.\n\n"
    KELVO_TABLE_ARGS KELVO_TABLE_VERSIONS "\n"
    "Raises as column() does, and ValueError for an empty list of fields, a\n"
    "list of dtypes of another length, or a field named like a versions column.\n"
    "\n    >>> t = g.table({\"id\": 1, \"speed\": 3}, versions=True)\n"
    "    >>> t[t[\"speed\"] > 1000][\"id\"]";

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
that opened the same file, read by the schema beside it. kelvo.open(path)
makes one.

A Database may be used from many threads at once. Look records up by name
or ID (db["p-101"], db[101], db.find()), by group (db.group("Intake")),
read and write their fields (r["speed"] = 1500, r.update(...)), read many
at once (column(), table(), to_pandas()) and follow changes (changes(),
wait_for_write(), kelvo.ChangeFeed). Writes raise kelvo.StaleError once
the file at the path was saved anew (is_current(), reopen(), follow=).)";

constexpr const char kDatabaseInit[] = R"(__init__($self, path, types=None, *, schema=None, follow=False)
--

Opens the saved database file at `path` (str, bytes or os.PathLike) with
its schema: the file beside it (PATH.schema.json) when there is one, unless
`types` or `schema` gives one (not both).

types: the "types" member of a schema as a dict ({"3": "i32", "Valve":
    {"3": "u16"}}), a schema file's path, or a kelvo.Types.
schema: a whole schema as a dict ({"fields": {"Pump": {"3": {"kind":
    "i32", "name": "speed"}}}}), a schema file's path, or a kelvo.Types.
    Without one, fields read by the sound guess (field 1 the u32 ID, 2 and
    6 text, other numbers signed).
follow: when a write, a column or table read, or a wait finds the file
    at the path saved anew (re-saved, replaced), open it again and go on
    there (see reopen()) instead of raising kelvo.StaleError. Writes look
    at most once a millisecond, waits as they start and once a second
    after; single reads and lookups do not look.

Raises kelvo.FileNotFoundError, PermissionError, IsADirectoryError or
NotADirectoryError (kelvo.PathError, an OSError) for a path at fault;
kelvo.Error for a file that is no database, is damaged, or whose records
cannot be shared; kelvo.TypesError for a bad schema (the one beside the
file too, named with its path); ValueError for a path with a zero byte.)";

constexpr const char kSchema[] = R"(The schema the database reads its fields by, a kelvo.Types (empty
without one; its path says which file it came from). Field by field,
with each field's number, kind, name and unit: types(), type(name).)";

constexpr const char kIsCurrent[] = R"(is_current($self)
--

Whether the path still names the file this database has open: False once
it was saved anew, replaced or removed, when a write here reaches no
reader that opens the path. Looks now, at about the cost of a stat (writes
look by themselves, at most once a millisecond).)";

constexpr const char kReopen[] = R"(reopen($self)
--

Opens the file at the path again when it is no longer the one open (see
is_current()), with the schema beside it when that is where the schema
came from, and returns True; returns False, doing nothing, while the path
still names the file open. Records, groups and feeds made before go on: in
a file with other records, each record follows its name (or its ID, for
one without a name) and each group its name, and one the new file lacks
raises kelvo.StaleError. Raises kelvo.StaleError when the path cannot be
opened.)";

constexpr const char kPath[] = "The path the database was opened from, as given.";

constexpr const char kGroupInfo[] = R"(group_info($self)
--

The group information table: a list of kelvo.GroupInfo(id, name, text,
data), in the file's order.)";

constexpr const char kRecordClasses[] = R"(record_classes($self)
--

The record classes (field 6) the file lists, as str.)";

constexpr const char kWaitForWrite[] = R"(wait_for_write($self, timeout=None)
--

Waits until any process wrote a record since the last call that returned
True (or since the open), and returns True (also once after the database
opened its path again); False after `timeout` seconds (None: no end; 0:
only looks) without one. Raises kelvo.StaleError once the file at the path
was saved anew (looked at as it starts and once a second after), unless
the database follows it. Waits with the GIL released, in steps of at most
50 ms, so that Ctrl-C and close() from another thread stop it. Raises ValueError for a negative or NaN timeout, TypeError for one that
is no number, kelvo.ClosedError once closed.)";

constexpr const char kChanges[] = R"(changes($self, timeout=0.0)
--

The records written since the last call (the first call starts the feed
and reports what is written after it), each once, waiting up to `timeout`
seconds (None: no end) for the first. Returns a list of kelvo.Record. One
caller at a time: make a kelvo.ChangeFeed per thread that follows changes.
Once the database opened its path again (follow=True, reopen()), every
record is reported, once. Raises as wait_for_write() does.

    >>> for r in db.changes(timeout=1.0):
    ...     print(r.name, r[3], r.version))";

constexpr const char kIsShared[] =
    "Whether the file's records are loaded in some process now (this one counts).";
constexpr const char kLastSaveTime[] =
    "The file's save time stamp (seconds since 1970, UTC), or None when it has none.";
constexpr const char kSavedAt[] = "The file's save time as a datetime (UTC), or None.";

constexpr const char kCopy[] = R"(copy($self, dest)
--

Saves a copy of the file this database was loaded from at `dest`, as it
was saved (live values are not the file's), read-only, with the schema
found beside the file written beside the copy first. Raises kelvo.Error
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

constexpr const char kBuilderInit[] = R"(__init__($self, name, types=None, *, schema=None)
--

A new empty database called `name` (at most 32 bytes, no zero byte).
types: how fields read and take values here, as kelvo.open() takes it.
schema: a schema, as kelvo.open() takes it, that save() also writes beside
    the file (or see schema()). Not both.

Raises kelvo.Error for a name that does not fit, kelvo.TypesError for a bad
schema.)";

constexpr const char kBuilderSchema[] = R"(schema($self, schema)
--

Gives the database `schema` (a dict of a whole schema, a schema file's
path, or a kelvo.Types; None: none): fields read and take values by it,
by name too, and save() writes it beside the file. Returns the Builder.
Raises kelvo.TypesError for a bad schema.

    >>> b.schema({"fields": {"Pump": {"3": {"kind": "i32", "name": "speed",
    ...                                      "unit": "rpm", "min": 0, "max": 3000}}}}))";

constexpr const char kBuilderName[] = "The database's name.";

constexpr const char kField[] = R"(field($self, record_type, id, type, size)
--

Defines field `id` (1 to 65535) of record type `record_type` (created by
its first field; at most 32 bytes), with type code `type` (32 bits) and
`size` bytes. Field 1 is the record's ID (4 bytes), field 2 its name, field
6 its class. Records created before keep the fields they had. Returns the
Builder, so that calls chain. Raises kelvo.Error for a number, code or size
out of range or a type that would pass 4 GiB; TypeError for one that is no
int.)";

constexpr const char kCreate[] = R"(create($self, record_type, group)
--

Creates a record of type `record_type` at the end of group `group` (made by
its first record) and returns it; its fields are zero until written.
Raises kelvo.NotFoundError for a type without fields, kelvo.Error for a
full group (65535 records), 65535 groups or a name that does not fit.)";

constexpr const char kAddGroupInfo[] = R"(group_info($self, id, name, text='', data=0)
--

Adds an entry to the group information table: `id` and `data` 32-bit
signed numbers, `name` (usually a group's) and `text` at most 32 bytes
each. Returns the Builder. Raises kelvo.Error for an id or name the table
has already, or values that do not fit.)";

constexpr const char kSave[] = R"(save($self, path)
--

Saves the database to `path` (str, bytes or os.PathLike), replacing a file
there as one step (readers see the old file or the new one). Every record
must be named (field 2) exactly once; otherwise nothing is written. The
saved file is read-only. Releases the GIL.

With a schema (schema= or schema()), writes it beside the file first
(PATH.schema.json, by rename: readers find the old one or the new one),
so that whoever opens the new file finds its schema; a save that fails
puts the old one back. Without one, a schema file beside the target stays
as it is.

Raises kelvo.Error when a record is not named once or the file could not be
written; kelvo.TypesError when the schema gives a field a kind that cannot
hold it; a kelvo.PathError (an OSError) for a path at fault; ValueError for
a path with a zero byte.)";

}  // namespace kelvo_py::doc

#endif  // KELVO_PYTHON_DOCS_H_
