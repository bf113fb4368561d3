// The docstrings of kelvo.Group, kelvo.Record, kelvo.ChangeFeed,
// kelvo.Types and the module's functions, in the form docs.h describes.
#ifndef KELVO_PYTHON_DOCS_RECORDS_H_
#define KELVO_PYTHON_DOCS_RECORDS_H_

namespace kelvo_py::doc {

// ---- Group ---------------------------------------------------------------------

constexpr const char kGroupDoc[] = R"(One group's records in order, by index from 0 (g[0], g[-1], g[1:3]), and
their fields many at a time: column(), table(), to_pandas().

    >>> g = db.group("Intake")
    >>> len(g), g[0].name, g.column(3).mean())";

constexpr const char kGroupName[] = "The group's name.";
// Group::Handle builds a handle as (record number << 16) | group number, so record 3 of group 2 is
// 0x00030002, and handle & 0xffff gives back the 2.
constexpr const char kGroupNumber[] =
    "The group's number, from 1: the low half of its records' handles.";

// CPython takes the first line as the signature when it opens with the method's own name and is
// followed by "--" and a blank line, and moves it from __doc__ to __text_signature__. Keep the
// name equal to the one passed to def() and put nothing before it, or help() shows the line as
// plain text. Index i is record number i + 1: with 5 records, g[-1] becomes index 4, record 5.
constexpr const char kGroupGetItem[] = R"(__getitem__($self, index, /)
--

g[i]: the record at index `i` (from 0; negative from the end); g[i:j:k]: a
list of them. Raises IndexError past the end, TypeError for an index that
is no int or slice.)";

constexpr const char kGroupRecords[] = R"(records($self)
--

The group's records, as a list.)";

// The binding copies the group's handles into a new array, so a caller may change the array
// without touching the group.
constexpr const char kHandles[] = R"(handles($self)
--

The records' handles as a NumPy uint32 array, for db.column(records=...).)";

// The first ")" after "one" belongs to the text, the last closes the raw string. A ")" directly
// followed by a double quote ends such a literal, so the text must not hold that pair.
constexpr const char kNames[] = R"(names($self)
--

The records' names (field 2) as a list of str (None for a record without
one).)";

constexpr const char kGroupVersion[] = R"(A number that changes whenever a record of the group is written (loaded
mode). Raises kelvo.Error in build mode.)";

// The entry is found by comparing names, not numbers, and the first match is taken.
constexpr const char kGroupInfoOf[] =
    "The group's entry of the group information table, or None.";

// ---- Record ----------------------------------------------------------------------

constexpr const char kRecordDoc[] = R"(One record of a database: its fields by number or by name, read and written
as values.

r[3] or r["speed"] (the schema's name of a field of the record's type)
reads the field as the schema says, and r["speed"] = 1500 writes it,
checked as ``kelvo set`` checks a value (its kind, the schema's min and
max); r.update({"speed": 1480, "mode": 2}) and r.set(speed=1480, mode=2)
write several as one write. r.get(3, "f32") and r.set(3, 1.5, "f32") name
a kind for one call; r.field("speed") gives its number, kind, unit and
description. len(r), iter(r) and ``3 in r`` go over the numbers of the
fields it holds. Reads raise kelvo.NotFoundError (a KeyError) for a field
it lacks; writes raise kelvo.FieldTypeError (a TypeError) or
kelvo.FieldValueError (a ValueError) and write nothing for a value that
does not fit. A loaded record's ID (field 1) and name (field 2) are the
file's keys and take no writes. Records keep their database open, and
raise kelvo.ClosedError once it is closed.)";

// FieldValueError is itself a ValueError, so `except ValueError` catches both a kind of the wrong
// size, such as "u16" on a 4-byte field, and an unknown kind; catch the narrower class to tell
// them apart.
constexpr const char kGet[] = R"(get($self, field, kind=None)
--

Field `field`'s value (a number, or a name the schema gives a field of the
record's type), read as `kind` (one of kelvo.KINDS: "i32", "f32", "text",
"bytes" ...) or, for None, as the schema says. Raises kelvo.NotFoundError
for a field the record lacks, kelvo.FieldValueError for a kind that cannot
hold the field's size, ValueError for an unknown kind.)";

// A macro and not a constant, because kSet and kUpdate join it to their own text by writing
// literals side by side, which works for literals alone. Each line but the last needs its
// backslash as the very last character, or the macro ends there. In the i16 example, 70000 lies
// beyond that kind's greatest value, 32767.
#define KELVO_WRITE_RAISES                                                           \
  "Nothing is written when a value does not fit: kelvo.FieldTypeError (a\n"          \
  "TypeError) for a value of the wrong type (text for an i32),\n"                    \
  "kelvo.FieldValueError (a ValueError) for one out of range (70000 for an i16,\n"   \
  "past the schema's min or max: the message names them) or too long;\n"            \
  "kelvo.NotFoundError for a field the record lacks; kelvo.Error for a loaded\n"     \
  "record's field 1 or 2 (its ID and name: the file's indexes keep the saved\n"     \
  "keys); kelvo.BusyError when another writer held the record for a second;\n"      \
  "kelvo.StaleError when the file at the path was saved anew since the open\n"      \
  "(unless the database follows it: kelvo.open(..., follow=True)).\n"

// Ordinary literals with written-out "\n", since a macro's name inside a raw string would stay
// plain text. The "/" after `kind` makes the three parameters positional, so a schema field named
// "field", "value" or "kind" can still be given as a keyword in **fields.
constexpr const char kSet[] =
    "set($self, field=None, value=None, kind=None, /, **fields)\n--\n\n"
    "Writes `value` (an int, float, bool, str or bytes) into field `field` (a\n"
    "number or a name), encoded as `kind` (or, for None, as the schema says);\n"
    "or, with `fields` (keywords: set(speed=1480, mode=2)), each named field as\n"
    "one write, as update() does.\n\n" KELVO_WRITE_RAISES
    "\n    >>> r.set(3, 1.5, \"f32\")\n    >>> r.set(speed=1480, mode=2)";

// `values` is positional for the same reason as set()'s parameters: update(values=3) writes a
// field named "values". If "speed" is field 3, {3: 1, "speed": 2} names one field twice and is
// refused, though the dict itself holds two keys.
constexpr const char kUpdate[] =
    "update($self, values=(), /, **fields)\n--\n\n"
    "Writes several fields of the record as one write, as dict.update takes\n"
    "them: `values` a mapping of fields (numbers or names) to values, or\n"
    "(field, value) pairs, and `fields` keywords by name. Every value is checked\n"
    "first and all go in together, or none: a reader (a snapshot, a table, a\n"
    "reader in another process) sees all of them or none, and the record's\n"
    "version moves by one. A field given twice (3 and \"speed\") is refused.\n\n"
    KELVO_WRITE_RAISES "\n    >>> r.update({\"speed\": 1480, \"mode\": 2})";

constexpr const char kRecordField[] = R"(field($self, field)
--

Field `field` (a number or a name) of the record's type as a
kelvo.FieldLayout: its number, type code, size, offset, kind, and what the
schema says of it (name, unit, description, min, max, quality; None where
it says nothing). Raises kelvo.NotFoundError for a field the type lacks.

    >>> r.field("speed").unit
    'rpm')";

constexpr const char kBytes[] = R"(bytes($self, field)
--

Field `field`'s bytes as stored.)";

constexpr const char kKeys[] = R"(keys($self)
--

The numbers of the fields the record holds, in order.)";

constexpr const char kSnapshot[] = R"(snapshot($self)
--

Every field as one moment left them (no two writes mixed), with the
record's version then: a kelvo.Snapshot(version, values), values a dict by
field number. Raises kelvo.BusyError for a record held by a stuck writer.)";

constexpr const char kHandle[] = "The record's handle: (record number << 16) | group number.";
constexpr const char kGroupNumberOf[] = "The group's number: the low half of the handle.";
// One more than the record's index in its Group: g[0] is number 1.
constexpr const char kNumber[] = "The record's number in its group, from 1.";
constexpr const char kName[] = "Field 2 as text, or None for a record without one.";
constexpr const char kId[] = "Field 1 (4 bytes) as an int, or None for a record without one.";
constexpr const char kRecordClass[] = "Field 6 as text, or None for a record without one.";
// Two adjacent literals make one string; the space before the first closing quote keeps "mode;"
// and "kelvo.Error" apart. One update() of several fields counts as one write here.
constexpr const char kVersion[] =
    "The number of writes finished since the record area was filled (loaded mode; "
    "kelvo.Error in build mode).";
constexpr const char kWriteTime[] =
    "The last write's time in ns since 1970 (UTC), 0 before one; from a coarse real-time "
    "clock: a hint, not an order (loaded mode).";
// None takes the place of write_time's 0, which would otherwise read as the first moment of 1970.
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

// The default of 0.0 looks without waiting. A full wait of timeout=1.0 takes at least 20 steps of
// 50 ms.
constexpr const char kFeedChanges[] = R"(changes($self, timeout=0.0)
--

The records written since the feed's last look, each once, waiting up to
`timeout` seconds (None: no end) for the first; with the GIL released, in
steps of at most 50 ms. Once the database opened its path again, every
record is reported, once. Raises ValueError for a negative or NaN timeout,
TypeError for one that is no number, kelvo.ClosedError once closed.)";

// The two members use different numbers as keys: in `types` "3" is a type code, in `fields` it is
// a field number. In the example type code 3 reads as i32, but Valve's own entry goes first, so
// kind("Valve", 3) is 'u16'. The keys are strings, as JSON requires, while names() gives the field
// numbers as ints.
constexpr const char kTypesDoc[] = R"(A schema: what the fields of a database's records mean. Kinds by type code
and record type ("types"), and per record type and field number a kind, a
name, a unit, a description, a range and a quality mark ("fields"); the
document kept beside a database file (PATH.schema.json) that ``kelvo``
and every face read.

    >>> t = kelvo.Types({"3": "i32", "Valve": {"3": "u16"}},
    ...                 fields={"Pump": {"3": {"name": "speed", "unit": "rpm"}}})
    >>> t.kind("Valve", 3), t.names("Pump")
    ('u16', {'speed': 3}))";

// The parameters carry the names of the schema file's top-level keys, which is what lets ** spread
// a whole document over them; renaming one would break that and the way back from to_dict().
constexpr const char kTypesInit[] = R"(__init__($self, types=None, fields=None, history=None)
--

The schema of these members, each as the schema file holds it (so
kelvo.Types(**document) takes a whole document):
types: kinds by type code ({"3": "f32"}), or under a record type's name
    ({"Valve": {"3": "u16"}}); a member may be an object {"kind", "unit",
    "description", "min", "max"}. Or the path of a schema file, then alone.
fields: per record type, per field number: a kind, or {"kind", "name",
    "unit", "description", "min", "max", "quality"}.
history: per record type, per field: the number of past values to keep.
Raises kelvo.TypesError (a ValueError) naming the place at fault (and the
file), TypeError for a member of another type.)";

constexpr const char kTypesNames[] = R"(names($self, record_type)
--

The fields the schema names in record type `record_type`: a dict of names
to field numbers.)";

constexpr const char kTypesPath[] = "The file the schema was read from, or None.";

constexpr const char kTypesKind[] = R"(kind($self, record_type, code)
--

The kind fields of type code `code` read as in records of type
`record_type`: one of kelvo.KINDS, or "auto" when the description gives
none. Raises ValueError for a code beyond 32 bits.)";

constexpr const char kTypesToDict[] = R"(to_dict($self)
--

The schema as a dict, as its file holds it ({"types": ..., "fields": ...}):
json.dump() writes a schema file of it, kelvo.Types(**d) reads it back.)";

// A module function has no $self in its signature, as there is no bound object to leave out.
constexpr const char kIsSharedPath[] = R"(is_shared(path)
--

Whether the records of the database file at `path` are loaded in some
process now.)";

// None has two meanings here: as the argument it asks for this process's last save, as the result
// it says that there is no stamp.
constexpr const char kLastSaveTimePath[] = R"(last_save_time(path=None)
--

The save time stamp (seconds since 1970, UTC) of the file at `path`, or of
this process's last save for None; None when there is none.)";

}  // namespace kelvo_py::doc

#endif  // KELVO_PYTHON_DOCS_RECORDS_H_
