"""Field values: each kind read and written, refusals that leave the field as
it was, explicit kinds, and the forms a types description takes."""
import json
import math
import struct

import numpy as np
import pytest

import kelvo
from conftest import unique_name

# field: (size, kind); each field's type code is its number.
PROBE = {10: (1, "i8"), 11: (2, "i16"), 12: (4, "i32"), 13: (8, "i64"), 14: (1, "u8"),
         15: (2, "u16"), 16: (4, "u32"), 17: (8, "u64"), 18: (4, "f32"), 19: (8, "f64"),
         20: (1, "bool"), 21: (4, "bool"), 22: (8, "text"), 23: (6, "bytes"),
         24: (4, None), 25: (12, None)}
TYPES = {str(f): kind for f, (size, kind) in PROBE.items() if kind}


def define(b):
    b.field("Probe", 2, type=2, size=16)
    for f, (size, kind) in PROBE.items():
        b.field("Probe", f, type=f, size=size)


@pytest.fixture(params=["build", "loaded"])
def probe(request, tmp_path):
    """Record "P" of type Probe, in build mode or in a loaded database."""
    b = kelvo.Builder(unique_name(), types=TYPES)
    define(b)
    r = b.create("Probe", group="G")
    r[2] = "P"
    if request.param == "build":
        yield r
        b.close()
        return
    b.save(tmp_path / "probe.kelvo")
    b.close()
    with kelvo.open(tmp_path / "probe.kelvo", types=TYPES) as db:
        yield db["P"]


@pytest.mark.parametrize("field, value, read, stored", [
    (10, -128, -128, b"\x80"),
    (11, -2, -2, b"\xfe\xff"),
    (12, 2**31 - 1, 2**31 - 1, b"\xff\xff\xff\x7f"),
    (13, -2**63, -2**63, b"\0" * 7 + b"\x80"),
    (14, 255, 255, b"\xff"),
    (15, 65535, 65535, b"\xff\xff"),
    (16, 2**32 - 1, 2**32 - 1, b"\xff" * 4),
    (17, 2**64 - 1, 2**64 - 1, b"\xff" * 8),
    (18, 0.1, struct.unpack("<f", struct.pack("<f", 0.1))[0], struct.pack("<f", 0.1)),
    (18, 7, 7.0, struct.pack("<f", 7)),
    (19, -1e300, -1e300, struct.pack("<d", -1e300)),
    (19, math.inf, math.inf, struct.pack("<d", math.inf)),
    (20, True, True, b"\x01"),
    (21, 1, True, b"\x01\0\0\0"),
    (21, False, False, b"\0" * 4),
    (22, "abc", "abc", b"abc" + b"\0" * 5),
    (22, "héé", "héé", "héé".encode() + b"\0" * 3),
    (23, b"\x01\x02", b"\x01\x02\0\0\0\0", b"\x01\x02\0\0\0\0"),
    (23, bytearray(b"\xff" * 6), b"\xff" * 6, b"\xff" * 6),
    (24, 7, 7, b"\x07\0\0\0"),
    (24, -1, -1, b"\xff" * 4),        # without a kind a set top bit reads negative
    (24, 2**32 - 1, -1, b"\xff" * 4),
    (25, "hello", "hello", b"hello" + b"\0" * 7),
    (12, np.int32(-5), -5, b"\xfb\xff\xff\xff"),
    (18, np.float32(0.25), 0.25, struct.pack("<f", 0.25)),
    (12, b"\x01", 1, b"\x01\0\0\0"),   # bytes go into any field they fit
])
def test_each_kind_reads_back_what_was_written(probe, field, value, read, stored):
    probe[field] = value
    got = probe[field]
    assert got == read and type(got) is type(read)
    assert probe.bytes(field) == stored


@pytest.mark.parametrize("field, value, error, reason", [
    (11, 70000, kelvo.FieldValueError, "out_of_range"),
    (14, -1, kelvo.FieldValueError, "out_of_range"),
    (17, 2**64, kelvo.FieldValueError, "out_of_range"),
    (13, -2**63 - 1, kelvo.FieldValueError, "out_of_range"),
    (18, 1e39, kelvo.FieldValueError, "out_of_range"),
    (20, 2, kelvo.FieldValueError, "out_of_range"),
    (22, "8 chars!", kelvo.FieldValueError, "out_of_range"),   # no room for the zero
    (22, "a\0b", kelvo.FieldValueError, "out_of_range"),
    (23, b"7 bytes", kelvo.FieldValueError, "out_of_range"),
    (12, 1.5, kelvo.FieldTypeError, "wrong_type"),
    (12, "12", kelvo.FieldTypeError, "wrong_type"),
    (19, "x", kelvo.FieldTypeError, "wrong_type"),
    (23, 1, kelvo.FieldTypeError, "wrong_type"),
    (12, None, kelvo.FieldTypeError, "wrong_type"),
    (12, [1], kelvo.FieldTypeError, "wrong_type"),
    (24, 1.5, kelvo.FieldTypeError, "wrong_type"),
    (25, 3, kelvo.FieldTypeError, "wrong_type"),                # 12 bytes hold no number
])
def test_a_refused_value_changes_nothing_and_says_why(probe, field, value, error, reason):
    before = probe.bytes(field)
    with pytest.raises(error) as caught:
        probe[field] = value
    assert caught.value.reason == reason
    assert str(caught.value).startswith(f"G/P[{field}] = ")
    assert probe.bytes(field) == before
    base = TypeError if error is kelvo.FieldTypeError else ValueError
    assert isinstance(caught.value, base) and isinstance(caught.value, kelvo.Error)


def test_an_explicit_kind_reads_and_writes_other_than_the_description(probe):
    probe[12] = -1
    assert probe.get(12, "u32") == 2**32 - 1
    assert probe.get(12, "bytes") == b"\xff" * 4
    probe.set(16, 1.25, "f32")
    assert probe.get(16, "f32") == 1.25 and probe[16] == 0x3FA00000
    probe.set(22, 5, "u64")
    assert probe.get(22, "u64") == 5
    with pytest.raises(kelvo.FieldValueError) as caught:
        probe.get(11, "i32")
    assert caught.value.reason == "kind_mismatch"
    with pytest.raises(ValueError, match="unknown kind"):
        probe.get(12, "f16")
    with pytest.raises(TypeError, match="KINDS"):
        probe.set(12, 1, 32)


def test_text_that_is_not_utf8_survives_a_round_trip(probe):
    probe[22] = b"\xff\xfeok"
    text = probe[22]
    assert text == "\udcff\udcfeok"
    probe[22] = ""
    probe[22] = text
    assert probe.bytes(22) == b"\xff\xfeok\0\0\0\0"


@pytest.mark.parametrize("field", [0, 1, 3, 65536, -1])
def test_a_field_the_record_lacks_is_a_key_error(probe, field):
    with pytest.raises(kelvo.NotFoundError):
        probe[field]
    with pytest.raises(kelvo.NotFoundError):
        probe[field] = 1
    assert field not in probe
    with pytest.raises(TypeError):
        probe["2"]
    with pytest.raises(TypeError):
        del probe[2]


def test_a_record_is_a_mapping_of_its_fields(probe):
    probe[12], probe[22] = 5, "x"
    assert list(probe) == probe.keys() == [2] + list(PROBE)
    assert len(probe) == len(PROBE) + 1 and 12 in probe
    snap = probe.snapshot()
    assert snap.values[12] == 5 and snap.values[22] == "x" and snap.values[2] == "P"
    assert set(snap.values) == set(probe.keys())


def test_fields_defined_after_a_record_are_not_the_records():
    with kelvo.Builder(unique_name()) as b:
        b.field("T", 1, type=1, size=4)
        old = b.create("T", group="G")
        b.field("T", 3, type=3, size=4)
        new = b.create("T", group="G")
        new[3] = 9
        assert new[3] == 9 and 3 not in old and old.keys() == [1]
        with pytest.raises(kelvo.NotFoundError):
            old[3]


@pytest.fixture
def two_types(tmp_path):
    """Records "A" (type Alpha) and "B" (type Beta), field 3 of type code 3
    and 4 bytes in both, holding the bytes of 1.5 as an f32."""
    path = tmp_path / "two.kelvo"
    with kelvo.Builder(unique_name()) as b:
        for name in ["Alpha", "Beta"]:
            b.field(name, 2, type=2, size=8).field(name, 3, type=3, size=4)
            r = b.create(name, group="G")
            r[2], r[3] = name[0], struct.pack("<f", 1.5)
        b.save(path)
    return path


def test_a_description_comes_as_a_dict_a_file_or_a_types_object(two_types, tmp_path):
    description = tmp_path / "types.json"
    description.write_text(json.dumps({"types": {"3": "f32"}}))
    as_int = struct.unpack("<i", struct.pack("<f", 1.5))[0]
    for types, a, b in [
        (None, as_int, as_int),
        ({3: "f32"}, 1.5, 1.5),
        ({"Beta": {"3": "f32"}}, as_int, 1.5),
        ({"3": "f32", "Alpha": {"3": "u32"}}, as_int, 1.5),
        (description, 1.5, 1.5),
        (str(description), 1.5, 1.5),
        (kelvo.Types({"3": "f32"}), 1.5, 1.5),
    ]:
        with kelvo.open(two_types, types=types) as db:
            assert (db["A"][3], db["B"][3]) == (a, b), types
    t = kelvo.Types({"3": "f32", "Beta": {"3": "auto"}})
    assert (t.kind("Alpha", 3), t.kind("Beta", 3), t.kind("Alpha", 4)) == ("f32", "auto", "auto")
    assert t.to_dict() == {"3": "f32", "Beta": {"3": "auto"}} and t and not kelvo.Types({})


@pytest.mark.parametrize("types, found", [
    ({"3": "f33"}, "f33"),
    ({"x": 1}, "x"),
    ({"3": "i64"}, None),   # well formed, but 8 bytes do not fit field 3: told on use
])
def test_a_bad_description_is_refused_with_its_place(two_types, tmp_path, types, found):
    if found is None:
        with kelvo.open(two_types, types=types) as db:
            with pytest.raises(kelvo.FieldValueError) as caught:
                db["A"][3]
            assert caught.value.reason == "kind_mismatch"
            with pytest.raises(kelvo.FieldValueError):
                db["A"][3] = 1
            assert db["A"].get(3, "i32") != 0
        return
    with pytest.raises(kelvo.TypesError) as caught:
        kelvo.open(two_types, types=types)
    assert found in str(caught.value) and isinstance(caught.value, ValueError)
    with pytest.raises(kelvo.TypesError, match="missing.json"):
        kelvo.Types(tmp_path / "missing.json")
    with pytest.raises(TypeError):
        kelvo.open(two_types, types=3)
