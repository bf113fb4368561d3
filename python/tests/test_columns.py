"""Columns and tables: the same values as record-by-record reads, in one
call, and never a torn value while another process writes."""
import numpy as np
import pytest

import kelvo
from conftest import unique_name

A, B = b"\xaa" * 64, b"\x55" * 64


@pytest.fixture
def line(tmp_path):
    """Group "Line": pumps (speed: field 3, i32) and valves (position: field
    4, u16) interleaved, 40 records; pumps carry a 64-byte field 5 too."""
    path = tmp_path / "line.kelvo"
    with kelvo.Builder(unique_name()) as b:
        b.field("Pump", 1, type=1, size=4).field("Pump", 2, type=2, size=24)
        b.field("Pump", 3, type=3, size=4).field("Pump", 5, type=5, size=64)
        b.field("Valve", 1, type=1, size=4).field("Valve", 2, type=2, size=24)
        b.field("Valve", 4, type=4, size=2)
        for i in range(40):
            r = b.create("Pump" if i % 2 == 0 else "Valve", group="Line")
            r[1], r[2] = 1000 + i, f"R-{i}"
            if i % 2 == 0:
                r[3], r[5] = -i * 7, A
            else:
                r[4] = i
        b.save(path)
    return path


def test_a_column_holds_what_single_reads_give(line):
    with kelvo.open(line, types={"3": "i32", "4": "u16"}) as db:
        g = db.group("Line")
        speeds = g.column(3, default=-1)
        assert speeds.dtype == np.int32
        assert speeds.tolist() == [r[3] if 3 in r else -1 for r in g]
        ids = g.column(1)
        assert ids.dtype == np.uint32 and ids.tolist() == [r.id for r in g]
        names = g.column(2)
        assert names.dtype == "U24" and names.tolist() == [r.name for r in g]
        assert g.column(2, bytes).tolist() == [r.name.encode() for r in g]
        assert g.column(3, np.int32, default=0).tolist() == g.column(3, "<i4", default=0).tolist()
        assert db.column(4, default=0).dtype == np.uint16
        picked = [db["R-3"], db["R-2"].handle, db["R-3"]]
        assert db.column(1, records=picked).tolist() == [1003, 1002, 1003]
        assert db.column(1, records=np.array([0x10001], dtype=np.uint64)).tolist() == [1000]
        assert db.column(1, records=[]).size == 0


def test_a_column_without_a_default_names_the_first_record_that_lacks_the_field(line):
    with kelvo.open(line) as db:
        g = db.group("Line")
        with pytest.raises(kelvo.NotFoundError, match=r"record Line/R-1 #1001 has no field 3 \(and 19 more"):
            g.column(3)
        with pytest.raises(kelvo.FieldValueError, match="has 4 bytes") as caught:
            g.column(3, "V2", default=0)  # a default fills records without the field only
        assert caught.value.reason == "size_mismatch"
        with pytest.raises(kelvo.NotFoundError, match="no record has field 9"):
            g.column(9)
        with pytest.raises(kelvo.NotFoundError, match="there is no record 0x00630001"):
            db.column(1, records=[0x00630001])
        with pytest.raises(TypeError):
            g.column(1, object)
        with pytest.raises(TypeError):
            g.column("1")


def test_records_that_hold_a_field_differently_need_a_dtype(tmp_path):
    path = tmp_path / "mixed.kelvo"
    types = {"Pump": {"8": "f32"}}
    with kelvo.Builder(unique_name(), types=types) as b:
        for name, value in [("Pump", 1.5), ("Valve", 2), ("Pump", -4.0)]:
            b.field(name, 2, type=2, size=16).field(name, 8, type=8, size=4 if name == "Pump" else 8)
            r = b.create(name, group="G")
            r[2], r[8] = f"{name}-{value}", value
        b.save(path)
    with kelvo.open(path, types=types) as db:
        g = db.group("G")
        with pytest.raises(kelvo.FieldValueError, match="give a dtype") as caught:
            g.column(8)
        assert caught.value.reason == "kind_mismatch"
        # Each record's value as its type reads it, converted.
        assert g.column(8, "f8").tolist() == [1.5, 2.0, -4.0] == [r[8] for r in g]
        assert g.table([8], ["f8"])["8"].tolist() == [1.5, 2.0, -4.0]
        with pytest.raises(kelvo.FieldValueError, match=r"G/Pump-1.5 holds 1.5 in field 8") as caught:
            g.column(8, "i8")
        assert caught.value.reason == "out_of_range"


def test_kinds_shape_the_column_as_the_codec_reads_them(tmp_path):
    path = tmp_path / "kinds.kelvo"
    types = {"6": "bool", "7": "text", "8": "f64", "9": "bytes"}
    with kelvo.Builder(unique_name(), types=types) as b:
        b.field("T", 2, type=2, size=8).field("T", 6, type=6, size=4)
        b.field("T", 7, type=7, size=6).field("T", 8, type=8, size=8).field("T", 9, type=9, size=3)
        for name, flag, text, x, raw in [("a", b"\0\0\x02\0", b"ab\0cd\0", 0.5, b"\x01\x02\x03"),
                                         ("b", b"\0" * 4, b"xyz\0\0\0", -2.0, b"\0\0\0")]:
            r = b.create("T", group="G")
            r[2], r[6], r[7], r[8], r[9] = name, flag, text, x, raw
        b.save(path)
    with kelvo.open(path, types=types) as db:
        g = db.group("G")
        assert g.column(6).tolist() == [True, False] == [r[6] for r in g]
        assert g.column(7).tolist() == ["ab", "xyz"] == [r[7] for r in g]
        assert g.column(8).tolist() == [0.5, -2.0]
        assert g.column(9).tolist() == [b"\x01\x02\x03", b"\0\0\0"]
        assert g.column(7, "S6").tolist() == [b"ab", b"xyz"]
        assert g.column(7, "V6").tolist() == [b"ab\0cd\0", b"xyz\0\0\0"]  # the bytes as stored


def test_a_table_holds_each_records_fields(line):
    with kelvo.open(line, types={"3": "i32", "4": "u16"}) as db:
        g = db.group("Line")
        t = g.table([1, 3, 4], default=0)
        assert t.dtype.names == ("1", "3", "4")
        assert [tuple(row) for row in t.tolist()] == [
            (r.id, r[3] if 3 in r else 0, r[4] if 4 in r else 0) for r in g]
        named = g.table({"id": 1, "speed": 3}, {"speed": "<i8"}, default=7)
        assert named.dtype["speed"] == np.int64 and named["id"].tolist() == g.column(1).tolist()
        assert named["speed"][:4].tolist() == [0, 7, -14, 7]
        with pytest.raises(kelvo.FieldValueError, match="R-2 #1002 holds -14 in field 3"):
            g.table({"speed": 3}, {"speed": "<u4"}, default=7)
        by_field = g.table([3, 5], [None, "S64"], default={"3": -1, 5: b"-"})
        assert by_field["3"][:2].tolist() == [0, -1] and by_field["5"][:2].tolist() == [A, b"-"]
        with pytest.raises(kelvo.NotFoundError, match="has no field 4"):
            g.table([1, 4])
        with pytest.raises(kelvo.FieldValueError, match="has 2 bytes"):
            g.table([4], ["V4"], default=0)   # a default fills records without the field only
        with pytest.raises(ValueError, match="one dtype per field"):
            g.table([1, 3], [np.int32])
        assert db.table([1], records=[db["R-5"]]).tolist() == [(1005,)]


WRITER = """
    import select, sys, kelvo
    A, B = b"\\xaa" * 64, b"\\x55" * 64
    with kelvo.open(sys.argv[1], types={"3": "i32"}) as db:
        pumps = [r for r in db.group("Line") if 3 in r]
        for r in pumps:                      # both patterns are in the area before the reader starts
            r[5], r[3] = B, -1
        print("writing", flush=True)
        n = 0
        while n % 64 or not select.select([sys.stdin], [], [], 0)[0]:
            for r in pumps:
                r[5], r[3] = (A, 0x11111111) if n % 2 else (B, -0x22222223)
            n += 1
        print(n, flush=True)
"""


def test_columns_and_tables_read_only_whole_writes_while_another_process_writes(line, spawn):
    with kelvo.open(line, types={"3": "i32"}) as db:
        g = db.group("Line")
        pumps = [r for r in g if 3 in r]
        before = [r.version for r in pumps]
        writer = spawn(WRITER, line)
        assert writer.hear() == "writing"
        speeds, patterns = {0x11111111, -0x22222223, -1}, {A, B}
        for _ in range(1000):
            column = g.column(5, "V64", default=b"")
            assert {bytes(v) for v in column[::2]} <= patterns
            assert set(g.column(3, default=0)[::2].tolist()) <= speeds
            rows = g.table([3, 5], ["<i4", "V64"], default={3: 0, 5: b""})[::2]
            assert all(bytes(v) in patterns for v in rows["5"])
            assert set(rows["3"].tolist()) <= speeds
        writer.say("stop")
        rounds = int(writer.hear())
        writer.finish()
        assert rounds > 0
        assert all(r.version > v for r, v in zip(pumps, before))
