"""A long-lived open whose file is saved anew by another process: no write is
acknowledged that no reader of the file sees. Writes raise StaleError, or
with follow=True go to the new file; records follow their names there."""
import pytest

import kelvo
from conftest import child, unique_name

# Saves a file at argv[1] with the pumps named in argv[2] (comma-separated,
# IDs from 1), each of speed argv[3]; argv[4] "wide" adds a field.
SAVE = """
    import sys, uuid, kelvo
    path, names, speed = sys.argv[1], sys.argv[2].split(","), int(sys.argv[3])
    wide = len(sys.argv) > 4
    schema = {"fields": {"Pump": {"3": {"kind": "i32", "name": "speed"}}}}
    with kelvo.Builder("re" + uuid.uuid4().hex[:12], schema=schema) as b:
        b.field("Pump", 1, type=1, size=4).field("Pump", 2, type=2, size=16)
        b.field("Pump", 3, type=3, size=4)
        if wide:
            b.field("Pump", 4, type=4, size=8)
        for i, name in enumerate(names):
            r = b.create("Pump", group="G")
            r[1], r[2], r[3] = i + 1, name, speed
        b.save(path)
"""

# Opens argv[1] and prints the speed of the pump named argv[2].
READ = """
    import sys, kelvo
    with kelvo.open(sys.argv[1]) as db:
        print(db[sys.argv[2]]["speed"])
"""


def save(path, names="A,B", speed=10, wide=False):
    child(SAVE, path, names, speed, *(["wide"] if wide else []))


def read(path, name="A"):
    return int(child(READ, path, name))


@pytest.fixture
def path(tmp_path):
    p = tmp_path / "live.kelvo"
    save(p)
    return p


WRITES = {
    "item": lambda r: r.__setitem__("speed", 99),
    "set": lambda r: r.set(3, 99),
    "update": lambda r: r.update(speed=99),
}


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_a_write_after_a_resave_raises_and_reaches_nothing(path, write):
    with kelvo.open(path) as db, kelvo.open(path) as peer:
        r = db["A"]
        r["speed"] = 11
        assert db.is_current()
        save(path, speed=20)
        assert not db.is_current() and not peer.is_current()
        with pytest.raises(kelvo.StaleError) as caught:
            write(r)
        assert caught.value.reason == "stale" and "saved anew" in str(caught.value)
        assert "follow=True" in str(caught.value)
        assert peer["A"]["speed"] == 11  # the old records saw no write either
        assert read(path) == 20
        assert db.reopen() is True and db.is_current() and db.reopen() is False
        write(r)  # the record goes on in the new file
        assert read(path) == 99


def test_a_database_that_follows_writes_into_the_new_file(path):
    with kelvo.open(path, follow=True) as db:
        r, g = db["B"], db.group("G")
        save(path, speed=20)
        r["speed"] = 21
        assert db.is_current() and read(path, "B") == 21
        # Other records now: records and groups follow their names.
        save(path, names="X,B,A,Y", speed=30, wide=True)
        r.update(speed=31)
        assert (r.name, r.handle, r["speed"]) == ("B", 0x20001, 31)
        assert read(path, "B") == 31 and len(g) == 4 and g.number == 1
        assert db.type("Pump").field(4) is not None
        assert db["A"]["speed"] == 30 and g.column("speed").tolist() == [30, 31, 30, 30]
        save(path, names="X,Y", speed=40)
        with pytest.raises(kelvo.StaleError, match="no record of this one's name"):
            r["speed"] = 41
        assert [x.name for x in db] == ["X", "Y"] and db["X"]["speed"] == 40


def test_a_database_that_follows_reads_columns_of_the_new_file(path):
    with kelvo.open(path, follow=True) as db:
        g = db.group("G")
        save(path, speed=50)
        assert g.column("speed").tolist() == [50, 50]
        save(path, speed=60)
        assert g.table(["speed"])["speed"].tolist() == [60, 60]


def test_waits_notice_a_resave(path):
    with kelvo.open(path) as db:
        db.wait_for_write(0)
        save(path, speed=20)
        with pytest.raises(kelvo.StaleError):
            db.wait_for_write(5)
    with kelvo.open(path, follow=True) as db:
        assert db.changes() == []
        save(path, names="A,B,C", speed=30)
        # Every value may be new: every record is reported, once.
        assert db.wait_for_write(5) is True
        assert [r.name for r in db.changes(5)] == ["A", "B", "C"]
        assert db.changes() == []


def test_a_wait_under_way_notices_a_resave(path, spawn):
    with kelvo.open(path) as db, kelvo.open(path, follow=True) as follower:
        saver = spawn(SAVE, path, "A,B", 20)  # saves while the waits below wait
        # Without noticing, the first would time out, the second return False.
        with pytest.raises(kelvo.StaleError):
            db.wait_for_write(30)
        assert follower.wait_for_write(30) is True and follower["A"]["speed"] == 20
        saver.finish()


@pytest.mark.parametrize("write", [
    lambda r, v: r.__setitem__("speed", v),
    lambda r, v: r.update({"speed": v}),
])
def test_a_value_that_reopens_the_file_while_it_converts_writes_nothing(path, write):
    with kelvo.open(path) as db:
        r = db["A"]

        class Sly:
            def __index__(self):
                save(path, names="B,A", speed=20)  # A moves to where B was
                db.reopen()
                return 99

        with pytest.raises(kelvo.StaleError, match="meanwhile"):
            write(r, Sly())
        assert (db["A"]["speed"], db["B"]["speed"]) == (20, 20)
        assert read(path, "B") == 20


def test_a_removed_file_cannot_be_followed(path):
    with kelvo.open(path, follow=True) as db:
        r = db["A"]
        path.unlink()
        assert not db.is_current()
        with pytest.raises(kelvo.StaleError, match="cannot be opened again: No such file"):
            r["speed"] = 1
        with pytest.raises(kelvo.StaleError):
            db.reopen()
        assert r["speed"] == 10  # still the old file's records


def test_a_builders_records_never_look_for_a_file():
    with kelvo.Builder(unique_name()) as b:
        b.field("T", 3, type=3, size=4)
        r = b.create("T", group="G")
        r[3] = 1
        r.update({3: 2})
        assert r[3] == 2
        assert not hasattr(b, "is_current") and not hasattr(b, "reopen")
