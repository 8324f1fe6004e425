"""Instructions of ALTER TABLE ADD COLUMN on an in-memory database with 50
views, in each build given: the inclusive count of `execute_alter_table`
under callgrind over 10 statements, divided by 10.

    .venv/bin/python bench/add_column_bench.py --builds OLD_PY NEW_PY ...

Each --builds entry is a directory to put on PYTHONPATH (a module of another
commit comes from scripts/build_module_at.sh); ratios are against the first.
The workloads: the column added to the table every view reads (each view's
correlated subquery reads it), and to a table no view reads.
"""

import argparse

from callgrind_total import inclusive_instructions, require_valgrind

WORK = """
import sys
from rerevuziz import _core
db = _core.connect(key="pw")
db.execute("CREATE TABLE o (k INTEGER PRIMARY KEY, x INTEGER)")
db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, y INTEGER)")
db.execute("CREATE TABLE u (id INTEGER PRIMARY KEY, z INTEGER)")
for i in range(50):
    db.execute(f"CREATE VIEW v{i} AS SELECT k, (SELECT count(*) FROM t WHERE t.id <= o.x + {i}) AS n "
               f"FROM o WHERE k > {i}")
for j in range(10):
    db.execute(f"ALTER TABLE {sys.argv[1]} ADD COLUMN c{j} INTEGER")
"""
STATEMENTS = 10


def instructions(build, table):
    return inclusive_instructions(build, "*execute_alter_table*", WORK, table) / STATEMENTS


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--builds", nargs="+", required=True, help="module directories")
    builds = parser.parse_args().builds
    require_valgrind()
    print("| ADD COLUMN to | " + " | ".join(builds) + " |")
    print("|---|" + "---|" * len(builds))
    for table, label in (("t", "the table 50 views read"), ("u", "a table no view reads")):
        counts = [instructions(build, table) for build in builds]
        cells = [f"{counts[0] / 1e6:.3f}M"] + [f"{c / 1e6:.3f}M ({c / counts[0]:.1f}x)" for c in counts[1:]]
        print(f"| {label} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
