"""Peak memory of statements that run into the work_memory setting.

Each statement runs in a process of its own, in an in-memory database, after
`SET work_memory = '<n>MB'`; the figure is the process's high-water resident
memory during the statement (reset before it) less its resident memory before
it, over the setting. Every statement here needs more than any setting asks,
so each run must end with the work_memory error; the target is a peak within
1.25x of the setting.

    PYTHONPATH=build/dev/py .venv/bin/python bench/work_memory_bench.py

BENCH_WORK_MEMORY_MB [64,256,1024]  the settings, in MiB (comma list)
BENCH_WORK_MEMORY_SHAPES [all]      the shapes below to run, separated by ";"
"""
import json
import os
import subprocess
import sys
import textwrap

# Shapes: the tables made first, then the statement.
SHAPES = {
    # Six 20-row tables multiplied out: 64 million rows.
    "cross product count(*)": (
        [f"CREATE TABLE c{i} (a INTEGER PRIMARY KEY, b TEXT)" for i in range(6)]
        + [f"INSERT INTO c{i} VALUES " + ", ".join(f"({r}, 'v{r}')" for r in range(1, 21)) for i in range(6)],
        "SELECT count(*) FROM c0, c1, c2, c3, c4, c5",
    ),
    # Every step doubles the rows of the last.
    "recursive CTE, rows doubling": (
        [],
        "WITH RECURSIVE r(n, d) AS (SELECT 1, 0 UNION ALL SELECT n * 2 + v.b, d + 1 FROM r, "
        "(SELECT 0 AS b UNION ALL SELECT 1) AS v WHERE d < 40) SELECT count(*) FROM r",
    ),
    # One row a step, each a longer text than the last.
    "recursive CTE, rows widening": (
        [],
        "WITH RECURSIVE r(n, s) AS (SELECT 1, 'x' UNION ALL SELECT n + 1, s || '" + "y" * 64 + "' FROM r "
        "WHERE n < 9000) SELECT count(*), max(length(s)) FROM r",
    ),
    # The doubling rows kept distinct (UNION keeps a set beside the rows).
    "recursive CTE UNION, rows doubling": (
        [],
        "WITH RECURSIVE r(n, d) AS (SELECT 1, 0 UNION SELECT n * 2 + v.b, d + 1 FROM r, "
        "(SELECT 0 AS b UNION ALL SELECT 1) AS v WHERE d < 40) SELECT count(*) FROM r",
    ),
}

CHILD = textwrap.dedent(
    """
    import json, sys, time
    from rerevuziz import _core

    def status():
        out = {}
        with open("/proc/self/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "VmHWM"):
                    out[k] = int(v.split()[0]) * 1024
        return out

    setup, statement, mib = json.loads(sys.argv[1])
    db = _core.connect(key="k", options=_core.DatabaseOptions(argon2_profile="iot"))
    for s in setup:
        db.execute(s)
    db.execute(f"SET work_memory = '{mib}MB'")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status()["VmRSS"]
    start = time.perf_counter()
    try:
        db.query(statement)
        error = None
    except Exception as e:
        error = str(e)
    seconds = time.perf_counter() - start
    print(json.dumps({"grown": status()["VmHWM"] - before, "error": error, "seconds": seconds}))
    """
)


def run(setup, statement, mib):
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps([setup, statement, mib])],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    settings = [int(x) for x in os.environ.get("BENCH_WORK_MEMORY_MB", "64,256,1024").split(",")]
    wanted = os.environ.get("BENCH_WORK_MEMORY_SHAPES")
    shapes = {k: v for k, v in SHAPES.items() if not wanted or k in wanted.split(";")}
    print(f"{'shape':36s} {'setting':>9s} {'peak MiB':>9s} {'x setting':>10s} {'seconds':>8s}  outcome")
    worst = 0.0
    for name, (setup, statement) in shapes.items():
        for mib in settings:
            r = run(setup, statement, mib)
            ratio = r["grown"] / (mib << 20)
            worst = max(worst, ratio)
            ok = r["error"] is not None and "work_memory" in r["error"]
            outcome = "work_memory error" if ok else f"UNEXPECTED: {r['error'] or 'no error'}"
            print(f"{name:36s} {mib:>7d}MB {r['grown'] / (1 << 20):>9.1f} {ratio:>9.2f}x {r['seconds']:>8.2f}  "
                  f"{outcome}", flush=True)
    print(f"worst peak {worst:.2f}x the setting (target <= 1.25x): {'met' if worst <= 1.25 else 'NOT met'}")


if __name__ == "__main__":
    main()
