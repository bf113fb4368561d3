"""Writes of several fields as one (update(), set(name=value)): all of them
or none, checked first against their kinds and the schema's ranges; and a
loaded record's keys, which take no writes."""
import threading

import pytest

import kelvo
from conftest import Child, unique_name

SCHEMA = {"fields": {"Pump": {
    "1": {"kind": "u32", "name": "number"},
    "2": {"kind": "text", "name": "tag"},
    "3": {"kind": "i32", "name": "speed", "unit": "rpm", "min": 0, "max": 3000},
    "4": {"kind": "u8", "name": "mode"},
    "5": {"kind": "text", "name": "state"},
}}}


@pytest.fixture
def pump_file(tmp_path):
    """Pump P-1 (number 1): speed 1450, mode 1, state "run"."""
    path = tmp_path / "pumps.kelvo"
    with kelvo.Builder(unique_name(), schema=SCHEMA) as b:
        for f, size in [(1, 4), (2, 16), (3, 4), (4, 1), (5, 8)]:
            b.field("Pump", f, type=f, size=size)
        b.create("Pump", group="G").update(number=1, tag="P-1", speed=1450, mode=1, state="run")
        b.save(path)
    return path


@pytest.fixture
def pump(pump_file):
    with kelvo.open(pump_file) as db:
        yield db["P-1"]


def state(r):
    return r.snapshot()


def test_several_fields_are_one_write(pump):
    before = pump.version
    pump.update({"speed": 1480, 4: 2})
    assert (pump["speed"], pump["mode"], pump.version) == (1480, 2, before + 1)
    pump.set(speed=1490, state="stop")
    assert (pump[3], pump[5], pump.version) == (1490, "stop", before + 2)
    pump.update([("mode", 3)], speed=1500)
    assert (pump[3], pump[4]) == (1500, 3)
    pump.update({})  # nothing to write: no write
    pump.update()
    assert pump.version == before + 3
    pump.set(3, 1.5e3, "f32")  # the one-field form is unchanged
    assert pump.get(3, "f32") == 1500.0
    pump.set(3, 7, kind="i32")
    assert pump[3] == 7


@pytest.mark.parametrize("write, error, message", [
    (lambda r: r.update({"speed": 1480, "mode": 256}), kelvo.FieldValueError,
     r"'mode': 256 does not fit a u8 field \(0 to 255\)"),
    (lambda r: r.update({"mode": 2, "speed": 3001}), kelvo.FieldValueError,
     r"'speed': 3001 is outside the field's range \(0 to 3000\)"),
    (lambda r: r.set(speed=-1, mode=2), kelvo.FieldValueError, r"range \(0 to 3000\)"),
    (lambda r: r.set(mode=2, speed="fast"), kelvo.FieldTypeError, "'speed': \"fast\" is a text"),
    (lambda r: r.set(mode=2, speed=1.5), kelvo.FieldTypeError, "not an integer"),
    (lambda r: r.update({"mode": 2, "state": "too long!"}), kelvo.FieldValueError, "'state'"),
    (lambda r: r.update({"mode": 2, "rate": 1}), kelvo.NotFoundError, "names no field 'rate'"),
    (lambda r: r.update({"mode": 2, 9: 1}), kelvo.NotFoundError, "no field 9"),
    (lambda r: r.update({"speed": 1, 3: 2}), kelvo.Error, r"field 3 is given twice \('speed' and 3\)"),
    (lambda r: r.update({"mode": 2, "number": 7}), kelvo.Error, "field 1 is the record's ID"),
    (lambda r: r.update({"mode": 2, 2: "P-9"}), kelvo.Error, "field 2 is the record's name"),
    (lambda r: r.update({"mode": 2}, speed=None), kelvo.FieldTypeError, "NoneType"),
    (lambda r: r.update([("mode",)]), TypeError, "pairs"),
    (lambda r: r.update({}, {}), TypeError, "one mapping"),
    (lambda r: r.set(3, 1, mode=2), TypeError, "not both"),
    (lambda r: r.set(3), TypeError, "a field and a value"),
])
def test_a_refused_value_refuses_the_whole_write(pump, write, error, message):
    before = state(pump)
    with pytest.raises(error, match=message):
        write(pump)
    assert state(pump) == before  # no field changed, and no version step


@pytest.mark.parametrize("write", [
    lambda r: r.__setitem__(1, 5),
    lambda r: r.__setitem__("number", 5),
    lambda r: r.__setitem__(2, "P-9"),
    lambda r: r.__setitem__("tag", "P-9"),
    lambda r: r.set(1, b"\x05\0\0\0"),
    lambda r: r.set(2, 0, "u8"),
    lambda r: r.set(tag="P-9"),
])
def test_a_loaded_records_keys_take_no_writes(pump, write):
    before = state(pump)
    with pytest.raises(kelvo.Error) as caught:
        write(pump)
    assert caught.value.reason == "refused"
    assert "a key of the file's" in str(caught.value) and "kelvo.Builder" in str(caught.value)
    assert state(pump) == before
    db = pump.group
    assert db.names() == ["P-1"]


def test_a_builders_records_take_their_keys_in_one_write():
    with kelvo.Builder(unique_name(), schema=SCHEMA) as b:
        for f, size in [(1, 4), (2, 16), (3, 4)]:
            b.field("Pump", f, type=f, size=size)
        r = b.create("Pump", group="G")
        r.update(number=7, tag="P-7", speed=10)
        assert b["p-7"] == b[7] == r and r.name == "P-7"
        with pytest.raises(kelvo.FieldValueError):
            r.update(tag="P-8", speed=-1)  # nothing is written: the name stays
        assert b.find("P-8") is None and r.name == "P-7"


# Reads snapshots of P-1 and table rows of its group, and says "torn" for
# any that shows one of a write's two fields without the other; says
# "enough" once it saw 200 different values (or read for 20 s), then how
# many reads it made.
READER = """
    import sys, time, kelvo
    with kelvo.open(sys.argv[1]) as db:
        r, g = db["P-1"], db.group("G")
        seen, reads, start = set(), 0, time.monotonic()
        print("reading", flush=True)
        while len(seen) < 200 and time.monotonic() - start < 20:
            for values in [r.snapshot().values] + [dict(zip((3, 4), row)) for row in g.table([3, 4])]:
                reads += 1
                if values[3] != values[4] * 10:
                    print("torn", values[3], values[4], flush=True)
                seen.add(values[3])
        print("enough", len(seen), reads, flush=True)
"""


def test_a_reader_in_another_process_never_sees_part_of_a_write(pump_file):
    with kelvo.open(pump_file) as db:
        r = db["P-1"]
        r.update(speed=10, mode=1)
        stop = threading.Event()

        def write():
            value = 0
            while not stop.is_set():
                value = value % 250 + 1
                r.update({"speed": value * 10, "mode": value})

        writer = threading.Thread(target=write)
        writer.start()
        reader = Child(READER, pump_file)
        try:
            assert reader.hear() == "reading"
            said = reader.hear()
        finally:
            stop.set()
            writer.join()
            reader.kill()
        assert said.startswith("enough") and int(said.split()[1]) > 1, said
