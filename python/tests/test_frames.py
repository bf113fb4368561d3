"""to_pandas(): a group's records as a DataFrame, read by real pandas, with
missing values where records lack a field, and each row's version and
write time; and a clear ImportError where pandas is not installed."""
import numpy as np
import pytest

import kelvo
from conftest import child, unique_name


@pytest.fixture
def pd():
    return pytest.importorskip("pandas")


@pytest.fixture
def line(tmp_path):
    """Group "Line": pumps (speed: field 3, f32; state: field 9, bool) and a
    valve (position: field 4, u16; field 3 of 8 bytes, an i64)."""
    path = tmp_path / "line.kelvo"
    types = {"Pump": {"3": "f32"}, "9": "bool", "4": "u16"}
    with kelvo.Builder(unique_name(), types=types) as b:
        b.field("Pump", 1, type=1, size=4).field("Pump", 2, type=2, size=12)
        b.field("Pump", 3, type=3, size=4).field("Pump", 9, type=9, size=1)
        b.field("Valve", 1, type=1, size=4).field("Valve", 2, type=2, size=12)
        b.field("Valve", 3, type=3, size=8).field("Valve", 4, type=4, size=2)
        for id, name in [(1, "P-1"), (2, "V-2"), (3, "P-3")]:
            r = b.create("Pump" if name[0] == "P" else "Valve", group="Line")
            r[1], r[2] = id, name
            if name[0] == "P":
                r[3], r[9] = 1.5 * id, id == 1
            else:
                r[3], r[4] = -7, 40
        b.save(path)
    return path, types


def test_a_group_reads_as_a_data_frame(pd, line):
    path, types = line
    with kelvo.open(path, types=types) as db:
        db["P-3"][3] = 2.0
        g = db.group("Line")
        df = g.to_pandas()
        assert isinstance(df, pd.DataFrame)
        assert list(df.columns) == ["1", "2", "3", "4", "9", "version", "write_time"]
        assert df["2"].tolist() == ["P-1", "V-2", "P-3"]
        assert df["3"].dtype == np.float64  # f32 and i64: a dtype for both, as NumPy promotes
        assert df["3"].tolist() == [1.5, -7.0, 2.0] == [r[3] for r in g]
        # Fields a record lacks are missing values, in pandas' nullable dtypes.
        assert str(df["4"].dtype) == "UInt16" and df["4"].isna().tolist() == [True, False, True]
        assert str(df["9"].dtype) == "boolean" and df["9"].tolist()[::2] == [True, False]
        assert df["9"].isna().tolist() == [False, True, False]
        assert df["version"].tolist() == [r.version for r in g] == [0, 0, 1]
        assert str(df["write_time"].dtype) == "datetime64[ns, UTC]"
        assert df["write_time"].isna().tolist() == [True, True, False]
        assert df["write_time"][2].value == db["P-3"].write_time
        pumps = g.to_pandas({"name": 2, "speed": 3}, {"speed": "f4"})
        assert list(pumps.columns) == ["name", "speed", "version", "write_time"]
        assert pumps["speed"].dtype == np.float32
        picked = db.to_pandas([2], records=[db["P-3"]])
        assert picked["2"].tolist() == ["P-3"] and picked["version"].tolist() == [1]
        assert db.to_pandas()["2"].tolist() == ["P-1", "V-2", "P-3"]
        with pytest.raises(kelvo.FieldTypeError):
            g.to_pandas([2], ["i4"])


def test_a_builders_records_read_as_a_data_frame_without_versions(pd):
    with kelvo.Builder(unique_name()) as b:
        b.field("T", 2, type=2, size=8).field("T", 5, type=5, size=4)
        r = b.create("T", group="G")
        r[2], r[5] = "a", -3
        df = b.group("G").to_pandas()
        assert df.to_dict("list") == {"2": ["a"], "5": [-3], "version": [0],
                                      "write_time": [pd.NaT]}


def test_without_pandas_to_pandas_says_what_to_install(line):
    path, _ = line
    out = child("""
        import sys
        sys.modules["pandas"] = None       # as if it were not installed
        import kelvo
        with kelvo.open(sys.argv[1]) as db:
            assert db.group("Line").column(2).tolist() == ["P-1", "V-2", "P-3"]
            try:
                db.group("Line").to_pandas()
            except ImportError as e:
                print(e)
    """, path)
    assert "to_pandas() needs pandas" in out and "python3-pandas" in out
