"""The schema beside a database: found by itself, given instead, written by
the Builder; fields by the names it gives them, in records, columns, tables
and frames; the sound guess without one."""
import json
import os

import numpy as np
import pytest

import kelvo
from conftest import unique_name

SCHEMA = {"fields": {
    "Pump": {"3": {"kind": "i32", "name": "speed", "unit": "rpm", "description": "shaft speed",
                   "min": 0, "max": 3000},
             "4": {"kind": "u8", "name": "mode"}},
    # Fans hold their speed in field 5, and in field 3 a number without a name.
    "Fan": {"5": {"kind": "i32", "name": "speed", "unit": "rpm"}},
}}


def build_station(path, schema=SCHEMA):
    """Group "Intake": pumps P-1 (speed 1450) and P-2 (900); group "Air": fan
    F-1 (speed 700, field 3 = 5) between pumps P-3 (10) and P-4 (20)."""
    with kelvo.Builder(unique_name(), schema=schema) as b:
        b.field("Pump", 1, type=1, size=4).field("Pump", 2, type=2, size=16)
        b.field("Pump", 3, type=3, size=4).field("Pump", 4, type=4, size=1)
        b.field("Fan", 1, type=1, size=4).field("Fan", 2, type=2, size=16)
        b.field("Fan", 3, type=3, size=4).field("Fan", 5, type=5, size=4)
        for group, name, speed in [("Intake", "P-1", 1450), ("Intake", "P-2", 900),
                                   ("Air", "P-3", 10), ("Air", "F-1", 700), ("Air", "P-4", 20)]:
            r = b.create("Fan" if name[0] == "F" else "Pump", group=group)
            r[1], r[2], r[5 if name[0] == "F" else 3] = int(name[2:]), name, speed
            if name[0] == "F":
                r[3] = 5
        b.save(path)
    return path


@pytest.fixture
def station(tmp_path):
    return build_station(tmp_path / "station.kelvo")


def beside(path):
    return path.with_name(path.name + ".schema.json")


def test_the_builder_saves_the_schema_beside_the_file_and_an_open_finds_it(station):
    assert kelvo.Types(beside(station)) == kelvo.Types(**SCHEMA)
    with kelvo.open(station) as db:
        assert db.schema == kelvo.Types(**SCHEMA)
        assert db.schema.path == str(beside(station))
        assert db["P-1"]["speed"] == 1450 and db["F-1"]["speed"] == 700


@pytest.mark.parametrize("given, speed_named", [
    ({}, True),
    ({"types": {"3": "u32"}}, False),             # types= wins over the file beside
    ({"schema": SCHEMA}, True),
    ({"schema": kelvo.Types(**SCHEMA)}, True),
    ({"schema": {"types": {"3": "i16"}}}, False),  # not SCHEMA: field 3 of 4 bytes is no i16
    ({"types": kelvo.Types()}, False),            # an empty one: no schema at all
])
def test_a_schema_given_wins_over_the_one_beside_the_file(station, given, speed_named):
    with kelvo.open(station, **given) as db:
        r = db["P-1"]
        assert ("speed" in r) == speed_named
        if not speed_named:
            with pytest.raises(kelvo.NotFoundError, match="names no field 'speed'"):
                r["speed"]


def test_a_schema_file_given_by_path(station, tmp_path):
    other = tmp_path / "other.json"
    other.write_text(json.dumps({"fields": {"Pump": {"3": {"kind": "u32", "name": "rate"}}}}))
    for path in [other, str(other), os.fsencode(other)]:
        with kelvo.open(station, schema=path) as db:
            assert db["P-1"]["rate"] == 1450 and "speed" not in db["P-1"]
            assert db.schema.path == str(other)
    with pytest.raises(TypeError, match="not both"):
        kelvo.open(station, types={"3": "i32"}, schema=SCHEMA)


@pytest.mark.parametrize("text, found", [
    ("{not json", "station.kelvo.schema.json"),
    ('{"types": {"3": "f33"}}', "f33"),
    ('{"fields": {"Pump": {"3": {"name": "3"}}}}', "digits"),
    ('{"types": {}, "types": {}}', "types"),
])
def test_a_broken_schema_beside_the_file_refuses_the_open_naming_it(station, text, found):
    beside(station).write_text(text)
    with pytest.raises(kelvo.TypesError) as caught:
        kelvo.open(station)
    assert found in str(caught.value) and str(beside(station)) in str(caught.value)
    assert not kelvo.is_shared(station)  # nothing was left open
    with kelvo.open(station, types={}) as db:  # a schema given is read instead
        assert db["P-1"][3] == 1450


def test_without_a_schema_field_1_is_the_unsigned_id_and_fields_2_and_6_text(tmp_path):
    path = tmp_path / "guess.kelvo"
    with kelvo.Builder(unique_name()) as b:
        b.field("T", 1, type=1, size=4).field("T", 2, type=2, size=8)
        b.field("T", 3, type=3, size=4).field("T", 6, type=6, size=4)
        r = b.create("T", group="G")
        r[1], r[2], r[3], r[6] = 3000000000, "big", 3000000000, "ab"
        b.save(path)
    with kelvo.open(path) as db:
        r = db[3000000000]
        assert (r[1], r.id, r[3], r[6]) == (3000000000, 3000000000, -1294967296, "ab")
        g = db.group("G")
        assert g.column(1).dtype == np.uint32 and g.column(1).tolist() == [3000000000]
        assert g.column(6).tolist() == ["ab"]
        assert g.table()[0].tolist() == (3000000000, "big", -1294967296, "ab")
        assert [f.kind for f in db.type("T").fields] == ["auto"] * 4


def test_fields_are_found_by_name_where_numbers_were(station):
    with kelvo.open(station) as db:
        pump, fan = db["P-1"], db["F-1"]
        assert pump["speed"] == pump.get("speed") == pump[3] == pump["3"] == 1450
        assert fan["speed"] == fan[5] == 700 and fan[3] == 5
        pump["speed"] = 1500
        pump.set("mode", 2)
        assert (pump[3], pump[4]) == (1500, 2)
        assert "speed" in pump and "mode" in pump and "mode" not in fan and "3" in fan
        assert list(pump) == [1, 2, 3, 4]  # the mapping's keys stay numbers
        with pytest.raises(kelvo.NotFoundError, match=r"names no field 'rate' of 'Pump' "
                                                      r"\(its names: mode, speed\)"):
            pump["rate"]
        with pytest.raises(kelvo.NotFoundError, match="names no field 'mode' of 'Fan'"):
            fan["mode"] = 1


def test_units_descriptions_and_ranges_come_with_each_field(station):
    with kelvo.open(station) as db:
        speed = db["P-1"].field("speed")
        assert speed == db["P-1"].field(3) == db.type("Pump").field("speed")
        assert (speed.id, speed.kind, speed.name, speed.unit, speed.description) == (
            3, "i32", "speed", "rpm", "shaft speed")
        assert (speed.min, speed.max, speed.quality) == (0, 3000, False)
        plain = db["F-1"].field(3)
        assert (plain.name, plain.unit, plain.min, plain.kind) == (None, None, None, "auto")
        assert db["F-1"].field("speed").id == 5
        assert db.schema.names("Fan") == {"speed": 5}
        with pytest.raises(kelvo.NotFoundError):
            db["F-1"].field("mode")
        with pytest.raises(kelvo.FieldValueError, match=r"outside the field's range \(0 to 3000\)"):
            db["P-1"]["speed"] = 3001
        assert db["P-1"]["speed"] == 1450


def test_a_named_column_reads_each_types_own_field(station):
    with kelvo.open(station) as db:
        intake, air = db.group("Intake"), db.group("Air")
        assert intake.column("speed").tolist() == intake.column(3).tolist() == [1450, 900]
        # Field 3 of the fan is not its speed: its own field 5 is.
        assert air.column("speed").tolist() == [10, 700, 20]
        assert air.column("speed", "f8").dtype == np.float64
        assert air.column("mode", default=0).tolist() == [0, 0, 0]
        assert air.column("mode", default=9).tolist() == [0, 9, 0]
        masked = air.column("mode", default=np.ma.masked)
        assert masked.mask.tolist() == [False, True, False]
        with pytest.raises(kelvo.NotFoundError, match="F-1 #1 has no field 4"):
            air.column("mode")
        assert db.column("speed", records=[db["F-1"], db["P-2"]]).tolist() == [700, 900]
        with pytest.raises(kelvo.NotFoundError, match="names no field 'rate'"):
            air.column("rate")


def test_a_table_names_its_columns_after_the_schema(station):
    with kelvo.open(station) as db:
        air = db.group("Air")
        t = air.table(default=np.ma.masked)
        # Each field of each type in one column: by its name, else its number.
        assert t.dtype.names == ("1", "2", "speed", "3", "mode")
        assert t["speed"].tolist() == [10, 700, 20] and t["2"].tolist() == ["P-3", "F-1", "P-4"]
        assert t.mask["3"].tolist() == [True, False, True]
        assert t.mask["mode"].tolist() == [False, True, False]
        picked = air.table(["speed", 1], default=0)
        assert picked.dtype.names == ("speed", "1") and picked["speed"].tolist() == [10, 700, 20]
        # A number is named after the field when every type holding it names it alike.
        assert db.group("Intake").table([3, 4]).dtype.names == ("speed", "mode")
        assert air.table([3], default=0).dtype.names == ("3",)
        named = air.table({"rpm": "speed", "n": 1}, versions=True)
        assert named.dtype.names == ("rpm", "n", "version", "write_time")
        with pytest.raises(ValueError, match="two columns are named 'speed'"):
            db.group("Intake").table([3, "speed"])


def test_a_table_without_a_default_names_the_record_that_lacks_a_column(station):
    with kelvo.open(station) as db:
        with pytest.raises(kelvo.NotFoundError, match=r"P-3 #3 holds field 3 as 'speed'"):
            db.group("Air").table()
        with pytest.raises(kelvo.NotFoundError, match="F-1 #1 has no field 'mode'"):
            db.group("Air").table(["mode"])


def test_a_frame_has_the_schemas_names(station):
    pd = pytest.importorskip("pandas")
    with kelvo.open(station) as db:
        df = db.group("Air").to_pandas()
        assert isinstance(df, pd.DataFrame)
        assert list(df.columns) == ["1", "2", "speed", "3", "mode", "version", "write_time"]
        assert df["speed"].tolist() == [10, 700, 20]
        assert df["mode"].isna().tolist() == [False, True, False]
        assert df.set_index("2")["speed"]["F-1"] == 700
        assert list(db.to_pandas(["speed"]).columns) == ["speed", "version", "write_time"]


def test_a_field_named_like_a_versions_column_keeps_its_number_in_a_frame(tmp_path):
    pd = pytest.importorskip("pandas")
    path = tmp_path / "v.kelvo"
    schema = {"fields": {"T": {"3": {"kind": "u16", "name": "version"}}}}
    with kelvo.Builder(unique_name(), schema=schema) as b:
        b.field("T", 2, type=2, size=8).field("T", 3, type=3, size=2)
        r = b.create("T", group="G")
        r[2], r["version"] = "a", 7
        b.save(path)
    with kelvo.open(path) as db:
        assert list(db.to_pandas().columns) == ["2", "3", "version", "write_time"]
        assert db.group("G").table().dtype.names == ("2", "version")
        with pytest.raises(ValueError, match="no field may be named 'version'"):
            db.group("G").table({"version": 3}, versions=True)
    assert pd  # the frame was pandas'


def test_a_builder_reads_by_its_schema_and_saves_it(tmp_path):
    path = tmp_path / "b.kelvo"
    with kelvo.Builder(unique_name()) as b:
        b.field("Pump", 2, type=2, size=8).field("Pump", 3, type=3, size=4)
        assert b.schema({"fields": {"Pump": {"3": {"kind": "f32", "name": "flow"}}}}) is b
        r = b.create("Pump", group="G")
        r[2], r["flow"] = "P", 1.5
        assert r[3] == 1.5 and b.type("Pump").field("flow").kind == "f32"
        b.save(path)
        b.schema(None)  # reads without one from here on, and saves none
        assert r[3] == 0x3FC00000 and "flow" not in r
    assert kelvo.Types(beside(path)).names("Pump") == {"flow": 3}


def test_a_save_without_a_schema_keeps_the_one_beside_the_target(station):
    text = beside(station).read_bytes()
    build_station(station, schema=None)
    assert beside(station).read_bytes() == text
    with kelvo.Builder(unique_name(), types={"3": "i32"}) as b:  # types= is not saved
        b.field("Pump", 2, type=2, size=8)
        b.create("Pump", group="G")[2] = "x"
        b.save(station)
    assert beside(station).read_bytes() == text


def test_a_save_that_fails_leaves_the_schema_beside_the_target_as_it_was(station, tmp_path):
    text, before = beside(station).read_bytes(), station.read_bytes()
    schema = {"fields": {"Pump": {"3": {"kind": "i64", "name": "speed"}}}}
    with kelvo.Builder(unique_name(), schema=schema) as b:
        b.field("Pump", 2, type=2, size=8).field("Pump", 3, type=3, size=4)
        b.create("Pump", group="G")[2] = "x"
        with pytest.raises(kelvo.TypesError, match="does not fit.*nothing was written"):
            b.save(station)  # an i64 in 4 bytes
        b.schema({"fields": {"Pump": {"3": "i32"}}})
        b.create("Pump", group="G")  # a record without a name: the library refuses the save
        with pytest.raises(kelvo.Error, match="nothing was written"):
            b.save(station)
        with pytest.raises(kelvo.Error):
            b.save(tmp_path / "new.kelvo")
    assert beside(station).read_bytes() == text and station.read_bytes() == before
    assert not beside(tmp_path / "new.kelvo").exists()
    assert not [p for p in os.listdir(tmp_path) if "tmp" in p or "restore" in p]


def test_a_copy_takes_the_schema_found_beside_the_file(station, tmp_path):
    copy, other = tmp_path / "copy.kelvo", tmp_path / "other.kelvo"
    beside(other).write_text("{}")
    with kelvo.open(station) as db:
        db.copy(copy)
    with kelvo.open(station, types={"3": "i32"}) as db:  # this process's reading only
        db.copy(other)
    assert kelvo.Types(beside(copy)) == kelvo.Types(**SCHEMA)
    assert beside(other).read_text() == "{}"
    with kelvo.open(copy) as db:
        assert db["P-1"]["speed"] == 1450


def test_a_schema_object_is_the_document_it_holds(tmp_path):
    t = kelvo.Types({"3": "i32"}, fields={"Pump": {4: {"kind": "u8", "name": "mode"}}})
    assert t.to_dict() == {"types": {"3": "i32"},
                           "fields": {"Pump": {"4": {"kind": "u8", "name": "mode"}}}}
    assert kelvo.Types(**t.to_dict()) == t and t != kelvo.Types({"3": "i32"})
    assert t.names("Pump") == {"mode": 4} and t.names("Fan") == {} and t.path is None
    assert repr(t) == ("kelvo.Types(fields={'Pump': {'4': {'kind': 'u8', 'name': 'mode'}}}, "
                       "types={'3': 'i32'})")
    path = tmp_path / "s.json"
    path.write_text(json.dumps(t.to_dict()))
    assert kelvo.Types(path) == t and kelvo.Types(path).path == str(path)
    for bad, error in [({"fields": []}, TypeError), ({"fields": {"Pump": {"4": "u9"}}}, kelvo.TypesError),
                       ({"types": path, "fields": {}}, TypeError)]:
        with pytest.raises(error):
            kelvo.Types(**bad)
