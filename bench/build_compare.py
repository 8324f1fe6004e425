"""Two builds of the module timed by one benchmark script, interleaved: each
round runs the script under one build and then under the other, in
alternating order. The script, run with no arguments, prints a JSON object of
microseconds per call for each workload."""

import json
import os
import statistics
import subprocess
import sys


def compare(script, first, second, rounds, label="workload"):
    """Prints each workload's median time under each build (lowest-highest in
    brackets) and the ratio of the speeds, second build over first."""
    builds = (first, second)
    times = ([], [])
    for r in range(rounds):
        for b in ((0, 1) if r % 2 == 0 else (1, 0)):
            env = dict(os.environ, PYTHONPATH=builds[b])
            done = subprocess.run([sys.executable, script], env=env, check=True, capture_output=True, text=True)
            times[b].append(json.loads(done.stdout))
        print(f"round {r + 1}/{rounds} done", file=sys.stderr)
    print(f"{label:<18} {'first us':>9} {'second us':>10} {'speed ratio':>12}   (first: {first}; second: {second})")
    for key in times[0][0]:
        a = statistics.median(t[key] for t in times[0])
        b = statistics.median(t[key] for t in times[1])
        spread = [f"{min(t[key] for t in ts):.2f}-{max(t[key] for t in ts):.2f}" for ts in times]
        print(f"{key:<18} {a:9.2f} {b:10.2f} {a / b:12.3f}   ({spread[0]} / {spread[1]})")
