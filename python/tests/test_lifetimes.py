"""Lifetimes: what closes a database, and that nothing it gave out crashes
or reaches it afterwards."""
import gc
import threading

import numpy as np
import pytest

import kelvo
from conftest import child, unique_name

AFTER_CLOSE = {
    "read": lambda db, r, g: r[3],
    "write": lambda db, r, g: r.__setitem__(3, 1),
    "get": lambda db, r, g: r.get(3, "i32"),
    "name": lambda db, r, g: r.name,
    "version": lambda db, r, g: r.version,
    "snapshot": lambda db, r, g: r.snapshot(),
    "fields": lambda db, r, g: list(r),
    "type": lambda db, r, g: r.type,
    "group of record": lambda db, r, g: r.group,
    "column": lambda db, r, g: g.column(3),
    "column with dtype": lambda db, r, g: g.column(3, np.int32),
    "table": lambda db, r, g: g.table([1, 3]),
    "group records": lambda db, r, g: list(g),
    "lookup": lambda db, r, g: db["P-101"],
    "find": lambda db, r, g: db.find(101),
    "groups": lambda db, r, g: db.groups(),
    "types": lambda db, r, g: db.types(),
    "all records": lambda db, r, g: list(db),
    "wait": lambda db, r, g: db.wait_for_write(0),
    "changes": lambda db, r, g: db.changes(),
    "feed": lambda db, r, g: kelvo.ChangeFeed(db),
    "copy": lambda db, r, g: db.copy("never.kelvo"),
    "update": lambda db, r, g: r.update({3: 1}),
    "set by name": lambda db, r, g: r.set(speed=1),
    "field": lambda db, r, g: r.field(3),
    "named column": lambda db, r, g: g.column("speed"),
    "is current": lambda db, r, g: db.is_current(),
    "reopen": lambda db, r, g: db.reopen(),
}


@pytest.mark.parametrize("use", AFTER_CLOSE.values(), ids=AFTER_CLOSE.keys())
def test_what_a_database_gave_out_raises_once_it_is_closed(plant, use):
    db = kelvo.open(plant)
    r, g = db["P-101"], db.group("Intake")
    db.close()
    with pytest.raises(kelvo.ClosedError) as caught:
        use(db, r, g)
    assert caught.value.reason == "closed" and isinstance(caught.value, kelvo.Error)
    assert db.closed
    db.close()  # again: nothing to do


def test_an_iterator_begun_before_close_raises_after_it(plant):
    db = kelvo.open(plant)
    records = iter(db)
    next(records)
    feed = kelvo.ChangeFeed(db)
    db.close()
    with pytest.raises(kelvo.ClosedError):
        next(records)
    with pytest.raises(kelvo.ClosedError):
        feed.changes()


def test_a_builders_records_raise_once_it_is_closed():
    with kelvo.Builder(unique_name()) as b:
        b.field("Pump", 3, type=3, size=4)
        r = b.create("Pump", group="G")
        r[3] = 5
    for use in [lambda: r[3], lambda: r.__setitem__(3, 1), lambda: b.create("Pump", group="G"),
                lambda: b.field("Pump", 4, type=4, size=4), lambda: b.save("never.kelvo")]:
        with pytest.raises(kelvo.ClosedError):
            use()


def test_records_keep_a_database_open_until_the_last_goes(plant):
    db = kelvo.open(plant)
    r, g = db["P-101"], db.group("Storage")
    del db
    gc.collect()
    assert r[3] == 1450 and g[0].name == "T-1"
    assert kelvo.is_shared(plant)
    del r, g
    gc.collect()
    assert not kelvo.is_shared(plant)


def test_with_closes_at_its_end(plant):
    with kelvo.open(plant) as db:
        assert kelvo.is_shared(plant)
    assert db.closed and not kelvo.is_shared(plant)


@pytest.mark.parametrize("wait", [lambda db: db.wait_for_write(), lambda db: db.changes(None),
                                  lambda db: kelvo.ChangeFeed(db).changes(None)],
                         ids=["wait_for_write", "changes", "feed"])
def test_closing_from_another_thread_ends_a_wait_without_end(plant, wait):
    db = kelvo.open(plant)
    raised = []

    def waiter():
        try:
            wait(db)
        except kelvo.ClosedError as e:
            raised.append(e)

    thread = threading.Thread(target=waiter)
    thread.start()
    db.close()
    thread.join(120)
    assert not thread.is_alive() and len(raised) == 1


def test_a_process_may_exit_with_databases_and_records_left_open(plant):
    out = child("""
        import sys, kelvo
        db = kelvo.open(sys.argv[1])
        kept = [db["P-101"], db.group("Intake"), kelvo.ChangeFeed(db)]
        builder = kelvo.Builder("Left")
        builder.field("T", 1, type=1, size=4)
        made = builder.create("T", group="G")
        print("exiting", flush=True)
    """, plant)
    assert out == "exiting\n"
    assert not kelvo.is_shared(plant)


def test_threads_using_a_database_while_it_closes_end_cleanly(plant):
    db = kelvo.open(plant, types={"3": "i32"})
    r, g = db["P-101"], db.group("Intake")
    tasks = [lambda: r[3], lambda: r.__setitem__(3, 5), lambda: g.column(3),
             lambda: g.table([1, 3]), lambda: db.wait_for_write(0.01), lambda: db["P-102"].name]
    started = threading.Barrier(len(tasks) + 1)
    ended = []

    def work(task):
        started.wait()
        try:
            while True:
                task()
        except kelvo.ClosedError:
            ended.append("closed")

    threads = [threading.Thread(target=work, args=(t,)) for t in tasks]
    for t in threads:
        t.start()
    started.wait()
    db.close()
    for t in threads:
        t.join(120)
    assert ended == ["closed"] * len(tasks)


def test_a_builder_takes_the_calls_of_several_threads_in_turn(tmp_path):
    b = kelvo.Builder(unique_name())
    b.field("Pump", 2, type=2, size=16).field("Pump", 3, type=3, size=4)
    errors = []

    def create():
        for i in range(300):
            r = b.create("Pump", group="G")
            r[2], r[3] = f"P-{i}", i

    def save():
        for i in range(20):
            try:
                b.save(tmp_path / f"{i}.kelvo")
            except kelvo.Error as e:   # a record created but not yet named
                errors.append(e)

    threads = [threading.Thread(target=create), threading.Thread(target=save)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert all("names" in str(e) for e in errors)
    b.save(tmp_path / "all.kelvo")
    b.close()
    with kelvo.open(tmp_path / "all.kelvo") as db:
        assert db.group("G").column(3).tolist() == list(range(300))
