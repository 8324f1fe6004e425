"""Statement shapes timed against other builds of the module: INSERT into
tables with VIRTUAL generated columns, uncached left-deep chains, and the
shapes whose names are checked before they run.

Workloads (microseconds of process CPU time per call, per row for the
inserts):
  insert one <table>    INSERT INTO t (id, a, b) VALUES ($1, $2, $3), one row
                        per call, from the statement cache, in one transaction
  insert values100 <t>  one INSERT of 100 VALUES rows of parameters per call
  insert select <t>     INSERT INTO t (id, a, b) SELECT id + $1, a, b FROM src
                        (500 rows per call)
    <table> is "virtual" (two VIRTUAL INTEGER columns: a + b and a * 3 + 1),
    "virtual text" (a VIRTUAL upper(b) over a TEXT b), "virtual three"
    (VIRTUAL a + 1 INTEGER, a * 0.5 DOUBLE and b || '-x' TEXT over a TEXT b),
    "stored" (the
    "virtual" columns STORED) and "plain" (no generated column).
  chain cols N          SELECT a + a + ... + a (N terms) FROM c WHERE id = 1
  chain consts N        SELECT 1 + 1 + ... + 1 (N terms) FROM c WHERE id = 1
  chain or N            SELECT id FROM c WHERE a = 1 OR a = 2 OR ... (N terms)
  chain and N           SELECT id FROM c WHERE a <> 1 AND a <> 2 AND ... (N terms)
    N is 100, 200, 400 and 800; every call's text differs (its output
    alias), so each call is parsed, checked and planned anew.
  nested in 20          20 levels of `id IN (SELECT id FROM ...)`, uncached
  shape greatest 1000   SELECT greatest(a, 1, 2, ..., 999) FROM c WHERE id = 1
  shape in exprs 1000   SELECT id FROM c WHERE a IN ((0 + 0), (1 + 0), ..., (999 + 0))
  shape in literals 1000
                        SELECT id FROM c WHERE a IN (0, 1, ..., 999)
  shape balanced 1024   SELECT a + a + ... + a FROM c WHERE id = 1, the 1,024
                        terms as a balanced tree of parenthesised pairs
    uncached, as the chains are: the statement's checks walk every node.
  star join 800         SELECT * FROM l JOIN r ON l.id = r.id LIMIT <k>: a
                        join's `*` over two tables of 400 columns, one row
  star view 800         SELECT * FROM vj LIMIT <k>, vj that join's `*`
  star cte 800          WITH c AS (that join's `*`) SELECT * FROM c LIMIT <k>
    uncached (<k> differs per call): naming the 800 join-made columns.
  point select          SELECT id, name FROM items WHERE id = <k>, uncached
  cached point select   SELECT id, name FROM items WHERE id = $1 from the
                        statement cache: the cost of one plain call through
                        the module

One build (the module on PYTHONPATH), printing JSON:

    PYTHONPATH=build/dev/py .venv/bin/python bench/statement_shapes_bench.py

Builds compared (module folders; the first is the base). Each round runs
each group of workloads (one table's inserts, one chain shape, the name
shapes) under every build back to back, each in a child process, in an
order that rotates from group to group, all children pinned to the same
cores; the last build runs a second time as an A/A control, so the noise
shows beside the ratios:

    .venv/bin/python bench/statement_shapes_bench.py --cpus 6,7 \\
        --builds /work/prev-builds/c672501/build/py build/dev/py

prints, per workload, each build's median time, the median over rounds of
its time over the base's in the same round, and its lowest time over the
base's lowest (above 1: slower than the base; on a shared machine other
work only adds time, so the lowest is the steadier figure). `scripts/build_module_at.sh COMMIT DIR` builds another commit's
module into DIR/build/py.

On a loaded machine the times move with the load; `--instructions` counts,
under callgrind, the instructions each workload takes per call (per row for
the inserts) under each build instead, from two runs of each workload alone
(at BENCH_SCALE and twice it, so the set-up cancels out; a small BENCH_SCALE
such as 0.02 keeps the runs short):

    .venv/bin/python bench/statement_shapes_bench.py --instructions --cpus 6,7 \\
        --builds /work/prev-builds/c672501/build/py build/dev/py

Sizes come from the environment (defaults in brackets):
  BENCH_SCALE [1.0]   multiplies every call count
  BENCH_ROUNDS [5]    rounds of a comparison
  BENCH_ONLY [all]    workload name prefixes to run, comma separated
"""

import json
import os
import statistics
import subprocess
import sys
import time

KEY = "bench passphrase: correct horse battery staple"
SCALE = float(os.environ.get("BENCH_SCALE", 1.0))
ROUNDS = max(1, int(os.environ.get("BENCH_ROUNDS", 5)))
ONLY = [w.strip() for w in os.environ.get("BENCH_ONLY", "").split(",") if w.strip()]
GROUP = os.environ.get("BENCH_GROUP")  # set by a comparison for its children
EXACT = os.environ.get("BENCH_EXACT")  # set by an instruction count for its children
MADE = []  # calls made by each time_calls, in order

INSERT_TABLES = {
    "virtual": "v INTEGER GENERATED ALWAYS AS (a + b) VIRTUAL, w INTEGER GENERATED ALWAYS AS (a * 3 + 1) VIRTUAL",
    "virtual text": "u TEXT GENERATED ALWAYS AS (upper(b)) VIRTUAL",
    "virtual three": "v INTEGER GENERATED ALWAYS AS (a + 1) VIRTUAL, d DOUBLE GENERATED ALWAYS AS (a * 0.5) VIRTUAL, "
    "s TEXT GENERATED ALWAYS AS (b || '-x') VIRTUAL",
    "stored": "v INTEGER GENERATED ALWAYS AS (a + b) STORED, w INTEGER GENERATED ALWAYS AS (a * 3 + 1) STORED",
    "plain": None,
}
TEXT_TABLES = ("virtual text", "virtual three")
CHAIN_SHAPES = ("cols", "consts", "or", "and")
SHAPES = ("greatest 1000", "in exprs 1000", "in literals 1000", "balanced 1024")
STARS = ("join", "view", "cte")
STAR_WIDTH = 400  # columns of each joined table
CHAIN_TERMS = (100, 200, 400, 800)
SELECT_ROWS = 500


def calls(n):
    return max(1, int(n * SCALE))


def workload_names():
    names = [f"insert {kind} {table}" for table in INSERT_TABLES for kind in ("one", "values100", "select")]
    names += [f"chain {shape} {n}" for shape in CHAIN_SHAPES for n in CHAIN_TERMS]
    names += [f"shape {shape}" for shape in SHAPES]
    names += [f"star {shape} {2 * STAR_WIDTH}" for shape in STARS]
    return names + ["nested in 20", "point select", "cached point select"]


def group_of(name):
    """The workloads one child process runs together in a comparison."""
    if name.startswith("insert "):
        return "insert " + name.split(" ", 2)[2]
    if name.startswith("chain "):
        return " ".join(name.split(" ")[:2])
    if name.startswith("shape "):
        return "shapes"
    if name.startswith("star "):
        return "stars"
    return "names"


def wanted(name):
    if EXACT:
        return name == EXACT
    if GROUP and group_of(name) != GROUP:
        return False
    return not ONLY or any(name.startswith(p) for p in ONLY)


def b_value(table, i):
    return f"t{i % 97}" if table in TEXT_TABLES else i % 1000


def create_insert_table(db, name, table):
    b_type = "TEXT" if table in TEXT_TABLES else "INTEGER"
    extra = INSERT_TABLES[table]
    cols = f"id INTEGER PRIMARY KEY, a INTEGER, b {b_type}" + (f", {extra}" if extra else "")
    db.execute(f"CREATE TABLE {name} ({cols})")


def time_calls(n, fn):
    MADE.append(min(n, 200) + n)
    for i in range(min(n, 200)):  # warm the statement cache
        fn(-1 - i)
    start = time.process_time()
    for i in range(n):
        fn(i)
    return (time.process_time() - start) / n * 1e6


def insert_workloads(core, options, out):
    for table in INSERT_TABLES:
        if not any(wanted(f"insert {kind} {table}") for kind in ("one", "values100", "select")):
            continue
        db = core.connect(key=KEY, options=options)
        tag = table.replace(" ", "_")
        if wanted(f"insert one {table}"):
            create_insert_table(db, f"one_{tag}", table)
            sql = f"INSERT INTO one_{tag} (id, a, b) VALUES ($1, $2, $3)"
            db.execute("BEGIN")
            out[f"insert one {table}"] = time_calls(calls(100_000), lambda i: db.execute(sql, [i, i, b_value(table, i)]))
            db.execute("COMMIT")
        if wanted(f"insert values100 {table}"):
            create_insert_table(db, f"many_{tag}", table)
            rows = ", ".join(f"(${3 * r + 1}, ${3 * r + 2}, ${3 * r + 3})" for r in range(100))
            sql = f"INSERT INTO many_{tag} (id, a, b) VALUES {rows}"

            n = calls(2_000)
            # The parameters are made before the clock starts: only the statement is timed.
            batches = {}
            for i in range(-min(n, 200), n):
                batches[i] = [x for r in range(100) for x in (i * 100 + r, i * 100 + r, b_value(table, i * 100 + r))]
            db.execute("BEGIN")
            out[f"insert values100 {table}"] = time_calls(n, lambda i: db.execute(sql, batches[i])) / 100
            db.execute("COMMIT")
        if wanted(f"insert select {table}"):
            create_insert_table(db, f"copy_{tag}", table)
            db.execute(f"CREATE TABLE src_{tag} (id INTEGER PRIMARY KEY, a INTEGER, b {'TEXT' if table in TEXT_TABLES else 'INTEGER'})")
            db.execute("BEGIN")
            for i in range(SELECT_ROWS):
                db.execute(f"INSERT INTO src_{tag} VALUES ($1, $2, $3)", [i, i, b_value(table, i)])
            sql = f"INSERT INTO copy_{tag} (id, a, b) SELECT id + $1, a, b FROM src_{tag}"
            out[f"insert select {table}"] = (
                time_calls(calls(400), lambda i: db.execute(sql, [(i + 1000) * SELECT_ROWS])) / SELECT_ROWS
            )
            db.execute("COMMIT")
        db.close()


def shape_table(core, options):
    """A database holding c (id, a) of 100 rows, which the uncached shapes read."""
    db = core.connect(key=KEY, options=options)
    db.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, a INTEGER)")
    for i in range(100):
        db.execute("INSERT INTO c VALUES ($1, $2)", [i, i * 7])
    return db


def chain_workloads(core, options, out):
    if not any(wanted(n) for n in workload_names() if n.startswith("chain ")):
        return
    db = shape_table(core, options)
    shapes = {
        "cols": lambda n: f"SELECT {' + '.join(['a'] * n)} AS x{{}} FROM c WHERE id = 1",
        "consts": lambda n: f"SELECT {' + '.join(['1'] * n)} AS x{{}} FROM c WHERE id = 1",
        "or": lambda n: f"SELECT id AS x{{}} FROM c WHERE " + " OR ".join(f"a = {k}" for k in range(n)),
        "and": lambda n: f"SELECT id AS x{{}} FROM c WHERE " + " AND ".join(f"a <> {k}" for k in range(n)),
    }
    for shape, text in shapes.items():
        for n in CHAIN_TERMS:
            name = f"chain {shape} {n}"
            if not wanted(name):
                continue
            sql = text(n)
            out[name] = time_calls(calls(200_000 // n), lambda i: db.query(sql.format(i + 1_000_000)))
    db.close()


def balanced_sum(terms):
    """`a + a + ...` of `terms` terms (a power of two) as a balanced tree."""
    return "a" if terms == 1 else f"({balanced_sum(terms // 2)} + {balanced_sum(terms // 2)})"


def shape_workloads(core, options, out):
    if not any(wanted(f"shape {shape}") for shape in SHAPES):
        return
    db = shape_table(core, options)
    texts = {
        "greatest 1000": "SELECT greatest(a, " + ", ".join(str(k) for k in range(1, 1000)) + ") AS x{} FROM c WHERE id = 1",
        "in exprs 1000": "SELECT id AS x{} FROM c WHERE a IN (" + ", ".join(f"({k} + 0)" for k in range(1000)) + ")",
        "in literals 1000": "SELECT id AS x{} FROM c WHERE a IN (" + ", ".join(str(k) for k in range(1000)) + ")",
        "balanced 1024": f"SELECT {balanced_sum(1024)} AS x{{}} FROM c WHERE id = 1",
    }
    for shape, sql in texts.items():
        if wanted(f"shape {shape}"):
            out[f"shape {shape}"] = time_calls(calls(400), lambda i: db.query(sql.format(i + 1_000_000)))
    db.close()


def star_workloads(core, options, out):
    names = {shape: f"star {shape} {2 * STAR_WIDTH}" for shape in STARS}
    if not any(wanted(n) for n in names.values()):
        return
    db = core.connect(key=KEY, options=options)
    for t in ("l", "r"):
        cols = ", ".join(f"{t}{k} INTEGER" for k in range(1, STAR_WIDTH))
        db.execute(f"CREATE TABLE {t} (id INTEGER PRIMARY KEY, {cols})")
        db.execute(f"INSERT INTO {t} VALUES (1, {', '.join(str(k) for k in range(1, STAR_WIDTH))})")
    join = "SELECT * FROM l JOIN r ON l.id = r.id"
    db.execute(f"CREATE VIEW vj AS {join}")
    texts = {"join": join + " LIMIT {}", "view": "SELECT * FROM vj LIMIT {}",
             "cte": f"WITH c AS ({join}) SELECT * FROM c LIMIT {{}}"}
    for shape, sql in texts.items():
        if wanted(names[shape]):
            out[names[shape]] = time_calls(calls(2_000), lambda i: db.query(sql.format(i + 1_000_000)))
    db.close()


def name_workloads(core, options, out):
    if not any(wanted(n) for n in ("nested in 20", "point select", "cached point select")):
        return
    db = core.connect(key=KEY, options=options)
    db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)")
    for level in range(21):
        db.execute(f"CREATE TABLE n{level} (id INTEGER PRIMARY KEY, v INTEGER)")
    db.execute("BEGIN")
    for i in range(1000):
        db.execute("INSERT INTO items VALUES ($1, $2)", [i, f"item-{i}"])
    for level in range(21):
        for i in range(20):
            db.execute(f"INSERT INTO n{level} VALUES ($1, $2)", [i, i])
    db.execute("COMMIT")
    if wanted("nested in 20"):
        inner = "SELECT id FROM n20"
        for level in range(19, 0, -1):
            inner = f"SELECT id FROM n{level} WHERE id IN ({inner})"
        sql = f"SELECT id AS x{{}} FROM n0 WHERE id IN ({inner})"
        out["nested in 20"] = time_calls(calls(4_000), lambda i: db.query(sql.format(i + 1_000_000)))
    if wanted("point select"):
        out["point select"] = time_calls(
            calls(40_000), lambda i: db.query(f"SELECT id, name FROM items WHERE id = {(i + 1_000_000) % 1000}")
        )
    if wanted("cached point select"):
        sql = "SELECT id, name FROM items WHERE id = $1"
        out["cached point select"] = time_calls(calls(100_000), lambda i: db.query(sql, [i % 1000]))
    db.close()


def run_one_build():
    """Times every workload under the module on PYTHONPATH; prints JSON."""
    from rerevuziz import _core

    options = _core.DatabaseOptions(argon2_profile="iot")
    out = {}
    insert_workloads(_core, options, out)
    chain_workloads(_core, options, out)
    shape_workloads(_core, options, out)
    star_workloads(_core, options, out)
    name_workloads(_core, options, out)
    out["_calls"] = dict(zip(out.keys(), MADE))
    print(json.dumps(out))


def rows_per_call(name):
    if name.startswith("insert values100"):
        return 100
    return SELECT_ROWS if name.startswith("insert select") else 1


def instructions(path, cpus, name, scale):
    """Instructions of one child running `name` at `scale` (callgrind's
    count), and the calls it made."""
    env = dict(os.environ, PYTHONPATH=os.path.abspath(path), BENCH_EXACT=name, BENCH_SCALE=str(scale))
    args = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, os.path.abspath(__file__)]
    if cpus:
        args = ["taskset", "-c", cpus] + args
    done = subprocess.run(args, env=env, check=True, capture_output=True, text=True)
    calls = json.loads(done.stdout)["_calls"][name]
    collected = [line for line in done.stderr.splitlines() if "Collected :" in line]
    return int(collected[-1].split(":")[-1]), calls


def compare_instructions(builds, cpus):
    """Instructions per call (per row for the inserts) of each workload under
    each build: the difference between a run at BENCH_SCALE and one at twice
    it, over the calls the second made beyond the first, so the set-up
    (opening, creating, filling) cancels out. Counts do not move with the
    machine's load as times do."""
    names = [n for n in workload_names() if wanted(n)]
    print("instructions per call (per row for the inserts); x k: over build 0's")
    for k, path in enumerate(builds):
        print(f"build {k}: {path}")
    print(f"{'workload':<28}" + "".join(f"{'instr ' + str(k):>14}" for k in range(len(builds)))
          + "".join(f"{'x ' + str(k):>8}" for k in range(1, len(builds))))
    for name in names:
        per = []
        for path in builds:
            low, low_calls = instructions(path, cpus, name, SCALE)
            high, high_calls = instructions(path, cpus, name, 2 * SCALE)
            per.append((high - low) / max(1, high_calls - low_calls) / rows_per_call(name))
        print(f"{name:<28}" + "".join(f"{p:14.0f}" for p in per) + "".join(f"{p / per[0]:8.3f}" for p in per[1:]))


def compare(builds, cpus):
    runs = list(builds) + [builds[-1]]  # the last build again: the A/A control
    labels = [f"build {k}" for k in range(len(builds))] + [f"build {len(builds) - 1} again"]
    names = [n for n in workload_names() if wanted(n)]
    groups = list(dict.fromkeys(group_of(n) for n in names))
    times = [[{} for _ in range(ROUNDS)] for _ in runs]
    # Each group of workloads runs under every build back to back, so that
    # the builds meet the same load; the order rotates from group to group.
    turn = 0
    for r in range(ROUNDS):
        for group in groups:
            for k in [(j + turn) % len(runs) for j in range(len(runs))]:
                env = dict(os.environ, PYTHONPATH=os.path.abspath(runs[k]), BENCH_GROUP=group)
                args = [sys.executable, os.path.abspath(__file__)]
                if cpus:
                    args = ["taskset", "-c", cpus] + args
                done = subprocess.run(args, env=env, check=True, capture_output=True, text=True)
                times[k][r].update({n: t for n, t in json.loads(done.stdout).items() if n != "_calls"})
            turn += 1
        print(f"round {r + 1}/{ROUNDS} done", file=sys.stderr)
    for k, path in enumerate(runs):
        print(f"{labels[k]}: {path}")
    print("us k: median microseconds; x base k: median over rounds of the time over the base's in the same round;")
    print("min x k: lowest time over the base's lowest; A/A: the last build over itself (median of rounds)")
    head = f"{'workload':<26}" + "".join(f"{'us ' + str(k):>10}" for k in range(len(runs)))
    head += "".join(f"{'x base ' + str(k):>10}{'min x ' + str(k):>9}" for k in range(1, len(runs)))
    print(head + f"{'A/A':>7}")
    for key in names:
        med = [statistics.median(t[key] for t in ts) for ts in times]
        low = [min(t[key] for t in ts) for ts in times]
        line = f"{key:<26}" + "".join(f"{m:10.2f}" for m in med)
        for k in range(1, len(runs)):
            ratio = statistics.median(times[k][r][key] / times[0][r][key] for r in range(ROUNDS))
            line += f"{ratio:10.3f}{low[k] / low[0]:9.3f}"
        control = statistics.median(times[-1][r][key] / times[-2][r][key] for r in range(ROUNDS))
        print(line + f"{control:7.3f}")


def main(argv):
    if argv[:1] == ["--builds"] or "--builds" in argv:
        cpus = None
        if "--cpus" in argv:
            at = argv.index("--cpus")
            cpus = argv[at + 1]
            del argv[at : at + 2]
        counting = "--instructions" in argv
        if counting:
            argv.remove("--instructions")
        builds = argv[argv.index("--builds") + 1 :]
        if not builds:
            raise SystemExit("--builds needs at least one module folder")
        (compare_instructions if counting else compare)(builds, cpus)
    else:
        run_one_build()


if __name__ == "__main__":
    main(sys.argv[1:])
