"""Fixtures of the kelvo module's tests: a small plant database, unique
database names, and Python code run in separate processes."""
import itertools
import os
import subprocess
import sys
import textwrap
import uuid

import pytest

import kelvo

_serial = itertools.count()


def unique_name(prefix="py"):
    """A database name no other run uses: two files saved in the same second
    under one name would share their record area."""
    return f"{prefix}{os.getpid()}-{next(_serial)}-{uuid.uuid4().hex[:8]}"[:32]


def build_plant(path):
    """Intake: pumps P-101 and P-102; Storage: tank T-1; Outlet: pump P-201,
    which has no group information entry. Pumps hold a speed (field 3, type
    code 3, 4 bytes), tanks a level (field 4, type code 4, 8 bytes)."""
    with kelvo.Builder(unique_name()) as b:
        b.field("Pump", 1, type=1, size=4).field("Pump", 2, type=2, size=24)
        b.field("Pump", 3, type=3, size=4)
        b.field("Tank", 1, type=1, size=4).field("Tank", 2, type=2, size=24)
        b.field("Tank", 4, type=4, size=8)
        for group, name, id, speed in [("Intake", "P-101", 101, 1450), ("Intake", "P-102", 102, 900),
                                       ("Outlet", "P-201", 201, 0)]:
            p = b.create("Pump", group=group)
            p[1], p[2], p[3] = id, name, speed
        t = b.create("Tank", group="Storage")
        t[1], t[2], t[4] = 301, "T-1", 12345
        b.group_info(20, "Storage", text="Tanks", data=2)
        b.group_info(10, "Intake", text="Raw water", data=1)
        b.save(path)
    return path


@pytest.fixture
def plant(tmp_path):
    return build_plant(tmp_path / "plant.kelvo")


def _env():
    env = dict(os.environ)
    # The child imports the same kelvo as this process.
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(kelvo.__file__))
    return env


def child(script, *args, **kwargs):
    """Runs Python code in a new process (its sys.argv[1:] are `args`) and
    returns what it printed; fails when it fails."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                          capture_output=True, text=True, env=_env(), timeout=300, **kwargs)
    assert proc.returncode == 0, f"child exited {proc.returncode}:\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


class Child:
    """A process running Python code, spoken to line by line."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=_env())

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def hear(self):
        line = self.proc.stdout.readline()
        assert line, f"child ended: {self.proc.stderr.read()}"
        return line.strip()

    def finish(self):
        out, err = self.proc.communicate(timeout=300)
        assert self.proc.returncode == 0, f"child exited {self.proc.returncode}:\n{out}\n{err}"
        return out

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


@pytest.fixture
def spawn():
    """Starts Child processes and ends any left running."""
    children = []

    def start(script, *args):
        children.append(Child(script, *args))
        return children[-1]

    yield start
    for c in children:
        c.kill()
