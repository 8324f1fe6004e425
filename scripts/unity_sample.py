#!/usr/bin/env python3
"""Compares the CPU cost of unity batches with their sources compiled alone.

Usage: scripts/unity_sample.py PLAIN_BUILD UNITY_BUILD BATCH...
PLAIN_BUILD and UNITY_BUILD are build trees of one configuration, without and
with QUORVEL_UNITY_BUILD; each BATCH is the tail of a batch source's path in
UNITY_BUILD's compile_commands.json, e.g.
  src/CMakeFiles/quorvel_sql_exec.dir/Unity/unity_1_cxx.cxx
Every compile runs without the compiler cache; CPU seconds (user + system) are
the compiler's own, so the ratio holds whatever else the machine runs.
"""

import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile


def commands(build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        return json.load(f)


def cpu_seconds(entry, out_dir):
    args = shlex.split(entry["command"])
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    out = args.index("-o") + 1
    args[out] = os.path.join(out_dir, f"{abs(hash(entry['file']))}.o")
    env = dict(os.environ, CCACHE_DISABLE="1")
    proc = subprocess.Popen(args, cwd=entry["directory"], env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        sys.exit(f"compile failed: {entry['file']}")
    return usage.ru_utime + usage.ru_stime


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    plain = {e["file"]: e for e in commands(sys.argv[1])}
    unity = commands(sys.argv[2])
    total_alone = total_batch = 0.0
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(3) as pool:
        for name in sys.argv[3:]:
            batch = next(e for e in unity if e["file"].endswith(name))
            with open(batch["file"]) as f:
                members = re.findall(r'#include "([^"]+\.cc)"', f.read())
            batch_job = pool.submit(cpu_seconds, batch, tmp)
            alone_jobs = [pool.submit(cpu_seconds, plain[m], tmp) for m in members]
            b, a = batch_job.result(), sum(j.result() for j in alone_jobs)
            total_batch += b
            total_alone += a
            print(f"{name}: {len(members)} sources, alone {a:.0f} s, batch {b:.0f} s ({b / a:.0%})", flush=True)
    print(f"total: alone {total_alone:.0f} s, batches {total_batch:.0f} s ({total_batch / total_alone:.0%})")


if __name__ == "__main__":
    main()
