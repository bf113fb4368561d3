"""Kelvo from Python: records that many processes share live.

Build a database, save it, and open the file in any number of processes;
every process that opened the same file reads and writes the same records::

    import kelvo

    with kelvo.Builder("Plant") as b:
        b.field("Pump", 1, type=1, size=4).field("Pump", 2, type=2, size=24)
        b.field("Pump", 3, type=3, size=4)
        p = b.create("Pump", group="Intake")
        p[1] = 101; p[2] = "P-101"; p[3] = 1450
        b.save("plant.kelvo")

    with kelvo.open("plant.kelvo", types={"3": "i32"}) as db:
        db["p-101"][3] = 1500                  # seen by every process at once
        speeds = db.group("Intake").column(3)  # NumPy, one call for the group

Values. A field holds bytes with an application type code. How they read
and how values are written follows the `kelvo` tool's codec: a types
description (``types=``, as ``kelvo --types FILE`` takes it) gives type
codes a kind (one of KINDS: i8 i16 i32 i64 u8 u16 u32 u64 f32 f64 bool text
bytes); without one, a field reads as ``kelvo dump --json`` shows it. A
value that does not fit its field raises FieldTypeError (a TypeError) or
FieldValueError (a ValueError); nothing is written then.

Columns. column(), table() and to_pandas() read a field (or several) of
many records at once into NumPy arrays (pandas for to_pandas, which needs
it installed): numbers as their kind's dtype, text as str. A dtype given
converts values, and refuses those it cannot hold; 'V<size>' gives the
bytes as stored.

Errors. Every error raised for a database is a kelvo.Error whose message
names the call (``open('x.kelvo') failed: ...``) and whose ``reason`` says
why for a program. A missing record, group or field raises NotFoundError (a
KeyError); a path at fault an OSError subclass (kelvo.FileNotFoundError is
also a FileNotFoundError); a record another writer held for a whole second
BusyError (a TimeoutError: try again); anything used after its database
closed ClosedError.

Lifetimes. ``with`` closes a database at its end, and so does ``close()``.
Records, groups and feeds keep their database open while they exist: one
that is garbage-collected unclosed closes when the last of them goes. Once
closed, every one of them raises ClosedError.

Threads. A loaded Database may be used from any number of threads at once,
with everything it gives (records, groups, columns, waits); a Builder, with
its records, from one thread at a time (calls from several are taken in
turn). These release the GIL while they work: open(), save(), copy(),
column() and table(), wait_for_write() and changes(); the rest are short.
``wait_for_write`` and ``changes`` wait in steps of at most 50 ms, so that
Ctrl-C and ``close()`` from another thread stop them. Each ChangeFeed (and
a database's own changes()) serves one caller at a time; make one feed per
thread that follows changes. Processes: see kelvo.h; every process that
opens the same file shares its records, and writes are seen at once.
"""

import builtins as _builtins
import errno as _errno
import os as _os
import stat as _stat
import typing as _typing

__version__ = "0.2.0"  # as kelvo.h's KELVO_VERSION_STRING (the kelvo_version test)


class Error(Exception):
    """A call on a database failed; ``call`` names it, ``reason`` says why."""

    call: str = ""
    reason: str = "refused"

    def __str__(self):
        return str(self.args[0]) if self.args else ""


class NotFoundError(Error, KeyError):
    """No such record, group, field or record type."""


class FieldTypeError(Error, TypeError):
    """A value of a type the field does not take (text for an i32)."""


class FieldValueError(Error, ValueError):
    """A value that does not fit its field (70000 for 2 bytes), or a kind
    that cannot hold it."""


class TypesError(Error, ValueError):
    """A types description that is not well formed."""


class BusyError(Error, TimeoutError):
    """A record stayed held by another writer for a second: try again."""


class ClosedError(Error):
    """The database was closed."""


class PathError(Error, OSError):
    """A path is at fault; ``errno`` and ``filename`` say how."""

    __str__ = OSError.__str__


class FileNotFoundError(PathError, _builtins.FileNotFoundError):
    """No file at the path (or a directory on its way is missing)."""


class PermissionError(PathError, _builtins.PermissionError):
    """The file, or a directory on its way, may not be read (or written)."""


class IsADirectoryError(PathError, _builtins.IsADirectoryError):
    """The path names a directory."""


class NotADirectoryError(PathError, _builtins.NotADirectoryError):
    """Something on the path's way is no directory."""


class GroupInfo(_typing.NamedTuple):
    """One entry of the group information table: its id, name (usually a
    group's), text and data."""

    id: int
    name: str
    text: str
    data: int


class FieldLayout(_typing.NamedTuple):
    """One field as its record type defines it; ``kind`` is how it reads
    (the types description's, or "auto")."""

    id: int
    code: int
    size: int
    offset: int
    kind: str


class RecordType(_typing.NamedTuple):
    """A record type: its number (1-based), name and fields in id order."""

    number: int
    name: str
    fields: _typing.Tuple[FieldLayout, ...]

    def field(self, id: int) -> _typing.Optional[FieldLayout]:
        """Field `id` of the type, or None when it has none."""
        for f in self.fields:
            if f.id == id:
                return f
        return None


class Snapshot(_typing.NamedTuple):
    """A record's fields as of one moment, and its version then (0 in build
    mode)."""

    version: int
    values: dict


def _path_fault(path: bytes, writing: bool) -> int:
    """The errno of what keeps `path` from being read (or saved over), else 0."""
    try:
        if not writing:
            if _stat.S_ISDIR(_os.stat(path).st_mode):
                return _errno.EISDIR
            with _builtins.open(path, "rb"):
                return 0
        try:
            target = _os.stat(path)
        except _builtins.FileNotFoundError:
            target = None
        if target is not None and _stat.S_ISDIR(target.st_mode):
            return _errno.EISDIR
        directory = _os.path.dirname(path) or b"."
        if not _stat.S_ISDIR(_os.stat(directory).st_mode):
            return _errno.ENOTDIR
        if not _os.access(directory, _os.W_OK | _os.X_OK) and (
                target is None or not _os.access(path, _os.W_OK)):
            return _errno.EACCES
        return 0
    except OSError as e:
        return e.errno or 0


from . import _kelvo  # noqa: E402  (the classes above are handed to it)

_kelvo._setup(
    Error=Error, NotFoundError=NotFoundError, FieldTypeError=FieldTypeError,
    FieldValueError=FieldValueError, TypesError=TypesError, BusyError=BusyError,
    ClosedError=ClosedError, PathError=PathError, FileNotFoundError=FileNotFoundError,
    PermissionError=PermissionError, IsADirectoryError=IsADirectoryError,
    NotADirectoryError=NotADirectoryError, path_fault=_path_fault, GroupInfo=GroupInfo,
    RecordType=RecordType, FieldLayout=FieldLayout, Snapshot=Snapshot)

Builder = _kelvo.Builder
Database = _kelvo.Database
Record = _kelvo.Record
Group = _kelvo.Group
ChangeFeed = _kelvo.ChangeFeed
Types = _kelvo.Types
is_shared = _kelvo.is_shared
last_save_time = _kelvo.last_save_time

KINDS = ("i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64",
         "bool", "text", "bytes")


def open(path, types=None) -> Database:  # noqa: A001  (as sqlite3.connect, lmdb.open)
    """Opens the saved database file at `path` in loaded mode: its records are
    shared with every process that opens the same file.

    path: str, bytes or os.PathLike.
    types: how fields read, as kelvo.Database takes it (a dict as ``kelvo
        --types FILE`` holds it, a path to such a file, or a kelvo.Types).

    Raises a kelvo.PathError (an OSError: kelvo.FileNotFoundError ...) for a
    path at fault, kelvo.Error for a file that is no database or is
    damaged, kelvo.TypesError for a bad description.

        >>> with kelvo.open("plant.kelvo", types={"3": "i32"}) as db:
        ...     db["p-101"][3] = 1500
    """
    return Database(path, types)


def _pandas():
    try:
        import pandas
    except ImportError as e:
        raise ImportError("to_pandas() needs pandas, which is not installed (Debian: apt install "
                          "python3-pandas, else pip install pandas); column() and table() need "
                          "NumPy only") from e
    return pandas


def _data_frame(pandas, table):
    """A DataFrame of a masked table: its masked values as pandas' missing
    values (integers and bools in pandas' nullable dtypes, floats as NaN,
    the rest as None), write times in UTC."""
    import numpy
    mask = numpy.ma.getmaskarray(table)
    columns = {}
    for name in table.dtype.names:
        values, missing = table.data[name], mask[name]
        if not values.dtype.isnative:
            values = values.astype(values.dtype.newbyteorder("="))
        kind = values.dtype.kind
        if kind == "M":
            columns[name] = pandas.Series(values).dt.tz_localize("UTC")
        elif kind == "V":
            columns[name] = pandas.Series(values.tolist(), dtype=object).where(~missing, None)
        elif not missing.any():
            columns[name] = values
        elif kind in "iu":
            columns[name] = pandas.arrays.IntegerArray(values, missing)
        elif kind == "b":
            columns[name] = pandas.arrays.BooleanArray(values, missing)
        elif kind == "f":
            columns[name] = numpy.where(missing, numpy.nan, values).astype(values.dtype)
        else:
            columns[name] = pandas.Series(values, dtype=object).where(~missing, None)
    return pandas.DataFrame(columns)


def _group_to_pandas(self, fields=None, dtypes=None):
    pandas = _pandas()  # before anything is read
    return _data_frame(pandas, self._frame(fields, dtypes))


def _owner_to_pandas(self, fields=None, dtypes=None, *, records=None):
    pandas = _pandas()
    return _data_frame(pandas, self._frame(fields, dtypes, records))


_TO_PANDAS = """A pandas DataFrame of the records' fields: one row a record, as one
moment left it, with its version and write time.

fields: None (every field of the records' types), field numbers, or a dict
    of column names to field numbers, as table() takes them. Columns are
    named by field number ("3") or by the dict's keys.
dtypes: as table() takes them; without one a field's kind chooses, and
    fields that record types hold differently get a dtype for all (int32
    and float32 read as float64).
{records}
A record without a field gets a missing value there (pandas' nullable
Int32 and boolean dtypes, NaN, or None). The columns "version" (uint64: 0
in build mode) and "write_time" (datetime64[ns, UTC], NaT before a first
write) follow the fields.

Raises ImportError without pandas (NumPy alone gives column() and table()),
and what table() raises.

    >>> df = db.group("Intake").to_pandas()
    >>> df.set_index("2")["3"].max()        # the fastest pump's speed
"""
_group_to_pandas.__doc__ = _TO_PANDAS.format(records="")
_owner_to_pandas.__doc__ = _TO_PANDAS.format(
    records="records: Records or handles (None: every record, group by group).\n")
_group_to_pandas.__name__ = _owner_to_pandas.__name__ = "to_pandas"
Group.to_pandas = _group_to_pandas
_kelvo._Owner.to_pandas = _owner_to_pandas

for _cls in (Builder, Database, Record, Group, ChangeFeed, Types):
    _cls.__module__ = __name__
del _cls

__all__ = [
    "open", "Builder", "Database", "Record", "Group", "ChangeFeed", "Types",
    "GroupInfo", "RecordType", "FieldLayout", "Snapshot", "KINDS", "is_shared",
    "last_save_time", "Error", "NotFoundError", "FieldTypeError", "FieldValueError",
    "TypesError", "BusyError", "ClosedError", "PathError",
]
