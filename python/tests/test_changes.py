"""What changed: waits woken by other processes, and change feeds that report
each written record once and never one that was not written."""
import signal
import threading

import pytest

import kelvo
from conftest import child

# Writes the value (field 3 or 4) of the records named on each line it
# reads, then says "done".
WRITER = """
    import sys, kelvo
    with kelvo.open(sys.argv[1]) as db:
        print("open", flush=True)
        for line in sys.stdin:
            for name in line.split():
                r = db[name]
                r[3 if 3 in r else 4] = 7
            print("done", flush=True)
"""

# Waits once for a write and tells what the wait returned.
WAITER = """
    import sys, kelvo
    with kelvo.open(sys.argv[1]) as db:
        print("waiting", flush=True)
        print(db.wait_for_write(timeout=float(sys.argv[2])), flush=True)
"""


def test_a_write_in_another_process_wakes_every_waiter(plant, spawn):
    with kelvo.open(plant) as db:
        waiters = [spawn(WAITER, plant, 300) for _ in range(3)]
        for w in waiters:
            assert w.hear() == "waiting"
        db["P-102"][3] = 1
        assert [w.hear() for w in waiters] == ["True"] * 3


def test_a_wait_without_a_write_times_out(plant, spawn):
    with kelvo.open(plant) as db:
        assert db.wait_for_write(0) is False
        assert db.wait_for_write(0.05) is False
        writer = spawn(WRITER, plant)
        assert writer.hear() == "open"
        writer.say("T-1")
        assert writer.hear() == "done"
        assert db.wait_for_write(0) is True    # written since the last look
        assert db.wait_for_write(0) is False   # and seen now


def test_a_waiting_thread_lets_the_others_run(plant):
    with kelvo.open(plant) as db:
        woke = []
        thread = threading.Thread(target=lambda: woke.append(db.wait_for_write(300)))
        thread.start()
        # This thread runs while the other waits: the wait holds no GIL.
        db["P-101"][3] = 2
        thread.join(300)
        assert woke == [True]


def test_the_feed_reports_each_written_record_once(plant, spawn):
    with kelvo.open(plant) as db:
        writer = spawn(WRITER, plant)
        assert writer.hear() == "open"
        writer.say("P-101")                # before the feed starts: not reported
        assert writer.hear() == "done"
        assert db.changes() == []          # starts the feed
        feed = kelvo.ChangeFeed(db)
        writer.say("T-1 P-101 T-1")
        assert writer.hear() == "done"
        assert [r.name for r in db.changes()] == ["P-101", "T-1"]
        assert db.changes() == []
        writer.say("P-201")
        assert writer.hear() == "done"
        assert [r.name for r in db.changes()] == ["P-201"]
        # Each feed keeps its own place.
        assert [r.name for r in feed.changes()] == ["P-101", "P-201", "T-1"]
        assert feed.changes(0.05) == []


def test_a_waiting_feed_wakes_for_a_write_in_another_process(plant, spawn):
    with kelvo.open(plant) as db:
        feed = kelvo.ChangeFeed(db)
        writer = spawn(WRITER, plant)
        assert writer.hear() == "open"
        found = []
        thread = threading.Thread(target=lambda: found.extend(feed.changes(timeout=300)))
        thread.start()
        writer.say("P-102")
        thread.join(300)
        assert [r.name for r in found] == ["P-102"]
        assert writer.hear() == "done"


def test_only_a_loaded_database_follows_changes(plant):
    with kelvo.Builder("B") as b:
        assert not hasattr(b, "wait_for_write") and not hasattr(b, "changes")
        with pytest.raises(kelvo.Error, match="only a loaded database"):
            kelvo.ChangeFeed(b)
        with pytest.raises(kelvo.Error):
            b.field("T", 3, type=3, size=4).create("T", group="G").version
    with pytest.raises(TypeError):
        kelvo.ChangeFeed("plant.kelvo")
    with kelvo.open(plant) as db:
        with pytest.raises(ValueError):
            db.wait_for_write(-1)


def test_versions_count_the_writes_of_a_record(plant):
    with kelvo.open(plant) as db:
        r, other = db["P-101"], db["P-102"]
        assert (r.version, r.write_time, r.written_at) == (0, 0, None)
        for _ in range(3):
            r[3] = 5
        with pytest.raises(kelvo.FieldValueError):
            r[3] = 2**40                     # refused: not a write
        child("""
            import sys, kelvo
            with kelvo.open(sys.argv[1]) as db:
                db["P-101"][3] = 6
        """, plant)
        assert r.version == 4 and other.version == 0
        assert r.write_time > 0 and r.written_at.timestamp() == pytest.approx(r.write_time / 1e9)
        g = db.group("Intake")
        before = g.version
        other[3] = 1
        assert g.version != before
        assert r.snapshot().version == 4


def test_ctrl_c_ends_a_wait_without_end(plant, spawn):
    waiter = spawn("""
        import sys, kelvo
        with kelvo.open(sys.argv[1]) as db:
            try:
                print("waiting", flush=True)
                db.wait_for_write()
            except KeyboardInterrupt:
                print("interrupted", flush=True)
    """, plant)
    assert waiter.hear() == "waiting"
    waiter.proc.send_signal(signal.SIGINT)
    assert waiter.hear() == "interrupted"
    waiter.finish()
