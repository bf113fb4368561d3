"""Building, saving and opening; finding records and groups; the schema;
errors with their reasons and paths."""
import json
import os
import stat
import subprocess
import sys

import pytest

import kelvo
from conftest import build_plant, child, unique_name


def test_a_second_process_reads_the_saved_values_and_writes_one_back(plant):
    with kelvo.open(plant) as db:  # holds the record area, so the child's write lives on
        out = child("""
            import json, sys, kelvo
            with kelvo.open(sys.argv[1], types={"3": "i32"}) as db:
                r = db["p-101"]
                print(json.dumps({"name": r.name, "id": r.id, "speed": r[3], "level": db[301][4],
                                  "groups": [g.name for g in db.groups()]}))
                r[3] = 1500
        """, plant)
        assert json.loads(out) == {"name": "P-101", "id": 101, "speed": 1450, "level": 12345,
                                   "groups": ["Storage", "Intake", "Outlet"]}
        assert db["P-101"][3] == 1500
    # Live values go with the last process that holds them; the file keeps its own.
    with kelvo.open(plant) as db:
        assert db["P-101"][3] == 1450


@pytest.mark.parametrize("key, name", [("p-101", "P-101"), ("P-102", "P-102"), (101, "P-101"),
                                       (301, "T-1"), (b"t-1", "T-1")])
def test_records_are_found_by_name_in_any_case_or_by_id(plant, key, name):
    with kelvo.open(plant) as db:
        assert db[key].name == name
        assert db.find(key) == db[key]
        assert key in db


@pytest.mark.parametrize("key", ["P-999", "", "P-101\0", 999, 0, -1, 2**40])
def test_a_missing_record_is_a_key_error(plant, key):
    with kelvo.open(plant) as db:
        with pytest.raises(KeyError) as caught:
            db[key]
        assert isinstance(caught.value, kelvo.NotFoundError)
        assert caught.value.reason == "not_found"
        assert repr(key) in str(caught.value)
        assert db.find(key) is None
        assert key not in db


def test_keys_of_other_types_are_refused(plant):
    with kelvo.open(plant) as db:
        with pytest.raises(TypeError):
            db[1.5]
        assert 1.5 not in db and None not in db


def test_groups_come_in_group_information_order_then_the_rest(plant):
    with kelvo.open(plant) as db:
        groups = db.groups()
        assert [(g.name, g.number, len(g)) for g in groups] == [
            ("Storage", 3, 1), ("Intake", 1, 2), ("Outlet", 2, 1)]
        assert [g.info for g in groups] == [kelvo.GroupInfo(20, "Storage", "Tanks", 2),
                                            kelvo.GroupInfo(10, "Intake", "Raw water", 1), None]
        assert db.group("Intake") == db.group(1) == groups[1]
        assert [r.name for r in db.group("Intake")] == ["P-101", "P-102"]
        assert db.group("Intake")[-1].name == "P-102"
        assert [r.name for r in db.group("Intake")[0:2]] == ["P-101", "P-102"]
        assert db.group("Intake").names() == ["P-101", "P-102"]
        assert list(db.group("Intake").handles()) == [0x10001, 0x20001]
        assert db["T-1"].group == db.group("Storage")
        for missing in ["intake", "Nowhere", 0, 4]:
            with pytest.raises(kelvo.NotFoundError):
                db.group(missing)
        with pytest.raises(IndexError):
            db.group("Intake")[2]


def test_every_record_is_listed_once_group_by_group(plant):
    with kelvo.open(plant) as db:
        assert [r.name for r in db] == ["P-101", "P-102", "P-201", "T-1"]
        assert [r.name for r in db.records()] == ["P-101", "P-102", "P-201", "T-1"]
        assert len(db) == 4
        assert db.record(0x10003).name == "T-1"
        with pytest.raises(kelvo.NotFoundError):
            db.record(0x20003)


def test_the_schema_lists_types_and_fields_with_their_kinds(plant):
    with kelvo.open(plant, types={"4": "u64"}) as db:
        pump, tank = db.types()
        assert pump == db.type("Pump") == db.type(1) == db["P-101"].type
        assert [(f.id, f.code, f.size, f.offset, f.kind) for f in tank.fields] == [
            (1, 1, 4, 0, "auto"), (2, 2, 24, 4, "auto"), (4, 4, 8, 28, "u64")]
        assert tank.field(4).size == 8 and tank.field(3) is None
        for missing in ["pump", 3]:
            with pytest.raises(kelvo.NotFoundError):
                db.type(missing)


def test_a_builder_answers_before_it_saves(tmp_path):
    with kelvo.Builder(unique_name()) as b:
        assert b.field("Pump", 1, type=1, size=4) is b
        b.field("Pump", 2, type=2, size=16)
        p = b.create("Pump", group="Intake")
        p[1], p[2] = 7, "P-7"
        assert b["p-7"] == b[7] == p
        assert (p.name, p.id, p.group.name, len(b)) == ("P-7", 7, "Intake", 1)
        q = b.create("Pump", group="Intake")
        assert len(p.group) == 2 and q.number == 2
        assert [t.name for t in b.types()] == ["Pump"]


@pytest.mark.parametrize("define, reason", [
    (lambda b: b.field("Pump", 0, type=1, size=4), "refused"),
    (lambda b: b.field("Pump", 65536, type=1, size=4), "refused"),
    (lambda b: b.field("P" * 33, 1, type=1, size=4), "refused"),
    (lambda b: b.create("Valve", group="Intake"), "not_found"),
    (lambda b: b.create("Pump", group="G" * 33), "refused"),
    (lambda b: b.group_info(1, "Intake").group_info(1, "Other"), "refused"),
])
def test_refused_build_calls_say_why(define, reason):
    with kelvo.Builder(unique_name()) as b:
        b.field("Pump", 1, type=1, size=4)
        with pytest.raises(kelvo.Error) as caught:
            define(b)
        assert caught.value.reason == reason
        assert " failed: " in str(caught.value)


def test_a_save_refused_for_an_unnamed_record_writes_nothing(plant, tmp_path):
    before = plant.read_bytes()
    with kelvo.Builder(unique_name()) as b:
        b.field("Pump", 2, type=2, size=16)
        b.create("Pump", group="G")[2] = "named"
        b.create("Pump", group="G")
        for path in [tmp_path / "new.kelvo", plant]:
            with pytest.raises(kelvo.Error, match="2 records have 1 names.*nothing was written"):
                b.save(path)
        assert not (tmp_path / "new.kelvo").exists()
        assert plant.read_bytes() == before
        b[b"named"].group[1][2] = "other"
        b.save(tmp_path / "new.kelvo")  # named once each now
    with kelvo.open(tmp_path / "new.kelvo") as db:
        assert db.group("G").names() == ["named", "other"]


@pytest.fixture
def not_a_database(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_text("not a database\n")
    return path


@pytest.mark.parametrize("where, error", [
    ("missing.kelvo", kelvo.FileNotFoundError),
    ("missing/plant.kelvo", kelvo.FileNotFoundError),
    (".", kelvo.IsADirectoryError),
    ("notes.txt/plant.kelvo", kelvo.NotADirectoryError),
])
def test_paths_at_fault_are_os_errors(tmp_path, not_a_database, where, error):
    path = tmp_path / where
    with pytest.raises(error) as caught:
        kelvo.open(path)
    assert isinstance(caught.value, OSError) and isinstance(caught.value, kelvo.Error)
    assert caught.value.filename == str(path)
    with kelvo.Builder(unique_name()) as b:
        b.field("Pump", 2, type=2, size=16)
        b.create("Pump", group="G")[2] = "P"
        if where != "missing.kelvo":  # saving there makes a new file
            with pytest.raises(error):
                b.save(path)


def test_a_file_that_is_no_database_is_refused_without_an_os_error(not_a_database):
    with pytest.raises(kelvo.Error) as caught:
        kelvo.open(not_a_database)
    assert not isinstance(caught.value, OSError)
    assert caught.value.call == f"open({str(not_a_database)!r})"
    with pytest.raises(ValueError):
        kelvo.open("plant\0.kelvo")


@pytest.mark.skipif(os.geteuid() != 0, reason="drops to another user")
def test_a_file_another_user_may_not_read_is_a_permission_error(plant, tmp_path):
    os.chmod(tmp_path, 0o755)
    os.chmod(plant, 0o600)
    out = child("""
        import os, sys
        os.setgid(65534); os.setuid(65534)
        import kelvo
        try:
            kelvo.open(sys.argv[1])
        except PermissionError as e:
            print(type(e).__name__, isinstance(e, kelvo.Error), e.errno)
    """, plant)
    assert out.split() == ["PermissionError", "True", "13"]


def test_a_copy_is_the_saved_file_read_only(plant, tmp_path):
    backup = tmp_path / "backup.kelvo"
    with kelvo.open(plant) as db:
        db["P-101"][3] = 1500
        db.copy(backup)
        assert db.last_save_time == kelvo.last_save_time(plant) == kelvo.last_save_time(backup)
        assert db.saved_at.timestamp() == db.last_save_time
        assert db.is_shared and kelvo.is_shared(plant)
        with pytest.raises(kelvo.FileNotFoundError):
            db.copy(tmp_path / "missing" / "backup.kelvo")
    assert not stat.S_IMODE(os.stat(backup).st_mode) & 0o222
    assert not kelvo.is_shared(plant)
    with kelvo.open(backup) as copy:
        assert copy["P-101"][3] == 1450


def test_a_copy_of_a_file_saved_again_since_it_was_loaded_is_refused(plant, tmp_path):
    with kelvo.open(plant) as db:
        build_plant(plant)
        with pytest.raises(kelvo.Error, match="no longer the one"):
            db.copy(tmp_path / "backup.kelvo")


def test_reprs_say_what_an_object_is(plant):
    with kelvo.open(plant) as db:
        assert repr(db) == f"<kelvo.Database {str(plant)!r}>"
        assert repr(db["P-101"]) == "<kelvo.Record Intake/P-101 #101>"
        assert repr(db.group("Intake")) == "<kelvo.Group Intake #1: 2 records>"
        assert repr(db.group("Storage")) == "<kelvo.Group Storage #3: 1 record>"
        assert repr(kelvo.Types({"3": "i32"})) == "kelvo.Types({'3': 'i32'})"
        r = db["P-101"]
    assert repr(db) == f"<kelvo.Database {str(plant)!r} (closed)>"
    assert repr(r) == "<kelvo.Record @0x00010001 (closed)>"
    with kelvo.Builder("Plant") as b:
        assert repr(b) == "<kelvo.Builder 'Plant'>"
        b.field("Pump", 1, type=1, size=4)
        assert repr(b.create("Pump", group="G")) == "<kelvo.Record G/#0>"
        b.field("Valve", 3, type=3, size=4)
        assert repr(b.create("Valve", group="G")) == "<kelvo.Record G/@0x00020001>"
