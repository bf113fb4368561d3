"""The kelvo Python module against Python's sqlite3 (in memory and in a file)
and the lmdb binding, on the same records, in one run: a field read by
record, a lookup by name, and one field of every record. Prints a table of
ns per operation (medians) with the ratios, and the targets met or not.

    bash bench/python.sh [--n 10000,1000000] [--reps 5] [--queries 200000] [--round 0.05]
                         [--smoke]
"""
import argparse
import os
import random
import shutil
import sqlite3
import statistics
import string
import struct
import sys
import tempfile
import time

import lmdb
import numpy as np

import kelvo

GROUP = 50_000  # records per group, as the C benchmark lays them out
# id u32, name (up to 24 characters and a zero), value i32, level f64, class
LAYOUT = [(1, 1, 4), (2, 2, 32), (3, 3, 4), (4, 4, 8), (6, 6, 16)]
ROW = np.dtype([("id", "<u4"), ("name", "S32"), ("value", "<i4"), ("level", "<f8"),
                ("cls", "S16")])
PACK = struct.Struct("<I32si d16s".replace(" ", ""))
VALUE_AT = 36  # the value's offset in a packed record
CLASSES = [f"class-{i}" for i in range(12)]


def make_data(n, seed):
    rng = random.Random(seed)
    ids = rng.sample(range(1, 2**32), n)
    names, folded = [], set()
    alphabet = string.ascii_letters + string.digits + "-"
    while len(names) < n:
        name = "".join(rng.choice(alphabet) for _ in range(rng.randint(8, 24)))
        if name.lower() not in folded:
            folded.add(name.lower())
            names.append(name)
    values = [rng.randint(-2**31, 2**31 - 1) for _ in range(n)]
    return ids, names, values


def scramble(rng, name):
    return "".join(c.upper() if rng.random() < 0.5 else c.lower() for c in name)


def timed(fn, number):
    """Seconds per run of fn(), over `number` runs."""
    start = time.perf_counter_ns()
    for _ in range(number):
        fn()
    return (time.perf_counter_ns() - start) / 1e9 / number


def runs_for(fn, seconds):
    """How many runs of fn() take about `seconds`."""
    return max(1, round(seconds / max(timed(fn, 1), 1e-9)))


class Kelvo:
    name = "kelvo"

    def __init__(self, dir, data):
        ids, names, values = data
        path = os.path.join(dir, "bench.kelvo")
        types = {"3": "i32", "4": "f64", "6": "text"}
        with kelvo.Builder(f"pybench-{os.getpid()}", types=types) as b:
            for f, code, size in LAYOUT:
                b.field("Rec", f, type=code, size=size)
            for i, (id, name, value) in enumerate(zip(ids, names, values)):
                r = b.create("Rec", group=f"G{i // GROUP}")
                r[1], r[2], r[3], r[4], r[6] = id, name, value, i * 0.5, CLASSES[i % 12]
            b.save(path)
        self.db = kelvo.open(path, types=types)
        self.n = len(ids)

    def records(self, positions):
        handles = [((i % GROUP + 1) << 16) | (i // GROUP + 1) for i in positions]
        return [self.db.record(h) for h in handles]

    def read(self, records):
        total = 0
        for r in records:
            total += r[3]
        return total

    def get(self, records):
        for r in records:
            r[3]

    def lookup(self, names):
        db = self.db
        found = 0
        for name in names:
            found += db.find(name) is not None
        return found

    def column(self):
        return self.db.column(3, np.int32)

    def close(self):
        self.db.close()


class Lmdb:
    name = "lmdb"

    def __init__(self, dir, data):
        ids, names, values = data
        self.env = lmdb.open(os.path.join(dir, "lmdb"), map_size=4 << 30, max_dbs=2,
                             sync=True, readahead=False)
        self.records_db = self.env.open_db(b"records", integerkey=True)
        self.names_db = self.env.open_db(b"names")
        with self.env.begin(write=True) as txn:
            for i, (id, name, value) in enumerate(zip(ids, names, values)):
                key = struct.pack("=I", id)
                txn.put(key, PACK.pack(id, name.encode(), value, i * 0.5,
                                       CLASSES[i % 12].encode()), db=self.records_db)
                txn.put(name.lower().encode(), key, db=self.names_db)
        # Read transactions whose default database is the one asked.
        self.txn = self.env.begin(db=self.records_db)
        self.names_txn = self.env.begin(db=self.names_db)
        self.ids = ids

    def keys(self, positions):
        return [struct.pack("=I", self.ids[i]) for i in positions]

    def get(self, keys):
        get = self.txn.get
        for k in keys:
            get(k)

    def read(self, keys):
        get, unpack = self.txn.get, struct.Struct("<i").unpack_from
        total = 0
        for k in keys:
            total += unpack(get(k), VALUE_AT)[0]
        return total

    def lookup(self, names):
        get = self.names_txn.get
        found = 0
        for name in names:
            found += get(name.lower().encode()) is not None
        return found

    def column(self):
        unpack = struct.Struct("<i").unpack_from
        total = 0
        for v in self.txn.cursor().iternext(keys=False, values=True):
            total += unpack(v, VALUE_AT)[0]
        return total

    def close(self):
        self.txn.abort()
        self.names_txn.abort()
        self.env.close()


class Sqlite:
    def __init__(self, dir, data, memory):
        ids, names, values = data
        self.name = "sqlite-mem" if memory else "sqlite-file"
        self.con = sqlite3.connect(":memory:" if memory else os.path.join(dir, "bench.sqlite"),
                                   isolation_level=None)
        self.con.execute("PRAGMA cache_size = -1000000")  # all of it in the page cache
        self.con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE, "
                         "value INTEGER, level REAL, class TEXT)")
        self.con.execute("BEGIN")
        self.con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                             ((id, name, value, i * 0.5, CLASSES[i % 12])
                              for i, (id, name, value) in enumerate(zip(ids, names, values))))
        self.con.execute("CREATE INDEX t_name ON t (name)")
        self.con.execute("COMMIT")
        plan = self.con.execute("EXPLAIN QUERY PLAN SELECT id FROM t WHERE name = ?",
                                ("x",)).fetchall()
        assert any("t_name" in str(row) for row in plan), plan
        self.con.execute("BEGIN")  # one long read transaction, like lmdb's
        self.ids = ids

    def keys(self, positions):
        return [self.ids[i] for i in positions]

    def read(self, keys):
        execute = self.con.execute
        total = 0
        for k in keys:
            total += execute("SELECT value FROM t WHERE id = ?", (k,)).fetchone()[0]
        return total

    def lookup(self, names):
        execute = self.con.execute
        found = 0
        for name in names:
            found += execute("SELECT id FROM t WHERE name = ?", (name,)).fetchone() is not None
        return found

    def column(self):
        return sum(v for (v,) in self.con.execute("SELECT value FROM t"))

    def close(self):
        self.con.close()


def run(n, args, rows, checks):
    rng = random.Random(args.seed + n)
    data = make_data(n, args.seed + n)
    ids, names, values = data
    expected_sum = sum(values)
    q = min(args.queries, n)
    positions = [rng.randrange(n) for _ in range(q)]
    expected_reads = sum(values[i] for i in positions)
    queries = [scramble(rng, names[rng.randrange(n)]) for _ in range(q // 2)]
    queries += ["~" + names[rng.randrange(n)] for _ in range(q - len(queries))]  # misses
    rng.shuffle(queries)
    hits = sum(not name.startswith("~") for name in queries)
    dir = tempfile.mkdtemp(prefix="kelvo-pybench-", dir=args.dir)
    systems = []
    try:
        for make in [lambda: Kelvo(dir, data), lambda: Lmdb(dir, data),
                     lambda: Sqlite(dir, data, True), lambda: Sqlite(dir, data, False)]:
            systems.append(make())
        # What each system measures, per operation: (name, function, count).
        work = {}
        for system in systems:
            keys = system.records(positions) if isinstance(system, Kelvo) else system.keys(positions)
            assert system.read(keys) == expected_reads, system.name
            assert system.lookup(queries) == hits, system.name
            assert int(np.sum(system.column(), dtype=np.int64)) == expected_sum, system.name
            w = work[system.name] = [
                ("read field", lambda s=system, k=keys: s.read(k), q),
                ("name lookup", lambda s=system: s.lookup(queries), q),
                ("column", system.column, n)]
            if not isinstance(system, Sqlite):
                w.append(("get", lambda s=system, k=keys: s.get(k), q))
            if isinstance(system, Kelvo):
                everything = system.records(range(n))
                groups = system.db.groups()
                w.append(("loop of reads", lambda s=system: s.read(everything), n))
                w.append(("loop over groups", lambda: sum(r[3] for g in groups for r in g), n))
        # The floor: NumPy copying the same bytes out of a plain array of the
        # same records (strided, as the records lie), and out of a packed one.
        plain = np.zeros(n, ROW)
        plain["value"] = values
        assert int(plain["value"].sum(dtype=np.int64)) == expected_sum
        packed = np.ascontiguousarray(plain["value"])
        # NumPy's fancy indexing of the same values, in the order the
        # column reads them (record order): gathered by an index array.
        order = np.arange(n, dtype=np.intp)
        work["floor"] = [("strided", lambda: plain["value"].copy(), n),
                         ("packed", lambda: packed.copy(), n),
                         ("fancy", lambda: packed[order], n),
                         ("fancy strided", lambda: plain["value"][order], n)]
        # Rounds in turn over every system, so that a machine that slows
        # down or speeds up meanwhile moves all of them alike.
        times = {(who, what): [] for who, w in work.items() for what, _, _ in w}
        number = {(who, what): runs_for(fn, args.round) for who, w in work.items()
                  for what, fn, _ in w}
        for _ in range(args.reps):
            for who, w in work.items():
                for what, fn, count in w:
                    times[(who, what)].append(timed(fn, number[(who, what)]) / count)
        figures = {who: {what: statistics.median(times[(who, what)]) for what, _, _ in w}
                   for who, w in work.items()}
        floor = figures["floor"]
    finally:
        for system in systems:
            system.close()
        shutil.rmtree(dir, ignore_errors=True)

    k = figures["kelvo"]
    ns = lambda s: f"{s * 1e9:.1f}"
    for workload in ["read field", "name lookup", "column"]:
        peers = [figures[s][workload] for s in ["lmdb", "sqlite-mem", "sqlite-file"]]
        rows.append([workload, n, ns(k[workload])] + [ns(p) for p in peers] +
                    [f"{p / k[workload]:.1f}" for p in peers])
    loop = k["loop of reads"]
    get = figures["lmdb"]["get"]
    rows.append(["r[3] / txn.get alone", n, ns(k["get"]), ns(get), "", "", f"{get / k['get']:.1f}",
                 "", ""])
    rows.append(["kelvo loop of r[3], all records", n, ns(loop), "", "", "", "", "", ""])
    rows.append(["kelvo loop over groups, r[3]", n, ns(k["loop over groups"]), "", "", "", "", "", ""])
    rows.append(["numpy copy, strided / packed", n, "", f"{ns(floor['strided'])} / {ns(floor['packed'])}",
                 "", "", "", "", ""])
    rows.append(["numpy fancy indexing, packed / strided", n, "",
                 f"{ns(floor['fancy'])} / {ns(floor['fancy strided'])}", "", "", "", "", ""])
    checks.append((f"N={n}: a field read (r[3]) at least 3x faster than lmdb's txn.get",
                   get / k["get"] >= 3, f"{get / k['get']:.2f}x"))
    checks.append((f"N={n}: a column at least 20x faster per record than a loop of single reads",
                   loop / k["column"] >= 20, f"{loop / k['column']:.1f}x"))
    checks.append((f"N={n}: a column within 4x of NumPy copying the same bytes (strided)",
                   k["column"] / floor["strided"] <= 4, f"{k['column'] / floor['strided']:.1f}x"))
    if n >= 1_000_000:
        checks.append((f"N={n}: a column within 2x of NumPy's fancy indexing of the same values "
                       "(packed int32, record order)",
                       k["column"] / floor["fancy"] <= 2,
                       f"{k['column'] / floor['fancy']:.2f}x "
                       f"({k['column'] / floor['fancy strided']:.2f}x strided)"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", default="10000,1000000")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--queries", type=int, default=200_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--round", type=float, default=0.05,
                        help="seconds each measurement of each round takes at least")
    parser.add_argument("--dir", default=None, help="where the files go (default: /tmp)")
    parser.add_argument("--smoke", action="store_true",
                        help="every workload once at N = 1,000; results checked, targets not")
    args = parser.parse_args()
    if args.smoke:
        args.n, args.reps, args.queries, args.round = "1000", 1, 1000, 0
    rows, checks = [], []
    for n in [int(x) for x in args.n.split(",")]:
        run(n, args, rows, checks)
    print(f"kelvo module {os.path.dirname(kelvo.__file__)}; Python {sys.version.split()[0]}, "
          f"NumPy {np.__version__}, lmdb {lmdb.__version__}, SQLite {sqlite3.sqlite_version}")
    head = ["workload", "N", "kelvo ns", "lmdb ns", "sqlite-mem ns", "sqlite-file ns",
            "lmdb/kelvo", "sqlite-mem/kelvo", "sqlite-file/kelvo"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row in rows:
        print("| " + " | ".join(str(c) for c in row) + " |")
    if args.smoke:
        print("python benchmark smoke test: every result checked")
        return
    print()
    for what, met, figure in checks:
        print(f"- [{'met' if met else 'NOT MET'}] {what}: {figure}")


if __name__ == "__main__":
    main()
