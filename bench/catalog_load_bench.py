"""Instructions of loading the SQL catalog when a file is opened, for files
an earlier build made, in each build given: the inclusive count of
`load_catalog` under callgrind, one open each (instructions do not vary from
run to run as times do on a shared machine).

    .venv/bin/python bench/catalog_load_bench.py --builds OLD_PY NEW_PY ...

Each --builds entry is a directory to put on PYTHONPATH (a module of another
commit comes from scripts/build_module_at.sh). The files are made by the
first build; ratios are against it. The workloads:
  readers    the 5737de9 fixture of tests/python/data (views, materialized
             views, triggers and indexes over join-made names, two renamed)
  quoted     2,000 views reading a join's columns by quoted full names
  renamed    2,000 views whose items hold a rename's whole-name alias
             (`t.a AS "t.x"`): the most a file can ask of the load
  matviews   2,000 materialized views of a join's `*` (empty), whose
             columns an earlier build's records leave unsplit
BENCH_VIEWS sets the 2,000.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from callgrind_total import inclusive_instructions, require_valgrind

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "tests", "python", "data", "old_readers_5737de9.qdb")
KEY = "pw"
VIEWS = int(os.environ.get("BENCH_VIEWS", 2000))

MAKE = """
import sys
from rerevuziz import _core
path, kind, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
db = _core.connect(path, key=%r)
db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)")
db.execute("CREATE TABLE k (kid INTEGER PRIMARY KEY, c INTEGER)")
db.execute("BEGIN")
for i in range(n):
    if kind == "matviews":
        db.execute(f"CREATE MATERIALIZED VIEW m{i} AS SELECT * FROM t JOIN k ON k.kid = t.id WHERE t.a > {i}")
    elif kind == "quoted":
        db.execute(f'CREATE VIEW v{i} AS SELECT "t.a", "k.c" AS q FROM (SELECT * FROM t JOIN k ON true) AS s '
                   f'WHERE "t.b" > {i}')
    else:
        db.execute(f'CREATE VIEW v{i} AS SELECT t.a AS "t.x{i}", t.b AS "t.y" FROM t WHERE t.a > {i}')
db.execute("COMMIT")
db.close()
""" % KEY

OPEN = """
import sys
from rerevuziz import _core
db = _core.connect(sys.argv[1], key=%r)
db.query("SELECT 1")
db.close()
""" % KEY


def run(build, code, *args, **kw):
    env = dict(os.environ, PYTHONPATH=build)
    return subprocess.run([sys.executable, "-c", code, *args], env=env, check=True, **kw)


def load_instructions(build, path):
    return inclusive_instructions(build, "*load_catalog*", OPEN, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--builds", nargs="+", required=True, help="module directories, the first making the files")
    builds = parser.parse_args().builds
    require_valgrind()
    with tempfile.TemporaryDirectory() as work:
        files = {}
        for kind in ("quoted", "renamed", "matviews"):
            files[kind] = os.path.join(work, f"{kind}.qdb")
            run(builds[0], MAKE, files[kind], kind, str(VIEWS))
        readers = os.path.join(work, "readers.qdb")
        for side in ("", ".quorvel-keys", ".quorvel-audit"):
            shutil.copyfile(FIXTURE + side, readers + side)
        files = {"readers": readers, **files}
        print("| workload | " + " | ".join(builds) + " |")
        print("|---|" + "---|" * len(builds))
        for kind, path in files.items():
            counts = []
            for build in builds:
                # A copy each: an open may write to the file.
                copy = os.path.join(work, "open.qdb")
                for side in ("", ".quorvel-keys", ".quorvel-audit"):
                    if os.path.exists(path + side):
                        shutil.copyfile(path + side, copy + side)
                counts.append(load_instructions(build, copy))
            cells = [f"{counts[0] / 1e6:.2f}M"] + [f"{c / 1e6:.2f}M ({c / counts[0]:.2f}x)" for c in counts[1:]]
            print(f"| {kind} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
