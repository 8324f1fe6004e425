"""Where the instructions of one statement_shapes_bench.py workload go, by
function, under two builds of the module: each build runs the workload alone
under callgrind twice (at BENCH_SCALE and at ten times it, so the set-up
cancels out), and each function's instructions per call (per row for the
inserts; its own instructions, not those of what it calls) are printed for
both builds with their difference, largest differences first.

    .venv/bin/python bench/call_profile.py "insert one plain" \\
        REF/build/py build/dev/py

Release modules are stripped (linked with -Wl,-s), so functions show as
addresses; for names, link a copy without it: `ninja -t commands
py/rerevuziz/<module>.so | tail -1` in the build folder gives the link line,
which run without `-Wl,-s` and with `-o` pointing into a copy of the module
folder makes one.

Sizes come from the environment: BENCH_SCALE [0.02], ROWS [40] rows printed.
"""

import collections
import json
import os
import re
import subprocess
import sys
import tempfile

SCALE = float(os.environ.get("BENCH_SCALE", 0.02))
ROWS = int(os.environ.get("ROWS", 40))
SHAPES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "statement_shapes_bench.py")
LINE = re.compile(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*)$")


def own_instructions(path, name, scale, out_file):
    """Each function's own instructions in one run, and the calls it made."""
    env = dict(os.environ, PYTHONPATH=os.path.abspath(path), BENCH_EXACT=name, BENCH_SCALE=str(scale))
    args = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", sys.executable, SHAPES]
    done = subprocess.run(args, env=env, check=True, capture_output=True, text=True)
    calls = json.loads(done.stdout)["_calls"][name]
    table = subprocess.run(["callgrind_annotate", "--threshold=100", out_file], check=True, capture_output=True, text=True)
    counts = collections.Counter()
    for line in table.stdout.splitlines():
        m = LINE.match(line)
        if m and ":" in m.group(2):
            counts[m.group(2).split(" [")[0]] += int(m.group(1).replace(",", ""))
    return counts, calls


def per_call(path, name, tmp):
    (low, low_calls), (high, high_calls) = (
        own_instructions(path, name, scale, os.path.join(tmp, f"{k}.out")) for k, scale in enumerate((SCALE, SCALE * 10))
    )
    calls = high_calls - low_calls
    if name.startswith("insert values100"):
        calls *= 100
    elif name.startswith("insert select"):
        calls *= 500
    return {f: (high[f] - low[f]) / calls for f in set(low) | set(high)}


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    name, base, other = argv
    with tempfile.TemporaryDirectory() as tmp:
        a, b = per_call(base, name, tmp), per_call(other, name, tmp)
    print(f"{name}: instructions per call, build 0 {sum(a.values()):.0f}, build 1 {sum(b.values()):.0f}")
    print(f"build 0: {base}\nbuild 1: {other}")
    print(f"{'build 0':>9} {'build 1':>9} {'1 - 0':>8}  function")
    for f in sorted(set(a) | set(b), key=lambda f: -abs(b.get(f, 0) - a.get(f, 0)))[:ROWS]:
        x, y = a.get(f, 0.0), b.get(f, 0.0)
        print(f"{x:9.1f} {y:9.1f} {y - x:+8.1f}  {f[:140]}")


if __name__ == "__main__":
    main(sys.argv[1:])
