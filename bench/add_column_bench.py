"""Instructions of ALTER TABLE ADD COLUMN on an in-memory database with 50
views, in each build given: the inclusive count of `execute_alter_table`
under callgrind over 10 statements, divided by 10.

    .venv/bin/python bench/add_column_bench.py --builds OLD_PY NEW_PY ...

Each --builds entry is a directory to put on PYTHONPATH (a module of another
commit comes from scripts/build_module_at.sh); ratios are against the first.
The workloads: the column added to the table every view reads (each view's
correlated subquery reads it), to that table when each view also names every
new column's name (qualified, as columns of o), to a table every view reads
through `*`, and to a table no view reads.
"""

import argparse

from callgrind_total import inclusive_instructions, require_valgrind

WORK = """
import sys
from rerevuziz import _core
db = _core.connect(key="pw")
db.execute("CREATE TABLE o (k INTEGER PRIMARY KEY, x INTEGER, " + ", ".join(f"c{j} INTEGER" for j in range(10)) + ")")
db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, y INTEGER)")
db.execute("CREATE TABLE u (id INTEGER PRIMARY KEY, z INTEGER)")
form, table = sys.argv[1], sys.argv[2]
for i in range(50):
    if form == "named":
        named = ", ".join(f"o.c{j}" for j in range(10))
        db.execute(f"CREATE VIEW v{i} AS SELECT k, {named} FROM o "
                   f"WHERE EXISTS (SELECT 1 FROM t WHERE t.id = o.x + {i})")
    elif form == "star":
        db.execute(f"CREATE VIEW v{i} AS SELECT * FROM t WHERE id > {i}")
    else:
        db.execute(f"CREATE VIEW v{i} AS SELECT k, (SELECT count(*) FROM t WHERE t.id <= o.x + {i}) AS n "
                   f"FROM o WHERE k > {i}")
for j in range(10):
    db.execute(f"ALTER TABLE {table} ADD COLUMN c{j} INTEGER")
"""
STATEMENTS = 10
WORKLOADS = (
    ("plain", "t", "the table 50 views read"),
    ("named", "t", "the same, each view naming the new column"),
    ("star", "t", "the table 50 views read through *"),
    ("plain", "u", "a table no view reads"),
)


def instructions(build, form, table):
    return inclusive_instructions(build, "*execute_alter_table*", WORK, form, table) / STATEMENTS


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--builds", nargs="+", required=True, help="module directories")
    builds = parser.parse_args().builds
    require_valgrind()
    print("| ADD COLUMN to | " + " | ".join(builds) + " |")
    print("|---|" + "---|" * len(builds))
    for form, table, label in WORKLOADS:
        counts = [instructions(build, form, table) for build in builds]
        cells = [f"{counts[0] / 1e6:.3f}M"] + [f"{c / 1e6:.3f}M ({c / counts[0]:.1f}x)" for c in counts[1:]]
        print(f"| {label} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
