"""Columns and tables of a dtype asked for: values converted (never their
bits reinterpreted), refused where they do not fit, text as str or bytes,
missing fields masked, and each row's version and write time."""
import math

import numpy as np
import pytest

import kelvo
from conftest import unique_name

# field: (size, kind, the values of records R0 and R1); type code = field number
VALUES = {
    3: (2, "i16", [-1, 300]),
    4: (8, "u64", [5, 2**64 - 1]),
    5: (4, "f32", [1.5, -2.0]),
    8: (8, "f64", [3.0, math.nan]),
    9: (1, "bool", [True, False]),
    10: (8, "text", ["ab", "héé"]),
    11: (3, "bytes", [b"\x01\x02\x03", b""]),
    12: (4, None, [-5, 7]),
}
TYPES = {str(f): kind for f, (_, kind, _) in VALUES.items() if kind}


@pytest.fixture(scope="module")
def values(tmp_path_factory):
    """Group "G" of records R0 and R1 holding VALUES, loaded."""
    path = tmp_path_factory.mktemp("dtypes") / "values.kelvo"
    with kelvo.Builder(unique_name(), types=TYPES) as b:
        b.field("T", 2, type=2, size=8)
        for f, (size, _, _) in VALUES.items():
            b.field("T", f, type=f, size=size)
        for i in range(2):
            r = b.create("T", group="G")
            r[2] = f"R{i}"
            for f, (_, _, values) in VALUES.items():
                r[f] = values[i]
        b.save(path)
    with kelvo.open(path, types=TYPES) as db:
        yield db.group("G")


def in_a_column(g, field, dtype):
    return g.column(field, dtype)


def in_a_table(g, field, dtype):
    return g.table([field], [dtype])[str(field)]


@pytest.mark.parametrize("read", [in_a_column, in_a_table])
@pytest.mark.parametrize("field, dtype, expected", [
    (3, "i8", [-1, 300]),
    (3, ">i4", [-1, 300]),                      # the other byte order
    (3, "f4", [-1.0, 300.0]),
    (4, "u8", [5, 2**64 - 1]),
    (4, "f8", [5.0, 2.0**64]),
    (5, np.float64, [1.5, -2.0]),
    (8, "f4", [3.0, math.nan]),
    (9, "i1", [1, 0]),
    (9, float, [1.0, 0.0]),
    (12, "i2", [-5, 7]),
    (10, "U", ["ab", "héé"]),
    (10, str, ["ab", "héé"]),
    (10, "U3", ["ab", "héé"]),
    (10, "S", [b"ab", "héé".encode()]),
    (10, bytes, [b"ab", "héé".encode()]),
    (11, "S3", [b"\x01\x02\x03", b""]),
    (3, "V2", [b"\xff\xff", b"\x2c\x01"]),      # the bytes as stored
])
def test_values_convert_to_the_dtype_asked_for(values, read, field, dtype, expected):
    got = read(values, field, dtype)
    assert got.dtype == np.dtype(dtype) or np.dtype(dtype).itemsize == 0
    if got.dtype.kind == "f":
        np.testing.assert_array_equal(got, np.array(expected, dtype=got.dtype))
    else:
        assert got.tolist() == expected


@pytest.mark.parametrize("read", [in_a_column, in_a_table])
@pytest.mark.parametrize("field, dtype, record, shown", [
    (3, "i1", "R1", "300"),
    (3, "u2", "R0", "-1"),
    (3, "?", "R0", "-1"),
    (4, "i8", "R1", str(2**64 - 1)),
    (5, "i4", "R0", "1.5"),
    (8, "i2", "R1", "nan"),
    (12, "u1", "R0", "-5"),
    (10, "U2", "R1", "a text of 3 characters"),
    (10, "S4", "R1", "a text of 5 bytes"),
])
def test_a_value_that_does_not_fit_names_its_record(values, read, field, dtype, record, shown):
    with pytest.raises(kelvo.FieldValueError) as caught:
        read(values, field, dtype)
    assert caught.value.reason == "out_of_range"
    assert f"G/{record} holds {shown} in field {field}, which " in str(caught.value)


@pytest.mark.parametrize("field, dtype, error", [
    (10, "i4", kelvo.FieldTypeError),     # text is no number
    (3, "U5", kelvo.FieldTypeError),      # numbers are no text
    (11, "U3", kelvo.FieldTypeError),
    (3, "f2", TypeError),
    (3, "c8", TypeError),
    (3, "M8[ns]", TypeError),
    (3, object, TypeError),
    (3, "(2,)i1", TypeError),
    (3, [("a", "i1"), ("b", "i1")], TypeError),
])
def test_a_dtype_that_takes_no_such_value_is_refused(values, field, dtype, error):
    with pytest.raises(error):
        values.column(field, dtype)
    with pytest.raises(error):
        values.table([field], [dtype])


def test_text_that_is_not_utf8_reads_as_a_field_reads(tmp_path):
    path = tmp_path / "bytes.kelvo"
    with kelvo.Builder(unique_name(), types={"10": "text"}) as b:
        b.field("T", 2, type=2, size=8).field("T", 10, type=10, size=8)
        for name, raw in [("a", b"\xff\xfeok"), ("b", "é".encode()), ("c", b"\xe9t\xc3")]:
            r = b.create("T", group="G")
            r[2], r[10] = name, raw
        b.save(path)
    with kelvo.open(path, types={"10": "text"}) as db:
        g = db.group("G")
        expected = [r[10] for r in g]
        assert expected[0] == "\udcff\udcfeok"
        assert g.column(10).tolist() == expected == g.table([10])["10"].tolist()
        assert g.column(10, "S").tolist() == [r.bytes(10).rstrip(b"\0") for r in g]
        with pytest.raises(kelvo.FieldValueError, match="G/a holds a text of 4 characters"):
            g.column(10, "U3")


@pytest.mark.parametrize("size, text", [(1, "A"), (2, "AB"), (4, "7"), (8, "Pump-7"), (8, "12345678")])
def test_a_class_field_of_a_number_size_reads_as_text(tmp_path, size, text):
    path = tmp_path / "classes.kelvo"
    with kelvo.Builder(unique_name()) as b:
        b.field("T", 2, type=2, size=8).field("T", 6, type=6, size=size)
        for name, value in [("a", text), ("b", "")]:
            r = b.create("T", group="G")
            r[2], r[6] = name, value.encode()  # bytes: a full field has no zero
        b.save(path)
    with kelvo.open(path) as db:
        g = db.group("G")
        assert [r.record_class for r in g] == [text, ""]
        assert g.column(6).tolist() == [text, ""]
        assert g.column(6).dtype == f"<U{size}"
        assert g.table([6])["6"].tolist() == [text, ""]


@pytest.fixture
def mixed(tmp_path):
    """Group "G": pumps P-0 and P-2 (speed: field 3, i32), valve V-1 between
    them without a field 3."""
    path = tmp_path / "mixed.kelvo"
    with kelvo.Builder(unique_name()) as b:
        b.field("Pump", 2, type=2, size=8).field("Pump", 3, type=3, size=4)
        b.field("Valve", 2, type=2, size=8).field("Valve", 4, type=4, size=2)
        for i, kind in enumerate(["Pump", "Valve", "Pump"]):
            r = b.create(kind, group="G")
            r[2] = f"{kind[0]}-{i}"
            r[3 if kind == "Pump" else 4] = 10 * i
        b.save(path)
    return path


def test_a_masked_default_marks_the_records_that_lack_a_field(mixed):
    with kelvo.open(mixed) as db:
        g = db.group("G")
        speeds = g.column(3, default=np.ma.masked)
        assert isinstance(speeds, np.ma.MaskedArray)
        assert speeds.mask.tolist() == [3 not in r for r in g] == [False, True, False]
        assert speeds.compressed().tolist() == [0, 20]
        assert g.column(3, "f8", default=np.ma.masked).filled(np.nan)[1] != 0
        assert g.column(2, default=np.ma.masked).mask.tolist() == [False] * 3
        t = g.table([3, 4], default={3: np.ma.masked, 4: 99})
        assert t.mask["3"].tolist() == [False, True, False] and not t.mask["4"].any()
        assert t.data["4"].tolist() == [99, 10, 99]
        every = g.table(default=np.ma.masked)
        assert every.dtype.names == ("2", "3", "4")


def test_a_table_gives_each_rows_version_and_write_time(mixed):
    with kelvo.open(mixed) as db:
        pump = db["P-2"]
        pump[3] = 7
        pump[3] = 8
        t = db.group("G").table([2], versions=True)
        assert t.dtype.names == ("2", "version", "write_time")
        assert t["version"].tolist() == [0, 0, 2] == [r.version for r in db.group("G")]
        assert np.isnat(t["write_time"][0])
        assert t["write_time"][2].astype("int64") == pump.write_time
        with pytest.raises(ValueError, match="version"):
            db.table({"version": 3}, versions=True, records=[pump])
    with kelvo.Builder(unique_name()) as b:
        b.field("T", 2, type=2, size=8)
        b.create("T", group="G")[2] = "x"
        t = b.table([2], versions=True)
        assert t["version"].tolist() == [0] and np.isnat(t["write_time"][0])
