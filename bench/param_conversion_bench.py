"""The conversion of query parameters: `SELECT $1, ..., $40` run BENCH_CALLS
times over an in-memory database, with forty parameters of one Python kind
each time: ints, strs, floats, dicts (JSON through json.dumps), and objects
with `__index__`.

One build:

    PYTHONPATH=build/dev/py .venv/bin/python bench/param_conversion_bench.py

Two builds, interleaved (each round runs under one build and then under the
other, in alternating order) and pinned to the same cores:

    taskset -c 2,3 .venv/bin/python bench/param_conversion_bench.py \\
        --compare /path/to/base/build/dev/py build/dev/py

prints the microseconds per call of each build (median of the rounds, with
the lowest and highest) and the ratio of the speeds, second build over first
(above 1: the second build is faster). Times are the process's CPU time.

The instructions one call runs, whole (under callgrind, the difference
between a run of 400 calls and one of 200, over 200), which do not vary as
times do on a shared machine, for each build given:

    .venv/bin/python bench/param_conversion_bench.py --instructions /path/to/base/build/dev/py build/dev/py

Sizes come from the environment (defaults in brackets):
  BENCH_CALLS [20000]   calls of each kind per round
  BENCH_ROUNDS [5]      rounds of a comparison
"""

import json
import os
import sys
import time

from build_compare import compare
from callgrind_total import inclusive_instructions, require_valgrind

CALLS = int(os.environ.get("BENCH_CALLS", 20_000))
ROUNDS = max(1, int(os.environ.get("BENCH_ROUNDS", 5)))
COUNT = 40
SQL = "SELECT " + ", ".join(f"${i + 1}" for i in range(COUNT))


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


KINDS = {
    "int": [i for i in range(COUNT)],
    "str": [f"text {i}" for i in range(COUNT)],
    "float": [i + 0.5 for i in range(COUNT)],
    "dict": [{"n": i, "l": [1, 2]} for i in range(COUNT)],
    "__index__": [Index(i) for i in range(COUNT)],
}


def run_one_build():
    """Times every kind under the module on PYTHONPATH; prints JSON."""
    from rerevuziz import _core

    db = _core.connect(key="k", options=_core.DatabaseOptions(argon2_profile="iot"))
    out = {}
    for name, params in KINDS.items():
        for _ in range(500):  # warm the statement cache
            db.query(SQL, params)
        start = time.process_time()
        for _ in range(CALLS):
            db.query(SQL, params)
        out[name] = (time.process_time() - start) / CALLS * 1e6
    db.close()
    print(json.dumps(out))


INSTRUCTION_CALLS = 200
CONVERT = """
import sys
sys.argv[0] = sys.argv[1]
sys.path.insert(0, __import__("os").path.dirname(sys.argv[1]))
import param_conversion_bench as bench
from rerevuziz import _core
db = _core.connect(key="k", options=_core.DatabaseOptions(argon2_profile="iot"))
params = bench.KINDS[sys.argv[2]]
for _ in range(int(sys.argv[3])):
    db.query(bench.SQL, params)
"""


def instructions(builds):
    require_valgrind()
    # The same hashes in every run: string hashing moves the counts otherwise.
    os.environ["PYTHONHASHSEED"] = "0"
    print("| parameters | " + " | ".join(builds) + " |")
    print("|---|" + "---|" * len(builds))
    for kind in KINDS:
        def total(build, calls):
            return inclusive_instructions(build, "Py_BytesMain", CONVERT, os.path.abspath(__file__), kind, str(calls))
        counts = [(total(build, 2 * INSTRUCTION_CALLS) - total(build, INSTRUCTION_CALLS)) / INSTRUCTION_CALLS
                  for build in builds]
        print(f"| {kind} | " + " | ".join(f"{c:,.0f}" for c in counts) + " |")


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--instructions":
        instructions(sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "--compare":
        compare(__file__, sys.argv[2], sys.argv[3], ROUNDS, "parameters")
    else:
        run_one_build()
