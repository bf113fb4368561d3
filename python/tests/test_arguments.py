"""Indexes, numbers, handles and timeouts of any size or type: each gets the
error Python users expect of its kind of argument, never pybind11's
RuntimeError, and never another record by a wrapped number."""
import warnings

import numpy as np
import pytest

import kelvo
from conftest import unique_name

HUGE = [2**32, 2**63, 2**64, 2**70, -2**31 - 1, -2**63 - 1, -2**70]


@pytest.fixture
def db(plant):
    with kelvo.open(plant) as db:
        yield db


@pytest.mark.parametrize("value", HUGE)
@pytest.mark.parametrize("call, error", [
    (lambda db, v: db.group("Intake")[v], IndexError),
    (lambda db, v: db[v], kelvo.NotFoundError),
    (lambda db, v: db.record(v), kelvo.NotFoundError),
    (lambda db, v: db.group(v), kelvo.NotFoundError),
    (lambda db, v: db.type(v), kelvo.NotFoundError),
    (lambda db, v: db["P-101"][v], kelvo.NotFoundError),
    (lambda db, v: db["P-101"].get(v), kelvo.NotFoundError),
    (lambda db, v: db["P-101"].set(v, 1), kelvo.NotFoundError),
    (lambda db, v: db.group("Intake").column(v), kelvo.NotFoundError),
    (lambda db, v: db.table([v]), kelvo.NotFoundError),
    (lambda db, v: db.column(1, records=[v]), kelvo.NotFoundError),
    (lambda db, v: kelvo.Types({}).kind("Pump", v), ValueError),
])
def test_an_int_out_of_range_gets_the_error_of_its_argument(db, call, value, error):
    with pytest.raises(error):
        call(db, value)


@pytest.mark.parametrize("value", [2**63, 2**70, -2**63 - 1, 1.5, "3"])
@pytest.mark.parametrize("call", [
    lambda b, v: b.field("Pump", v, type=1, size=4),
    lambda b, v: b.field("Pump", 3, type=v, size=4),
    lambda b, v: b.field("Pump", 3, type=1, size=v),
    lambda b, v: b.group_info(v, "Intake"),
    lambda b, v: b.group_info(1, "Intake", data=v),
])
def test_a_build_call_refuses_any_int_out_of_range_as_it_refuses_a_small_one(call, value):
    with kelvo.Builder(unique_name()) as b:
        with pytest.raises(TypeError if not isinstance(value, int) else kelvo.Error) as caught:
            call(b, value)
        if isinstance(value, int):
            assert caught.value.reason == "refused" and repr(value) in str(caught.value)
        assert b.types() == [] and len(b) == 0


@pytest.mark.parametrize("records, error", [
    (np.array([2**40]), kelvo.NotFoundError),
    (np.array([-1]), kelvo.NotFoundError),
    (np.array([2**64 - 1], dtype=np.uint64), kelvo.NotFoundError),
    (np.array([0x10001 + 2**32], dtype=np.uint64), kelvo.NotFoundError),  # would wrap onto P-101
    (np.array([1.0]), TypeError),
    (["P-101"], TypeError),
])
def test_handles_in_an_array_are_checked_not_wrapped(db, records, error):
    with pytest.raises(error):
        db.column(1, records=records)
    assert db.column(1, records=np.array([0x10001])).tolist() == [101]
    assert db.column(1, records=np.array([db["P-102"], 0x10001], dtype=object)).tolist() == [102, 101]


@pytest.mark.parametrize("timeout, error", [
    (-2**70, ValueError), (-0.5, ValueError), (float("nan"), ValueError),
    ("1", TypeError), (b"1", TypeError), ([1], TypeError),
])
def test_a_timeout_is_a_number_of_seconds(db, timeout, error):
    with pytest.raises(error):
        db.wait_for_write(timeout)
    with pytest.raises(error):
        db.changes(timeout)
    with pytest.raises(error):
        kelvo.ChangeFeed(db).changes(timeout)


def test_a_huge_timeout_waits_as_forever_does(db, spawn):
    writer = spawn("""
        import sys, kelvo
        with kelvo.open(sys.argv[1]) as db:
            input()
            db["P-101"][3] = 1
    """, db.path)
    feed = kelvo.ChangeFeed(db)
    writer.say("write")
    assert [r.name for r in feed.changes(timeout=2**2000)] == ["P-101"]
    writer.finish()


def test_numpy_bools_are_bools(db):
    r = db["P-101"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # NumPy warns when a bool_ is taken for an index
        r.set(3, np.True_, "bool")
        assert r.get(3, "bool") is True
        r.set(3, np.bool_(False), "bool")
        assert r.get(3, "bool") is False
        for key in [np.True_, True]:
            with pytest.raises(TypeError):
                r[key]
            assert key not in r and key not in db
            with pytest.raises(TypeError):
                db.group("Intake").column(key)
